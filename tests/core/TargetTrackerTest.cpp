/*
 * Checks how a tracker finds known point models among measured 3D points. The helpers build a
 * model with its edge lengths, carry its points through a chosen pose and number them, so a test
 * knows beforehand which pose, ids and assignments have to come back. The tests hand models to the
 * tracker first and then drive it at two levels: a search from one seed point, or whole steps that
 * also cover continuing by id, smoothing and free points. Tracker state carries over from step to
 * step, so the order and times of the steps within a test matter.
 */
#include "core/TargetTracker.h"

#include <cmath>
#include <fstream>
#include <vector>

#include <Eigen/Geometry>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "acquisition/SettingsStore.h"
#include "core/Clock.h"

namespace {

using Kestrix::StoredModel;

// An active model with every edge filled in from the points.
StoredModel MakeModel(const std::string& name, const std::vector<Vec3f>& points)
{
    // Distances come from the same points that are stored, so the edge matrix cannot disagree with
    // the geometry. Two models with the same name also share a uuid.
    StoredModel model;
    model.name = name;
    model.uuid = name + "-uuid";
    model.status = true;
    const int n = static_cast<int>(points.size());
    for (const Vec3f& p : points)
        model.points.push_back({p.x(), p.y(), p.z(), 1.0f});
    model.edgeMatrix.size = n;
    // The -1 survives only on the diagonal, because the loops below skip j == k. A distance can
    // never be negative, so the marker cannot be mistaken for an edge.
    model.edgeMatrix.flat.assign(static_cast<std::size_t>(n) * n, -1.0f);
    // The matrix is symmetric, so reading it by rows or by columns gives the same edges.
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
            if (j != k)
                model.edgeMatrix.flat[k * n + j] = (points[j] - points[k]).norm();
    return model;
}

PoseMatrix MakePose(float angle, const Vec3f& axis, const Vec3f& t)
{
    // AngleAxisf expects a unit axis and does not normalise it itself. Callers may therefore pass
    // axes such as (1, -1, 2), but not a zero vector.
    const Eigen::Matrix3f r = Eigen::AngleAxisf(angle, axis.normalized()).toRotationMatrix();
    // The matrix is row-major: rotation entry (i, j) lands at i * 4 + j, which puts the x
    // translation at index 3. The filter test reads pose[3] for that reason.
    PoseMatrix pose = IdentityPose();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            pose[i * 4 + j] = r(i, j);
    SetPoseTranslation(pose, t);
    return pose;
}

Point3D MakePoint(const Vec3f& p, int id)
{
    Point3D point;
    point.position = {p.x(), p.y(), p.z(), 1.0f};
    point.id = id;
    // The free-point check in the recognition test expects this 0.25 back as the stereo error, so
    // the two values must change together.
    point.epipolarDistance = 0.25f;
    return point;
}

// The given model points carried by pose, ids firstId, firstId + 1, ...
std::vector<Point3D> Observe(const std::vector<Vec3f>& model, const PoseMatrix& pose, int firstId,
                             const std::vector<int>& which = {})
{
    std::vector<Point3D> points;
    // An empty selection means the whole model, so this helper cannot produce an empty frame; the
    // filter test uses its own empty vector for that.
    if (which.empty()) {
        for (std::size_t i = 0; i < model.size(); ++i)
            points.push_back(MakePoint(TransformPoint(pose, model[i]), firstId + static_cast<int>(i)));
    } else {
        // Ids follow the model index, not the position in the result. Selecting {1, 2, 4} with
        // firstId 0 gives ids 1, 2 and 4, the same ids those points had in a full observation,
        // which is what lets a test simulate kept ids.
        for (int i : which)
            points.push_back(MakePoint(TransformPoint(pose, model[i]), firstId + i));
    }
    return points;
}

// One absolute tolerance covers rotation entries and translations alike, so 1e-4 means 0.1 mm for
// the translation part.
void ExpectPoseNear(const PoseMatrix& a, const PoseMatrix& b, float tolerance)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a[i], b[i], tolerance) << "entry " << i;
}

