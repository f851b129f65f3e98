/*
 * Computes reference results for stereo matching and frame linking by turning costs into weights
 * and giving both to the same auction. For stereo, the constructor finds blobs with a single
 * partner in their row band, and Compute then builds neighbour lists, prices each pair, runs the
 * auction and drops matches their neighbours do not support. Pricing a pair also records the
 * neighbour votes that the last step reads, so the order of these steps is fixed. Several values
 * are deliberately float and many comparisons strict; changing either can change ties and so the
 * reference.
 */
#pragma once

// The stereo matcher and frame linker as they were before candidates came from
// the row band and the auction ran on the sparse candidate graph: every blob
// pair in a dense matrix, the auction over all of it. Kept only as the oracle
// of the equivalence tests; the production code must give the same results.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "acquisition/FrameLinkParameters.h"
#include "acquisition/Point3D.h"
#include "acquisition/PointDetector.h"
#include "acquisition/StereoParameters.h"
#include "core/Matrix.h"

namespace oracle {

// Returns for each row its column or -1. In each round the free rows bid for the column worth most
// to them after its price; the best bid takes the column and may set its former owner free. Prices
// only rise, so a row for which no column is worth its price any more stays out, and the loop ends
// when a round places no bid.
inline std::vector<int> AuctionAssignment(const Eigen::MatrixXd& weights, double threshold)
{
    // The weight is kept in float, while the threshold is compared in double before the
    // conversion.
    struct Edge {
        int column;
        float value;
    };
    // Bidder -1 marks a column without a bid in this round.
    struct Bid {
        float value = -1.0f;
        int bidder = -1;
    };
    const int rows = static_cast<int>(weights.rows());
    const int columns = static_cast<int>(weights.cols());
    // Despite its name this holds the column given to each row, -1 while the row is free.
    std::vector<int> rowOwner(rows, -1);
    if (rows == 0 || columns == 0) {
        return rowOwner;
    }
    std::vector<Edge> edges;
    // The edges of row r are those from rowStart[r] up to but not including rowStart[r + 1]; the
    // extra last element closes the final row.
    std::vector<int> rowStart(rows + 1, 0);
    double largest = -HUGE_VAL;
    for (int r = 0; r < rows; ++r) {
        rowStart[r] = static_cast<int>(edges.size());
        for (int c = 0; c < columns; ++c) {
            const double w = weights(r, c);
            if (!std::isfinite(w)) {
                continue;
            }
            // The maximum is taken over all finite weights, including those below the threshold
            // that get no edge.
            largest = std::max(largest, w);
            // A weight equal to the threshold is not an edge.
            if (w > threshold) {
                edges.push_back({c, static_cast<float>(w)});
            }
        }
    }
    rowStart[rows] = static_cast<int>(edges.size());
    if (edges.empty()) {
        return rowOwner;
    }
    // The smallest raise of a price, which keeps rows with equal offers from passing a column back
    // and forth without progress. For 3 rows and 5 columns it is 1 / 4.
    const float epsilon = 1.0f / static_cast<float>(std::min(rows, columns) + 1);
    // Stands in for the second-best offer when a row has just one edge. With a weight of 0.8 that
    // is also the largest, it is -2.4, so the row bids 0.8 + 2.4 + epsilon above the price and is
    // hard to displace.
    const float floorValue = static_cast<float>(-3.0 * largest);
    std::vector<float> price(columns, 0.0f);
    std::vector<int> columnOwner(columns, -1);
    std::vector<Bid> bids(columns);
    bool bidPlaced = true;
    while (bidPlaced) {
        bidPlaced = false;
        // Bids count for one round only, because prices may have changed since.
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
                // On a tie the earlier, lower column stays best and the equal offer becomes
                // second, so the bid exceeds the price by epsilon alone.
                if (net > best) {
                    second = best;
                    best = net;
                    bestColumn = e.column;
                } else if (net > second) {
                    second = net;
                }
            }
            // A column that costs as much as it is worth gets no bid, so a row can end without a
            // partner.
            if (best > 0.0f && bestColumn >= 0) {
                // The row offers its whole advantage over the second choice: at price 0.1, with
                // net values 0.9 and 0.6 and epsilon 0.25, the bid is 0.65.
                const float bid = price[bestColumn] + best - second + epsilon;
                Bid& current = bids[bestColumn];
                // Equal bids leave the column with the lower row, which came first. The comparison
                // with the price also ends the loop if rounding swallows the raise.
                if (bid > current.value && bid > price[bestColumn]) {
                    current.value = bid;
                    current.bidder = r;
                    bidPlaced = true;
                }
            }
        }
        // Bids are settled after all rows have seen the same prices. A row bids for one column per
        // round, so it cannot win two here.
        for (int c = 0; c < columns; ++c) {
            const Bid& b = bids[c];
            if (b.bidder < 0) {
                continue;
            }
            // The former owner becomes free and can bid again in the next round.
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

// All-pairs stereo matching of one pair and frame.
class StereoCorrespondence {
public:
    using Position2 = PointDetector::Position2;
    using Candidate = std::pair<int, int>;

    // Keeps references to the pair and to both position lists, so these must outlive the object
    // and stay unchanged until Compute, while the expected points and parameters are copied. The
    // band used for unique partners is separate from the epipolar limit used for costs.
    StereoCorrespondence(const PointDetector::StereoPair& pair_, const std::vector<PointDetector::ExpectedPoint>& expected,
                         float band, const StereoParameters& block)
        : pair(pair_),
          positionsA(pair_.cameraA->rectifiedPositions),
          positionsB(pair_.cameraB->rectifiedPositions),
          expectedPoints(expected),
          parameters(block)
    {
        const int nA = static_cast<int>(positionsA.size());
        const int nB = static_cast<int>(positionsB.size());
        uniqueA.assign(nA, -1);
        uniqueB.assign(nB, -1);
        // Count and last partner of each blob in B are gathered in the same pass; lastA is
        // meaningful as the partner only where the count is exactly 1.
        std::vector<int> countB(nB, 0);
        std::vector<int> lastA(nB, -1);
        for (int i = 0; i < nA; ++i) {
            int count = 0;
            int last = -1;
            for (int j = 0; j < nB; ++j) {
                if (RowDifference(positionsA[i], positionsB[j]) < band) {
                    ++count;
                    last = j;
                    ++countB[j];
                    lastA[j] = i;
                }
            }
            if (count == 1) {
                uniqueA[i] = last;
            }
        }
        for (int j = 0; j < nB; ++j) {
            if (countB[j] == 1) {
                uniqueB[j] = lastA[j];
            }
        }
    }

    // Fills match with the B index for each blob in A, or -1, and scores with the weight of the
    // chosen pair.
    void Compute()
    {
        const int nA = static_cast<int>(positionsA.size());
        const int nB = static_cast<int>(positionsB.size());
        match.assign(nA, -1);
        // Weights do not exceed 1, so 2000 marks a blob for which the auction found no partner.
        scores.assign(nA, 2000.0);
        if (nA == 0 || nB == 0) {
            return;
        }
        // Both numbers include the blob itself. With few blobs in either image the larger
        // neighbourhood is used.
        const int k = (nA >= 11 && nB >= 11) ? 6 : 8;
        Neighbours(positionsA, k, neighboursA, vectorsA, spreadA);
        Neighbours(positionsB, k, neighboursB, vectorsB, spreadB);
        Eigen::MatrixXd g(nA, nB);
        for (int i = 0; i < nA; ++i) {
            for (int j = 0; j < nB; ++j) {
                double v = Cost(i, j);
                // Pairs above the limit get weight 1 / 1001, and costs below minCost are rounded
                // down to 0 and get the full weight 1.
                if (v > parameters.maxCost) {
                    v = 1000.0;
                }
                if (v < parameters.minCost) {
                    v = 0.0;
                }
                g(i, j) = 1.0 / (v + 1.0);
            }
        }
        // The threshold is the weight of a cost equal to maxCost. For maxCost 9 it is 0.1: a cost
        // of 4 gives 0.2 and takes part, a cost of exactly 9 does not.
        match = AuctionAssignment(g, 1.0 / (parameters.maxCost + 1.0));
        for (int i = 0; i < nA; ++i) {
            // The vote below may still clear the match, but the score then keeps this weight.
            scores[i] = match[i] >= 0 ? g(i, match[i]) : 2000.0;
        }
        // Rejections go into a copy, so that each match is judged against the full auction result
        // and the order of the blobs does not matter.
        std::vector<int> voted = match;
        for (int i = 0; i < nA; ++i) {
            const int j = match[i];
            if (j < 0) {
                continue;
            }
            auto it = votes.find(Key(i, j));
            // Pairs accepted as a known point or as unique partners have no votes recorded and are
            // kept without this test.
            if (it == votes.end() || it->second.empty()) {
                continue;
            }
            const int total = static_cast<int>(it->second.size());
            int agreeing = 0;
            for (const Candidate& v : it->second) {
                if (match[v.first] == v.second) {
                    ++agreeing;
                }
            }
            // The division is integral: of 6 votes at least 3 must agree, of 5 at least 2, and of
            // 2 at least 1.
            if (agreeing <= total / 3) {
                voted[i] = -1;
            }
        }
        match = voted;
    }

    std::vector<int> match;
    std::vector<double> scores;

private:
    static bool Finite(const Position2& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }
    // A position that is not finite is infinitely far from every row, so it fails the band test
    // and any finite epipolar limit.
    static float RowDifference(const Position2& a, const Position2& b)
    {
        if (!Finite(a) || !Finite(b)) {
            return HUGE_VALF;
        }
        return std::fabs(a[1] - b[1]);
    }
    // Standard deviation of the vector lengths, including the zero vector of the blob itself:
    // lengths 0 and 10 give sqrt(50 - 25) = 5.
    static float Spread(const std::vector<Position2>& vectors)
    {
        if (vectors.empty()) {
            return 0.0f;
        }
        float sum = 0.0f;
        float sumSquares = 0.0f;
        for (const auto& v : vectors) {
            const float l2 = v[0] * v[0] + v[1] * v[1];
            sum += std::sqrt(l2);
            sumSquares += l2;
        }
        const float n = static_cast<float>(vectors.size());
        const float mean = sum / n;
        // Rounding can push the difference slightly below zero, and its square root would then be
        // NaN.
        return std::sqrt(std::max(0.0f, sumSquares / n - mean * mean));
    }
    // The k nearest blobs by brute force: the blob itself first, then by
    // squared distance in single precision, ties to the lower index.
    static void Neighbours(const std::vector<Position2>& positions, int k, std::vector<std::vector<int>>& neighbours,
                           std::vector<std::vector<Position2>>& vectors, std::vector<float>& spread)
    {
        const int n = static_cast<int>(positions.size());
        neighbours.assign(n, {});
        vectors.assign(n, {});
        spread.assign(n, 0.0f);
        for (int i = 0; i < n; ++i) {
            // A blob whose position is not finite keeps this single entry and is nobody else's
            // neighbour.
            neighbours[i].push_back(i);
            if (Finite(positions[i])) {
                std::vector<std::pair<float, int>> all;
                for (int p = 0; p < n; ++p) {
                    if (p != i && Finite(positions[p])) {
                        const float dx = positions[i][0] - positions[p][0];
                        const float dy = positions[i][1] - positions[p][1];
                        all.emplace_back(dx * dx + dy * dy, p);
                    }
                }
                std::sort(all.begin(), all.end());
                for (int m = 0; m < k - 1 && m < static_cast<int>(all.size()); ++m) {
                    neighbours[i].push_back(all[m].second);
                }
            }
            for (int p : neighbours[i]) {
                // Vectors follow the order of the neighbour list, so a position in one can be used
                // in the other when votes are recorded.
                vectors[i].push_back({positions[p][0] - positions[i][0], positions[p][1] - positions[i][1]});
            }
            spread[i] = Spread(vectors[i]);
        }
    }
    // Unique because j is smaller than the number of blobs in B: with 5 of them, the pair (2, 3)
    // becomes 13. Multiplying in 64 bits avoids overflow.
    int64_t Key(int i, int j) const { return static_cast<int64_t>(i) * static_cast<int64_t>(positionsB.size()) + j; }

    // Tests go from cheap and certain to costly: row distance, known points, mutual uniqueness,
    // and last the neighbourhood. Just the last one records votes.
    double Cost(int i, int j)
    {
        const float dy = RowDifference(positionsA[i], positionsB[j]);
        if (!(dy <= parameters.epipolarError)) {
            return 1000.0;
        }
        if (!expectedPoints.empty()) {
            float inPair[3];
            if (pair.geometry.Triangulate(positionsA[i].data(), positionsB[j].data(), inPair)) {
                float p[3];
                // The expected points are compared in the frame reached by the inverse reference
                // transform, not in that of the camera pair.
                Matrix::TransformPoint(pair.inverseReference, inPair, p);
                // Also a limit: a point whose squared distance is 1e6 or more is never taken as
                // found.
                double best = 1e6;
                bool found = false;
                for (const auto& e : expectedPoints) {
                    const double dx = static_cast<double>(p[0]) - e[0];
                    const double dyy = static_cast<double>(p[1]) - e[1];
                    const double dz = static_cast<double>(p[2]) - e[2];
                    const double d2 = dx * dx + dyy * dyy + dz * dz;
                    if (d2 < best) {
                        best = d2;
                        found = true;
                    }
                }
                // The parameter is a squared distance, like best. A hit makes the pair as cheap as
                // possible whatever its neighbours look like.
                if (found && best < parameters.knownPointDistance2) {
                    return 0.0;
                }
            }
        }
        // Both blobs must be each other's single partner in the band, and one neighbourhood must
        // be widely spread. Then the row distance alone decides: 2 apart costs 0.4.
        if (uniqueA[i] == j && uniqueB[j] == i && (spreadA[i] > 25.0f || spreadB[j] > 25.0f)) {
            return 0.2 * dy;
        }
        return NeighbourhoodCost(i, j) + 0.2 * dy;
    }

    // Pairs up the neighbour vectors of both blobs with a small auction and turns the differences
    // of the pairs into a cost; the pairs become the votes for (i, j).
    double NeighbourhoodCost(int i, int j)
    {
        const auto& s = vectorsA[i];
        const auto& t = vectorsB[j];
        const int n = static_cast<int>(s.size());
        const int m = static_cast<int>(t.size());
        if (n == 0 || m == 0) {
            return 1000.0;
        }
        Eigen::MatrixXd w(n, m);
        for (int k = 0; k < n; ++k) {
            for (int l = 0; l < m; ++l) {
                const double ex = static_cast<double>(s[k][0]) - t[l][0];
                // Vertical differences count 25 times as much, since rectified images should agree
                // in height. The threshold of 0.005 needs a squared sum below 199, about 14
                // horizontally or 0.56 vertically.
                const double ey = 25.0 * (static_cast<double>(s[k][1]) - t[l][1]);
                w(k, l) = 1.0 / (ex * ex + 1.0 + ey * ey);
            }
        }
        const std::vector<int> assigned = AuctionAssignment(w, 0.005);
        float c = 0.0f;
        int a = 0;
        std::vector<Candidate>& list = votes[Key(i, j)];
        // Removes the votes of an earlier Compute, which would otherwise be counted twice.
        list.clear();
        for (int k = 0; k < n; ++k) {
            const int l = assigned[k];
            if (l < 0) {
                continue;
            }
            c += 0.2f * std::fabs(s[k][1] - t[l][1]) + std::fabs(s[k][0] - t[l][0]);
            ++a;
            // Stores blob indices, not places in the neighbour lists, because Compute looks them
            // up in match.
            list.emplace_back(neighboursA[i][k], neighboursB[j][l]);
        }
        // Too few pairs say nothing about the neighbourhood: with three or more vectors on both
        // sides, at least three must be paired.
        if (a == 0 || (n >= 3 && m >= 3 && a < 3) || (n >= 2 && m >= 2 && a == 1)) {
            return 1000.0;
        }
        // The mean difference is divided by the pair count once more and raised for vectors left
        // over. A sum of 6 over 3 pairs out of 6 gives 6 / 9 * 4 = 2.67; the same sum over all 6
        // gives 0.17.
        return static_cast<double>(c) / (static_cast<double>(a) * a) * (std::min(n, m) - a + 1);
    }

    const PointDetector::StereoPair& pair;
    const std::vector<Position2>& positionsA;
    const std::vector<Position2>& positionsB;
    const std::vector<PointDetector::ExpectedPoint> expectedPoints;
    const StereoParameters parameters;
    std::vector<int> uniqueA;
    std::vector<int> uniqueB;
    // Written while costs are computed and read after the auction, keyed by Key(i, j).
    std::unordered_map<int64_t, std::vector<Candidate>> votes;
    std::vector<std::vector<int>> neighboursA;
    std::vector<std::vector<int>> neighboursB;
    std::vector<std::vector<Position2>> vectorsA;
    std::vector<std::vector<Position2>> vectorsB;
    std::vector<float> spreadA;
    std::vector<float> spreadB;
};

// Frame-to-frame links by the auction over the dense weight matrix.
inline std::vector<int> LinkByAuction(const std::vector<Point3D>& current, const std::vector<Point3D>& previous,
                                      const FrameLinkParameters& parameters)
{
    // The result has one entry per current point, so an empty previous list still returns a list
    // of -1 of full length.
    const int rows = static_cast<int>(current.size());
    const int columns = static_cast<int>(previous.size());
    if (rows == 0 || columns == 0) {
        return std::vector<int>(rows, -1);
    }
    // Rounded to float on purpose of equality with single-precision weights: for a distance of
    // 0.004 it is about 31250.
    const float gaussFactor = static_cast<float>(1.0 / (2.0 * parameters.distance * parameters.distance));
    Eigen::MatrixXd g(rows, columns);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const double dx = static_cast<double>(current[i].position[0]) - previous[j].position[0];
            const double dy = static_cast<double>(current[i].position[1]) - previous[j].position[1];
            const double dz = static_cast<double>(current[i].position[2]) - previous[j].position[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            double w = 0.0;
            // Written as a negation so that a NaN distance also lands here and gets weight 0.
            // Points more than 0.2 apart are never linked.
            if (!(d2 <= 0.2 * 0.2)) {
                w = 0.0;
            } else if (d2 < 1e-20) {
                w = 1.0;
            } else {
                w = std::exp(-static_cast<double>(gaussFactor) * d2);
            }
            g(i, j) = std::isfinite(w) ? w : 0.0;
        }
    }
    // Weights at or below the threshold form no edge, so such points stay unlinked even without a
    // rival.
    return AuctionAssignment(g, parameters.threshold);
}

}  // namespace oracle
