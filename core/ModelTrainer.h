#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acquisition/Point3D.h"
#include "core/PoseHistory.h"
#include "core/PoseMatrix.h"
#include "service/TrackerRecords.h"

namespace Kestrix {
class ModelStore;
}
class PointDetector;

// Learns a new target model from a marker constellation moved in front of the cameras: keeps
// distance statistics of every pair of stable points, registers each frame's points to the
// model learnt so far (weighted fit refined by a Nelder-Mead simplex), adds newly stable points
// and drops points that vanish young. Created by the tracker process for each application of
// the training state. Tracking thread only: the caller holds processLock for every call, and
// Save takes the caller's modelLock around the store.
class ModelTrainer {
public:
    // The statistic of one point pair; both cells of the pair share it.
    struct PairStatistic {
        float firstDistance = 0.0f;
        float meanDistance = 0.0f;
        float smoothedDistance = 0.0f;
        int count = 0;
    };

    // A model point in model coordinates; age counts its averaged observations.
    struct ModelPoint {
        Vec3f position = Vec3f::Zero();
        int id = -1;
        int age = 0;
    };

    enum Status : int {
        Learning = 0,
        StoppedNoPose = 1,
        StoppedModelFull = 2,
    };

    // A point enters the model at exactly this age and contributes only when older.
    static constexpr int kEntryAge = 10;
    // Unseen rows younger than this are pruned.
    static constexpr int kKeepAge = 20;
    // The model stops growing once it holds this many points.
    static constexpr std::size_t kMaximumModelPoints = 101;
    // Consecutive frames without a pose that stop learning.
    static constexpr int kMaximumFailures = 5;
    // Metres: distance under which a young point takes over a lost model point.
    static constexpr float kReassociationDistance = 0.006f;

    ModelTrainer();

    // Starts a new model: no points, identity pose, learning.
    void Init();

    // One frame: predicts the markers, runs the detector's Process with them and learns from
    // the detector's points (whose ids and ages it may rewrite when it re-associates a point).
    void Step(PointDetector& detector);
    // The same on a given point list, as the detector would produce it; nowSeconds is the
    // clock of the prediction and the pose history.
    void Step(std::vector<Point3D>& points, double nowSeconds);

    // Fills the training record of the current frame (all but seqnumber).
    void FillRecord(Kestrix::TrainingData& record) const;

    // Adds the learnt constellation, centred on its centroid, to the store's internal models
    // under modelLock. False with fewer than 3 points or when the store refuses (name taken).
    bool Save(const std::string& name, Kestrix::ModelStore& store, std::mutex& modelLock) const;

    int GetStatus() const { return status; }
    bool IsLearning() const { return learning; }
    const std::vector<ModelPoint>& ModelPoints() const { return modelPoints; }
    // Tracker coordinates -> model coordinates.
    const PoseMatrix& Pose() const { return pose; }
    // The predicted markers handed to the detector in the last step (tracker coordinates).
    const std::vector<std::array<float, 4>>& PredictedPoints() const { return predictedPoints; }
    const std::vector<Kestrix::DataPoint>& DataPoints() const { return dataPoints; }
    // n x n: mean distance of the pair statistic of model points i and k, -1 where none.
    std::vector<std::vector<float>> EdgeTable() const;
    // The statistic of two ids; null when either has no row or the pair has none.
    const PairStatistic* Pair(int idA, int idB) const;

    // Wrapper of the refinement: the pose (tracker -> model) minimising
    // sqrt(sum w |R m + t - model|^2 / N), started from `start`. nlopt failures throw.
    static PoseMatrix Refine(const std::vector<Vec3f>& measured, const std::vector<Vec3f>& model,
                             const std::vector<double>& weights, const PoseMatrix& start);

private:
    void Predict(double nowSeconds);
    void Learn(std::vector<Point3D>& points, double nowSeconds);
    void Observe(const std::vector<Point3D>& points);
    void Prune();
    bool Register(std::vector<Point3D>& points);
    bool EstimatePose(const std::vector<Point3D>& points);
    bool CountFailure();
    void AverageObservations(const std::vector<Point3D>& points);
    void Reassociate(std::vector<Point3D>& points, const std::vector<int>& unmatchedModelIds);
    void AddYoungPairs(const std::vector<Point3D>& points, const std::vector<std::size_t>& young);
    void AddNewPoints(const std::vector<Point3D>& points);
    void UpdatePair(int idA, int idB, float distance);
    void AddPair(int idA, int idB, float distance);
    void AddRow(int id, int age);
    int RowOf(int id) const;
    int MeasuredIndexOf(int id) const;
    void RebuildIndexes();

    // TrainingModel. Rows and model points run in parallel: row r is model point r.
    std::vector<std::vector<std::shared_ptr<PairStatistic>>> pairStats;
    std::unordered_map<int, int> rowOfId;
    std::vector<int> idOfRow;
    std::vector<int> ageOfRow;
    std::vector<bool> seenThisFrame;
    float pairTolerance = 0.01f;
    std::vector<ModelPoint> modelPoints;
    std::vector<int> observationCount;
    std::unordered_map<int, int> modelIndexOfId;
    PoseMatrix pose = IdentityPose();
    PoseHistory poseHistory;
    std::unordered_map<int, int> measuredIndexOfId;
    bool learning = true;
    int status = Learning;
    int failureCount = 0;

    std::vector<std::array<float, 4>> predictedPoints;
    std::vector<Kestrix::DataPoint> dataPoints;
};
