/*
 * Turns a stream of tracked marker points into a new target model, one frame per Step. Predict
 * carries the model learnt so far to the frame's time; Learn then updates pair distances, drops
 * points lost young, fits the pose, repairs ids and adds newly stable points. Later stages read
 * the id map and seen flags that Observe fills, so their order is fixed. The pair table, its row
 * vectors and the model points run in parallel and must change together. FillRecord and Save only
 * read the result.
 */
#include "core/ModelTrainer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlopt.hpp>

#include "acquisition/PointDetector.h"
#include "core/Clock.h"
#include "core/Geometry.h"
#include "service/ModelStore.h"

namespace {

// Distances above this (metres) cannot belong to one target.
constexpr float kMaximumPairDistance = 1.0f;
// Smoothing divisor of the running pair distance.
constexpr float kSmoothingDivisor = 20.0f;
// The saved model is recognised on at most this many points.
constexpr int kMaximumPointsToMatch = 5;
// Start steps of the simplex: metres and degrees.
constexpr double kTranslationStep = 0.01;
constexpr double kAngleStep = 2.0;

Vec3f PositionOf(const Point3D& p)
{
    return Vec3f(p.position[0], p.position[1], p.position[2]);
}

// A point without a finite position would turn the pose, the model points and the pair
// statistics into NaN for good; it is not learnt from.
bool IsUsable(const Point3D& p)
{
    return std::isfinite(p.position[0]) && std::isfinite(p.position[1]) && std::isfinite(p.position[2]);
}

// Exact inverse of a rigid pose: (R^T, -R^T t).
PoseMatrix RigidInverse(const PoseMatrix& m)
{
    // The rotation is transposed first because the translation loop below reads it back from out.
    // With no rotation and t = (1, 2, 3) the result carries (-1, -2, -3). A matrix with scale or
    // shear is not inverted by this.
    PoseMatrix out = IdentityPose();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r * 4 + c] = m[c * 4 + r];
    for (int r = 0; r < 3; ++r)
        out[r * 4 + 3] = -(out[r * 4 + 0] * m[3] + out[r * 4 + 1] * m[7] + out[r * 4 + 2] * m[11]);
    return out;
}

// Carries the fit's inputs through nlopt's void pointer. The three vectors run in parallel and
// stay owned by the caller, so they must outlive the optimize call.
struct RefineProblem {
    const std::vector<Vec3f>* measured;
    const std::vector<Vec3f>* model;
    const std::vector<double>* weights;
};

double RefineObjective(const std::vector<double>& x, std::vector<double>& gradient, void* data)
{
    (void)gradient;  // derivative-free
    const RefineProblem& problem = *static_cast<const RefineProblem*>(data);
    const std::array<double, 9> r = EulerToRotation(x[3], x[4], x[5]);
    double sum = 0.0;
    const std::size_t n = problem.measured->size();
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3f& m = (*problem.measured)[k];
        const Vec3f& target = (*problem.model)[k];
        double squared = 0.0;
        for (int row = 0; row < 3; ++row) {
            const double v = r[row * 3] * m.x() + r[row * 3 + 1] * m.y() + r[row * 3 + 2] * m.z() + x[row] -
                             target[row];
            squared += v * v;
        }
        sum += (*problem.weights)[k] * squared;
    }
    // Dividing by n and not by the weight sum changes the scale of the value, not where its
    // minimum lies. Three points of weight 144, each 0.001 off, give sqrt(3 · 144 · 1e-6 / 3) =
    // 0.012.
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace

ModelTrainer::ModelTrainer()
{
    Init();
}

void ModelTrainer::Init()
{
    // The pair table, its row vectors, the model points and the id maps index into one another, so
    // they are emptied together.
    pairStats.clear();
    rowOfId.clear();
    idOfRow.clear();
    ageOfRow.clear();
    seenThisFrame.clear();
    pairTolerance = 0.01f;
    modelPoints.clear();
    observationCount.clear();
    modelIndexOfId.clear();
    pose = IdentityPose();
    poseHistory = PoseHistory();
    measuredIndexOfId.clear();
    learning = true;
    status = Learning;
    failureCount = 0;
    predictedPoints.clear();
    dataPoints.clear();
}

void ModelTrainer::Step(PointDetector& detector)
{
    const double now = Mox::NowSeconds();
    // Prediction comes first because the detector takes the predicted markers as input. Learn then
    // edits the detector's own list, so a re-associated id is written back there.
    Predict(now);
    detector.Process(predictedPoints);
    Learn(detector.Points(), now);
}

