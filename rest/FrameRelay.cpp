/*
 * Carries tracker frames from the tracking thread to the sinks through a ring of slots.
 * OnTrackerData fills a slot and hands it over by raising `written`; Run prepares it, publishes it
 * to the sinks and gives it back by raising `read`. Both counters only grow: their difference is
 * the fill level, and the remainder by kSlots picks the slot.
 */
#include "rest/FrameRelay.h"

#include <algorithm>
#include <utility>

#include "rest/FrameSink.h"
#include "service/PoseQuaternion.h"

namespace Kestrix {

namespace {

double WallClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The thread starts at once, which works because worker is declared last: the members Run uses
// already exist.
FrameRelay::FrameRelay() : worker([this] { Run(); }) {}

FrameRelay::~FrameRelay()
{
    {
        std::lock_guard<std::mutex> guard(wakeLock);
        // Set under the lock, or it could fall between Run's check and its sleep, and the join
        // would hang.
        stopping = true;
    }
    wakeSignal.notify_all();
    worker.join();
}

void FrameRelay::AddSink(FrameSink* sink)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end())
        sinks.push_back(sink);
    // WantsMarkers is asked just when the list changes, not per frame.
    copyMarkers.store(std::any_of(sinks.begin(), sinks.end(), [](FrameSink* s) { return s->WantsMarkers(); }));
}

void FrameRelay::RemoveSink(FrameSink* sink)
{
    std::lock_guard<std::mutex> guard(sinkLock);
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    copyMarkers.store(std::any_of(sinks.begin(), sinks.end(), [](FrameSink* s) { return s->WantsMarkers(); }));
}

void FrameRelay::OnTrackerData(const TrackerData& data)
{
    const double now = WallClockSeconds();
    // Dropped frames use up a number too, so sinks see a loss as a gap.
    const std::uint64_t number = delivered.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t w = written.load(std::memory_order_relaxed);
    // With w 70 and read 6 the ring is full; at read 7, slot 70 % 64 = 6 is free again. The
    // acquire ensures that the relay thread has finished with it.
    if (w - read.load(std::memory_order_acquire) >= kSlots) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    OutputFrame& frame = slots[w % kSlots];
    frame.timestamp = data.timestamp;
    frame.deliveredAt = now;
    frame.frameNumber = number;
    const std::size_t n = data.targetPoses.size();
    // Never shrinks, so strings keep their buffers; targetCount tells how many entries are valid.
    if (frame.targets.size() < n)
        frame.targets.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TargetPose& pose = data.targetPoses[i];
        OutputTarget& target = frame.targets[i];
        target.name.assign(pose.name);
        target.uuid.assign(pose.uuid);
        target.pose = pose.transformationMatrix;
    }
    frame.targetCount = n;
    frame.markerCount = 0;
    if (copyMarkers.load(std::memory_order_relaxed)) {
        const std::size_t m = data.points.size();
        if (frame.markers.size() < m)
            frame.markers.resize(m);
        for (std::size_t i = 0; i < m; ++i) {
            const auto& p = data.points[i].position;
            frame.markers[i] = {p[0], p[1], p[2]};
        }
        frame.markerCount = m;
    }
    // The release makes the filled slot visible to Run, which owns it from here on.
    written.store(w + 1, std::memory_order_release);
    {
        // Empty: orders this wake-up after the relay thread's check of `written`.
        std::lock_guard<std::mutex> guard(wakeLock);
    }
    wakeSignal.notify_one();
}

FrameRelay::Counts FrameRelay::GetCounts() const
{
    // Loaded one after another, so the counts may briefly not add up while frames arrive.
    Counts counts;
    counts.delivered = delivered.load();
    counts.relayed = read.load();
    counts.dropped = dropped.load();
    return counts;
}

bool FrameRelay::WaitUntilIdle(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(wakeLock);
    return idleSignal.wait_for(guard, deadline, [this] { return read.load() == written.load(); });
}

void FrameRelay::Prepare(OutputFrame& frame)
{
    frame.wallSeconds = clock.WallSeconds(frame.timestamp, frame.deliveredAt);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frame.targetCount; ++i) {
        OutputTarget& target = frame.targets[i];
        // A pose with a non-finite entry is left out rather than sent as garbage.
        if (!PoseQuaternion(target.pose, target.position, target.quaternion))
            continue;
        target.outputName = names.NameFor(target.name, target.uuid);
        // Swapping keeps the left-out target's buffers in the slot. If the second of three is left
        // out, the third moves to index 1 and kept ends at 2.
        if (kept != i)
            std::swap(frame.targets[kept], target);
        ++kept;
    }
    frame.targetCount = kept;
}

void FrameRelay::Run()
{
    std::uint64_t r = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(wakeLock);
            wakeSignal.wait(guard, [&] { return stopping || written.load(std::memory_order_acquire) != r; });
            // Frames still waiting at this point are not published.
            if (stopping)
                return;
        }
        while (r != written.load(std::memory_order_acquire)) {
            OutputFrame& frame = slots[r % kSlots];
            Prepare(frame);
            {
                std::lock_guard<std::mutex> guard(sinkLock);
                for (FrameSink* sink : sinks)
                    sink->Publish(frame);
            }
            ++r;
            // Only after the last sink returns, since the tracking thread may now overwrite the
            // slot.
            read.store(r, std::memory_order_release);
        }
        {
            // Keeps WaitUntilIdle from missing the signal between its check and its sleep.
            std::lock_guard<std::mutex> guard(wakeLock);
        }
        idleSignal.notify_all();
    }
}

}  // namespace Kestrix
