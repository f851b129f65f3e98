/*
 * Compares the JSON text built from tracker, pose and model records with exact expected strings,
 * since key order and number format are part of what clients receive. Most tests build a Poco
 * object tree and turn it into text through Text. TrackerDataText and AppendShortestFloat write
 * text directly, so they are run against the object tree and Poco's floatToStr on large sets of
 * generated input. The generators use fixed seeds, and a failure prints the frame or bit pattern
 * that caused it.
 */
#include "rest/JsonBuilders.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/NumericString.h>

namespace {

using namespace Kestrix;
using namespace Kestrix::JsonBuilders;

// A template because some builders return a pointer to an object and others one to an array; both
// have stringify, which writes without spaces or line breaks by default.
template <typename Ptr>
std::string Text(const Ptr& json) {
    std::ostringstream out;
    json->stringify(out);
    return out.str();
}

DataPoint Point(int id, float x, float y, float z) {
    DataPoint point;
    point.position = {x, y, z, 9.5f};  // the fourth component is never written
    point.id = id;
    // A value other than zero, so that it would be noticed in the output; the expected texts have
    // no stereo error.
    point.stereoError = 0.25;
    return point;
}

// The rotation part is the identity, but the last column holds 0.5, -2 and 3. These stand at
// indexes 3, 7 and 11, so a transposed matrix would give a different text.
Matrix4x4f Identity() { return {1, 0, 0, 0.5f, 0, 1, 0, -2, 0, 0, 1, 3, 0, 0, 0, 1}; }

TEST(JsonBuilders, EmptyTrackerDataHasEmptyListsAndBothCounters) {
    TrackerData data;
    data.seqnumber = 7;
    data.timestamp = 12.25;
    // Extra data is filled in to show that the builder leaves it out of the event.
    data.extraData.push_back({"ignored", {1.0}});
    EXPECT_EQ(Text(BuildTrackerData(data)),
              R"({"TrackerData":{"Points":[],"TargetPoses":[],"seqnumber":7,"timestamp":12.25}})");
}

// Byte order puts capitals before small letters, which is why "Points" and "TargetPoses" come
// before "seqnumber" elsewhere in these tests. A caller's own order isn't kept: w is written
// before x.
TEST(JsonBuilders, KeysAreWrittenInAscendingByteOrder) {
    EXPECT_EQ(Text(BuildModelPoint(0, 0, 0, 1)), R"({"w":1,"x":0,"y":0,"z":0})");
    EXPECT_EQ(Text(BuildPosition(1, 2, 3)), R"({"x":1,"y":2,"z":3})");
    EXPECT_EQ(Text(BuildDataPoint(Point(4, 1, 2, 3))), R"({"DataPoint":{"id":4,"position":{"x":1,"y":2,"z":3}}})");
}

TEST(JsonBuilders, TargetPoseListsPointsByAscendingIdAndMatrixBeforeId) {
    TargetPose pose;
    pose.name = "tool";
    pose.uuid = "u-1";
    pose.id = 3;
    pose.transformationMatrix = Identity();
    // Keyed so that the point with id 7 comes first in the set's own order.
    pose.points[0] = Point(7, 1, 1, 1);
    // Key 1 holds id 2 and key 0 holds id 7, so the expected text, with id 2 first, can only come
    // from sorting by id.
    pose.points[1] = Point(2, 2, 2, 2);
    EXPECT_EQ(Text(BuildTargetPose(pose)),
              R"({"TargetPose":{"Points":[{"DataPoint":{"id":2,"position":{"x":2,"y":2,"z":2}}},)"
              R"({"DataPoint":{"id":7,"position":{"x":1,"y":1,"z":1}}}],)"
              R"("TransformationMatrix":[1,0,0,0.5,0,1,0,-2,0,0,1,3,0,0,0,1],"id":3,"name":"tool","uuid":"u-1"}})");
}

// The pose sets neither id nor uuid, so the text also shows their defaults, 0 and an empty string.
// Both keys are written even then.
TEST(JsonBuilders, TrackerDataNestsPosesAndLoosePoints) {
    TrackerData data;
    data.seqnumber = 31;
    data.timestamp = 0.1;
    TargetPose pose;
    pose.name = "a";
    pose.transformationMatrix = Identity();
    data.targetPoses.push_back(pose);
    data.points.push_back(Point(5, 0.5f, 0, 0));
    EXPECT_EQ(Text(BuildTrackerData(data)),
              R"({"TrackerData":{"Points":[{"DataPoint":{"id":5,"position":{"x":0.5,"y":0,"z":0}}}],)"
              R"("TargetPoses":[{"TargetPose":{"Points":[],"TransformationMatrix":[1,0,0,0.5,0,1,0,-2,0,0,1,3,0,0,0,1],)"
              R"("id":0,"name":"a","uuid":""}}],"seqnumber":31,"timestamp":0.1}})");
}

TEST(JsonBuilders, FloatsAreWrittenAsShortestSinglePrecision) {
    // 0.1f widened to double would print 0.10000000149011612.
    EXPECT_EQ(Text(BuildPosition(0.1f, -1.25f, 3.3333333f)), R"({"x":0.1,"y":-1.25,"z":3.3333333})");
    // 1e-3f is written as 0.001, without an exponent.
    EXPECT_EQ(Text(BuildFloatList({0.1f, 1e-3f})), "[0.1,0.001]");
}

TEST(JsonBuilders, ModelDataKeepsStatusAndWritesRows) {
    ModelData model;
    model.name = "tool \"x\"";
    model.uuid = "0f0e";
    model.id = 12;
    // A status of 5 is written as 5, whereas ReadTargetStatus reduces a received 5 to 1.
    model.status = 5;
    model.points = {{0, 0, 0, 1}, {0.1f, 0, 0, 1}};
    model.edges = {{0, 0.1f}, {0.1f, 0}};
    EXPECT_EQ(Text(BuildModelData(model)),
              R"({"ModelData":{"edges":[[0,0.1],[0.1,0]],"id":12,"name":"tool \"x\"",)"
              R"("points":[{"w":1,"x":0,"y":0,"z":0},{"w":1,"x":0.1,"y":0,"z":0}],"status":5,"uuid":"0f0e"}})");
}