void ModelTrainer::Step(std::vector<Point3D>& points, double nowSeconds)
{
    Predict(nowSeconds);
    Learn(points, nowSeconds);
}

void ModelTrainer::Predict(double nowSeconds)
{
    // The history keeps its poses; only the points it predicts change with the model.
    std::vector<Vec3f> positions;
    positions.reserve(modelPoints.size());
    for (const ModelPoint& p : modelPoints)
        positions.push_back(p.position);
    // The history is rebuilt each frame because averaging, additions and pruning alter the model
    // points it carries.
    PoseHistory next(std::move(positions));
    for (const PoseHistory::Slot& slot : poseHistory.Slots()) {
        // A time of 0.0 marks a slot as empty, so a pose pushed at exactly 0.0 is not carried
        // over.
        if (slot.time != 0.0)
            next.PushPose(slot.pose, slot.time);
    }
    poseHistory = std::move(next);
    predictedPoints.clear();
    if (poseHistory.Predict(nowSeconds)) {
        for (const Vec3f& p : poseHistory.PredictedMarkers())
            predictedPoints.push_back({p.x(), p.y(), p.z(), 1.0f});
    }
}

void ModelTrainer::Learn(std::vector<Point3D>& points, double nowSeconds)
{
    // Observe must run first: Prune reads its seen flags and Register its id map. Observe and
    // Prune run even after learning has stopped, so statistics still change and points lost young
    // still leave the model.
    Observe(points);
    Prune();
    if (Register(points)) {
        AddNewPoints(points);
        for (std::size_t i = 0; i < points.size(); ++i)
            for (std::size_t j = i + 1; j < points.size(); ++j)
                UpdatePair(points[i].id, points[j].id, (PositionOf(points[i]) - PositionOf(points[j])).norm());
    }
    // pose maps tracker to model coordinates, while the history predicts markers in tracker
    // coordinates, hence the inverse. A frame without a new fit pushes the last pose again.
    if (IsFinite(pose))
        poseHistory.PushPose(RigidInverse(pose), nowSeconds);

    dataPoints.clear();
    // Built after Register so that re-associated points appear with their model id and raised age.
    for (const Point3D& p : points) {
        if (p.age > kEntryAge)
            dataPoints.push_back({p.position, p.id, static_cast<double>(p.epipolarDistance)});
    }
}

void ModelTrainer::Observe(const std::vector<Point3D>& points)
{
    measuredIndexOfId.clear();
    std::fill(seenThisFrame.begin(), seenThisFrame.end(), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point3D& a = points[i];
        // Young points are indexed too, because Register must know which model ids are present at
        // whatever age. If two points share an id, the later one wins.
        measuredIndexOfId[a.id] = static_cast<int>(i);
        const int row = RowOf(a.id);
        if (a.age <= kEntryAge || row < 0)
            continue;
        seenThisFrame[static_cast<std::size_t>(row)] = true;
        ageOfRow[static_cast<std::size_t>(row)] = a.age;
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const Point3D& b = points[j];
            if (b.age > kEntryAge && RowOf(b.id) >= 0)
                UpdatePair(a.id, b.id, (PositionOf(a) - PositionOf(b)).norm());
        }
    }
}

void ModelTrainer::Prune()
{
    bool removed = false;
    // Walking from the last row down keeps the indexes still to be visited valid after an erase.
    // An unseen row last seen at age 19 goes at once; one that had reached 20 stays and can be
    // re-associated later.
    for (std::size_t r = idOfRow.size(); r-- > 0;) {
        if (seenThisFrame[r] || ageOfRow[r] >= kKeepAge)
            continue;
        const auto at = static_cast<std::ptrdiff_t>(r);
        pairStats.erase(pairStats.begin() + at);
        // The table is square, so the column of the removed row goes as well.
        for (auto& row : pairStats)
            row.erase(row.begin() + at);
        idOfRow.erase(idOfRow.begin() + at);
        ageOfRow.erase(ageOfRow.begin() + at);
        seenThisFrame.erase(seenThisFrame.begin() + at);
        modelPoints.erase(modelPoints.begin() + at);
        observationCount.erase(observationCount.begin() + at);
        removed = true;
    }
    if (removed)
        RebuildIndexes();
}

