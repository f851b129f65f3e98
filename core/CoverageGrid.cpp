/*
 * Turns pixel positions into hit counts on a grid and reports what share of its cells was hit
 * often enough.
 */
#include "core/CoverageGrid.h"

#include <algorithm>
#include <cmath>

CoverageGrid::CoverageGrid(int imageWidth, int imageHeight)
    : width(std::max(1, imageWidth)), height(std::max(1, imageHeight)), columns(kColumns)
{
    // A 1920 by 1080 picture gives 10 * 1080 / 1920 = 5.625, so 6 rows.
    rows = std::max(1, static_cast<int>(std::lround(static_cast<double>(columns) * height / width)));
    counts.assign(static_cast<size_t>(columns * rows), 0);
}

void CoverageGrid::Add(const Eigen::Vector2d& pixel)
{
    // The negated test also drops NaN coordinates, which fail every comparison, before they reach
    // the casts to int.
    if (counts.empty() || !(pixel.x() >= 0.0 && pixel.x() < width && pixel.y() >= 0.0 && pixel.y() < height))
        return;
    const int column = std::min(columns - 1, static_cast<int>(pixel.x() * columns / width));
    const int row = std::min(rows - 1, static_cast<int>(pixel.y() * rows / height));
    ++counts[static_cast<size_t>(row * columns + column)];
}

double CoverageGrid::Covered(int minimum) const
{
    if (counts.empty())
        return 0.0;
    const auto hit = std::count_if(counts.begin(), counts.end(), [minimum](int c) { return c >= minimum; });
    return static_cast<double>(hit) / static_cast<double>(counts.size());
}
