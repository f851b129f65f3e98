// vlx-evalcalibration [--cameras N] [--seconds S] [--lframe S] [--sigma PX] [--threads T]
// [--seed N] [--fault KIND] [--no-tracking]: a wand calibration of the simulated rig against
// its ground truth.
// Loads the calibration scene (bin/sim-calib.xml, N cameras, default 4, blob noise PX,
// default 0.1, free-running at 100 fps) through the grabber configuration loader, starts
// from the wrong calibration files of `vlx-simrig --guess`, captures S seconds (default 60)
// of wand and then the L-frame (default 10 s) through the same capture as the server, solves
// it, and prints per camera the errors of the solved calibration against the true files, and
// the wand length error three ways: per frame as the server reports it, the same with the true
// files (the blob noise's floor), and the calibration's own (noise-free wand poses all over
// the volume). Then it tracks the default scene (bin/sim.xml with the same cameras) with the
// true and the solved files and prints the points RMS and the target pose RMS of both. --seed
// changes the wand's path, the noise and the wrong start; --fault makes a capture that must
// fail (the wand's middle marker covered, a second wand, two seconds of wand only, a camera
// that looks away) and prints the reason the solve gives.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Dense>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include "acquisition/CameraModel.h"
#include "core/CameraPose.h"
#include "acquisition/CameraPluginLoader.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/PointDetector.h"
#include "core/CalibrationCapture.h"
#include "core/CalibrationCaptureFile.h"
#include "core/MultiViewTriangulation.h"
#include "core/RadialTangentialLens.h"
#include "core/TargetTracker.h"
#include "core/TrackerProcess.h"
#include "core/WandCalibrationSolver.h"
#include "service/ModelStore.h"
#include "service/VLXException.h"
#include "tools/SimEvaluationText.h"

