// vlx-evaltracking [--no-prediction] [SECONDS]: target recognition and pose quality on the
// simulated rig.
// Loads the simulated camera plug-in through the grabber configuration loader (free-running
// pacing), builds the point detector and target tracker as the tracker process does for
// tracking, and runs SECONDS (default 60) of simulated time of the default scene (bin/sim.xml)
// and the hard scene (bin/sim-hard.xml) at blob noise 0.1 and 0.3 px. Against the rig's
// ground truth it prints per target: how often it is recognised while visible, wrong
// identifications, the RMS pose errors of the filtered and the unfiltered pose, the median,
// 95th percentile and maximum of the unfiltered rotation error, beside three oracles: the pose
// fitted to the same frame's measured points with the true correspondences, the pose fitted to
// each marker triangulated from its true blobs in every camera that sees it (no matching
// errors, the blob noise only), and the same from the markers' exact projections in those
// cameras (noise-free).
// --no-prediction runs the detector without the targets' predicted markers (a diagnostic: the
// tracker process always hands them on). --seed N replaces the scenes' random seeds.
// --late P sleeps 2 to 20 ms before a share P of the steps, as a loaded machine delays the
// tracking loop: predictions then run on a clock that the frames do not follow.
// --trace DEG prints every recognised frame whose unfiltered rotation error exceeds DEG degrees
// with its points' distances to their true markers and the prediction's. --sigma S runs that
// blob noise only, --scene default|hard that scene only.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Dense>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "core/AbsoluteOrientation.h"
#include "core/Clock.h"
#include "core/TargetTracker.h"
#include "core/TrackerProcess.h"
#include "service/ModelStore.h"
#include "service/VLXException.h"
#include "tools/SimEvaluationOracle.h"
#include "tools/SimEvaluationText.h"

namespace {

namespace fs = boost::filesystem;

// A measured point within this distance of a marker's true position is that marker.
constexpr double kMarkerDistance = 0.005;

struct Options {
    bool prediction = true;
    double seconds = 60.0;
    long seed = -1;            // the scene's own when negative
    double late = 0.0;         // share of the steps that start late
    double traceDegrees = -1;  // no trace when negative
    double sigma = -1;         // 0.1 and 0.3 px when negative
    std::string scene;         // both when empty
};

struct TruePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

struct TruthFrame {
    std::map<std::string, TruePose> poses;
    std::map<std::string, int> markersSeen;  // markers seen by at least two cameras
};

// One target of one frame as a tracker reported it.
struct Report {
    bool visible = false;
    PoseMatrix pose{};
    std::vector<Correspondence> correspondences;
};

struct FrameRecord {
    std::string timestamp;  // "%.6f", as the truth file writes it
    std::vector<Vec3f> points;
    // Per camera: blob centres and their undistorted positions.
    std::vector<std::vector<PointDetector::Position2>> blobs;
    std::vector<std::vector<PointDetector::Position2>> undistorted;
    std::vector<Report> filtered;    // per target
    std::vector<Report> unfiltered;  // per target
    // The predicted markers the detector was given, and whether the step started late.
    std::vector<std::array<float, 4>> predicted;
    bool late = false;
};

struct ErrorSum {
    double translation = 0.0;  // squared, mm^2
    double rotation = 0.0;     // squared, deg^2
    long count = 0;
    // Every rotation error, degrees, for the distribution.
    std::vector<double> rotations;

