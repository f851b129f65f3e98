// Model training end to end: the tracker process in the training state on the simulated rig,
// with one moving target in view, learns that target's constellation through the real point
// detector and stores it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <Poco/Logger.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/SettingsStore.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"
#include "service/TrackerListener.h"
#include "tests/support/VlxRestProcess.h"

using vlxtest::VlxRestProcess;

namespace {

constexpr const char* kTarget = "TargetB";
constexpr int kRecords = 300;
constexpr float kMaxDistanceError = 0.0005f;  // metres

// Keeps the last training record; wakes the test once enough have arrived or learning stopped.
class TrainingRecorder : public TrackerListener {
public:
    void OnTrainingData(const Kestrix::TrainingData& data) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = data;
            models.push_back(data.model);
            ++count;
        }
        changed.notify_all();
    }
    // True when `records` records arrived (or learning stopped) before the deadline.
    bool WaitFor(int records, std::chrono::seconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return count >= records || (count > 0 && last.status != 0); });
    }
    Kestrix::TrainingData Last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
    std::vector<Kestrix::ModelData> Models()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return models;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

private:
    std::mutex mutex;  // guards last, models and count
    std::condition_variable changed;
    Kestrix::TrainingData last;
    std::vector<Kestrix::ModelData> models;  // the model of every record
    int count = 0;
};

// The text of the element <tag> ... </tag> that starts at or after `from`; npos when absent.
std::pair<std::size_t, std::size_t> Element(const std::string& xml, const std::string& tag, std::size_t from = 0)
{
    const std::size_t begin = xml.find("<" + tag + ">", from);
    if (begin == std::string::npos)
        return {std::string::npos, 0};
    const std::string close = "</" + tag + ">";
    const std::size_t end = xml.find(close, begin);
    if (end == std::string::npos)
        return {std::string::npos, 0};
    return {begin, end + close.size() - begin};
}

// Replacements for the shipped scene that leave only `keep` among the targets, drop the loose
// markers and make the cameras free-running; `points` gets the kept target's markers.
std::map<std::string, std::string> SingleTargetScene(const std::string& xml, const std::string& keep,
                                                     std::vector<Eigen::Vector3d>& points)
{
    std::map<std::string, std::string> replacements{{"<pacing>realtime</pacing>", "<pacing>free</pacing>"}};
    for (auto target = Element(xml, "target"); target.first != std::string::npos;
         target = Element(xml, "target", target.first + target.second)) {
        const std::string text = xml.substr(target.first, target.second);
        if (text.find("<name>" + keep + "</name>") == std::string::npos) {
            replacements[text] = "";
            continue;
        }
        const auto list = Element(text, "points");
        std::string values = text.substr(list.first + 8, list.second - 17);
        std::replace(values.begin(), values.end(), ';', ' ');
        std::istringstream in(values);
        double x = 0.0, y = 0.0, z = 0.0;
        while (in >> x >> y >> z)
            points.emplace_back(x, y, z);
    }
    const auto loose = Element(xml, "loose");
    if (loose.first != std::string::npos)
        replacements[xml.substr(loose.first, loose.second)] = "";
    return replacements;
}

std::vector<float> SortedTrueDistances(const std::vector<Eigen::Vector3d>& points)
{
    std::vector<float> distances;
    for (std::size_t j = 0; j < points.size(); ++j)
        for (std::size_t k = j + 1; k < points.size(); ++k)
            distances.push_back(static_cast<float>((points[j] - points[k]).norm()));
    std::sort(distances.begin(), distances.end());
    return distances;
}

// The upper triangle of an n x n edge lookup, sorted; negative entries (no edge) included so
// that a missing edge shows as a mismatch.
template <typename EdgeAt>
std::vector<float> SortedEdges(int n, EdgeAt edgeAt)
{
    std::vector<float> distances;
    for (int j = 0; j < n; ++j)
        for (int k = j + 1; k < n; ++k)
            distances.push_back(edgeAt(j, k));
    std::sort(distances.begin(), distances.end());
    return distances;
}

// Largest |learnt - true| over the matched sorted lists; fails when the sizes differ.
float MaxError(const std::vector<float>& learnt, const std::vector<float>& truth)
{
    EXPECT_EQ(learnt.size(), truth.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(learnt.size(), truth.size()); ++i)
        worst = std::max(worst, std::abs(learnt[i] - truth[i]));
    return worst;
}

}  // namespace

