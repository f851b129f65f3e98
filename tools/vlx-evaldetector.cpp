// vlx-evaldetector [FRAMES] [--pairs-only] [SCENE.xml ...]: runs the point detector on scenes
// of the simulated rig (grabber configurations in bin/, the default scene sim.xml when none
// is named) at blob noise 0, 0.1 and 0.3 px against the rig's ground truth, beside an oracle
// that triangulates each marker from every camera that sees it with the true
// correspondences. --pairs-only leaves out the check of the merged points against every
// camera and the recovery of the markers no pair matched. Prints one table per scene.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>

#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "service/VLXException.h"
#include "tools/SimEvaluationOracle.h"
#include "tools/SimEvaluationText.h"
#include "core/TrackerProcess.h"

namespace {

namespace fs = boost::filesystem;

// A reported point within this distance of a true marker is that marker.
constexpr double kMatchDistance = 0.005;

// One true marker in one frame. The key follows the marker from frame to frame, and the position
// is what errors are measured against.
struct TrueMarker {
    std::string key;  // target name and model point index
    Eigen::Vector3d position;
};

// A detected point cut down to what scoring needs: the position gives errors and ghosts, the id
// shows whether the detector keeps hold of a marker.
struct Reported {
    Eigen::Vector3d position;
    int id;
};

// What one processed frame leaves behind for scoring, copied out because the detector goes on to
// the next frame. The outer index of blobs and undistorted is the camera's place in
// detector.Cameras(), so both must be filled in the same loop.
struct FrameRecord {
    std::string timestamp;  // "%.6f", as the truth file writes it
    std::vector<Reported> points;
    // Filled only after the last frame, in the order of the truth entries for this timestamp. It
    // stays empty when the truth has no such timestamp.
    std::vector<Eigen::Vector3d> oracle;  // per true marker; NaN when fewer than two cameras see it
    // Per camera: blob centres and their undistorted positions.
    std::vector<std::vector<PointDetector::Position2>> blobs;
    std::vector<std::vector<PointDetector::Position2>> undistorted;
};

// Raw sums over the frames of one run; shares and RMS are worked out only when printed. Each
// scored marker is either matched or missed, so markers equals matched plus missed. For the oracle
// the duplicate, reported, ghost and id counts stay 0, which is why its table row shows dashes
// there.
struct Figures {
    long markers = 0;
    long matched = 0;
    long missed = 0;
    long duplicated = 0;
    long reported = 0;
    long ghosts = 0;
    // Divisor for idChanges: the times a marker was matched in two scored frames in a row, whether
    // or not its id changed.
    long idPairs = 0;
    long idChanges = 0;
    long overMillimetre = 0;
    double squaredError = 0.0;

    // Positions are in metres, hence the factor 1000. Only matched markers enter: two matches off
    // by 1 mm and 3 mm sum to 0.00001, and the root of half of that gives 2.236 mm. With no match
    // the result is NaN, so an empty run cannot pass for a perfect one.
    double RmsMm() const { return matched ? 1000.0 * std::sqrt(squaredError / matched) : NAN; }
};

using simeval::ReadText;
using simeval::Timestamp;

// The scene with an absolute library path and `overrides` first in its settings (the first
// value of a repeated name wins).
bool WriteScene(const std::string& binDir, const std::string& scene, const std::string& overrides,
                const std::string& path)
{
    std::string xml = ReadText(binDir + "/" + scene);
    const std::string token = "$XML_PATH/libvlx-simcamera.so";
    std::size_t at = xml.find(token);
    const std::size_t settings = xml.find("<settings>");
    if (at == std::string::npos || settings == std::string::npos) {
        std::cerr << "vlx-evaldetector: " << binDir << "/" << scene << " is not a simulated rig configuration\n";
        return false;
    }
    xml.replace(at, token.size(), binDir + "/libvlx-simcamera.so");
    // The tag is searched again because the replacement above changes the text length and may have
    // moved it. Inserting right behind the tag puts the overrides ahead of the scene's own values.
    xml.insert(xml.find("<settings>") + std::string("<settings>").size(), overrides);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before anyone opens it.
    std::ofstream(path) << xml;
    return true;
}

// timestamp -> markers seen by at least two cameras.
std::map<std::string, std::vector<TrueMarker>> ReadTruth(const std::string& path)
{
    // Markers keep the file's order within a timestamp. Scoring relies on this, as the oracle
    // points are matched to markers by index alone.
    std::map<std::string, std::vector<TrueMarker>> truth;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ',')) {
            cells.push_back(cell);
        }
        // A marker row is timestamp, the word marker, target name, point index, x, y, z. Other
        // rows are skipped, and so is a row with an empty last cell, since getline yields no cell
        // after a final comma.
        if (cells.size() != 7 || cells[1] != "marker") {
            continue;
        }
        TrueMarker m;
        m.key = cells[2] + "#" + cells[3];
        m.position = {std::atof(cells[4].c_str()), std::atof(cells[5].c_str()), std::atof(cells[6].c_str())};
        truth[cells[0]].push_back(m);
    }
    return truth;
}