    void Add(double mm, double degrees)
    {
        translation += mm * mm;
        rotation += degrees * degrees;
        ++count;
        rotations.push_back(degrees);
    }
    void Add(const ErrorSum& other)
    {
        translation += other.translation;
        rotation += other.rotation;
        count += other.count;
        rotations.insert(rotations.end(), other.rotations.begin(), other.rotations.end());
    }
    double TranslationRms() const { return count ? std::sqrt(translation / count) : NAN; }
    double RotationRms() const { return count ? std::sqrt(rotation / count) : NAN; }
    // The rotation error below which a share q of the frames lie (nearest rank).
    double RotationQuantile(double q) const
    {
        if (rotations.empty())
            return NAN;
        std::vector<double> sorted = rotations;
        const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
        const std::size_t at = std::min(rank, sorted.size() - 1);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
        return sorted[at];
    }
};

struct TargetFigures {
    std::string name;
    long visibleFrames = 0;
    long recognised = 0;      // visible and reported as itself
    long wrongIds = 0;        // reported where another target or none is
    long wrongPoints = 0;     // correspondences of correct reports whose point is another marker
    long divergent = 0;       // frames where the two trackers' correspondences differ
    // oracle: the measured points with the true correspondences; blobOracle:
    // each marker triangulated from its true blobs in every camera that sees it;
    // freeOracle: the same cameras without blob noise.
    ErrorSum filtered, unfiltered, oracle, blobOracle, freeOracle;
};

using simeval::ReadText;
using simeval::Timestamp;

// The scene with an absolute plug-in path, free-running pacing, the given blob noise and,
// when not negative, the given seed.
bool WriteScene(const std::string& binDir, const std::string& scene, double sigma, long seed, const std::string& path)
{
    std::string xml = ReadText(binDir + "/" + scene);
    const std::regex noise("<noise>[^<]*</noise>");
    const std::regex pacing("<pacing>[^<]*</pacing>");
    if (xml.find("$XML_PATH") == std::string::npos || !std::regex_search(xml, noise) ||
        !std::regex_search(xml, pacing)) {
        std::cerr << "vlx-evaltracking: " << binDir << "/" << scene << " is not a simulated rig configuration\n";
        return false;
    }
    std::ostringstream value;
    value << "<noise>" << sigma << "</noise>";
    xml = std::regex_replace(xml, noise, value.str(), std::regex_constants::format_first_only);
    xml = std::regex_replace(xml, pacing, "<pacing>free</pacing>", std::regex_constants::format_first_only);
    if (seed >= 0)
        xml = std::regex_replace(xml, std::regex("<seed>[^<]*</seed>"), "<seed>" + std::to_string(seed) + "</seed>",
                                 std::regex_constants::format_first_only);
    xml = std::regex_replace(xml, std::regex("\\$XML_PATH"), binDir);
    std::ofstream(path) << xml;
    return true;
}

std::map<std::string, TruthFrame> ReadTruth(const std::string& path)
{
    std::map<std::string, TruthFrame> truth;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ','))
            cells.push_back(cell);
        if (cells.size() == 19 && cells[1] == "pose") {
            TruePose pose;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c)
                    pose.rotation(r, c) = std::atof(cells[3 + 4 * r + c].c_str());
                pose.translation(r) = std::atof(cells[3 + 4 * r + 3].c_str());
            }
            truth[cells[0]].poses[cells[2]] = pose;
        } else if (cells.size() == 7 && cells[1] == "marker") {
            ++truth[cells[0]].markersSeen[cells[2]];
        }
    }
    return truth;
}

double RotationDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    const double c = std::clamp(((a * b.transpose()).trace() - 1.0) / 2.0, -1.0, 1.0);
    return std::acos(c) * 180.0 / M_PI;
}

void PoseError(const PoseMatrix& pose, const TruePose& truth, double& mm, double& degrees)
{
    Eigen::Matrix3d rotation;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation(r, c) = pose[4 * r + c];
    const Eigen::Vector3d translation(pose[3], pose[7], pose[11]);
    mm = (translation - truth.translation).norm() * 1000.0;
    degrees = RotationDegrees(rotation, truth.rotation);
}

Eigen::Vector3d TrueMarker(const TruePose& pose, const Vec3f& modelPoint)
{
    return pose.rotation * modelPoint.cast<double>() + pose.translation;
}

Report Snapshot(const TargetTracker& tracker, int target)
{
    Report report;
    report.visible = tracker.IsVisible(target);
    if (report.visible) {
        report.pose = tracker.Match(target).pose;
        report.correspondences = tracker.Match(target).correspondences;
    }
    return report;
}

bool SameCorrespondences(const Report& a, const Report& b)
{
    if (a.visible != b.visible || a.correspondences.size() != b.correspondences.size())
        return false;
    for (std::size_t i = 0; i < a.correspondences.size(); ++i) {
        if (a.correspondences[i].modelPoint != b.correspondences[i].modelPoint ||
            a.correspondences[i].measuredPoint != b.correspondences[i].measuredPoint)
            return false;
    }
    return true;
}

