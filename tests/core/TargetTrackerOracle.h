#pragma once

// Target recognition as it was before the distance table gave way to
// distances on demand and the search to the points near the seed. Kept only
// as the oracle of the equivalence test; the production tracker must find
// the same targets with the same matches.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/Point3D.h"
#include "acquisition/PointDetector.h"
#include "acquisition/SettingsStore.h"
#include "core/Clock.h"
#include "core/Geometry.h"
#include "core/PTimer.h"
#include "core/PoseEstimator.h"
#include "core/PoseFilter.h"
#include "core/PoseHistory.h"
#include "core/PoseMatrix.h"
#include "core/TargetMatch.h"
#include "core/TremorFilter.h"
#include "service/ModelStore.h"
#include "service/TrackerRecords.h"

namespace oracle {


// Recognises the active target models among each frame's measured 3D points:
// continues the targets of the previous frame through the detector's point
// ids, searches the others by inter-point distance voting, verifies them on
// point triples (or pairs) and a full pose fit, and filters each pose.
// Created by the tracker process for each application of the tracking state;
// tracking thread only (the caller holds processLock, and modelLock for Init).
class OracleTargetTracker {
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

    OracleTargetTracker();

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
    // filtering, no id memory): resets the targets, builds the distances, runs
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
    void BuildDistances();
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
    float Distance(int i, int j) const { return distances[static_cast<std::size_t>(i) * pointCount + j]; }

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
    std::vector<float> distances;
    int pointCount = 0;
    // This frame's measured positions, in detector order.
    std::vector<Vec3f> positions;
    std::vector<int> seedOrder;
    // Draws 0..32767 like the platform's rand(), but owned by this tracker:
    // glibc's rand() takes a process-wide lock and was the largest single cost
    // of a step with many points. Its seeding is of no consequence.
    std::uint32_t seedState = 2463534242u;
    // (target, model point), ascending, unique.
    std::vector<std::pair<int, int>> candidates;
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
    TargetMatch scratchMatch;
    mutable std::vector<float> collinearScratch;
};


inline constexpr float kDiagonalDistance = 1e6f;
// A verified candidate below this mismatch ends the search for its target.
inline constexpr float kAcceptMismatch = 0.0015f;
inline constexpr float kDefaultMaximumMismatch = 0.003f;

inline bool HasThreeToFivePoints(const OracleTargetTracker::Model& model)
{
    return model.PointCount() >= 3 && model.PointCount() <= 5;
}

inline OracleTargetTracker::Model PrepareCopy(const Kestrix::StoredModel& stored)
{
    OracleTargetTracker::Model model;
    model.name = stored.name;
    model.uuid = stored.uuid;
    model.id = stored.id;
    for (const std::array<float, 4>& p : stored.points)
        model.points.emplace_back(p[0], p[1], p[2]);
    const int n = model.PointCount();
    model.edges.resize(static_cast<std::size_t>(n) * n);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
            model.edges[static_cast<std::size_t>(j) * n + k] = stored.Edge(j, k);
    return model;
}

inline TremorParameters FromPairs(const std::pair<float, float> (&pairs)[4])
{
    TremorParameters p;
    p.speed = pairs[0];
    p.residual = pairs[1];
    p.spin = pairs[2];
    p.angleResidual = pairs[3];
    return p;
}


inline OracleTargetTracker::OracleTargetTracker() = default;

inline bool OracleTargetTracker::Init(double positionFilter, double orientationFilter, const std::pair<float, float> (&tremor)[4],
                         Kestrix::ModelStore& store)
{
    return Init(positionFilter, orientationFilter, FromPairs(tremor), store);
}

inline bool OracleTargetTracker::Init(double positionFilter, double orientationFilter, const TremorParameters& tremor,
                         Kestrix::ModelStore& store)
{
    Kestrix::SettingsStore& settings = Kestrix::SettingsStore::Instance();
    float mismatch = kDefaultMaximumMismatch;
    settings.GetMaximumMismatch(mismatch);
    if (!(mismatch > 0.0f) || !std::isfinite(mismatch)) {
        // A zero, negative or unreadable window would make every pair fail.
        std::cerr << "Ignoring MaximumMismatch " << mismatch << ", using " << kDefaultMaximumMismatch << std::endl;
        mismatch = kDefaultMaximumMismatch;
    }
    maximumMismatch = mismatch;
    inverseMismatch = 1.0f / maximumMismatch;
    estimator.SetMaximumMismatch(maximumMismatch);

    std::vector<Kestrix::StoredModel> active;
    for (const auto& entry : store.InternalModels())
        if (entry.second.status)
            active.push_back(entry.second);
    for (const auto& entry : store.ExternalModels())
        if (entry.second.status)
            active.push_back(entry.second);
    InitModels(active, positionFilter, orientationFilter, tremor);

    std::uint32_t threePoint = threePointMatching ? 1u : 0u;
    settings.GetThreePointMatching(threePoint);
    SetThreePointMatching(threePoint != 0);
    return true;
}

inline void OracleTargetTracker::InitModels(const std::vector<Kestrix::StoredModel>& activeModels, double positionFilter,
                               double orientationFilter, const TremorParameters& tremor)
{
    models.clear();
    poseFilters.clear();
    tremorFilters.clear();
    targetCount = 0;
    for (const Kestrix::StoredModel& stored : activeModels) {
        models.push_back(PrepareCopy(stored));
        poseFilters.emplace_back(1.0 - positionFilter, 1.0 - orientationFilter);
        tremorFilters.emplace_back(tremor);
        ++targetCount;
    }
    PrepareModels();
}

inline void OracleTargetTracker::PrepareModels()
{
    targets.clear();
    pairIndex.clear();
    maxPairDistance = 0.0f;
    minPairDistance = 1e8f;
    targets.resize(models.size());

    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& model = models[i];
        const int n = model.PointCount();
        model.collinear = IsCollinear(n > 0 ? model.points.front().data() : nullptr, model.points.size());
        targets[i].poseHistory = PoseHistory(model.points);
        for (int j = 0; j < n; ++j) {
            for (int k = j + 1; k < n; ++k) {
                const float d = model.Edge(j, k);
                if (d < 0.0f)
                    continue;
                maxPairDistance = std::max(maxPairDistance, d);
                minPairDistance = std::min(minPairDistance, d);
            }
        }
        targets[i].votes.assign(static_cast<std::size_t>(n), {});
    }
    maxPairDistance += maximumMismatch;
    minPairDistance = std::max(minPairDistance - maximumMismatch, maximumMismatch);

    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& model = models[i];
        const int n = model.PointCount();
        for (int j = 0; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                const float d = model.Edge(j, k);
                if (d >= maximumMismatch)
                    pairIndex.push_back({d, static_cast<int>(i), j, k});
            }
    }
    std::stable_sort(pairIndex.begin(), pairIndex.end(),
                     [](const PairEntry& a, const PairEntry& b) { return a.distance < b.distance; });
}

