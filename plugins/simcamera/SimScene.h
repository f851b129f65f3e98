#pragma once

#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "plugins/simcamera/SimMotion.h"

namespace Kestrix {

struct PluginNode;

// A rigid constellation of markers and how it moves. Loose markers form bodies too, under
// the name "loose"; each of their points is on its own for the tracker.
struct SimBody {
    std::string name;
    bool loose = false;
    std::vector<Eigen::Vector3d> points;  // model coordinates, metres
    SimMotion motion;
    double dropout = 0.0;                 // chance a camera misses one marker in one frame
    int firstIndex = 0;                   // loose markers: index of points[0] among all loose ones
    // Cameras see the body only from visibleFrom to visibleUntil (seconds), so one scene can
    // show a calibration wand first and an L-frame after it.
    double visibleFrom = 0.0;
    double visibleUntil = std::numeric_limits<double>::infinity();
    std::vector<bool> hidden;             // per point: covered, never seen (empty: none)

    bool VisibleAt(double seconds) const { return seconds >= visibleFrom && seconds < visibleUntil; }
    bool Hidden(size_t point) const { return point < hidden.size() && hidden[point]; }
};

// One marker at one instant, tracker coordinates.
struct SimMarker {
    const SimBody* body = nullptr;
    int index = 0;  // model point index (loose: running index over every loose marker)
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
};

// The simulated scene: targets and loose markers. Immutable after construction;
// thread-safe for readers.
class SimScene {
public:
    // Reads every "target" child node ("name", "points", optional "dropout", a "motion" node)
    // and every "loose" child node ("points", optional "dropout" and "motion"); the settings
    // value "dropout" is the default chance. Either may have "visible" (from and until, in
    // seconds; until may be left out) and "hidden" (model point indices no camera sees).
    // Throws SimSettingsError.
    static SimScene FromSettings(const PluginNode& settings);

    const std::vector<SimBody>& Bodies() const { return bodies; }
    size_t MarkerCount() const;
    // Every marker at `seconds`, body by body; `out` is overwritten and keeps its capacity.
    void MarkersAt(double seconds, std::vector<SimMarker>& out) const;

private:
    std::vector<SimBody> bodies;
};

} // namespace Kestrix
