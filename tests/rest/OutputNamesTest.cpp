// Output names of targets (VRPN devices, OSC address segments) and the measurement clock.

#include <string>

#include <gtest/gtest.h>

#include "rest/MeasurementClock.h"
#include "rest/OutputNames.h"

using namespace Kestrix;

TEST(OutputNames, SanitizesToLettersDigitsAndUnderscoresWithinNinetyFive)
{
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "TargetA", "TargetA"},
        {"spaces and punctuation", "Tool #3 (left)", "Tool__3__left_"},
        {"device separator and path", "wand@rig/1", "wand_rig_1"},
        {"dash and dot", "rigid-body.2", "rigid_body_2"},
        {"non-ASCII bytes", "K\xc3\xb6rper", "K__rper"},
        {"leading digit", "7", "Target_7"},
        {"leading underscore", "_x", "Target__x"},
        {"empty", "", "Target"},
        {"long", std::string(200, 'a'), std::string(95, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OutputNames::Sanitize(c.in), c.out);
    }
}

TEST(OutputNames, KeepsNamesDistinctAndStable)
{
    OutputNames names;
    EXPECT_EQ(names.NameFor("Tool A", "u1"), "Tool_A");
    EXPECT_EQ(names.NameFor("Tool_A", "u2"), "Tool_A_2");
    EXPECT_EQ(names.NameFor("Tool A", "u3"), "Tool_A_3");  // same name, another uuid
    EXPECT_EQ(names.NameFor("Tool A", "u1"), "Tool_A");
    const std::string longName(120, 'b');
    EXPECT_EQ(names.NameFor(longName, "u4"), std::string(95, 'b'));
    EXPECT_EQ(names.NameFor(longName + "c", "u5"), std::string(93, 'b') + "_2");
}

TEST(MeasurementClock, MapsFrameTimesToWallTimeThroughTheShortestDelay)
{
    MeasurementClock clock;
    // Engine time 0 at wall time 1000; delivery delays 5 ms, then 2 ms, then 9 ms.
    EXPECT_DOUBLE_EQ(clock.WallSeconds(1.0, 1001.005), 1001.005);
    EXPECT_DOUBLE_EQ(clock.WallSeconds(1.1, 1001.102), 1001.102);
    // A later, slower delivery keeps the 2 ms offset (plus the allowed drift of 1e-4 s/s).
    EXPECT_NEAR(clock.WallSeconds(1.2, 1001.209), 1001.202 + 1e-5, 1e-9);
    // Never later than the delivery.
    EXPECT_LE(clock.WallSeconds(1.3, 1001.3015), 1001.3015);
    // A timestamp that goes back (camera reconfigured) starts over.
    EXPECT_DOUBLE_EQ(clock.WallSeconds(0.1, 1002.0), 1002.0);
    // So does a delay that jumps by more than a second (a stepped wall clock).
    EXPECT_DOUBLE_EQ(clock.WallSeconds(0.2, 1004.0), 1004.0);
}
