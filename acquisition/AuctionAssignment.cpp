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

}  // namespace

std::vector<int> AuctionAssignment(const Eigen::MatrixXd& weights, double threshold)
{
    const int rows = static_cast<int>(weights.rows());
    const int columns = static_cast<int>(weights.cols());
    std::vector<int> rowOwner(rows, -1);
    if (rows == 0 || columns == 0) {
        return rowOwner;
    }

    // Edges in column order, values in single precision; the largest element
    // sets the floor of the second-best value.
    // Flat edge list: the edges of row r are edges[rowStart[r]] .. edges[rowStart[r + 1] - 1].
    // Scratch reused across calls: the stereo matcher runs thousands of small
    // auctions per frame.
    thread_local std::vector<Edge> edges;
    thread_local std::vector<int> rowStart;
    thread_local std::vector<float> price;
    thread_local std::vector<int> columnOwner;
    thread_local std::vector<Bid> bids;
    edges.clear();
    rowStart.assign(rows + 1, 0);
    double largest = -HUGE_VAL;
    for (int r = 0; r < rows; ++r) {
        rowStart[r] = static_cast<int>(edges.size());
        for (int c = 0; c < columns; ++c) {
            const double w = weights(r, c);
            if (!std::isfinite(w)) {
                continue;
            }
            largest = std::max(largest, w);
            if (w > threshold) {
                edges.push_back({c, static_cast<float>(w)});
            }
        }
    }
    rowStart[rows] = static_cast<int>(edges.size());
    if (edges.empty()) {
        return rowOwner;
    }

    const float epsilon = 1.0f / static_cast<float>(std::min(rows, columns) + 1);
    const float floorValue = static_cast<float>(-3.0 * largest);
    price.assign(columns, 0.0f);
    columnOwner.assign(columns, -1);
    bids.assign(columns, Bid{});

    // Every placed bid raises a price by at least epsilon (or stops at the
    // float resolution, where no bid is placed), and a row only bids below its
    // value, so the loop ends.
    bool bidPlaced = true;
    while (bidPlaced) {
        bidPlaced = false;
        std::fill(bids.begin(), bids.end(), Bid{});
        for (int r = 0; r < rows; ++r) {
            if (rowOwner[r] != -1) {
                continue;
            }
            float best = floorValue;
            float second = floorValue;
            int bestColumn = -1;
            for (int k = rowStart[r]; k < rowStart[r + 1]; ++k) {
                const Edge& e = edges[k];
                const float net = e.value - price[e.column];
                if (net > best) {
                    second = best;
                    best = net;
                    bestColumn = e.column;
                } else if (net > second) {
                    second = net;
                }
            }
            if (best > 0.0f && bestColumn >= 0) {
                const float bid = price[bestColumn] + best - second + epsilon;
                Bid& current = bids[bestColumn];
                if (bid > current.value && bid > price[bestColumn]) {
                    current.value = bid;
                    current.bidder = r;
                    bidPlaced = true;
                }
            }
        }
        for (int c = 0; c < columns; ++c) {
            const Bid& b = bids[c];
            if (b.bidder < 0) {
                continue;
            }
            if (columnOwner[c] >= 0) {
                rowOwner[columnOwner[c]] = -1;
            }
            columnOwner[c] = b.bidder;
            rowOwner[b.bidder] = c;
            price[c] = b.value;
        }
    }
    return rowOwner;
}
