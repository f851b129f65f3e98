// Model training on hand-built point sets: a constellation moved through the working volume,
// the entry and pruning ages, pair statistics that break, the stop rules and the saved model.

#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/ModelTrainer.h"
#include "service/ModelStore.h"

namespace fs = boost::filesystem;

namespace {

// Spaces only the timestamps handed to the trainer. Motion advances per frame, so changing this
// value changes the apparent speed: 1 mm per frame is 6 cm/s here.
constexpr double kFrameSeconds = 1.0 / 60.0;

// Five markers a few centimetres apart, no three on a line.
std::vector<Vec3f> Constellation()
{
    // Scene numbers the markers from 1 in this order, and the tests refer to them by those ids.
    return {Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.08f, 0.0f, 0.0f), Vec3f(0.0f, 0.06f, 0.0f),
            Vec3f(0.03f, 0.02f, 0.05f), Vec3f(0.07f, 0.09f, 0.02f)};
}

// A slow tumble and drift, as a hand would move the target.
Eigen::Isometry3f Motion(int frame)
{
    Eigen::Isometry3f pose = Eigen::Isometry3f::Identity();
    // The rotation is applied in the target's own frame and the translation in front of it, so the
    // target turns about its first marker, which sits at the origin. Frame 40 gives a turn of 0.4
    // rad and an offset of (0.24, 0.1, 1.5) m.
    pose.rotate(Eigen::AngleAxisf(0.01f * static_cast<float>(frame), Vec3f(0.3f, 1.0f, 0.2f).normalized()));
    pose.pretranslate(Vec3f(0.2f + 0.001f * static_cast<float>(frame), 0.1f, 1.5f));
    return pose;
}

// Drives a trainer the way the detector would: stable ids, ages counting frames, small noise.
class Scene {
public:
    // The parameter shares its name with the member and has been moved from by the time ages and
    // visible are sized, so both read this->markers. That works because markers is declared before
    // them and is therefore initialised first.
    explicit Scene(std::vector<Vec3f> markers, float noise = 0.0002f)
        : markers(std::move(markers)), noise(noise), ages(this->markers.size(), 0), visible(this->markers.size(), true)
    {
        for (std::size_t i = 0; i < this->markers.size(); ++i)
            ids.push_back(static_cast<int>(i) + 1);
    }

    // One frame at the current motion pose; every visible marker ages by one afterwards.
    std::vector<Point3D> Frame()
    {
        std::normal_distribution<float> jitter(0.0f, noise);
        const Eigen::Isometry3f pose = Motion(frame);
        std::vector<Point3D> points;
        for (std::size_t i = 0; i < markers.size(); ++i) {
            // Hidden markers leave no gap in the output, so an index into the points is not a
            // marker index. Step has to walk both lists in the same order.
            if (!visible[i])
                continue;
            Vec3f p = pose * markers[i];
            // Without noise nothing is drawn from the generator and the positions are exact up to
            // float rounding, which is why the tests of ages and stop rules pass 0.
            if (noise > 0.0f)
                p += Vec3f(jitter(rng), jitter(rng), jitter(rng));
            Point3D point;
            point.position = {p.x(), p.y(), p.z(), 1.0f};
            point.id = ids[i];
            point.age = ages[i];
            point.epipolarDistance = 0.25f;
            points.push_back(point);
        }
        return points;
    }

    // Steps the trainer once and carries the ids and ages it rewrote into the next frame.
    void Step(ModelTrainer& trainer)
    {
        std::vector<Point3D> points = Frame();
        trainer.Step(points, 100.0 + frame * kFrameSeconds);
        // k counts visible markers only and so follows the compact list from Frame. With marker 0
        // hidden, marker 1 reads points[0]. This relies on the trainer leaving the order and
        // number of points as they were.
        std::size_t k = 0;
        for (std::size_t i = 0; i < markers.size(); ++i) {
            if (!visible[i]) {
                // A hidden marker keeps its id but starts again at age 0, so when it returns it
                // has to grow old again like a new point.
                ages[i] = 0;
                continue;
            }
            ids[i] = points[k].id;
            // The age is advanced from what the trainer wrote back, not from the old value, so an
            // age changed by the trainer persists into later frames.
            ages[i] = points[k].age + 1;
            ++k;
        }
        ++frame;
    }

