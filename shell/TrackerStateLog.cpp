/*
 * Turns each tracker state notice into one log line and remembers the last state other than 6, so
 * that the next line can name it.
 */
#include "shell/TrackerStateLog.h"

#include <string>

#include "service/TrackerRecords.h"
#include "shell/Log.h"

namespace Kestrix {

std::string TrackerStateLog::LineFor(int state, int previous) {
    if (state == 6) {
        return "Camera: the cameras deliver frames again";
    }
    const char* name = TrackerStateName(state);
    std::string line = std::string("Tracker state: ") + (name ? name : std::to_string(state).c_str());
    if (const char* before = TrackerStateName(previous)) {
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
    // A recovery notice is not remembered: after 5 and then 6, the next line still names 5 as the
    // earlier state.
    if (state != 6) {
        previous = state;
    }
}

}  // namespace Kestrix
