#pragma once

#include <vector>

#include "acquisition/FrameLinkParameters.h"
#include "acquisition/Point3D.h"
#include "acquisition/SVDCorrespondence.h"

namespace Mox {
class WorkerPool;
}

// Links the points of the current frame (rows) to the predicted points of the
// previous frame (columns) by a Gaussian weight of their distance.
// Borrows both lists for its lifetime. Tracking thread only.
class FrameCorrespondence : public SVDCorrespondence {
public:
    // Reads "FrameToFrameDistance" from the settings file (default 0.004 m).
    FrameCorrespondence(const std::vector<Point3D>& current, const std::vector<Point3D>& previous);
    // With the given parameters (SetParameters), not the settings file's.
    FrameCorrespondence(const std::vector<Point3D>& current, const std::vector<Point3D>& previous,
                        const FrameLinkParameters& parameters);

    // Replaces method, distance and threshold; the threshold also becomes the
    // minimum value of an SVD assignment.
    void SetParameters(const FrameLinkParameters& block);
    const FrameLinkParameters& Parameters() const { return parameters; }

    // 0 beyond 0.2 m, 1 for coincident points, else exp(-d² / (2 distance²)).
    double Weight(int i, int j) const override;

    // SVD assignment for method 0, the auction over weights above the threshold
    // otherwise (only pairs near enough to weigh more than the threshold are
    // weighed, on `workers` when given; the result is the same). Fills match.
    void Compute(Mox::WorkerPool* workers = nullptr);

private:
    const std::vector<Point3D>& current;
    const std::vector<Point3D>& previous;
    FrameLinkParameters parameters;
    float gaussFactor = 0.0f;
};
