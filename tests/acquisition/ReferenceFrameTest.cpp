// The one rule for a reference, from otracker.ref and from clients alike.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acquisition/ReferenceFrame.h"

namespace {

ReferenceFrame::Matrix44 Translated(float x, float y, float z)
{
    return {1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

}  // namespace

TEST(ReferenceFrame, RefusesWhatWouldStopAllTracking)
{
    // A 45 degree turn about z, 2 m up: a reference a user may set.
    const float c = std::sqrt(0.5f);
    struct Case {
        const char* name;
        ReferenceFrame::Matrix44 m;
        const char* problem;  // null: accepted
    };
    const std::vector<Case> cases = {
        {"identity", ReferenceFrame::Identity(), nullptr},
        {"turned and raised", {c, -c, 0, 0, c, c, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1}, nullptr},
        {"1000 m along each axis", Translated(1000, -1000, 1000), nullptr},
        // Points thousands of kilometres away keep no millimetre in single precision.
        {"just beyond 1000 m", Translated(0, -1000.5f, 0), ReferenceFrame::kTooFarText},
        {"near the float limit", Translated(3e38f, 0, 0), ReferenceFrame::kTooFarText},
        {"a mirror", {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, ReferenceFrame::kReflectionText},
        {"last row 0 0 0 2", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2}, ReferenceFrame::kNotHomogeneousText},
        {"not finite", Translated(INFINITY, 0, 0), ReferenceFrame::kNonOrthonormalText},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const char* problem = ReferenceFrame::Problem(k.m);
        EXPECT_EQ(problem ? std::string(problem) : "accepted", k.problem ? std::string(k.problem) : "accepted");
    }
    // The written file of a refused matrix reads back refused.
    ReferenceFrame::Matrix44 read{};
    ASSERT_TRUE(ReferenceFrame::Parse(ReferenceFrame::Format(Translated(3e38f, 0, 0)), read));
    EXPECT_FALSE(ReferenceFrame::IsValid(read));
}