bool ModelTrainer::Register(std::vector<Point3D>& points)
{
    // A stopped training keeps its status: the record must go on saying why it stopped.
    if (!learning)
        return false;
    status = Learning;

    // Collected before Reassociate rewrites ages; AddYoungPairs later finds the promoted points as
    // those in this list whose age has risen above kEntryAge.
    std::vector<std::size_t> young;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].age < kEntryAge)
            young.push_back(i);
    }
    std::vector<int> unmatchedModelIds;
    for (const ModelPoint& p : modelPoints) {
        if (MeasuredIndexOf(p.id) < 0)
            unmatchedModelIds.push_back(p.id);
    }

    const bool estimated = EstimatePose(points);
    // While the model has fewer than three points, a missing fit is no failure: the pose stays as
    // it is, identity at the start, so the first points settle the model's coordinate frame.
    if (!estimated && modelPoints.size() >= 3)
        return CountFailure();
    if (!IsFinite(pose))
        return CountFailure();
    if (estimated)
        failureCount = 0;
    // Tested before growth, so the frame that reaches 101 points still completes and a later one
    // stops learning here. The pose fitted in the stopping frame is kept.
    if (modelPoints.size() >= kMaximumModelPoints) {
        status = StoppedModelFull;
        learning = false;
        return false;
    }
    // Averaging precedes re-association, so a point that is given a model id here does not move
    // that model point in the same frame.
    AverageObservations(points);
    Reassociate(points, unmatchedModelIds);
    AddYoungPairs(points, young);
    return true;
}

bool ModelTrainer::CountFailure()
{
    // Register sets the count back to 0 on a fit; the fifth failure since the last fit ends
    // learning.
    ++failureCount;
    if (failureCount >= kMaximumFailures) {
        status = StoppedNoPose;
        learning = false;
    }
    return false;
}

bool ModelTrainer::EstimatePose(const std::vector<Point3D>& points)
{
    std::vector<Vec3f> measured;
    std::vector<Vec3f> model;
    std::vector<double> weights;
    for (const Point3D& p : points) {
        if (p.age <= kEntryAge || !IsUsable(p))
            continue;
        const auto found = modelIndexOfId.find(p.id);
        if (found == modelIndexOfId.end())
            continue;
        measured.push_back(PositionOf(p));
        model.push_back(modelPoints[static_cast<std::size_t>(found->second)].position);
        // Older tracks count more, by the square of age + 1: age 11 weighs 144, age 19 weighs 400.
        const double w = static_cast<double>(p.age) + 1.0;
        weights.push_back(w * w);
    }
    // Three points, not all on one line, are the least that settle a rigid pose. Below that pose
    // is left untouched, as it is when Refine throws.
    if (measured.size() < 3)
        return false;
    // Without a usable prediction (history not yet full or too old) the last pose is the
    // better start: an extrapolation over empty slots points anywhere.
    const PoseMatrix start = poseHistory.HasPrediction() ? RigidInverse(poseHistory.PredictedPose()) : pose;
    pose = Refine(measured, model, weights, IsFinite(start) ? start : IdentityPose());
    return true;
}

PoseMatrix ModelTrainer::Refine(const std::vector<Vec3f>& measured, const std::vector<Vec3f>& model,
                                const std::vector<double>& weights, const PoseMatrix& start)
{
    const std::array<double, 3> angles = EulerFromPose(start);
    // Three translations come first, then three angles; RefineObjective, the step list and the
    // PoseFromEuler call rely on this order.
    std::vector<double> x = {start[3], start[7], start[11], angles[0], angles[1], angles[2]};

    RefineProblem problem{&measured, &model, &weights};
    nlopt::opt optimizer(nlopt::LN_NELDERMEAD, 6);
    optimizer.set_min_objective(RefineObjective, &problem);
    optimizer.set_xtol_rel(1e-10);
    optimizer.set_initial_step(
        std::vector<double>{kTranslationStep, kTranslationStep, kTranslationStep, kAngleStep, kAngleStep, kAngleStep});
    double minimum = 0.0;
    // x goes in as the start and comes back as the best parameters found; the residual in minimum
    // is not passed on.
    optimizer.optimize(x, minimum);  // failures throw nlopt's exceptions
    return PoseFromEuler(x[0], x[1], x[2], x[3], x[4], x[5]);
}

void ModelTrainer::AverageObservations(const std::vector<Point3D>& points)
{
    for (const Point3D& p : points) {
        if (p.age <= kEntryAge || !IsUsable(p))
            continue;
        const auto found = modelIndexOfId.find(p.id);
        if (found == modelIndexOfId.end())
            continue;
        const auto k = static_cast<std::size_t>(found->second);
        const Vec3f observed = TransformPoint(pose, PositionOf(p));
        ModelPoint& target = modelPoints[k];
        // Running mean: a coordinate at 0.100 after one observation, now seen at 0.102, moves by
        // 0.002 / 2 to 0.101, and the count becomes 2.
        target.position += (observed - target.position) / static_cast<float>(observationCount[k] + 1);
        ++observationCount[k];
        ++target.age;
    }
}

