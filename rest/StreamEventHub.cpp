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
    std::shared_lock<std::shared_mutex> lock(eventLock);
    const std::deque<Event>& recent = latestEvent[Index(kind)];
    return recent.empty() ? Event{} : recent.back();
}

StreamEventHub::Event StreamEventHub::WaitNewer(EventKind kind, std::uint64_t seen,
                                                std::chrono::steady_clock::time_point deadline) const {
    const std::size_t k = Index(kind);
    for (bool waited = false;;) {
        // The word before the number: an event published in between changes the word, and the
        // wait below returns at once.
        const std::uint32_t word = newestWord[k].Load();
        const std::uint64_t newest = newestNumber[k].load(std::memory_order_acquire);
        if (newest > seen) {
            if (waited) {
                // The tracking thread wakes one stream only: the first one woken wakes the others.
                PassOn(k, newest);
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        newestWord[k].WaitWhile(word, deadline);
        waited = true;
    }
    Event event;
    std::shared_lock<std::shared_mutex> lock(eventLock);
    const std::deque<Event>& recent = latestEvent[k];
    if (!recent.empty()) {
        // Numbers run without gaps, so the event after `seen` sits at a known place.
        const std::uint64_t oldest = recent.front().number;
        if (recent.back().number <= seen) {
            event = recent.back();
        } else {
            event = seen + 1 <= oldest ? recent.front() : recent[static_cast<std::size_t>(seen + 1 - oldest)];
        }
    }
    return event;
}

void StreamEventHub::PassOn(std::size_t kind, std::uint64_t newest) const {
    std::uint64_t passed = passedOn[kind].load();
    while (passed < newest) {
        if (passedOn[kind].compare_exchange_weak(passed, newest)) {
            newestWord[kind].WakeAll();
            return;
        }
    }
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
    const std::size_t k = Index(kind);
    {
        std::lock_guard<std::shared_mutex> lock(eventLock);
        std::deque<Event>& recent = latestEvent[k];
        event.number = recent.empty() ? 1 : recent.back().number + 1;
        newestNumber[k].store(event.number, std::memory_order_release);
        newestWord[k].Store(static_cast<std::uint32_t>(event.number));
        recent.push_back(std::move(event));
        if (recent.size() > kRecentEvents) {
            dropped = std::move(recent.front());
            recent.pop_front();
        }
    }
    newestWord[k].Wake(1);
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
