#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "rest/MeasurementClock.h"
#include "rest/OutputFrame.h"
#include "rest/OutputNames.h"
#include "service/TrackerListener.h"

namespace Kestrix {

class FrameSink;

// Feeds the pose outputs from the tracker's frames. As a tracker listener it copies each
// tracked frame into a ring of reused slots (no allocation once warm, no lock held while
// copying) and wakes its own thread, which converts the poses once and hands the frame to
// every sink in turn. When the ring is full the newest frame is dropped, so the tracking
// thread never waits for the outputs. OnTrackerData from one thread at a time (the tracking
// thread); everything else is thread-safe. Unregister it from the tracker before destroying it.
class FrameRelay : public TrackerListener {
public:
    static constexpr std::size_t kSlots = 64;

    FrameRelay();
    ~FrameRelay() override;
    FrameRelay(const FrameRelay&) = delete;
    FrameRelay& operator=(const FrameRelay&) = delete;

    // Sinks are borrowed until removed. RemoveSink returns once no Publish on the sink runs;
    // it takes sinkLock, so it must not be called from inside Publish.
    void AddSink(FrameSink* sink);
    void RemoveSink(FrameSink* sink);

    // TrackerListener: the tracking thread's whole share of the outputs' work.
    void OnTrackerData(const TrackerData& data) override;

    struct Counts {
        std::uint64_t delivered = 0;  // frames the tracker delivered
        std::uint64_t relayed = 0;    // frames handed to the sinks
        std::uint64_t dropped = 0;    // frames lost to a full ring
    };
    Counts GetCounts() const;

    // Waits until every frame delivered so far has been handed to the sinks; false after the
    // deadline.
    bool WaitUntilIdle(std::chrono::milliseconds deadline);

private:
    void Run();
    void Prepare(OutputFrame& frame);

    std::array<OutputFrame, kSlots> slots;
    // Slot w % kSlots belongs to the tracking thread while written == w, to the relay thread
    // from written > w until read > w.
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::uint64_t> read{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<bool> copyMarkers{false};

    std::mutex wakeLock;  // guards stopping; orders the wake-ups on wakeSignal and idleSignal
    std::condition_variable wakeSignal;
    std::condition_variable idleSignal;
    bool stopping = false;

    std::mutex sinkLock;  // guards sinks; held while publishing. Taken after any lock of a sink's owner
    std::vector<FrameSink*> sinks;

    OutputNames names;      // relay thread only
    MeasurementClock clock;  // relay thread only
    std::thread worker;
};

}  // namespace Kestrix
