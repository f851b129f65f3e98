// The L-frame: which marker sets make one, and the frame it sets from measured markers.
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "core/LFrame.h"

TEST(LFrame, RefusesMarkersThatCannotBeToldApartOrSpanNoPlane)
{
    struct Case {
        const char* name;
        std::vector<Eigen::Vector3d> markers;
        bool ok;
    };
    // Markers are told apart by their distances, so no two distances may be nearly equal. With a
    // marker at 0.2 on the long arm, the piece from 0.2 to 0.5 is 0.3 long, the same as the short
    // arm; at 0.12 the pieces are 0.12 and 0.38 and the set is accepted. Equal arms of 0.4 fail
    // for the same reason.
    const Case cases[] = {
        {"default", {{0, 0, 0}, {0.5, 0, 0}, {0, 0.3, 0}}, true},
        {"four markers", {{0, 0, 0}, {0.5, 0, 0}, {0.12, 0, 0}, {0, 0.3, 0}}, true},
        {"two distances alike", {{0, 0, 0}, {0.5, 0, 0}, {0.2, 0, 0}, {0, 0.3, 0}}, false},
        {"two markers", {{0, 0, 0}, {0.5, 0, 0}}, false},
        {"five markers", {{0, 0, 0}, {0.5, 0, 0}, {0.2, 0, 0}, {0, 0.3, 0}, {0, 0.1, 0}}, false},
        {"equal arms", {{0, 0, 0}, {0.4, 0, 0}, {0, 0.4, 0}}, false},
        {"on one line", {{0, 0, 0}, {0.5, 0, 0}, {0.12, 0, 0}}, false},
        {"markers too close", {{0, 0, 0}, {0.02, 0, 0}, {0, 0.3, 0}}, false},
        {"not finite", {{0, 0, 0}, {NAN, 0, 0}, {0, 0.3, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LFrame frame;
        std::string error;
        EXPECT_EQ(LFrame::FromMarkers(c.markers, frame, error), c.ok);
        EXPECT_EQ(error.empty(), c.ok);
    }
}

TEST(LFrame, FitCarriesMeasuredMarkersInAnyOrderOntoTheFrame)
{
    const LFrame frame;
    Eigen::Isometry3d rigFromFrame = Eigen::Isometry3d::Identity();
    rigFromFrame.linear() = Eigen::AngleAxisd(2.0, Eigen::Vector3d(0.3, -1.0, 0.4).normalized()).toRotationMatrix();
    rigFromFrame.translation() = Eigen::Vector3d(0.4, 2.0, -3.0);
    std::vector<Eigen::Vector3d> measured;
    // The markers go in as 2, 0, 1, so Fit has to find out for itself which point is which.
    for (int i : {2, 0, 1})
        measured.push_back(rigFromFrame * frame.Markers()[static_cast<size_t>(i)]);
    Eigen::Isometry3d frameFromRig;
    // Starts at a value that would fail the check below, which shows that Fit really wrote the
    // result.
    double rms = 1.0;
    ASSERT_TRUE(frame.Fit(measured, 0.001, frameFromRig, rms));
    EXPECT_LT(rms, 1e-9);
    // Fit returns the transform from rig to frame, the inverse of the one used to place the
    // markers, so their product must be the identity.
    EXPECT_TRUE((frameFromRig * rigFromFrame).matrix().isApprox(Eigen::Matrix4d::Identity(), 1e-9));
    // Up is up: the markers' handedness fixes z, so a frame seen from below is no mirror image.
    EXPECT_GT((frameFromRig.linear() * rigFromFrame.linear().col(2)).z(), 0.999);

    // The wrong shape is refused and says by how much.
    measured[1] += Eigen::Vector3d(0.0, 0.0, 0.02);
    // Entry 1 holds marker 0, the corner, now moved by 2 cm. The error is written even though the
    // fit is refused.
    EXPECT_FALSE(frame.Fit(measured, 0.005, frameFromRig, rms));
    EXPECT_GT(rms, 0.005);
    EXPECT_FALSE(frame.Fit({measured[0], measured[1]}, 0.005, frameFromRig, rms));
}

TEST(LFrame, ShowsItsCountOfBlobsSpanningATriangleOnly)
{
    const LFrame frame;
    // The test looks only at the number of blobs and the triangle they span; it does not compare
    // lengths with the frame, which perspective would distort. The last case does span a triangle,
    // but its sides are only about 3 to 4 px.
    EXPECT_TRUE(frame.Shows({{500, 500}, {800, 520}, {520, 700}}));
    EXPECT_FALSE(frame.Shows({{500, 500}, {650, 505}, {800, 510}}));               // a line: the wand
    EXPECT_FALSE(frame.Shows({{500, 500}, {800, 520}}));                           // too few
    EXPECT_FALSE(frame.Shows({{500, 500}, {800, 520}, {520, 700}, {100, 100}}));   // too many
    EXPECT_FALSE(frame.Shows({{500, 500}, {503, 502}, {501, 504}}));               // one smudge
}