// Edges all different by more than the 3 mm window.
const std::vector<Vec3f> kFour{{0, 0, 0}, {0.08f, 0, 0}, {0.0f, 0.11f, 0.0f}, {0.03f, 0.05f, 0.06f}};
const std::vector<Vec3f> kFive{{0, 0, 0}, {0.09f, 0, 0}, {0.0f, 0.12f, 0.0f}, {0.04f, 0.03f, 0.07f}, {-0.05f, 0.07f, 0.02f}};
const std::vector<Vec3f> kThree{{0, 0, 0}, {0.07f, 0, 0}, {0.02f, 0.1f, 0.0f}};

// Six points whose 15 edges differ pairwise by at least 7.5 mm, so that no
// vote can go to a wrong pair; the smaller sets are its first points.
const std::vector<Vec3f> kSeparated{{0, 0, 0}, {-0.04f, -0.09f, 0}, {-0.06f, 0.06f, -0.09f},
                                    {0.08f, 0.07f, 0.11f}, {-0.09f, -0.11f, 0}, {-0.01f, -0.11f, 0.02f}};
std::vector<Vec3f> FirstOf(int n)
{
    // There is no bounds check, so n must not exceed the six points of the set. Taking a prefix
    // keeps the model point numbers the same in each size.
    return std::vector<Vec3f>(kSeparated.begin(), kSeparated.begin() + n);
}

// A plug-in without cameras or frames that notes when the detector polled it.
class ClockPlugin : public Kestrix::ICameraPlugin {
public:
    void Configure(const Kestrix::PluginNode&) override {}
    std::string Category() const override { return kCategory; }
    bool IsReady() override { return true; }
    void ReleaseCameras() override {}
    void Pause() override {}
    bool IsWaiting() override { return false; }
    void Idle() override {}
    int GetStatus() override { return 0; }
    // Returning false makes the detector keep the points it already has. The recorded time marks a
    // moment inside the step, after its start and before poses are stored.
    bool HasNewFrame() override
    {
        polledAt = Mox::NowSeconds();
        return false;
    }
    void GetImages(Kestrix::ImageMap&) override {}
    void GetFrames(Kestrix::FrameMap&) override {}
    std::string GetLoggerName() override { return "clock"; }
    void SetLogger(Poco::Logger&) override {}
    int64_t GetImageWidth() override { return 640; }
    int64_t GetImageHeight() override { return 480; }
    double GetModelValue() override { return 1.0; }
    void SetImageTransfer(const std::string&, bool) override {}
    void SetImageTransferByIndex(uint64_t, bool) override {}
    int GetCameraCount() override { return 0; }
    int GetImageSourceCount() override { return 0; }
    void GetCameraSets(std::vector<Kestrix::CameraSetRecord>&) override {}
    int GetCameraName(uint64_t, std::string&) override { return -1; }
    double GetFramerate() override { return 60.0; }
    int SetFramerate(double) override { return 0; }
    void GetSupportedFramerates(std::vector<double>&) override {}
    float GetExposure() override { return 0.01f; }
    int SetExposure(double) override { return 0; }
    void GetExposureRange(Kestrix::ExposureRange&) override {}
    double GetCameraParameter() override { return 0.0; }

    // Negative until the first poll, so a test can tell that the detector never asked for a frame.
    double polledAt = -1.0;
};

}  // namespace