inline bool OracleTargetTracker::SetModelpointsToMatch(int n)
{
    if (n < 4)
        return false;
    modelpointsToMatch = n;
    estimator.SetModelpointsToMatch(n);
    return true;
}

inline bool OracleTargetTracker::SetMaximumMismatch(float value)
{
    if (!(value > 0.0f) || !std::isfinite(value))
        return false;
    maximumMismatch = value;
    inverseMismatch = 1.0f / value;
    estimator.SetMaximumMismatch(value);
    PrepareModels();
    return true;
}

inline void OracleTargetTracker::SetPositionFilter(double x)
{
    for (PoseFilter& filter : poseFilters)
        filter.SetPositionFactor(1.0 - x);
}

inline void OracleTargetTracker::SetOrientationFilter(double x)
{
    for (PoseFilter& filter : poseFilters)
        filter.SetOrientationFactor(1.0 - x);
}

inline std::pair<std::size_t, std::size_t> OracleTargetTracker::PairWindow(float d) const
{
    const float t = std::min(0.05f * d, 0.003f);
    const auto byKey = [](const PairEntry& e, float key) { return e.distance < key; };
    const auto first = std::lower_bound(pairIndex.begin(), pairIndex.end(), d - t, byKey);
    const auto last = std::lower_bound(first, pairIndex.end(), d + t, byKey);
    return {static_cast<std::size_t>(first - pairIndex.begin()), static_cast<std::size_t>(last - pairIndex.begin())};
}

inline void OracleTargetTracker::PredictTargets(double nowSeconds)
{
    predictedPoints.clear();
    for (TargetState& target : targets) {
        if (!target.poseHistory.Predict(nowSeconds))
            continue;
        for (const Vec3f& p : target.poseHistory.PredictedMarkers())
            predictedPoints.push_back({p.x(), p.y(), p.z(), 1.0f});
    }
}

