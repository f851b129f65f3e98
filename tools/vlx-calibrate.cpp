// vlx-calibrate [--threads N] [--out FOLDER] [--compare FOLDER] [--json] CAPTURE
// Solves a recorded wand calibration capture (the "calibration.capture" that the server writes
// into its data folder while the wand is waved) offline, with the same solve as the server,
// so that a calibration can be redone and compared. Prints the quality per camera and for the
// rig; --json prints the report as the server returns it. --out writes the calibration files
// ("corvel_<camera>.cam"), the report ("calibration-report.json") and each camera's coverage
// picture ("coverage-<camera>.png") into FOLDER (refused while a server holds that folder);
// --compare prints how far the solved cameras are from the calibration files in FOLDER.
// Exit codes: 0 solved (and --help), 1 the capture cannot calibrate the rig, 2 bad arguments
// or files.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <Eigen/Geometry>

#include "acquisition/CameraModel.h"
#include "acquisition/ReferenceFrame.h"
#include "core/CameraPose.h"
#include "core/CalibrationCaptureFile.h"
#include "core/WandCalibrationSolver.h"
#include "service/CoveragePicture.h"
#include "service/WandCalibrationJson.h"
#include "shell/DataFolderLock.h"
#include "shell/FileHelpers.h"

namespace {

namespace fs = boost::filesystem;

// Turns one capture file into a solved camera calibration and reports it as a table or JSON, with
// an optional comparison and output files. main parses the arguments, reads the capture, locks the
// output folder, solves, and then hands the one WandCalibrationResult to PrintTable, Compare and
// WriteOut in that order. The report goes to standard output, while progress and errors go to
// standard error. A failed solve ends the run before a table, comparison or output file is made.
const char* const kUsage = "usage: vlx-calibrate [--threads N] [--out FOLDER] [--compare FOLDER] [--json] CAPTURE\n";

// The first line repeats kUsage, so a new option has to be added to both texts and to Parse.
const char* const kHelp =
    "usage: vlx-calibrate [--threads N] [--out FOLDER] [--compare FOLDER] [--json] CAPTURE\n"
    "\n"
    "Solves a wand calibration capture offline with the server's own solve, so that a\n"
    "calibration can be redone and compared. CAPTURE is the calibration.capture that vlx-rest\n"
    "writes into its data folder while the wand is waved (the one before is calibration.capture.1).\n"
    "\n"
    "  --threads N       solver threads (default 1)\n"
    "  --out FOLDER      write corvel_<camera>.cam, calibration-report.json and coverage-<camera>.png\n"
    "                    into FOLDER; refused while a server holds FOLDER. The cameras' poses are in\n"
    "                    the L-frame's coordinates, so an otracker.ref in FOLDER is reset to the\n"
    "                    identity (factory copies .cam.fd are left as they are)\n"
    "  --compare FOLDER  print how far each solved camera is from corvel_<camera>.cam in FOLDER:\n"
    "                    position (mm), orientation (degrees), focal length (%), principal point (px)\n"
    "  --json            print the report as JSON: calibration-report.json, the \"result\" of the\n"
    "                    server's GetCalibrationStatus\n"
    "  -h, --help        this text\n"
    "\n"
    "The table: per camera the reprojection RMS of the markers used (px), the frames in which it\n"
    "identified the wand and those the solve used, the share of its picture the markers covered,\n"
    "and the solved lens; then the rig's wand length error: each frame's end markers triangulated\n"
    "by every camera that saw them, less the wand's length (mean and RMS, mm; the RMS is mostly\n"
    "the blob noise of single frames).\n"
    "\n"
    "Exit codes: 0 solved, 1 the capture cannot calibrate the rig (the reason is printed),\n"
    "2 bad arguments or files.\n";

// An empty out or compare means that the option was not given, and main then skips that part.
// Parse keeps threads within 1 to 64.
struct Arguments {
    int threads = 1;
    std::string out;
    std::string compare;
    bool json = false;
    bool help = false;
    std::string capture;
};

// Returns false for anything it does not accept, which main answers with the usage line and exit
// code 2. Arguments are taken from left to right, so an error ahead of --help wins, and --out
// --help takes --help as the folder name.
bool Parse(int argc, char** argv, Arguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            args.help = true;
            return true;
        }
        // An option that needs a value but stands last fails this test, reaches the final branch
        // because it starts with a dash, and is refused.
        if ((a == "--out" || a == "--compare" || a == "--threads") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (a == "--out") {
                args.out = value;
            } else if (a == "--compare") {
                args.compare = value;
            } else {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                // *end catches trailing text such as 4x. The range catches 0, negative numbers and
                // those too large for a long, which strtol returns as the largest or smallest
                // long.
                if (value.empty() || *end != '\0' || n < 1 || n > 64)
                    return false;
                args.threads = static_cast<int>(n);
            }
        } else if (a == "--json") {
            args.json = true;
        } else if (!a.empty() && a[0] != '-' && args.capture.empty()) {
            // One capture path is taken; a second one lands in the last branch and is refused. A
            // file whose name starts with a dash has to be given with its folder, as in ./-name.
            args.capture = a;
        } else {
            return false;
        }
    }
    return !args.capture.empty();
}

