#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "acquisition/PointDetector.h"

namespace Mox {
class WorkerPool;
}

// Checks a frame's merged points against every calibrated camera and recovers
// the markers that no camera pair matched. Pair matching scores a candidate by
// how alike its neighbourhoods look in the two images, which rarely holds for
// cameras far apart, so in dense scenes many markers are matched by no pair
// while a wrong pair match survives as a point between two markers (a ghost).
// A camera sees a place when one of its blobs lies within kSupportPx of the
// projection. Each merged point is seen by its own blobs and the blobs at its
// projection in the other cameras; blobs that no merged point was made of are
// paired across each camera pair where their rectified rows differ by at most
// kBandPx, triangulated, and kept as candidates when three cameras or more see
// the result (first the pairs within each half of the cameras, which every
// three cameras hold one of; then the others, from blobs that no candidate
// seen closely by every camera holds). Each blob belongs to one marker: the
// candidates seen by the most cameras, then the best fitting, take their
// blobs first. A merged point whose
// own blobs disagree with the other cameras is dropped, and so is one that
// loses an own blob to a better candidate unless three cameras still see it
// (two markers on one line of sight share a blob).
// Owned by the point detector; tracking thread only.
class MultiViewRecovery {
public:
    using Observation = PointDetector::BlobRef;
    using WorldPoint = PointDetector::WorldPoint;

    // Pixels between a projection and the blob that sees it.
    static constexpr double kSupportPx = 2.0;
    // Largest row difference of the blob pairs proposed for recovery: a match
    // whose rows differ more is off by more than kSupportPx in a camera.
    static constexpr double kBandPx = 2.0 * kSupportPx;
    // A blob this many times the frame's median residual from its point's
    // projection is another marker's.
    static constexpr double kOutlierFactor = 5.0;
    static constexpr double kMinOutlierPx = 0.5;
    // Residuals a frame needs for its noise to be estimated.
    static constexpr std::size_t kNoiseSamples = 12;

    // `points` and `world` correspond one to one (the merged points, in the
    // reference frame, and the same in tracker coordinates). Points are
    // dropped from both and recovered ones appended; a recovered point is
    // placed in the reference frame with `inverseReference`. Nothing changes
    // with fewer than three calibrated cameras. Returns the number recovered
    // (the last points of the list). The pairs' proposals and the checks of
    // the points are made on `workers` when given; the result is the same.
    std::size_t Run(const std::vector<std::unique_ptr<PointDetector::Camera>>& cameras,
                    const std::vector<PointDetector::StereoPair*>& pairs, double epipolarError,
                    const PointDetector::Matrix44& inverseReference, std::vector<Point3D>& points,
                    std::vector<WorldPoint>& world, Mox::WorkerPool* workers = nullptr);

private:
    struct View {
        bool calibrated = false;
        const PointDetector::Camera* camera = nullptr;
        Eigen::Matrix<double, 3, 4> projection;
        // Finite undistorted blob positions (x, y, blob) in rows of kBandPx
        // from minY, each row sorted by x: row r is blobs[rowStart[r]] .. blobs[rowStart[r + 1] - 1].
        std::vector<std::array<float, 3>> blobs;
        std::vector<int> rowStart;
        double minY = 0.0;
        double rowPx = kBandPx;
        // Blobs a merged point was made of (they seed no proposal); blobs
        // taken by a kept candidate.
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

    // What orders a candidate in Settle, taken where it is made (on all
    // threads): index is its place in `candidates`.
    struct Rank {
        std::size_t views;
        bool recovered;
        double worstErrorPx;
        int index;
    };
    static Rank RankOf(const Candidate& c) { return {c.observations.size(), c.point < 0, c.worstErrorPx, -1}; }