inline void OracleTargetTracker::Step(PointDetector& detector)
{
    const double now = Mox::NowSeconds();
    PredictTargets(now);
    detector.Process(predictedPoints);
    frameTime = detector.FrameTimestamp();
    stepTimer.Start();
    // Each pose enters its history with the time it was pushed, which is after
    // the detector's Process and the search.
    Recognize(detector.Points(), std::nullopt);
    grabTime = detector.GrabTime();
    stereoTime = detector.StereoTime();
    linkTime = detector.LinkTime();
    stepTime = stepTimer.Elapsed();
}

inline void OracleTargetTracker::Step(std::vector<Point3D>& points, double frameTimestamp, double nowSeconds)
{
    PredictTargets(nowSeconds);
    frameTime = frameTimestamp;
    stepTimer.Start();
    Recognize(points, nowSeconds);
    stepTime = stepTimer.Elapsed();
}

inline void OracleTargetTracker::BeginFrame(std::vector<Point3D>& points)
{
    pointCount = static_cast<int>(points.size());
    positions.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        positions[i] = Vec3f(points[i].position[0], points[i].position[1], points[i].position[2]);

    for (TargetState& target : targets) {
        target.visible = false;
        target.match.Clear();
    }
    for (Point3D& p : points) {
        p.assignedTarget = -1;
        p.assignedModelPoint = -1;
    }
}

inline bool OracleTargetTracker::SearchFromSeed(std::vector<Point3D>& points, int seed)
{
    BeginFrame(points);
    BuildDistances();
    if (seed >= 0 && seed < pointCount) {
        FindCandidates(points, seed);
        VerifyCandidates(points, seed);
    }
    bool any = false;
    for (TargetState& target : targets) {
        target.visible = target.match.target != -1;
        any = any || target.visible;
    }
    return any;
}

inline void OracleTargetTracker::Recognize(std::vector<Point3D>& points, std::optional<double> pushSeconds)
{
    BeginFrame(points);
    ContinueTargets(points);
    BuildDistances();
    ShuffleSeeds();
    for (int s : seedOrder) {
        const int owner = points[s].assignedTarget;
        if (owner < 0 || !targets[owner].visible) {
            FindCandidates(points, s);
            VerifyCandidates(points, s);
        }
    }

    // A target that lost its points to a better candidate has no match and
    // is not reported, even when it had been continued.
    for (TargetState& target : targets)
        target.visible = target.match.target != -1;

    const double pushTime = pushSeconds ? *pushSeconds : Mox::NowSeconds();
    for (TargetState& target : targets)
        if (target.visible)
            target.poseHistory.PushPose(target.match.pose, pushTime);

    if (filteringEnabled) {
        if (previousFrameTime == -1.0)
            previousFrameTime = frameTime;
        FilterTargets();
        previousFrameTime = frameTime;
    }

    FinishFrame(points);
    measuredPointCount = pointCount;
}

inline bool OracleTargetTracker::FitAndVerify(TargetMatch& match)
{
    const TargetState& target = targets[match.target];
    const PoseMatrix* prediction =
        target.poseHistory.HasPrediction() ? &target.poseHistory.PredictedPose() : nullptr;
    return estimator.FitAndVerify(match, models[match.target].points, positions, prediction);
}

inline void OracleTargetTracker::ContinueTargets(std::vector<Point3D>& points)
{
    for (int k = 0; k < targetCount; ++k) {
        TargetState& target = targets[k];
        TargetMatch& match = target.match;
        match.correspondences.clear();
        if (!target.idMap.empty()) {
            for (int i = 0; i < pointCount; ++i) {
                const auto found = target.idMap.find(points[i].id);
                if (found != target.idMap.end())
                    match.correspondences.push_back({found->second, i});
            }
        }
        match.target = k;
        if (match.correspondences.size() < 3) {
            match.Clear();
            continue;
        }
        FitAndVerify(match);
        if (match.correspondences.size() >= 3 && IsWellConditioned(match)) {
            target.visible = true;
            Assign(points, match);
        } else {
            match.Clear();
        }
    }
}

inline bool OracleTargetTracker::IsWellConditioned(const TargetMatch& match) const
{
    const Model& model = models[match.target];
    if (model.collinear)
        return true;
    std::vector<float>& xyz = collinearScratch;
    xyz.clear();
    for (const Correspondence& c : match.correspondences) {
        const Vec3f& p = model.points[c.modelPoint];
        xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
    }
    return !IsCollinear(xyz.data(), match.correspondences.size());
}

inline void OracleTargetTracker::BuildDistances()
{
    const std::size_t n = static_cast<std::size_t>(pointCount);
    distances.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        distances[i * n + i] = kDiagonalDistance;
        for (std::size_t j = i + 1; j < n; ++j) {
            const float d = (positions[i] - positions[j]).norm();
            distances[i * n + j] = d;
            distances[j * n + i] = d;
        }
    }
}