// Measures one scene at one noise level: writes the adapted scene, runs vlx-simrig on it, feeds
// the plug-in's frames to the detector, then scores the records against the truth file. Counts are
// added to ours and oracle without a reset, so the caller passes fresh ones. Returns false, after
// a message, when a stage fails.
bool Run(const std::string& binDir, const std::string& scene, bool pairsOnly, double sigma, int frames,
         Figures& ours, Figures& oracle)
{
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("vlx-evaldetector-%%%%-%%%%");
    fs::create_directories(folder);
    // Removes the folder on every way out of Run, early returns and exceptions included. Being
    // declared before the loader and the detector, it is destroyed after them. The error code
    // overload keeps the destructor from throwing.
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
    std::ostringstream overrides;
    overrides << "<pacing>free</pacing><noise>" << sigma << "</noise><truthFile>" << truthPath << "</truthFile>";
    if (!WriteScene(binDir, scene, overrides.str(), xmlPath)) {
        return false;
    }
    Poco::Pipe output;
    // Standard output and error share one pipe, so the loop below drains both.
    Poco::ProcessHandle simrig = Poco::Process::launch(binDir + "/vlx-simrig", {xmlPath, folder.string()}, nullptr,
                                                       &output, &output);
    {
        Poco::PipeInputStream lines(output);
        std::string ignored;
        // The text is thrown away, but it has to be read: a child that fills the pipe would block,
        // and wait() would then never return. The loop ends when the child's end of the pipe
        // closes.
        while (std::getline(lines, ignored)) {
        }
    }
    if (simrig.wait() != 0) {
        std::cerr << "vlx-evaldetector: vlx-simrig failed\n";
        return false;
    }

    // Declared outside the detector's block so that it outlives the detector, which works with a
    // plug-in obtained from it.
    Kestrix::CameraPluginLoader loader;
    loader.LoadPluginList(xmlPath);
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    if (found.size() != 1) {
        std::cerr << "vlx-evaldetector: the configuration holds no camera plug-in\n";
        return false;
    }
    auto* plugin = dynamic_cast<Kestrix::ICameraPlugin*>(found[0]);

    std::vector<FrameRecord> records;
    {
        // Gets the folder that vlx-simrig was handed as its second argument, so that run has to
        // come first.
        PointDetector detector(folder.string(), plugin);
        if (!detector.Init("otracker", false)) {
            std::cerr << "vlx-evaldetector: the plug-in is not ready\n";
            return false;
        }
        detector.ClearPoints();
        // As the tracker process configures it for tracking, with room for every blob.
        TrackerProcess::DetectorSetup setup = TrackerProcess::TrackingDetectorSetup(plugin->GetImageHeight());
        setup.maximumBlobs = 1000;
        TrackerProcess::ApplyDetectorSetup(detector, setup);
        // Set after the setup is applied, so the command line has the last word.
        detector.multiViewCheck = !pairsOnly;
        for (int f = 0; f < frames; ++f) {
            if (!detector.Process({})) {
                // Cancels the loop's increment: a call that yields no frame is not counted, and
                // the records end up holding exactly the requested number of frames.
                --f;
                continue;
            }
            FrameRecord record;
            record.timestamp = Timestamp(detector.FrameTimestamp());
            for (const Point3D& p : detector.Points()) {
                record.points.push_back({{p.position[0], p.position[1], p.position[2]}, p.id});
            }
            for (const auto& camera : detector.Cameras()) {
                record.blobs.push_back(camera->blobPositions);
                record.undistorted.push_back(camera->undistortedPositions);
            }
            records.push_back(std::move(record));
        }
        // The oracle, from the blobs each frame held.
        std::vector<CameraModel> cameraModels;
        std::vector<bool> calibrated;
        for (const auto& camera : detector.Cameras()) {
            cameraModels.push_back(camera->model);
            calibrated.push_back(camera->calibrated);
        }
        const auto truth = ReadTruth(truthPath);
        for (FrameRecord& record : records) {
            // Frames and truth are joined by timestamp text, not by number, so both sides must
            // print the same six decimals.
            auto it = truth.find(record.timestamp);
            if (it == truth.end()) {
                continue;
            }
            for (const TrueMarker& m : it->second) {
                record.oracle.push_back(
                    simeval::TrueBlobPoint(cameraModels, calibrated, record.blobs, record.undistorted, m.position));
            }
        }
        detector.Shutdown();
    }

    const auto truth = ReadTruth(truthPath);
    // Ids of the markers matched in the last scored frame, by marker key.
    std::map<std::string, int> lastId;
    for (const FrameRecord& record : records) {
        auto it = truth.find(record.timestamp);
        if (it == truth.end()) {
            // A frame without truth is left out altogether: its points count neither as reported
            // nor as ghosts, and lastId stays as it was.
            continue;
        }
        const std::vector<TrueMarker>& markers = it->second;
        std::map<std::string, int> ids;
        for (std::size_t m = 0; m < markers.size(); ++m) {
            ++ours.markers;
            ++oracle.markers;
            int nearest = -1;
            int within = 0;
            // Starting at the limit means nearest stays -1 unless a point lies closer than 5 mm.
            // With points 2 mm and 4 mm away, within becomes 2 and best 0.002, so the marker
            // counts as matched, duplicated and over a millimetre, and adds 0.000004 to the
            // squared error. A match does not use up the point, so two markers close together can
            // share one.
            double best = kMatchDistance;
            for (std::size_t p = 0; p < record.points.size(); ++p) {
                const double d = (record.points[p].position - markers[m].position).norm();
                if (d < kMatchDistance) {
                    ++within;
                }
                if (d < best) {
                    best = d;
                    nearest = static_cast<int>(p);
                }
            }
            if (nearest < 0) {
                ++ours.missed;
            } else {
                ++ours.matched;
                ours.squaredError += best * best;
                ours.overMillimetre += best > 0.001 ? 1 : 0;
                ids[markers[m].key] = record.points[nearest].id;
                if (within > 1) {
                    ++ours.duplicated;
                }
            }
            // A marker without an oracle entry gets NaN, like one the oracle could not
            // triangulate. The isfinite test then counts both as missed and keeps NaN out of the
            // error sum.
            const Eigen::Vector3d& o = m < record.oracle.size() ? record.oracle[m] : Eigen::Vector3d::Constant(NAN);
            const double od = (o - markers[m].position).norm();
            if (std::isfinite(od) && od < kMatchDistance) {
                ++oracle.matched;
                oracle.squaredError += od * od;
                oracle.overMillimetre += od > 0.001 ? 1 : 0;
            } else {
                ++oracle.missed;
            }
        }
        // Ghosts are judged from the point's side: a second point near a marker is a duplicate
        // above and not a ghost here.
        for (const Reported& p : record.points) {
            ++ours.reported;
            bool near = false;
            for (const TrueMarker& m : markers) {
                near = near || (p.position - m.position).norm() < kMatchDistance;
            }
            if (!near) {
                ++ours.ghosts;
            }
        }
        for (const auto& kv : ids) {
            auto previous = lastId.find(kv.first);
            if (previous != lastId.end()) {
                ++ours.idPairs;
                if (previous->second != kv.second) {
                    ++ours.idChanges;
                }
            }
        }
        // Replaced as a whole, not merged, so a marker missed in one frame starts afresh. Matched
        // in frames 1, 2 and 4, it gives one id pair, and a new id in frame 4 is not a change.
        lastId = ids;
    }
    return true;
}