TEST(TargetTracker, PreparationBuildsThePairWindow)
{
    // Two-point models give single pairs at chosen distances.
    std::vector<StoredModel> models;
    // The first eight keys sit 0.1 mm inside or outside a window edge: 0.0969 and 0.1031 fall just
    // outside the window around 0.10, 0.0971 and 0.1029 just inside, and the next four do the same
    // around 0.04.
    const float keys[] = {0.0969f, 0.0971f, 0.1029f, 0.1031f, 0.0379f, 0.0381f, 0.0419f, 0.0421f, 0.002f};
    for (float key : keys)
        models.push_back(MakeModel("pair", {{0, 0, 0}, {key, 0, 0}}));
    TargetTracker tracker;
    tracker.InitModels(models);

    // The longest edge plus the default mismatch of 3 mm: 0.1031 + 0.003 = 0.1061. For the lower
    // limit, 0.002 - 0.003 would be negative, so it is held at 0.003.
    EXPECT_FLOAT_EQ(tracker.MaxPairDistance(), 0.1031f + 0.003f);
    // The smallest edge minus the mismatch, but not below the mismatch.
    EXPECT_FLOAT_EQ(tracker.MinPairDistance(), 0.003f);
    // The 2 mm edge is below the maximum mismatch and gets no pair entry.
    EXPECT_EQ(tracker.PairIndex().size(), 8u);
    // Ascending order is what allows a window to be returned as one contiguous index range.
    for (std::size_t i = 1; i < tracker.PairIndex().size(); ++i)
        EXPECT_LE(tracker.PairIndex()[i - 1].distance, tracker.PairIndex()[i].distance);

    struct Case {
        float d;
        std::vector<float> expected;
    };
    // The window narrows for short distances: it reaches 3 mm to each side at 0.10 but only 2 mm
    // at 0.04. A fixed 3 mm would also let in 0.0379 and 0.0421.
    const Case cases[] = {
        {0.10f, {0.0971f, 0.1029f}},  // [0.097, 0.103)
        {0.04f, {0.0381f, 0.0419f}},  // [0.038, 0.042)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d);
        // The range is half-open: second is one past the last entry, and equal indices would mean
        // an empty window.
        const auto window = tracker.PairWindow(c.d);
        std::vector<float> found;
        for (std::size_t e = window.first; e < window.second; ++e)
            found.push_back(tracker.PairIndex()[e].distance);
        // Vector comparison is exact, without float tolerance, and covers the number and order of
        // the entries too.
        EXPECT_EQ(found, c.expected);
    }
}

TEST(TargetTracker, PreparationFlagsCollinearModels)
{
    TargetTracker tracker;
    // The third point lies 4 mm off a 200 mm line and the model must still count as collinear, so
    // the test covers the tolerance and not just perfect lines.
    tracker.InitModels({MakeModel("line", {{0, 0, 0}, {0.05f, 0, 0}, {0.11f, 0.004f, 0}, {0.2f, 0, 0}}),
                        MakeModel("four", kFour)});
    ASSERT_EQ(tracker.TargetCount(), 2);
    EXPECT_TRUE(tracker.Models()[0].collinear);
    EXPECT_FALSE(tracker.Models()[1].collinear);
    // One vote slot for each of the four model points.
    EXPECT_EQ(tracker.Targets()[1].votes.size(), 4u);
}

TEST(TargetTracker, ModelpointsToMatchBelowFourIsIgnored)
{
    TargetTracker tracker;
    // A rejected value must leave the old one in place: 5 is the default and is still there after
    // the attempt with 3.
    EXPECT_FALSE(tracker.SetModelpointsToMatch(3));
    EXPECT_EQ(tracker.ModelpointsToMatch(), 5);
    EXPECT_TRUE(tracker.SetModelpointsToMatch(4));
    EXPECT_EQ(tracker.ModelpointsToMatch(), 4);
    EXPECT_FALSE(tracker.SetMaximumMismatch(0.0f));
    // NaN fails each ordered comparison, so a check that only rejects values <= 0 would let it
    // through.
    EXPECT_FALSE(tracker.SetMaximumMismatch(std::nanf("")));
    EXPECT_FLOAT_EQ(tracker.MaximumMismatch(), 0.003f);
}

