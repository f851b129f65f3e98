#include "shell/ServerShell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <iostream>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>

#include "acquisition/SettingsStore.h"
#include "rest/PoseOutputs.h"
#include "rest/ZarnRestServer.h"
#include "service/ModelStore.h"
#include "service/TrackerInterface.h"
#include "service/TrackerInterfaceFactory.h"
#include "service/VLXException.h"
#include "shell/DataFolderLock.h"
#include "shell/FileHelpers.h"
#include "shell/Log.h"
#include "shell/OutputOptions.h"
#include "shell/Process.h"
#include "shell/TrackerStateLog.h"
#include "shell/Version.h"

namespace Kestrix {

namespace {

const char* const kHelpHint = "Use 'vlx-rest --help' to see the valid command line options.";

// The folder in double quotes; a double quote or "&" inside is preceded by "&".
std::string QuotedPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    return quoted + "\"";
}

// The web application installed next to the executable (never from the data folder, which
// every local user may write); empty when it is not installed.
std::string InstalledWebFolder() {
    const std::string folder = Mox::ExecutableFolder() + "/web";
    return Mox::FileExists(folder + "/index.html") ? folder : std::string();
}

}  // namespace

ServerShell::ServerShell() = default;

ServerShell::~ServerShell() {
    // The watcher's thread may be inside RequestStop; joining it here waits for that.
    signalWatcher.reset();
}

void ServerShell::InitializeServer(const std::string& grabberName) {
    // Library and plug-in messages go to the console; the server's own log is the file below.
    Poco::Logger::root().setChannel(Poco::makeAuto<Poco::ConsoleChannel>());
    Poco::Logger::root().setLevel("debug");

    signalWatcher = std::make_unique<Mox::StopSignalWatcher>([this] { RequestStop(); });
    Mox::RaiseProcessPriority();

    const std::string dataFolder = Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel");
    // Before anything in the folder is touched: a second server must change nothing.
    folderLock = std::make_unique<Mox::DataFolderLock>(dataFolder);
    if (folderLock->GetState() == Mox::DataFolderLock::State::ReadOnlyFolder) {
        throw std::runtime_error("the data folder " + dataFolder + " is not writable (" + folderLock->Reason() + ")");
    } else if (!folderLock->IsHeld()) {
        throw std::runtime_error("the data folder " + dataFolder + " is in use by another server (" +
                                 folderLock->Reason() + "); nothing was changed");
    }
    const std::string logPath = dataFolder + "vlxrack.log";
    const std::string modelsPath = dataFolder + "models.db";
    const std::string settingsPath = dataFolder + "server.cfg";
    const std::string backupLogPath = logPath + "-";

    // The previous run's log becomes the one backup; there may be no previous log.
    Mox::ReplaceFile(logPath, backupLogPath);
    Mox::Log::Open(logPath);
    // What a save cut short by a crash left behind.
    Mox::RemoveLeftoverTemporaryFiles(dataFolder);
    ModelStore::Instance().Open(modelsPath);
    SettingsStore::Instance().Load(settingsPath);
    Mox::GrantUsersAccess(backupLogPath, Mox::kFullFileAccess);

    // Grabber configurations and camera runtimes are looked up next to the executable.
    const std::string executableFolder = Mox::ExecutableFolder();
    if (!executableFolder.empty()) {
        Mox::SetWorkingDirectory(executableFolder);
        Mox::SetEnvironmentVariable("GENICAM_ROOT_V2_4", executableFolder);
    }

    std::printf("VLX Server Version %s\n", Mox::kVersionText);
    std::fflush(stdout);
    Mox::Log::Write(std::string("Init: VLX Server Version ") + Mox::kVersionText);

    tracker = TrackerInterfaceFactory::GetTrackerInterface(dataFolder, grabberName);
}