    // The blob of a calibrated camera at the projection of `position`, or -1.
    int BlobAt(int camera, const std::array<float, 3>& position) const;
    // The nearest blob within kSupportPx of (u, v), or -1.
    int NearestBlob(int c, double u, double v) const;
    // Adds to `seen`, for every calibrated camera not in it yet, the blob at
    // the projection of `position`.
    void Look(const std::array<float, 3>& position, std::vector<Observation>& seen) const;
    // Linear triangulation from the observations, dropping the worst while it
    // is off by more than kSupportPx and more than `fewest` remain. False when
    // fewer remain or one is still off.
    bool Refine(std::vector<Observation>& observations, std::size_t fewest, std::array<float, 3>& position,
                double& worstErrorPx, double limitPx = kSupportPx) const;
    // The candidate of one merged point; false when its own blobs disagree
    // with what the other cameras see there.
    bool CheckMerged(const WorldPoint& point, Candidate& c) const;
    // A blob pair of a camera pair that may be one marker: blob i of camera A, j of B.
    struct Seed {
        int i;
        int j;
    };
    // What one seed proposes.
    struct Proposal {
        // Three cameras or more see the seed's point; then whether refinement
        // kept the candidate.
        bool seen = false;
        bool refined = false;
        Candidate candidate;
    };
    // One pair's scratch of a round, kept from frame to frame: its seeds,
    // their proposals and the ones it chose.
    struct PairScratch {
        std::vector<Seed> seeds;
        std::vector<Proposal> proposals;
        std::vector<Candidate*> chosen;
        std::vector<Rank> chosenRanks;
    };
    // The pair's seeds in the order it visits them: the blobs no merged point
    // was made of, within `band` rows.
    void SeedsOf(const PointDetector::StereoPair& pair, double band, std::vector<Seed>& out) const;
    // Reads only, so seeds can propose side by side.
    void Propose(const PointDetector::StereoPair& pair, const Seed& seed, Proposal& out) const;
    // The pair's candidates from its seeds' proposals, in seed order (into scratch.chosen).
    void Choose(PairScratch& scratch) const;
    // The pairs' proposals of round `round` (0 or 1); with `check`, the merged
    // points' candidates (CheckMerged) alongside, appended before the proposals.
    void ProposeRecovered(int round, const std::vector<const PointDetector::StereoPair*>& pairs, double epipolarError,
                          Mox::WorkerPool* workers, const std::vector<WorldPoint>* check = nullptr);
    // Takes the candidates in order of merit: each keeps the blobs still
    // free; marks the merged points kept and appends the recovered ones.
    void Settle(const PointDetector::Matrix44& inverseReference);
    // Pixels between observation o and the projection of x.
    double Residual(const Observation& o, const std::array<float, 3>& x) const;
    // Re-triangulates every point seen by three cameras or more from its
    // blobs, dropping blobs off by more than kOutlierFactor times the frame's
    // median residual (at least kMinOutlierPx, at most kSupportPx). A point
    // marked in `exact` is already the triangulation of its blobs: it is
    // triangulated again only when one of them is off.
    void Polish(const PointDetector::Matrix44& inverseReference, std::vector<Point3D>& points,
                std::vector<WorldPoint>& world, const std::vector<char>& exact, Mox::WorkerPool* workers);

    std::vector<View> views;
    // This frame's candidates, in the storage below: the merged points' checks
    // and the proposals of both rounds (their buffers are kept from frame to frame).
    std::vector<Candidate*> candidates;
    std::vector<Candidate> checked;
    std::vector<Rank> checkedRanks;
    std::vector<char> valid;
    std::array<std::vector<PairScratch>, 2> rounds;
    // Scratch of Settle and Polish.
    std::vector<Rank> ranks;
    std::vector<Rank> ordered;
    std::vector<int> bucketStart;
    std::vector<Observation> freeScratch;
    std::vector<std::size_t> residualStart;
    std::vector<double> residuals;
    std::vector<double> worst;
    // Per merged point whether it stays, and where with which blobs; the
    // recovered points so far.
    std::vector<char> keep;
    std::vector<WorldPoint> kept;
    // Per merged point whether its kept position is the triangulation of
    // exactly its kept blobs; the same per output point.
    std::vector<char> keptExact;
    std::vector<char> exact;
    std::vector<Point3D> recovered;
    std::vector<WorldPoint> recoveredWorld;
};
