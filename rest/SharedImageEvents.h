#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/TrackerListener.h"
#include "service/TrackerRecords.h"

namespace Kestrix {

class TrackerInterface;

// Fetches each new set of raw camera pictures once for all raw-image streams and encodes it
// once, so every stream writes the same bytes and two streams cost what one does. The stream
// that asks first fetches (and waits for newer pictures); the pictures are then encoded by it
// and by the streams waiting for its result, one picture each at a time. Thread-safe; no lock
// is held while pictures are awaited or encoded. Lock order: eventLock is taken last and
// nothing is called while it is held.
class SharedImageEvents {
public:
    // The newest event: its text ("data: ..." lines, the closing empty line included) and its
    // number, counting from 1; number 0 and no text before the first.
    struct Event {
        std::uint64_t number = 0;
        std::shared_ptr<const std::string> text;
    };
    enum class Outcome {
        NewEvent,    // `event` holds an event newer than the one asked past
        NoPictures,  // no pictures have come yet: ask again later
        Gap,         // pictures had come, and no newer ones within the tracker's waiting time
    };

    // The tracker is borrowed; it outlives this object (both belong to the handler factory).
    explicit SharedImageEvents(TrackerInterface& tracker);
    SharedImageEvents(const SharedImageEvents&) = delete;
    SharedImageEvents& operator=(const SharedImageEvents&) = delete;

    // The next event after number `seen`: at once when one is there, else after fetching or
    // after the fetch of another stream. Blocks for up to the tracker's picture wait (about
    // 50 ms). The tracker's errors pass through to the stream that fetched.
    Outcome Next(std::uint64_t seen, Event& event);

private:
    // The pictures of one fetch, shared out for encoding.
    struct Batch {
        const RawImageSet* images = nullptr;
        std::vector<std::string> lines;  // per picture, its event line once encoded
        std::size_t next = 0;            // the next picture to take; guarded by eventLock
        std::size_t done = 0;            // pictures encoded; guarded by eventLock
    };

    // Encodes pictures of the batch until none is left to take; eventLock held on entry and
    // exit, released while encoding.
    void EncodeShare(Batch& batch, std::unique_lock<std::mutex>& lock);

    TrackerInterface& tracker;
    TrackerListener clientKey;  // the tracker knows all streams as this one client
    RawImageSet images;         // the fetching stream's only, between fetching = true and false

    std::mutex eventLock;  // guards fetching, batch, latestEvent, gaps
    std::condition_variable fetched;  // the fetch ended, or a batch has pictures to take
    bool fetching = false;
    std::shared_ptr<Batch> batch;     // while the fetched pictures are encoded
    Event latestEvent;
    std::uint64_t gaps = 0;  // fetches that found no newer pictures in time
};

} // namespace Kestrix
