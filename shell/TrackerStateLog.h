#pragma once

#include <string>

#include "service/TrackerListener.h"

namespace Kestrix {

// Writes a line to the server's log for every tracker state notice: state changes, camera
// faults (Error, CameraWait) and a camera's recovery. Registered by start-up for the run.
// Its callback runs on the tracking thread with the loop's locks held: it only writes the log.
class TrackerStateLog : public TrackerListener {
public:
    // initialState: the tracker's state when the listener is registered.
    explicit TrackerStateLog(int initialState) : previous(initialState) {}
    void OnStateNotice(int state) override;

    // The log line for a notice after `previous` (-1: none yet).
    static std::string LineFor(int state, int previous);

private:
    int previous;  // tracking thread only
};

}  // namespace Kestrix
