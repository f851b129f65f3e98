/*
 * Answers nearest-neighbour queries on 2-D points through a uniform grid. Rebuild sorts the finite
 * points into cells stored back to back, so neighbouring cells of a row form one range. Nearest
 * scans square rings of cells outward from a point and feeds Selection until Settled shows that no
 * unvisited cell can matter. NearestInCell answers for a whole cell from one shared block of cells
 * and falls back to Nearest where that is not enough. Both give equal distances to the lower
 * index, so their results agree.
 */
#include "acquisition/KnnIndex.h"

#include <algorithm>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

KnnIndex::KnnIndex(const std::vector<std::array<float, 2>>& positions)
{
    Rebuild(positions);
}

// Counts the points per cell, sums the counts into start offsets, then places each point.
// Non-finite points keep cell -1: they stay in points, so indices match the caller's, but they are
// never found as neighbours.
void KnnIndex::Rebuild(const std::vector<std::array<float, 2>>& positions)
{
    points.assign(positions.begin(), positions.end());
    const std::size_t n = points.size();
    cellOfPoint.assign(n, -1);
    cellStart.clear();
    cellX.clear();
    cellY.clear();
    cellPoint.clear();
    minX = 0.0;
    minY = 0.0;
    cellSize = 1.0;
    columns = 0;
    rows = 0;
    // Separate copies, because nth_element reorders x and y independently and would break the
    // pairs in points.
    std::vector<float>& xs = buildX;
    std::vector<float>& ys = buildY;
    xs.clear();
    ys.clear();
    for (const auto& p : points) {
        if (Finite(p)) {
            xs.push_back(p[0]);
            ys.push_back(p[1]);
        }
    }
    const std::size_t finite = xs.size();
    // The grid keeps 0 columns; queries see cell -1 and return before dividing by that.
    if (finite == 0) {
        return;
    }
    // The grid spans the middle 80 % of the points in x and in y, with about
    // kPointsPerCell points per cell there; points beyond fall into its edge
    // cells. A few points far out would otherwise make every cell hold a crowd.
    // The 10 % and 90 % order statistics; the second is found among the
    // values the first left above it.
    auto quantiles = [](std::vector<float>& v, double& low, double& high) {
        // For 11 values last is 10, giving positions 1 and 9. A single value gives position 0
        // twice, so low equals high.
        const double last = static_cast<double>(v.size() - 1);
        const std::size_t a = static_cast<std::size_t>(0.1 * last);
        const std::size_t b = static_cast<std::size_t>(0.9 * last);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(a), v.end());
        low = static_cast<double>(v[a]);
        if (b > a) {
            std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(a + 1), v.begin() + static_cast<std::ptrdiff_t>(b),
                             v.end());
        }
        high = static_cast<double>(v[b]);
    };
    double highX = 0.0;
    double highY = 0.0;
    quantiles(xs, minX, highX);
    quantiles(ys, minY, highY);
    const double width = highX - minX;
    const double height = highY - minY;
    // 0.64 is 0.8 x 0.8, the share inside both spans when x and y are independent. For 300 points
    // inside is 64, so a span of 8 x 8 gets cells of size 1.
    const double inside = 0.64 * static_cast<double>(finite) / kPointsPerCell;
    const double side = 2.0 * std::ceil(std::sqrt(static_cast<double>(finite))) + 1.0;
    // The area term is 0 for points on a horizontal or vertical line; the other two then limit the
    // grid. For 100 points side is 21, so there are at most 22 columns.
    cellSize = std::max({std::sqrt(width * height / std::max(inside, 1.0)), width / side, height / side});
    // Reached when neither span has any extent, as with one point: a single cell then holds
    // everything.
    if (!(cellSize > 0.0) || !std::isfinite(cellSize)) {
        cellSize = std::max({1.0, width, height});
    }
    columns = std::min(static_cast<int>(width / cellSize) + 1, static_cast<int>(side) + 1);
    rows = std::min(static_cast<int>(height / cellSize) + 1, static_cast<int>(side) + 1);

    // One entry more than cells, so cellStart[c + 1] also ends the last cell. Counts go in one
    // place further on: 2, 0 and 3 points give 0, 2, 0, 3, which the running sum turns into 0, 2,
    // 2, 5.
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
    std::vector<int>& fill = buildFill;
    // The next free place per cell, advanced in a copy because queries need the starts unchanged.
    fill.assign(cellStart.begin(), cellStart.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (cellOfPoint[i] >= 0) {
            const int at = fill[cellOfPoint[i]]++;
            cellX[at] = points[i][0];
            cellY[at] = points[i][1];
            cellPoint[at] = static_cast<int>(i);
        }
    }
}