void ModelTrainer::Reassociate(std::vector<Point3D>& points, const std::vector<int>& unmatchedModelIds)
{
    for (int modelId : unmatchedModelIds) {
        const auto found = modelIndexOfId.find(modelId);
        if (found == modelIndexOfId.end())
            continue;
        const ModelPoint& target = modelPoints[static_cast<std::size_t>(found->second)];
        int best = -1;
        float bestDistance = std::numeric_limits<float>::max();
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Points at exactly kEntryAge are left out, as AddNewPoints takes those in as new.
            if (points[i].age >= kEntryAge || !IsUsable(points[i]))
                continue;
            const float d = (TransformPoint(pose, PositionOf(points[i])) - target.position).norm();
            if (d < bestDistance) {
                bestDistance = d;
                best = static_cast<int>(i);
            }
        }
        if (best < 0 || bestDistance >= kReassociationDistance)
            continue;
        Point3D& taken = points[static_cast<std::size_t>(best)];
        // Swapping the map entry lets lookups by model id find the point in this same frame. The
        // new age lies above kEntryAge, which keeps a second lost id from claiming the point: a
        // target with 11 observations gives 11 + 10 + 1 = 22.
        measuredIndexOfId.erase(taken.id);
        taken.id = modelId;
        taken.age = target.age + kEntryAge + 1;
        measuredIndexOfId[modelId] = best;
    }
}

void ModelTrainer::AddYoungPairs(const std::vector<Point3D>& points, const std::vector<std::size_t>& young)
{
    for (std::size_t y : young) {
        const Point3D& p = points[y];
        // Of the young points, those promoted by Reassociate pass this test.
        if (p.age <= kEntryAge)
            continue;
        const auto a = modelIndexOfId.find(p.id);
        if (a == modelIndexOfId.end())
            continue;
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == y)
                continue;
            const auto b = modelIndexOfId.find(points[j].id);
            if (b == modelIndexOfId.end())
                continue;
            // Seeds the pair from averaged model positions, not from one frame's measurement.
            // AddPair leaves existing statistics alone, so this fills in pairs that were dropped
            // or never formed, such as with a point added while this one was lost.
            const float d = (modelPoints[static_cast<std::size_t>(a->second)].position -
                             modelPoints[static_cast<std::size_t>(b->second)].position)
                                .norm();
            AddPair(p.id, points[j].id, d);
        }
    }
}

void ModelTrainer::AddNewPoints(const std::vector<Point3D>& points)
{
    if (!learning)
        return;
    for (const Point3D& p : points) {
        // The age test is for equality, so a point that was 10 in a frame without registration is
        // not added at a later age.
        if (p.age != kEntryAge || RowOf(p.id) >= 0 || !IsUsable(p))
            continue;
        // AddRow and the two push_back calls below belong together: row r and model point r must
        // be the same point.
        AddRow(p.id, p.age);
        modelIndexOfId[p.id] = static_cast<int>(modelPoints.size());
        modelPoints.push_back({TransformPoint(pose, PositionOf(p)), p.id, 1});
        observationCount.push_back(1);
        // Two points entering together are paired on the second one's turn; on the first turn the
        // other has no row yet and AddPair ignores it. AddPair also refuses the point's pair with
        // itself.
        for (const Point3D& other : points)
            AddPair(p.id, other.id, (PositionOf(p) - PositionOf(other)).norm());
    }
}

void ModelTrainer::UpdatePair(int idA, int idB, float distance)
{
    const int a = RowOf(idA);
    const int b = RowOf(idB);
    if (a < 0 || b < 0 || !std::isfinite(distance))
        return;
    auto& cell = pairStats[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
    if (!cell)
        return;
    PairStatistic& s = *cell;
    // The smoothed value follows slowly, so one outlier below 1 m rarely ends a pair. With a
    // long-settled mean near 0.100, a jump to 0.200 moves it to 0.105, 0.10975 and then about
    // 0.1143, which exceeds the tolerance of 0.01 on the third update.
    s.smoothedDistance += (distance - s.smoothedDistance) / kSmoothingDivisor;
    if (std::fabs(s.smoothedDistance - s.meanDistance) > pairTolerance || distance > kMaximumPairDistance) {
        // Both mirrored cells are cleared, after which s must not be used. The pair returns only
        // through AddPair.
        cell.reset();
        pairStats[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)].reset();
        return;
    }
    ++s.count;
    s.meanDistance += (distance - s.meanDistance) / static_cast<float>(s.count + 1);
}

