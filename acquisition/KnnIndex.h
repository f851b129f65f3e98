#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// 2D k-d tree over a fixed set of image positions (pixels) answering k-nearest
// queries. Points that are not finite are kept out of the tree: they have no
// neighbours but themselves. Not thread-safe while building; queries are const.
class KnnIndex {
public:
    explicit KnnIndex(const std::vector<std::array<float, 2>>& positions);
    ~KnnIndex();
    KnnIndex(const KnnIndex&) = delete;
    KnnIndex& operator=(const KnnIndex&) = delete;

    // The up to k nearest points to point `index`, nearest first, the point
    // itself always first; ties are broken by the lower index. Clears `out`.
    void Nearest(int index, int k, std::vector<int>& out) const;

    std::size_t Size() const { return points.size(); }

    // nanoflann dataset interface.
    std::size_t kdtree_get_point_count() const { return treePoints.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t dim) const { return treePoints[i][dim]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }

private:
    struct Tree;

    std::vector<std::array<float, 2>> points;
    // Finite points and their indices in `points`.
    std::vector<std::array<float, 2>> treePoints;
    std::vector<int> treeToPoint;
    std::unique_ptr<Tree> tree;
    mutable std::vector<uint32_t> resultIndices;
    mutable std::vector<float> resultDistances;
};
