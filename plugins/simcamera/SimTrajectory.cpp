/*
 * Loads a recorded pose file into samples with strictly increasing times that start at 0, and
 * interpolates between them. Load drops lines it cannot use and throws only when the file cannot
 * be opened or yields too many or too few poses. At relies on what Load guarantees: at least two
 * samples, rising times and neighbouring quaternions in one hemisphere.
 */
#include "plugins/simcamera/SimTrajectory.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "plugins/simcamera/SimValueParser.h"

namespace Kestrix {

namespace {

// Bounds what one settings value can make the plug-in allocate.
constexpr size_t kMaxSamples = 5000000;

} // namespace

SimTrajectory SimTrajectory::Load(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw SimSettingsError("trajectory file \"" + path + "\" cannot be opened");
    SimTrajectory trajectory;
    std::string line;
    double firstTime = 0.0;
    double lastTime = -1.0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        double t, x, y, z, qx, qy, qz, qw;
        if (!(fields >> t >> x >> y >> z >> qx >> qy >> qz >> qw))
            continue;
        // Eigen's constructor takes w first, whereas the file has it last.
        Eigen::Quaterniond q(qw, qx, qy, qz);
        double norm = q.norm();
        // A quaternion of nearly zero length has no direction to normalise. The sum of x, y and z
        // is not finite as soon as one of them is not.
        if (!std::isfinite(t) || !std::isfinite(norm) || norm < 1e-9 || !std::isfinite(x + y + z))
            continue;
        // Time zero is the first usable pose, not the first line. Stamps 10.0, 10.5, 10.2, 11.0
        // become 0, 0.5 and 1.0, with 10.2 dropped.
        if (trajectory.samples.empty())
            firstTime = t;
        // Time must increase for the interpolation; repeated or earlier stamps are dropped.
        if (!trajectory.samples.empty() && t - firstTime <= lastTime)
            continue;
        if (trajectory.samples.size() >= kMaxSamples)
            throw SimSettingsError("trajectory file \"" + path + "\" holds more than 5000000 poses");
        Sample sample;
        sample.time = t - firstTime;
        sample.position = Eigen::Vector3d(x, y, z);
        sample.rotation = q.normalized();
        // Keep neighbouring quaternions in one hemisphere so slerp takes the short way.
        if (!trajectory.samples.empty() && trajectory.samples.back().rotation.dot(sample.rotation) < 0.0)
            sample.rotation.coeffs() = -sample.rotation.coeffs();
        lastTime = sample.time;
        trajectory.samples.push_back(sample);
    }
    // Two samples with rising times also make the duration positive, which At needs as its fmod
    // divisor.
    if (trajectory.samples.size() < 2)
        throw SimSettingsError("trajectory file \"" + path + "\" holds fewer than two poses");
    return trajectory;
}

SimTrajectory::Sample SimTrajectory::At(double seconds) const
{
    double duration = Duration();
    // fmod keeps the sign of its first argument, so negative times are shifted up: with a duration
    // of 4, -1 becomes 3. The loop jumps from the last pose to the first without blending.
    double t = std::fmod(seconds, duration);
    if (t < 0.0)
        t += duration;
    auto after = std::upper_bound(samples.begin(), samples.end(), t,
                                  [](double value, const Sample& s) { return value < s.time; });
    // Reached when a tiny negative remainder plus the duration rounds to the duration itself, so
    // that no sample is later than t.
    if (after == samples.end())
        return samples.back();
    if (after == samples.begin())
        return samples.front();
    const Sample& a = *(after - 1);
    const Sample& b = *after;
    // Times rise strictly, so the divisor is not zero. Between samples at 0.5 and 1.0, t = 0.6
    // gives f = 0.2.
    double f = (t - a.time) / (b.time - a.time);
    Sample out;
    out.time = t;
    out.position = a.position + f * (b.position - a.position);
    out.rotation = a.rotation.slerp(f, b.rotation);
    return out;
}

} // namespace Kestrix
