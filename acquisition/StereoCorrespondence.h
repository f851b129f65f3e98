#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acquisition/AuctionAssignment.h"
#include "acquisition/KnnIndex.h"
#include "acquisition/PointDetector.h"
#include "acquisition/StereoParameters.h"

// Matches the blobs of camera A to those of camera B of one stereo pair and
// frame. Candidates near the same rectified row are scored by how well the
// patterns of their nearest neighbours agree; a predicted marker position is a
// shortcut; a global auction picks the matches and a vote among neighbouring
// matches removes inconsistent ones. Only the blob pairs within the row band
// are visited (found through the blobs sorted by row), so the work grows with
// the blobs and their band candidates, not with all pairs. Borrows the pair
// (and its cameras); one instance per pair and frame, used by one thread.
class StereoCorrespondence {
public:
    using Candidate = std::pair<int, int>;

    // Matches the cameras' rectified positions; computes the unique candidates
    // with "StereoEpiError" from the settings file (default 4.0 pixels).
    StereoCorrespondence(const PointDetector::StereoPair& pair,
                         const std::vector<PointDetector::ExpectedPoint>& expectedPoints);
    // Matches the given rectified positions of the pair's two cameras (borrowed),
    // with `band` as the unique candidates' band. Reads no settings, so pairs
    // can be matched on several threads.
    StereoCorrespondence(const PointDetector::StereoPair& pair, const std::vector<PointDetector::Position2>& positionsA,
                         const std::vector<PointDetector::Position2>& positionsB,
                         const std::vector<PointDetector::ExpectedPoint>& expectedPoints, float band);

    ~StereoCorrespondence();
    StereoCorrespondence(const StereoCorrespondence&) = delete;
    StereoCorrespondence& operator=(const StereoCorrespondence&) = delete;

    // The caller's block; the cost uses these values.
    void SetParameters(const StereoParameters& block);

    // Fills match and scores.
    void Compute();

    // Per blob of A: the matched blob of B or -1.
    const std::vector<int>& Match() const { return match; }
    // Per blob of A: the match value 1 / (cost + 1), or 2000 when unmatched.
    const std::vector<double>& Scores() const { return scores; }

    // Cost of candidate (i, j); also records its neighbour votes. Builds the
    // neighbour sets when they are not there yet.
    double Cost(int i, int j);
    void PrepareNeighbours();
    // The neighbour pairs the auction of a candidate's cost matched.
    struct Votes {
        const Candidate* first = nullptr;
        const Candidate* last = nullptr;
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
        bool empty() const { return first == last; }
        const Candidate* begin() const { return first; }
        const Candidate* end() const { return last; }
    };
    // Recorded for every candidate whose cost was taken by Cost, and inside
    // Compute for the candidates that could be matched; empty for others.
    Votes NeighbourVotes(int i, int j) const;
    int UniqueCandidateA(int i) const { return uniqueA[i]; }
    int UniqueCandidateB(int j) const { return uniqueB[j]; }

    // Spread of the lengths of a set of 2D vectors (single precision).
    static float Spread(const std::vector<PointDetector::Position2>& vectors);

    double epipolarError = 4.0;
    double knownPointDistance2 = 1.6e-5;
    double minCost = 0.01;
    double maxCost = 12.5;

private:
    // Blob indices sorted by rectified row; blobs that are not finite are left out.
    using RowIndex = std::vector<std::pair<float, int>>;
    // The k (at most kSlots) nearest blobs of every blob of one image, built
    // when a candidate first needs them: blob indices, the vectors from the
    // blob (x and y apart, unused slots NaN) and their spread.
    struct NeighbourSets {
        static constexpr int kSlots = 8;
        std::unique_ptr<KnnIndex> index;
        int k = 0;
        std::vector<char> ready;
        std::vector<int> count;
        std::vector<int> blobs;
        std::vector<float> x;
        std::vector<float> y;
        // Only for the blobs with a unique candidate.
        std::vector<float> spread;
        const std::vector<int>* unique = nullptr;
        // Scratch of the cell queries.
        std::vector<int> members;
        std::vector<int> lists;
        std::vector<int> counts;
    };

    // Scratch of one candidate's neighbourhood auction.
    struct CostScratch {
        std::vector<AuctionEdge> edges;
        std::vector<int> match;
        std::vector<Candidate> votes;
    };
    // The votes of candidate (i, j) that Compute kept: keptVotes[first] .. keptVotes[first + count - 1].
    struct VoteRecord {
        int i;
        int j;
        int first;
        int count;
    };

    static std::unique_ptr<NeighbourSets> TakeSpareSets();
    static void GiveBackSets(std::unique_ptr<NeighbourSets> sets);
    static std::vector<std::unique_ptr<NeighbourSets>>& SpareSets();
    static void BuildRowIndex(const std::vector<PointDetector::Position2>& positions, RowIndex& rows);
    // For every blob of `rows`, the only blob of `others` whose row is within `band`, if one is.
    static void UniqueInBand(const RowIndex& rows, const RowIndex& others, float band, std::vector<int>& unique);
    static void ResetNeighbours(const std::vector<PointDetector::Position2>& positions, int k, NeighbourSets& sets);
    static void EnsureNeighbours(const std::vector<PointDetector::Position2>& positions, NeighbourSets& sets, int b);
    // Whether candidate (i, j) triangulates within knownPointDistance2 of an expected point.
    bool NearExpectedPoint(int i, int j) const;
    // The cost, and in `votes` the neighbour pairs its auction matched. With
    // `prune`, a candidate that cannot cost less than maxCost may be given
    // 1000 without its neighbourhood auction (and without votes).
    double CandidateCost(int i, int j, bool prune, CostScratch& scratch);
    double NeighbourhoodCost(int i, int j, bool prune, CostScratch& scratch);
    // Whether candidate (i, j), both finite, would cost 1000 (plus its row
    // difference) in CandidateCost with pruning: such a pair is no edge.
    // Builds the neighbour sets it looks at.
    bool RuledOut(int i, int j);
    int64_t Key(int i, int j) const;

    const PointDetector::StereoPair& pair;
    const std::vector<PointDetector::Position2>& positionsA;
    const std::vector<PointDetector::Position2>& positionsB;
    // A copy: callers often pass a temporary. Sorted by x for the lookup.
    std::vector<PointDetector::ExpectedPoint> expectedPoints;
    // The blobs of B by row, from the positions given at construction.
    RowIndex rowsB;
    std::vector<int> uniqueA;
    std::vector<int> uniqueB;
    std::vector<int> match;
    std::vector<double> scores;
    // Cost's votes, keyed by i × (blobs of B) + j.
    std::unordered_map<int64_t, std::vector<Candidate>> neighbourVotes;
    // Compute's votes, in one list, and their records by ascending i.
    std::vector<Candidate> keptVotes;
    std::vector<VoteRecord> voteRecords;

    // The sets of both sides, taken from (and given back to) the thread's
    // spares, so that the storage outlives the frame's matcher.
    std::unique_ptr<NeighbourSets> ownedA;
    std::unique_ptr<NeighbourSets> ownedB;
    NeighbourSets& neighboursA;
    NeighbourSets& neighboursB;
    bool neighboursReady = false;
    // Scratch of Cost's neighbourhood auctions.
    CostScratch costScratch;
};
