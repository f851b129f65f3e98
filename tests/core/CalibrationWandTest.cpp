// The wand's markers found among one camera's blobs, and the wands that cannot be told apart.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/CalibrationWand.h"

namespace {

using Points = std::vector<Eigen::Vector2d>;

// The wand's markers as a pinhole camera (f = 1000 px, principal point 640, 512) sees them,
// the bar starting at `start` (metres, camera coordinates) along `direction`.
Points Project(const CalibrationWand& wand, const Eigen::Vector3d& start, const Eigen::Vector3d& direction)
{
    // The result is in the wand's own marker order, which makes it the truth that Identify is
    // checked against. Perspective keeps the markers on one line but shrinks the gaps that lie
    // farther away.
    Points points;
    for (double o : wand.Offsets()) {
        // The direction is normalised so that the offsets stay metres whatever the vector's
        // length. For start (-0.2, 0, 3) along x, the default offsets 0, 0.15 and 0.40 land at
        // about x = 573, 623 and 707 px.
        const Eigen::Vector3d p = start + o * direction.normalized();
        points.emplace_back(640.0 + 1000.0 * p.x() / p.z(), 512.0 + 1000.0 * p.y() / p.z());
    }
    return points;
}

// Reverses and then moves the first point to the end: 0 1 2 becomes 2 1 0 and then 1 0 2, which is
// neither the wand's order nor its reverse. The list must not be empty, since the rotation starts
// at the second element.
Points Shuffled(Points points)
{
    std::reverse(points.begin(), points.end());
    std::rotate(points.begin(), points.begin() + 1, points.end());
    return points;
}

}  // namespace

