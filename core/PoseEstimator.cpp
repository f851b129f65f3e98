/*
 * Verification fits a pose to the given pairs, brings the measured points into model coordinates
 * and pairs them again by distance alone. The match therefore ends with pairs found under the
 * fitted pose, which is not refitted to them. A lower mismatch is better. The scratch vectors are
 * overwritten by each fit, so one instance cannot run two fits at once.
 */
#include "core/PoseEstimator.h"

#include <algorithm>
#include <cmath>

#include "core/AbsoluteOrientation.h"
#include "core/Matrix.h"
#include "core/TQuaternion.h"

int PoseEstimator::RequiredCount(int modelPointCount) const
{
    // With the default of 5, a 4-point model needs 3 pairs in this mode and 4 without it; a
    // 6-point model needs 5 in both.
    if (threePointMatching && modelPointCount >= 3 && modelPointCount <= 5)
        return 3;
    return std::min(modelPointCount, modelpointsToMatch);
}

bool PoseEstimator::FitAndVerify(TargetMatch& match, const std::vector<Vec3f>& modelPoints,
                                 const std::vector<Vec3f>& measuredPoints, const PoseMatrix* predictedPose,
                                 const PointLocator* locator)
{
    match.mismatch = 0.0f;
    fitModel.clear();
    fitMeasured.clear();
    for (const Correspondence& c : match.correspondences) {
        fitModel.push_back(modelPoints[c.modelPoint]);
        fitMeasured.push_back(measuredPoints[c.measuredPoint]);
    }
    match.pose = AbsoluteOrientation(fitModel.data(), fitMeasured.data(), fitModel.size());

    // Inverts a copy, because match.pose is still needed for the centre and the penalty.
    PoseMatrix modelFromTracker = match.pose;
    Matrix::Inverse(modelFromTracker);

    const int measuredCount = static_cast<int>(measuredPoints.size());
    const int modelCount = static_cast<int>(modelPoints.size());
    // A measured point farther from the model's centre than its radius plus
    // the pairing distance cannot pair with any model point: skip it without
    // transforming it (same result, fewer operations with many targets).
    Vec3f centre = Vec3f::Zero();
    for (const Vec3f& p : modelPoints)
        centre += p;
    if (modelCount > 0)
        centre /= static_cast<float>(modelCount);
    float radius = 0.0f;
    for (const Vec3f& p : modelPoints)
        radius = std::max(radius, (p - centre).norm());
    // The factor 1.001 and the extra 1e-6 keep rounding from dropping a point that the exact
    // distance test would accept.
    const float reach = (radius + 1.2f * maximumMismatch) * 1.001f + 1e-6f;
    const float reach2 = reach * reach;
    const Vec3f centreInTracker = TransformPoint(match.pose, centre);

    // 1.44 is 1.2 squared: at 0.003 m the limit is 0.0036 m, compared squared to avoid a root per
    // pair.
    const float limit2 = maximumMismatch * 1.44f * maximumMismatch;
    float sum = 0.0f;
    match.correspondences.clear();
    nearby.clear();
    if (locator) {
        locator->Near(centreInTracker, reach, nearby);
    } else {
        for (int i = 0; i < measuredCount; ++i)
            nearby.push_back(i);
    }
    for (int i : nearby) {
        if ((measuredPoints[i] - centreInTracker).squaredNorm() > reach2)
            continue;
        const Vec3f q = TransformPoint(modelFromTracker, measuredPoints[i]);
        // Pairs are not exclusive: a measured point close to two model points adds two
        // correspondences.
        for (int j = 0; j < modelCount; ++j) {
            const float d2 = (modelPoints[j] - q).squaredNorm();
            if (d2 < limit2) {
                sum += std::sqrt(d2);
                match.correspondences.push_back({j, i});
            }
        }
    }

    const int n = static_cast<int>(match.correspondences.size());
    if (n < RequiredCount(modelCount)) {
        match.mismatch = sum;
        return false;
    }
    // Dividing by n squared rewards more pairs: at 1 mm each, four give 0.00025 and five give
    // 0.0002.
    match.mismatch = sum / static_cast<float>(n * n);
    if (predictedPose)
        match.mismatch *= PoseChangePenalty(match.pose, *predictedPose);
    else
        match.mismatch *= 10.0f;
    return true;
}

float PoseEstimator::PoseChangePenalty(const PoseMatrix& a, const PoseMatrix& b)
{
    const float distance = (PoseTranslation(a) - PoseTranslation(b)).norm();
    const float angle = TQuaternion::AngleBetween(TQuaternion::FromMatrix(a), TQuaternion::FromMatrix(b));
    // A shift of 5 mm with a turn of 2 degrees gives 5 + 2 = 7; equal poses give 0.
    return 1000.0f * distance + angle;
}