// The widths of the heading and of the rows are separate numbers and must change together. setw
// holds for one item, so it is repeated, while fixed and the precision stay on the stream until
// something changes them.
void PrintTable(const WandCalibrationResult& result)
{
    std::cout << std::left << std::setw(12) << "camera" << std::right << std::setw(9) << "RMS px" << std::setw(8)
              << "seen" << std::setw(8) << "used" << std::setw(9) << "covered" << std::setw(11) << "focal mm"
              << std::setw(19) << "principal px" << std::setw(11) << "k1" << std::setw(11) << "k2" << "\n";
    for (const CameraCalibration& c : result.cameras) {
        // The two numbers of the principal point are joined into one string first, so that a
        // single width of 19 applies to the pair.
        std::ostringstream principal;
        principal << std::fixed << std::setprecision(2) << c.model.principalX << " " << c.model.principalY;
        std::cout << std::left << std::setw(12) << c.name << std::right << std::fixed << std::setprecision(4)
                  << std::setw(9) << c.rmsPx << std::setw(8) << c.framesSeen << std::setw(8) << c.framesUsed
                  << std::setw(9) << std::setprecision(2) << c.coverage.Covered() << std::setw(11) << std::setprecision(4)
                  << c.model.focalLength << std::setw(19) << principal.str() << std::setw(11) << c.model.distortion[0]
                  << std::setw(11) << c.model.distortion[1] << "\n";
    }
    std::cout << std::setprecision(4) << "\n"
              << result.framesUsed << " of " << result.framesCaptured << " frames used; wand length error mean "
              << result.wandErrorMeanMm << " mm, RMS " << result.wandErrorRmsMm << " mm; L-frame seen by "
              << result.lframeCameras << " cameras, fit " << result.lframeRmsMm << " mm; solved in "
              << std::setprecision(2) << result.seconds << " s.\n";
}

// A camera without a readable file in the folder gets a line saying so, and the remaining cameras
// are still compared.
void Compare(const WandCalibrationResult& result, const std::string& folder)
{
    std::cout << "\nCompared with " << folder << ":\n"
              << std::left << std::setw(12) << "camera" << std::right << std::setw(11) << "pos mm" << std::setw(11)
              << "rot deg" << std::setw(11) << "focal %" << std::setw(11) << "pp px" << "\n";
    for (const CameraCalibration& c : result.cameras) {
        CameraModel other;
        const std::string path = (fs::path(folder) / ("corvel_" + c.name + ".cam")).string();
        if (CameraModel::Read(path, other) != 1) {
            std::cout << std::left << std::setw(12) << c.name << "  no calibration file " << path << "\n";
            continue;
        }
        // Both poses lead from camera to world coordinates, so their translations are the camera
        // centres and the distance between them is how far the camera moved.
        const Eigen::Isometry3d a = CameraPose::WorldFromCamera(c.model), b = CameraPose::WorldFromCamera(other);
        // The focal figure is signed: 8.08 solved against 8.00 in the file prints 1.0000, and a
        // shorter solved focal length prints a negative number.
        std::cout << std::left << std::setw(12) << c.name << std::right << std::fixed << std::setprecision(4)
                  << std::setw(11) << (a.translation() - b.translation()).norm() * 1000.0 << std::setw(11)
                  << CameraPose::AngleDegrees(a.linear(), b.linear()) << std::setw(11)
                  << 100.0 * (c.model.focalLength / other.focalLength - 1.0) << std::setw(11)
                  << std::hypot(c.model.principalX - other.principalX, c.model.principalY - other.principalY) << "\n";
    }
}