// Clamping puts a point outside the span into an edge cell, so edge cells have no outer limit;
// Settled relies on this. Needs a non-empty grid.
int KnnIndex::CellOf(float x, float y) const
{
    const int cx = std::clamp(static_cast<int>(std::floor((x - minX) / cellSize)), 0, columns - 1);
    const int cy = std::clamp(static_cast<int>(std::floor((y - minY) / cellSize)), 0, rows - 1);
    return cy * columns + cx;
}

// Keeps the best candidates sorted by squared distance, then index. wanted must be at least 1,
// since a full list reuses slot wanted - 1. The bound stays infinite until the list is full.
struct KnnIndex::Selection {
    std::pair<float, int>* best;
    std::size_t wanted;
    int self;
    std::size_t found = 0;
    float worst = HUGE_VALF;
    int worstIndex = -1;

    void Offer(float d2, int p)
    {
        if (d2 > worst) {
            return;
        }
        // The point itself is excluded by index, so another point at the same position still
        // counts. Breaking ties by index makes the result independent of the scanning order.
        if (p == self || (d2 == worst && p > worstIndex)) {
            return;
        }
        // A full list loses its last entry: with (1, 4) and (2, 7) kept and wanted 2, offering (1,
        // 2) leaves (1, 2), (1, 4).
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

bool KnnIndex::Settled(int cx, int cy, int r, float qx, float qy, bool full, float worst) const
{
    // A side at the grid's edge has nothing unvisited beyond it. All four there means every cell
    // was visited, which ends the search when there are too few points to fill the list.
    const bool left = cx - r <= 0;
    const bool right = cx + r >= columns - 1;
    const bool bottom = cy - r <= 0;
    const bool top = cy + r >= rows - 1;
    if (left && right && bottom && top) {
        return true;
    }
    if (!full) {
        return false;
    }
    // Every point of an unvisited cell lies beyond the nearest open side of
    // the visited square (less a margin for the binning's rounding).
    double reach = HUGE_VAL;
    // With minX 0, cellSize 1, cx 3, r 1 and qx 3.4, the left side is 1.4 away and the right side
    // 1.6.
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
    // Strictly less, so an unvisited point at an equal distance but with a lower index is not
    // missed. The margin can make reach negative, which squaring would hide.
    return reach > 0.0 && static_cast<double>(worst) < reach * reach * (1.0 - 1e-5);
}

// Puts the point itself first, then up to k - 1 others from near to far. An index out of range or
// k below 1 gives an empty list, a non-finite point only itself.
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
    best.resize(wanted);
    Selection selection{best.data(), wanted, index};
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
            selection.Offer(dx * dx + dy * dy, cellPoint[at]);
        }
    };
    for (int r = 0;; ++r) {
        if (r == 0) {
            scan(cy, cx, cx);
        } else {
            // The full rows take the corners and the side columns only the rows between, so no
            // cell is scanned twice; Selection would keep a repeated point twice. For r = 2 that
            // is 10 + 6 = 16 cells.
            scan(cy - r, cx - r, cx + r);
            scan(cy + r, cx - r, cx + r);
            for (int y = cy - r + 1; y <= cy + r - 1; ++y) {
                scan(y, cx - r, cx - r);
                scan(y, cx + r, cx + r);
            }
        }
        if (Settled(cx, cy, r, qx, qy, selection.found == wanted, selection.worst)) {
            break;
        }
    }
    for (std::size_t slot = 0; slot < selection.found; ++slot) {
        out.push_back(best[slot].second);
    }
}

