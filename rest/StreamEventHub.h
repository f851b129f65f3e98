#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "rest/WakeWord.h"
#include "service/TrackerListener.h"

namespace Kestrix {

class TrackerInterface;

// The kinds of event streams whose events come from the tracker's listener calls.
enum class EventKind : int { TrackerData = 0, Training = 1, CameraPoints = 2 };
constexpr int kEventKinds = 3;

// The newest event text of each stream kind, made once per record on the tracking thread and
// shared read-only by every stream of that kind, which it wakes. The one tracker listener of
// the REST layer: registered while at least one stream reads, so plain requests cost the
// tracking thread nothing, and a record is turned into text only for a kind someone reads.
// Thread-safe. The tracking thread wakes one waiting stream of the kind, and that stream wakes
// the others: waking a dozen streams costs more than making the text, and the tracking thread
// should pay for neither those wake-ups nor the woken threads that would preempt it. Streams
// wait on a futex word and read the events under a shared lock, so a dozen streams woken at
// once run side by side instead of handing a mutex on one after another. Lock order:
// registrationLock -> the tracker interface (-> the tracker's locks); eventLock is taken
// last, also on the tracking thread with the tracker's locks held, and nothing is called while
// it is held.
class StreamEventHub : public TrackerListener {
public:
    // One event: its text ("data: " + JSON + "\n\n") and its number, counting the events of
    // its kind from 1; number 0 and no text before the first.
    struct Event {
        std::uint64_t number = 0;
        std::shared_ptr<const std::string> text;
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

    Event Latest(EventKind kind) const;
    // As soon as there is an event of `kind` numbered above `seen`: the oldest such event still
    // kept (the next one for a stream that wrote `seen`). At `deadline` without one: the newest.
    // Holds no lock while it waits.
    Event WaitNewer(EventKind kind, std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
    // Makes "data: " + json + "\n\n" the newest event of `kind` and wakes its readers.
    void Publish(EventKind kind, const std::string& json);

    // Tracking thread. Each builds its record's text only while a stream of its kind reads,
    // and never throws back into the loop.
    void OnTrackerData(const TrackerData& data) override;
    void OnTrainingData(const TrainingData& data) override;
    void OnCameraPoints(const CameraPoints& points) override;

private:
    bool HasReaders(EventKind kind) const;
    // Takes the event text whole; text already starts with "data: ".
    void PublishText(EventKind kind, std::string&& text);

    TrackerInterface& tracker;
    std::mutex registrationLock;  // guards readers and registered
    std::array<int, kEventKinds> readers{};
    bool registered = false;
    // Read without registrationLock by the tracking thread; written under it.
    std::array<std::atomic<int>, kEventKinds> readersNow{};

    // Passes the tracking thread's wake-up on to every waiting stream of `kind`, once per event.
    void PassOn(std::size_t kind, std::uint64_t newest) const;

    mutable std::shared_mutex eventLock;  // guards latestEvent: shared by the streams, unique to publish
    // Per kind the newest events, oldest first, numbered without gaps; empty before the first.
    std::array<std::deque<Event>, kEventKinds> latestEvent;
    // Per kind the newest event's number, set under eventLock, read without it, and its low 32
    // bits as the word the streams wait on.
    std::array<std::atomic<std::uint64_t>, kEventKinds> newestNumber{};
    mutable std::array<WakeWord, kEventKinds> newestWord;
    // The newest number whose wake-up a stream has passed on.
    mutable std::array<std::atomic<std::uint64_t>, kEventKinds> passedOn{};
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
