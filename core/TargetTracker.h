#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/Point3D.h"
#include "core/PTimer.h"
#include "core/PoseEstimator.h"
#include "core/PoseFilter.h"
#include "core/PoseHistory.h"
#include "core/PoseMatrix.h"
#include "core/TargetMatch.h"
#include "core/TremorFilter.h"
#include "service/ModelStore.h"
#include "service/TrackerRecords.h"

class PointDetector;

// Recognises the active target models among each frame's measured 3D points:
// continues the targets of the previous frame through the detector's point
// ids, searches the others by inter-point distance voting, verifies them on
// point triples (or pairs) and a full pose fit, and filters each pose.
// Created by the tracker process for each application of the tracking state;
// tracking thread only (the caller holds processLock, and modelLock for Init).
class TargetTracker {
public:
    // A copy of one active model, prepared for recognition.
    struct Model {
        std::string name;
        std::string uuid;
        int id = 0;
        std::vector<Vec3f> points;
        // n x n, entry (j, k) = edge between model points j and k; negative: no edge.
        std::vector<float> edges;
        bool collinear = false;

        int PointCount() const { return static_cast<int>(points.size()); }
        float Edge(int j, int k) const { return edges[static_cast<std::size_t>(j) * points.size() + k]; }
    };

    // A vote for a seed: model point otherModelPoint is measured point measuredPoint.
    struct Vote {
        int otherModelPoint = -1;
        int measuredPoint = -1;
    };

    struct TargetState {
        // Recognised in the current frame.
        bool visible = false;
        int missedFrames = 0;
        // One list per model point, filled while searching from one seed.
        std::vector<std::vector<Vote>> votes;
        PoseHistory poseHistory;
        // match.pose is the pose reported for the frame (filtered in place).
        TargetMatch match;
        // Measured point id -> model point, from the last frame the target was recognised in.
        std::map<int, int> idMap;
    };

    // Every model point pair with an edge, keyed by its model distance.
    struct PairEntry {
        float distance = 0.0f;
        int model = -1;
        int pointA = -1;
        int pointB = -1;
    };

    TargetTracker();

    // Loads the active internal, then external models of the store (in its
    // order), makes one pose filter (factors 1 - positionFilter,
    // 1 - orientationFilter) and one tremor filter per target, and reads
    // "MaximumMismatch" and "ThreePointMatching" from the settings file.
    bool Init(double positionFilter, double orientationFilter, const TremorParameters& tremor,
              Kestrix::ModelStore& store = Kestrix::ModelStore::Instance());
    // The same with the tremor pairs as the tracker process keeps them
    // (speed, residual, spin, angle residual).
    bool Init(double positionFilter, double orientationFilter, const std::pair<float, float> (&tremor)[4],
              Kestrix::ModelStore& store = Kestrix::ModelStore::Instance());
    // Init from a given model list (every model given, whatever its status), without the
    // store and the settings file. Used by tests and benchmarks.
    void InitModels(const std::vector<Kestrix::StoredModel>& activeModels, double positionFilter = 0.79,
                    double orientationFilter = 0.84, const TremorParameters& tremor = TremorParameters());

    // Ignores values below 4 (returns false).
    bool SetModelpointsToMatch(int n);
    // Re-prepares the models when the window changes. Values that are not a
    // positive finite number are refused (false).
    bool SetMaximumMismatch(float value);
    void SetThreePointMatching(bool on) { threePointMatching = on; estimator.SetThreePointMatching(on); }
    // Filter settings as the tracker process keeps them (0 = no smoothing):
    // each target's factor becomes 1 - x and its smoothers restart.
    void SetPositionFilter(double x);
    void SetOrientationFilter(double x);
    void EnableFiltering(bool on) { filteringEnabled = on; }
    void EnableTremorFilter(bool on) { tremorFilterEnabled = on; }
    // Camera frame rate (frames per second) for the frame-gap reset; set before each step.
    void SetFrameRate(double fps) { frameRate = fps; }

    // One frame: predicts, runs the detector's Process with the predicted
    // markers, then recognises and filters on the detector's points (and
    // writes their assignedTarget / assignedModelPoint). Predictions use the
    // clock at the start of the step; poses enter the histories with the clock
    // read when they are pushed.
    void Step(PointDetector& detector);
    // The same on a given point list: prediction (not handed on), then
    // recognition at the frame timestamp (seconds). nowSeconds is the clock
    // reading both the prediction and the pose histories use.
    void Step(std::vector<Point3D>& points, double frameTimestamp, double nowSeconds);

    // Outputs of the last step.
    int TargetCount() const { return targetCount; }
    const std::vector<Model>& Models() const { return models; }
    const std::vector<TargetState>& Targets() const { return targets; }
    bool IsVisible(int target) const { return targets[target].visible; }
    const TargetMatch& Match(int target) const { return targets[target].match; }
    // Measured points that belong to no recognised target, in detector order.
    const std::vector<Kestrix::DataPoint>& FreePoints() const { return freePoints; }
    // The detector's frame timestamp (seconds), -1 before the first step.
    double FrameTime() const { return frameTime; }
    const std::vector<Kestrix::ExtraData>& ExtraData() const { return extraData; }
    // Predicted markers (x, y, z, 1) handed to the detector in the last step.
    const std::vector<std::array<float, 4>>& PredictedPoints() const { return predictedPoints; }
    // One pose per visible target, in model order, with its points keyed by
    // model point index (the first correspondence of a model point wins).
    // `points` is the point list the last step ran on.
    std::vector<Kestrix::TargetPose> TargetPoses(const std::vector<Point3D>& points) const;

