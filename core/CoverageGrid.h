#pragma once

#include <vector>

#include <Eigen/Core>

// How well the wand's markers cover one camera's picture: hit counts on a grid of about
// square cells, ten across. A value type; not thread-safe.
class CoverageGrid {
public:
    static constexpr int kColumns = 10;

    CoverageGrid() = default;
    CoverageGrid(int imageWidth, int imageHeight);

    // Counts a marker seen at this pixel; outside the picture it is ignored.
    void Add(const Eigen::Vector2d& pixel);
    int Columns() const { return columns; }
    int Rows() const { return rows; }
    // Row by row.
    const std::vector<int>& Counts() const { return counts; }
    // Share of the cells with at least `minimum` hits, 0 to 1.
    double Covered(int minimum = 1) const;

private:
    int width = 0;
    int height = 0;
    int columns = 0;
    int rows = 0;
    std::vector<int> counts;
};
