#include "rest/StreamEventHub.h"

#include <utility>

#include "rest/ExtensionJson.h"
#include "rest/JsonBuilders.h"
#include "service/TrackerInterface.h"

namespace Kestrix {

namespace {

std::size_t Index(EventKind kind) { return static_cast<std::size_t>(kind); }

} // namespace

StreamEventHub::StreamEventHub(TrackerInterface& tracker) : tracker(tracker) {}

StreamEventHub::~StreamEventHub() {
    {
        std::lock_guard<std::mutex> lock(registrationLock);
        if (registered) {
            try {
                tracker.RemoveTrackerListener(this);
            } catch (...) {
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(relayLock);
        stopping = true;
    }
    relayWake.notify_one();
    if (relay.joinable()) {
        relay.join();
    }
}

void StreamEventHub::AddReader(EventKind kind) {
    std::lock_guard<std::mutex> lock(registrationLock);
    ++readers[Index(kind)];
    readersNow[Index(kind)].store(readers[Index(kind)]);
    if (!relay.joinable()) {
        relay = std::thread([this] { Relay(); });
    }
    if (!registered) {
        try {
            tracker.AddTrackerListener(this);
            registered = true;
        } catch (...) {
            // Not initialised yet: the stream runs and receives nothing, as before any frame.
        }
    }
}

void StreamEventHub::RemoveReader(EventKind kind) {
    std::lock_guard<std::mutex> lock(registrationLock);
    --readers[Index(kind)];
    readersNow[Index(kind)].store(readers[Index(kind)]);
    for (const int count : readers) {
        if (count > 0) {
            return;
        }
    }
    if (registered) {
        try {
            tracker.RemoveTrackerListener(this);
        } catch (...) {
        }
        registered = false;
    }
}

bool StreamEventHub::HasReaders(EventKind kind) const { return readersNow[Index(kind)].load() > 0; }

StreamEventHub::Event StreamEventHub::Latest(EventKind kind) const {
    std::lock_guard<std::mutex> lock(eventLock);
    return latestEvent[Index(kind)];
}

StreamEventHub::Event StreamEventHub::WaitNewer(EventKind kind, std::uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(eventLock);
    const Event& latest = latestEvent[Index(kind)];
    eventChanged.wait_until(lock, deadline, [&] { return latest.number > seen; });
    return latest;
}

void StreamEventHub::Publish(EventKind kind, const std::string& json) {
    std::string text;
    text.reserve(json.size() + 8);
    text += "data: ";
    text += json;
    text += "\n\n";
    PublishText(kind, std::move(text));
}

void StreamEventHub::PublishText(EventKind kind, std::string&& text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    {
        std::lock_guard<std::mutex> lock(eventLock);
        Event& latest = latestEvent[Index(kind)];
        latest.text.swap(shared);
        ++latest.number;
    }
    {
        std::lock_guard<std::mutex> lock(relayLock);
        wakePending = true;
    }
    relayWake.notify_one();
    // The previous text, if this was its last holder, is freed here, outside the locks.
}

void StreamEventHub::Relay() {
    std::unique_lock<std::mutex> lock(relayLock);
    for (;;) {
        relayWake.wait(lock, [this] { return wakePending || stopping; });
        if (stopping) {
            return;
        }
        wakePending = false;
        lock.unlock();
        eventChanged.notify_all();
        lock.lock();
    }
}

void StreamEventHub::OnTrackerData(const TrackerData& data) {
    if (!HasReaders(EventKind::TrackerData)) {
        return;
    }
    try {
        std::string text = "data: ";
        JsonBuilders::AppendTrackerDataText(text, data);
        text += "\n\n";
        PublishText(EventKind::TrackerData, std::move(text));
    } catch (...) {
    }
}

void StreamEventHub::OnTrainingData(const TrainingData& data) {
    if (!HasReaders(EventKind::Training)) {
        return;
    }
    try {
        Publish(EventKind::Training, ExtensionJson::TrainingEventText(data));
    } catch (...) {
    }
}

void StreamEventHub::OnCameraPoints(const CameraPoints& points) {
    if (!HasReaders(EventKind::CameraPoints)) {
        return;
    }
    try {
        Publish(EventKind::CameraPoints, ExtensionJson::CameraPointsEventText(points));
    } catch (...) {
    }
}

} // namespace Kestrix