    void Run(ModelTrainer& trainer, int frames)
    {
        for (int i = 0; i < frames; ++i)
            Step(trainer);
    }

    std::vector<Vec3f> markers;
    float noise;
    std::vector<int> ids;
    std::vector<int> ages;
    std::vector<bool> visible;
    int frame = 0;
    std::mt19937 rng{7};
};

// Valid only for the ids given at construction, where id 1 is index 0. Rigid motion keeps
// distances, so the untransformed markers serve as truth at every frame: ids 2 and 3 of
// Constellation are 0.1 m apart.
float TrueDistance(const std::vector<Vec3f>& markers, int idA, int idB)
{
    return (markers[static_cast<std::size_t>(idA - 1)] - markers[static_cast<std::size_t>(idB - 1)]).norm();
}

// Looks a model point up by id because its row can move when other points are pruned. Returns null
// when the id is not in the model, which some tests expect.
const ModelTrainer::ModelPoint* ModelPointOf(const ModelTrainer& trainer, int id)
{
    for (const ModelTrainer::ModelPoint& p : trainer.ModelPoints()) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

TEST(ModelTrainerTest, LearnsTheConstellationFromAMovingTarget)
{
    const std::vector<Vec3f> markers = Constellation();
    Scene scene(markers);
    ModelTrainer trainer;
    scene.Run(trainer, 120);

    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
    EXPECT_TRUE(trainer.IsLearning());
    ASSERT_EQ(trainer.ModelPoints().size(), 5u);
    const auto edges = trainer.EdgeTable();
    for (std::size_t i = 0; i < 5; ++i) {
        // The diagonal holds -1, the same value that marks a pair without a usable distance.
        EXPECT_FLOAT_EQ(edges[i][i], -1.0f);
        for (std::size_t k = 0; k < 5; ++k) {
            if (i == k)
                continue;
            // Rows are translated to marker ids before comparing, so the check does not depend on
            // the order in which points entered the model.
            const int a = trainer.ModelPoints()[i].id;
            const int b = trainer.ModelPoints()[k].id;
            const float truth = TrueDistance(markers, a, b);
            // The averaged edge is held to 0.5 mm, while the distance between the two model
            // positions below may be off by 1 mm.
            EXPECT_NEAR(edges[i][k], truth, 5e-4f) << a << "-" << b;
            EXPECT_NEAR((trainer.ModelPoints()[i].position - trainer.ModelPoints()[k].position).norm(), truth, 1e-3f);
        }
    }

    // The pose maps the newest frame onto the model, and the record says so.
    Kestrix::TrainingData record;
    trainer.FillRecord(record);
    EXPECT_EQ(record.status, 0);
    ASSERT_EQ(record.model.points.size(), 5u);
    EXPECT_TRUE(record.model.name.empty());
    ASSERT_EQ(record.model.edges.size(), 5u);
    ASSERT_EQ(record.points.size(), 5u);
    ASSERT_EQ(record.measuredIndexOfModelPoint.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        // The index leads from a model point to its measurement in the newest frame. It is checked
        // for a negative value before it is used as a subscript.
        const int measured = record.measuredIndexOfModelPoint[k];
        ASSERT_GE(measured, 0);
        const auto& p = record.points[static_cast<std::size_t>(measured)];
        EXPECT_EQ(p.id, trainer.ModelPoints()[k].id);
        // This is the epipolarDistance set in Frame. 0.25 is exact in both float and double, so
        // the widened value can be compared for equality.
        EXPECT_DOUBLE_EQ(p.stereoError, 0.25);
        const Vec3f inModel = TransformPoint(record.pose, Vec3f(p.position[0], p.position[1], p.position[2]));
        EXPECT_NEAR((inModel - trainer.ModelPoints()[k].position).norm(), 0.0f, 2e-3f);
    }
    // The prediction reached the detector's input.
    EXPECT_EQ(trainer.PredictedPoints().size(), 5u);
}

TEST(ModelTrainerTest, PointsEnterAtAgeTenAndContributeOnlyWhenOlder)
{
    Scene scene(Constellation(), 0.0f);
    ModelTrainer trainer;
    // A marker's first frame carries age 0, so age 10 arrives only with the eleventh frame.
    scene.Run(trainer, 10);  // ages 0..9
    EXPECT_TRUE(trainer.ModelPoints().empty());
    scene.Step(trainer);  // age 10
    ASSERT_EQ(trainer.ModelPoints().size(), 5u);
    EXPECT_TRUE(trainer.DataPoints().empty());
    for (const auto& p : trainer.ModelPoints())
        EXPECT_EQ(p.age, 1);
    scene.Step(trainer);  // age 11: observed and reported
    EXPECT_EQ(trainer.DataPoints().size(), 5u);
    EXPECT_EQ(trainer.ModelPoints()[0].age, 2);

    // Points first seen older than 10 never pass the entry age.
    Scene late(Constellation(), 0.0f);
    // Entry takes the exact age 10, not 10 or more. These markers are first shown at 11 and only
    // grow older, so 30 frames add none of them.
    for (int& age : late.ages)
        age = 11;
    ModelTrainer other;
    late.Run(other, 30);
    EXPECT_TRUE(other.ModelPoints().empty());
}

TEST(ModelTrainerTest, PointsVanishingYoungArePrunedOlderOnesKept)
{
    std::vector<Vec3f> markers = Constellation();
    markers.push_back(Vec3f(0.1f, 0.05f, 0.04f));  // id 6, shown from frame 20 on
    markers.push_back(Vec3f(-0.04f, 0.08f, 0.03f));  // id 7, shown from frame 20 on
    Scene scene(markers, 0.0f);
    // While hidden, the two markers stay at age 0, so their first visible frame is an ordinary
    // first sighting.
    scene.visible[5] = scene.visible[6] = false;
    ModelTrainer trainer;
    scene.Run(trainer, 20);
    ASSERT_EQ(trainer.ModelPoints().size(), 5u);

    scene.visible[5] = scene.visible[6] = true;
    // The 15 frames show ages 0 to 14. Both points enter at 10 and are still young when one of
    // them disappears.
    scene.Run(trainer, 15);  // both reach age 14
    ASSERT_EQ(trainer.ModelPoints().size(), 7u);
    scene.visible[5] = false;  // id 6 vanishes young
    // By now id 6 has been pruned, while id 7 has been shown up to age 24. The test thus places
    // the pruning limit between 14 and 24 without fixing its exact value.
    scene.Run(trainer, 10);  // id 7 reaches age 24
    EXPECT_EQ(trainer.ModelPoints().size(), 6u);
    EXPECT_EQ(ModelPointOf(trainer, 6), nullptr);
    scene.visible[6] = false;  // id 7 vanishes old
    scene.Run(trainer, 3);
    EXPECT_EQ(trainer.ModelPoints().size(), 6u);
    EXPECT_NE(ModelPointOf(trainer, 7), nullptr);
    // The table shrank with the rows: the remaining edges are still the right pairs.
    const auto edges = trainer.EdgeTable();
    for (std::size_t i = 0; i < edges.size(); ++i)
        for (std::size_t k = 0; k < edges.size(); ++k) {
            if (i != k) {
                EXPECT_NEAR(edges[i][k],
                            TrueDistance(markers, trainer.ModelPoints()[i].id, trainer.ModelPoints()[k].id), 1e-4f);
            }
        }
}

TEST(ModelTrainerTest, PairsThatBreakLoseTheirStatistic)
{
    struct Case {
        const char* name;
        bool drift;  // marker 5 slides away; otherwise it sits 1.2 m from the rest
    };
    for (const Case& c : {Case{"drift", true}, Case{"far", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<Vec3f> markers = Constellation();
        // Moved this way, marker 5 is at least 1.12 m from each of the others from the first frame
        // on, so its pairs are too long from the start rather than broken later.
        if (!c.drift)
            markers[4] = Vec3f(1.2f, 0.0f, 0.0f);
        Scene scene(markers, 0.0f);
        ModelTrainer trainer;
        scene.Run(trainer, 20);
        if (c.drift) {
            for (int i = 0; i < 60; ++i) {
                // Sixty steps of 2 mm add up to 12 cm, after 20 frames in which the pairs had
                // their original lengths.
                scene.markers[4] += Vec3f(0.002f, 0.0f, 0.0f);
                scene.Step(trainer);
            }
        }
        ASSERT_EQ(trainer.ModelPoints().size(), 5u);
        for (int other = 1; other <= 4; ++other) {
            EXPECT_EQ(trainer.Pair(5, other), nullptr) << other;
            // Walks the ring 1-2, 2-3, 3-4, 4-1 to show that the pairs among the steady markers
            // survive.
            EXPECT_NE(trainer.Pair(other, other == 4 ? 1 : other + 1), nullptr) << other;
        }
        const auto edges = trainer.EdgeTable();
        // Row 4 is taken to be id 5, which relies on the five points having entered together in
        // marker order.
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_FLOAT_EQ(edges[4][k], -1.0f);
    }
}

TEST(ModelTrainerTest, LostPoseStopsLearningOnTheFifthFrame)
{
    std::vector<Vec3f> markers = Constellation();
    markers.push_back(Vec3f(0.1f, 0.05f, 0.04f));  // id 6, appears after the stop
    Scene scene(markers, 0.0f);
    scene.visible[5] = false;
    ModelTrainer trainer;
    scene.Run(trainer, 30);
    ASSERT_EQ(trainer.ModelPoints().size(), 5u);

    // Two points are too few for a pose; the rows are old enough to be kept.
    scene.visible[2] = scene.visible[3] = scene.visible[4] = false;
    // Four frames without a pose are tolerated; the fifth, stepped separately below, ends
    // learning.
    scene.Run(trainer, 4);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
    scene.Step(trainer);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::StoppedNoPose);
    EXPECT_FALSE(trainer.IsLearning());

    // Stopped for good: the status stays and new points are not taken.
    scene.visible.assign(markers.size(), true);
    // Twenty frames take id 6 past the entry age, so its absence from the model shows that
    // learning has stopped, not that the point is too young.
    scene.Run(trainer, 20);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::StoppedNoPose);
    EXPECT_EQ(trainer.ModelPoints().size(), 5u);
    Kestrix::TrainingData record;
    trainer.FillRecord(record);
    EXPECT_EQ(record.status, 1);

    // Init is the way back from a stop: it clears the model as well as the status.
    trainer.Init();
    EXPECT_TRUE(trainer.IsLearning());
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
    EXPECT_TRUE(trainer.ModelPoints().empty());
}

TEST(ModelTrainerTest, ModelOfOneHundredAndOnePointsStopsGrowing)
{
    std::vector<Vec3f> grid;
    // Ten points per row at 2 cm spacing, with heights cycling through seven 3 mm steps so that
    // the grid is not flat. Point 100 starts the eleventh row at (0, 0.2, 0.006).
    for (int i = 0; i < 101; ++i)
        grid.push_back(Vec3f(0.02f * static_cast<float>(i % 10), 0.02f * static_cast<float>(i / 10),
                             0.003f * static_cast<float>(i % 7)));
    Scene scene(grid, 0.0f);
    ModelTrainer trainer;
    // All 101 points reach age 10 in the eleventh frame and enter together. The size is acted on
    // only in the following step, so the status still reads Learning here.
    scene.Run(trainer, 11);
    ASSERT_EQ(trainer.ModelPoints().size(), 101u);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
    scene.Step(trainer);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::StoppedModelFull);
    EXPECT_FALSE(trainer.IsLearning());
}