// Holds the output folder for the writing; refuses one a running server holds (its own
// SolveCalibration installs a calibration there).
std::unique_ptr<Mox::DataFolderLock> TakeOutFolder(const std::string& folder)
{
    // create_directories reports no error for a folder that is already there; the second test
    // catches a path that exists but is something else.
    boost::system::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        std::cerr << "vlx-calibrate: cannot create the folder " << folder << "\n";
        return nullptr;
    }
    auto lock = std::make_unique<Mox::DataFolderLock>(folder);
    // Busy is the one state refused here. In other states the lock object is returned as it is, so
    // a result that is not null means "not busy" rather than "held".
    if (lock->GetState() == Mox::DataFolderLock::State::Busy) {
        std::cerr << "vlx-calibrate: a server is running on " << folder
                  << "; stop it first, or solve the calibration through the server\n";
        return nullptr;
    }
    return lock;
}

// Writes each camera's file and picture, then the report, then the reference. The first failure
// returns false and leaves the files already written in place; the reference is not touched until
// the steps before it have succeeded. main calls this while it keeps the lock from TakeOutFolder.
bool WriteOut(const WandCalibrationResult& result, const std::string& folder)
{
    for (const CameraCalibration& c : result.cameras) {
        const std::string path = (fs::path(folder) / ("corvel_" + c.name + ".cam")).string();
        CameraModel::Write(path, c.model);
        CameraModel check;
        // The file is loaded back, and one that does not read as a camera model stops the writing.
        if (CameraModel::Read(path, check) != 1) {
            std::cerr << "vlx-calibrate: could not write " << path << "\n";
            return false;
        }
        const std::string png = CoveragePicture::Png(c.model.width, c.model.height, c.coverage, c.usedMarkers);
        if (!Mox::WriteNewFile((fs::path(folder) / ("coverage-" + c.name + ".png")).string(), png))
            return false;
    }
    if (!Mox::WriteNewFile((fs::path(folder) / "calibration-report.json").string(),
                           Kestrix::WandCalibrationJson::Result(result)))
        return false;
    // A data folder's reference was relative to the old camera poses: it starts over, as the
    // server's own install does.
    const std::string reference = ReferenceFrame::PathIn(folder);
    // A folder that has no reference does not get one.
    if (Mox::FileExists(reference)) {
        std::string error;
        if (!Mox::SaveFile((fs::path(folder) / ReferenceFrame::kTempFileName).string(), reference,
                           ReferenceFrame::Format(ReferenceFrame::Identity()), &error)) {
            std::cerr << "vlx-calibrate: could not reset " << reference << ": " << error << "\n";
            return false;
        }
        std::cerr << "vlx-calibrate: reset " << reference << " to the identity (the poses are in the L-frame's coordinates)\n";
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, args)) {
        std::cerr << kUsage << "vlx-calibrate --help tells more.\n";
        return 2;
    }
    if (args.help) {
        std::cout << kHelp;
        return 0;
    }
    CaptureData capture;
    std::string error;
    // A capture that cannot be read gives exit code 2; 1 is kept for one that was read but did not
    // solve.
    if (!CalibrationCaptureFile::Read(args.capture, capture, error, true)) {
        std::cerr << "vlx-calibrate: " << error << "\n";
        return 2;
    }
    std::unique_ptr<Mox::DataFolderLock> out;
    // Taken before the solve, so a folder that is in use or cannot be made is reported without
    // waiting for a result. The pointer keeps the lock object until main returns, after the
    // writing.
    if (!args.out.empty() && !(out = TakeOutFolder(args.out)))
        return 2;
    WandCalibrationSolver::Options options;
    options.threads = args.threads;
    std::string lastStep;
    // Prints when the name of the step changes, so repeated calls within one step give one line; a
    // share of 0.254 shows as 25 %. lastStep is captured by reference and has to outlive the
    // solve, as it does here.
    options.progress = [&](double share, const std::string& step) {
        if (step != lastStep) {
            std::cerr << "vlx-calibrate: " << std::lround(share * 100.0) << " % " << step << "\n";
            lastStep = step;
        }
        return true;
    };
    const WandCalibrationResult result = WandCalibrationSolver::Solve(capture, options);
    // Comes before the check of ok, so a failed solve still puts its JSON report on standard
    // output.
    if (args.json)
        std::cout << Kestrix::WandCalibrationJson::Result(result) << "\n";
    if (!result.ok) {
        std::cerr << "vlx-calibrate: the calibration failed: " << result.error << "\n";
        return 1;
    }
    if (!args.json)
        PrintTable(result);
    if (!args.compare.empty())
        Compare(result, args.compare);
    if (!args.out.empty()) {
        if (!WriteOut(result, args.out))
            return 2;
        std::cerr << "vlx-calibrate: wrote the calibration files, the report and the coverage pictures to " << args.out
                  << "\n";
    }
    return 0;
}
