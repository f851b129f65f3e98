/*
 * Checks the matching of rows to columns by weight, where only a weight above the threshold counts
 * as an edge. Fixed small matrices pin exact results, including ties with the threshold, NaN and
 * empty shapes. Random matrices have no stored answers; they are checked for properties instead:
 * columns used once, edges only, and no row left out while a usable column is free.
 */
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/AuctionAssignment.h"

namespace {

// Fills row by row, so {0.9, 0.8, 0.6, 0.0} as 2x2 puts 0.9 and 0.8 in row 0. The list must hold
// at least rows * columns values, as the iterator is not checked against its end.
Eigen::MatrixXd Make(int rows, int columns, std::initializer_list<double> values)
{
    Eigen::MatrixXd m(rows, columns);
    auto it = values.begin();
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            m(r, c) = *it++;
        }
    }
    return m;
}

}  // namespace

TEST(AuctionAssignment, SmallMatrices)
{
    struct Case {
        const char* name;
        Eigen::MatrixXd weights;
        double threshold;
        std::vector<int> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Expected entry r is the column given to row r, or -1. In the "outbids" case row 1 can only
    // use column 0, so row 0 moves to column 1: 0.8 + 0.6 = 1.4 beats 0.9 alone.
    const Case cases[] = {
        {"1x1 above threshold", Make(1, 1, {0.5}), 0.1, {0}},
        {"1x1 at threshold is no edge", Make(1, 1, {0.1}), 0.1, {-1}},
        {"two rows compete for one column: the heavier wins", Make(2, 1, {0.5, 0.9}), 0.1, {-1, 0}},
        {"loser without another edge stays unassigned", Make(2, 2, {0.9, 0.05, 0.6, 0.0}), 0.1, {0, -1}},
        {"single edge outbids a richer competitor", Make(2, 2, {0.9, 0.8, 0.6, 0.0}), 0.1, {1, 0}},
        {"diagonal", Make(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), 0.1, {0, 1, 2}},
        {"no edge anywhere", Make(2, 3, {0.01, 0.02, 0.0, 0.0, 0.0, 0.05}), 0.1, {-1, -1}},
        {"NaN is no edge", Make(2, 2, {nan, 0.5, 0.5, nan}), 0.1, {1, 0}},
        {"more columns than rows", Make(1, 3, {0.2, 0.7, 0.3}), 0.1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AuctionAssignment(c.weights, c.threshold), c.expected);
    }
}

TEST(AuctionAssignment, EmptyMatrixGivesOneEntryPerRow)
{
    EXPECT_TRUE(AuctionAssignment(Eigen::MatrixXd(0, 3), 0.1).empty());
    EXPECT_EQ(AuctionAssignment(Eigen::MatrixXd(2, 0), 0.1), (std::vector<int>{-1, -1}));
}

TEST(AuctionAssignment, RandomMatricesGiveOneToOneAssignmentsOverEdges)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> value(0.0, 1.0);
    for (int trial = 0; trial < 200; ++trial) {
        // Rows cycle through 1 to 9 and columns through 1 to 7. The 63 shapes repeat after 63
        // trials, so 200 trials visit each at least three times.
        const int rows = 1 + trial % 9;
        const int columns = 1 + (trial / 9) % 7;
        Eigen::MatrixXd g(rows, columns);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                const double v = value(rng);
                // Leaves weights of either 0 or at least 0.5, clear of the 0.4 threshold, with
                // about half the cells as edges.
                g(r, c) = v < 0.5 ? 0.0 : v;
            }
        }
        const std::vector<int> match = AuctionAssignment(g, 0.4);
        // Fatal on purpose: the loops below index match by row.
        ASSERT_EQ(static_cast<int>(match.size()), rows);
        std::set<int> used;
        int assigned = 0;
        for (int r = 0; r < rows; ++r) {
            if (match[r] < 0) {
                continue;
            }
            ++assigned;
            ASSERT_LT(match[r], columns);
            EXPECT_GT(g(r, match[r]), 0.4);
            EXPECT_TRUE(used.insert(match[r]).second) << "column assigned twice";
        }
        // A row left out must have no free column it could have taken.
        for (int r = 0; r < rows; ++r) {
            // This needs the complete set of used columns, hence a second pass after the first has
            // finished.
            if (match[r] >= 0) {
                continue;
            }
            for (int c = 0; c < columns; ++c) {
                if (g(r, c) > 0.4) {
                    EXPECT_TRUE(used.count(c)) << "row " << r << " left out while column " << c << " is free";
                }
            }
        }
    }
}
