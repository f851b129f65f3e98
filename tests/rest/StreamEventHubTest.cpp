#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rest/StreamEventHub.h"
#include "tests/support/FakeTrackerInterface.h"

namespace {

using namespace std::chrono_literals;
using Kestrix::EventKind;
using Kestrix::StreamEventHub;
using Clock = std::chrono::steady_clock;

std::string Text(int n) { return "data: {\"n\":" + std::to_string(n) + "}\n\n"; }

// The tracking thread wakes one waiting stream; every other one must be woken through it at
// once, not at its pass's deadline (20 s here), and each gets the event.
TEST(StreamEventHub, OnePublicationWakesEveryWaitingStream) {
    FakeTrackerInterface tracker;
    StreamEventHub hub(tracker);
    constexpr int kStreams = 8;
    std::atomic<int> waiting{0};
    std::vector<std::uint64_t> numbers(kStreams, 0);
    std::vector<std::string> texts(kStreams);
    std::vector<double> waitedSeconds(kStreams, 0.0);
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.emplace_back([&, i] {
            ++waiting;
            const auto start = Clock::now();
            StreamEventHub::Event event;
            hub.WaitNewer(EventKind::TrackerData, 0, start + 20s, event);
            waitedSeconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
            numbers[i] = event.number;
            texts[i] = event.text;
        });
    }
    const auto until = Clock::now() + 5s;
    while (waiting.load() < kStreams && Clock::now() < until) {
        std::this_thread::yield();
    }
    hub.Publish(EventKind::TrackerData, "{\"n\":1}");
    for (std::thread& stream : streams) {
        stream.join();
    }
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(numbers[i], 1u) << "stream " << i;
        EXPECT_EQ(texts[i], Text(1)) << "stream " << i;
        EXPECT_LT(waitedSeconds[i], 10.0) << "stream " << i << " was only woken by its deadline";
    }
    // The other kinds saw nothing.
    EXPECT_EQ(hub.LatestNumber(EventKind::Training), 0u);
    StreamEventHub::Event none;
    EXPECT_FALSE(hub.WaitNewer(EventKind::CameraPoints, 0, Clock::now(), none));
    EXPECT_EQ(none.number, 0u);
}

// What a stream that wrote event `seen` gets next, with `published` events out.
TEST(StreamEventHub, AStreamGetsTheEventAfterItsOwnOrTheOldestKept) {
    const std::uint64_t kept = StreamEventHub::kRecentEvents;
    struct Case {
        int published;
        std::uint64_t seen;
        std::uint64_t expected;
    } cases[] = {
        {0, 0, 0},                       // nothing yet: nothing at the deadline
        {3, 0, 1},                       // from the start, one after another
        {3, 1, 2},
        {3, 3, 3},                       // nothing newer: the newest again, at the deadline
        {40, 39, 40},
        {40, 10, 40 - kept + 1},         // fell further behind than the hub keeps
        {40, 40 - kept, 40 - kept + 1},  // the oldest kept is the next one
    };
    for (const Case& c : cases) {
        FakeTrackerInterface tracker;
        StreamEventHub hub(tracker);
        for (int n = 1; n <= c.published; ++n) {
            hub.Publish(EventKind::Training, "{\"n\":" + std::to_string(n) + "}");
        }
        StreamEventHub::Event event;
        EXPECT_EQ(hub.WaitNewer(EventKind::Training, c.seen, Clock::now() + 1ms, event), c.expected > 0);
        EXPECT_EQ(event.number, c.expected) << c.published << " published, " << c.seen << " seen";
        if (c.expected > 0) {
            EXPECT_EQ(event.text, Text(static_cast<int>(c.expected)));
        }
    }
}

// Slots are reused while streams copy from them: with events published as fast as the
// publisher can and 14 streams reading all the while, every copy a stream gets is whole and
// belongs to its number, and the numbers a stream gets only grow.
TEST(StreamEventHub, CopiesStayWholeWhileSlotsAreReused) {
    FakeTrackerInterface tracker;
    StreamEventHub hub(tracker);
    constexpr int kStreams = 14;
    constexpr int kEvents = 20000;
    // Texts of different lengths, so that a slot's buffer also grows while streams read.
    const auto json = [](int n) { return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(n % 97 * 13, 'x') + "\"}"; };
    std::atomic<bool> done{false};
    std::vector<int> faults(kStreams, 0);
    std::vector<int> copies(kStreams, 0);
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.emplace_back([&, i] {
            StreamEventHub::Event event;
            std::uint64_t written = 0;
            while (!done.load()) {
                if (!hub.WaitNewer(EventKind::TrackerData, written, Clock::now() + 1ms, event)) {
                    continue;
                }
                const int n = static_cast<int>(event.number);
                if (event.number < written || event.text != "data: " + json(n) + "\n\n") {
                    ++faults[i];
                }
                written = event.number;
                ++copies[i];
            }
        });
    }
    for (int n = 1; n <= kEvents; ++n) {
        hub.Publish(EventKind::TrackerData, json(n));
    }
    done = true;
    for (std::thread& stream : streams) {
        stream.join();
    }
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(faults[i], 0) << "stream " << i;
        EXPECT_GT(copies[i], 0) << "stream " << i;
    }
    EXPECT_EQ(hub.LatestNumber(EventKind::TrackerData), static_cast<std::uint64_t>(kEvents));
}

} // namespace
