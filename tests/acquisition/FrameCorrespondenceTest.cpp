/*
 * Checks the linker that gives each current point the index of its partner among the previous
 * points, or -1. The first test pins the pair weight, which falls with distance as a Gaussian; the
 * others set a method, call Compute and compare Match. Method 0 is traced as SVD and method 1 as
 * auction, and both must give the same links on the small cases and on a shuffled set. The last
 * test compares a run on a worker pool with a run on one thread.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/FrameCorrespondence.h"
#include "core/WorkerPool.h"

namespace {

// The fourth coordinate is set to 1, the usual form of a homogeneous point.
Point3D At(float x, float y, float z)
{
    Point3D p;
    p.position = {x, y, z, 1.0f};
    return p;
}

// The default distance of 0.004 gives the Gaussian factor 1 / (2 * 0.004 * 0.004) = 31250, the
// number behind the expected weights below.
FrameLinkParameters Block(int method, double distance = 0.004, double threshold = 0.1)
{
    FrameLinkParameters b;
    b.method = method;
    b.distance = distance;
    b.threshold = threshold;
    return b;
}

}  // namespace

TEST(FrameCorrespondence, GaussianWeightAndItsCutOffs)
{
    const std::vector<Point3D> previous = {At(0, 0, 0)};
    const std::vector<Point3D> current = {At(0.15f, 0, 0), At(1e-10f, 0, 0), At(0.2f, 0, 0), At(0.003f, 0, 0),
                                          At(NAN, 0, 0)};
    FrameCorrespondence fc(current, previous);
    fc.SetParameters(Block(0));
    // 0.15 squared is 0.0225, and times 31250 this gives the exponent 703.125.
    EXPECT_NEAR(fc.Weight(0, 0), std::exp(-703.125), 1e-300);
    // Points this close count as coincident and get the full weight.
    EXPECT_DOUBLE_EQ(fc.Weight(1, 0), 1.0);
    EXPECT_EQ(fc.Weight(2, 0), 0.0) << "0.2 squared in float is above the double 0.04";
    EXPECT_NEAR(fc.Weight(3, 0), std::exp(-31250.0 * 0.003 * 0.003), 1e-6);
    // A NaN coordinate must end as weight 0, not as NaN, so that the point stays unlinked.
    EXPECT_EQ(fc.Weight(4, 0), 0.0);
}

// The expected list has one entry per current point, so an empty previous list gives all -1 and an
// empty current list gives an empty result.
TEST(FrameCorrespondence, BothMethodsLinkAndRejectAlike)
{
    struct Case {
        const char* name;
        std::vector<Point3D> current;
        std::vector<Point3D> previous;
        std::vector<int> expected;
    };
    // In the competing case the weights are exp(-0.5), about 0.61, and exp(-0.03125), about 0.97.
    // Both pass the threshold of 0.1, so it is the rivalry for the single previous point that
    // leaves the first one at -1.
    const std::vector<Case> cases = {
        {"far point is not linked, a coincident one is", {At(0.15f, 0, 0), At(1, 1, 1)}, {At(0, 0, 0), At(1, 1, 1)},
         {-1, 1}},
        {"two points compete: the nearer keeps it", {At(0.004f, 0, 0), At(0.001f, 0, 0)}, {At(0, 0, 0)}, {-1, 0}},
        {"empty previous list", {At(0, 0, 0), At(1, 0, 0)}, {}, {-1, -1}},
        {"empty current list", {}, {At(0, 0, 0)}, {}},
    };
    for (int method : {0, 1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (method == 0 ? " (SVD)" : " (auction)"));
            FrameCorrespondence fc(c.current, c.previous);
            fc.SetParameters(Block(method));
            fc.Compute();
            EXPECT_EQ(fc.Match(), c.expected);
        }
    }
}

TEST(FrameCorrespondence, RecoversAShuffledPointSetThatMovedSlightly)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> spread(-0.5f, 0.5f);
    std::normal_distribution<float> jitter(0.0f, 0.0005f);
    std::vector<Point3D> previous;
    for (int i = 0; i < 60; ++i) {
        previous.push_back(At(spread(rng), spread(rng), 2.0f + spread(rng)));
    }
    std::vector<int> order(previous.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Point3D> current;
    // Entry i of the current list is made from previous point order[i], so the correct match is
    // the order list itself.
    for (int j : order) {
        const auto& p = previous[j].position;
        current.push_back(At(p[0] + jitter(rng), p[1] + jitter(rng), p[2] + jitter(rng)));
    }
    for (int method : {0, 1}) {
        SCOPED_TRACE(method);
        FrameCorrespondence fc(current, previous);
        fc.SetParameters(Block(method));
        fc.Compute();
        EXPECT_EQ(fc.Match(), order);
    }
}

// Results are compared between the two ways of running, not with the known shuffle, since jitter
// in a dense set can make a different link the better one.
TEST(FrameCorrespondence, WorkersLinkADenseSetAsOneThreadDoes)
{
    // Enough points for the pool, close enough that many rows have rival columns.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> spread(-0.15f, 0.15f);
    std::normal_distribution<float> jitter(0.0f, 0.002f);
    std::vector<Point3D> previous;
    for (int i = 0; i < 600; ++i) {
        previous.push_back(At(spread(rng), spread(rng), 2.0f + spread(rng)));
    }
    std::vector<Point3D> current;
    for (const Point3D& p : previous) {
        current.push_back(At(p.position[0] + jitter(rng), p.position[1] + jitter(rng), p.position[2] + jitter(rng)));
    }
    std::shuffle(current.begin(), current.end(), rng);
    FrameCorrespondence alone(current, previous);
    alone.SetParameters(Block(1));
    alone.Compute();
    // One pool serves all rounds; repeating the run gives the threads a chance to finish in a
    // different order.
    Mox::WorkerPool pool(3);
    for (int round = 0; round < 3; ++round) {
        FrameCorrespondence side(current, previous);
        side.SetParameters(Block(1));
        side.Compute(&pool);
        EXPECT_EQ(side.Match(), alone.Match());
    }
    // Two empty results would also be equal, so this makes sure that more than 500 of the 600
    // points were really linked.
    EXPECT_GT(std::count_if(alone.Match().begin(), alone.Match().end(), [](int j) { return j >= 0; }), 500);
}
