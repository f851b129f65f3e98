/*
 * Runs a wand calibration as a chain of phases: frames are captured into a file, the file is
 * solved on a thread, and a good result goes to the installer. The tracker process feeds the
 * shared capture object while it is attached; RunSolve later reads the frames back from the file.
 * Phase, message and progress pass between the callers and the solve thread under `lock`, which is
 * not held while joining or installing. Cancelling is a flag, looked at in the solver's progress
 * calls and once more before the install.
 */
#include "service/WandCalibration.h"

#include <utility>

#include "core/CalibrationCaptureFile.h"
#include "core/TrackerProcess.h"
#include "service/VLXException.h"
#include "service/WandCalibrationJson.h"
#include "shell/FileHelpers.h"
#include "shell/Log.h"

namespace Kestrix {

namespace {

const char* const kPrefix = "Kestrix::WandCalibration::";

std::string Where(const char* operation)
{
    return std::string(kPrefix) + operation;
}

// "/data" and "/data/" both give "/data/name"; an empty folder gives the bare name, and testing
// for it first keeps back() off an empty string.
std::string InFolder(const std::string& folder, const std::string& name)
{
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

WandCalibration::WandCalibration(const std::string& folder, Installer install)
    : dataFolder(folder), capturePath(InFolder(folder, "calibration.capture")), installer(std::move(install))
{
}

// Destroying a std::thread that is still joinable ends the program, so the solve is joined first.
WandCalibration::~WandCalibration()
{
    Shutdown();
}

const char* WandCalibration::PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Capturing: return "capturing";
    case Phase::Captured: return "captured";
    case Phase::Solving: return "solving";
    case Phase::Done: return "done";
    case Phase::Failed: return "failed";
    }
    return "idle";
}

void WandCalibration::Start(TrackerProcess& process, const CaptureData& header)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (phase == Phase::Solving)
            throw InvalidDataException(Where("Start"), 0,
                                       "A calibration is being solved: wait for it to end or cancel it.\n");
    }
    // The tracker process is detached before the capture stops and its file is renamed, and
    // attached again only when the new file is open.
    process.SetCalibrationCapture(nullptr);
    capture->Stop();
    // The capture before this one stays, so that two calibrations can be compared.
    if (Mox::FileExists(capturePath))
        Mox::ReplaceFile(capturePath, capturePath + ".1");
    std::string error;
    if (!capture->Start(capturePath, header, error)) {
        std::lock_guard<std::mutex> guard(lock);
        phase = Phase::Failed;
        message = error;
        throw IOException(Where("Start"), 0, error + "\n");
    }
    process.SetCalibrationCapture(capture);
    std::lock_guard<std::mutex> guard(lock);
    phase = Phase::Capturing;
    message = "Wave the wand through the whole volume until every camera's picture is covered, then put the "
              "L-frame on the floor where the origin belongs and keep it in view for ten seconds.";
    // Stays true from here on, so Solve lets the request through and a file that has vanished
    // since is reported by RunSolve.
    haveCapture = true;
}

bool WandCalibration::Stop(TrackerProcess& process)
{
    process.SetCalibrationCapture(nullptr);
    // Asked before the capture is stopped, because the return value tells whether one was running.
    const bool running = capture->IsRunning();
    const bool complete = capture->Stop();
    const CalibrationCapture::Progress progress = capture->GetProgress();
    std::lock_guard<std::mutex> guard(lock);
    // Only a capture in progress moves the phase, so a Stop with nothing running leaves Done or
    // Failed and its message as they are.
    if (phase == Phase::Capturing) {
        phase = complete ? Phase::Captured : Phase::Failed;
        message = complete ? "Captured " + std::to_string(progress.frames) + " frame sets; solve the calibration next."
                           : progress.error;
    }
    return running;
}

// Takes `lock` in separate pieces: Stop() takes it itself, and the old thread may need it before
// it can be joined.
void WandCalibration::Solve(TrackerProcess& process)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (phase == Phase::Solving)
            throw InvalidDataException(Where("Solve"), 0, "A calibration is being solved already.\n");
    }
    if (capture->IsRunning())
        Stop(process);
    {
        std::lock_guard<std::mutex> guard(lock);
        // A capture file left in the data folder from an earlier run can be solved too.
        if (!haveCapture && !Mox::FileExists(capturePath))
            throw InvalidDataException(Where("Solve"), 0,
                                       "There is no capture to solve: start a calibration and wave the wand first.\n");
    }
    // A thread that has finished stays joinable, and assigning over it would end the program. The
    // wait is short, since the phase has already left Solving.
    if (solver.joinable())
        solver.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set before the thread starts, so that a second Solve is refused at once and the thread's
        // final phase is not overwritten.
        phase = Phase::Solving;
        message = "Solving the calibration.";
        solveShare = 0.0;
        solveStep.clear();
    }
    // Without this reset, the cancel of an earlier solve would end the new one as well.
    cancelSolve = false;
    solver = std::thread(&WandCalibration::RunSolve, this);
}

