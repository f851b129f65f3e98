#pragma once

#include <vector>

#include "core/PoseMatrix.h"
#include "core/TargetMatch.h"

// Fits a target pose to a match and scores it against the whole model.
// Holds the recognition settings that verification depends on and scratch
// buffers reused between fits. Tracking thread only.
class PoseEstimator {
public:
    // Finds the measured points that may lie within `reach` of a place
    // (tracker coordinates): at least all of them, in ascending order.
    class PointLocator {
    public:
        virtual ~PointLocator() = default;
        virtual void Near(const Vec3f& place, float reach, std::vector<int>& out) const = 0;
    };

    // Setting "Tracking"/"MaximumMismatch", metres.
    void SetMaximumMismatch(float value) { maximumMismatch = value; }
    float MaximumMismatch() const { return maximumMismatch; }
    void SetModelpointsToMatch(int value) { modelpointsToMatch = value; }
    int ModelpointsToMatch() const { return modelpointsToMatch; }
    void SetThreePointMatching(bool value) { threePointMatching = value; }
    bool ThreePointMatching() const { return threePointMatching; }

    // Correspondences a model of this many points needs to be accepted.
    int RequiredCount(int modelPointCount) const;

    // Refits match.pose from match.correspondences, then rebuilds the
    // correspondences from every model point within 1.2 x maximumMismatch of
    // a measured point and scores them: sum of distances / n^2, multiplied by
    // the penalty against predictedPose when given, else by 10. Returns false
    // (mismatch left at the raw sum) when fewer than RequiredCount pairs remain.
    // With a locator only the points it finds near the fitted model are
    // compared (the result is the same).
    bool FitAndVerify(TargetMatch& match, const std::vector<Vec3f>& modelPoints,
                      const std::vector<Vec3f>& measuredPoints, const PoseMatrix* predictedPose,
                      const PointLocator* locator = nullptr);

    // 1000 x translation distance (metres) + rotation angle (degrees).
    static float PoseChangePenalty(const PoseMatrix& a, const PoseMatrix& b);

private:
    float maximumMismatch = 0.003f;
    int modelpointsToMatch = 5;
    bool threePointMatching = false;
    std::vector<Vec3f> fitModel;
    std::vector<Vec3f> fitMeasured;
    std::vector<int> nearby;
};
