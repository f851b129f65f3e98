#include "rest/StreamEventHub.h"

#include <algorithm>
#include <thread>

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

std::uint64_t StreamEventHub::LatestNumber(EventKind kind) const {
    return rings[Index(kind)].newest.load(std::memory_order_acquire);
}

bool StreamEventHub::WaitNewer(EventKind kind, std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                               Event& event) const {
    const Ring& ring = rings[Index(kind)];
    for (bool waited = false;;) {
        // The word before the number: an event published in between changes the word, and the
        // wait below returns at once.
        const std::uint32_t word = ring.newestWord.Load();
        const std::uint64_t newest = ring.newest.load(std::memory_order_acquire);
        if (newest > seen) {
            if (waited) {
                // The tracking thread wakes one stream only: the first one woken wakes the others.
                PassOn(ring, newest);
            }
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        ring.newestWord.WaitWhile(word, deadline);
        waited = true;
    }
    // An event can leave the ring while it is looked for (16 newer ones came): look again, from
    // the new oldest. The newest is always kept, so this ends.
    for (;;) {
        const std::uint64_t newest = ring.newest.load(std::memory_order_acquire);
        if (newest == 0) {
            return false;
        }
        const std::uint64_t oldest = newest > kRecentEvents ? newest - kRecentEvents + 1 : 1;
        const std::uint64_t wanted = newest <= seen ? newest : std::max(seen + 1, oldest);
        if (event.number == wanted) {
            return true;  // a repeat of the event the stream holds: nothing to copy
        }
        if (CopyEvent(ring, wanted, event.text)) {
            event.number = wanted;
            return true;
        }
    }
}

bool StreamEventHub::CopyEvent(const Ring& ring, std::uint64_t number, std::string& text) {
    const Slot& slot = ring.slots[ring.slotOf[number % kSlots].load(std::memory_order_acquire)];
    // Marked before the number is looked at: the publisher either sees the mark and leaves the
    // slot alone, or has already cleared the number, and the copy is not made.
    slot.copying.fetch_add(1, std::memory_order_seq_cst);
    const bool kept = slot.number.load(std::memory_order_seq_cst) == number;
    if (kept) {
        text.assign(slot.text);
    }
    slot.copying.fetch_sub(1, std::memory_order_release);
    return kept;
}

void StreamEventHub::PassOn(const Ring& ring, std::uint64_t newest) {
    std::uint64_t passed = ring.passedOn.load();
    while (passed < newest) {
        if (ring.passedOn.compare_exchange_weak(passed, newest)) {
            ring.newestWord.WakeAll();
            return;
        }
    }
}

template <typename Write>
void StreamEventHub::PublishWith(EventKind kind, Write&& write) {
    Ring& ring = rings[Index(kind)];
    {
        std::lock_guard<std::mutex> lock(publishLock);
        const std::uint64_t number = ring.newest.load(std::memory_order_relaxed) + 1;
        if (ring.kept.size() >= kRecentEvents) {
            // The oldest kept event goes; a stream copying it keeps its slot until it is done.
            ring.slots[ring.kept.front()].number.store(0, std::memory_order_seq_cst);
            ring.kept.pop_front();
        }
        // A slot that holds no kept event and that no stream copies from. There are more such
        // slots than streams; should every one be marked, the marks last only a copy's time.
        std::size_t chosen = kSlots;
        while (chosen == kSlots) {
            for (std::size_t i = 0; i < kSlots && chosen == kSlots; ++i) {
                const std::size_t candidate = (number + i) % kSlots;
                const Slot& slot = ring.slots[candidate];
                if (slot.number.load(std::memory_order_relaxed) == 0 &&
                    slot.copying.load(std::memory_order_seq_cst) == 0) {
                    chosen = candidate;
                }
            }
            if (chosen == kSlots) {
                std::this_thread::yield();
            }
        }
        Slot& slot = ring.slots[chosen];
        slot.text.assign("data: ");
        write(slot.text);
        slot.text += "\n\n";
        ring.slotOf[number % kSlots].store(chosen, std::memory_order_release);
        slot.number.store(number, std::memory_order_release);
        ring.kept.push_back(chosen);
        ring.newest.store(number, std::memory_order_release);
        ring.newestWord.Store(static_cast<std::uint32_t>(number));
    }
    ring.newestWord.Wake(1);
}

void StreamEventHub::Publish(EventKind kind, const std::string& json) {
    PublishWith(kind, [&json](std::string& text) { text += json; });
}

void StreamEventHub::OnTrackerData(const TrackerData& data) {
    if (!HasReaders(EventKind::TrackerData)) {
        return;
    }
    try {
        PublishWith(EventKind::TrackerData,
                    [&data](std::string& text) { JsonBuilders::AppendTrackerDataText(text, data); });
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