namespace {

namespace fs = boost::filesystem;

// Measures how well a wand calibration recovers a simulated rig whose true cameras are known. Run
// goes through three stages that pass files along in one temporary folder: it captures the
// calibration scene, solves the capture read back from disk, and tracks another scene once with
// the true and once with the solved camera files. WriteScene adapts the scene files by pattern
// replacement, and RunSimrig has vlx-simrig write the files a stage starts from. The camera lists
// of truth, capture and solution are matched by index, so their order must stay the same
// throughout.
const char* const kName = "vlx-evalcalibration";
const char* const kHelp =
    "A wand calibration of the simulated rig measured against its truth: the calibration scene\n"
    "(sim-calib.xml, free-running at 100 fps) from the wrong starting files of vlx-simrig --guess,\n"
    "captured and solved as the server does, then tracking the default scene with the true and\n"
    "the solved files.\n"
    "\n"
    "  --cameras N    cameras on the ring (default 4)\n"
    "  --seconds S    seconds of wand (default 60), then the L-frame\n"
    "  --lframe S     seconds of L-frame (default 10)\n"
    "  --sigma PX     blob centre noise, pixels (default 0.1)\n"
    "  --threads T    solver threads (default 1)\n"
    "  --seed N       another wand path, blob noise and wrong start (default 1)\n"
    "  --fault KIND   a capture that must fail, and the reason the solve gives: hidden (the\n"
    "                 wand's middle marker covered), two-wands, short (two seconds of wand),\n"
    "                 blind-camera (one camera looks away)\n"
    "  --no-tracking  stop after the calibration\n"
    "\n"
    "Per camera: reprojection RMS (px), frames used, position (mm) and orientation (degrees) from\n"
    "the truth, focal length (%) and principal point (px) from the truth, k1 from the truth, the\n"
    "wrong start's focal length (%) and the picture covered. The wand length error three ways:\n"
    "per frame as the server reports it (each frame's end markers triangulated by every camera\n"
    "that saw them); the same blobs through the true files, which is the floor blob noise sets\n"
    "for single frames; and the calibration's own, which is what the solved files add: the\n"
    "per-frame lengths less those of the true files, and noise-free wand poses all over the volume\n"
    "projected by the true cameras and triangulated with the solved files. Exit code 0 when the\n"
    "run completed (with --fault: the capture failed as it must).\n";
// A measured point within this distance of a true marker is that marker.
constexpr double kMarkerDistance = 0.005;

// The defaults are repeated in kHelp and the accepted ranges sit in ParseArguments, so a change
// here may need both. lframeSeconds comes on top of seconds and is not part of it.
struct Arguments {
    int cameras = 4;
    double seconds = 60.0;
    double sigma = 0.1;
    double lframeSeconds = 10.0;
    int threads = 1;
    bool tracking = true;
    int seed = 1;
    std::string fault;  // empty, or a capture that must fail: hidden, two-wands, short, blind-camera
};

// Changes the first match and leaves later ones alone. False means that the pattern was not found
// and the text is as before, which is how WriteScene notices a scene that lacks an expected
// element. The value is a regex format string, in which $& and $1 stand for matched text, so
// literal text passed here must not contain a dollar sign.
bool Replace(std::string& text, const std::string& pattern, const std::string& value)
{
    const std::regex re(pattern);
    if (!std::regex_search(text, re))
        return false;
    text = std::regex_replace(text, re, value, std::regex_constants::format_first_only);
    return true;
}

// A scene of bin/ with an absolute library path, free-running, the given noise and cameras.
bool WriteScene(const std::string& binDir, const std::string& scene, const Arguments& args, double wandSeconds,
                const std::string& truthPath, const std::string& path)
{
    // An unreadable scene gives an empty text, in which the first required replacement finds
    // nothing, so it ends in the same message as a scene with unexpected content.
    std::string xml = simeval::ReadText(binDir + "/" + scene);
    std::ostringstream noise, count, names;
    noise << "<noise>" << args.sigma << "</noise>";
    count << "<count>" << args.cameras << "</count>";
    // Four cameras give "sim0 sim1 sim2 sim3".
    for (int i = 0; i < args.cameras; ++i)
        names << (i ? " " : "") << "sim" << i;
    // These four elements must be present, and the first one missing makes ok false. The dollar
    // sign of $XML_PATH is escaped because it would otherwise mean the end of the text.
    bool ok = Replace(xml, "<noise>[^<]*</noise>", noise.str()) && Replace(xml, "<pacing>[^<]*</pacing>", "<pacing>free</pacing>") &&
              Replace(xml, "<count>[^<]*</count>", count.str()) && Replace(xml, "\\$XML_PATH", binDir);
    // sim.xml names its cameras; the calibration scene numbers them.
    Replace(xml, "<names>[^<]*</names>", "<names>" + names.str() + "</names>");
    // A positive wandSeconds also marks the calibration scene; the tracking stage passes 0 and
    // leaves the visibility times alone. With 2 seconds the wand's element becomes "0 2" and the
    // other one "2", so the second object appears when the wand goes.
    if (wandSeconds > 0.0) {
        std::ostringstream wand, frame;
        wand << "<visible>0 " << wandSeconds << "</visible>";
        frame << "<visible>" << wandSeconds << "</visible>";
        ok = ok && Replace(xml, "<visible>0 60</visible>", wand.str()) && Replace(xml, "<visible>60</visible>", frame.str());
    }
    // The element goes in right behind the opening settings tag. An empty path means that no truth
    // file is asked for, as in the calibration stage.
    if (!truthPath.empty())
        ok = ok && Replace(xml, "<settings>", "<settings><truthFile>" + truthPath + "</truthFile>");
    // Another seed is another wand path, other blob noise and another wrong start.
    Replace(xml, "<seed>42</seed>", "<seed>" + std::to_string(41 + args.seed) + "</seed>");
    // Seed 1 keeps the numbers 42 and 7 of the scene files, and seed 3 makes them 44 and 9. The
    // results of both replacements are ignored, so a scene may lack either number.
    Replace(xml, "<seed>7</seed>", "<seed>" + std::to_string(6 + args.seed) + "</seed>");
    if (wandSeconds > 0.0 && args.fault == "hidden") {
        // The wand's middle marker covered by the hand all the time.
        ok = ok && Replace(xml, "<name>Wand</name>", "<name>Wand</name><hidden>1</hidden>");
    } else if (wandSeconds > 0.0 && args.fault == "two-wands") {
        // The second wand has its own centre, amplitude and seed, so it moves on another path than
        // the first. It is inserted behind the first closing target tag.
        const std::string second = "<target><name>Wand2</name><points>-0.2 0 0; -0.05 0 0; 0.2 0 0</points>"
                                   "<motion><type>wand</type><centre>0.2 0.1 1.1</centre>"
                                   "<amplitude>0.9 0.9 0.5</amplitude><seed>99</seed></motion></target>";
        ok = ok && Replace(xml, "</target>", "</target>" + second);
    } else if (wandSeconds > 0.0 && args.fault == "blind-camera") {
        // The cameras of the ring given one by one; the last one looks away, up at the ceiling.
        std::ostringstream cameras;
        // Places the cameras evenly on a circle of radius 3 at height 2.2, starting at 45 degrees.
        // With four cameras they stand at 45, 135, 225 and 315 degrees, and sim0 is at about
        // (2.12, 2.12).
        for (int i = 0; i < args.cameras; ++i) {
            const double angle = (45.0 + 360.0 * i / args.cameras) * M_PI / 180.0;
            const double x = 3.0 * std::cos(angle), y = 3.0 * std::sin(angle);
            cameras << "<camera><name>sim" << i << "</name><position>" << x << " " << y << " 2.2</position><lookAt>";
            // Doubling x and y gives a point farther out on the same ray, so the last camera faces
            // away from the centre and upwards. For sim3 of four that is from about (2.12, -2.12,
            // 2.2) to (4.24, -4.24, 5).
            if (i + 1 == args.cameras)
                cameras << 2 * x << " " << 2 * y << " 5";
            else
                cameras << "0 0 0.9";
            cameras << "</lookAt></camera>";
        }
        ok = ok && Replace(xml, "</cameras>", cameras.str() + "</cameras>");
    }
    // Checked after all the replacements, so nothing is written when a required one failed.
    if (!ok) {
        std::cerr << kName << ": " << binDir << "/" << scene << " is not the expected simulated rig configuration\n";
        return false;
    }
    // The unnamed stream is closed at the end of this statement, so the scene is complete on disk
    // before vlx-simrig or the plug-in loader opens it.
    std::ofstream(path) << xml;
    return true;
}

// Runs vlx-simrig to its end and keeps its output to itself unless the exit code is not 0.
// Standard output and standard error share one pipe, so the error text appears in the order in
// which it was written.
bool RunSimrig(const std::string& binDir, const std::vector<std::string>& args)
{
    Poco::Pipe output;
    Poco::ProcessHandle simrig = Poco::Process::launch(binDir + "/vlx-simrig", args, nullptr, &output, &output);
    std::string text;
    Poco::PipeInputStream lines(output);
    // The pipe is read to its end before the wait. The other way round, a child that fills the
    // pipe would block on writing while this process waits for it to finish.
    Poco::StreamCopier::copyToString(lines, text);
    if (simrig.wait() != 0) {
        std::cerr << kName << ": vlx-simrig failed:\n" << text;
        return false;
    }
    return true;
}

// Gives null unless the configuration yields exactly one camera plug-in, since the caller could
// not tell which of several to use. Both callers keep the loader in scope for as long as they use
// the pointer.
Kestrix::ICameraPlugin* LoadPlugin(Kestrix::CameraPluginLoader& loader, const std::string& xmlPath)
{
    loader.LoadPluginList(xmlPath);
    std::vector<Kestrix::IPlugin*> found;
    loader.GetInstances(Kestrix::ICameraPlugin::kCategory, found);
    return found.size() == 1 ? dynamic_cast<Kestrix::ICameraPlugin*>(found[0]) : nullptr;
}

// The wand's end-to-end length (metres) as a rig triangulates each marker from every camera
// that sees it: one entry per frame of the capture seen by two or more cameras, NAN where the
// triangulation fails, so that two calibrations' lists line up frame by frame.
std::vector<double> WandLengths(const CaptureData& capture, const std::vector<CameraModel>& models)
{
    // The sightings are worked out from the capture without the models, so two calls with the same
    // capture see the same frames and markers whatever calibration they are given.
    const WandObservations observations = WandObservations::FromCapture(capture);
    const size_t last = capture.wand.MarkerCount() - 1;
    std::vector<double> lengths;
    for (const WandFrame& f : observations.frames) {
        // This skip depends on the sightings and not on the models. Skipping a frame because of a
        // failed triangulation instead would shift one list against the other and spoil the
        // comparison of solved with true lengths.
        if (f.sightings.size() < 2)
            continue;
        Eigen::Vector3d ends[2];
        bool ok = true;
        // Runs for the first and the last marker; those in between do not enter the length. The
        // loop stops after a failed first end, and ends[1] is then left unread.
        for (int e = 0; e < 2 && ok; ++e) {
            std::vector<Eigen::Isometry3d> poses;
            std::vector<Eigen::Vector2d> normalised;
            for (const WandSighting& s : f.sightings) {
                // The camera number of a sighting indexes the models directly, so they must be in
                // the order of the capture's cameras.
                const CameraModel& m = models[static_cast<size_t>(s.camera)];
                poses.push_back(CameraPose::CameraFromWorld(m));
                // Normalise takes the lens out of the pixel position with the same model that
                // supplied the pose. The measured pixels stay the same between calibrations, while
                // the rays made from them differ.
                normalised.push_back(RadialTangentialLens(m).Normalise(s.markers[e == 0 ? 0 : last]));
            }
            ok = TriangulateNormalised(poses, normalised, ends[e]);
        }
        lengths.push_back(ok ? (ends[1] - ends[0]).norm() : NAN);
    }
    return lengths;
}

// NAN with a count of 0 says that there was nothing to measure, which an error of 0 mm would hide.
struct ErrorFigures {
    double meanMm = NAN;
    double rmsMm = NAN;
    long count = 0;
};

// Mean and RMS of a - b (or of a - b[0] for a single b), millimetres, over the entries both have.
ErrorFigures Differences(const std::vector<double>& a, const std::vector<double>& b)
{
    ErrorFigures figures;
    double sum = 0.0, squares = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        // A single b serves as the reference for all entries. A b that is shorter than a gives NAN
        // for the missing ones, which are then left out.
        const double other = b.size() == 1 ? b[0] : (i < b.size() ? b[i] : NAN);
        const double mm = (a[i] - other) * 1000.0;
        // Catches a failed triangulation on either side, because NAN minus a number is NAN again.
        // One such entry in the sums would make the whole figure NAN.
        if (!std::isfinite(mm))
            continue;
        sum += mm;
        squares += mm * mm;
        ++figures.count;
    }
    if (figures.count) {
        // Lengths of 0.500 and 0.501 m against 0.500 m differ by 0 and 1 mm: the mean is 0.5 mm
        // and the RMS is the root of 1/2, about 0.707 mm. The mean keeps the sign and shows a
        // scale error, whereas the RMS includes the scatter.
        figures.meanMm = sum / figures.count;
        figures.rmsMm = std::sqrt(squares / figures.count);
    }
    return figures;
}