TEST(ModelTrainerTest, YoungPointAtALostModelPointTakesItsId)
{
    Scene scene(Constellation(), 0.0f);
    ModelTrainer trainer;
    scene.Run(trainer, 30);
    // Copied as a number before the next step, which changes the model point's age.
    const int modelAge = ModelPointOf(trainer, 3)->age;

    // The detector loses marker 3 and finds it again under a fresh id.
    scene.ids[2] = 500;
    scene.ages[2] = 0;
    scene.Step(trainer);
    EXPECT_EQ(scene.ids[2], 3);
    // The trainer writes back the model age plus 11 and Step adds the last 1. A model age of 20
    // would return as 31 and be carried on as 32.
    EXPECT_EQ(scene.ages[2], modelAge + 11 + 1);
    EXPECT_EQ(trainer.ModelPoints().size(), 5u);
    scene.Run(trainer, 5);
    EXPECT_EQ(trainer.ModelPoints().size(), 5u);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
}

TEST(ModelTrainerTest, APointWithoutAFinitePositionIsNotLearntFrom)
{
    std::vector<Vec3f> markers = Constellation();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rotation mixes the coordinates, so one NaN here makes the whole measured position NaN.
    markers.push_back(Vec3f(nan, 0.0f, 0.0f));
    Scene scene(markers, 0.0f);
    ModelTrainer trainer;
    // Forty frames carry the point well past the entry age, so only its position can keep it out
    // of the model.
    scene.Run(trainer, 40);
    EXPECT_EQ(trainer.GetStatus(), ModelTrainer::Learning);
    ASSERT_EQ(trainer.ModelPoints().size(), 5u);
    EXPECT_EQ(ModelPointOf(trainer, 6), nullptr);
    for (const auto& row : trainer.EdgeTable())
        for (float edge : row)
            EXPECT_TRUE(std::isfinite(edge));
    for (float v : trainer.Pose())
        EXPECT_TRUE(std::isfinite(v));
}

