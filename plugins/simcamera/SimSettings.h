#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acquisition/ICameraPlugin.h"
#include "plugins/simcamera/SimFaultSchedule.h"
#include "plugins/simcamera/SimFrameMaker.h"
#include "plugins/simcamera/SimRig.h"
#include "plugins/simcamera/SimScene.h"

namespace Kestrix {

// Everything the "settings" node of the simulated rig says, checked as a whole; sim.xml
// shows every value. Shared by the plug-in and vlx-simrig so both accept the same files.
// A value type; not thread-safe.
struct SimSettings {
    // Throws SimSettingsError naming the first bad value. The ground-truth path is the
    // setting "truthFile" unless VLX_SIM_TRUTH is set and not empty.
    static SimSettings FromSettings(const PluginNode& settings);

    // Heap-held so their addresses stay put when the settings move (the frame maker borrows them).
    std::unique_ptr<SimRig> rig;
    std::unique_ptr<SimScene> scene;
    SimNoise noise;
    SimFaultSchedule faults;
    bool freeRunning = false;
    bool notReady = false;
    std::vector<double> supportedRates;
    double framerate = 60.0;
    ExposureRange exposureRange;
    double exposure = 0.0;
    std::string truthPath;
};

} // namespace Kestrix