TEST(TargetTracker, SeedsVoteOnlyForTheirLowerNumberedModelPoint)
{
    // Each point of a model collects votes only from its higher-numbered
    // partners, so with three votes needed a 4-point model is found only from
    // its point 0; three-point matching also accepts point 1 (two votes).
    // Larger models need three votes either way.
    struct Case {
        const char* name;
        int points;
        bool threePoint;
        std::vector<bool> foundFromSeed;  // by model point
    };
    // Votes equal the number of higher-numbered partners. In a 3-point model, point 0 has partners
    // 1 and 2, hence two votes, and is found only with three-point matching. In a 5-point model
    // without it, point 1 still gets three votes from 2, 3 and 4, while point 2 gets two and
    // fails.
    const Case cases[] = {
        {"4 points", 4, false, {true, false, false, false}},
        {"4 points, three-point matching", 4, true, {true, true, false, false}},
        {"3 points", 3, false, {false, false, false}},
        {"3 points, three-point matching", 3, true, {true, false, false}},
        {"5 points", 5, false, {true, true, false, false, false}},
        {"5 points, three-point matching", 5, true, {true, true, true, false, false}},
        {"6 points, three-point matching", 6, true, {true, true, true, false, false, false}},
    };
    const PoseMatrix pose = MakePose(0.8f, {1, -1, 2}, {0.2f, -0.1f, 1.7f});
    for (const Case& c : cases) {
        const std::vector<Vec3f> model = FirstOf(c.points);
        // The number of model points to match stays at its default of 5, and models with three or
        // four points must be found all the same.
        TargetTracker tracker;
        tracker.InitModels({MakeModel("m", model)});
        tracker.SetThreePointMatching(c.threePoint);
        for (std::size_t seed = 0; seed < model.size(); ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            // The search writes assignments into the points, so each seed starts from a fresh set.
            // Observe keeps model order, which makes the seed index equal to the model point
            // number.
            std::vector<Point3D> points = Observe(model, pose, 0);
            EXPECT_EQ(tracker.SearchFromSeed(points, static_cast<int>(seed)), c.foundFromSeed[seed]);
            // The match is read only after a success, because the tracker is shared by the seeds
            // of a case and may hold the result of an earlier one.
            if (c.foundFromSeed[seed]) {
                EXPECT_EQ(tracker.Match(0).correspondences.size(), model.size());
                ExpectPoseNear(tracker.Match(0).pose, pose, 1e-4f);
            }
        }
    }
}

TEST(TargetTracker, StepWithTheDetectorStoresPosesAtTheTimeTheyArePushed)
{
    // The detector keeps its points when no frame set is ready, so the target
    // is recognised on points put there directly; its pose enters the history
    // with the clock read after the detector ran, not at the start of the step.
    ClockPlugin plugin;
    PointDetector detector(boost::filesystem::temp_directory_path().string(), &plugin);
    const PoseMatrix pose = MakePose(0.4f, {0, 1, 0}, {0.1f, 0.0f, 1.3f});
    detector.Points() = Observe(kFive, pose, 10);

    TargetTracker tracker;
    tracker.InitModels({MakeModel("five", kFive)});
    // Without smoothing the pose of a single step is the fitted one, which keeps this test
    // independent of filter state.
    tracker.EnableFiltering(false);
    tracker.Step(detector);
    ASSERT_TRUE(tracker.IsVisible(0));
    // Without this check an unpolled plug-in would leave -1, and the lower bound below would hold
    // for any time.
    ASSERT_GT(plugin.polledAt, 0.0);
    // After a single push the test expects the entry in slot 2 of the history.
    const double pushed = tracker.Targets()[0].poseHistory.Slots()[2].time;
    // A time taken at the start of the step would lie before the poll and fail here.
    EXPECT_GE(pushed, plugin.polledAt);
    EXPECT_LE(pushed, Mox::NowSeconds());
}

