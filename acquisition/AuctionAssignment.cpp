#include "acquisition/AuctionAssignment.h"

#include <algorithm>
#include <cmath>

namespace {

struct Edge {
    int column;
    float value;
};

struct Bid {
    float value = -1.0f;
    int bidder = -1;
};

// Scratch reused across calls: the stereo matcher runs thousands of small
// auctions per frame.
struct Scratch {
    // Flat edge list: the edges of row r are edges[rowStart[r]] .. edges[rowStart[r + 1] - 1],
    // in column order, values in single precision.
    std::vector<Edge> edges;
    std::vector<int> rowStart;
    std::vector<float> price;
    std::vector<int> columnOwner;
    std::vector<Bid> bids;
    std::vector<int> pending;
    std::vector<int> next;
    std::vector<int> evicted;
    std::vector<int> touched;
};

Scratch& LocalScratch()
{
    thread_local Scratch scratch;
    return scratch;
}

// The auction over the edges in `s`; `largest` is the largest element of the
// matrix, which sets the floor of the second-best value. Only unassigned rows
// bid, in row order, and a row whose best net value is no longer positive
// never bids again (prices only rise), so each pass costs the edges of the
// rows still bidding.
void Solve(Scratch& s, int rows, int columns, double largest, std::vector<int>& rowOwner)
{
    const float epsilon = 1.0f / static_cast<float>(std::min(rows, columns) + 1);
    const float floorValue = static_cast<float>(-3.0 * largest);
    s.price.assign(columns, 0.0f);
    s.columnOwner.assign(columns, -1);
    s.bids.assign(columns, Bid{});
    s.pending.clear();
    for (int r = 0; r < rows; ++r) {
        if (s.rowStart[r + 1] > s.rowStart[r]) {
            s.pending.push_back(r);
        }
    }

    // Every placed bid raises a price by at least epsilon (or stops at the
    // float resolution, where no bid is placed), and a row only bids below its
    // value, so the loop ends.
    while (!s.pending.empty()) {
        s.touched.clear();
        s.next.clear();
        for (int r : s.pending) {
            float best = floorValue;
            float second = floorValue;
            int bestColumn = -1;
            for (int k = s.rowStart[r]; k < s.rowStart[r + 1]; ++k) {
                const Edge& e = s.edges[k];
                const float net = e.value - s.price[e.column];
                if (net > best) {
                    second = best;
                    best = net;
                    bestColumn = e.column;
                } else if (net > second) {
                    second = net;
                }
            }
            if (!(best > 0.0f) || bestColumn < 0) {
                continue;
            }
            s.next.push_back(r);
            const float bid = s.price[bestColumn] + best - second + epsilon;
            Bid& current = s.bids[bestColumn];
            if (bid > current.value && bid > s.price[bestColumn]) {
                if (current.bidder < 0) {
                    s.touched.push_back(bestColumn);
                }
                current.value = bid;
                current.bidder = r;
            }
        }
        if (s.touched.empty()) {
            break;
        }
        // Each bidder bid on one column, so the columns can be settled in any order.
        s.evicted.clear();
        for (int c : s.touched) {
            Bid& b = s.bids[c];
            if (s.columnOwner[c] >= 0) {
                rowOwner[s.columnOwner[c]] = -1;
                s.evicted.push_back(s.columnOwner[c]);
            }
            s.columnOwner[c] = b.bidder;
            rowOwner[b.bidder] = c;
            s.price[c] = b.value;
            b = Bid{};
        }
        // Still unassigned, in row order: the losing bidders and the evicted owners.
        s.pending.clear();
        for (int r : s.next) {
            if (rowOwner[r] < 0) {
                s.pending.push_back(r);
            }
        }
        const std::size_t kept = s.pending.size();
        s.pending.insert(s.pending.end(), s.evicted.begin(), s.evicted.end());
        std::sort(s.pending.begin() + static_cast<std::ptrdiff_t>(kept), s.pending.end());
        std::inplace_merge(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(kept), s.pending.end());
    }
}

}  // namespace

std::vector<int> AuctionAssignment(const Eigen::MatrixXd& weights, double threshold)
{
    const int rows = static_cast<int>(weights.rows());
    const int columns = static_cast<int>(weights.cols());
    std::vector<int> rowOwner(rows, -1);
    if (rows == 0 || columns == 0) {
        return rowOwner;
    }
    Scratch& s = LocalScratch();
    s.edges.clear();
    s.rowStart.assign(rows + 1, 0);
    double largest = -HUGE_VAL;
    for (int r = 0; r < rows; ++r) {
        s.rowStart[r] = static_cast<int>(s.edges.size());
        for (int c = 0; c < columns; ++c) {
            const double w = weights(r, c);
            if (!std::isfinite(w)) {
                continue;
            }
            largest = std::max(largest, w);
            if (w > threshold) {
                s.edges.push_back({c, static_cast<float>(w)});
            }
        }
    }
    s.rowStart[rows] = static_cast<int>(s.edges.size());
    if (!s.edges.empty()) {
        Solve(s, rows, columns, largest, rowOwner);
    }
    return rowOwner;
}

void AuctionAssignment(int rows, int columns, std::vector<AuctionEdge>& elements, double threshold,
                       std::vector<int>& match)
{
    rows = std::max(rows, 0);
    columns = std::max(columns, 0);
    match.assign(rows, -1);
    if (rows == 0 || columns == 0) {
        return;
    }
    // Every element that is no edge is at most the threshold, so whenever
    // there is an edge the largest element of the matrix is the largest edge.
    elements.erase(std::remove_if(elements.begin(), elements.end(),
                                  [rows, columns, threshold](const AuctionEdge& e) {
                                      return e.row < 0 || e.row >= rows || e.column < 0 || e.column >= columns ||
                                             !std::isfinite(e.weight) || !(e.weight > threshold);
                                  }),
                   elements.end());
    if (elements.empty()) {
        return;
    }
    auto order = [](const AuctionEdge& x, const AuctionEdge& y) {
        return x.row != y.row ? x.row < y.row : x.column < y.column;
    };
    if (!std::is_sorted(elements.begin(), elements.end(), order)) {
        std::sort(elements.begin(), elements.end(), order);
    }
    Scratch& s = LocalScratch();
    s.edges.clear();
    s.rowStart.assign(rows + 1, 0);
    double largest = -HUGE_VAL;
    for (const AuctionEdge& e : elements) {
        ++s.rowStart[e.row + 1];
        s.edges.push_back({e.column, static_cast<float>(e.weight)});
        largest = std::max(largest, e.weight);
    }
    for (int r = 0; r < rows; ++r) {
        s.rowStart[r + 1] += s.rowStart[r];
    }
    Solve(s, rows, columns, largest, match);
}