int ServerShell::RunServer(const std::string& address, const std::string& port) {
    int exitCode = kExitStopped;
    std::unique_ptr<TrackerStateLog> stateLog;
    if (running.load() && tracker) {
        try {
            tracker->Init();
            stateLog = std::make_unique<TrackerStateLog>(tracker->GetTrackerState());
            tracker->AddTrackerListener(stateLog.get());
            ReportUncalibratedCameras(*tracker, std::cout);
            StartOutputs();

            StopHttpServer();
            const std::string webFolder = InstalledWebFolder();
            httpServer = std::make_shared<ZarnRestServer>(address, port, "VLXapi", tracker, webFolder);
            httpServer->StartListening();

            // Asked for any free port: say which one was bound.
            const std::string shownPort = port == "0" ? std::to_string(httpServer->Port()) : port;
            std::cout << "VLX Rest server is listening on the root address http://" << address << ":"
                      << shownPort << "/VLXapi/" << std::endl
                      << "Read the VLX Rest Server documentation to see the list of valid endpoints"
                      << std::endl;
            if (!webFolder.empty()) {
                std::cout << "The web view is at http://" << address << ":" << shownPort << "/" << std::endl;
            }
            Mox::Log::Write("Listening on http://" + address + ":" + shownPort + "/VLXapi/");

            EndStartUp();
            std::unique_lock<std::mutex> guard(runLock);
            while (running.load()) runSignal.wait_for(guard, std::chrono::milliseconds(200));
        } catch (const HttpException& e) {
            ReportStartFailure(std::string("HttpException: ") + e.full_description(), true);
            exitCode = kExitStartFailed;
        } catch (const TrackerException& e) {
            ReportStartFailure(std::string("TrackerException: ") + e.full_description(), true);
            exitCode = kExitStartFailed;
        } catch (const VLXException& e) {
            ReportStartFailure(std::string("Error: ") + e.full_description(), false);
            exitCode = kExitStartFailed;
        } catch (const std::exception& e) {
            ReportStartFailure(std::string("Error: ") + e.what(), false);
            exitCode = kExitStartFailed;
        }
    }

    EndStartUp();
    StopHttpServer();
    StopOutputs();
    if (tracker && stateLog) {
        try {
            tracker->RemoveTrackerListener(stateLog.get());
        } catch (...) {
        }
    }
    if (tracker) {
        try {
            tracker->Shutdown();
        } catch (const VLXException& e) {
            std::cerr << "TrackerException: " << e.full_description() << std::endl;
        } catch (const std::exception& e) {
            std::cerr << "Error: " << e.what() << std::endl;
        }
    }
    tracker.reset();
    // Shutdown has written the models back already; this only covers a tracker that never ran.
    ModelStore::Instance().Close();
    Mox::Log::Write(exitCode == kExitStopped ? "Stop: the server stopped in order"
                                             : "Stop: the server stopped after a failed start-up");
    Mox::Log::Close();
    return exitCode;
}

void ServerShell::ReportStartFailure(const std::string& description, bool withHint) {
    std::cerr << description << std::endl;
    if (withHint) std::cout << kHelpHint << std::endl;
    Mox::Log::Write("Start-up failed: " + description);
}

void ServerShell::RequestStop() {
    // No 5 s grace sleep here: it only kept a closing console from ending the process before
    // the stop sequence ran. A stop signal ends nothing by itself, and a sleeping watcher would
    // only hold up the join at destruction.
    if (running.exchange(false)) Mox::Log::Write("Stop: a stop signal asks the server to stop");
    std::cout << std::endl << "Stopping server..." << std::endl;
    std::unique_lock<std::mutex> guard(runLock);
    runSignal.notify_all();
    if (!runSignal.wait_for(guard, std::chrono::seconds(1), [this] { return !startingUp.load(); })) {
        std::cout << "Start-up did not finish within a second; ending now." << std::endl;
        std::_Exit(0);
    }
}

void ServerShell::EndStartUp() {
    std::lock_guard<std::mutex> guard(runLock);
    startingUp = false;
    runSignal.notify_all();
}

void ServerShell::ReportUncalibratedCameras(TrackerInterface& trackerInterface, std::ostream& out) {
    std::vector<int> cameras;
    trackerInterface.GetUncalibratedCameras(cameras);
    if (cameras.empty()) return;
    out << "\nCalibration information could not be found for the following cameras:\n";
    for (int camera : cameras) {
        const std::string name = trackerInterface.GetCameraName(camera);
        out << name << ": download location: " << CalibrationDownloadAddress(name) << "\n";
    }
    out << "Please download these files, copy them to your config directory at "
        << QuotedPath(trackerInterface.GetDataFolder()) << " and restart this server.\n";
    out.flush();
}

void ServerShell::StopHttpServer() {
    if (!httpServer) return;
    try {
        httpServer->StopListening();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
    httpServer.reset();
}

void ServerShell::SetOutputOptions(std::vector<std::pair<std::string, std::string>> options) {
    outputOptions = std::move(options);
}

void ServerShell::StartOutputs() {
    SettingsStore& store = SettingsStore::Instance();
    const OutputSettings settings = OutputOptions::Load(store, store.Path(), outputOptions, std::cerr);
    outputs = std::make_shared<PoseOutputs>(
        [](const OutputSettings& changed) { return OutputOptions::Save(SettingsStore::Instance(), changed); });
    try {
        outputs->Attach(tracker);
    } catch (const std::exception& e) {
        std::cerr << "Pose outputs: no tracker frames to send: " << e.what() << std::endl;
    }
    const std::string why = outputs->Apply(settings);
    if (!why.empty())
        Mox::Log::Write("Outputs: " + why);
    PoseOutputs::SetCurrent(outputs);
}

void ServerShell::StopOutputs() {
    if (!outputs) return;
    PoseOutputs::SetCurrent(nullptr);
    outputs->Detach();
    outputs.reset();
}

}  // namespace Kestrix