TEST(TargetTracker, StepRecognisesTargetsAndReportsFreePoints)
{
    TargetTracker tracker;
    tracker.InitModels({MakeModel("five", kFive), MakeModel("four", kFour)});
    tracker.EnableFiltering(false);
    const PoseMatrix poseFive = MakePose(0.5f, {0, 0, 1}, {-0.3f, 0, 1.5f});
    const PoseMatrix poseFour = MakePose(-1.2f, {1, 1, 0}, {0.35f, 0.1f, 1.4f});

    // Each insertion goes right behind the first point, so the order becomes 20, 44, 43, 42, 41,
    // 40, 21, 22, 23, 99, 98. The targets are interleaved and one is reversed, so a match cannot
    // lean on input order.
    std::vector<Point3D> points = Observe(kFour, poseFour, 20);
    for (const Point3D& p : Observe(kFive, poseFive, 40))
        points.insert(points.begin() + 1, p);
    points.push_back(MakePoint({0.0f, 0.5f, 1.0f}, 99));
    points.push_back(MakePoint({0.1f, -0.5f, 1.2f}, 98));

    // The two times differ on purpose for the check below: the frame time must be the first of
    // them, 12.5.
    tracker.Step(points, 12.5, 100.0);
    ASSERT_TRUE(tracker.IsVisible(0));
    ASSERT_TRUE(tracker.IsVisible(1));
    ExpectPoseNear(tracker.Match(0).pose, poseFive, 1e-4f);
    ExpectPoseNear(tracker.Match(1).pose, poseFour, 1e-4f);
    EXPECT_DOUBLE_EQ(tracker.FrameTime(), 12.5);
    // Four plus five target points and two strays; the count includes points that belong to no
    // target.
    EXPECT_EQ(tracker.MeasuredPointCount(), 11);
    EXPECT_GE(tracker.StepTime(), 0.0);

    // Free points keep their input order, so 99 comes before 98.
    ASSERT_EQ(tracker.FreePoints().size(), 2u);
    EXPECT_EQ(tracker.FreePoints()[0].id, 99);
    EXPECT_EQ(tracker.FreePoints()[1].id, 98);
    EXPECT_DOUBLE_EQ(tracker.FreePoints()[0].stereoError, 0.25);

    const std::vector<Kestrix::TargetPose> poses = tracker.TargetPoses(points);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0].name, "five");
    EXPECT_EQ(poses[0].uuid, "five-uuid");
    ASSERT_EQ(poses[0].points.size(), 5u);
    int modelPoint = 0;
    // Entries come in ascending model point order although the points were passed in reverse, and
    // id minus 40 gives the model point.
    for (const auto& entry : poses[0].points) {
        EXPECT_EQ(entry.first, modelPoint);
        EXPECT_EQ(entry.second.id, 40 + modelPoint);
        ++modelPoint;
    }
    for (const Point3D& p : points) {
        if (p.id >= 40 && p.id < 45) {
            EXPECT_EQ(p.assignedTarget, 0);
            EXPECT_EQ(p.assignedModelPoint, p.id - 40);
        } else if (p.id >= 20 && p.id < 24) {
            EXPECT_EQ(p.assignedTarget, 1);
        } else {
            EXPECT_EQ(p.assignedTarget, -1);
        }
    }
}

TEST(TargetTracker, ContinuesATargetWithThreeKeptIds)
{
    // Five points are needed to find the model, three kept ids continue it.
    TargetTracker tracker;
    tracker.InitModels({MakeModel("five", kFive)});
    tracker.EnableFiltering(false);
    const PoseMatrix first = MakePose(0.2f, {1, 0, 0}, {0, 0, 1.5f});
    // A small motion between the frames, 0.05 rad and 4 mm, so a pose left over from the first
    // frame would miss the 1e-4 tolerance.
    const PoseMatrix second = MakePose(0.25f, {1, 0, 0}, {0.004f, 0, 1.5f});

    std::vector<Point3D> points = Observe(kFive, first, 0);
    tracker.Step(points, 1.0, 1.0);
    ASSERT_TRUE(tracker.IsVisible(0));

    struct Case {
        const char* name;
        int firstId;
        bool visible;
    };
    for (const Case& c : {Case{"new ids: a search cannot find 3 of 5", 100, false},
                          Case{"kept ids", 0, true}}) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so both start from the same state after one recognised frame.
        TargetTracker copy = tracker;
        // With firstId 0 the ids 1, 2 and 4 match the first frame. With 100 they become 101, 102
        // and 104, unknown to the tracker, which leaves only the search.
        std::vector<Point3D> three = Observe(kFive, second, c.firstId, {1, 2, 4});
        copy.Step(three, 1.01, 1.01);
        EXPECT_EQ(copy.IsVisible(0), c.visible);
        if (c.visible) {
            ExpectPoseNear(copy.Match(0).pose, second, 1e-4f);
            EXPECT_EQ(copy.Match(0).correspondences.size(), 3u);
            EXPECT_TRUE(copy.FreePoints().empty());
        } else {
            EXPECT_EQ(copy.FreePoints().size(), 3u);
        }
    }
}