// One line per traced frame: the error, the oracle's, and per correspondence the distance of
// its point to the true marker and of that marker's prediction to it (mm).
void Trace(std::ostream& out, const FrameRecord& record, const TargetTracker::Model& model, const TruePose& pose,
           const Report& report, double degrees, double oracleDegrees)
{
    out << "trace " << record.timestamp << " " << model.name << (record.late ? " late" : "") << ": " << degrees
        << " deg (oracle " << oracleDegrees << "), " << report.correspondences.size() << " points:";
    for (const Correspondence& c : report.correspondences) {
        const Eigen::Vector3d marker = TrueMarker(pose, model.points[c.modelPoint]);
        double predictedMm = NAN;
        for (const auto& e : record.predicted) {
            const double d = (Eigen::Vector3d(e[0], e[1], e[2]) - marker).norm() * 1000.0;
            if (!(d >= predictedMm))
                predictedMm = d;
        }
        out << " m" << c.modelPoint << " " << (record.points[c.measuredPoint].cast<double>() - marker).norm() * 1000.0
            << " mm (prediction " << predictedMm << ")";
    }
    out << "\n";
}

// Runs one scene at one noise level; figures per target in model order.
bool Run(const std::string& binDir, const std::string& scene, double sigma, const Options& options,
         std::vector<TargetFigures>& figures, long& frameCount, std::ostream& traces)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-evaltracking-%%%%-%%%%");
    fs::create_directories(folder);
    struct Cleanup {
        fs::path path;
        ~Cleanup()
        {
            boost::system::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{folder};

    const std::string truthPath = (folder / "truth.csv").string();
    const std::string xmlPath = (folder / "rig.xml").string();
    if (!WriteScene(binDir, scene, sigma, options.seed, xmlPath))
        return false;
    // The variable wins over any truth file of the configuration.
    setenv("VLX_SIM_TRUTH", truthPath.c_str(), 1);

    Poco::Pipe output;
    Poco::ProcessHandle simrig =
        Poco::Process::launch(binDir + "/vlx-simrig", {xmlPath, folder.string()}, nullptr, &output, &output);
    std::string simrigOutput;
    {
        Poco::PipeInputStream lines(output);
        Poco::StreamCopier::copyToString(lines, simrigOutput);
    }
    if (simrig.wait() != 0) {
        std::cerr << "vlx-evaltracking: vlx-simrig failed:\n" << simrigOutput;
        return false;
    }

    Kestrix::ModelStore store;
    store.Open((folder / "models.db").string());

    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(xmlPath);
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    if (found.size() != 1) {
        std::cerr << "vlx-evaltracking: the configuration holds no camera plug-in\n";
        return false;
    }
    auto* plugin = dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);

    std::vector<FrameRecord> records;
    std::vector<TargetTracker::Model> models;
    std::vector<CameraModel> cameraModels;
    std::vector<bool> calibrated;
    {
        PointDetector detector(folder.string(), plugin);
        detector.frameLinking = true;
        if (!detector.Init("otracker", false)) {
            std::cerr << "vlx-evaltracking: the plug-in is not ready\n";
            return false;
        }
        detector.ClearPoints();
        // The tracking configuration of the tracker process with an empty settings file.
        TrackerProcess::ApplyDetectorSetup(detector, TrackerProcess::TrackingDetectorSetup(plugin->GetImageHeight()));

        const std::pair<float, float> tremor[4] = {{0.001f, 0.05f}, {0.01f, 0.1f}, {0.1f, 5.0f}, {2.0f, 20.0f}};
        // The second tracker sees the same points with filtering off, so the two differ only in
        // the reported pose.
        TargetTracker filtered;
        TargetTracker unfiltered;
        filtered.Init(0.79, 0.84, tremor, store);
        unfiltered.Init(0.79, 0.84, tremor, store);
        filtered.EnableFiltering(true);
        unfiltered.EnableFiltering(false);
        filtered.SetModelpointsToMatch(5);
        unfiltered.SetModelpointsToMatch(5);
        models = filtered.Models();

        double lastTimestamp = -1.0;
        int idle = 0;
        std::mt19937 lateness(static_cast<unsigned>(options.seed >= 0 ? options.seed : 1));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        while (lastTimestamp < options.seconds && idle < 1000) {
            const bool late = options.late > 0.0 && unit(lateness) < options.late;
            if (late)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<long>(2000 + 18000 * unit(lateness))));
            filtered.SetFrameRate(plugin->GetFramerate());
            if (options.prediction) {
                filtered.Step(detector);
            } else {
                detector.Process({});
                filtered.Step(detector.Points(), detector.FrameTimestamp(), Mox::NowSeconds());
            }
            if (detector.FrameTimestamp() == lastTimestamp) {
                ++idle;
                continue;
            }
            idle = 0;
            lastTimestamp = detector.FrameTimestamp();
            std::vector<Point3D> points = detector.Points();
            unfiltered.SetFrameRate(plugin->GetFramerate());
            unfiltered.Step(points, detector.FrameTimestamp(), Mox::NowSeconds());

            FrameRecord record;
            record.timestamp = Timestamp(detector.FrameTimestamp());
            if (options.prediction)
                record.predicted = filtered.PredictedPoints();
            record.late = late;
            for (const Point3D& p : points)
                record.points.emplace_back(p.position[0], p.position[1], p.position[2]);
            for (const auto& camera : detector.Cameras()) {
                record.blobs.push_back(camera->blobPositions);
                record.undistorted.push_back(camera->undistortedPositions);
            }
            for (int t = 0; t < filtered.TargetCount(); ++t) {
                record.filtered.push_back(Snapshot(filtered, t));
                record.unfiltered.push_back(Snapshot(unfiltered, t));
            }
            records.push_back(std::move(record));
        }
        for (const auto& camera : detector.Cameras()) {
            cameraModels.push_back(camera->model);
            calibrated.push_back(camera->calibrated);
        }
        detector.Shutdown();
        if (idle >= 1000) {
            std::cerr << "vlx-evaltracking: the plug-in stopped delivering frames\n";
            return false;
        }
    }
    unsetenv("VLX_SIM_TRUTH");

    const auto truth = ReadTruth(truthPath);
    figures.assign(models.size(), TargetFigures());
    for (std::size_t t = 0; t < models.size(); ++t)
        figures[t].name = models[t].name;
    frameCount = 0;
    for (const FrameRecord& record : records) {
        const auto frame = truth.find(record.timestamp);
        if (frame == truth.end())
            continue;
        ++frameCount;
        for (std::size_t t = 0; t < models.size(); ++t) {
            const TargetTracker::Model& model = models[t];
            TargetFigures& f = figures[t];
            const auto truePose = frame->second.poses.find(model.name);
            if (truePose == frame->second.poses.end())
                continue;
            // Verification needs min(points, ModelpointsToMatch) of the markers.
            const auto seen = frame->second.markersSeen.find(model.name);
            const bool visible =
                seen != frame->second.markersSeen.end() && seen->second >= std::min(model.PointCount(), 5);
            f.visibleFrames += visible ? 1 : 0;

            const Report& report = record.filtered[t];
            if (!SameCorrespondences(report, record.unfiltered[t]))
                ++f.divergent;
            if (!report.visible)
                continue;
            // The report is this target when most of its points are this target's markers.
            int right = 0;
            for (const Correspondence& c : report.correspondences) {
                const Eigen::Vector3d at = record.points[c.measuredPoint].cast<double>();
                if ((TrueMarker(truePose->second, model.points[c.modelPoint]) - at).norm() < kMarkerDistance)
                    ++right;
            }
            const int wrong = static_cast<int>(report.correspondences.size()) - right;
            if (right <= wrong) {
                ++f.wrongIds;
                continue;
            }
            f.wrongPoints += wrong;
            if (!visible)
                continue;
            ++f.recognised;

            // Oracle: the measured point nearest each true marker, when within reach.
            std::vector<Vec3f> modelPoints, measured;
            for (int m = 0; m < model.PointCount(); ++m) {
                const Eigen::Vector3d marker = TrueMarker(truePose->second, model.points[m]);
                int nearest = -1;
                double best = kMarkerDistance;
                for (std::size_t p = 0; p < record.points.size(); ++p) {
                    const double d = (record.points[p].cast<double>() - marker).norm();
                    if (d < best) {
                        best = d;
                        nearest = static_cast<int>(p);
                    }
                }
                if (nearest >= 0) {
                    modelPoints.push_back(model.points[m]);
                    measured.push_back(record.points[nearest]);
                }
            }
            if (modelPoints.size() < 3)
                continue;
            double mm = 0.0, degrees = 0.0;
            PoseError(AbsoluteOrientation(modelPoints, measured), truePose->second, mm, degrees);
            f.oracle.Add(mm, degrees);
            // Blob oracle: every marker from its true blobs, whatever the detector made of them.
            for (const bool noiseFree : {false, true}) {
                std::vector<Vec3f> blobModel, blobPoints;
                for (int m = 0; m < model.PointCount(); ++m) {
                    const Eigen::Vector3d point =
                        simeval::TrueBlobPoint(cameraModels, calibrated, record.blobs, record.undistorted,
                                               TrueMarker(truePose->second, model.points[m]), noiseFree);
                    if (point.allFinite()) {
                        blobModel.push_back(model.points[m]);
                        blobPoints.push_back(point.cast<float>());
                    }
                }
                if (blobModel.size() >= 3) {
                    PoseError(AbsoluteOrientation(blobModel, blobPoints), truePose->second, mm, degrees);
                    (noiseFree ? f.freeOracle : f.blobOracle).Add(mm, degrees);
                }
            }
            PoseError(report.pose, truePose->second, mm, degrees);
            f.filtered.Add(mm, degrees);
            if (record.unfiltered[t].visible) {
                PoseError(record.unfiltered[t].pose, truePose->second, mm, degrees);
                f.unfiltered.Add(mm, degrees);
                if (options.traceDegrees >= 0.0 && degrees > options.traceDegrees)
                    Trace(traces, record, model, truePose->second, record.unfiltered[t], degrees,
                          f.oracle.rotations.back());
            }
        }
    }
    return true;
}

