// The VRPN encoder against the fact sheet's own bytes, and the connection-request parser.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "rest/VrpnProtocol.h"

using namespace Kestrix;

namespace {

// Turns each byte into two lower-case digits, high half first, so 0x76 gives "76". The loop
// variable is unsigned because a byte from 0x80 up, held in a signed char, would give a negative
// index into the digit table.
std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace

TEST(VrpnProtocol, CookieAndPosQuatMatchTheFactSheetBytes)
{
    std::string cookie;
    Vrpn::AppendCookie(cookie);
    // As printed in the sheet: 76 72 70 6e 3a 20 76 65 72 2e 20 30 37 2e 33 38 20 20 30 00 00 00 00 00
    EXPECT_EQ(Hex(cookie), "7672706e3a207665722e2030372e33382020300000000000");

    // The sheet's example: id 0 for Tracker0 and for the type, seq 5, time 1700000000.25,
    // sensor 1 (filler repeats it there; ours is 0), pos (0.5, -0.25, 1), quat (0, 0, .7071, .7071).
    std::string message;
    // The position values are sums of few powers of two, so their wire form is short enough to
    // check by eye: 0.5 is 3fe0 followed by zeros.
    const double position[3] = {0.5, -0.25, 1.0};
    const double quaternion[4] = {0.0, 0.0, 0.70710678118654757, 0.70710678118654757};
    Vrpn::AppendPosQuat(message, Vrpn::ToTimestamp(1700000000.25), 0, 0, 5, 1, position, quaternion);
    // 88 bytes are a 24-byte header, 4 bytes of sensor, 4 of filler and seven 8-byte doubles. The
    // first four bytes hold that total, 0x58.
    ASSERT_EQ(message.size(), 88u);
    const std::string expected =
        "000000586553f100"
        "0003d09000000000"
        "0000000000000005"
        "0000000100000000"  // filler 0
        "3fe0000000000000"
        "bfd0000000000000"
        "3ff0000000000000"
        "0000000000000000"
        "0000000000000000"
        "3fe6a09e667f3bcd"
        "3fe6a09e667f3bcd";
    EXPECT_EQ(Hex(message), expected);
}

TEST(VrpnProtocol, DescriptionsCountTheNulAndPadToEight)
{
    std::string message;
    Vrpn::AppendDescription(message, Vrpn::kSenderDescription, 3, "Tracker0", {}, 0);
    // length = 24 + 4 + 9 = 37, padded to 24 + 16.
    ASSERT_EQ(message.size(), 40u);
    // The header keeps the unpadded length, 37, although 40 bytes were appended. A reader that
    // steps on by 37 would land in the padding, so it has to step by WireLength.
    const Vrpn::Header header = Vrpn::ReadHeader(message.data());
    EXPECT_EQ(header.length, 37u);
    EXPECT_EQ(header.sender, 3);
    EXPECT_EQ(header.type, -1);
    EXPECT_EQ(Vrpn::WireLength(header.length), 40u);
    std::string name;
    // The payload starts after the 24-byte header, and 37 - 24 = 13 bytes are its 4-byte count and
    // the nine bytes of the name with its NUL.
    ASSERT_TRUE(Vrpn::ReadDescriptionName(message.data() + 24, header.length - 24, name));
    EXPECT_EQ(name, "Tracker0");
}

TEST(VrpnProtocol, ReadsOnlyWellFormedDescriptions)
{
    std::string name;
    // The sizes are given because the literals hold NULs, at which a plain conversion would stop.
    // The literal is split after \x03 because the letters abc are hex digits and would otherwise
    // join the escape.
    const std::string noNul = std::string("\0\0\0\x03" "abc", 7);
    // The count claims nine bytes but four follow it, so trusting the count would read past the
    // buffer.
    const std::string tooLong = std::string("\0\0\0\x09" "abc\0", 8);
    const std::string empty = std::string("\0\0\0\0" "x", 5);
    EXPECT_FALSE(Vrpn::ReadDescriptionName(noNul.data(), noNul.size(), name));
    EXPECT_FALSE(Vrpn::ReadDescriptionName(tooLong.data(), tooLong.size(), name));
    EXPECT_FALSE(Vrpn::ReadDescriptionName(empty.data(), empty.size(), name));
    // Three bytes do not even hold the four-byte count.
    EXPECT_FALSE(Vrpn::ReadDescriptionName(noNul.data(), 3, name));
}

TEST(VrpnProtocol, TimestampsRoundToTheMicrosecond)
{
    // The fraction is nearer to 1000000 microseconds than to 999999, so rounding must carry into
    // the seconds; a microsecond field of 1000000 would be out of range.
    const Vrpn::Timestamp t = Vrpn::ToTimestamp(1700000000.9999996);
    EXPECT_EQ(t.seconds, 1700000001u);
    EXPECT_EQ(t.microseconds, 0u);
    // A time before the epoch has no unsigned form and becomes 0 instead of wrapping to a huge
    // number.
    EXPECT_EQ(Vrpn::ToTimestamp(-5.0).seconds, 0u);
}

TEST(VrpnProtocol, AcceptsOnlyMajorVersionSevenCookies)
{
    struct Case {
        const char* name;
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"ours", "vrpn: ver. 07.38  0", true},
        {"older minor", "vrpn: ver. 07.30  0", true},
        {"logging client", "vrpn: ver. 07.38  3", true},
        {"major 8", "vrpn: ver. 08.00  0", false},
        {"not vrpn", "GET / HTTP/1.1\r\nHost:", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The zero fill supplies the five NULs that follow the 19 characters of a cookie text, so
        // the parser sees all 24 bytes defined.
        char cookie[24] = {};
        std::memcpy(cookie, c.text, std::min<std::size_t>(24, std::strlen(c.text)));
        EXPECT_EQ(Vrpn::IsAcceptedCookie(cookie), c.accepted);
    }
}

TEST(VrpnProtocol, ParsesTheConnectionRequestAndRefusesEverythingElse)
{
    struct Case {
        const char* name;
        std::string datagram;
        bool ok;
        const char* host;
        int port;
    };
    // Sizes are spelled out where the trailing NUL belongs to the datagram. 65536 is one more than
    // a 16-bit port can hold and would become 0 if it were narrowed before the range check.
    const Case cases[] = {
        {"standard", std::string("127.0.0.1 38949\0", 16), true, "127.0.0.1", 38949},
        {"without NUL", "10.0.0.7 4000", true, "10.0.0.7", 4000},
        {"host name", std::string("trackerpc 5000\0", 15), true, "trackerpc", 5000},
        {"empty", "", false, "", 0},
        {"no space", std::string("127.0.0.1:38949\0", 16), false, "", 0},
        {"two spaces", "127.0.0.1  38949", false, "", 0},
        {"privileged port", "127.0.0.1 22", false, "", 0},
        {"port too large", "127.0.0.1 65536", false, "", 0},
        {"port not a number", "127.0.0.1 80a0", false, "", 0},
        {"host with a slash", "127.0.0.1/8 4000", false, "", 0},
        {"host with a dash", "my-host 4000", false, "", 0},
        {"too long", std::string(201, '1'), false, "", 0},
        {"binary", std::string("\xff\xfe\x00\x01", 4), false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host;
        std::uint16_t port = 0;
        // Every refusal must leave a reason here, while host and port are compared for accepted
        // requests alone.
        std::string why;
        const bool ok = Vrpn::ParseConnectionRequest(c.datagram.data(), c.datagram.size(), host, port, why);
        EXPECT_EQ(ok, c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}
