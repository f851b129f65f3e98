// The relay between the tracking thread and the pose outputs: every frame once and in order,
// converted once, never blocking the deliverer, and dropping (not queueing without end) when
// the outputs fall behind.

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rest/FrameRelay.h"
#include "rest/FrameSink.h"

using namespace Kestrix;
using namespace std::chrono_literals;

namespace {

// Records what it is handed; can hold the relay inside Publish until released.
class RecordingSink : public FrameSink {
public:
    explicit RecordingSink(bool markers = false) : markers(markers) {}

    void Publish(const OutputFrame& frame) override
    {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait(guard, [this] { return !held; });
        Seen seen;
        seen.frameNumber = frame.frameNumber;
        seen.timestamp = frame.timestamp;
        seen.wallSeconds = frame.wallSeconds;
        for (std::size_t i = 0; i < frame.targetCount; ++i)
            seen.targets.push_back(frame.targets[i]);
        for (std::size_t i = 0; i < frame.markerCount; ++i)
            seen.markers.push_back(frame.markers[i]);
        frames.push_back(seen);
    }
    bool WantsMarkers() const override { return markers; }

    void Hold()
    {
        std::lock_guard<std::mutex> guard(lock);
        held = true;
        entered = false;
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 10s, [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(lock);
        held = false;
        changed.notify_all();
    }

    struct Seen {
        std::uint64_t frameNumber = 0;
        double timestamp = 0.0;
        double wallSeconds = 0.0;
        std::vector<OutputTarget> targets;
        std::vector<std::array<float, 3>> markers;
    };
    std::vector<Seen> Frames()
    {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    const bool markers;
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool entered = false;
    std::vector<Seen> frames;
};

TrackerData Data(int k, int targets)
{
    TrackerData data;
    data.timestamp = 10.0 + k / 100.0;
    for (int i = 0; i < targets; ++i) {
        TargetPose pose;
        pose.name = i == 0 ? "Tool A" : "Tool_A";  // the same output name: the second gets "_2"
        pose.uuid = "uuid-" + std::to_string(i);
        // 90 degrees about z, translated.
        pose.transformationMatrix = {0, -1, 0, 0.5f + k, 1, 0, 0, -0.25f, 0, 0, 1, 1.0f + i, 0, 0, 0, 1};
        data.targetPoses.push_back(pose);
    }
    DataPoint loose;
    loose.position = {0.1f * k, 0.2f, 0.3f, 1.0f};
    data.points.push_back(loose);
    return data;
}

}  // namespace

TEST(FrameRelay, HandsEveryFrameToEverySinkOnceInOrderWithConvertedPoses)
{
    FrameRelay relay;
    RecordingSink plain;
    RecordingSink withMarkers(true);
    relay.AddSink(&plain);
    relay.AddSink(&withMarkers);
    const int frames = 500;
    for (int k = 0; k < frames; ++k) {
        relay.OnTrackerData(Data(k, 2));
        if (k % 50 == 49) {
            ASSERT_TRUE(relay.WaitUntilIdle(10s));  // stay within the ring
        }
    }
    ASSERT_TRUE(relay.WaitUntilIdle(10s));
    for (RecordingSink* sink : {&plain, &withMarkers}) {
        const auto seen = sink->Frames();
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(frames));
        for (int k = 0; k < frames; ++k) {
            const auto& f = seen[static_cast<std::size_t>(k)];
            ASSERT_EQ(f.frameNumber, static_cast<std::uint64_t>(k));
            ASSERT_EQ(f.timestamp, 10.0 + k / 100.0);
            ASSERT_EQ(f.targets.size(), 2u);
            EXPECT_EQ(f.targets[0].outputName, "Tool_A");
            EXPECT_EQ(f.targets[1].outputName, "Tool_A_2");
            EXPECT_EQ(f.targets[0].position[0], 0.5f + k);
            EXPECT_EQ(f.targets[1].position[2], 2.0);
            // 90 degrees about z: (0, 0, sin 45, cos 45), up to sign.
            const double s = f.targets[0].quaternion[3] < 0 ? -1.0 : 1.0;
            EXPECT_NEAR(s * f.targets[0].quaternion[2], std::sqrt(0.5), 1e-6);
            EXPECT_NEAR(s * f.targets[0].quaternion[3], std::sqrt(0.5), 1e-6);
            // Wall time is mapped from the timestamps: it advances by at most their step plus
            // the clock's drift allowance (1e-4 s per second), whatever the delivery times.
            // Unix seconds are rounded to about 0.24 us, once in each of the two times.
            if (k > 0) {
                const double ulp = std::nextafter(f.wallSeconds, HUGE_VAL) - f.wallSeconds;
                EXPECT_LE(f.wallSeconds - seen[static_cast<std::size_t>(k - 1)].wallSeconds,
                          0.01 * (1.0 + 1e-4) + 2 * ulp);
            }
        }
    }
    // The markers are copied because one sink asks for them.
    EXPECT_EQ(withMarkers.Frames()[7].markers.size(), 1u);
    EXPECT_FLOAT_EQ(withMarkers.Frames()[7].markers[0][0], 0.7f);
    const FrameRelay::Counts counts = relay.GetCounts();
    EXPECT_EQ(counts.delivered, static_cast<std::uint64_t>(frames));
    EXPECT_EQ(counts.relayed, static_cast<std::uint64_t>(frames));
    EXPECT_EQ(counts.dropped, 0u);
    relay.RemoveSink(&plain);
    relay.RemoveSink(&withMarkers);
}

TEST(FrameRelay, DropsNewFramesWhileTheOutputsAreBehindAndNeverWaits)
{
    FrameRelay relay;
    RecordingSink sink;
    relay.AddSink(&sink);
    sink.Hold();
    relay.OnTrackerData(Data(0, 1));
    ASSERT_TRUE(sink.WaitEntered());
    // The relay thread is stuck in frame 0: the ring takes kSlots - 1 more, the rest is dropped,
    // and none of these calls waits for the sink.
    const int extra = static_cast<int>(FrameRelay::kSlots) + 40;
    for (int k = 1; k <= extra; ++k)
        relay.OnTrackerData(Data(k, 1));
    EXPECT_EQ(relay.GetCounts().dropped, static_cast<std::uint64_t>(extra - (FrameRelay::kSlots - 1)));
    sink.Release();
    ASSERT_TRUE(relay.WaitUntilIdle(10s));
    const auto seen = sink.Frames();
    ASSERT_EQ(seen.size(), FrameRelay::kSlots);
    // The frames kept are the oldest ones, in order; the frame numbers show the gap afterwards.
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].frameNumber, i);
    relay.OnTrackerData(Data(extra + 1, 1));
    ASSERT_TRUE(relay.WaitUntilIdle(10s));
    EXPECT_EQ(sink.Frames().back().frameNumber, static_cast<std::uint64_t>(extra + 1));
    relay.RemoveSink(&sink);
}

TEST(FrameRelay, LeavesOutPosesThatAreNotFinite)
{
    FrameRelay relay;
    RecordingSink sink;
    relay.AddSink(&sink);
    TrackerData data = Data(0, 2);
    data.targetPoses[0].transformationMatrix[0] = std::nanf("");
    relay.OnTrackerData(data);
    ASSERT_TRUE(relay.WaitUntilIdle(10s));
    ASSERT_EQ(sink.Frames().size(), 1u);
    ASSERT_EQ(sink.Frames()[0].targets.size(), 1u);
    EXPECT_EQ(sink.Frames()[0].targets[0].uuid, "uuid-1");
    relay.RemoveSink(&sink);
}
