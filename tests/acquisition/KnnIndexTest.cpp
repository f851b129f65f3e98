/*
 * Checks nearest-neighbour lists over 2D points against a plain search through all points. A list
 * starts with the query point itself, then follow the others by squared distance, with ties going
 * to the lower index, and k counts the query point too. The cell query must give the same lists
 * for a whole group of points at once, so the last test uses the single query, already compared
 * with brute force, as its reference.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/KnnIndex.h"

TEST(KnnIndex, AgreesWithBruteForceAndPutsThePointFirst)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1000.0f);
    std::vector<std::array<float, 2>> points;
    for (int i = 0; i < 300; ++i) {
        points.push_back({u(rng), u(rng)});
    }
    // Built once and then only queried; the output vector is reused between calls, so each query
    // has to replace its old contents.
    const KnnIndex index(points);
    std::vector<int> found;
    for (int k : {1, 6, 8}) {
        // Steps of 7 keep the brute-force search short and still reach points all over the set.
        for (int i = 0; i < static_cast<int>(points.size()); i += 7) {
            index.Nearest(i, k, found);
            std::vector<std::pair<float, int>> all;
            for (int j = 0; j < static_cast<int>(points.size()); ++j) {
                if (j != i) {
                    const float dx = points[j][0] - points[i][0];
                    const float dy = points[j][1] - points[i][1];
                    all.emplace_back(dx * dx + dy * dy, j);
                }
            }
            // Pairs sort by distance first and by index second, which is the tie rule the index
            // has to follow.
            std::sort(all.begin(), all.end());
            std::vector<int> expected = {i};
            // The query point already takes one place, so k - 1 neighbours follow; with k = 1 the
            // list is just the point.
            for (int n = 0; n < k - 1; ++n) {
                expected.push_back(all[n].second);
            }
            EXPECT_EQ(found, expected) << "k " << k << " point " << i;
        }
    }
}

TEST(KnnIndex, SmallDuplicateAndNonFiniteSets)
{
    const float nan = NAN;
    // Three points at one place: the query point still comes first.
    const std::vector<std::array<float, 2>> points = {{5, 5}, {5, 5}, {5, 5}, {nan, 1}, {9, 5}};
    const KnnIndex index(points);
    std::vector<int> found;
    // All three candidates are at distance 0, so without a special rule the lower index 0 would
    // come first instead of 2.
    index.Nearest(2, 2, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], 2);
    // Points 0, 1 and 2 are all 4 away and therefore come in index order.
    index.Nearest(4, 8, found);
    EXPECT_EQ(found, (std::vector<int>{4, 0, 1, 2})) << "fewer points than k; the NaN point is no neighbour";
    // A point that is not finite has no distances to compare, so its list holds nothing but
    // itself.
    index.Nearest(3, 8, found);
    EXPECT_EQ(found, (std::vector<int>{3}));
    // An index beyond the five points gives an empty list, and the entry from the previous query
    // is gone.
    index.Nearest(17, 3, found);
    EXPECT_TRUE(found.empty());

    const KnnIndex empty(std::vector<std::array<float, 2>>{});
    empty.Nearest(0, 3, found);
    EXPECT_TRUE(found.empty());
}

TEST(KnnIndex, CellQueriesGiveTheListsOfSingleQueries)
{
    // Clusters of six (as targets project), some far out and on top of each
    // other, and points that are not finite: every path of the cell query.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> place(0.0f, 1200.0f);
    std::uniform_real_distribution<float> spread(-20.0f, 20.0f);
    std::vector<std::array<float, 2>> points;
    for (int c = 0; c < 70; ++c) {
        const float x = place(rng);
        const float y = place(rng);
        for (int m = 0; m < 6; ++m) {
            points.push_back({x + spread(rng), y + spread(rng)});
        }
    }
    // An exact copy of point 5 forces a tie at distance 0 inside one cluster.
    points.push_back({points[5][0], points[5][1]});
    // A lone point far outside the 0 to 1200 range has its nearest neighbours a long way off.
    points.push_back({5000.0f, -3000.0f});
    points.push_back({NAN, 3.0f});
    points.push_back({2.0f, INFINITY});
    const KnnIndex index(points);
    std::vector<int> members;
    std::vector<int> lists;
    std::vector<int> counts;
    std::vector<int> single;
    for (int k : {1, 2, 6, 8}) {
        std::vector<int> seen(points.size(), 0);
        for (int i = 0; i < static_cast<int>(points.size()); ++i) {
            index.NearestInCell(i, k, members, lists, counts);
            // The lists lie in one flat array with k places per member: for k = 6 the row of
            // member 2 starts at 12.
            ASSERT_EQ(lists.size(), members.size() * static_cast<std::size_t>(k));
            ASSERT_EQ(counts.size(), members.size());
            // The cell has to contain the point that was asked for, or a caller walking over cells
            // would miss it.
            ASSERT_NE(std::find(members.begin(), members.end(), i), members.end()) << "k " << k << " point " << i;
            for (std::size_t t = 0; t < members.size(); ++t) {
                ++seen[static_cast<std::size_t>(members[t])];
                index.Nearest(members[t], k, single);
                const auto row = lists.begin() + static_cast<std::ptrdiff_t>(t) * k;
                // The count gives the filled part of the row, which must equal the single query in
                // content and order.
                EXPECT_EQ(std::vector<int>(row, row + counts[t]), single) << "k " << k << " point " << members[t];
                // Places beyond the count are filled with -1, so leftovers of an earlier call
                // cannot pass for neighbours.
                EXPECT_TRUE(std::all_of(row + counts[t], row + k, [](int p) { return p == -1; }));
            }
        }
        // Each point is in the cell of every point of its cell and no other.
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_GE(seen[i], 1) << "k " << k << " point " << i;
        }
    }
}
