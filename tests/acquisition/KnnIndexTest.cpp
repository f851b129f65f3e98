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
    const KnnIndex index(points);
    std::vector<int> found;
    for (int k : {1, 6, 8}) {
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
            std::sort(all.begin(), all.end());
            std::vector<int> expected = {i};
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
    index.Nearest(2, 2, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], 2);
    index.Nearest(4, 8, found);
    EXPECT_EQ(found, (std::vector<int>{4, 0, 1, 2})) << "fewer points than k; the NaN point is no neighbour";
    index.Nearest(3, 8, found);
    EXPECT_EQ(found, (std::vector<int>{3}));
    index.Nearest(17, 3, found);
    EXPECT_TRUE(found.empty());

    const KnnIndex empty(std::vector<std::array<float, 2>>{});
    empty.Nearest(0, 3, found);
    EXPECT_TRUE(found.empty());
}
