/*
 * Recognises point models among a frame's measured points and turns them into filtered poses. Init
 * or InitModels must run first, since they build the sorted index of pair distances and the target
 * state that a step reads. A step predicts markers, then Recognize continues earlier targets by
 * point id, searches from shuffled seeds for the others, and passes the final matches to the
 * histories, the filters and FinishFrame. The stages share the frame's positions, the cell grid,
 * the vote lists and the assignment fields in the points. During the search a target's visible
 * flag means settled; afterwards it means that a match exists.
 */
#include "core/TargetTracker.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "acquisition/PointDetector.h"
#include "acquisition/SettingsStore.h"
#include "core/Clock.h"
#include "core/Geometry.h"

namespace {

// Returned for a point paired with itself. It lies so far from any model edge that two votes
// naming the same measured point fail the edge test in TrySubset without a check of their own.
constexpr float kDiagonalDistance = 1e6f;
// A verified candidate below this mismatch ends the search for its target.
constexpr float kAcceptMismatch = 0.0015f;
constexpr float kDefaultMaximumMismatch = 0.003f;

// Models small enough that a seed and two votes may count as a candidate when three-point matching
// is on.
bool HasThreeToFivePoints(const TargetTracker::Model& model)
{
    return model.PointCount() >= 3 && model.PointCount() <= 5;
}

// Keeps only the first three coordinates of each stored point. The edge table is filled for both
// orders of a pair and for the diagonal, so Model::Edge can be read with its indices in either
// order.
TargetTracker::Model PrepareCopy(const Kestrix::StoredModel& stored)
{
    TargetTracker::Model model;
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

TremorParameters FromPairs(const std::pair<float, float> (&pairs)[4])
{
    TremorParameters p;
    p.speed = pairs[0];
    p.residual = pairs[1];
    p.spin = pairs[2];
    p.angleResidual = pairs[3];
    return p;
}

}  // namespace

TargetTracker::TargetTracker() = default;

bool TargetTracker::Init(double positionFilter, double orientationFilter, const std::pair<float, float> (&tremor)[4],
                         Kestrix::ModelStore& store)
{
    return Init(positionFilter, orientationFilter, FromPairs(tremor), store);
}

// The mismatch window must be settled before InitModels, because PrepareModels derives the
// distance bounds and the pair index from it. Three-point matching is read only while searching,
// so it can follow.
bool TargetTracker::Init(double positionFilter, double orientationFilter, const TremorParameters& tremor,
                         Kestrix::ModelStore& store)
{
    Kestrix::SettingsStore& settings = Kestrix::SettingsStore::Instance();
    float mismatch = kDefaultMaximumMismatch;
    settings.GetMaximumMismatch(mismatch);
    // The negated comparison is also true for NaN, which a plain test for zero or less would let
    // through.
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

    // Starts from the current flag, so a getter that leaves its argument alone changes nothing.
    std::uint32_t threePoint = threePointMatching ? 1u : 0u;
    settings.GetThreePointMatching(threePoint);
    SetThreePointMatching(threePoint != 0);
    return true;
}

// models, poseFilters, tremorFilters and targets run in parallel: index k means the same target in
// all of them, and that index is also what the points carry as assignedTarget. The filters take
// the weight of the new pose, so a setting of 0.79 becomes a factor of 0.21.
void TargetTracker::InitModels(const std::vector<Kestrix::StoredModel>& activeModels, double positionFilter,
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

// Works in two passes: the first finds the range of edge lengths, the second builds the index. The
// targets are created anew, so histories, matches and remembered ids are lost and the next step
// has to find every target by search.
void TargetTracker::PrepareModels()
{
    targets.clear();
    pairIndex.clear();
    maxPairDistance = 0.0f;
    minPairDistance = 1e8f;
    targets.resize(models.size());

    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& model = models[i];
        const int n = model.PointCount();
        // The points are handed over as one run of floats. An empty model has no front element to
        // take the address of, hence the null pointer with a count of zero.
        model.collinear = IsCollinear(n > 0 ? model.points.front().data() : nullptr, model.points.size());
        targets[i].poseHistory = PoseHistory(model.points);
        for (int j = 0; j < n; ++j) {
            for (int k = j + 1; k < n; ++k) {
                const float d = model.Edge(j, k);
                // A negative entry means that the pair has no edge; letting it through would drag
                // the lower bound down.
                if (d < 0.0f)
                    continue;
                maxPairDistance = std::max(maxPairDistance, d);
                minPairDistance = std::min(minPairDistance, d);
            }
        }
        targets[i].votes.assign(static_cast<std::size_t>(n), {});
    }
    // Widens the range by the tolerance on both sides. Edges from 0.05 to 0.12 with a mismatch of
    // 0.003 give 0.047 to 0.123. Without any edge the lower bound stays near 1e8 and the upper one
    // is just the mismatch, so no measured distance passes.
    maxPairDistance += maximumMismatch;
    minPairDistance = std::max(minPairDistance - maximumMismatch, maximumMismatch);

    for (std::size_t i = 0; i < models.size(); ++i) {
        const Model& model = models[i];
        const int n = model.PointCount();
        for (int j = 0; j < n; ++j)
            for (int k = j + 1; k < n; ++k) {
                const float d = model.Edge(j, k);
                // This also drops missing edges, which are negative. A pair is stored once, with
                // the lower model point as pointA, and FindCandidates relies on that when it files
                // votes.
                if (d >= maximumMismatch)
                    pairIndex.push_back({d, static_cast<int>(i), j, k});
            }
    }
    // PairWindow searches by bisection, so the order by distance must hold whenever the index is
    // used.
    std::stable_sort(pairIndex.begin(), pairIndex.end(),
                     [](const PairEntry& a, const PairEntry& b) { return a.distance < b.distance; });
}

bool TargetTracker::SetModelpointsToMatch(int n)
{
    if (n < 4)
        return false;
    modelpointsToMatch = n;
    estimator.SetModelpointsToMatch(n);
    return true;
}

// The distance bounds and the pair index both depend on the window, so the models are prepared
// again. That discards the targets' state, while the pose and tremor filters keep theirs.
bool TargetTracker::SetMaximumMismatch(float value)
{
    if (!(value > 0.0f) || !std::isfinite(value))
        return false;
    maximumMismatch = value;
    inverseMismatch = 1.0f / value;
    estimator.SetMaximumMismatch(value);
    PrepareModels();
    return true;
}

void TargetTracker::SetPositionFilter(double x)
{
    for (PoseFilter& filter : poseFilters)
        filter.SetPositionFactor(1.0 - x);
}

void TargetTracker::SetOrientationFilter(double x)
{
    for (PoseFilter& filter : poseFilters)
        filter.SetOrientationFactor(1.0 - x);
}

// The tolerance grows with the distance and is capped: 0.04 gives 0.002, and from 0.06 upwards it
// stays at 0.003. The window is only a first cut, which FindCandidates narrows with
// maximumMismatch.
std::pair<std::size_t, std::size_t> TargetTracker::PairWindow(float d) const
{
    const float t = std::min(0.05f * d, 0.003f);
    const auto byKey = [](const PairEntry& e, float key) { return e.distance < key; };
    const auto first = std::lower_bound(pairIndex.begin(), pairIndex.end(), d - t, byKey);
    const auto last = std::lower_bound(first, pairIndex.end(), d + t, byKey);
    return {static_cast<std::size_t>(first - pairIndex.begin()), static_cast<std::size_t>(last - pairIndex.begin())};
}

// Must run before recognition: besides filling the marker list it refreshes the predictions that
// FitAndVerify later reads from the histories. Targets without a prediction contribute no markers.
void TargetTracker::PredictTargets(double nowSeconds)
{
    predictedPoints.clear();
    for (TargetState& target : targets) {
        if (!target.poseHistory.Predict(nowSeconds))
            continue;
        for (const Vec3f& p : target.poseHistory.PredictedMarkers())
            predictedPoints.push_back({p.x(), p.y(), p.z(), 1.0f});
    }
}

void TargetTracker::Step(PointDetector& detector)
{
    const double now = Mox::NowSeconds();
    PredictTargets(now);
    detector.Process(predictedPoints);
    frameTime = detector.FrameTimestamp();
    // Started after the detector has finished, so stepTime covers recognition and filtering but
    // not detection.
    stepTimer.Start();
    // Each pose enters its history with the time it was pushed, which is after
    // the detector's Process and the search.
    Recognize(detector.Points(), std::nullopt);
    grabTime = detector.GrabTime();
    stereoTime = detector.StereoTime();
    linkTime = detector.LinkTime();
    stepTime = stepTimer.Elapsed();
}

// Leaves the grab, stereo and link times as they were, since no detector takes part.
void TargetTracker::Step(std::vector<Point3D>& points, double frameTimestamp, double nowSeconds)
{
    PredictTargets(nowSeconds);
    frameTime = frameTimestamp;
    stepTimer.Start();
    Recognize(points, nowSeconds);
    stepTime = stepTimer.Elapsed();
}

// Resets what belongs to a single frame. The id maps, missed-frame counts and histories are left
// alone, because ContinueTargets and FilterTargets need them from the previous frame.
void TargetTracker::BeginFrame(std::vector<Point3D>& points)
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

bool TargetTracker::SearchFromSeed(std::vector<Point3D>& points, int seed)
{
    BeginFrame(points);
    BuildNeighbourhoods();
    // A seed outside the point list is not an error; the search is skipped and the result is
    // false.
    if (seed >= 0 && seed < pointCount) {
        FindCandidates(points, seed);
        VerifyCandidates(points, seed);
    }
    bool any = false;
    for (TargetState& target : targets) {
        // VerifyCandidates sets the flag only below kAcceptMismatch, so weaker matches are picked
        // up here.
        target.visible = target.match.target != -1;
        any = any || target.visible;
    }
    return any;
}

// The order matters: continuation comes first so that settled targets and their points drop out of
// the search, and visibility is recomputed before poses are pushed so that displaced targets store
// none.
void TargetTracker::Recognize(std::vector<Point3D>& points, std::optional<double> pushSeconds)
{
    BeginFrame(points);
    // Continuation fits poses too: the points are binned first.
    BuildNeighbourhoods();
    ContinueTargets(points);
    ShuffleSeeds();
    for (int s : seedOrder) {
        const int owner = points[s].assignedTarget;
        // A point held by a match that is not yet settled is still used as a seed, which gives a
        // better match the chance to replace it.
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
    // Poses are pushed before FilterTargets runs, so the histories hold the fitted poses and not
    // the smoothed ones.
    for (TargetState& target : targets)
        if (target.visible)
            target.poseHistory.PushPose(target.match.pose, pushTime);

    if (filteringEnabled) {
        // On the first filtered frame this makes the gap zero, so FilterTargets does not take the
        // initial -1 for a long pause.
        if (previousFrameTime == -1.0)
            previousFrameTime = frameTime;
        FilterTargets();
        previousFrameTime = frameTime;
    }

    FinishFrame(points);
    measuredPointCount = pointCount;
}

// Expects match.target to be a valid index, and positions and the cell grid to belong to the
// current frame. The prediction is optional and passed as null when the history has none.
bool TargetTracker::FitAndVerify(TargetMatch& match)
{
    const TargetState& target = targets[match.target];
    const PoseMatrix* prediction =
        target.poseHistory.HasPrediction() ? &target.poseHistory.PredictedPose() : nullptr;
    const Locator locator(*this);
    return estimator.FitAndVerify(match, models[match.target].points, positions, prediction, &locator);
}

// Looks up the ids stored by the last FinishFrame among the current points. A target that keeps
// fewer than three of them, or whose fit leaves too few or collinear points, is cleared and goes
// to the seed search.
void TargetTracker::ContinueTargets(std::vector<Point3D>& points)
{
    pointsById.clear();
    for (int i = 0; i < pointCount; ++i)
        pointsById.emplace_back(points[i].id, i);
    std::sort(pointsById.begin(), pointsById.end());
    for (int k = 0; k < targetCount; ++k) {
        TargetState& target = targets[k];
        TargetMatch& match = target.match;
        match.correspondences.clear();
        // The points carrying the ids the target had, in detector order.
        for (const auto& entry : target.idMap) {
            // Point indices start at 0, so the partner -1 sorts before every entry with this id.
            // If id 7 belongs to points 2 and 5, the loop starts at (7, 2) and adds both.
            auto it = std::lower_bound(pointsById.begin(), pointsById.end(), std::make_pair(entry.first, -1));
            for (; it != pointsById.end() && it->first == entry.first; ++it)
                match.correspondences.push_back({entry.second, it->second});
        }
        std::sort(match.correspondences.begin(), match.correspondences.end(),
                  [](const Correspondence& a, const Correspondence& b) { return a.measuredPoint < b.measuredPoint; });
        match.target = k;
        if (match.correspondences.size() < 3) {
            match.Clear();
            continue;
        }
        FitAndVerify(match);
        // The correspondences are counted again because the fit receives the match for writing and
        // may change them.
        if (match.correspondences.size() >= 3 && IsWellConditioned(match)) {
            target.visible = true;
            Assign(points, match);
        } else {
            match.Clear();
        }
    }
}

// Points on one line leave the rotation about that line open, so such a subset of a spatial model
// is refused. A model that is itself collinear can offer nothing better and is exempt.
bool TargetTracker::IsWellConditioned(const TargetMatch& match) const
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

void TargetTracker::BuildNeighbourhoods()
{
    // Votes hold point indices of the frame they were cast in, so they must go before new points
    // are searched.
    for (const std::pair<int, int>& list : votedLists)
        targets[list.first].votes[list.second].clear();
    votedLists.clear();
    // Cells of at least the largest pair distance: every point that can pair
    // with a seed lies in the seed's cell or one of the 26 around it. Points
    // that are not finite, or too far out to be binned, go with every seed.
    cellEntries.clear();
    everySeed.clear();
    // The small surplus absorbs rounding, so two points exactly maxPairDistance apart still fall
    // into neighbouring cells. The added constant keeps the size above zero.
    cellSize = static_cast<double>(maxPairDistance) * (1.0 + 1e-5) + 1e-9;
    gridded = cellSize > 0.0 && std::isfinite(cellSize);
    if (!gridded) {
        return;
    }
    for (int i = 0; i < pointCount; ++i) {
        std::int64_t key = 0;
        if (CellKey(positions[i], key)) {
            cellEntries.emplace_back(key, i);
        } else {
            everySeed.push_back(i);
        }
    }
    std::sort(cellEntries.begin(), cellEntries.end());
}

// Packs three cell numbers into 21 bits each, shifted by 2^20 to make them positive. With a cell
// size of 0.1 the place (0.25, -0.05, 0) lies in cells 2, -1, 0, stored as 1048578, 1048575,
// 1048576. The lower limit is exclusive, so the neighbour below never becomes negative.
bool TargetTracker::CellKey(const Vec3f& p, std::int64_t& key) const
{
    constexpr double kLimit = 1 << 20;
    std::int64_t cell[3];
    for (int k = 0; k < 3; ++k) {
        const double c = std::floor(static_cast<double>(p[k]) / cellSize);
        // The negated form also refuses NaN, before the cast to an integer, which would be
        // undefined for it.
        if (!(c > -kLimit && c < kLimit)) {
            return false;
        }
        cell[k] = static_cast<std::int64_t>(c) + (1 << 20);
    }
    key = (cell[0] << 42) | (cell[1] << 21) | cell[2];
    return true;
}

// The result includes the seed itself, and points that are merely in a neighbouring cell; the
// caller has to test the real distance.
void TargetTracker::NearbyPoints(int seed, std::vector<int>& out) const
{
    out.clear();
    std::int64_t key = 0;
    if (!gridded || !CellKey(positions[seed], key)) {
        for (int i = 0; i < pointCount; ++i)
            out.push_back(i);
        return;
    }
    CellsAround(key, out);
}

void TargetTracker::Locator::Near(const Vec3f& place, float reach, std::vector<int>& out) const
{
    owner.PointsNear(place, reach, out);
}

void TargetTracker::PointsNear(const Vec3f& place, float reach, std::vector<int>& out) const
{
    out.clear();
    std::int64_t key = 0;
    // The 27 cells cover the reach only while it is smaller than one cell. Otherwise, and for a
    // NaN reach, all points are returned, which is slower but misses none.
    if (!gridded || !(static_cast<double>(reach) < cellSize) || !CellKey(place, key)) {
        for (int i = 0; i < pointCount; ++i)
            out.push_back(i);
        return;
    }
    CellsAround(key, out);
}

// Takes nine runs from the sorted entries, one per x and y neighbour. Sorting at the end makes the
// order of votes, and with it the order of subsets tried, independent of how the points fall into
// cells.
void TargetTracker::CellsAround(std::int64_t key, std::vector<int>& out) const
{
    const std::int64_t mask = (std::int64_t{1} << 21) - 1;
    const std::int64_t cx = key >> 42;
    const std::int64_t cy = (key >> 21) & mask;
    const std::int64_t cz = key & mask;
    // The three cells along z are consecutive keys.
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t row = ((cx + dx) << 42) | ((cy + dy) << 21);
            auto it = std::lower_bound(cellEntries.begin(), cellEntries.end(), std::make_pair(row | (cz - 1), -1));
            for (; it != cellEntries.end() && it->first <= (row | (cz + 1)); ++it)
                out.push_back(it->second);
        }
    out.insert(out.end(), everySeed.begin(), everySeed.end());
    // Detector order.
    std::sort(out.begin(), out.end());
}

float TargetTracker::Distance(int i, int j) const
{
    if (i == j)
        return kDiagonalDistance;
    return (positions[i] - positions[j]).norm();
}

// Swapping entries of the identity list keeps it a permutation, so each point is a seed exactly
// once. The generator is not reset, so the order varies between frames.
void TargetTracker::ShuffleSeeds()
{
    seedOrder.resize(static_cast<std::size_t>(pointCount));
    for (int i = 0; i < pointCount; ++i)
        seedOrder[i] = i;
    const float last = static_cast<float>(pointCount - 1);
    for (int swap = 0; swap < 10 * pointCount; ++swap) {
        const int r1 = NextSeedDraw();
        const int r2 = NextSeedDraw();
        // Maps 0..32767 onto 0..last. With 11 points last is 10 and a draw of 16384 gives 5; the
        // final index is reached only by a draw of 32767. With no points the loop does not run.
        const int a = static_cast<int>(static_cast<float>(r1) / 32767.0f * last);
        const int b = static_cast<int>(static_cast<float>(r2) / 32767.0f * last);
        std::swap(seedOrder[a], seedOrder[b]);
    }
}

// The state must not be zero, since xorshift maps zero to itself; from any other value it never
// gets there.
int TargetTracker::NextSeedDraw()
{
    // xorshift32; the top 15 bits are uniform over 0..32767.
    seedState ^= seedState << 13;
    seedState ^= seedState >> 17;
    seedState ^= seedState << 5;
    return static_cast<int>(seedState >> 17);
}

// For each free point near the seed, looks up model pairs of similar length and records a vote: if
// the seed is pointA, this point is pointB. A model point with enough votes becomes a candidate.
void TargetTracker::FindCandidates(const std::vector<Point3D>& points, int seed)
{
    // Only the lists the last search filled hold votes.
    for (const std::pair<int, int>& list : votedLists)
        targets[list.first].votes[list.second].clear();
    votedLists.clear();
    candidates.clear();

    NearbyPoints(seed, nearby);
    for (int i : nearby) {
        if (i == seed)
            continue;
        const float d = Distance(seed, i);
        // Spares the index lookup for hopeless distances. A NaN distance passes both comparisons,
        // but PairWindow then returns an empty range and no vote is cast.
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
            // Applies the tolerance in force. At a distance of 0.1 with a mismatch of 0.002 the
            // window admits an edge of 0.1025, and this test refuses it.
            if (!(std::fabs(model.Edge(entry.pointA, entry.pointB) - d) < maximumMismatch))
                continue;
            // Votes go only to the lower point of a pair. In a four-point model a seed can
            // therefore gather votes for three different partners only as point 0, which works
            // because the other points get their turn as seeds.
            std::vector<Vote>& list = target.votes[entry.pointA];
            if (list.empty())
                votedLists.emplace_back(entry.model, entry.pointA);
            list.push_back({entry.pointB, i});
            const std::size_t v = list.size();
            // Testing for equality proposes a list when it reaches the count, not for every
            // further vote. With three-point matching a list can be proposed at two and again at
            // three, hence the removal of duplicates below.
            if (v == 3 || (threePointMatching && v == 2 && HasThreeToFivePoints(model)))
                candidates.emplace_back(entry.model, entry.pointA);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

// Tries the subsets of each candidate's votes until its target is settled. A match at or above
// kAcceptMismatch is kept but does not stop the loops, so a later subset may still improve on it.
void TargetTracker::VerifyCandidates(std::vector<Point3D>& points, int seed)
{
    for (const std::pair<int, int>& candidate : candidates) {
        const int c = candidate.first;
        const int j = candidate.second;
        if (targets[c].visible)
            continue;
        const std::vector<Vote>& votes = targets[c].votes[j];
        const int count = static_cast<int>(votes.size());
        // Pairs are used only when there are exactly two votes; with three or more, small models
        // go through triples too. The three-point flag needs no test here, because without it a
        // list becomes a candidate only at three votes.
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

// Distances from the seed were checked when the votes were cast, so only those between the voted
// points remain. The cheap tests come first and the pose fit last.
void TargetTracker::TrySubset(std::vector<Point3D>& points, int seed, int target, int seedModelPoint,
                              const std::vector<Vote>& votes, const int* subset, int size)
{
    const Model& model = models[target];
    for (int p = 0; p < size; ++p) {
        for (int q = p + 1; q < size; ++q) {
            const Vote& v1 = votes[subset[p]];
            const Vote& v2 = votes[subset[q]];
            // Two measured points cannot both be the same model point.
            if (v1.otherModelPoint == v2.otherModelPoint)
                return;
            const float edge = model.Edge(v1.otherModelPoint, v2.otherModelPoint);
            // A negative (missing) edge always fails; so does a NaN one.
            if (!(std::fabs(edge - Distance(v1.measuredPoint, v2.measuredPoint)) <= maximumMismatch))
                return;
        }
    }

    // A reused buffer; it is copied into the target only if the match is accepted.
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
    // Saves repeated fits: once a match has assigned the seed and votes 0 to 3 as proposed, the
    // triple (0, 1, 3) ends here.
    if (explained)
        return;

    // The bar is the best mismatch among the matches holding these points. Free points leave it at
    // 1e6, and so do points of a cleared match, because Clear resets its mismatch.
    float best = TargetMatch::kNoMismatch;
    for (const Correspondence& c : match.correspondences) {
        const Point3D& point = points[c.measuredPoint];
        if (point.assignedTarget >= 0 && point.assignedModelPoint >= 0)
            best = std::min(best, targets[point.assignedTarget].match.mismatch);
    }

    if (FitAndVerify(match) && match.mismatch < best) {
        Assign(points, match);
        targets[target].match = match;
        // A mismatch of 0.001 settles the target and takes it out of the search; one of 0.002 is
        // stored but can still be replaced.
        if (match.mismatch < kAcceptMismatch)
            targets[target].visible = true;
    }
}

// Taking even one point clears the previous owner's whole match, as its pose rested on that point.
// The owner's other points keep their old marks until FinishFrame rebuilds them.
void TargetTracker::Assign(std::vector<Point3D>& points, const TargetMatch& match)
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

void TargetTracker::FilterTargets()
{
    for (int k = 0; k < targetCount; ++k) {
        TargetState& target = targets[k];
        if (!target.visible) {
            // Equality makes the reset happen once, on the second missed frame in a row; a single
            // missed frame keeps the smoothing state.
            if (++target.missedFrames == 2) {
                poseFilters[k].Reset();
                tremorFilters[k].Reset();
            }
            continue;
        }
        // Smoothing across a gap would drag the pose towards an outdated one. At 60 frames per
        // second the limit is about 31.7 ms, so one period of 16.7 ms passes and two periods
        // reset. A frame rate of zero turns the test off.
        if (frameRate > 0.0 && std::fabs(frameTime - previousFrameTime) > 1.9 / frameRate) {
            poseFilters[k].Reset();
            tremorFilters[k].Reset();
        }
        target.missedFrames = 0;
        // Written back into the match, so later readers get the filtered pose; the tremor filter
        // works on the smoothed result.
        target.match.pose = poseFilters[k].Apply(target.match.pose);
        if (tremorFilterEnabled)
            target.match.pose = tremorFilters[k].Apply(target.match.pose);
    }
}

void TargetTracker::FinishFrame(std::vector<Point3D>& points)
{
    // The assignments left over from matches that were later displaced would
    // hide their points from both lists: rebuild them from the final matches.
    for (Point3D& p : points) {
        p.assignedTarget = -1;
        p.assignedModelPoint = -1;
    }
    for (TargetState& target : targets) {
        // Cleared for targets that were not seen as well, so after a single missed frame a target
        // can return only through the seed search.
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

    // Depends on the marks having just been rebuilt: whatever is still -1 belongs to no reported
    // target.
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

std::vector<Kestrix::TargetPose> TargetTracker::TargetPoses(const std::vector<Point3D>& points) const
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
            // Guards against a list shorter than the one the step ran on. A different list of the
            // same length would go unnoticed and give wrong points.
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
