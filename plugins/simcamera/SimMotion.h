#pragma once

#include <optional>
#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "plugins/simcamera/SimTrajectory.h"

namespace Kestrix {

struct PluginNode;

// How one rigid body (a target, or a group of loose markers) moves: its pose as a function of
// the simulation time, model to tracker coordinates (metres, z up).
// Immutable after construction; thread-safe for readers.
class SimMotion {
public:
    enum class Kind { Static, Circular, Lissajous, Trajectory, Wand };

    // A "motion" settings node: "type" static | circular | lissajous | trajectory;
    // "centre" x y z; "orientation" rx ry rz in degrees (about x, then y, then z);
    // circular: "radius", "period" seconds, "phase" degrees, "spin" (face along the path);
    // lissajous: "amplitude" ax ay az, "frequency" fx fy fz in Hz, "phases" in degrees,
    // "wobble" degrees of tilt at "wobbleFrequency" Hz;
    // trajectory: "file" (TUM text), "speed" factor;
    // wand: a bar waved through a box, as a person calibrating a rig does: "centre", "amplitude"
    // (half the box's size per axis), "seed" (the path's frequencies and phases), "speed"
    // factor; the body's x axis sweeps every direction above and below the horizontal.
    // A null node is a static body at the origin.
    // Throws SimSettingsError on bad values; `where` prefixes the message.
    static SimMotion FromSettings(const PluginNode* node, const std::string& where);
    static SimMotion Static(const Eigen::Vector3d& centre);

    Eigen::Isometry3d WorldFromModel(double seconds) const;
    Kind GetKind() const { return kind; }

private:
    Kind kind = Kind::Static;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    Eigen::Matrix3d orientation = Eigen::Matrix3d::Identity();
    double radius = 0.0;
    double periodSeconds = 1.0;
    double phaseRadians = 0.0;
    bool spin = true;
    Eigen::Vector3d amplitude = Eigen::Vector3d::Zero();
    Eigen::Vector3d frequencyHz = Eigen::Vector3d::Zero();
    Eigen::Vector3d phasesRadians = Eigen::Vector3d::Zero();
    double wobbleRadians = 0.0;
    double wobbleFrequencyHz = 0.0;
    double speed = 1.0;
    std::optional<SimTrajectory> trajectory;
    // wand: per axis two sine terms (Hz, radians) and the heading and tilt terms.
    Eigen::Vector3d wandFrequencyHz[2];
    Eigen::Vector3d wandPhases[2];
    double headingHz = 0.0, headingPhase = 0.0, tiltHz = 0.0, tiltPhase = 0.0;
};

} // namespace Kestrix
