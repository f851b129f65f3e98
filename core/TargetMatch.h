#pragma once

#include <vector>

#include "core/PoseMatrix.h"

// One model point paired with one measured point (an index into the frame's
// point list).
struct Correspondence {
    int modelPoint = -1;
    int measuredPoint = -1;
};

// A target's match in one frame: which measured point is which model point,
// the fitted pose and its mismatch score (smaller is better). Plain value.
struct TargetMatch {
    static constexpr float kNoMismatch = 1e6f;

    int target = -1;
    float mismatch = kNoMismatch;
    std::vector<Correspondence> correspondences;
    PoseMatrix pose = IdentityPose();

    // No target, no correspondences; the pose is kept.
    void Clear()
    {
        target = -1;
        mismatch = kNoMismatch;
        correspondences.clear();
    }
};