std::string Fixed(double value, int digits)
{
    if (!std::isfinite(value))
        return "-";
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

void PrintTable(const std::string& scene, double sigma, long frames, const std::vector<TargetFigures>& figures)
{
    std::cout << scene << ", sigma " << sigma << " px, " << frames << " frames\n";
    std::cout << std::left << std::setw(10) << "target" << std::right << std::setw(8) << "visible" << std::setw(10)
              << "recog." << std::setw(8) << "wrongId" << std::setw(8) << "wrongPt" << std::setw(9) << "filt mm"
              << std::setw(10) << "unfilt mm" << std::setw(9) << "orc mm" << std::setw(9) << "blob mm" << std::setw(9)
              << "free mm" << std::setw(9) << "filt deg" << std::setw(11) << "unfilt deg" << std::setw(8) << "median" << std::setw(8) << "p95"
              << std::setw(8) << "max" << std::setw(9) << "orc deg" << std::setw(9) << "blob deg" << std::setw(9)
              << "free deg" << "\n";
    TargetFigures total;
    total.name = "all";
    auto row = [](const TargetFigures& g) {
        std::cout << std::left << std::setw(10) << g.name << std::right << std::setw(8) << g.visibleFrames
                  << std::setw(10) << Fixed(g.visibleFrames ? static_cast<double>(g.recognised) / g.visibleFrames : NAN, 4)
                  << std::setw(8) << g.wrongIds << std::setw(8) << g.wrongPoints << std::setw(9)
                  << Fixed(g.filtered.TranslationRms(), 3) << std::setw(10) << Fixed(g.unfiltered.TranslationRms(), 3)
                  << std::setw(9) << Fixed(g.oracle.TranslationRms(), 3) << std::setw(9)
                  << Fixed(g.blobOracle.TranslationRms(), 3) << std::setw(9) << Fixed(g.freeOracle.TranslationRms(), 3)
                  << std::setw(9) << Fixed(g.filtered.RotationRms(), 3)
                  << std::setw(11) << Fixed(g.unfiltered.RotationRms(), 3) << std::setw(8)
                  << Fixed(g.unfiltered.RotationQuantile(0.5), 3) << std::setw(8)
                  << Fixed(g.unfiltered.RotationQuantile(0.95), 3) << std::setw(8)
                  << Fixed(g.unfiltered.RotationQuantile(1.0), 3) << std::setw(9) << Fixed(g.oracle.RotationRms(), 3)
                  << std::setw(9) << Fixed(g.blobOracle.RotationRms(), 3) << std::setw(9)
                  << Fixed(g.freeOracle.RotationRms(), 3) << "\n";
    };
    for (const TargetFigures& f : figures) {
        row(f);
        total.visibleFrames += f.visibleFrames;
        total.recognised += f.recognised;
        total.wrongIds += f.wrongIds;
        total.wrongPoints += f.wrongPoints;
        total.divergent += f.divergent;
        total.filtered.Add(f.filtered);
        total.unfiltered.Add(f.unfiltered);
        total.oracle.Add(f.oracle);
        total.blobOracle.Add(f.blobOracle);
        total.freeOracle.Add(f.freeOracle);
    }
    if (!figures.empty())
        row(total);
    if (total.divergent)
        std::cout << "note: the filtered and unfiltered trackers recognised differently in " << total.divergent
                  << " target frames\n";
    std::cout << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const char* usage = "usage: vlx-evaltracking [--no-prediction] [--seed N] [--late P] [--trace DEG] [--sigma S]\n"
                        "                        [--scene default|hard] [SECONDS]\n";
    for (int a = 1; a < argc; ++a) {
        const std::string argument = argv[a];
        const bool valued = argument == "--seed" || argument == "--late" || argument == "--trace" ||
                            argument == "--sigma" || argument == "--scene";
        if (valued && a + 1 >= argc) {
            std::cerr << usage;
            return 2;
        }
        if (argument == "--no-prediction") {
            options.prediction = false;
        } else if (argument == "--seed") {
            options.seed = std::atol(argv[++a]);
        } else if (argument == "--late") {
            options.late = std::atof(argv[++a]);
        } else if (argument == "--sigma") {
            options.sigma = std::atof(argv[++a]);
        } else if (argument == "--scene") {
            options.scene = argv[++a];
        } else if (argument == "--trace") {
            options.traceDegrees = std::atof(argv[++a]);
        } else if (std::atof(argument.c_str()) >= 1.0) {
            options.seconds = std::atof(argument.c_str());
        } else {
            std::cerr << usage;
            return 2;
        }
    }
    if ((!options.scene.empty() && options.scene != "default" && options.scene != "hard") ||
        !(options.late >= 0.0 && options.late <= 1.0) || !(options.sigma < 100.0)) {
        std::cerr << usage;
        return 2;
    }
    const bool prediction = options.prediction;
    const double seconds = options.seconds;
    const std::string binDir = fs::canonical(fs::path("/proc/self/exe")).parent_path().string();
    std::cout << "Target recognition on the simulated rig, " << seconds
              << " s of simulated time per run (the scene's frame rate)"
              << (prediction ? "" : ", detector without the predicted markers") << ".\n"
                 "visible: frames in which at least min(markers, 5) of the target's markers are seen by two "
                 "cameras (what verification needs); recog.: "
                 "share of those in which it is reported as itself;\nwrongId: reports whose points are mostly "
                 "not its markers (another target or none); wrongPt: other points inside correct reports;\n"
                 "RMS errors of the model origin (mm) and rotation (deg) over the recognised frames; median, p95 "
                 "and max: the distribution of the unfiltered rotation error (deg);\norc: absolute orientation "
                 "from the same frame's measured points with the true correspondences; blob: the same from each "
                 "marker triangulated from its true blobs in every camera that sees it (no matching errors);\n"
                 "free: the same from the markers' exact projections in those cameras (no blob noise either).\n\n";
    bool ok = true;
    const std::vector<double> sigmas =
        options.sigma >= 0.0 ? std::vector<double>{options.sigma} : std::vector<double>{0.1, 0.3};
    for (const auto& scene : {std::pair<std::string, std::string>{"default scene", "sim.xml"},
                              {"hard scene", "sim-hard.xml"}}) {
        if (!options.scene.empty() && scene.first != options.scene + " scene")
            continue;
        for (double sigma : sigmas) {
            std::vector<TargetFigures> figures;
            long frames = 0;
            std::ostringstream traces;
            try {
                if (!Run(binDir, scene.second, sigma, options, figures, frames, traces)) {
                    ok = false;
                    continue;
                }
            } catch (const Kestrix::VLXException& e) {
                std::cerr << "vlx-evaltracking: " << e.full_description() << "\n";
                ok = false;
                continue;
            }
            PrintTable(scene.first, sigma, frames, figures);
            std::cout << traces.str();
        }
    }
    return ok ? 0 : 1;
}
