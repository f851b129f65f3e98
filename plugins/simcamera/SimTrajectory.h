#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace Kestrix {

// A recorded rigid-body trajectory in the TUM RGB-D text format: per line
// "timestamp tx ty tz qx qy qz qw" (seconds, metres, unit quaternion with w last); lines
// starting with "#" and any line that is not eight numbers are skipped.
// Immutable after Load; thread-safe for readers.
class SimTrajectory {
public:
    struct Sample {
        double time = 0.0;  // seconds since the first sample
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
    };

    // Throws SimSettingsError when the file cannot be read or holds fewer than two poses.
    static SimTrajectory Load(const std::string& path);

    // The pose at `seconds` after the first sample, looping over the recording: linear in
    // position, spherical-linear in rotation between the two neighbouring samples.
    Sample At(double seconds) const;
    double Duration() const { return samples.back().time; }
    const Sample& First() const { return samples.front(); }
    size_t Size() const { return samples.size(); }

private:
    std::vector<Sample> samples;
};

} // namespace Kestrix
