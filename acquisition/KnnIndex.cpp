#include "acquisition/KnnIndex.h"

#include <algorithm>
#include <cmath>

namespace {

bool Finite(const std::array<float, 2>& p)
{
    return std::isfinite(p[0]) && std::isfinite(p[1]);
}

// With three points per cell the few nearest the matcher asks for (five
// besides the point) are nearly always within the 3 x 3 cells around a point,
// so most queries stop after the first ring.
constexpr double kPointsPerCell = 3.0;

}  // namespace

KnnIndex::KnnIndex(const std::vector<std::array<float, 2>>& positions) : points(positions)
{
    const std::size_t n = points.size();
    cellOfPoint.assign(n, -1);
    std::vector<float> xs;
    std::vector<float> ys;
    xs.reserve(n);
    ys.reserve(n);
    for (const auto& p : points) {
        if (Finite(p)) {
            xs.push_back(p[0]);
            ys.push_back(p[1]);
        }
    }
    const std::size_t finite = xs.size();
    if (finite == 0) {
        return;
    }
    // The grid spans the middle 80 % of the points in x and in y, with about
    // kPointsPerCell points per cell there; points beyond fall into its edge
    // cells. A few points far out would otherwise make every cell hold a crowd.
    auto quantile = [](std::vector<float>& v, double q) {
        const std::size_t at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
        return static_cast<double>(v[at]);
    };
    minX = quantile(xs, 0.1);
    minY = quantile(ys, 0.1);
    const double width = quantile(xs, 0.9) - minX;
    const double height = quantile(ys, 0.9) - minY;
    const double inside = 0.64 * static_cast<double>(finite) / kPointsPerCell;
    const double side = 2.0 * std::ceil(std::sqrt(static_cast<double>(finite))) + 1.0;
    cellSize = std::max({std::sqrt(width * height / std::max(inside, 1.0)), width / side, height / side});
    if (!(cellSize > 0.0) || !std::isfinite(cellSize)) {
        cellSize = std::max({1.0, width, height});
    }
    columns = std::min(static_cast<int>(width / cellSize) + 1, static_cast<int>(side) + 1);
    rows = std::min(static_cast<int>(height / cellSize) + 1, static_cast<int>(side) + 1);

    cellStart.assign(static_cast<std::size_t>(columns) * rows + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (Finite(points[i])) {
            cellOfPoint[i] = CellOf(points[i][0], points[i][1]);
            ++cellStart[cellOfPoint[i] + 1];
        }
    }
    for (std::size_t c = 1; c < cellStart.size(); ++c) {
        cellStart[c] += cellStart[c - 1];
    }
    cellX.resize(finite);
    cellY.resize(finite);
    cellPoint.resize(finite);
    std::vector<int> fill(cellStart.begin(), cellStart.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (cellOfPoint[i] >= 0) {
            const int at = fill[cellOfPoint[i]]++;
            cellX[at] = points[i][0];
            cellY[at] = points[i][1];
            cellPoint[at] = static_cast<int>(i);
        }
    }
}

int KnnIndex::CellOf(float x, float y) const
{
    const int cx = std::clamp(static_cast<int>(std::floor((x - minX) / cellSize)), 0, columns - 1);
    const int cy = std::clamp(static_cast<int>(std::floor((y - minY) / cellSize)), 0, rows - 1);
    return cy * columns + cx;
}

void KnnIndex::Nearest(int index, int k, std::vector<int>& out) const
{
    out.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= points.size() || k <= 0) {
        return;
    }
    out.push_back(index);
    const int cell = cellOfPoint[index];
    const std::size_t wanted = static_cast<std::size_t>(k - 1);
    if (cell < 0 || wanted == 0) {
        return;
    }
    const float qx = points[index][0];
    const float qy = points[index][1];
    const int cx = cell % columns;
    const int cy = cell / columns;
    // The nearest so far, ascending by (squared distance, index).
    best.resize(wanted);
    std::size_t found = 0;
    float worst = HUGE_VALF;
    int worstIndex = -1;
    // The points of cells x0..x1 of row y, kept when among the nearest so far.
    auto scan = [&](int y, int x0, int x1) {
        if (y < 0 || y >= rows) {
            return;
        }
        x0 = std::max(x0, 0);
        x1 = std::min(x1, columns - 1);
        if (x0 > x1) {
            return;
        }
        const int end = cellStart[y * columns + x1 + 1];
        for (int at = cellStart[y * columns + x0]; at < end; ++at) {
            const float dx = qx - cellX[at];
            const float dy = qy - cellY[at];
            const float d2 = dx * dx + dy * dy;
            if (d2 > worst) {
                continue;
            }
            const int p = cellPoint[at];
            if (p == index || (d2 == worst && p > worstIndex)) {
                continue;
            }
            std::size_t slot = found < wanted ? found++ : wanted - 1;
            while (slot > 0 && (d2 < best[slot - 1].first || (d2 == best[slot - 1].first && p < best[slot - 1].second))) {
                best[slot] = best[slot - 1];
                --slot;
            }
            best[slot] = {d2, p};
            if (found == wanted) {
                worst = best[wanted - 1].first;
                worstIndex = best[wanted - 1].second;
            }
        }
    };
    for (int r = 0;; ++r) {
        if (r == 0) {
            scan(cy, cx, cx);
        } else {
            scan(cy - r, cx - r, cx + r);
            scan(cy + r, cx - r, cx + r);
            for (int y = cy - r + 1; y <= cy + r - 1; ++y) {
                scan(y, cx - r, cx - r);
                scan(y, cx + r, cx + r);
            }
        }
        const bool left = cx - r <= 0;
        const bool right = cx + r >= columns - 1;
        const bool bottom = cy - r <= 0;
        const bool top = cy + r >= rows - 1;
        if (left && right && bottom && top) {
            break;
        }
        if (found == wanted) {
            // Every point of an unvisited cell lies beyond the nearest open
            // side of the visited square (less a margin for the binning's rounding).
            double reach = HUGE_VAL;
            if (!left) {
                reach = std::min(reach, qx - (minX + (cx - r) * cellSize));
            }
            if (!right) {
                reach = std::min(reach, minX + (cx + r + 1) * cellSize - qx);
            }
            if (!bottom) {
                reach = std::min(reach, qy - (minY + (cy - r) * cellSize));
            }
            if (!top) {
                reach = std::min(reach, minY + (cy + r + 1) * cellSize - qy);
            }
            reach -= 1e-4 * cellSize + 1e-6 * (std::fabs(qx) + std::fabs(qy));
            if (reach > 0.0 && static_cast<double>(worst) < reach * reach * (1.0 - 1e-5)) {
                break;
            }
        }
    }
    for (std::size_t slot = 0; slot < found; ++slot) {
        out.push_back(best[slot].second);
    }
}