TEST(TargetTracker, CollinearSelectionIsNotContinuedUnlessTheModelIsCollinear)
{
    // Four points on a line and one off it; then only the line keeps its ids.
    const std::vector<Vec3f> mostlyLine{{0, 0, 0}, {0.05f, 0, 0}, {0.12f, 0, 0}, {0.2f, 0, 0}, {0.07f, 0.09f, 0}};
    const std::vector<Vec3f> line{{0, 0, 0}, {0.05f, 0, 0}, {0.12f, 0, 0}, {0.2f, 0, 0}};
    const PoseMatrix first = MakePose(0.4f, {0, 0, 1}, {0, 0, 1.5f});
    const PoseMatrix second = MakePose(0.4f, {0, 0, 1}, {0.003f, 0, 1.5f});
    struct Case {
        const char* name;
        const std::vector<Vec3f>* model;
        bool continued;
    };
    for (const Case& c : {Case{"line of a planar model", &mostlyLine, false}, Case{"collinear model", &line, true}}) {
        SCOPED_TRACE(c.name);
        TargetTracker tracker;
        tracker.InitModels({MakeModel("m", *c.model)});
        // With five points required, the four line points of the second frame cannot bring the
        // planar model back through a search, so visibility there depends on continuation alone.
        tracker.SetModelpointsToMatch(c.model->size() == 5 ? 5 : 4);
        tracker.EnableFiltering(false);
        std::vector<Point3D> points = Observe(*c.model, first, 0);
        tracker.Step(points, 1.0, 1.0);
        ASSERT_TRUE(tracker.IsVisible(0));
        // Four ids are kept, more than the three that suffice in the test above, so a refusal
        // comes from the points lying on a line. Such points leave the rotation about that line
        // undetermined.
        std::vector<Point3D> linePoints = Observe(*c.model, second, 0, {0, 1, 2, 3});
        tracker.Step(linePoints, 1.01, 1.01);
        EXPECT_EQ(tracker.IsVisible(0), c.continued);
    }
}