// Gives each member k slots in lists: itself, its neighbours, then -1 in unused slots. Row m
// starts at m * k, and counts[m] tells how many slots are filled.
void KnnIndex::NearestInCell(int index, int k, std::vector<int>& members, std::vector<int>& lists,
                             std::vector<int>& counts) const
{
    members.clear();
    lists.clear();
    counts.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= points.size() || k <= 0) {
        return;
    }
    const int cell = cellOfPoint[index];
    const std::size_t slots = static_cast<std::size_t>(k);
    // Answered alone, without cell mates: a non-finite point has no cell, and k = 1 leaves no
    // neighbour to select.
    if (cell < 0 || k == 1) {
        members.push_back(index);
        lists.assign(slots, -1);
        Nearest(index, k, single);
        std::copy(single.begin(), single.end(), lists.begin());
        counts.push_back(static_cast<int>(single.size()));
        return;
    }
    const int cx = cell % columns;
    const int cy = cell / columns;
    // The 3 x 3 cells around, as Nearest's first two rings visit them, the
    // point's own cell first: its points are the likely nearest, so the
    // selection's bound tightens early and most others fail it in groups.
    // Room for every point plus the padding, so gathering only copies.
    const std::size_t room = cellPoint.size() + 4;
    if (blockPoint.size() < room) {
        blockX.resize(room);
        blockY.resize(room);
        blockPoint.resize(room);
        blockDistance.resize(room);
    }
    std::size_t n = 0;
    auto gather = [&](int begin, int end) {
        const std::size_t count = static_cast<std::size_t>(end - begin);
        std::copy_n(cellX.data() + begin, count, blockX.data() + n);
        std::copy_n(cellY.data() + begin, count, blockY.data() + n);
        std::copy_n(cellPoint.data() + begin, count, blockPoint.data() + n);
        n += count;
    };
    const int first = cellStart[cell];
    const int last = cellStart[cell + 1];
    gather(first, last);
    const int x0 = std::max(cx - 1, 0);
    const int x1 = std::min(cx + 1, columns - 1);
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, rows - 1); ++y) {
        // The point's own cell is already gathered, so its row adds only the parts to the left and
        // right.
        if (y == cy) {
            gather(cellStart[y * columns + x0], first);
            gather(last, cellStart[y * columns + x1 + 1]);
        } else {
            gather(cellStart[y * columns + x0], cellStart[y * columns + x1 + 1]);
        }
    }
    // Padding that never passes the bound: its distances are not a number.
    const std::size_t padded = (n + 3) / 4 * 4;
    // For n = 9 padded is 12, so places 9 to 11 are filled.
    std::fill(blockX.begin() + static_cast<std::ptrdiff_t>(n), blockX.begin() + static_cast<std::ptrdiff_t>(padded), NAN);
    std::fill(blockY.begin() + static_cast<std::ptrdiff_t>(n), blockY.begin() + static_cast<std::ptrdiff_t>(padded), NAN);

    const std::size_t wanted = slots - 1;
    best.resize(wanted);
    members.reserve(static_cast<std::size_t>(last - first));
    lists.assign(static_cast<std::size_t>(last - first) * slots, -1);
    for (int at = first; at < last; ++at) {
        const int q = cellPoint[at];
        const float qx = cellX[at];
        const float qy = cellY[at];
        Selection selection{best.data(), wanted, q};
#ifdef __SSE2__
        // The same single-precision products and sum as Nearest's; a group of
        // four is offered only where it holds one within the selection's bound.
        const __m128 vx = _mm_set1_ps(qx);
        const __m128 vy = _mm_set1_ps(qy);
        for (std::size_t t = 0; t < padded; t += 4) {
            const __m128 dx = _mm_sub_ps(vx, _mm_loadu_ps(blockX.data() + t));
            const __m128 dy = _mm_sub_ps(vy, _mm_loadu_ps(blockY.data() + t));
            const __m128 d2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
            _mm_storeu_ps(blockDistance.data() + t, d2);
            // Less-or-equal, because ties must reach Offer for the index test. Offer also rechecks
            // each lane, as the bound may tighten within a group. Clearing the lowest set bit each
            // time visits lanes 1 and 3 for mask 1010.
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(d2, _mm_set1_ps(selection.worst))));
                 mask != 0; mask &= mask - 1) {
                const std::size_t u = t + static_cast<std::size_t>(__builtin_ctz(mask));
                selection.Offer(blockDistance[u], blockPoint[u]);
            }
        }
#else
        // Stops at n, not padded: Offer would not reject a distance that is not a number.
        for (std::size_t t = 0; t < n; ++t) {
            const float dx = qx - blockX[t];
            const float dy = qy - blockY[t];
            selection.Offer(dx * dx + dy * dy, blockPoint[t]);
        }
#endif
        const std::size_t row = members.size() * slots;
        members.push_back(q);
        lists[row] = q;
        // The block equals rings 0 and 1 of Nearest, hence r = 1.
        if (Settled(cx, cy, 1, qx, qy, selection.found == wanted, selection.worst)) {
            for (std::size_t slot = 0; slot < selection.found; ++slot) {
                lists[row + 1 + slot] = best[slot].second;
            }
            counts.push_back(static_cast<int>(selection.found) + 1);
        } else {
            // Nearer points may lie beyond the cells around: the full search.
            Nearest(q, k, single);
            // single begins with q, so the row is rewritten from its first slot and keeps -1 past
            // the end.
            std::copy(single.begin(), single.end(), lists.begin() + static_cast<std::ptrdiff_t>(row));
            counts.push_back(static_cast<int>(single.size()));
        }
    }
}
