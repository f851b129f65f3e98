#include "rest/SharedImageEvents.h"

#include <utility>

#include "rest/ImageEventEncoder.h"
#include "service/TrackerInterface.h"

namespace Kestrix {

SharedImageEvents::SharedImageEvents(TrackerInterface& tracker) : tracker(tracker) {}

void SharedImageEvents::EncodeShare(Batch& work, std::unique_lock<std::mutex>& lock) {
    while (work.next < work.lines.size()) {
        const std::size_t index = work.next++;
        lock.unlock();
        std::string line;
        try {
            line = EncodeImageLine(*work.images, index);
        } catch (...) {
            // A picture that cannot be encoded is left out, as EncodeImageEvent leaves it out.
        }
        lock.lock();
        work.lines[index] = std::move(line);
        ++work.done;
    }
    fetched.notify_all();
}

SharedImageEvents::Outcome SharedImageEvents::Next(std::uint64_t seen, Event& event) {
    std::unique_lock<std::mutex> lock(eventLock);
    if (latestEvent.number <= seen && fetching) {
        // Another stream fetches: help encode its pictures, and its result is this stream's too.
        const std::uint64_t gapsBefore = gaps;
        for (;;) {
            // Newer pictures are this stream's as soon as they are there: the fetching stream may
            // already have begun its next fetch when this one wakes.
            fetched.wait(lock, [&] {
                return latestEvent.number > seen || !fetching || (batch && batch->next < batch->lines.size());
            });
            if (latestEvent.number > seen || !fetching) {
                break;
            }
            const std::shared_ptr<Batch> work = batch;
            EncodeShare(*work, lock);
        }
        if (latestEvent.number > seen) {
            event = latestEvent;
            return Outcome::NewEvent;
        }
        return gaps != gapsBefore ? Outcome::Gap : Outcome::NoPictures;
    }
    if (latestEvent.number > seen) {
        event = latestEvent;
        return Outcome::NewEvent;
    }
    fetching = true;
    lock.unlock();

    bool newer = false;
    try {
        newer = tracker.GetRawImages(images, &clientKey);
    } catch (...) {
        lock.lock();
        fetching = false;
        fetched.notify_all();
        throw;
    }

    lock.lock();
    // A set without buffers answers true with nothing in it: no pictures came yet.
    if (newer && !images.buffers.empty()) {
        batch = std::make_shared<Batch>();
        batch->images = &images;
        batch->lines.resize(images.buffers.size());
        fetched.notify_all();
        const std::shared_ptr<Batch> work = batch;
        EncodeShare(*work, lock);
        fetched.wait(lock, [&] { return work->done == work->lines.size(); });
        batch.reset();
        std::string text;
        for (const std::string& line : work->lines) {
            text += line;
        }
        if (!text.empty()) {
            text += "\n";
            latestEvent.text = std::make_shared<const std::string>(std::move(text));
            ++latestEvent.number;
        }
    }
    fetching = false;
    if (!newer) {
        ++gaps;
    }
    fetched.notify_all();
    if (latestEvent.number > seen) {
        event = latestEvent;
        return Outcome::NewEvent;
    }
    return newer ? Outcome::NoPictures : Outcome::Gap;
}

} // namespace Kestrix