TEST(TargetTracker, BetterCandidateTakesThePointsOfAnother)
{
    // Models A and B share three points; A's fourth point is measured 3 mm
    // off its plane (mismatch 0.003 / 16 x 10 = 0.001875, above the 0.0015
    // that would end A's search), B's fourth point is exact or worse.
    const Vec3f p0(0, 0, 0), p1(0.1f, 0, 0), p2(0.1f, 0.1f, 0), a3(0, 0.1f, 0);
    const std::vector<Vec3f> modelA{p0, p1, p2, a3};
    const std::vector<Vec3f> modelB{p0, p1, p2, Vec3f(0.04f, 0.07f, 0.05f)};
    const PoseMatrix identity = IdentityPose();

    struct Case {
        const char* name;
        float bOffset;
        bool bWins;
    };
    for (const Case& c : {Case{"exact B", 0.0f, true}, Case{"B worse than A", 0.0034f, false}}) {
        SCOPED_TRACE(c.name);
        TargetTracker tracker;
        tracker.InitModels({MakeModel("A", modelA), MakeModel("B", modelB)});
        tracker.SetModelpointsToMatch(4);
        std::vector<Point3D> points = Observe(modelA, identity, 0);
        // Lifts only A's own corner; the three shared points stay exact for both models.
        points[3].position[2] += 0.003f;
        // B's fourth point becomes measured index 4, behind A's four points.
        points.push_back(MakePoint(modelB[3] + Vec3f(0, 0, c.bOffset), 10));

        // The two candidates on their own, for reference.
        PoseEstimator estimator;
        // Must equal the tracker's setting above, or the reference mismatches would not be
        // comparable with its search.
        estimator.SetModelpointsToMatch(4);
        std::vector<Vec3f> measured;
        for (const Point3D& p : points)
            measured.emplace_back(p.position[0], p.position[1], p.position[2]);
        TargetMatch alone;
        alone.correspondences = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        ASSERT_TRUE(estimator.FitAndVerify(alone, modelA, measured, nullptr));
        const float mismatchA = alone.mismatch;
        // Pairs are model point, then measured index: B's model point 3 is measured at index 4.
        alone.correspondences = {{0, 0}, {1, 1}, {2, 2}, {3, 4}};
        ASSERT_TRUE(estimator.FitAndVerify(alone, modelB, measured, nullptr));
        const float mismatchB = alone.mismatch;
        // Confirms the premise of the case before the tracker runs, so a failure here points to
        // the chosen offsets or the fit and not to the contest between candidates.
        ASSERT_EQ(mismatchB < mismatchA, c.bWins) << mismatchA << " " << mismatchB;

        // Seed 0 is the corner shared by both models, so a single search meets both candidates.
        ASSERT_TRUE(tracker.SearchFromSeed(points, 0));
        const TargetMatch& a = tracker.Match(0);
        const TargetMatch& b = tracker.Match(1);
        if (c.bWins) {
            EXPECT_EQ(b.target, 1);
            EXPECT_EQ(b.correspondences.size(), 4u);
            EXPECT_EQ(a.target, -1) << "A loses its match";
            EXPECT_TRUE(a.correspondences.empty());
            EXPECT_EQ(points[0].assignedTarget, 1);
        } else {
            EXPECT_EQ(a.target, 0);
            EXPECT_NEAR(a.mismatch, 0.001875f, 2e-5f);
            EXPECT_EQ(b.target, -1) << "a candidate not better than the holder is rejected";
            EXPECT_EQ(points[0].assignedTarget, 0);
        }
    }
}

TEST(TargetTracker, FilterResetsAfterTwoMissedFramesOrAFrameGap)
{
    TargetTracker tracker;
    tracker.InitModels({MakeModel("five", kFive)}, 0.9, 0.9);
    // At 100 frames per second the period is 0.01 s, so 1.9 periods are 0.019 s. The gaps 0.0189
    // and 0.0191 lie just to either side.
    tracker.SetFrameRate(100.0);
    const PoseMatrix rest = MakePose(0.3f, {0, 1, 0}, {0, 0, 1.5f});
    const PoseMatrix moved = MakePose(0.3f, {0, 1, 0}, {0.05f, 0, 1.5f});
    std::vector<Point3D> none;

    // Time runs on through all cases and never jumps back, since the tracker is shared between
    // them.
    double t = 10.0;
    // A null pose gives a step without points, which is a missed frame and not a time gap: the
    // clock still advances by dt.
    auto stepAt = [&](const PoseMatrix* pose, double dt) {
        t += dt;
        std::vector<Point3D> points = pose ? Observe(kFive, *pose, 0) : none;
        tracker.Step(points, t, t);
    };

    struct Case {
        const char* name;
        int missed;
        double gap;
        bool reset;
    };
    // In the first case the target returns 0.02 s after it was last seen, longer than 0.019 s, and
    // still keeps its state. The gap therefore counts between steps, not between sightings.
    const Case cases[] = {
        {"one missed frame keeps the state", 1, 0.01, false},
        {"two missed frames reset", 2, 0.01, true},
        {"a gap of 1.9 frame periods keeps the state", 0, 0.0189, false},
        {"a gap above 1.9 frame periods resets", 0, 0.0191, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 5; ++i)
            stepAt(&rest, 0.01);
        ASSERT_TRUE(tracker.IsVisible(0));
        for (int i = 0; i < c.missed; ++i) {
            stepAt(nullptr, 0.01);
            EXPECT_FALSE(tracker.IsVisible(0));
        }
        // The target jumps 50 mm in x. A restarted smoother passes its first input through and
        // gives 0.05, while a running one is still held back near 0.
        stepAt(&moved, c.gap);
        ASSERT_TRUE(tracker.IsVisible(0));
        if (c.reset)
            EXPECT_NEAR(tracker.Match(0).pose[3], 0.05f, 1e-5f) << "first update after a reset";
        else
            EXPECT_LT(tracker.Match(0).pose[3], 0.03f) << "still smoothing from the resting pose";
        // Settle back for the next case.
        tracker.SetPositionFilter(0.9);
    }

    // Changing the filter value restarts the smoothers.
    stepAt(&rest, 0.01);
    // The value is the same 0.9 as before; setting it restarts the smoother even without a change.
    tracker.SetPositionFilter(0.9);
    stepAt(&moved, 0.01);
    EXPECT_NEAR(tracker.Match(0).pose[3], 0.05f, 1e-5f);
}

