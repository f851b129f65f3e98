#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The wire format of a VRPN 07.38 tracker server: cookie, message framing, descriptions,
// tracker reports and the UDP connection request. Every integer is 32-bit big-endian, every
// real an IEEE float64 big-endian. Pure functions; thread-safe.
namespace Kestrix::Vrpn {

constexpr std::uint16_t kDefaultPort = 3883;
constexpr std::size_t kCookieSize = 24;
constexpr std::size_t kHeaderSize = 24;
// Longer names make the standard client drop the session.
constexpr std::size_t kMaxNameLength = 95;
// Sender and type ids the standard client accepts.
constexpr std::int32_t kMaxId = 1999;
// The standard client's receive buffer per message.
constexpr std::size_t kMaxPayload = 64000;
// The standard request is about 16 bytes; anything much longer is not one.
constexpr std::size_t kMaxRequestLength = 200;
constexpr std::size_t kPosQuatPayload = 64;

// System message types (negative type ids).
constexpr std::int32_t kSenderDescription = -1;
constexpr std::int32_t kTypeDescription = -2;
constexpr std::int32_t kUdpDescription = -3;
constexpr std::int32_t kLogDescription = -4;

extern const char* const kPosQuatType;  // "vrpn_Tracker Pos_Quat"
extern const char* const kPingType;     // "vrpn_Base ping_message"
extern const char* const kPongType;     // "vrpn_Base pong_message"

// Wall-clock (Unix epoch) time of a message.
struct Timestamp {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
};
// Rounded to the microsecond; times before the epoch become 0.
Timestamp ToTimestamp(double unixSeconds);

struct Header {
    std::uint32_t length = 0;  // 24 + unpadded payload length
    Timestamp time;
    std::int32_t sender = 0;
    std::int32_t type = 0;
    std::uint32_t sequence = 0;
};

// Our cookie: version 07.38, log mode '0', five NUL bytes.
void AppendCookie(std::string& out);
// A peer's cookie (kCookieSize bytes) of major version 07; the minor version does not matter.
bool IsAcceptedCookie(const char* cookie);

// Reads the header at `bytes` (kHeaderSize bytes).
Header ReadHeader(const char* bytes);
// Bytes the message of this header takes on the wire: header, payload, zero padding to 8.
std::size_t WireLength(std::uint32_t length);

// Header (length set here), payload and padding.
void AppendMessage(std::string& out, Header header, const void* payload, std::size_t size);
// A sender (kSenderDescription) or type (kTypeDescription) description defining `id` as `name`.
void AppendDescription(std::string& out, std::int32_t kind, std::int32_t id, const std::string& name,
                       Timestamp time, std::uint32_t sequence);
// "vrpn_Tracker Pos_Quat": sensor, filler 0, position x y z, quaternion x y z w.
void AppendPosQuat(std::string& out, Timestamp time, std::int32_t sender, std::int32_t type,
                   std::uint32_t sequence, std::int32_t sensor, const double position[3],
                   const double quaternion[4]);

// The name of a description payload (u32 N, then N bytes holding the name and a NUL); false
// when the payload is not laid out so.
bool ReadDescriptionName(const char* payload, std::size_t size, std::string& name);

// The client's UDP connection request, "host port" and a NUL. False with `why` set when it is
// not one: too long, no single space, a host with characters other than letters, digits and
// '.', or a port that is not a number from 1024 to 65535.
bool ParseConnectionRequest(const char* data, std::size_t size, std::string& host, std::uint16_t& port,
                            std::string& why);

}  // namespace Kestrix::Vrpn