inline void OracleTargetTracker::ShuffleSeeds()
{
    seedOrder.resize(static_cast<std::size_t>(pointCount));
    for (int i = 0; i < pointCount; ++i)
        seedOrder[i] = i;
    const float last = static_cast<float>(pointCount - 1);
    for (int swap = 0; swap < 10 * pointCount; ++swap) {
        const int r1 = NextSeedDraw();
        const int r2 = NextSeedDraw();
        const int a = static_cast<int>(static_cast<float>(r1) / 32767.0f * last);
        const int b = static_cast<int>(static_cast<float>(r2) / 32767.0f * last);
        std::swap(seedOrder[a], seedOrder[b]);
    }
}

inline int OracleTargetTracker::NextSeedDraw()
{
    // xorshift32; the top 15 bits are uniform over 0..32767.
    seedState ^= seedState << 13;
    seedState ^= seedState >> 17;
    seedState ^= seedState << 5;
    return static_cast<int>(seedState >> 17);
}

inline void OracleTargetTracker::FindCandidates(const std::vector<Point3D>& points, int seed)
{
    for (TargetState& target : targets)
        for (std::vector<Vote>& list : target.votes)
            list.clear();
    candidates.clear();

    for (int i = 0; i < pointCount; ++i) {
        if (i == seed)
            continue;
        const float d = Distance(seed, i);
        if (d < minPairDistance || d > maxPairDistance)
            continue;
        const int owner = points[i].assignedTarget;
        if (owner >= 0 && targets[owner].visible)
            continue;
        const std::pair<std::size_t, std::size_t> window = PairWindow(d);
        for (std::size_t e = window.first; e < window.second; ++e) {
            const PairEntry& entry = pairIndex[e];
            TargetState& target = targets[entry.model];
            if (target.visible)
                continue;
            const Model& model = models[entry.model];
            if (!(std::fabs(model.Edge(entry.pointA, entry.pointB) - d) < maximumMismatch))
                continue;
            std::vector<Vote>& list = target.votes[entry.pointA];
            list.push_back({entry.pointB, i});
            const std::size_t v = list.size();
            if (v == 3 || (threePointMatching && v == 2 && HasThreeToFivePoints(model)))
                candidates.emplace_back(entry.model, entry.pointA);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

inline void OracleTargetTracker::VerifyCandidates(std::vector<Point3D>& points, int seed)
{
    for (const std::pair<int, int>& candidate : candidates) {
        const int c = candidate.first;
        const int j = candidate.second;
        if (targets[c].visible)
            continue;
        const std::vector<Vote>& votes = targets[c].votes[j];
        const int count = static_cast<int>(votes.size());
        const int size = (count == 2 && HasThreeToFivePoints(models[c])) ? 2 : 3;
        if (count < size)
            continue;
        if (size == 2) {
            // Co-lexicographic: (0,1), (0,2), (1,2), (0,3), ...
            for (int b = 1; b < count && !targets[c].visible; ++b)
                for (int a = 0; a < b && !targets[c].visible; ++a) {
                    const int subset[2] = {a, b};
                    TrySubset(points, seed, c, j, votes, subset, 2);
                }
        } else {
            // (0,1,2), (0,1,3), (0,2,3), (1,2,3), (0,1,4), ...
            for (int z = 2; z < count && !targets[c].visible; ++z)
                for (int y = 1; y < z && !targets[c].visible; ++y)
                    for (int x = 0; x < y && !targets[c].visible; ++x) {
                        const int subset[3] = {x, y, z};
                        TrySubset(points, seed, c, j, votes, subset, 3);
                    }
        }
    }
}

inline void OracleTargetTracker::TrySubset(std::vector<Point3D>& points, int seed, int target, int seedModelPoint,
                              const std::vector<Vote>& votes, const int* subset, int size)
{
    const Model& model = models[target];
    for (int p = 0; p < size; ++p) {
        for (int q = p + 1; q < size; ++q) {
            const Vote& v1 = votes[subset[p]];
            const Vote& v2 = votes[subset[q]];
            if (v1.otherModelPoint == v2.otherModelPoint)
                return;
            const float edge = model.Edge(v1.otherModelPoint, v2.otherModelPoint);
            // A negative (missing) edge always fails; so does a NaN one.
            if (!(std::fabs(edge - Distance(v1.measuredPoint, v2.measuredPoint)) <= maximumMismatch))
                return;
        }
    }

    TargetMatch& match = scratchMatch;
    match.target = target;
    match.mismatch = TargetMatch::kNoMismatch;
    match.correspondences.clear();
    match.correspondences.push_back({seedModelPoint, seed});
    for (int p = 0; p < size; ++p)
        match.correspondences.push_back({votes[subset[p]].otherModelPoint, votes[subset[p]].measuredPoint});

    // Already explained: held by a visible target, or exactly this target's assignment.
    bool explained = true;
    for (const Correspondence& c : match.correspondences) {
        const Point3D& point = points[c.measuredPoint];
        if (point.assignedTarget >= 0 && targets[point.assignedTarget].visible) {
            explained = true;
            break;
        }
        if (point.assignedTarget != target || point.assignedModelPoint != c.modelPoint) {
            explained = false;
            break;
        }
    }
    if (explained)
        return;

    float best = TargetMatch::kNoMismatch;
    for (const Correspondence& c : match.correspondences) {
        const Point3D& point = points[c.measuredPoint];
        if (point.assignedTarget >= 0 && point.assignedModelPoint >= 0)
            best = std::min(best, targets[point.assignedTarget].match.mismatch);
    }

    if (FitAndVerify(match) && match.mismatch < best) {
        Assign(points, match);
        targets[target].match = match;
        if (match.mismatch < kAcceptMismatch)
            targets[target].visible = true;
    }
}

inline void OracleTargetTracker::Assign(std::vector<Point3D>& points, const TargetMatch& match)
{
    for (const Correspondence& c : match.correspondences) {
        Point3D& point = points[c.measuredPoint];
        const int owner = point.assignedTarget;
        if (owner >= 0 && owner != match.target && targets[owner].match.target != match.target)
            targets[owner].match.Clear();
        point.assignedTarget = match.target;
        point.assignedModelPoint = c.modelPoint;
    }
}

inline void OracleTargetTracker::FilterTargets()
{
    for (int k = 0; k < targetCount; ++k) {
        TargetState& target = targets[k];
        if (!target.visible) {
            if (++target.missedFrames == 2) {
                poseFilters[k].Reset();
                tremorFilters[k].Reset();
            }
            continue;
        }
        if (frameRate > 0.0 && std::fabs(frameTime - previousFrameTime) > 1.9 / frameRate) {
            poseFilters[k].Reset();
            tremorFilters[k].Reset();
        }
        target.missedFrames = 0;
        target.match.pose = poseFilters[k].Apply(target.match.pose);
        if (tremorFilterEnabled)
            target.match.pose = tremorFilters[k].Apply(target.match.pose);
    }
}

inline void OracleTargetTracker::FinishFrame(std::vector<Point3D>& points)
{
    // The assignments left over from matches that were later displaced would
    // hide their points from both lists: rebuild them from the final matches.
    for (Point3D& p : points) {
        p.assignedTarget = -1;
        p.assignedModelPoint = -1;
    }
    for (TargetState& target : targets) {
        target.idMap.clear();
        if (!target.visible)
            continue;
        for (const Correspondence& c : target.match.correspondences) {
            Point3D& point = points[c.measuredPoint];
            point.assignedTarget = target.match.target;
            point.assignedModelPoint = c.modelPoint;
            target.idMap[point.id] = c.modelPoint;
        }
    }

    freePoints.clear();
    for (const Point3D& p : points) {
        if (p.assignedTarget != -1)
            continue;
        Kestrix::DataPoint point;
        point.position = p.position;
        point.id = p.id;
        point.stereoError = p.epipolarDistance;
        freePoints.push_back(point);
    }
}

inline std::vector<Kestrix::TargetPose> OracleTargetTracker::TargetPoses(const std::vector<Point3D>& points) const
{
    std::vector<Kestrix::TargetPose> poses;
    for (int k = 0; k < targetCount; ++k) {
        const TargetState& target = targets[k];
        if (!target.visible)
            continue;
        Kestrix::TargetPose pose;
        pose.name = models[k].name;
        pose.uuid = models[k].uuid;
        pose.id = models[k].id;
        pose.transformationMatrix = target.match.pose;
        for (const Correspondence& c : target.match.correspondences) {
            if (c.measuredPoint < 0 || c.measuredPoint >= static_cast<int>(points.size()))
                continue;
            const Point3D& p = points[c.measuredPoint];
            Kestrix::DataPoint point;
            point.position = p.position;
            point.id = p.id;
            point.stereoError = p.epipolarDistance;
            // emplace keeps the first correspondence of a model point.
            pose.points.emplace(c.modelPoint, point);
        }
        poses.push_back(std::move(pose));
    }
    return poses;
}

}  // namespace oracle