TEST(CalibrationWand, IdentifiesTheMarkersWhateverTheBlobOrderAndPerspective)
{
    const CalibrationWand wand;
    struct Case {
        const char* name;
        Eigen::Vector3d start, direction;
    };
    // The tilted cases change the ratio of the gaps. Tilted away, they measure about 38 and 56 px
    // along x, a ratio of 0.67, where the wand itself has 0.15 / 0.25 = 0.6. Going backwards puts
    // marker 0 on the right, so sorting from left to right is not enough.
    const Case cases[] = {
        {"across the picture", {-0.2, 0.0, 3.0}, {1, 0, 0}},
        {"backwards", {0.2, 0.1, 3.0}, {-1, 0, 0}},
        {"upright", {0.0, 0.3, 3.0}, {0, -1, 0}},
        {"tilted away", {-0.1, 0.0, 2.5}, {1, 0.3, 1.2}},
        {"tilted towards", {-0.1, 0.0, 3.5}, {1, -0.2, -1.5}},
        {"near", {-0.2, -0.1, 1.2}, {1, 1, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Points truth = Project(wand, c.start, c.direction);
        Points ordered;
        ASSERT_EQ(wand.Identify(Shuffled(truth), ordered), CalibrationWand::Sight::Wand);
        // The size is checked first because the loop below indexes both lists by the same i.
        ASSERT_EQ(ordered.size(), truth.size());
        for (size_t i = 0; i < truth.size(); ++i)
            EXPECT_LT((ordered[i] - truth[i]).norm(), 1e-9) << "marker " << i;
    }
}

TEST(CalibrationWand, SortsOutWhatIsNotOneWand)
{
    const CalibrationWand wand;
    const Points one = Project(wand, {-0.2, 0.0, 3.0}, {1, 0.2, 0});
    const Points other = Project(wand, {-0.1, 0.3, 2.8}, {0.3, 1, 0.2});
    Points two = one;
    two.insert(two.end(), other.begin(), other.end());
    Points withStray = one;
    withStray.emplace_back(100.0, 100.0);
    Points bent = one;
    bent[1].y() += 12.0;  // the middle blob well off the line
    // Foreshortened to 15 px in the picture.
    const Points end = Project(wand, {0.0, 0.0, 3.0}, {0.04, 0, 1});
    // Equal gaps: the ends cannot be told apart.
    const Points even = {{500, 500}, {600, 500}, {700, 500}};
    // The middle blob lies at 2 / 200 = 0.01 of the length, where the wand has 0.15 / 0.40 =
    // 0.375.
    Points crowded = {{500, 500}, {502, 500}, {700, 500}};
    struct Case {
        const char* name;
        Points blobs;
        CalibrationWand::Sight sight;
    };
    // Two blobs are too few, four too many, and six, twice the wand's count, are reported as two
    // wands. With exactly three, the shape decides: off a line is NotALine, while a straight row
    // whose markers cannot be told apart is Unclear.
    const Case cases[] = {
        {"nothing", {}, CalibrationWand::Sight::TooFew},
        {"a marker covered", {one[0], one[2]}, CalibrationWand::Sight::TooFew},
        {"a stray blob", withStray, CalibrationWand::Sight::TooMany},
        {"two wands", two, CalibrationWand::Sight::TwoWands},
        {"an L-frame", {{500, 500}, {800, 500}, {500, 700}}, CalibrationWand::Sight::NotALine},
        {"bent", bent, CalibrationWand::Sight::NotALine},
        {"end on", end, CalibrationWand::Sight::Unclear},
        {"even gaps", even, CalibrationWand::Sight::Unclear},
        {"merged blobs", crowded, CalibrationWand::Sight::Unclear},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Points ordered;
        EXPECT_EQ(wand.Identify(c.blobs, ordered), c.sight);
    }
}

// Perspective changes lengths and ratios but not the cross-ratio of four points on a line, so a
// fourth marker allows a check that three cannot give.
TEST(CalibrationWand, FourMarkersMustKeepTheirCrossRatio)
{
    CalibrationWand wand;
    std::string error;
    ASSERT_TRUE(CalibrationWand::FromOffsets({0.0, 0.1, 0.25, 0.5}, wand, error)) << error;
    const Points truth = Project(wand, {-0.3, 0.1, 2.0}, {1, 0.1, 0.8});
    Points ordered;
    ASSERT_EQ(wand.Identify(Shuffled(truth), ordered), CalibrationWand::Sight::Wand);
    for (size_t i = 0; i < truth.size(); ++i)
        EXPECT_LT((ordered[i] - truth[i]).norm(), 1e-9);
    // A blob moved along the line keeps it straight but breaks the cross-ratio.
    Points moved = truth;
    // Moves the third blob 15 % of the way towards the fourth. On a wand seen square on, that
    // takes (AC * BD) / (BC * AD) from 1.33 to about 1.23.
    moved[2] += 0.15 * (truth[3] - truth[2]);
    EXPECT_EQ(wand.Identify(moved, ordered), CalibrationWand::Sight::Unclear);
}

TEST(CalibrationWand, RefusesOffsetsThatMakeNoWand)
{
    struct Case {
        const char* name;
        std::vector<double> offsets;
        bool ok;
    };
    // Each refused row is meant to break one rule. The row that starts at 0.05 has the default
    // wand's gaps, 0.15 and 0.25, so only its start is wrong. Offsets 0, 0.2, 0.4 read the same
    // from both ends, which would leave the direction open.
    const Case cases[] = {
        {"default", {0.0, 0.15, 0.40}, true},
        {"five", {0.0, 0.1, 0.15, 0.3, 0.5}, true},
        {"two markers", {0.0, 0.4}, false},
        {"nine markers", {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.85}, false},
        {"not from 0", {0.05, 0.2, 0.45}, false},
        {"not increasing", {0.0, 0.3, 0.2}, false},
        {"symmetric", {0.0, 0.2, 0.4}, false},
        {"too long", {0.0, 2.0, 6.0}, false},
        {"not a number", {0.0, NAN, 0.4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationWand wand;
        std::string error;
        EXPECT_EQ(CalibrationWand::FromOffsets(c.offsets, wand, error), c.ok);
        // The error text is filled exactly when the offsets are refused, so a caller can rely on
        // either sign.
        EXPECT_EQ(error.empty(), c.ok);
        if (c.ok)
            EXPECT_EQ(wand.Offsets(), c.offsets);
        else
            EXPECT_EQ(wand.Offsets(), CalibrationWand().Offsets()) << "a refused wand must stay as it was";
    }
}