// The calibration's own wand length error, without blob noise: the wand at random poses all
// over the calibrated volume, its markers projected by the true cameras (lens distortion
// included) onto exact blob centres, triangulated with the solved files by every camera that
// sees the whole wand. Poses the capture never held, so the figure is not fitted.
ErrorFigures NoiseFreeWandError(const CalibrationWand& wand, const std::vector<CameraModel>& truth,
                                const std::vector<CameraModel>& solved, int seed)
{
    // A fixed seed makes a run with the same cameras repeat the same wand poses.
    std::mt19937 random(static_cast<unsigned>(seed));
    // The box the calibration scene's wand is waved through.
    std::uniform_real_distribution<double> x(-1.1, 1.1), y(-1.1, 1.1), z(1.0 - 0.65, 1.0 + 0.65);
    // Three normally distributed components, once normalised, give directions spread evenly over
    // the sphere. Uniform components would favour the corners of a cube.
    std::normal_distribution<double> axis(0.0, 1.0);
    const size_t last = wand.MarkerCount() - 1;
    std::vector<double> lengths;
    // Aims for 20000 measured poses but gives up after 100000 tries, so cameras that rarely share
    // a view of the wand cannot keep the loop running. The count in the result tells how many were
    // reached.
    for (int tries = 0; tries < 100000 && lengths.size() < 20000; ++tries) {
        const Eigen::Vector3d centre(x(random), y(random), z(random));
        const Eigen::Vector3d direction = Eigen::Vector3d(axis(random), axis(random), axis(random)).normalized();
        std::vector<Eigen::Isometry3d> poses;
        std::vector<Eigen::Vector2d> ends[2];
        for (size_t c = 0; c < truth.size(); ++c) {
            Eigen::Vector2d pixels[2];
            bool seen = true;
            // All markers have to be visible, also those between the ends, although just the two
            // ends are triangulated later. The loop stops at the first marker that is not seen.
            for (size_t k = 0; k <= last && seen; ++k) {
                // Half the length is taken off so that centre is the middle of the wand: an offset
                // of 0 lies half a length before it and an offset of the full length half a length
                // behind it.
                const Eigen::Vector3d p = centre + (wand.Offsets()[k] - 0.5 * wand.Length()) * direction;
                const float world[3] = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};
                float pixel[2];
                // A projection alone is not enough, as it may lie beside the picture. The accepted
                // range runs from 0 to width - 1 and height - 1, both ends included.
                seen = truth[c].Project(world, pixel) && pixel[0] >= 0.0f && pixel[1] >= 0.0f &&
                       pixel[0] <= truth[c].width - 1 && pixel[1] <= truth[c].height - 1;
                if (k == 0 || k == last)
                    pixels[k == 0 ? 0 : 1] = Eigen::Vector2d(pixel[0], pixel[1]);
            }
            if (!seen)
                continue;
            // The pixels come from the true camera, but the pose and lens from the solved one with
            // the same index. This mismatch is the thing measured: identical models would leave
            // rounding as the main error.
            poses.push_back(CameraPose::CameraFromWorld(solved[c]));
            const RadialTangentialLens lens(solved[c]);
            ends[0].push_back(lens.Normalise(pixels[0]));
            ends[1].push_back(lens.Normalise(pixels[1]));
        }
        // One ray does not fix a point in space. Such a pose counts as a try but adds no length.
        if (poses.size() < 2)
            continue;
        Eigen::Vector3d a, b;
        if (TriangulateNormalised(poses, ends[0], a) && TriangulateNormalised(poses, ends[1], b))
            lengths.push_back((b - a).norm());
    }
    // Compares with the nominal length, so the mean shows whether the solved rig measures too long
    // or too short.
    return Differences(lengths, {wand.Length()});
}

