#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "rest/WakeWord.h"
#include "service/TrackerListener.h"

namespace Kestrix {

class TrackerInterface;

// The kinds of event streams whose events come from the tracker's listener calls.
enum class EventKind : int { TrackerData = 0, Training = 1, CameraPoints = 2 };
constexpr int kEventKinds = 3;

// The newest event texts of each stream kind, made once per record on the tracking thread and
// copied out by every stream of that kind, which it wakes. The one tracker listener of the
// REST layer: registered while at least one stream reads, so plain requests cost the tracking
// thread nothing, and a record is turned into text only for a kind someone reads.
// Thread-safe. The tracking thread never waits for a stream: the texts sit in a ring of slots
// whose buffers are reused, a stream marks the slot it copies from, and the publisher writes
// into a slot that no stream marks and that holds none of the kept events. It wakes one
// waiting stream of the kind, and that stream wakes the others: waking a dozen streams costs
// more than making the text. Lock order: registrationLock -> the tracker interface (-> the
// tracker's locks); publishLock is taken last, on the tracking thread with the tracker's locks
// held, only by publishers, and nothing is called while it is held.
class StreamEventHub : public TrackerListener {
public:
    // One event as a stream writes it: its number, counting the events of its kind from 1, and
    // a copy of its text ("data: " + JSON + "\n\n"). A stream keeps one and reuses its buffer.
    struct Event {
        std::uint64_t number = 0;
        std::string text;
    };

    // The tracker is borrowed; it outlives the hub (both belong to the handler factory).
    explicit StreamEventHub(TrackerInterface& tracker);
    // Unregisters if a reader was left (the stop path ends every stream first).
    ~StreamEventHub() override;
    StreamEventHub(const StreamEventHub&) = delete;
    StreamEventHub& operator=(const StreamEventHub&) = delete;

    // A stream of `kind` reads from now on / no longer reads. The first reader registers the
    // hub with the tracker, the last one unregisters it; a registration the tracker refuses
    // (not initialised yet) is tried again by the next reader. Blocks on the tracker interface.
    void AddReader(EventKind kind);
    void RemoveReader(EventKind kind);

    // Events kept per kind, so that a stream held up for a few frames still writes each one.
    static constexpr std::size_t kRecentEvents = 16;

    // The newest event's number of `kind`; 0 before the first.
    std::uint64_t LatestNumber(EventKind kind) const;
    // As soon as there is an event of `kind` numbered above `seen`: copies the oldest such event
    // still kept (the next one for a stream that wrote `seen`) into `event`. At `deadline`
    // without one: the newest. False, and `event` unchanged, when there is no event yet. An
    // `event` that already holds the one found is left as it is (a repeat copies nothing).
    // Holds no lock while it waits.
    bool WaitNewer(EventKind kind, std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                   Event& event) const;
    // Makes "data: " + json + "\n\n" the newest event of `kind` and wakes its readers.
    void Publish(EventKind kind, const std::string& json);

    // Tracking thread. Each builds its record's text only while a stream of its kind reads,
    // and never throws back into the loop.
    void OnTrackerData(const TrackerData& data) override;
    void OnTrainingData(const TrainingData& data) override;
    void OnCameraPoints(const CameraPoints& points) override;

private:
    // The kept events, one spare slot per stream that may be copying at once (the server
    // allows 14 streams in all), and one to write into.
    static constexpr std::size_t kSlots = kRecentEvents + 16;

    struct Slot {
        // The event the text belongs to; 0 while the slot holds none (free, or being written).
        std::atomic<std::uint64_t> number{0};
        // Streams copying from the slot now; the publisher leaves such a slot alone.
        mutable std::atomic<int> copying{0};
        std::string text;  // written only while number is 0 and no stream copies
    };

    struct Ring {
        std::array<Slot, kSlots> slots;
        // The slot of event n at [n % kSlots]; checked against the slot's number when read.
        std::array<std::atomic<std::size_t>, kSlots> slotOf{};
        // The newest event's number, and its low 32 bits as the word the streams wait on.
        std::atomic<std::uint64_t> newest{0};
        mutable WakeWord newestWord;
        // The newest number whose wake-up a stream has passed on.
        mutable std::atomic<std::uint64_t> passedOn{0};
        // Publisher only (publishLock): the slots of the kept events, oldest first.
        std::deque<std::size_t> kept;
    };

    bool HasReaders(EventKind kind) const;
    // Writes the next event of `kind` through `write(text)` into a free slot and wakes the
    // readers. `write` appends to the cleared text, which starts with "data: ".
    template <typename Write>
    void PublishWith(EventKind kind, Write&& write);
    // Copies event `number` of `ring` into `text`; false when it is no longer kept.
    static bool CopyEvent(const Ring& ring, std::uint64_t number, std::string& text);
    // Passes the tracking thread's wake-up on to every waiting stream, once per event.
    static void PassOn(const Ring& ring, std::uint64_t newest);

    TrackerInterface& tracker;
    std::mutex registrationLock;  // guards readers and registered
    std::array<int, kEventKinds> readers{};
    bool registered = false;
    // Read without registrationLock by the tracking thread; written under it.
    std::array<std::atomic<int>, kEventKinds> readersNow{};

    std::mutex publishLock;  // guards each ring's kept and the writing of its slots; publishers only
    std::array<Ring, kEventKinds> rings;
};

// Counts a stream as a reader of its kind for the stream's life.
class StreamReaderHold {
public:
    StreamReaderHold(StreamEventHub& hub, EventKind kind) : hub(hub), kind(kind) { hub.AddReader(kind); }
    ~StreamReaderHold() { hub.RemoveReader(kind); }
    StreamReaderHold(const StreamReaderHold&) = delete;
    StreamReaderHold& operator=(const StreamReaderHold&) = delete;

private:
    StreamEventHub& hub;
    EventKind kind;
};

} // namespace Kestrix