TEST(ModelTrainerTest, RefineRecoversAKnownPose)
{
    const std::vector<Vec3f> model = Constellation();
    const Eigen::Isometry3f toTracker = Motion(40);
    std::vector<Vec3f> measured;
    for (const Vec3f& p : model)
        measured.push_back(toTracker * p);
    const std::vector<double> weights(model.size(), 121.0);
    // The fit starts from identity although the true pose is 0.4 rad and about 1.5 m away. It must
    // return the inverse of toTracker, since it maps measured points back onto the model.
    const PoseMatrix pose = ModelTrainer::Refine(measured, model, weights, IdentityPose());
    for (std::size_t k = 0; k < model.size(); ++k)
        EXPECT_NEAR((TransformPoint(pose, measured[k]) - model[k]).norm(), 0.0f, 1e-4f) << k;
}

class ModelTrainerSaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The random folder name gives each test its own database, so names saved by one cannot be
        // refused in another.
        folder = (fs::temp_directory_path() / fs::unique_path("vlx-mt-%%%%-%%%%")).string();
        fs::create_directories(folder);
        ASSERT_TRUE(store.Open(folder + "/models.db"));
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        // The error_code overload does not throw, so a folder that cannot be removed does not fail
        // the test.
        fs::remove_all(folder, ignored);
    }

    std::string folder;
    Kestrix::ModelStore store;
    std::mutex modelLock;
};