// The RMS values stay NAN until something was matched. The two counts belong to the reading of the
// figures, since a low RMS over few matches says little.
struct TrackingFigures {
    double pointsRmsMm = NAN;
    double poseRmsMm = NAN;
    double poseRmsDegrees = NAN;
    long points = 0;
    long poses = 0;
};

struct TruePose {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
};

// Tracks the default scene for `frames` frame sets with the calibration in `folder`.
bool Track(Kestrix::ICameraPlugin* plugin, const std::string& folder, const std::string& truthPath, int frames,
           TrackingFigures& figures)
{
    // Both maps are keyed by the timestamp text that the truth file uses, so a frame is found by
    // equal strings and not by comparing rounded floating-point numbers.
    std::map<std::string, std::vector<std::pair<std::string, Eigen::Vector3d>>> reportedPoints;
    std::map<std::string, std::map<std::string, PoseMatrix>> reportedPoses;
    {
        Kestrix::ModelStore store;
        // The folder must hold models.db beside the camera files; Run copies it there before the
        // call. The store is declared before the tracker and so outlives it.
        store.Open(folder + "/models.db");
        PointDetector detector(folder, plugin);
        if (!detector.Init("otracker", false))
            return false;
        detector.ClearPoints();
        TrackerProcess::ApplyDetectorSetup(detector, TrackerProcess::TrackingDetectorSetup(plugin->GetImageHeight()));
        const std::pair<float, float> tremor[4] = {{0.001f, 0.05f}, {0.01f, 0.1f}, {0.1f, 5.0f}, {2.0f, 20.0f}};
        TargetTracker tracker;
        tracker.Init(0.79, 0.84, tremor, store);
        // With filtering off, the pose error shows the calibration and the blob noise without
        // smoothing or lag from the filter.
        tracker.EnableFiltering(false);
        tracker.SetModelpointsToMatch(5);
        double last = -1.0;
        // f counts frames with a new timestamp, while idle counts steps in a row that brought
        // none. After 1000 such steps the loop ends quietly, and the figures then rest on fewer
        // frames than asked for.
        for (int f = 0, idle = 0; f < frames && idle < 1000;) {
            tracker.SetFrameRate(plugin->GetFramerate());
            tracker.Step(detector);
            // A step that leaves the timestamp as it was is not recorded, because it would enter
            // the same points a second time under the same key.
            if (detector.FrameTimestamp() == last) {
                ++idle;
                continue;
            }
            idle = 0;
            ++f;
            last = detector.FrameTimestamp();
            const std::string stamp = simeval::Timestamp(last);
            for (const Point3D& p : detector.Points())
                reportedPoints[stamp].push_back({"", Eigen::Vector3d(p.position[0], p.position[1], p.position[2])});
            // Targets that are not visible get no entry, so their rows of the truth are passed
            // over below instead of counting as errors.
            for (int t = 0; t < tracker.TargetCount(); ++t)
                if (tracker.IsVisible(t))
                    reportedPoses[stamp][tracker.Models()[static_cast<size_t>(t)].name] = tracker.Match(t).pose;
        }
        detector.Shutdown();
    }
    // The truth of those frames.
    std::ifstream in(truthPath);
    std::string line;
    double pointSum = 0.0, mmSum = 0.0, degreeSum = 0.0;
    figures = TrackingFigures();
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ','))
            cells.push_back(cell);
        // The number of cells and the second cell tell the rows apart. Marker rows have seven
        // cells with the position in cells 4 to 6; a row that fits neither shape is ignored.
        if (cells.size() == 7 && cells[1] == "marker") {
            const auto it = reportedPoints.find(cells[0]);
            // Frames without reported points are passed over, and so are the markers listed as
            // loose.
            if (it == reportedPoints.end() || cells[2] == "loose")
                continue;
            const Eigen::Vector3d truth(std::atof(cells[4].c_str()), std::atof(cells[5].c_str()), std::atof(cells[6].c_str()));
            // The search starts at the limit of 5 mm, so best changes only for a nearer point. A
            // marker without one adds nothing to the sum, which shows up in the count of points
            // and not in the RMS.
            double best = kMarkerDistance;
            for (const auto& p : it->second)
                best = std::min(best, (p.second - truth).norm());
            if (best < kMarkerDistance) {
                pointSum += best * best;
                ++figures.points;
            }
        } else if (cells.size() == 19 && cells[1] == "pose") {
            const auto frame = reportedPoses.find(cells[0]);
            if (frame == reportedPoses.end())
                continue;
            const auto pose = frame->second.find(cells[2]);
            if (pose == frame->second.end())
                continue;
            TruePose truth;
            Eigen::Matrix3d rotation;
            Eigen::Vector3d translation;
            // Both matrices are stored row by row. The translation is the fourth column: cells 6,
            // 10 and 14 in the truth and elements 3, 7 and 11 in the reported pose. The bottom row
            // is not read.
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    truth.rotation(r, c) = std::atof(cells[3 + 4 * r + c].c_str());
                    rotation(r, c) = pose->second[static_cast<size_t>(4 * r + c)];
                }
                truth.translation(r) = std::atof(cells[3 + 4 * r + 3].c_str());
                translation(r) = pose->second[static_cast<size_t>(4 * r + 3)];
            }
            const double mm = (translation - truth.translation).norm() * 1000.0;
            // A report far off is a recognition fault, not calibration error.
            if (mm > 20.0)
                continue;
            mmSum += mm * mm;
            degreeSum += std::pow(CameraPose::AngleDegrees(rotation, truth.rotation), 2);
            ++figures.poses;
        }
    }
    // pointSum holds squared metres and needs the factor 1000, whereas mmSum below was already
    // summed in millimetres.
    if (figures.points)
        figures.pointsRmsMm = 1000.0 * std::sqrt(pointSum / figures.points);
    if (figures.poses) {
        figures.poseRmsMm = std::sqrt(mmSum / figures.poses);
        figures.poseRmsDegrees = std::sqrt(degreeSum / figures.poses);
    }
    return true;
}