    // Microseconds (detector values as the detector reports them); -1 until measured.
    double GrabTime() const { return grabTime; }
    double StereoTime() const { return stereoTime; }
    double LinkTime() const { return linkTime; }
    double StepTime() const { return stepTime; }
    int MeasuredPointCount() const { return measuredPointCount; }

    float MaximumMismatch() const { return maximumMismatch; }
    int ModelpointsToMatch() const { return modelpointsToMatch; }
    bool ThreePointMatching() const { return threePointMatching; }
    float MinPairDistance() const { return minPairDistance; }
    float MaxPairDistance() const { return maxPairDistance; }
    const std::vector<PairEntry>& PairIndex() const { return pairIndex; }

    // Recognition from one seed only, on a fresh frame (no continuation, no
    // filtering, no id memory): resets the targets, bins the points, runs
    // the candidate search and verification from point `seed`. Returns whether
    // any target holds a match. For tests and benchmarks of the search.
    bool SearchFromSeed(std::vector<Point3D>& points, int seed);

    // Model pairs whose key lies in [d - t, d + t), t = min(0.05 d, 0.003), in key order.
    std::pair<std::size_t, std::size_t> PairWindow(float d) const;

private:
    void PrepareModels();
    void PredictTargets(double nowSeconds);
    void BeginFrame(std::vector<Point3D>& points);
    // pushSeconds: the time the pose histories store; without one the clock is
    // read when the poses are pushed (after the detector ran).
    void Recognize(std::vector<Point3D>& points, std::optional<double> pushSeconds);
    void ContinueTargets(std::vector<Point3D>& points);
    void BuildNeighbourhoods();
    // The cell of a position; false when it is not finite or too far out.
    bool CellKey(const Vec3f& p, std::int64_t& key) const;
    // Every point that can lie within maxPairDistance of the seed, ascending.
    void NearbyPoints(int seed, std::vector<int>& out) const;
    // Every point that can lie within `reach` of a place, ascending.
    void PointsNear(const Vec3f& place, float reach, std::vector<int>& out) const;
    // The points of the cell `key` and the 26 around it, and the unbinned ones, ascending.
    void CellsAround(std::int64_t key, std::vector<int>& out) const;
    void ShuffleSeeds();
    int NextSeedDraw();
    void FindCandidates(const std::vector<Point3D>& points, int seed);
    void VerifyCandidates(std::vector<Point3D>& points, int seed);
    // Checks, explains and fits one subset of the candidate's votes (positions in `subset`).
    void TrySubset(std::vector<Point3D>& points, int seed, int target, int seedModelPoint,
                   const std::vector<Vote>& votes, const int* subset, int size);
    void Assign(std::vector<Point3D>& points, const TargetMatch& match);
    bool IsWellConditioned(const TargetMatch& match) const;
    bool FitAndVerify(TargetMatch& match);
    void FilterTargets();
    void FinishFrame(std::vector<Point3D>& points);
    // Euclidean, single precision; 1e6 from a point to itself.
    float Distance(int i, int j) const;

    int targetCount = 0;
    std::vector<Model> models;
    std::vector<TargetState> targets;
    std::vector<Kestrix::DataPoint> freePoints;
    std::vector<PoseFilter> poseFilters;
    std::vector<TremorFilter> tremorFilters;
    float minPairDistance = 1e8f;
    float maxPairDistance = 0.0f;
    // Sorted by distance; equal keys keep model, then pair order.
    std::vector<PairEntry> pairIndex;
    int pointCount = 0;
    // This frame's points binned by cells of cellSize: (cell key, point), sorted.
    std::vector<std::pair<std::int64_t, int>> cellEntries;
    std::vector<int> everySeed;
    double cellSize = 0.0;
    bool gridded = false;
    std::vector<int> nearby;
    // (point id, point), sorted.
    std::vector<std::pair<int, int>> pointsById;
    // This frame's measured positions, in detector order.
    std::vector<Vec3f> positions;
    std::vector<int> seedOrder;
    // Draws 0..32767 like the platform's rand(), but owned by this tracker:
    // glibc's rand() takes a process-wide lock and was the largest single cost
    // of a step with many points. Its seeding is of no consequence.
    std::uint32_t seedState = 2463534242u;
    // (target, model point), ascending, unique.
    std::vector<std::pair<int, int>> candidates;
    // (target, model point) of the vote lists that hold votes.
    std::vector<std::pair<int, int>> votedLists;
    Mox::PTimer stepTimer;
    double grabTime = -1.0;
    double stereoTime = -1.0;
    double linkTime = -1.0;
    double stepTime = -1.0;
    double frameTime = -1.0;
    double previousFrameTime = -1.0;
    int measuredPointCount = 0;
    std::vector<std::array<float, 4>> predictedPoints;
    bool filteringEnabled = true;
    bool tremorFilterEnabled = false;
    float maximumMismatch = 0.003f;
    float inverseMismatch = 333.33334f;
    std::vector<Kestrix::ExtraData> extraData;
    int modelpointsToMatch = 5;
    bool threePointMatching = false;
    double frameRate = 0.0;
    PoseEstimator estimator;
    // The estimator's way to this frame's binned points, for one fit.
    class Locator : public PoseEstimator::PointLocator {
    public:
        explicit Locator(const TargetTracker& tracker) : owner(tracker) {}
        void Near(const Vec3f& place, float reach, std::vector<int>& out) const override;

    private:
        const TargetTracker& owner;
    };
    TargetMatch scratchMatch;
    mutable std::vector<float> collinearScratch;
};
