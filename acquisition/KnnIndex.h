#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// k-nearest queries over a fixed set of image positions (pixels), for the small
// k of stereo matching. The points are binned into a uniform grid of a few
// points per cell, stored cell by cell; a query scans growing squares of cells
// around its point until no cell outside can hold a nearer one. Points that
// are not finite are kept out: they have no neighbours but themselves.
// Not thread-safe while building; queries from one thread at a time.
class KnnIndex {
public:
    explicit KnnIndex(const std::vector<std::array<float, 2>>& positions);
    KnnIndex() = default;
    KnnIndex(const KnnIndex&) = delete;
    KnnIndex& operator=(const KnnIndex&) = delete;

    // Indexes `positions` in place of the points before, keeping the storage.
    void Rebuild(const std::vector<std::array<float, 2>>& positions);

    // The up to k nearest points to point `index`, nearest first, the point
    // itself always first; equal distances in squared single precision go to
    // the lower index. Clears `out`.
    void Nearest(int index, int k, std::vector<int>& out) const;

    // The same lists as Nearest for every point in the cell of point `index`
    // (only `index` itself when it is not finite or k is 1): members[t] is a
    // point, its list is lists[t * k] .. lists[t * k + counts[t] - 1] (the rest
    // -1). Cheaper than a Nearest per point: the cells around are gathered once.
    void NearestInCell(int index, int k, std::vector<int>& members, std::vector<int>& lists,
                       std::vector<int>& counts) const;

    std::size_t Size() const { return points.size(); }

private:
    // The nearest of one query so far, ascending by (squared distance, index).
    struct Selection;

    int CellOf(float x, float y) const;
    // Whether no point outside the visited square of cells cx ± r, cy ± r can
    // be nearer to (qx, qy) than `worst`, the farthest of the full selection,
    // or the square covers the grid.
    bool Settled(int cx, int cy, int r, float qx, float qy, bool full, float worst) const;

    std::vector<std::array<float, 2>> points;
    // Cell of every point (-1 when not finite).
    std::vector<int> cellOfPoint;
    // The finite points cell by cell (cells row by row): the points of cell c
    // are entries cellStart[c] .. cellStart[c + 1] - 1.
    std::vector<int> cellStart;
    std::vector<float> cellX;
    std::vector<float> cellY;
    std::vector<int> cellPoint;
    double minX = 0.0;
    double minY = 0.0;
    double cellSize = 1.0;
    int columns = 0;
    int rows = 0;
    // Scratch of Rebuild.
    std::vector<float> buildX;
    std::vector<float> buildY;
    std::vector<int> buildFill;
    mutable std::vector<std::pair<float, int>> best;
    // Scratch of NearestInCell: the points of the cells around, and their distances.
    mutable std::vector<float> blockX;
    mutable std::vector<float> blockY;
    mutable std::vector<int> blockPoint;
    mutable std::vector<float> blockDistance;
    mutable std::vector<int> single;
};