// Returns false at the first argument it does not know or whose value is out of range, and main
// then prints the usage. Values in args are written as they are met, so after a false result some
// may already have changed.
bool ParseArguments(int argc, char** argv, Arguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so it must run after the option's name has matched; the order
        // within the conditions below ensures that. A missing value or trailing text such as 5x
        // gives false.
        auto number = [&](double& value) {
            if (i + 1 >= argc)
                return false;
            char* end = nullptr;
            value = std::strtod(argv[++i], &end);
            return *end == '\0';
        };
        double value = 0.0;
        // A value outside the range makes the condition false, the other names do not match
        // either, and the last branch refuses it. The text "nan" is refused as well, because both
        // comparisons fail. Whole-number options drop a fraction: 4.7 cameras become 4.
        if (a == "--cameras" && number(value) && value >= 2 && value <= 32)
            args.cameras = static_cast<int>(value);
        else if (a == "--seconds" && number(value) && value >= 1 && value <= 1200)
            args.seconds = value;
        else if (a == "--sigma" && number(value) && value >= 0 && value <= 5)
            args.sigma = value;
        else if (a == "--lframe" && number(value) && value >= 0.1 && value <= 600)
            args.lframeSeconds = value;
        else if (a == "--threads" && number(value) && value >= 1 && value <= 64)
            args.threads = static_cast<int>(value);
        else if (a == "--no-tracking")
            args.tracking = false;
        else if (a == "--seed" && number(value) && value >= 1 && value <= 1000)
            args.seed = static_cast<int>(value);
        else if (a == "--fault" && i + 1 < argc && std::regex_match(argv[i + 1], std::regex("hidden|two-wands|short|blind-camera")))
            args.fault = argv[++i];
        else
            return false;
    }
    return true;
}

