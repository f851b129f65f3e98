/*
 * Turns each incoming frame set into one stored record and a set of per-camera tallies. Start
 * opens the file and builds one tally entry per header camera, AddFrame fills and appends records
 * until a write fails or the frame limit is reached, and Stop closes the file. A camera has the
 * same index in the header, in the progress and in the blobs passed in, so the order given to
 * Start must hold for the whole capture.
 */
#include "core/CalibrationCapture.h"

bool CalibrationCapture::Start(const std::string& path, const CaptureData& newHeader, std::string& error)
{
    std::lock_guard<std::mutex> guard(lock);
    if (running)
        file.Close();
    // Cleared before Create is tried, so a failed start leaves the capture stopped and AddFrame
    // ignores what arrives.
    running = false;
    progress = Progress();
    progress.path = path;
    if (!file.Create(path, newHeader, error)) {
        progress.error = error;
        return false;
    }
    header.cameras = newHeader.cameras;
    header.wand = newHeader.wand;
    header.frame = newHeader.frame;
    for (const CaptureCamera& camera : header.cameras) {
        CameraProgress p;
        p.name = camera.name;
        p.coverage = CoverageGrid(camera.start.width, camera.start.height);
        progress.cameras.push_back(p);
    }
    running = true;
    progress.running = true;
    return true;
}

void CalibrationCapture::AddFrame(double timestamp, const std::vector<std::vector<std::array<float, 2>>>& blobs)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!running)
        return;
    CaptureFrame frame;
    frame.timestamp = timestamp;
    frame.blobs.resize(header.cameras.size());
    frame.blobCounts.assign(header.cameras.size(), 0);
    std::vector<Eigen::Vector2d> ordered;
    // A camera without an entry in `blobs` keeps count 0 and an empty list, so the record still
    // covers every header camera; entries beyond the header's cameras are dropped.
    for (size_t c = 0; c < header.cameras.size() && c < blobs.size(); ++c) {
        CameraProgress& camera = progress.cameras[c];
        camera.lastBlobs = static_cast<int>(blobs[c].size());
        frame.blobCounts[c] = camera.lastBlobs;
        // The count is kept but not the positions, which Append stores as a negative count. Such a
        // picture adds nothing to the coverage or the L-frame tally.
        if (blobs[c].size() > static_cast<size_t>(CalibrationCaptureFile::kMaxStoredBlobs)) {
            camera.sights.Count(CalibrationWand::Sight::TooMany);
            continue;
        }
        for (const std::array<float, 2>& b : blobs[c])
            frame.blobs[c].emplace_back(b[0], b[1]);
        if (frame.blobs[c].empty()) {
            ++camera.sights.empty;
            continue;
        }
        const CalibrationWand::Sight sight = header.wand.Identify(frame.blobs[c], ordered);
        camera.sights.Count(sight);
        if (sight == CalibrationWand::Sight::Wand)
            for (const Eigen::Vector2d& p : ordered)
                camera.coverage.Add(p);
        // Judged apart from the wand, so one picture can count for both.
        if (header.frame.Shows(frame.blobs[c]))
            ++camera.lframeFrames;
    }
    if (progress.frames == 0)
        firstTimestamp = timestamp;
    ++progress.frames;
    progress.seconds = timestamp - firstTimestamp;
    if (!file.Append(frame)) {
        progress.error = "Writing the capture file " + progress.path + " failed; the capture stopped.";
        file.Close();
        running = false;
        progress.running = false;
    } else if (progress.frames >= kMaxFrames) {
        // Tested after Append, so frame number 120000 is still written before the capture ends.
        progress.error = "The capture is full (" + std::to_string(kMaxFrames) + " frames) and stopped.";
        file.Close();
        running = false;
        progress.running = false;
    }
}

bool CalibrationCapture::Stop()
{
    std::lock_guard<std::mutex> guard(lock);
    // A repeated Stop gives the same answer as the first, because a failed close leaves its text
    // in progress.error.
    if (!running)
        return progress.error.empty();
    running = false;
    progress.running = false;
    const bool ok = file.Close();
    if (!ok && progress.error.empty())
        progress.error = "The capture file " + progress.path + " could not be completed.";
    return ok;
}

bool CalibrationCapture::IsRunning() const
{
    std::lock_guard<std::mutex> guard(lock);
    return running;
}

CalibrationCapture::Progress CalibrationCapture::GetProgress() const
{
    std::lock_guard<std::mutex> guard(lock);
    return progress;
}
