/*
 * Turns each output frame into one OSC bundle and sends it to the configured destinations through
 * liblo. Configure swaps in a new destination list while Publish runs on another thread; oscLock
 * keeps the two apart, and the marker switch is atomic so that WantsMarkers needs no lock.
 */
#include "rest/OscSender.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <lo/lo.h>

#include "rest/OutputFrame.h"

namespace Kestrix {

namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr double kNtpUnixOffset = 2208988800.0;

// Splits the time into whole seconds and 1/2^32 fractions: Unix time 0.5 gives sec 2208988800 and
// frac 2147483648. The cap keeps the fraction within 32 bits.
lo_timetag ToTimetag(double unixSeconds)
{
    lo_timetag tag;
    const double ntp = unixSeconds + kNtpUnixOffset;
    const double whole = std::floor(ntp);
    tag.sec = static_cast<std::uint32_t>(whole);
    tag.frac = static_cast<std::uint32_t>(std::min((ntp - whole) * 4294967296.0, 4294967295.0));
    return tag;
}

}  // namespace

struct OscSender::Destination {
    explicit Destination(const Ipv4Endpoint& endpoint)
        : address(lo_address_new(NetSocket::Ipv4Text(endpoint.address).c_str(), std::to_string(endpoint.port).c_str()))
    {
    }
    ~Destination()
    {
        if (address)
            lo_address_free(address);
    }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    lo_address address;
};

// Defined here because destroying the unique_ptr list needs the complete Destination type.
OscSender::OscSender() = default;
OscSender::~OscSender() = default;

void OscSender::Configure(const std::vector<Ipv4Endpoint>& endpoints, bool markersOn)
{
    std::vector<std::unique_ptr<Destination>> fresh;
    for (const Ipv4Endpoint& endpoint : endpoints)
        fresh.push_back(std::make_unique<Destination>(endpoint));
    // Declared after fresh, so the lock is released before the old destinations, now in fresh, are
    // freed.
    std::lock_guard<std::mutex> guard(oscLock);
    destinations.swap(fresh);
    markers.store(markersOn);
}

void OscSender::Publish(const OutputFrame& frame)
{
    std::lock_guard<std::mutex> guard(oscLock);
    if (destinations.empty())
        return;
    lo_bundle bundle = lo_bundle_new(ToTimetag(frame.wallSeconds));
    if (!bundle)
        return;
    // Sized before the loop because the bundle is given pointers into these strings; growing the
    // vector later could move them.
    paths.resize(std::max(paths.size(), frame.targetCount));

    lo_message header = lo_message_new();
    lo_message_add_double(header, frame.wallSeconds);
    // Keeps the number non-negative as an int32: after 2147483647 it starts again at 0.
    lo_message_add_int32(header, static_cast<std::int32_t>(frame.frameNumber & 0x7fffffffu));
    lo_bundle_add_message(bundle, "/vlx/frame", header);

    for (std::size_t i = 0; i < frame.targetCount; ++i) {
        const OutputTarget& target = frame.targets[i];
        lo_message m = lo_message_new();
        for (double v : target.position)
            lo_message_add_float(m, static_cast<float>(v));
        for (double v : target.quaternion)
            lo_message_add_float(m, static_cast<float>(v));
        paths[i] = "/vlx/target/" + target.outputName;
        lo_bundle_add_message(bundle, paths[i].c_str(), m);
    }
    if (markers.load()) {
        lo_message m = lo_message_new();
        // At 3000 markers, 9000 floats of 4 bytes plus a type tag each take about 45000 bytes,
        // below the 65507 of a UDP datagram.
        const std::size_t n = std::min(frame.markerCount, kMaxMarkers);
        for (std::size_t i = 0; i < n; ++i) {
            for (float v : frame.markers[i])
                lo_message_add_float(m, v);
        }
        lo_bundle_add_message(bundle, "/vlx/markers", m);
    }

    for (const auto& destination : destinations) {
        if (destination->address && lo_send_bundle(destination->address, bundle) >= 0)
            ++counts.bundles;
        else
            ++counts.sendErrors;
    }
    // Frees the messages too, so it must follow the last send.
    lo_bundle_free_recursive(bundle);
}

OscSender::Counts OscSender::GetCounts() const
{
    std::lock_guard<std::mutex> guard(oscLock);
    return counts;
}

}  // namespace Kestrix