TEST(ModelTrainerRig, LearnsTheMovingTargetThroughTheDetectorAndSavesIt)
{
    const std::string shipped = VlxRestProcess::ReadFile(std::string(VLX_BIN_DIR) + "/sim.xml");
    ASSERT_FALSE(shipped.empty());
    std::vector<Eigen::Vector3d> truePoints;
    const auto replacements = SingleTargetScene(shipped, kTarget, truePoints);
    ASSERT_EQ(truePoints.size(), 5u);
    const std::vector<float> trueDistances = SortedTrueDistances(truePoints);

    VlxRestProcess rig("sim.xml", replacements);  // files only; the server is never started
    const std::string grabberXml = rig.AppDataRoot() + "/grabbers/sim.xml";
    const std::string scene = VlxRestProcess::ReadFile(grabberXml);
    ASSERT_EQ(scene.find("<name>TargetA</name>"), std::string::npos);
    ASSERT_EQ(scene.find("<name>TargetC</name>"), std::string::npos);
    ASSERT_EQ(scene.find("<loose>"), std::string::npos);
    ASSERT_NE(scene.find("<pacing>free</pacing>"), std::string::npos);
    const std::string folder = rig.DataFolder();
    ASSERT_FALSE(VlxRestProcess::ReadFile(folder + "/corvel_sim0.cam").empty()) << "vlx-simrig wrote no calibration";

    // Earlier keys of the process-wide settings store are blanked (the store merges files).
    std::ofstream(folder + "/server.cfg")
        << "[Tracking]\nModelpointsToMatch =\nMaximumBlobs =\nBlobDetectionMethod =\nStereoEpiError =\n"
           "FrameToFrameDistance =\nMaximumMismatch =\nThreePointMatching =\n[Camera]\nExposure =\n"
           "[Triggering]\nTriggerFrequency =\n";
    ASSERT_TRUE(Kestrix::SettingsStore::Instance().Load(folder + "/server.cfg"));
    Kestrix::ModelStore& store = Kestrix::ModelStore::Instance();
    ASSERT_TRUE(store.Open(folder + "/models.db"));
    std::set<std::string> earlierUuids;
    for (const std::string& name : store.ListNames())
        earlierUuids.insert(store.Find(name)->uuid);

    // The loader owns the plug-in and outlives the process; the recorder outlives both.
    TrainingRecorder recorder;
    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(grabberXml);
    std::vector<Kestrix::IPlugin*> instances;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, instances);
    ASSERT_EQ(instances.size(), 1u);
    auto* plugin = dynamic_cast<Kestrix::ICameraPlugin*>(instances.front());
    ASSERT_NE(plugin, nullptr);
    plugin->SetLogger(Poco::Logger::get(plugin->GetLoggerName()));

    auto process = std::make_unique<TrackerProcess>(folder + "/", plugin, TrackerProcess::Paused);
    ASSERT_TRUE(process->Init());
    process->AddListener(&recorder);
    process->SetState(TrackerProcess::Training);
    ASSERT_EQ(process->GetState(), TrackerProcess::Training);
    process->Start();
    const bool arrived = recorder.WaitFor(kRecords, std::chrono::seconds(120));
    process->Stop();
    EXPECT_TRUE(process->TimedJoin(10000));
    ASSERT_TRUE(arrived) << "only " << recorder.Count() << " training records";

    const Kestrix::TrainingData last = recorder.Last();
    EXPECT_EQ(last.status, 0) << "learning stopped after " << recorder.Count() << " records";
    const int n = static_cast<int>(last.model.points.size());
    ASSERT_EQ(n, static_cast<int>(truePoints.size()));
    ASSERT_EQ(last.model.edges.size(), truePoints.size());
    for (const auto& row : last.model.edges)
        ASSERT_EQ(row.size(), truePoints.size());
    const float recordError =
        MaxError(SortedEdges(n, [&](int j, int k) { return last.model.edges[j][k]; }), trueDistances);
    EXPECT_LT(recordError, kMaxDistanceError);
    // The learnt positions themselves form the constellation too.
    std::vector<Eigen::Vector3d> learntPoints;
    for (const auto& p : last.model.points)
        learntPoints.emplace_back(p[0], p[1], p[2]);
    const float pointError = MaxError(SortedTrueDistances(learntPoints), trueDistances);
    EXPECT_LT(pointError, kMaxDistanceError);
    // No record ever held a point that is not one of the markers, and the first complete model
    // within tolerance shows how many frames learning takes. At the default 30 Hz the target
    // first moves more than the training link allows between frames (weight 0.7 at 4 mm: about
    // 3.4 mm), so its markers get new ids every frame and none reaches the entry age until the
    // motion slows after about 115 frames; at 120 Hz the model is complete at the entry age.
    int firstComplete = -1;
    int firstGood = -1;
    const std::vector<Kestrix::ModelData> models = recorder.Models();
    for (std::size_t r = 0; r < models.size(); ++r) {
        const Kestrix::ModelData& model = models[r];
        EXPECT_LE(model.points.size(), truePoints.size()) << "record " << r;
        if (firstGood >= 0 || model.points.size() != truePoints.size() || model.edges.size() != truePoints.size())
            continue;
        if (firstComplete < 0)
            firstComplete = static_cast<int>(r) + 1;
        if (MaxError(SortedEdges(n, [&](int j, int k) { return model.edges[j][k]; }), trueDistances) <
            kMaxDistanceError)
            firstGood = static_cast<int>(r) + 1;
    }
    EXPECT_GT(firstGood, 0);
    std::printf("training records: %d, status %d, all markers from record %d, within tolerance from record %d, "
                "max edge error %.3f mm, max point-distance error %.3f mm\n",
                recorder.Count(), last.status, firstComplete, firstGood, recordError * 1000.0f, pointError * 1000.0f);

    ASSERT_TRUE(process->SaveTrainerModel("Learnt"));
    EXPECT_FALSE(process->SaveTrainerModel("Learnt")) << "a taken name must be refused";
    process.reset();

    const Kestrix::StoredModel* saved = store.Find("Learnt");
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->points.size(), truePoints.size());
    EXPECT_EQ(saved->edgeMatrix.size, n);
    EXPECT_LT(MaxError(SortedEdges(n, [&](int j, int k) { return saved->Edge(j, k); }), trueDistances),
              kMaxDistanceError);
    EXPECT_EQ(saved->uuid.size(), 36u);
    EXPECT_EQ(earlierUuids.count(saved->uuid), 0u) << "uuid not fresh";
    // Centred on its centroid.
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (const auto& p : saved->points)
        centroid += Eigen::Vector3d(p[0], p[1], p[2]);
    EXPECT_LT(centroid.norm() / static_cast<double>(saved->points.size()), 1e-5);
    store.Close();
}
