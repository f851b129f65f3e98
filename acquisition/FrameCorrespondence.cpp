#include "acquisition/FrameCorrespondence.h"

#include <cmath>

#include "acquisition/SettingsStore.h"

FrameCorrespondence::FrameCorrespondence(const std::vector<Point3D>& current_,
                                         const std::vector<Point3D>& previous_)
    : SVDCorrespondence(static_cast<int>(current_.size()), static_cast<int>(previous_.size())),
      current(current_),
      previous(previous_)
{
    float distance = static_cast<float>(parameters.distance);
    Kestrix::SettingsStore::Instance().GetFrameToFrameDistance(distance);
    parameters.distance = distance;
    svdThreshold = 0.1;
    gaussFactor = static_cast<float>(1.0 / (2.0 * parameters.distance * parameters.distance));
}

void FrameCorrespondence::SetParameters(const FrameLinkParameters& block)
{
    parameters = block;
    svdThreshold = block.threshold;
    gaussFactor = static_cast<float>(1.0 / (2.0 * parameters.distance * parameters.distance));
}

double FrameCorrespondence::Weight(int i, int j) const
{
    const Point3D& a = current[i];
    const Point3D& b = previous[j];
    const double dx = static_cast<double>(a.position[0]) - b.position[0];
    const double dy = static_cast<double>(a.position[1]) - b.position[1];
    const double dz = static_cast<double>(a.position[2]) - b.position[2];
    const double d2 = dx * dx + dy * dy + dz * dz;
    // NaN positions never link.
    if (!(d2 <= 0.2 * 0.2)) {
        return 0.0;
    }
    if (d2 < 1e-20) {
        return 1.0;
    }
    return std::exp(-static_cast<double>(gaussFactor) * d2);
}

void FrameCorrespondence::Compute()
{
    if (parameters.method != 0) {
        ComputeAuction(parameters.threshold);
    } else {
        SVDCorrespondence::Compute();
    }
}
