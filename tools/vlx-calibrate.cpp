// vlx-calibrate [--threads N] [--out FOLDER] [--compare FOLDER] [--json] CAPTURE
// Solves a recorded wand calibration capture (the "calibration.capture" that the server writes
// into its data folder while the wand is waved) offline, with the same solve as the server,
// so that a calibration can be redone and compared. Prints the quality per camera and for the
// rig; --json prints the report as the server returns it. --out writes the calibration files
// ("corvel_<camera>.cam"), the report ("calibration-report.json") and each camera's coverage
// picture ("coverage-<camera>.png") into FOLDER (refused while a server holds that folder);
// --compare prints how far the solved cameras are from the calibration files in FOLDER.
// Exit codes: 0 solved, 1 the capture cannot calibrate the rig, 2 bad arguments or files.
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
#include "core/CameraPose.h"
#include "core/CalibrationCaptureFile.h"
#include "core/WandCalibrationSolver.h"
#include "service/CoveragePicture.h"
#include "service/WandCalibrationJson.h"
#include "shell/DataFolderLock.h"
#include "shell/FileHelpers.h"

namespace {

namespace fs = boost::filesystem;

const char* const kUsage =
    "usage: vlx-calibrate [--threads N] [--out FOLDER] [--compare FOLDER] [--json] CAPTURE\n"
    "  Solves a wand calibration capture (calibration.capture of the data folder) offline.\n"
    "  --threads N       solver threads (default 1)\n"
    "  --out FOLDER      write corvel_<camera>.cam, calibration-report.json and coverage-<camera>.png\n"
    "  --compare FOLDER  compare the solved cameras with the calibration files in FOLDER\n"
    "  --json            print the report as JSON instead of the table\n";

struct Arguments {
    int threads = 1;
    std::string out;
    std::string compare;
    bool json = false;
    std::string capture;
};

bool Parse(int argc, char** argv, Arguments& args)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--out" || a == "--compare" || a == "--threads") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (a == "--out") {
                args.out = value;
            } else if (a == "--compare") {
                args.compare = value;
            } else {
                char* end = nullptr;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || n < 1 || n > 64)
                    return false;
                args.threads = static_cast<int>(n);
            }
        } else if (a == "--json") {
            args.json = true;
        } else if (!a.empty() && a[0] != '-' && args.capture.empty()) {
            args.capture = a;
        } else {
            return false;
        }
    }
    return !args.capture.empty();
}

void PrintTable(const WandCalibrationResult& result)
{
    std::cout << std::left << std::setw(12) << "camera" << std::right << std::setw(9) << "RMS px" << std::setw(8)
              << "seen" << std::setw(8) << "used" << std::setw(9) << "covered" << std::setw(11) << "focal mm"
              << std::setw(19) << "principal px" << std::setw(11) << "k1" << std::setw(11) << "k2" << "\n";
    for (const CameraCalibration& c : result.cameras) {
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
        const Eigen::Isometry3d a = CameraPose::WorldFromCamera(c.model), b = CameraPose::WorldFromCamera(other);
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
    boost::system::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder)) {
        std::cerr << "vlx-calibrate: cannot create the folder " << folder << "\n";
        return nullptr;
    }
    auto lock = std::make_unique<Mox::DataFolderLock>(folder);
    if (lock->GetState() == Mox::DataFolderLock::State::Busy) {
        std::cerr << "vlx-calibrate: a server is running on " << folder
                  << "; stop it first, or solve the calibration through the server\n";
        return nullptr;
    }
    return lock;
}

bool WriteOut(const WandCalibrationResult& result, const std::string& folder)
{
    for (const CameraCalibration& c : result.cameras) {
        const std::string path = (fs::path(folder) / ("corvel_" + c.name + ".cam")).string();
        CameraModel::Write(path, c.model);
        CameraModel check;
        if (CameraModel::Read(path, check) != 1) {
            std::cerr << "vlx-calibrate: could not write " << path << "\n";
            return false;
        }
        const std::string png = CoveragePicture::Png(c.model.width, c.model.height, c.coverage, c.usedMarkers);
        if (!Mox::WriteNewFile((fs::path(folder) / ("coverage-" + c.name + ".png")).string(), png))
            return false;
    }
    return Mox::WriteNewFile((fs::path(folder) / "calibration-report.json").string(),
                             Kestrix::WandCalibrationJson::Result(result));
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (!Parse(argc, argv, args)) {
        std::cerr << kUsage;
        return 2;
    }
    CaptureData capture;
    std::string error;
    if (!CalibrationCaptureFile::Read(args.capture, capture, error, true)) {
        std::cerr << "vlx-calibrate: " << error << "\n";
        return 2;
    }
    std::unique_ptr<Mox::DataFolderLock> out;
    if (!args.out.empty() && !(out = TakeOutFolder(args.out)))
        return 2;
    WandCalibrationSolver::Options options;
    options.threads = args.threads;
    std::string lastStep;
    options.progress = [&](double share, const std::string& step) {
        if (step != lastStep) {
            std::cerr << "vlx-calibrate: " << std::lround(share * 100.0) << " % " << step << "\n";
            lastStep = step;
        }
        return true;
    };
    const WandCalibrationResult result = WandCalibrationSolver::Solve(capture, options);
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
