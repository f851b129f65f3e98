#pragma once

#include "service/TrackerRecords.h"

// Receives the records of the tracking loop. Called on the tracking thread with the loop's
// locks held: a listener copies what it keeps and never calls back into the tracker. The
// records are valid only during the call. Every callback defaults to doing nothing.
class TrackerListener {
public:
    // A tracked frame, in the tracking state.
    virtual void OnTrackerData(const Kestrix::TrackerData& data) { (void)data; }
    // Training progress, in the training state.
    virtual void OnTrainingData(const Kestrix::TrainingData& data) { (void)data; }
    // Per-camera 2D points, in the points-only state.
    virtual void OnCameraPoints(const Kestrix::CameraPoints& points) { (void)points; }
    // A tracker state notice: the tracker state numbers 0..5, or 6 for a recovered camera.
    virtual void OnStateNotice(int state) { (void)state; }
    virtual ~TrackerListener() = default;
};