// A share with four decimals: 30 of 1200 gives 0.0250. An empty whole gives 0.0000 instead of
// dividing by zero.
std::string Share(long part, long whole)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision(4) << (whole ? static_cast<double>(part) / whole : 0.0);
    return s.str();
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 600;
    bool pairsOnly = false;
    std::vector<std::string> scenes;
    for (int a = 1; a < argc; ++a) {
        const std::string argument = argv[a];
        if (argument == "--pairs-only") {
            // The .xml ending is tested before the number, so a scene whose name starts with a
            // digit is still a scene. Zero, negative numbers and other words end in the usage text
            // with exit code 2; of several frame counts the last one holds.
            pairsOnly = true;
        } else if (argument.size() > 4 && argument.substr(argument.size() - 4) == ".xml") {
            scenes.push_back(argument);
        } else if (std::atoi(argument.c_str()) >= 1) {
            frames = std::atoi(argument.c_str());
        } else {
            std::cerr << "usage: vlx-evaldetector [FRAMES] [--pairs-only] [SCENE.xml ...]\n";
            return 2;
        }
    }
    if (scenes.empty()) {
        scenes.push_back("sim.xml");
    }
    // Resolves the running program's own path, so the scenes, the library and vlx-simrig are found
    // from any working directory. Scene arguments are therefore relative to this folder too.
    const std::string binDir = fs::canonical(fs::path("/proc/self/exe")).parent_path().string();
    // The 5 mm in this text repeats kMatchDistance, and the 1 mm repeats the 0.001 in Run; change
    // them together.
    std::cout << "Point detector on the simulated rig, " << frames
              << " frames per scene and noise level" << (pairsOnly ? ", pair matches only" : "")
              << "; a point within 5 mm of a true marker is that marker.\n"
              << "missed: share of the true markers (seen by two cameras or more) without a point; ghosts: share of "
                 "points without a marker;\n"
              << "duplicates: share of markers with two points; id changes: share of consecutive frames in\n"
              << "which a marker's point id changed; >1 mm: count of marker positions off by more than 1 mm.\n";
    bool ok = true;
    for (const std::string& scene : scenes) {
        std::cout << "\n" << scene << "\n";
        std::cout << std::left << std::setw(9) << "sigma px" << std::setw(9) << "method" << std::right << std::setw(10)
                  << "RMS mm" << std::setw(10) << "missed" << std::setw(10) << "ghosts" << std::setw(12)
                  << "duplicates" << std::setw(12) << "id changes" << std::setw(10) << ">1 mm" << std::setw(10)
                  << "markers" << "\n";
        for (double sigma : {0.0, 0.1, 0.3}) {
            // Fresh counts for each noise level, since Run only adds. A failed level prints no
            // rows but lets the remaining ones run, and shows in the exit code.
            Figures ours;
            Figures oracle;
            try {
                if (!Run(binDir, scene, pairsOnly, sigma, frames, ours, oracle)) {
                    ok = false;
                    continue;
                }
            } catch (const Kestrix::VLXException& e) {
                std::cerr << "vlx-evaldetector: " << e.full_description() << "\n";
                ok = false;
                continue;
            }
            auto row = [&](const char* name, const Figures& f, bool withIds) {
                std::cout << std::left << std::setw(9) << sigma << std::setw(9) << name << std::right << std::setw(10)
                          << std::fixed << std::setprecision(4) << f.RmsMm() << std::setw(10)
                          << Share(f.missed, f.markers) << std::setw(10) << (withIds ? Share(f.ghosts, f.reported) : "-")
                          << std::setw(12) << (withIds ? Share(f.duplicated, f.markers) : "-") << std::setw(12)
                          << (withIds ? Share(f.idChanges, f.idPairs) : "-") << std::setw(10) << f.overMillimetre
                          << std::setw(10) << f.markers << "\n";
                // The fixed flag would stay on the stream and print the next sigma as 0.1000
                // instead of 0.1.
                std::cout.unsetf(std::ios::fixed);
            };
            row("ours", ours, true);
            row("oracle", oracle, false);
            // Above 1 the detector is less accurate than the oracle. Each RMS covers only the
            // markers its own method matched, so read the ratio beside the missed column. It is
            // NaN when either method matched nothing.
            std::cout << std::setw(9) << "" << "RMS ratio ours/oracle: " << std::fixed << std::setprecision(3)
                      << ours.RmsMm() / oracle.RmsMm() << "\n";
            std::cout.unsetf(std::ios::fixed);
        }
    }
    return ok ? 0 : 1;
}
