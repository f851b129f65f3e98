/*
 * Computes the pose of a moving body in closed form from the time alone. FromSettings picks one
 * kind of motion, converts degrees to radians and makes the random choices of the wand path up
 * front. WorldFromModel then switches on that kind and reads only the fields it needs, keeping no
 * state between calls, so times can be asked for in any order. The centre and orientation apply to
 * every kind, with the orientation acting on the model before the motion's own rotation.
 */
#include "plugins/simcamera/SimMotion.h"

#include <cmath>
#include <random>

#include "acquisition/IPlugin.h"
#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

Eigen::Matrix3d RotationXYZ(const Eigen::Vector3d& degrees)
{
    // The rightmost factor acts first, and all three axes stay fixed while the body turns. With
    // (90, 0, 90) the model's x axis is unmoved by the first turn and ends up along y after the
    // last.
    return (Eigen::AngleAxisd(Radians(degrees.z()), Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(Radians(degrees.y()), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(Radians(degrees.x()), Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
}

} // namespace

SimMotion SimMotion::Static(const Eigen::Vector3d& centre)
{
    SimMotion motion;
    motion.centre = centre;
    return motion;
}

SimMotion SimMotion::FromSettings(const PluginNode* node, const std::string& where)
{
    SimMotion motion;
    if (!node)
        return motion;
    using P = SimValueParser;
    try {
        std::string type = node->ValueOr("type", "static");
        // Read before the type is examined because all kinds share these two values.
        motion.centre = P::VectorOr(*node, "centre", Eigen::Vector3d::Zero());
        motion.orientation = RotationXYZ(P::VectorOr(*node, "orientation", Eigen::Vector3d::Zero()));
        if (type == "static") {
            motion.kind = Kind::Static;
        } else if (type == "circular") {
            motion.kind = Kind::Circular;
            motion.radius = P::NumberOr(*node, "radius", 0.2);
            motion.periodSeconds = P::NumberOr(*node, "period", 8.0);
            motion.phaseRadians = Radians(P::NumberOr(*node, "phase", 0.0));
            motion.spin = P::FlagOr(*node, "spin", true);
            // WorldFromModel divides by the period. The negated comparison also rejects NaN, which
            // a test for <= 0 would let through.
            if (!(motion.periodSeconds > 0.0))
                throw SimSettingsError("setting \"period\" must be positive");
        } else if (type == "lissajous") {
            motion.kind = Kind::Lissajous;
            motion.amplitude = P::VectorOr(*node, "amplitude", Eigen::Vector3d(0.2, 0.2, 0.1));
            motion.frequencyHz = P::VectorOr(*node, "frequency", Eigen::Vector3d(0.1, 0.15, 0.05));
            Eigen::Vector3d phases = P::VectorOr(*node, "phases", Eigen::Vector3d(0.0, 90.0, 0.0));
            motion.phasesRadians = phases * (kPi / 180.0);
            motion.wobbleRadians = Radians(P::NumberOr(*node, "wobble", 0.0));
            motion.wobbleFrequencyHz = P::NumberOr(*node, "wobbleFrequency", 0.2);
        } else if (type == "trajectory") {
            // Only this branch fills the optional trajectory, and WorldFromModel dereferences it
            // without a check, so this kind and the recording must be set together.
            motion.kind = Kind::Trajectory;
            motion.trajectory = SimTrajectory::Load(P::Required(*node, "file", "trajectory motion"));
            motion.speed = P::NumberOr(*node, "speed", 1.0);
            if (!(motion.speed > 0.0))
                throw SimSettingsError("setting \"speed\" must be positive");
        } else if (type == "wand") {
            motion.kind = Kind::Wand;
            motion.amplitude = P::VectorOr(*node, "amplitude", Eigen::Vector3d(0.8, 0.8, 0.5));
            motion.speed = P::NumberOr(*node, "speed", 1.0);
            if (!(motion.speed > 0.0))
                throw SimSettingsError("setting \"speed\" must be positive");
            // Incommensurate frequencies around a quarter of a hertz: the bar passes every
            // part of the box within a minute, at up to about a metre per second.
            std::mt19937_64 random(static_cast<uint64_t>(P::IntegerOr(*node, "seed", 1)));
            // The order of the draws from here on is part of what a seed means: swapping two of
            // them, or adding one in between, gives a different path for the same seed.
            std::uniform_real_distribution<double> spread(0.8, 1.25);
            std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
            const Eigen::Vector3d base(0.23, 0.29, 0.17);
            for (int k = 0; k < 2; ++k)
                for (int i = 0; i < 3; ++i) {
                    // Each axis gets a slow and a 2.3 times faster base frequency, each with its
                    // own spread. At speed 1 the slow x term lies between 0.23 * 0.8 = 0.184 Hz
                    // and 0.23 * 1.25 = 0.2875 Hz. The speed scales the frequencies and leaves the
                    // phases alone, so it changes the pace and not the shape of the path.
                    motion.wandFrequencyHz[k][i] = base[i] * (k == 0 ? 1.0 : 2.3) * spread(random) * motion.speed;
                    motion.wandPhases[k][i] = phase(random);
                }
            motion.headingHz = 0.11 * spread(random) * motion.speed;
            motion.headingPhase = phase(random);
            motion.tiltHz = 0.19 * spread(random) * motion.speed;
            motion.tiltPhase = phase(random);
        } else {
            throw SimSettingsError("unknown motion type \"" + type +
                                   "\" (static, circular, lissajous, trajectory or wand)");
        }
    } catch (const SimSettingsError& e) {
        // Puts the caller's location in front of the message, for the errors thrown by the value
        // parser as well as those thrown above.
        throw SimSettingsError(where + ": " + e.what());
    }
    return motion;
}

Eigen::Isometry3d SimMotion::WorldFromModel(double seconds) const
{
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    switch (kind) {
    case Kind::Static:
        pose.linear() = orientation;
        pose.translation() = centre;
        break;
    case Kind::Circular: {
        // With a period of 8 s and no phase, second 2 gives 90 degrees: the body sits at centre +
        // (0, radius, 0).
        double angle = phaseRadians + 2.0 * kPi * seconds / periodSeconds;
        pose.translation() = centre + radius * Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0);
        // With spin the body turns by the same angle as its position, so it keeps the same side
        // towards the centre of the circle.
        Eigen::Matrix3d heading = spin ? Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix()
                                       : Eigen::Matrix3d::Identity();
        pose.linear() = heading * orientation;
        break;
    }
    case Kind::Lissajous: {
        Eigen::Vector3d offset;
        for (int i = 0; i < 3; ++i)
            offset[i] = amplitude[i] * std::sin(2.0 * kPi * frequencyHz[i] * seconds + phasesRadians[i]);
        pose.translation() = centre + offset;
        double w = 2.0 * kPi * wobbleFrequencyHz * seconds;
        // The sine and cosine start a quarter turn apart, so at time 0 the tilt about x is zero
        // and the tilt about y is the full wobble. The factor 0.7 gives the two axes different
        // rates, which keeps the tilt from repeating a simple circle.
        Eigen::Matrix3d tilt = (Eigen::AngleAxisd(wobbleRadians * std::sin(w), Eigen::Vector3d::UnitX()) *
                                Eigen::AngleAxisd(wobbleRadians * std::cos(0.7 * w), Eigen::Vector3d::UnitY()))
                                   .toRotationMatrix();
        pose.linear() = tilt * orientation;
        break;
    }
    case Kind::Trajectory: {
        // Re-centred on the first recorded pose: the recording's motion, not its place.
        const SimTrajectory::Sample& first = trajectory->First();
        SimTrajectory::Sample now = trajectory->At(seconds * speed);
        // While the current sample equals the first one, both differences vanish and the pose is
        // just the configured centre and orientation.
        pose.translation() = centre + (now.position - first.position);
        pose.linear() = (first.rotation.conjugate() * now.rotation).toRotationMatrix() * orientation;
        break;
    }
    case Kind::Wand: {
        Eigen::Vector3d offset;
        // The weights add up to 1, so the offset never exceeds the amplitude: an amplitude of 0.8
        // is split into swings of 0.6 and 0.2 about the centre.
        for (int i = 0; i < 3; ++i)
            offset[i] = amplitude[i] * (0.75 * std::sin(2.0 * kPi * wandFrequencyHz[0][i] * seconds + wandPhases[0][i]) +
                                        0.25 * std::sin(2.0 * kPi * wandFrequencyHz[1][i] * seconds + wandPhases[1][i]));
        pose.translation() = centre + offset;
        // Heading turns on and swings back; the tilt sweeps 70 degrees up and down.
        const double heading = 2.0 * kPi * headingHz * seconds + 1.5 * std::sin(2.0 * kPi * 0.37 * headingHz * seconds) +
                               headingPhase;
        const double tilt = Radians(70.0) * std::sin(2.0 * kPi * tiltHz * seconds + tiltPhase);
        // The tilt acts before the heading, so it is always measured from the horizontal. Its sign
        // is negated because a positive turn about y would lower the x axis; this way a positive
        // tilt raises it.
        pose.linear() = (Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(-tilt, Eigen::Vector3d::UnitY()))
                            .toRotationMatrix() *
                        orientation;
        break;
    }
    }
    return pose;
}

} // namespace Kestrix
