#include "shell/TrackerStateLog.h"

#include <string>

#include "shell/Log.h"

namespace Kestrix {

namespace {

// The tracker states 0..5 and the recovery notice 6.
const char* StateName(int state) {
    switch (state) {
    case 0: return "Training";
    case 1: return "Tracking";
    case 2: return "PointsOnly";
    case 3: return "Paused";
    case 4: return "Error";
    case 5: return "CameraWait";
    default: return nullptr;
    }
}

}  // namespace

std::string TrackerStateLog::LineFor(int state, int previous) {
    if (state == 6) {
        return "Camera: the cameras deliver frames again";
    }
    const char* name = StateName(state);
    std::string line = std::string("Tracker state: ") + (name ? name : std::to_string(state).c_str());
    if (const char* before = StateName(previous)) {
        line += std::string(" (was ") + before + ")";
    }
    if (state == 4) {
        line += "; the camera plug-in reports a fault, see SystemCheck";
    } else if (state == 5) {
        line += "; the cameras stopped delivering frames, waiting for them";
    }
    return line;
}

void TrackerStateLog::OnStateNotice(int state) {
    Mox::Log::Write(LineFor(state, previous));
    if (state != 6) {
        previous = state;
    }
}

}  // namespace Kestrix