TEST_F(ModelTrainerSaveTest, SavesACentredModelWithTheLearntEdges)
{
    struct Case {
        std::size_t points;
        int pointsToMatch;
    };
    const std::vector<Vec3f> all = {Vec3f(0.0f, 0.0f, 0.0f),    Vec3f(0.08f, 0.0f, 0.0f),  Vec3f(0.0f, 0.06f, 0.0f),
                                    Vec3f(0.03f, 0.02f, 0.05f), Vec3f(0.07f, 0.09f, 0.02f), Vec3f(0.1f, 0.05f, 0.04f),
                                    Vec3f(-0.04f, 0.08f, 0.03f)};
    for (const Case& c : {Case{4, 4}, Case{7, 5}}) {
        SCOPED_TRACE(c.points);
        const std::vector<Vec3f> markers(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.points));
        Scene scene(markers);
        ModelTrainer trainer;
        scene.Run(trainer, 40);
        // The name differs per case because both cases share one store and a taken name is
        // refused.
        const std::string name = "trained" + std::to_string(c.points);
        ASSERT_TRUE(trainer.Save(name, store, modelLock));

        const Kestrix::StoredModel* saved = store.Find(name);
        ASSERT_NE(saved, nullptr);
        EXPECT_FALSE(saved->status);
        // The reserved field carries the number of points to match: all 4 of a four-point model,
        // but 5 of a seven-point one.
        EXPECT_EQ(saved->reserved, c.pointsToMatch);
        EXPECT_EQ(saved->uuid.size(), 36u);
        const Kestrix::ModelData data = Kestrix::ModelStore::ToModelData(*saved);
        EXPECT_TRUE(Kestrix::ModelStore::IsValid(data));
        ASSERT_EQ(data.points.size(), c.points);
        Vec3f centroid = Vec3f::Zero();
        for (const auto& p : data.points)
            centroid += Vec3f(p[0], p[1], p[2]);
        // This is the sum of the positions, not their mean, so for seven points the mean must lie
        // within about 1.4 micrometres of the origin.
        EXPECT_NEAR(centroid.norm(), 0.0f, 1e-5f);
        const auto edges = trainer.EdgeTable();
        for (std::size_t i = 0; i < c.points; ++i)
            for (std::size_t k = 0; k < c.points; ++k) {
                // Stored edges must equal the learnt table, including the -1 diagonal, which is
                // compared before the skip below. This also shows that saving keeps the row order.
                EXPECT_FLOAT_EQ(data.edges[i][k], edges[i][k]);
                if (i == k)
                    continue;
                const Vec3f a(data.points[i][0], data.points[i][1], data.points[i][2]);
                const Vec3f b(data.points[k][0], data.points[k][1], data.points[k][2]);
                EXPECT_NEAR(data.edges[i][k], (a - b).norm(), 1e-3f);
            }

        // A second save under the same name is refused; saving does not stop training.
        EXPECT_FALSE(trainer.Save(name, store, modelLock));
        EXPECT_TRUE(trainer.IsLearning());
    }
    // The saved models survive a reload of the database.
    Kestrix::ModelStore reloaded;
    // A separate store reads the file while the first is still open, so the models must already
    // have been written out.
    ASSERT_TRUE(reloaded.Open(folder + "/models.db"));
    EXPECT_NE(reloaded.Find("trained7"), nullptr);
}

TEST_F(ModelTrainerSaveTest, FewerThanThreePointsAreNotSaved)
{
    Scene scene({Vec3f(0.0f, 0.0f, 0.0f), Vec3f(0.05f, 0.0f, 0.0f)}, 0.0f);
    ModelTrainer trainer;
    EXPECT_FALSE(trainer.Save("empty", store, modelLock));
    scene.Run(trainer, 20);
    // Confirms that both points were learnt, so the refusal below is due to their number and not
    // to an empty model.
    ASSERT_EQ(trainer.ModelPoints().size(), 2u);
    EXPECT_FALSE(trainer.Save("two", store, modelLock));
    // A refused save must leave no entry behind under either name.
    EXPECT_TRUE(store.ListNames().empty());
}

}  // namespace