TEST(JsonBuilders, ListsAndNamedMatrix) {
    // The four lists belong together by position: "a" has uuid "ua", status 1 and id 4. The
    // builder writes them as separate arrays in the same order.
    ExtendedModelList list;
    list.names = {"a", "b"};
    list.uuids = {"ua", "ub"};
    list.statuses = {1, 0};
    list.ids = {4, 9};
    EXPECT_EQ(Text(BuildExtendedModelList(list)),
              R"({"ExtendedModelList":{"id":[4,9],"name":["a","b"],"status":[1,0],"uuid":["ua","ub"]}})");
    // Names keep the order they are given in; just the keys of objects are sorted.
    EXPECT_EQ(Text(BuildModelList({"b", "a"})), R"({"TargetList":["b","a"]})");
    EXPECT_EQ(Text(BuildModelList({})), R"({"TargetList":[]})");
    EXPECT_EQ(Text(BuildNamedMatrix("ReferenceMatrix", Identity())),
              R"({"ReferenceMatrix":[1,0,0,0.5,0,1,0,-2,0,0,1,3,0,0,0,1]})");
    EXPECT_EQ(Text(BuildIntList({-1, 2})), "[-1,2]");
}

// The direct writer of the stream events against the object tree it stands in for, on frames
// full of awkward values: the bytes on the wire must not change.
TEST(JsonBuilders, TrackerDataTextIsTheObjectTreesTextByteForByte) {
    const float inf = std::numeric_limits<float>::infinity();
    // Negative zero, the smallest subnormal, infinities and NaN are included because the direct
    // writer must handle them exactly as the tree does, even where the result isn't standard JSON.
    const std::vector<float> floats = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-30f, 3.4e38f, 1e7f, 123456789.0f,
                                       -0.000123f, std::numeric_limits<float>::denorm_min(), inf, -inf,
                                       std::nanf("")};
    const std::vector<double> times = {0.0, -0.0, 1.5, 1234.567891, 1e21, 1e-7, 86400.123456789,
                                       std::numeric_limits<double>::infinity(), std::nan("")};
    // The name with a NUL needs an explicit length, or it would end at the NUL. The literals are
    // split after \x9F because a following "e" would be read as another hex digit.
    const std::vector<std::string> names = {"", "tool", "quote\"back\\slash/", "tab\tnew\nline\r\b\f",
                                            std::string("nul\0x", 5), "\x01\x1f\x7f", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93",
                                            "\xFF\xFE bad UTF-8", "</script>", "\xF0\x9F\x98\x80"};
    std::mt19937 random(11);
    const auto pick = [&random](const auto& values) {
        return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)];
    };
    std::uniform_real_distribution<float> coordinate(-5.0f, 5.0f);
    std::uniform_int_distribution<int> coin(0, 3);
    // About one value in four comes from the awkward list; the rest are ordinary coordinates
    // between -5 and 5.
    const auto value = [&] { return coin(random) == 0 ? pick(floats) : coordinate(random); };
    const auto point = [&] {
        DataPoint p = Point(std::uniform_int_distribution<int>(-3, 40)(random), value(), value(), value());
        return p;
    };
    for (int frame = 0; frame < 400; ++frame) {
        TrackerData data;
        // The number repeats from 0 to 31, and frame 7 gives 7 - 100 = -93 to cover a negative
        // one.
        data.seqnumber = frame % 32 - (frame == 7 ? 100 : 0);
        data.timestamp = coin(random) == 0 ? pick(times) : frame / 120.0 + 1000.0;
        for (int p = std::uniform_int_distribution<int>(0, 5)(random); p > 0; --p) data.points.push_back(point());
        for (int t = std::uniform_int_distribution<int>(0, 4)(random); t > 0; --t) {
            TargetPose pose;
            pose.name = pick(names);
            pose.uuid = pick(names);
            pose.id = std::uniform_int_distribution<int>(-1, 1 << 30)(random);
            for (float& m : pose.transformationMatrix) m = value();
            // Keys in one order, ids in another, some ids twice: the order clients see is by id.
            for (int k = std::uniform_int_distribution<int>(0, 6)(random); k > 0; --k)
                pose.points[std::uniform_int_distribution<int>(0, 9)(random)] = point();
            data.targetPoses.push_back(pose);
        }
        // The tree's text is the reference, so a wanted format change has to be made in both
        // writers.
        std::ostringstream tree;
        BuildTrackerData(data)->stringify(tree, 0);
        ASSERT_EQ(TrackerDataText(data), tree.str()) << "frame " << frame;
    }
}

