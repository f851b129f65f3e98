/*
 * Sorts a capture into wand sightings, L-frame blob sets and per-camera counts, in one pass over
 * the frames and, within a frame, over the cameras. A complete, non-empty blob set goes through
 * both the wand test and the L-frame test. Which of the two a frame is kept for is settled only
 * after its last camera.
 */
#include "core/WandObservations.h"

#include "core/CalibrationCaptureFile.h"

WandObservations WandObservations::FromCapture(const CaptureData& capture)
{
    WandObservations out;
    const size_t cameras = capture.cameras.size();
    out.counts.assign(cameras, CameraSightCounts());
    out.frameSightings.assign(cameras, {});
    std::vector<Eigen::Vector2d> ordered;
    for (size_t f = 0; f < capture.frames.size(); ++f) {
        const CaptureFrame& frame = capture.frames[f];
        WandFrame seen;
        seen.captureFrame = f;
        std::vector<size_t> frameCandidates;
        for (size_t c = 0; c < cameras && c < frame.blobs.size(); ++c) {
            const std::vector<Eigen::Vector2d>& blobs = frame.blobs[c];
            // Without a recorded count the stored blobs count themselves, and the test for dropped
            // blobs below cannot fire.
            const int count = c < frame.blobCounts.size() ? frame.blobCounts[c] : static_cast<int>(blobs.size());
            CameraSightCounts& counts = out.counts[c];
            if (count == 0) {
                ++counts.empty;
                continue;
            }
            if (static_cast<size_t>(count) != blobs.size()) {
                ++counts.tooMany;  // more blobs than the capture kept
                continue;
            }
            const CalibrationWand::Sight sight = capture.wand.Identify(blobs, ordered);
            counts.Count(sight);
            if (sight == CalibrationWand::Sight::Wand)
                seen.sightings.push_back({static_cast<int>(c), ordered});
            if (capture.frame.Shows(blobs))
                frameCandidates.push_back(c);
        }
        if (!seen.sightings.empty()) {
            out.frames.push_back(std::move(seen));
        } else {
            // Candidates wait until here because a later camera may still see the wand, which
            // discards them all.
            for (size_t c : frameCandidates)
                out.frameSightings[c].push_back(frame.blobs[c]);
        }
    }
    return out;
}
