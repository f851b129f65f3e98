#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "acquisition/PointDetector.h"

// Checks a frame's merged points against every calibrated camera and recovers
// the markers that no camera pair matched. Pair matching scores a candidate by
// how alike its neighbourhoods look in the two images, which rarely holds for
// cameras far apart, so in dense scenes many markers are matched by no pair
// while a wrong pair match survives as a point between two markers (a ghost).
// A camera sees a place when one of its blobs lies within kSupportPx of the
// projection. Each merged point is seen by its own blobs and the blobs at its
// projection in the other cameras; blobs that no merged point was made of are
// paired within each pair's row band and triangulated, and kept as candidates
// when three cameras or more see the result. Each blob belongs to one marker:
// the candidates seen by the most cameras, then the best fitting, take their
// blobs first; a merged point that loses one of its own blobs, or whose own
// blobs disagree with the other cameras, is dropped.
// Owned by the point detector; tracking thread only.
class MultiViewRecovery {
public:
    using Observation = PointDetector::BlobRef;
    using WorldPoint = PointDetector::WorldPoint;

    // Pixels between a projection and the blob that sees it.
    static constexpr double kSupportPx = 2.0;

    // `points` and `world` correspond one to one (the merged points, in the
    // reference frame, and the same in tracker coordinates). Points are
    // dropped from both and recovered ones appended; a recovered point is
    // placed in the reference frame with `inverseReference`. Nothing changes
    // with fewer than three calibrated cameras. Returns the number recovered
    // (the last points of the list).
    std::size_t Run(const std::vector<std::unique_ptr<PointDetector::Camera>>& cameras,
             const std::vector<PointDetector::StereoPair*>& pairs, double epipolarError,
             const PointDetector::Matrix44& inverseReference, std::vector<Point3D>& points,
             std::vector<WorldPoint>& world);

private:
    struct View {
        bool calibrated = false;
        const PointDetector::Camera* camera = nullptr;
        Eigen::Matrix<double, 3, 4> projection;
        // Finite undistorted blob positions sorted by x: (x, y, blob).
        std::vector<std::array<float, 3>> byX;
        // Blobs a merged point was made of; blobs taken by a kept candidate.
        std::vector<char> merged;
        std::vector<char> taken;
    };
    struct Candidate {
        // The merged point it checks, or -1 for a recovered marker.
        int point = -1;
        // For a merged point its own blobs first (`own` of them).
        std::vector<Observation> observations;
        std::size_t own = 0;
        std::array<float, 3> position{};
        double worstErrorPx = 0.0;
        // The blobs of the pair that proposed a recovered marker, and their row difference.
        Observation seedA{-1, -1};
        Observation seedB{-1, -1};
        float epipolarDistance = -1.0f;
    };

    // Projection of a tracker point into camera c (undistorted pixels); false
    // when the camera does not see that place.
    bool Sees(int c, const std::array<float, 3>& x, double& u, double& v) const;
    // The nearest blob within kSupportPx of (u, v), or -1.
    int NearestBlob(int c, double u, double v) const;
    // Adds to `seen`, for every calibrated camera that should see `position`
    // and is not in it yet, the blob at its projection.
    void Look(const std::array<float, 3>& position, std::vector<Observation>& seen) const;
    // Linear triangulation from the observations, dropping the worst while it
    // is off by more than kSupportPx and more than `fewest` remain. False when
    // fewer remain or one is still off.
    bool Refine(std::vector<Observation>& observations, std::size_t fewest, std::array<float, 3>& position,
                double& worstErrorPx) const;
    void CheckMerged(const std::vector<WorldPoint>& world);
    void ProposeRecovered(const std::vector<PointDetector::StereoPair*>& pairs, double epipolarError);

    std::vector<View> views;
    std::vector<Candidate> candidates;
};