void ModelTrainer::AddPair(int idA, int idB, float distance)
{
    const int a = RowOf(idA);
    const int b = RowOf(idB);
    if (a < 0 || b < 0 || a == b || !std::isfinite(distance))
        return;
    auto& cell = pairStats[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)];
    if (cell)
        return;
    // A count of 0 stands for the one distance held so far, which is why UpdatePair divides by
    // count + 1: 0.100 followed by 0.104 gives count 1 and mean 0.102.
    cell = std::make_shared<PairStatistic>(PairStatistic{distance, distance, distance, 0});
    pairStats[static_cast<std::size_t>(b)][static_cast<std::size_t>(a)] = cell;
}

void ModelTrainer::AddRow(int id, int age)
{
    rowOfId[id] = static_cast<int>(idOfRow.size());
    idOfRow.push_back(id);
    ageOfRow.push_back(age);
    seenThisFrame.push_back(false);
    // Each existing row gains an empty cell and the new row gets one per id, itself included,
    // which keeps the table square: a third id turns 2 × 2 into 3 × 3.
    for (auto& row : pairStats)
        row.emplace_back();
    pairStats.emplace_back(idOfRow.size());
}

int ModelTrainer::RowOf(int id) const
{
    const auto found = rowOfId.find(id);
    return found == rowOfId.end() ? -1 : found->second;
}

int ModelTrainer::MeasuredIndexOf(int id) const
{
    const auto found = measuredIndexOfId.find(id);
    return found == measuredIndexOfId.end() ? -1 : found->second;
}

void ModelTrainer::RebuildIndexes()
{
    rowOfId.clear();
    modelIndexOfId.clear();
    // Needs idOfRow and modelPoints to be equally long, so Prune calls this after its erases are
    // done.
    for (std::size_t r = 0; r < idOfRow.size(); ++r) {
        rowOfId[idOfRow[r]] = static_cast<int>(r);
        modelIndexOfId[modelPoints[r].id] = static_cast<int>(r);
    }
}

const ModelTrainer::PairStatistic* ModelTrainer::Pair(int idA, int idB) const
{
    const int a = RowOf(idA);
    const int b = RowOf(idB);
    if (a < 0 || b < 0)
        return nullptr;
    // The pointer is borrowed from the table and dies when the pair is dropped or its row pruned,
    // so it must not be held across steps.
    return pairStats[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)].get();
}

std::vector<std::vector<float>> ModelTrainer::EdgeTable() const
{
    const std::size_t n = modelPoints.size();
    std::vector<std::vector<float>> edges(n, std::vector<float>(n, -1.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            // A point has no pair with itself, so the diagonal stays -1.
            const PairStatistic* s = Pair(modelPoints[i].id, modelPoints[k].id);
            if (s)
                edges[i][k] = s->meanDistance;
        }
    return edges;
}

void ModelTrainer::FillRecord(Kestrix::TrainingData& record) const
{
    record.status = status;
    record.pose = IsFinite(pose) ? pose : IdentityPose();
    record.model = Kestrix::ModelData();
    for (const ModelPoint& p : modelPoints)
        record.model.points.push_back({p.position.x(), p.position.y(), p.position.z(), 1.0f});
    record.model.edges = EdgeTable();
    record.points = dataPoints;
    record.measuredIndexOfModelPoint.clear();
    // Each index refers to the step's whole point list, with -1 where the model point was not
    // seen.
    for (const ModelPoint& p : modelPoints)
        record.measuredIndexOfModelPoint.push_back(MeasuredIndexOf(p.id));
    record.modelPointAges.clear();
    for (const ModelPoint& p : modelPoints)
        record.modelPointAges.push_back(p.age);
}

bool ModelTrainer::Save(const std::string& name, Kestrix::ModelStore& store, std::mutex& modelLock) const
{
    const std::size_t n = modelPoints.size();
    if (n < 3)
        return false;
    Vec3f centroid = Vec3f::Zero();
    for (const ModelPoint& p : modelPoints)
        centroid += p.position;
    centroid /= static_cast<float>(n);

    Kestrix::ModelData data;
    data.name = name;
    data.status = 0;
    for (const ModelPoint& p : modelPoints) {
        // Centring touches the stored copy alone; edges are distances and need no shift.
        const Vec3f c = p.position - centroid;
        data.points.push_back({c.x(), c.y(), c.z(), 1.0f});
    }
    data.edges = EdgeTable();
    Kestrix::StoredModel model = Kestrix::ModelStore::FromModelData(data);
    model.reserved = std::min(static_cast<int>(n), kMaximumPointsToMatch);

    // The lock is taken once the model is built, so it covers just the store's update.
    std::lock_guard<std::mutex> lock(modelLock);
    return store.Add(model);
}