TEST(JsonBuilders, ShortestFloatTextIsPocosFloatToStr) {
    // Floats are listed by their bits, so that each exact value is tested, including both
    // infinities, NaNs and the ends of the subnormal range, without a decimal literal being
    // rounded first.
    std::vector<std::uint32_t> patterns = {0x00000000u, 0x80000000u, 0x00000001u, 0x007FFFFFu, 0x00800000u,
                                           0x7F7FFFFFu, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u,
                                           0x3F800000u, 0x3DCCCCCDu, 0x4B189680u, 0x358637BDu, 0x49742400u};
    for (float f : {1e-6f, 9.99999e-7f, 1e6f, 999999.0f, 999999.94f, 123456.7f, 0.000123f, 1e-7f, 16777216.0f}) {
        // memcpy copies the bits without breaking the aliasing rules, as a pointer cast would.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &f, sizeof bits);
        patterns.push_back(bits);
        // Flipping the top bit changes just the sign.
        patterns.push_back(bits ^ 0x80000000u);
    }
    // Every exponent, subnormals included, with the mantissas where the digit search and the
    // rounding change course: the ends of the range, the even and odd ones next to them, and
    // the halfway points between powers of two.
    for (std::uint32_t exponent = 0; exponent < 256; ++exponent) {
        for (std::uint32_t mantissa : {0u, 1u, 2u, 3u, 0x3FFFFFu, 0x400000u, 0x400001u, 0x7FFFFEu, 0x7FFFFFu}) {
            // The exponent fills bits 23 to 30 and the mantissa the 23 bits below. Exponent 0
            // gives zeros and subnormals, 255 infinities and NaNs.
            const std::uint32_t bits = (exponent << 23) | mantissa;
            patterns.push_back(bits);
            patterns.push_back(bits | 0x80000000u);
        }
    }
    // Floats next to powers of ten, where the number of digits and the plain or exponent form change.
    for (float power = 1e-38f; power < 1e38f; power *= 10.0f) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &power, sizeof bits);
        // Takes the value itself and three neighbours on either side, 7 patterns in all. Adjacent
        // bit patterns are adjacent floats, so the set can straddle the point where the format
        // changes.
        for (std::uint32_t near = bits - 3; near != bits + 4; ++near) patterns.push_back(near);
    }
    std::mt19937 random(5);
    for (int i = 0; i < 300000; ++i) patterns.push_back(static_cast<std::uint32_t>(random()));
    for (const std::uint32_t bits : patterns) {
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        char expected[POCO_MAX_FLT_STRING_LEN];
        Poco::floatToStr(expected, POCO_MAX_FLT_STRING_LEN, value);
        std::string text;
        AppendShortestFloat(text, value);
        // Comparing text and not values lets NaN be checked too, since NaN never equals itself,
        // and it keeps 0 and -0 apart.
        ASSERT_EQ(text, expected) << std::hex << bits;
    }
}

TEST(JsonBuilders, ValidUtf8ReplacesEveryByteOutsideAWellFormedSequence) {
    struct Case { const char* name; std::string text; std::string valid; };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // The replacement is per byte and not per broken sequence: E2 82 without its third byte gives
    // two marks. Sequences with the right shape but a forbidden value are replaced as well, such
    // as C0 AF, a two-byte form of "/", and F4 90 80 80, which would be U+110000. A byte that is
    // valid by itself survives, so "(" after a lone C3 is kept.
    const Case cases[] = {
        {"ASCII with controls and NUL", std::string("a\0\x01\x7F", 4), std::string("a\0\x01\x7F", 4)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"stray continuation", "\x80" "a", r + "a"},
        {"cut short at the end", "a\xE2\x82", "a" + r + r},
        {"overlong slash", "\xC0\xAF", r + r},
        {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"invalid lead", "\xFF\xFE", r + r},
        {"lead followed by ASCII", "\xC3(", r + "("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kestrix::JsonBuilders::ValidUtf8(c.text), c.valid);
    }
}

}  // namespace