TEST(TargetTracker, InitTakesActiveInternalThenExternalModelsAndTheSettings)
{
    namespace fs = boost::filesystem;
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-targettracker-%%%%-%%%%");
    fs::create_directories(folder);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream((folder / "server.cfg").string()) << "[Tracking]\nMaximumMismatch = 0.004\nThreePointMatching = 1\n";
    ASSERT_TRUE(Kestrix::SettingsStore::Instance().Load((folder / "server.cfg").string()));

    Kestrix::ModelStore store;
    store.Open((folder / "models.db").string());
    // This name would sort first, so a missed status check would show up at index 0.
    StoredModel inactive = MakeModel("a-inactive", kFour);
    inactive.status = false;
    // Added before b-internal but expected after it, so the result must be ordered by name and not
    // by insertion.
    ASSERT_TRUE(store.Add(MakeModel("z-internal", kFour)));
    ASSERT_TRUE(store.Add(MakeModel("b-internal", kFive)));
    ASSERT_TRUE(store.Add(inactive));
    StoredModel external = MakeModel("external", kThree);
    // By name this model would fall between the two internal ones, and by uuid before them. It
    // must still come last, so external models are appended after the internal ones and not sorted
    // in with them.
    external.uuid = "0000-ext";
    ASSERT_TRUE(store.AddExternal(external));

    TargetTracker tracker;
    const std::pair<float, float> tremor[4] = {{0.001f, 0.05f}, {0.01f, 0.1f}, {0.1f, 5.0f}, {2.0f, 20.0f}};
    ASSERT_TRUE(tracker.Init(0.79, 0.84, tremor, store));
    ASSERT_EQ(tracker.TargetCount(), 3);
    EXPECT_EQ(tracker.Models()[0].name, "b-internal");
    EXPECT_EQ(tracker.Models()[1].name, "z-internal");
    EXPECT_EQ(tracker.Models()[2].name, "external");
    EXPECT_EQ(tracker.Models()[2].uuid, "0000-ext");
    EXPECT_FLOAT_EQ(tracker.MaximumMismatch(), 0.004f);
    EXPECT_TRUE(tracker.ThreePointMatching());

    // A window that is not a positive number keeps the default.
    std::ofstream((folder / "server.cfg").string()) << "[Tracking]\nMaximumMismatch = -1\nThreePointMatching = 0\n";
    ASSERT_TRUE(Kestrix::SettingsStore::Instance().Load((folder / "server.cfg").string()));
    // The same tracker is initialised again. The rejected -1 must bring back 0.003 and not leave
    // the 0.004 of the first run.
    ASSERT_TRUE(tracker.Init(0.79, 0.84, tremor, store));
    EXPECT_FLOAT_EQ(tracker.MaximumMismatch(), 0.003f);
    EXPECT_FALSE(tracker.ThreePointMatching());
    // The store is closed before its folder is deleted, because some platforms refuse to remove a
    // file that is still open.
    store.Close();
    fs::remove_all(folder);
}
