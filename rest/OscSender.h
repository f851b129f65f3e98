#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rest/FrameSink.h"
#include "rest/NetSocket.h"

namespace Kestrix {

// OSC output over UDP through liblo: one bundle per frame, time-tagged with the measurement's
// wall-clock time, holding "/vlx/frame" (wall-clock seconds as a double, frame number as an
// int32), one "/vlx/target/<output name>" per recognised target (position x y z in metres,
// quaternion x y z w, seven float32) and, when switched on, "/vlx/markers" (the free markers'
// x y z as one flat list of float32). The same bundle goes to every destination. Thread-safe.
class OscSender : public FrameSink {
public:
    // Free markers beyond this are left out, so a bundle stays within one UDP datagram.
    static constexpr std::size_t kMaxMarkers = 3000;

    OscSender();
    ~OscSender() override;
    OscSender(const OscSender&) = delete;
    OscSender& operator=(const OscSender&) = delete;

    // Replaces the destinations (numeric IPv4 endpoints) and the marker switch.
    void Configure(const std::vector<Ipv4Endpoint>& destinations, bool markers);

    // FrameSink: the relay thread.
    void Publish(const OutputFrame& frame) override;
    bool WantsMarkers() const override { return markers.load(); }

    struct Counts {
        std::uint64_t bundles = 0;     // bundles sent, summed over destinations
        std::uint64_t sendErrors = 0;  // sends that liblo reported as failed
    };
    Counts GetCounts() const;

private:
    struct Destination;

    mutable std::mutex oscLock;  // guards destinations, counts. Taken after the relay's sinkLock
    std::vector<std::unique_ptr<Destination>> destinations;
    std::atomic<bool> markers{false};
    Counts counts;
    std::vector<std::string> paths;  // relay thread: kept until each bundle is freed
};

}  // namespace Kestrix
