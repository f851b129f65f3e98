/*
 * Builds and parses VRPN messages as bytes in memory, keeping no state between calls. The Append
 * functions add to the end of a caller's string, so several messages can be gathered in one buffer
 * before sending. A message is a big-endian header, its payload and zero padding to a multiple of
 * 8. On the reading side, ReadHeader decodes the header, WireLength tells how many bytes the
 * message takes up, and ReadDescriptionName unpacks a name payload. Connection requests are
 * separate plain text, checked by ParseConnectionRequest.
 */
#include "rest/VrpnProtocol.h"

#include <cmath>
#include <cstring>

namespace Kestrix::Vrpn {

const char* const kPosQuatType = "vrpn_Tracker Pos_Quat";
const char* const kPingType = "vrpn_Base ping_message";
const char* const kPongType = "vrpn_Base pong_message";

namespace {

const char kCookie[kCookieSize] = {'v', 'r', 'p', 'n', ':', ' ', 'v', 'e', 'r', '.', ' ', '0',
                                   '7', '.', '3', '8', ' ', ' ', '0', 0,   0,   0,   0,   0};
const char kCookieMajor[] = "vrpn: ver. 07.";

// Shifting puts the high byte first whatever the host's byte order; 0x01020304 goes out as 01 02
// 03 04.
void AppendU32(std::string& out, std::uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

void AppendF64(std::string& out, double value)
{
    // The bits are copied rather than converted, then sent high word first, so the eight bytes are
    // big-endian as a whole.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    AppendU32(out, static_cast<std::uint32_t>(bits >> 32));
    AppendU32(out, static_cast<std::uint32_t>(bits));
}

std::uint32_t ReadU32(const char* p)
{
    // Through plain char, a byte above 0x7F could sign-extend and spoil the higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

void AppendHeader(std::string& out, const Header& h)
{
    AppendU32(out, h.length);
    AppendU32(out, h.time.seconds);
    AppendU32(out, h.time.microseconds);
    AppendU32(out, static_cast<std::uint32_t>(h.sender));
    AppendU32(out, static_cast<std::uint32_t>(h.type));
    AppendU32(out, h.sequence);
}

Header MakeHeader(std::size_t payloadSize, Timestamp time, std::int32_t sender, std::int32_t type, std::uint32_t sequence)
{
    Header h;
    // The length field counts header and payload but not the padding; WireLength adds that back
    // for the reader.
    h.length = static_cast<std::uint32_t>(kHeaderSize + payloadSize);
    h.time = time;
    h.sender = sender;
    h.type = type;
    h.sequence = sequence;
    return h;
}

void AppendPadding(std::string& out, std::size_t payloadSize)
{
    // The outer remainder turns 8 into 0: a payload of 13 gets 3 bytes, one of 16 gets none.
    out.append((8 - payloadSize % 8) % 8, '\0');
}

}  // namespace

Timestamp ToTimestamp(double unixSeconds)
{
    // Written as a negation so that NaN also gives the zero timestamp.
    if (!(unixSeconds > 0.0))
        return {};
    // Rounds to whole microseconds before splitting, so a carry reaches the seconds: 1.9999996
    // becomes 2 s and 0 µs, not 1 s and 1000000 µs.
    const double wholeMicroseconds = std::floor(unixSeconds * 1e6 + 0.5);
    const double seconds = std::floor(wholeMicroseconds / 1e6);
    Timestamp t;
    t.seconds = static_cast<std::uint32_t>(seconds);
    t.microseconds = static_cast<std::uint32_t>(wholeMicroseconds - seconds * 1e6);
    if (t.microseconds > 999999)
        t.microseconds = 999999;
    return t;
}

void AppendCookie(std::string& out)
{
    out.append(kCookie, kCookieSize);
}

bool IsAcceptedCookie(const char* cookie)
{
    // Compares up to the major version without the terminating zero, so any minor version passes.
    // The caller must supply at least those 14 bytes.
    return std::memcmp(cookie, kCookieMajor, sizeof kCookieMajor - 1) == 0;
}

Header ReadHeader(const char* bytes)
{
    Header h;
    h.length = ReadU32(bytes);
    h.time.seconds = ReadU32(bytes + 4);
    h.time.microseconds = ReadU32(bytes + 8);
    h.sender = static_cast<std::int32_t>(ReadU32(bytes + 12));
    h.type = static_cast<std::int32_t>(ReadU32(bytes + 16));
    h.sequence = ReadU32(bytes + 20);
    return h;
}

std::size_t WireLength(std::uint32_t length)
{
    // The subtraction is unsigned: a length below kHeaderSize would wrap, so callers must rule it
    // out first.
    const std::size_t payload = length - kHeaderSize;
    return kHeaderSize + payload + (8 - payload % 8) % 8;
}

void AppendMessage(std::string& out, Header header, const void* payload, std::size_t size)
{
    // Whatever length the caller's header carries is replaced by the one that fits the payload.
    header.length = static_cast<std::uint32_t>(kHeaderSize + size);
    AppendHeader(out, header);
    out.append(static_cast<const char*>(payload), size);
    AppendPadding(out, size);
}

void AppendDescription(std::string& out, std::int32_t kind, std::int32_t id, const std::string& name,
                       Timestamp time, std::uint32_t sequence)
{
    // A 4-byte count, the name and its terminating zero, which the count includes: "abc" gives
    // count 4 and size 8.
    const std::size_t size = 4 + name.size() + 1;
    AppendHeader(out, MakeHeader(size, time, id, kind, sequence));
    AppendU32(out, static_cast<std::uint32_t>(name.size() + 1));
    out.append(name);
    out.push_back('\0');
    AppendPadding(out, size);
}

void AppendPosQuat(std::string& out, Timestamp time, std::int32_t sender, std::int32_t type,
                   std::uint32_t sequence, std::int32_t sensor, const double position[3],
                   const double quaternion[4])
{
    AppendHeader(out, MakeHeader(kPosQuatPayload, time, sender, type, sequence));
    AppendU32(out, static_cast<std::uint32_t>(sensor));
    // This filler word puts the doubles on an 8-byte boundary. The payload comes to 4 + 4 + 7 * 8
    // = 64 bytes, so no padding follows.
    AppendU32(out, 0);
    for (int i = 0; i < 3; ++i)
        AppendF64(out, position[i]);
    for (int i = 0; i < 4; ++i)
        AppendF64(out, quaternion[i]);
}

bool ReadDescriptionName(const char* payload, std::size_t size, std::string& name)
{
    if (size < 5)
        return false;
    const std::uint32_t n = ReadU32(payload);
    // The check above keeps size - 4 from wrapping; this one keeps the search below inside the
    // payload.
    if (n < 1 || n > size - 4)
        return false;
    const char* text = payload + 4;
    const void* nul = std::memchr(text, '\0', n);
    if (!nul)
        return false;
    // The name ends at the first zero, even if the count reaches further.
    name.assign(text, static_cast<const char*>(nul) - text);
    return true;
}

// Host and port are set only on success, why only on failure.
bool ParseConnectionRequest(const char* data, std::size_t size, std::string& host, std::uint16_t& port,
                            std::string& why)
{
    if (size > kMaxRequestLength) {
        why = "longer than " + std::to_string(kMaxRequestLength) + " bytes";
        return false;
    }
    const void* nul = std::memchr(data, '\0', size);
    // The terminating zero is optional, and anything after it is ignored.
    const std::string text(data, nul ? static_cast<const char*>(nul) - data : size);
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        why = "not \"host port\"";
        return false;
    }
    const std::string hostText = text.substr(0, space);
    const std::string portText = text.substr(space + 1);
    if (hostText.empty()) {
        why = "no host";
        return false;
    }
    for (char c : hostText) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!ok) {
            why = "a host with characters other than letters, digits and '.'";
            return false;
        }
    }
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
        why = "no port number";
        return false;
    }
    // At most five digits get here, so std::stoul can neither throw nor overflow.
    const unsigned long value = std::stoul(portText);
    if (value < 1024 || value > 65535) {
        why = "port " + portText + " outside 1024-65535";
        return false;
    }
    host = hostText;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace Kestrix::Vrpn
