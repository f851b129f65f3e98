#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "acquisition/PointDetector.h"
#include "acquisition/StereoParameters.h"

// Matches the blobs of camera A to those of camera B of one stereo pair and
// frame. Candidates near the same rectified row are scored by how well the
// patterns of their nearest neighbours agree; a predicted marker position is a
// shortcut; a global auction picks the matches and a vote among neighbouring
// matches removes inconsistent ones. Borrows the pair (and its cameras);
// one instance per pair and frame, tracking thread only.
class StereoCorrespondence {
public:
    using Candidate = std::pair<int, int>;

    // Computes the unique candidates with "StereoEpiError" from the settings
    // file (default 4.0 pixels).
    StereoCorrespondence(const PointDetector::StereoPair& pair,
                         const std::vector<PointDetector::ExpectedPoint>& expectedPoints);

    // The caller's block; the cost uses these values.
    void SetParameters(const StereoParameters& block);

    // Fills match and scores.
    void Compute();

    // Per blob of A: the matched blob of B or -1.
    const std::vector<int>& Match() const { return match; }
    // Per blob of A: the match value 1 / (cost + 1), or 2000 when unmatched.
    const std::vector<double>& Scores() const { return scores; }

    // Cost of candidate (i, j); also records its neighbour votes. Needs the
    // neighbour sets, so only valid inside Compute or after PrepareNeighbours.
    double Cost(int i, int j);
    void PrepareNeighbours();
    const std::vector<Candidate>* NeighbourVotes(int i, int j) const;
    int UniqueCandidateA(int i) const { return uniqueA[i]; }
    int UniqueCandidateB(int j) const { return uniqueB[j]; }

    // Spread of the lengths of a set of 2D vectors (single precision).
    static float Spread(const std::vector<PointDetector::Position2>& vectors);

    double epipolarError = 4.0;
    double knownPointDistance2 = 1.6e-5;
    double minCost = 0.01;
    double maxCost = 12.5;

private:
    double NeighbourhoodCost(int i, int j);

    const PointDetector::StereoPair& pair;
    const std::vector<PointDetector::Position2>& positionsA;
    const std::vector<PointDetector::Position2>& positionsB;
    // A copy: callers often pass a temporary.
    const std::vector<PointDetector::ExpectedPoint> expectedPoints;
    std::vector<int> uniqueA;
    std::vector<int> uniqueB;
    std::vector<int> match;
    std::vector<double> scores;
    // Keyed by i × (blobs of B) + j.
    std::unordered_map<int64_t, std::vector<Candidate>> neighbourVotes;
    Eigen::MatrixXd neighbourWeights;

    // Neighbour sets of every blob: blob indices and vectors from the blob.
    std::vector<std::vector<int>> neighboursA;
    std::vector<std::vector<int>> neighboursB;
    std::vector<std::vector<PointDetector::Position2>> vectorsA;
    std::vector<std::vector<PointDetector::Position2>> vectorsB;
    std::vector<float> spreadA;
    std::vector<float> spreadB;
    bool neighboursReady = false;
};
