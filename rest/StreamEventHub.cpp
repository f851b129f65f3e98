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
    std::lock_guard<std::mutex> lock(registrationLock);
    if (registered) {
        try {
            tracker.RemoveTrackerListener(this);
        } catch (...) {
        }
    }
}

void StreamEventHub::AddReader(EventKind kind) {
    std::lock_guard<std::mutex> lock(registrationLock);
    ++readers[Index(kind)];
    readersNow[Index(kind)].store(readers[Index(kind)]);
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
    const std::deque<Event>& recent = latestEvent[Index(kind)];
    return recent.empty() ? Event{} : recent.back();
}

StreamEventHub::Event StreamEventHub::WaitNewer(EventKind kind, std::uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline) const {
    Event event;
    bool woken = false;
    {
        std::unique_lock<std::mutex> lock(eventLock);
        const std::deque<Event>& recent = latestEvent[Index(kind)];
        const auto newer = [&] { return !recent.empty() && recent.back().number > seen; };
        woken = !newer() && eventChanged[Index(kind)].wait_until(lock, deadline, newer);
        if (!recent.empty()) {
            // Numbers run without gaps, so the event after `seen` sits at a known place.
            const std::uint64_t oldest = recent.front().number;
            if (recent.back().number <= seen) {
                event = recent.back();
            } else {
                event = seen + 1 <= oldest ? recent.front() : recent[static_cast<std::size_t>(seen + 1 - oldest)];
            }
        }
    }
    if (woken) {
        // The tracking thread wakes one stream only: this one passes it on to the others.
        eventChanged[Index(kind)].notify_all();
    }
    return event;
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
    Event event{0, std::make_shared<const std::string>(std::move(text))};
    Event dropped;
    {
        std::lock_guard<std::mutex> lock(eventLock);
        std::deque<Event>& recent = latestEvent[Index(kind)];
        event.number = recent.empty() ? 1 : recent.back().number + 1;
        recent.push_back(std::move(event));
        if (recent.size() > kRecentEvents) {
            dropped = std::move(recent.front());
            recent.pop_front();
        }
    }
    eventChanged[Index(kind)].notify_one();
    // The oldest text, if this was its last holder, is freed here, outside the locks.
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
