#pragma once

// Stereo matching parameters handed by the tracker process to the point
// detector; replaced as a whole. Image quantities in rectified pixels.
struct StereoParameters {
    // Largest row difference of a match, pixels.
    double epipolarError = 4.0;
    // Squared distance (m²) below which a candidate near an expected point costs 0.
    double knownPointDistance2 = 1.6e-5;
    // Costs below minCost count as 0, above maxCost as 1000.
    double minCost = 0.01;
    double maxCost = 12.5;
};
