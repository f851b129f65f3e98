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
    std::vector<std::vector<Edge>> edges(rows);
    bool anyEdge = false;
    double largest = -HUGE_VAL;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const double w = weights(r, c);
            if (!std::isfinite(w)) {
                continue;
            }
            largest = std::max(largest, w);
            if (w > threshold) {
                edges[r].push_back({c, static_cast<float>(w)});
                anyEdge = true;
            }
        }
    }
    if (!anyEdge) {
        return rowOwner;
    }

    const float epsilon = 1.0f / static_cast<float>(std::min(rows, columns) + 1);
    const float floorValue = static_cast<float>(-3.0 * largest);
    std::vector<float> price(columns, 0.0f);
    std::vector<int> columnOwner(columns, -1);
    std::vector<Bid> bids(columns);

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
            for (const Edge& e : edges[r]) {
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