// Returns the exit code: 0 for a completed run, 1 for a failure. With a fault chosen the meaning
// of the solve is reversed, and a capture that calibrates the rig gives 1.
int Run(const Arguments& args)
{
    // The scenes and vlx-simrig are looked up beside this program's own file, so the current
    // folder does not matter. /proc/self/exe is the Linux link to the running program.
    const std::string binDir = fs::canonical(fs::path("/proc/self/exe")).parent_path().string();
    // Deletes the folder with its capture and camera files on each way out of Run, by return or by
    // exception.
    const simeval::TemporaryFolder temporary(kName);
    const fs::path& folder = temporary.path;
    const std::string root = folder.string();
    for (const char* sub : {"truth", "guess", "solved"})
        fs::create_directories(folder / sub);

    // 1. Capture.
    const std::string calibXml = root + "/calib.xml";
    // The short fault overrides --seconds, and the changed time goes into both the scene and the
    // end of the capture loop below.
    const double wandSeconds = args.fault == "short" ? 2.0 : args.seconds;
    // vlx-simrig runs twice on the same scene: once for the true camera files and once, with
    // --guess and the seed, for the wrong ones. The scene must be written first, and the first
    // failure skips the rest.
    if (!WriteScene(binDir, "sim-calib.xml", args, wandSeconds, "", calibXml) ||
        !RunSimrig(binDir, {calibXml, root + "/truth"}) ||
        !RunSimrig(binDir, {"--guess", std::to_string(args.seed), calibXml, root + "/guess"}))
        return 1;
    CaptureData header;
    std::vector<CameraModel> truth;
    const std::string capturePath = root + "/calibration.capture";
    {
        Kestrix::CameraPluginLoader loader;
        Kestrix::ICameraPlugin* plugin = LoadPlugin(loader, calibXml);
        if (!plugin) {
            std::cerr << kName << ": the calibration scene holds no camera plug-in\n";
            return 1;
        }
        // Fills header.cameras and truth side by side in the plug-in's order. The evaluation later
        // takes truth[c] for camera c of the result, so no camera may be skipped in one list
        // alone.
        for (int c = 0; c < plugin->GetCameraCount(); ++c) {
            CaptureCamera camera;
            plugin->GetCameraName(static_cast<uint64_t>(c), camera.name);
            CameraModel model;
            if (!CameraModel::Read(root + "/guess/corvel_" + camera.name + ".cam", camera.start) ||
                !CameraModel::Read(root + "/truth/corvel_" + camera.name + ".cam", model))
                return 1;
            header.cameras.push_back(camera);
            truth.push_back(model);
        }
        CalibrationCapture capture;
        std::string error;
        if (!capture.Start(capturePath, header, error)) {
            std::cerr << kName << ": " << error << "\n";
            return 1;
        }
        // With the defaults this is 60 + 10 = 70 seconds, counted in frame timestamps and not by
        // the clock, because the scene runs freely.
        const double until = wandSeconds + args.lframeSeconds;
        double t = 0.0;
        while (t < until) {
            if (!plugin->HasNewFrame())
                continue;
            Kestrix::FrameMap map;
            plugin->GetFrames(map);
            std::vector<std::vector<std::array<float, 2>>> blobs;
            // The blob lists follow the order of the header and not that of the map. A camera
            // without blobs still gets its empty list, which keeps the later cameras at their own
            // index.
            for (const CaptureCamera& camera : header.cameras) {
                blobs.emplace_back();
                for (const Kestrix::BlobRecord& b : map[camera.name].blobs)
                    blobs.back().push_back({b.x, b.y});
            }
            // One timestamp stands for the whole frame set. It also ends the loop: the first set
            // at or past the limit is still added to the capture.
            t = map.begin()->second.timestamp;
            capture.AddFrame(t, blobs);
        }
        // The capture is stopped before its progress is printed and before the file is read again
        // for the solve.
        capture.Stop();
        const CalibrationCapture::Progress progress = capture.GetProgress();
        std::cout << "Captured " << progress.frames << " frame sets (" << args.cameras << " cameras, sigma "
                  << args.sigma << " px): wand frames per camera";
        for (const auto& c : progress.cameras)
            std::cout << " " << c.sights.wand;
        std::cout << "\n";
    }

    // 2. Solve, from the file as the tool and the server do.
    CaptureData data;
    std::string error;
    if (!CalibrationCaptureFile::Read(capturePath, data, error)) {
        std::cerr << kName << ": " << error << "\n";
        return 1;
    }
    WandCalibrationSolver::Options options;
    options.threads = args.threads;
    const WandCalibrationResult result = WandCalibrationSolver::Solve(data, options);
    // Comes before the normal failure check, since here a failed solve is the wanted outcome. No
    // accuracy table or tracking follows for a faulty capture.
    if (!args.fault.empty()) {
        // A bad capture must fail, and say why.
        if (result.ok) {
            std::cerr << kName << ": the capture with the fault \"" << args.fault << "\" calibrated the rig\n";
            return 1;
        }
        std::cout << "The capture with the fault \"" << args.fault << "\" failed as it must: " << result.error << "\n";
        return 0;
    }
    if (!result.ok) {
        std::cerr << kName << ": the calibration failed: " << result.error << "\n";
        return 1;
    }
    std::cout << "Solved in " << std::fixed << std::setprecision(2) << result.seconds << " s (" << args.threads
              << " thread(s)), " << result.framesUsed << " frames used.\n\n";
    std::cout << std::left << std::setw(8) << "camera" << std::right << std::setw(9) << "RMS px" << std::setw(8)
              << "frames" << std::setw(11) << "pos mm" << std::setw(11) << "rot deg" << std::setw(11) << "focal %"
              << std::setw(11) << "pp px" << std::setw(11) << "k1 diff" << std::setw(11) << "start f%" << std::setw(9) << "covered" << "\n";
    std::vector<CameraModel> solved;
    double worstPosition = 0.0, worstRotation = 0.0, worstFocal = 0.0, worstRms = 0.0;
    for (size_t c = 0; c < result.cameras.size(); ++c) {
        const CameraCalibration& cal = result.cameras[c];
        const CameraModel& m = cal.model;
        const CameraModel& t = truth[c];
        solved.push_back(m);
        const Eigen::Isometry3d a = CameraPose::WorldFromCamera(m), b = CameraPose::WorldFromCamera(t);
        const double mm = (a.translation() - b.translation()).norm() * 1000.0;
        const double degrees = CameraPose::AngleDegrees(a.linear(), b.linear());
        // Signed and relative to the truth: 8.04 against a true 8.00 gives +0.5 %. The starting
        // error below uses the same formula, so the two columns show how much the solve corrected.
        const double focal = 100.0 * (m.focalLength / t.focalLength - 1.0);
        const double start = 100.0 * (data.cameras[c].start.focalLength / t.focalLength - 1.0);
        const double pp = std::hypot(m.principalX - t.principalX, m.principalY - t.principalY);
        worstPosition = std::max(worstPosition, mm);
        worstRotation = std::max(worstRotation, degrees);
        // The focal error is the one signed value among the four, so its size is compared;
        // otherwise -2 % would lose to +0.1 %.
        worstFocal = std::max(worstFocal, std::fabs(focal));
        worstRms = std::max(worstRms, cal.rmsPx);
        std::cout << std::left << std::setw(8) << cal.name << std::right << std::setprecision(4) << std::setw(9)
                  << cal.rmsPx << std::setw(8) << cal.framesUsed << std::setw(11) << mm << std::setw(11) << degrees
                  << std::setw(11) << focal << std::setw(11) << pp << std::setw(11) << m.distortion[0] - t.distortion[0]
                  << std::setw(11) << start << std::setw(9) << cal.coverage.Covered() << "\n";
        // The tracking stage reads these files from disk, and their name must keep the form used
        // in the truth folder.
        CameraModel::Write(root + "/solved/corvel_" + cal.name + ".cam", m);
    }
    // How much of the pose error is the L-frame's: the solved camera centres against the true
    // ones after the best rigid fit of the one set onto the other.
    {
        // Column c of both matrices is the centre of the same camera, which the fit needs to pair
        // them.
        Eigen::Matrix3Xd from(3, static_cast<Eigen::Index>(solved.size())), to(3, static_cast<Eigen::Index>(solved.size()));
        for (size_t c = 0; c < solved.size(); ++c) {
            from.col(static_cast<Eigen::Index>(c)) = CameraPose::WorldFromCamera(solved[c]).translation();
            to.col(static_cast<Eigen::Index>(c)) = CameraPose::WorldFromCamera(truth[c]).translation();
        }
        // The last argument turns scaling off, so the fit may turn and shift the rig but not
        // resize it. An error in the scale of the solved rig therefore stays visible in the
        // remaining distances.
        const Eigen::Isometry3d fit(Eigen::umeyama(from, to, false));
        double worst = 0.0;
        // What the fit cannot remove is an error of the cameras relative to one another, and the
        // worst one is reported in millimetres.
        for (Eigen::Index c = 0; c < from.cols(); ++c)
            worst = std::max(worst, (fit * from.col(c) - to.col(c)).norm() * 1000.0);
        std::cout << "\nAfter the best rigid fit of the camera centres: worst position " << std::setprecision(4) << worst
                  << " mm; the fit moves the rig by " << fit.translation().norm() * 1000.0 << " mm and "
                  << Eigen::AngleAxisd(fit.linear()).angle() * 180.0 / M_PI << " deg (the L-frame's share).";
    }
    // The wand length error as the server reports it (each frame's end markers triangulated by
    // every camera that saw them) is mostly blob noise: the true files give nearly the same
    // figure on the same blobs. The calibration's own share is what the solved files add.
    const std::vector<double> solvedLengths = WandLengths(data, solved), trueLengths = WandLengths(data, truth);
    const ErrorFigures floor = Differences(trueLengths, {data.wand.Length()});
    // Subtracting frame by frame lets the noise shared by both lists largely cancel: 0.4013 m
    // solved against 0.4011 m with the true files adds 0.2 mm, whatever the nominal length is.
    const ErrorFigures added = Differences(solvedLengths, trueLengths);
    const ErrorFigures noiseFree = NoiseFreeWandError(data.wand, truth, solved, args.seed);
    std::cout << "\nWand length error per frame (as reported): mean " << std::setprecision(4) << result.wandErrorMeanMm
              << " mm, RMS " << result.wandErrorRmsMm << " mm; with the true files on the same blobs: mean "
              << floor.meanMm << " mm, RMS " << floor.rmsMm << " mm (the blob noise's floor).\n"
              << "The calibration's own wand length error: solved minus true files on the same frames RMS "
              << added.rmsMm << " mm; without blob noise (" << noiseFree.count << " wand poses all over the volume) mean "
              << noiseFree.meanMm << " mm, RMS " << noiseFree.rmsMm << " mm.\n"
              << "L-frame seen by " << result.lframeCameras << " cameras, fit " << result.lframeRmsMm << " mm.\n";
    std::cout << "Worst camera: RMS " << worstRms << " px, position " << worstPosition << " mm, orientation "
              << worstRotation << " deg, focal length " << worstFocal << " %.\n";
    if (!args.tracking)
        return 0;

    // 3. Tracking the default scene with both calibrations.
    Arguments tracking = args;
    const int frames = 3000;
    TrackingFigures withTruth, withSolved;
    // Pass 0 uses the true files and pass 1 the solved ones. The scene is written anew from the
    // same arguments, so the camera files are the intended difference. Both passes use the same
    // truth path, which works because Track has read it before the next pass begins.
    for (int pass = 0; pass < 2; ++pass) {
        const std::string calibration = root + (pass == 0 ? "/truth" : "/solved");
        const std::string truthPath = root + "/track-truth.csv";
        const std::string xml = root + "/track.xml";
        if (!WriteScene(binDir, "sim.xml", tracking, 0.0, truthPath, xml) || !RunSimrig(binDir, {xml, root + "/models"}))
            return 1;
        // Track looks for models.db in the calibration folder, so the file made by vlx-simrig is
        // put beside the camera files.
        fs::copy_file(folder / "models" / "models.db", fs::path(calibration) / "models.db",
                      fs::copy_options::overwrite_existing);
        // The loader belongs to one pass, so the second pass does not go on with the plug-in
        // objects of the first.
        Kestrix::CameraPluginLoader loader;
        Kestrix::ICameraPlugin* plugin = LoadPlugin(loader, xml);
        if (!plugin || !Track(plugin, calibration, truthPath, frames, pass == 0 ? withTruth : withSolved)) {
            std::cerr << kName << ": tracking the default scene failed\n";
            return 1;
        }
    }
    auto row = [](const char* name, const TrackingFigures& f) {
        std::cout << std::left << std::setw(14) << name << std::right << std::setprecision(4) << std::setw(12)
                  << f.pointsRmsMm << std::setw(12) << f.poseRmsMm << std::setw(12) << f.poseRmsDegrees << std::setw(10)
                  << f.points << std::setw(10) << f.poses << "\n";
    };
    std::cout << "\nTracking the default scene (" << frames << " frames, unfiltered poses):\n"
              << std::left << std::setw(14) << "calibration" << std::right << std::setw(12) << "points mm"
              << std::setw(12) << "pose mm" << std::setw(12) << "pose deg" << std::setw(10) << "points" << std::setw(10)
              << "poses" << "\n";
    row("true files", withTruth);
    row("wand solve", withSolved);
    // A ratio near 1 means that the solved files track as well as the true ones; 1.2 means an RMS
    // error 20 % larger. It is NAN when either pass matched nothing.
    std::cout << "Ratio solved/true: points " << withSolved.pointsRmsMm / withTruth.pointsRmsMm << ", pose "
              << withSolved.poseRmsMm / withTruth.poseRmsMm << " (mm), " << withSolved.poseRmsDegrees / withTruth.poseRmsDegrees
              << " (deg)\n";
    return 0;
}

}  // namespace

// Wrong usage gives exit code 2, an exception 1, and otherwise the result of Run is passed on.
int main(int argc, char** argv)
{
    Arguments args;
    const char* const usage = " [--cameras N] [--seconds S] [--lframe S] [--sigma PX] [--threads T] [--seed N]\n"
                              "       [--fault hidden|two-wands|short|blind-camera] [--no-tracking]\n";
    // Help is recognised as the sole argument. Next to other options it reaches ParseArguments,
    // which does not know it, and ends as wrong usage.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << "usage: " << kName << usage << "\n" << kHelp;
        return 0;
    }
    if (!ParseArguments(argc, argv, args)) {
        std::cerr << "usage: " << kName << usage << kName << " --help tells more.\n";
        return 2;
    }
    // Exceptions are caught here, so Run's local objects are destroyed and the temporary folder is
    // removed before the message is printed.
    try {
        return Run(args);
    } catch (const Kestrix::VLXException& e) {
        std::cerr << kName << ": " << e.full_description() << "\n";
    } catch (const std::exception& e) {
        std::cerr << kName << ": " << e.what() << "\n";
    }
    return 1;
}