// A stopped capture keeps the phase that Stop gave it, so a complete one can still be solved. For
// a solve, true means only that it was asked to end; the phase changes when the thread gets there.
bool WandCalibration::Cancel(TrackerProcess& process)
{
    if (capture->IsRunning()) {
        Stop(process);
        std::lock_guard<std::mutex> guard(lock);
        message = "The capture was stopped.";
        return true;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (phase != Phase::Solving)
        return false;
    cancelSolve = true;
    return true;
}

WandCalibration::Status WandCalibration::GetStatus() const
{
    Status status;
    // Taken before `lock`, so the capture part may be a moment older than the rest.
    status.capture = capture->GetProgress();
    std::lock_guard<std::mutex> guard(lock);
    status.phase = phase;
    status.message = message;
    status.solveShare = solveShare;
    status.solveStep = solveStep;
    status.result = result;
    return status;
}

void WandCalibration::Shutdown()
{
    cancelSolve = true;
    if (solver.joinable())
        solver.join();
}

void WandCalibration::RunSolve()
{
    // The common end of every path. A null `solved` leaves the result of the previous solve in
    // place, so clients can still read it after a capture that could not be read.
    auto finish = [this](Phase end, const std::string& text, std::shared_ptr<const WandCalibrationResult> solved) {
        std::lock_guard<std::mutex> guard(lock);
        phase = end;
        message = text;
        if (solved)
            result = std::move(solved);
        if (end == Phase::Done) {
            solveShare = 1.0;
            solveStep = "done";
        }
        Mox::Log::Write(std::string("Wand calibration ") + (end == Phase::Done ? "installed: " : "failed: ") + text);
    };
    // Nothing may leave the thread: every failure ends as a failed phase with its reason.
    try {
        CaptureData data;
        std::string error;
        if (!CalibrationCaptureFile::Read(capturePath, data, error)) {
            finish(Phase::Failed, error + " The calibration in use is unchanged.", nullptr);
            return;
        }
        WandCalibrationSolver::Options options;
        // Publishes the progress for GetStatus and answers false once a cancel has come in.
        options.progress = [this](double share, const std::string& step) {
            std::lock_guard<std::mutex> guard(lock);
            solveShare = share;
            solveStep = step;
            return !cancelSolve.load();
        };
        auto solved = std::make_shared<WandCalibrationResult>(WandCalibrationSolver::Solve(data, options));
        if (!solved->ok) {
            finish(Phase::Failed, "The calibration failed: " + solved->error + " The calibration in use is unchanged.",
                   solved);
            return;
        }
        // Kept beside the capture, so a calibration can be compared with the next one.
        Mox::SaveFile(InFolder(dataFolder, "calibration-report.tmp"), InFolder(dataFolder, "calibration-report.json"),
                      WandCalibrationJson::Result(*solved));
        // The last look at the flag: a cancel that arrives during the install no longer stops it.
        if (cancelSolve) {
            finish(Phase::Failed, "The solve was cancelled; the calibration in use is unchanged.", solved);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            solveStep = "installing";
        }
        try {
            installer(*solved);
        } catch (const VLXException& e) {
            // The report stays this solve's: it is good, only the files could not be written.
            std::string why = e.what();
            // The messages end in a line break, which would split the sentence built below.
            while (!why.empty() && why.back() == '\n')
                why.pop_back();
            finish(Phase::Failed,
                   "The calibration was solved but could not be installed: " + why +
                       " The calibration in use is unchanged.",
                   solved);
            return;
        }
        finish(Phase::Done, "The rig is calibrated: the new calibration files are in use.", solved);
    } catch (const VLXException& e) {
        // VLXException is no std::exception, so it needs a handler of its own.
        finish(Phase::Failed, std::string("The calibration failed: ") + e.what(), nullptr);
    } catch (const std::exception& e) {
        finish(Phase::Failed, std::string("The calibration failed: ") + e.what(), nullptr);
    } catch (...) {
        finish(Phase::Failed, "The calibration failed for an unknown reason.", nullptr);
    }
}

}  // namespace Kestrix
