/*
 * Carries out the tracking server's operations: it brings up the camera plug-in and the tracker
 * process, then serves settings, models, calibration files and the wand calibration on top of
 * them. A typical operation takes serverLock, gets the tracker through Process(), checks its
 * input, makes the change and throws a TrackerException kind when it is refused. Tracker state and
 * listeners are also guarded by listenerLock, taken after serverLock where both are needed. Init
 * comes before most operations, and Shutdown ends the solve thread before it frees the tracker.
 */
#include "service/ZarnServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>
#include <Poco/Logger.h>

#include "acquisition/CameraDetection.h"
#include "acquisition/CameraModel.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/SettingsStore.h"
#include "core/Clock.h"
#include "acquisition/ReferenceFrame.h"
#include "core/CalibrationCaptureFile.h"
#include "core/TrackerProcess.h"
#include "core/WandCalibrationSolver.h"
#include "service/CoveragePicture.h"
#include "service/WandCalibration.h"
#include "service/WandCalibrationJson.h"
#include "service/ModelJson.h"
#include "service/ModelStore.h"
#include "service/TargetChecks.h"
#include "service/VLXException.h"
#include "shell/FileHelpers.h"
#include "shell/Log.h"
#include "shell/Version.h"

namespace fs = boost::filesystem;

namespace Kestrix {

namespace {

const char* const kPrefix = "Kestrix::ZarnServer::";
const char* const kInvalidModelText =
    "Supplied model data invalid. Model should have a name and the same number of points and edges.\n";
const char* const kAddFailedText =
    "The model could not be added. A model with the same name already exists in the external database or "
    "external database could not be opened.\n";
const char* const kSetDataFailedText =
    "The model could not be added. External database could not be opened or a model with the same UUID "
    "already exists in the external database.\n";

// "Init" gives "Kestrix::ZarnServer::Init"; with the number 1536 the exception's location then
// reads "Kestrix::ZarnServer::Init(1536)".
std::string Where(const char* operation)
{
    return std::string(kPrefix) + operation;
}

// Numbers in messages use the text stream's default formatting.
template <typename T>
std::string Text(T value)
{
    // The default format keeps six significant digits, so a refused 0.123456789 is shown as
    // 0.123457.
    std::ostringstream out;
    out << value;
    return out.str();
}

// The signal is optional: operations called without one pass null down to here.
void Notify(ZarnSignal* signal)
{
    if (signal)
        signal->Notify();
}

// The signal of DeserializeJSONModel: nobody waits for it.
ZarnSignal& SilentSignal()
{
    // A function-local static is set up once, on first use, even when several threads arrive
    // together.
    static ZarnSignal signal;
    return signal;
}

// Waits with the timer resolution the loop uses; the short sleeps of the raw-image retries.
void SleepOneMillisecond()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string ModelNotFound(const std::string& name)
{
    return "Model " + name + " could not be found.\n";
}

// Writes server.cfg now, so that an acknowledged setting survives a crash. A save that fails
// takes the change back through `undo` (what runs is then what the disk holds, and a later save
// cannot write the refused value either) and is the operation's error, naming the file and the
// reason.
template <typename Undo>
void SaveSettings(const char* operation, Undo undo)
{
    std::string error;
    if (SettingsStore::Instance().Save(&error))
        return;
    // Runs before the throw, so the old value is back by the time the caller learns of the error.
    // The callers' lambdas capture locals by reference, which holds because `undo` is called
    // inside this call or not at all.
    undo();
    throw IOException(Where(operation), 0, "The settings file could not be saved: " + error + ".\n");
}

// The rule of server.cfg for a value that a client sends; the operation's error when it breaks it.
void CheckSetting(const char* operation, const char* key, double value)
{
    // The same key finds the rule and names the setting in the message, so it has to be spelled as
    // the settings store knows it.
    if (!SettingsStore::Accepts(key, value))
        throw OutOfRangeException(Where(operation), 0,
                                  std::string("Setting ") + key + " " + Text(value) + " is not " +
                                      SettingsStore::RuleText(key) + ".\n");
}

// A save of the last store call that failed (the change is then undone in memory) is the
// operation's IOException. Called under the model lock.
void ThrowIfNotSaved(const ModelStore& store, const char* operation)
{
    if (!store.SaveError().empty())
        throw IOException(Where(operation), 0, "The model database could not be saved: " + store.SaveError() + ".\n");
}

// Runs a changing model-store call under the model lock; a save that failed (the change is then
// undone in memory) becomes an IOException of the operation.
template <typename Change>
bool ChangeModels(TrackerProcess& process, const char* operation, Change change)
{
    // The save error is read in the same locked call as the change; read afterwards, it could
    // belong to another caller's change. A false result without a save error is passed back, and
    // the caller decides which kind of exception it means.
    return process.WithModelStore([&](ModelStore& store) {
        const bool result = change(store);
        ThrowIfNotSaved(store, operation);
        return result;
    });
}

// The validity check of every model operation: the structure, then the values.
void CheckModel(const ModelData& model, const char* operation, int line)
{
    // The structure is tested first, so ValueProblem sees only models whose shape is right. `line`
    // is the fixed number that the calling operation shows in its location.
    if (!ModelStore::IsValid(model))
        throw InvalidDataException(Where(operation), line, kInvalidModelText);
    const std::string problem = ModelStore::ValueProblem(model);
    if (!problem.empty())
        throw InvalidDataException(Where(operation), line, "Supplied model data invalid: " + problem + ".\n");
}

}  // namespace

// The installer lambda holds `this` and is called from the solve thread, so this object has to
// stay at its address and outlive that thread. `capabilities` is a set of bits: bit 2 is tested
// here and bit 1 in SetShutter.
ZarnServer::ZarnServer(const std::string& folder, const std::string& name)
    : grabberName(name), dataFolder(folder),
      wandCalibration(std::make_unique<WandCalibration>(
          folder, [this](const WandCalibrationResult& result) { InstallWandCalibration(result); }))
{
    Mox::Log::Write("Capability: Adjust light and shutter");
    if (capabilities & 2)
        Mox::Log::Write("Capability: Interconnectable");
}

// Ends the solve thread, which may be calling back into this object, before any member is
// destroyed.
ZarnServer::~ZarnServer()
{
    Shutdown();
}

// On Linux /proc/self/exe is a link to the running program. When it cannot be read the result is
// empty, and a path built on it is then relative to the working directory.
std::string ZarnServer::ExecutableFolder()
{
    boost::system::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::string();
    return exe.parent_path().string();
}

// --- Lifecycle -------------------------------------------------------------------------------

void ZarnServer::Init()
{
    // Held through the whole start, so two clients that call Init together cannot start the
    // cameras twice: the second one finds the tracker process there and returns.
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (trackerProcess)
        return;
    try {
        StartGrabber();
    } catch (const TrackerException& e) {
        // What StartGrabber throws derives from TrackerException, so it is caught here and leaves
        // as the base kind. The inner location and text are appended, which keeps the real cause
        // visible to the user.
        throw TrackerException(Where("Init"), 1536,
                               "Could not start grabbing subsystem (" + (grabberName.empty() ? std::string("Unknown") : grabberName) +
                                   "). Stopping tracking server.\n" + e.full_description());
    }
    try {
        StartTracker();
    } catch (const TrackerException& e) {
        throw TrackerException(Where("Init"), 1547,
                               std::string("Could not start tracker. Stopping tracking server.\n") + e.full_description());
    }
}

// Returns the first candidate that exists, or an empty text. `fileName` and `locations` serve the
// caller's error message, and `locations` grows over repeated calls, so that the message lists
// every path tried. For the name "rig" in the folder "cfg" the order is cfg/rig.xml beside the
// program, then under the data folder, then under the working directory.
std::string ZarnServer::FindGrabberConfig(const std::string& name, const std::string& nameDir, std::string& fileName,
                                          std::string& locations) const
{
    fileName = name + ".xml";
    std::vector<fs::path> candidates;
    const fs::path dir(nameDir);
    if (dir.has_root_name() || dir.has_root_directory()) {
        // An absolute folder is the only place looked at.
        candidates.push_back(dir / fileName);
    } else {
        candidates.push_back(fs::path(ExecutableFolder()) / dir / fileName);
        candidates.push_back(fs::path(dataFolder) / dir / fileName);
        candidates.push_back(dir / fileName);
    }
    for (const fs::path& candidate : candidates) {
        const std::string text = candidate.lexically_normal().string();
        locations += text + "\n";
        boost::system::error_code error;
        // Whatever kind of entry has the name counts as found; a candidate whose status cannot be
        // read is passed over and the next one is tried.
        if (fs::symlink_status(candidate, error).type() != fs::file_not_found && !error)
            return text;
    }
    return std::string();
}

void ZarnServer::StartGrabber()
{
    // Splits a name that may carry a folder: "cfg/rig" becomes the folder "cfg" and the name
    // "rig". The member is overwritten with the bare name, which is also what the error text of
    // Init shows.
    const fs::path namePath(grabberName);
    const std::string nameDir = namePath.parent_path().string();
    grabberName = namePath.filename().string();
    // A name that ends in a slash gives "." as its last part. It is then a folder without a name,
    // so the cameras are detected and their configuration is looked for in that folder.
    if (grabberName == ".")
        grabberName.clear();

    std::string found;
    std::string fileName;
    std::string locations;
    // An empty name or "default" means that the connected cameras decide which configuration file
    // is used.
    if (!grabberName.empty() && grabberName != "default") {
        found = FindGrabberConfig(grabberName, nameDir, fileName, locations);
    } else {
        const CameraDeviceMap models = DetectCameras();
        if (models.empty())
            throw NotFoundException(Where("StartGrabber"), 854,
                                    "Tracker not properly connected. Unable to determine available camera devices.\n");
        bool anyRig = false;
        for (const auto& vendor : models) {
            for (const auto& entry : vendor.second) {
                const CameraDevice& device = entry.second;
                // A single camera cannot form a rig, so only device types present at least twice
                // are considered. The first of them that has a configuration file wins.
                if (device.count <= 1)
                    continue;
                anyRig = true;
                std::string candidate = device.vendor + "_" + device.model;
                // std::tolower is undefined for negative values, so the characters go through
                // unsigned char. The vendor "Vendor" with the model "M1" gives "vendor_m1", hence
                // the file vendor_m1.xml.
                std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                found = FindGrabberConfig(candidate, nameDir, fileName, locations);
                if (!found.empty())
                    break;
            }
            if (!found.empty())
                break;
        }
        // Tells a missing rig apart from a rig that is there but has no configuration file; the
        // latter falls through to the next check, which lists the paths searched.
        if (!anyRig)
            throw NotFoundException(Where("StartGrabber"), 881, "Tracker not properly connected.\n");
    }
    if (found.empty())
        throw NotFoundException(Where("StartGrabber"), 894,
                                "Suitable grabber configuration file " + fileName +
                                    " could not be found at the following locations:\n" + locations);

    try {
        pluginLoader.LoadPluginList(found);
    } catch (const CameraPluginLoaderException& e) {
        // The loader's kinds describe plug-in trouble; to the caller this is a configuration file
        // that could not be loaded, so the kind changes and the loader's text is kept.
        throw IOException(Where("StartGrabber"), 905,
                          std::string("Unable to load grabber configuration file: ") + e.what() + ".\n");
    }
    std::vector<IPlugin*> instances;
    pluginLoader.GetInstances(ICameraPlugin::kCategory, instances);
    // Only the first plug-in of the category is used. The cast gives null when that instance is no
    // camera plug-in, which is then reported like an empty list.
    ICameraPlugin* camera = instances.empty() ? nullptr : dynamic_cast<ICameraPlugin*>(instances.front());
    if (!camera)
        throw NotFoundException(Where("StartGrabber"), 916,
                                std::string("Could not retrieve plugin from grabber configuration matching the ") +
                                    ICameraPlugin::kCategory + " category.\n");
    // A plain pointer that nothing here deletes; many operations test it for null, since it is
    // unset until a grabber has been started.
    plugin = camera;
    // Here -1.0 is the plug-in's mark for a camera model that its configuration holds no settings
    // for.
    if (plugin->GetModelValue() == -1.0)
        throw NotFoundException(Where("StartGrabber"), 925,
                                "Could not retrieve settings from grabber configuration matching the camera model.\n");
    plugin->SetLogger(Poco::Logger::get(plugin->GetLoggerName()));
}

void ZarnServer::StartTracker()
{
    if (!trackerProcess) {
        // Created paused: the loop runs from here on, but tracking begins only when a client calls
        // Start or a mode is switched.
        trackerProcess = std::make_unique<TrackerProcess>(dataFolder, plugin, TrackerProcess::Paused);
        if (!trackerProcess->Init())
            throw NotInitializedException(Where("StartTracker"), 1512, "Unable to initialize tracker process.\n");
    }
    if (!trackerProcess->IsRunning())
        trackerProcess->Start();
}

bool ZarnServer::IsInitialized()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return trackerProcess != nullptr;
}

void ZarnServer::Shutdown()
{
    // First, and without a lock: a solve that is installing its result takes serverLock.
    wandCalibration->Shutdown();
    // One deadline for both locks together, not a second for each: if serverLock takes 700 ms,
    // listenerLock has 300 ms left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    std::unique_lock<std::timed_mutex> lock(serverLock, std::defer_lock);
    std::unique_lock<std::timed_mutex> listeners(listenerLock, std::defer_lock);
    // Never touch the tracker process while someone else holds a lock: a timed-out wait only
    // saves the files. listenerLock too, because Start, Pause and the listener registrations
    // use the tracker process under that lock alone.
    const bool locked = lock.try_lock_until(deadline) && listeners.try_lock_until(deadline);
    if (locked && trackerProcess) {
        // Stop only asks the loop to end; the timed join gives it up to a second, and IsRunning
        // then decides whether the object may be freed.
        trackerProcess->Stop();
        trackerProcess->TimedJoin(1000);
        if (trackerProcess->IsRunning()) {
            // A loop iteration that does not end must not be freed under its feet.
            trackerProcess.release();
        } else {
            trackerProcess.reset();
        }
    }
    // Reached with or without the locks, so settings and models are written even when the tracker
    // had to be left alone. Failures go to the error stream, because the destructor also comes
    // through here and must not throw.
    std::string error;
    if (!SettingsStore::Instance().Save(&error))
        std::cerr << "Error: the settings file could not be saved: " << error << std::endl;
    if (!ModelStore::Instance().Close() && !ModelStore::Instance().SaveError().empty())
        std::cerr << "Error: the model database could not be saved: " << ModelStore::Instance().SaveError() << std::endl;
}

void ZarnServer::Start(TrackerListener* client)
{
    // Takes listenerLock alone, so a client can ask for tracking while a long operation holds
    // serverLock. Shutdown takes this lock too before it frees the tracker process.
    std::lock_guard<std::timed_mutex> lock(listenerLock);
    if (!trackerProcess)
        return;
    // A client is listed once however often it calls Start, so one Pause is enough to take its
    // request back.
    if (std::find(runClients.begin(), runClients.end(), client) == runClients.end())
        runClients.push_back(client);
    Mox::Log::Write("Start: a client asks for tracking (" + std::to_string(runClients.size()) + " in all)");
    // Only a paused tracker is set going. During training or points-only mode the client is just
    // remembered, and LeaveMode starts tracking for it later.
    if (trackerProcess->GetState() == TrackerProcess::Paused) {
        // Tracking that starts from a pause begins without external models; clients have to add
        // theirs after Start, not before.
        trackerProcess->WithModelStore([](ModelStore& store) { return store.ClearExternal(); });
        trackerProcess->SetState(TrackerProcess::Tracking);
        lastPollTime = -1.0;
    }
}

void ZarnServer::Pause(TrackerListener* client)
{
    std::unique_lock<std::timed_mutex> lock(listenerLock, std::defer_lock);
    // Waits two seconds at most, so a client that is leaving does not hang on a busy server. When
    // the time runs out nothing changes and the client stays listed.
    if (!lock.try_lock_for(std::chrono::milliseconds(2000)))
        return;
    if (!trackerProcess)
        return;
    // Removing a client that is not listed does nothing, so a second Pause from the same client
    // does not count against the others.
    runClients.erase(std::remove(runClients.begin(), runClients.end(), client), runClients.end());
    Mox::Log::Write(runClients.empty() ? std::string("Pause: no client asks for tracking any more")
                                       : "Pause: " + std::to_string(runClients.size()) +
                                             " other clients still ask for tracking");
    if (runClients.empty())
        trackerProcess->SetState(TrackerProcess::Paused);
}

void ZarnServer::AddTrackerListener(TrackerListener* listener)
{
    // listenerLock is enough to keep the tracker process alive here, since Shutdown holds it while
    // freeing the process.
    std::lock_guard<std::timed_mutex> lock(listenerLock);
    if (!trackerProcess)
        throw NotInitializedException(Where("AddTrackerListener"), 1492,
                                      "Server has not been initialized. Please call Init() before adding a listener.\n");
    trackerProcess->AddListener(listener);
}

void ZarnServer::RemoveTrackerListener(TrackerListener* listener)
{
    std::lock_guard<std::timed_mutex> lock(listenerLock);
    if (!trackerProcess)
        throw NotInitializedException(Where("RemoveTrackerListener"), 1500,
                                      "Server has not been initialized. Please call Init() before removing a listener.\n");
    trackerProcess->RemoveListener(listener);
}

int ZarnServer::GetStatus()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (!plugin)
        return TrackerStatus::kErrGeneral;
    const int status = plugin->GetStatus();
    // A working camera alone is not enough for kOk: without a running tracker loop the answer is
    // kNotInitialized.
    if (status == kCameraOk)
        return trackerProcess && trackerProcess->IsRunning() ? TrackerStatus::kOk : TrackerStatus::kNotInitialized;
    // Shifts a whole range of codes at once: kCameraTimeout + 2 becomes kErrTimeout + 2. Both
    // lists therefore have to keep the same order between the timeout and the general error; a
    // code inserted in one of them only would shift the meaning of those after it.
    if (status >= kCameraTimeout && status <= kCameraGeneralError)
        return TrackerStatus::kErrTimeout + (status - kCameraTimeout);
    if (status == kCameraDisconnected)
        return TrackerStatus::kDisconnected;
    return TrackerStatus::kErrGeneral;
}

int ZarnServer::GetTrackerState()
{
    return trackerProcess ? trackerProcess->GetState() : 7;
}

TrackerData ZarnServer::GetTrackerData()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Before Init the caller gets this default record and no exception, unlike in the operations
    // that go through Process().
    TrackerData data;
    if (trackerProcess)
        trackerProcess->GetTrackerData(data);
    return data;
}

bool ZarnServer::GetRawImages(RawImageSet& images, TrackerListener* client)
{
    return WaitForRawImages(images, [&] { return FetchRawImages(images, client); });
}

std::optional<bool> ZarnServer::FetchRawImages(RawImageSet& images, TrackerListener* client)
{
    // Only the shared images are fetched under serverLock, in the overload below. The pixels are
    // copied after that lock has been released, so large pictures do not hold up other operations.
    TrackerProcess::SharedImages shared;
    const std::optional<bool> fetched = FetchRawImages(shared, client);
    if (fetched == true)
        TrackerProcess::CopyRawImages(shared, images);
    return fetched;
}

// Has three answers: nothing when there is no tracker process, false when there is no set for this
// client yet, true when `shared` was filled. The client's address serves only as a number that
// tells clients apart; it is not followed here.
std::optional<bool> ZarnServer::FetchRawImages(TrackerProcess::SharedImages& shared, TrackerListener* client)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (!trackerProcess)
        return std::nullopt;
    return trackerProcess->GetRawImages(shared, reinterpret_cast<std::intptr_t>(client));
}

// Repeats the fetch while the answer is "not yet", with up to 50 pauses of a millisecond, which
// makes 51 attempts at most. No lock is held during the pauses, because the fetch used by
// GetRawImages takes and releases serverLock by itself each time.
bool ZarnServer::WaitForRawImages(RawImageSet& images, const std::function<std::optional<bool>()>& fetch)
{
    std::optional<bool> fetched = fetch();
    // An optional equals false only when it holds the value false. An empty one, meaning no
    // tracker, therefore ends the loop at once and is not waited for.
    for (int retry = 0; fetched == false && retry < 50 && !images.buffers.empty(); ++retry) {
        SleepOneMillisecond();
        fetched = fetch();
    }
    if (!fetched)
        return false;
    // A set without buffers has nothing to wait for.
    return *fetched || images.buffers.empty();
}

std::string ZarnServer::GetVersion()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Mox::kVersionText;
}

int ZarnServer::GetCapabilities()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return capabilities;
}

PollReply ZarnServer::PollStatus()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    PollReply reply;
    reply.bytes[0] = 2;
    // The status is cut to one byte for the reply, so a negative code arrives as its value modulo
    // 256: -1 would be sent as 255.
    reply.bytes[1] = static_cast<std::uint8_t>(plugin ? plugin->GetStatus() : kCameraGeneralError);
    // Each poll leaves its time here. ResetPollTime and a Start from the paused state set -1.0
    // instead, which stands for no poll so far.
    lastPollTime = Mox::NowSeconds();
    return reply;
}

double ZarnServer::GetLastPollTime()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return lastPollTime;
}

void ZarnServer::ResetPollTime()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    lastPollTime = -1.0;
}

void ZarnServer::GetLogFilePaths(std::string& previousPath, std::string& currentPath) const
{
    // Works without a lock, because it only reads dataFolder, which no operation here changes
    // after construction.
    const fs::path folder(dataFolder);
    previousPath = (folder / "vlxrack.log-").string();
    currentPath = (folder / "vlxrack.log").string();
}

void ZarnServer::OpenModelStore(const std::string& path)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    ModelStore::Instance().Open(path);
}

void ZarnServer::LoadSettingsFile(const std::string& path)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    SettingsStore::Instance().Load(path);
}

// The common gate to the tracker process: operations that cannot work without one get an exception
// carrying their own name. The caller has to hold serverLock or listenerLock for as long as it
// uses the reference, since Shutdown needs both before it frees the process.
TrackerProcess& ZarnServer::Process(const char* operation)
{
    if (!trackerProcess)
        throw NotInitializedException(Where(operation), 0, "The tracker has not been initialized.\n");
    return *trackerProcess;
}

// --- Settings --------------------------------------------------------------------------------

void ZarnServer::EnableFiltering()
{
    // Both locks, serverLock first: Start and Pause use the tracker process under listenerLock
    // alone and would not be kept out by serverLock. Taking the two in the other order could
    // deadlock with the operations that use this one.
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    Process("EnableFiltering").EnableFiltering();
}

void ZarnServer::DisableFiltering()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    Process("DisableFiltering").DisableFiltering();
}

void ZarnServer::EnableTremorFilter()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    Process("EnableTremorFilter").EnableTremorFilter();
}

void ZarnServer::DisableTremorFilter()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    Process("DisableTremorFilter").DisableTremorFilter();
}

double ZarnServer::GetPositionFilter()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetPositionFilter").GetPositionFilter();
}

double ZarnServer::GetOrientationFilter()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetOrientationFilter").GetOrientationFilter();
}

void ZarnServer::SetPositionFilter(double value)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // NaN fails the range test too: it would poison every filtered pose.
    if (!SettingsStore::Accepts("PositionFilter", value))
        throw OutOfRangeException(Where("SetPositionFilter"), 1228,
                                  "Position filter value not in range [0, 0.99] (" + Text(value) + ").\n");
    TrackerProcess& process = Process("SetPositionFilter");
    // Read before the change, because it is the only copy of the old value that a failed save can
    // go back to. The same pattern of check, remember, set and save is used by the setters below.
    const double previous = process.GetPositionFilter();
    process.SetPositionFilter(value);
    SaveSettings("SetPositionFilter", [&] { process.SetPositionFilter(previous); });
}

void ZarnServer::SetOrientationFilter(double value)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Checked before the tracker is looked up, so a value out of range is reported as such even
    // when the server has not been initialized.
    if (!SettingsStore::Accepts("OrientationFilter", value))
        throw OutOfRangeException(Where("SetOrientationFilter"), 1244,
                                  "Orientation filter value not in range [0, 0.99] (" + Text(value) + ").\n");
    TrackerProcess& process = Process("SetOrientationFilter");
    const double previous = process.GetOrientationFilter();
    process.SetOrientationFilter(value);
    SaveSettings("SetOrientationFilter", [&] { process.SetOrientationFilter(previous); });
}

float ZarnServer::GetExposure()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetExposure").GetExposure();
}

void ZarnServer::SetShutter(float exposure)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Bit 1 of the capabilities stands for an adjustable shutter; without it the value is not even
    // looked at.
    if (!(capabilities & 1))
        throw NotSupportedException(Where("SetShutter"), 1035,
                                    "Setting the shutter value is not supported for this tracker");
    TrackerProcess& process = Process("SetShutter");
    const float previous = process.GetExposure();
    // The rule of the settings file is tested first, and the tracker is asked only when it passes.
    // The tracker may still refuse a value that the file would accept, and both cases give the
    // same error.
    if (!SettingsStore::Accepts("Exposure", exposure) || !process.SetExposure(exposure))
        throw OutOfRangeException(Where("SetShutter"), 1031,
                                  "Supplied shutter value " + Text(exposure) + " is not within allowed range.\n");
    SaveSettings("SetShutter", [&] { process.SetExposure(previous); });
}

double ZarnServer::GetFramerate()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return plugin ? plugin->GetFramerate() : 0.0;
}

void ZarnServer::SetFramerate(double framesPerSecond)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Without a tracker the request is dropped silently, where most other setters throw.
    if (!trackerProcess || !plugin)
        return;
    const double previous = plugin->GetFramerate();
    // The plug-in reports success as 0; any other answer means the rate was refused, and nothing
    // has been stored yet at that point.
    if (!SettingsStore::Accepts("TriggerFrequency", framesPerSecond) || plugin->SetFramerate(framesPerSecond) != 0)
        throw NotSupportedException(Where("SetFramerate"), 1335,
                                    "Setting this frame rate (" + Text(framesPerSecond) +
                                        " fps) is not supported on this tracker.\n");
    // The plug-in and the settings store hold the rate separately, so both are set here and both
    // are put back when the save fails.
    SettingsStore::Instance().SetTriggerFrequency(static_cast<float>(framesPerSecond));
    SaveSettings("SetFramerate", [&] {
        plugin->SetFramerate(previous);
        SettingsStore::Instance().SetTriggerFrequency(static_cast<float>(previous));
    });
}

double ZarnServer::GetMeasuredFramerate()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // The tracker is asked first, so a server that is not initialized throws, while a camera in
    // trouble gives -1.0 in place of a rate that may be stale.
    const double measured = Process("GetMeasuredFramerate").GetMeasuredFramerate();
    if (!plugin || plugin->GetStatus() != kCameraOk)
        return -1.0;
    return measured;
}

CameraSettings ZarnServer::GetCameraSettings()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    CameraSettings settings;
    // Without a plug-in the caller gets the default record.
    if (!plugin)
        return settings;
    std::vector<double> rates;
    plugin->GetSupportedFramerates(rates);
    settings.supportedFramerates.assign(rates.begin(), rates.end());
    settings.framerate = static_cast<float>(plugin->GetFramerate());
    ExposureRange range;
    plugin->GetExposureRange(range);
    // Narrowed to whole millionths so that both ends are settable values.
    settings.minExposure = static_cast<float>(std::ceil(range.min * 1000000.0) / 1000000.0);
    // Both ends are rounded inwards: a minimum of 0.0000123 becomes 0.000013 and a maximum of
    // 0.0100009 becomes 0.01. Rounding outwards would offer values beyond the camera's own limits.
    settings.maxExposure = static_cast<float>(std::floor(range.max * 1000000.0) / 1000000.0);
    settings.exposure = plugin->GetExposure();
    settings.imageHeight = static_cast<int>(plugin->GetImageHeight());
    settings.imageWidth = static_cast<int>(plugin->GetImageWidth());
    return settings;
}

void ZarnServer::SetCameraConfiguration(const CameraSettings& settings)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (!trackerProcess || !plugin)
        throw NotSupportedException(Where("SetCameraConfiguration"), 1389,
                                    "Setting the camera configuration is not supported on this tracker.\n");
    // Of the whole record only the exposure is applied. The other fields are what
    // GetCameraSettings reports, and changes to them are ignored.
    CheckSetting("SetCameraConfiguration", "Exposure", settings.exposure);
    const float previous = plugin->GetExposure();
    plugin->SetExposure(static_cast<double>(settings.exposure));
    SettingsStore::Instance().SetExposure(settings.exposure);
    SaveSettings("SetCameraConfiguration", [&] {
        plugin->SetExposure(static_cast<double>(previous));
        SettingsStore::Instance().SetExposure(previous);
    });
}

TrackingSettings ZarnServer::GetTrackingSettings()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackingSettings settings;
    Process("GetTrackingSettings").GetTrackingSettings(settings);
    return settings;
}

void ZarnServer::SetTrackingSettings(const TrackingSettings& settings)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetTrackingSettings");
    // Every value first: a refused one changes nothing.
    CheckSetting("SetTrackingSettings", "BlobDetectionMethod", settings.blobDetectionMethod);
    CheckSetting("SetTrackingSettings", "StereoEpiError", settings.stereoEpiError);
    CheckSetting("SetTrackingSettings", "FrameToFrameDistance", settings.frameToFrameDistance);
    CheckSetting("SetTrackingSettings", "MaximumMismatch", settings.maximumMismatch);
    CheckSetting("SetTrackingSettings", "ModelpointsToMatch", settings.modelpointsToMatch);
    CheckSetting("SetTrackingSettings", "MaximumBlobs", settings.maximumBlobs);
    // The full set is kept, because the save can fail after all six values have been applied and
    // they have to go back together.
    TrackingSettings previous;
    process.GetTrackingSettings(previous);
    process.SetTrackingSettings(settings);
    SaveSettings("SetTrackingSettings", [&] { process.SetTrackingSettings(previous); });
}

bool ZarnServer::GetExtData()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Answers false without a tracker, whereas SetExtData throws in that case.
    return trackerProcess ? trackerProcess->GetExtData() : false;
}

void ZarnServer::SetExtData(bool on)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (!trackerProcess)
        throw NotInitializedException(Where("SetExtData"), 1430, "The tracker has not been initialized.\n");
    trackerProcess->SetExtData(on);
}

void ZarnServer::SwitchMode(int mode)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    int state = -1;
    // Translates the client's mode numbers into tracker states: 4 and 46 both mean tracking, and
    // an unknown number is refused before the tracker is touched. This path does not note the
    // state to return to, as EnterMode does.
    switch (mode) {
    case 3: state = TrackerProcess::Training; break;
    case 4: state = TrackerProcess::Tracking; break;
    case 45: state = TrackerProcess::PointsOnly; break;
    case 46: state = TrackerProcess::Tracking; break;
    default:
        throw InvalidDataException(Where("SwitchMode"), 1116, "Invalid mode provided (" + std::to_string(mode) + ").\n");
    }
    Process("SwitchMode").SetState(state);
}

void ZarnServer::SetImageTransfer(const ImageTransfer& transfer)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("SetImageTransfer").EnableImageTransfer(transfer.cameraIndex, transfer.on != 0);
}

void ZarnServer::SetImageTransferByName(const ImageTransfer& transfer)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("SetImageTransferByName").EnableImageTransferByName(transfer.cameraIndex, transfer.on != 0);
}

void ZarnServer::GetCameraSets(std::vector<CameraSet>& sets)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("GetCameraSets").GetCameraSets(sets);
}

std::string ZarnServer::GetCameraName(int cameraIndex)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::string name;
    // A negative index is stopped before the cast, which would turn -1 into the largest 64-bit
    // number. The name then stays empty and no exception is thrown.
    if (plugin && cameraIndex >= 0)
        plugin->GetCameraName(static_cast<std::uint64_t>(cameraIndex), name);
    return name;
}

int ZarnServer::GetCameraCount()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return plugin ? plugin->GetCameraCount() : 0;
}

double ZarnServer::GetCameraModelValue()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return plugin ? plugin->GetModelValue() : 6.0e-6;
}

double ZarnServer::GetCameraParameter()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return plugin ? plugin->GetCameraParameter() : 0.0;
}

void ZarnServer::GetReference(Matrix4x4f& reference)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("GetReference").GetReference(reference);
}

void ZarnServer::SetReference(const Matrix4x4f& reference)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("SetReference").SetReferenceAbsolute(reference);
}

void ZarnServer::SetRelativeReference(const Matrix4x4f& transformation)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("SetRelativeReference").SetReferenceRelative(transformation);
}

void ZarnServer::SetDefaultReference()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    Process("SetDefaultReference").SetDefaultReference();
}

void ZarnServer::WriteSyncConfig(const std::string& text)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    const std::string path = (fs::path(dataFolder) / "RR_settings.ini").string();
    // Text-mode writes keep plain LF line ends on this platform: the text goes out unchanged.
    std::string error;
    if (!Mox::SaveFile(path + ".tmp", path, text, &error))
        throw IOException(Where("WriteSyncConfig"), 985,
                          "Could not open " + path + " for writing synchronization configuration.\n");
}

// --- Models ----------------------------------------------------------------------------------

std::vector<std::string> ZarnServer::GetModelList()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetModelList").WithModelStore([](ModelStore& store) { return store.ListNames(); });
}

ExtendedModelList ZarnServer::GetExtendedModelList()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetExtendedModelList").WithModelStore([](ModelStore& store) {
        ExtendedModelList list;
        for (const std::string& name : store.ListNames()) {
            const StoredModel* model = store.Find(name);
            // The four lists run in parallel, with the same position meaning the same model. A
            // name that is no longer found is therefore left out of all of them.
            if (!model)
                continue;
            list.names.push_back(model->name);
            list.uuids.push_back(model->uuid);
            list.statuses.push_back(model->status ? 1 : 0);
            list.ids.push_back(model->id);
        }
        return list;
    });
}

ModelData ZarnServer::GetModelData(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Carries the miss out of the lambda, so the exception is thrown after the store call has
    // ended. The model is copied inside the call, because the pointer from Find belongs to the
    // store and must not be used outside it.
    bool found = false;
    ModelData data = Process("GetModelData").WithModelStore([&](ModelStore& store) {
        const StoredModel* model = store.Find(name);
        found = model != nullptr;
        return found ? ModelStore::ToModelData(*model) : ModelData();
    });
    if (!found)
        throw NotFoundException(Where("GetModelData"), 289, ModelNotFound(name));
    return data;
}

int ZarnServer::GetModelStatus(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    const int status = Process("GetModelStatus").WithModelStore([&](ModelStore& store) {
        const StoredModel* model = store.Find(name);
        // The status is only ever 0 or 1 here, which leaves -1 free to mean that there is no such
        // model.
        return model ? (model->status ? 1 : 0) : -1;
    });
    if (status < 0)
        throw NotFoundException(Where("GetModelStatus"), 535, ModelNotFound(name));
    return status;
}

int ZarnServer::GetModelID(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    // Any number may be a valid id, so a separate flag tells a missing model from one whose id is
    // 0.
    bool found = false;
    const int id = Process("GetModelID").WithModelStore([&](ModelStore& store) {
        const StoredModel* model = store.Find(name);
        found = model != nullptr;
        return found ? model->id : 0;
    });
    if (!found)
        throw NotFoundException(Where("GetModelID"), 574, ModelNotFound(name));
    return id;
}

std::string ZarnServer::GetModelUUID(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    bool found = false;
    std::string uuid = Process("GetModelUUID").WithModelStore([&](ModelStore& store) {
        const StoredModel* model = store.Find(name);
        found = model != nullptr;
        return found ? model->uuid : std::string();
    });
    if (!found)
        throw NotFoundException(Where("GetModelUUID"), 316, ModelNotFound(name));
    return uuid;
}

// The order matters: the model is checked and converted before the store sees it, the store saves
// it, and only then is the client told. A refused model leaves by exception before the signal is
// given and before the tracker is set up again.
void ZarnServer::AddModel(const ModelData& model, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("AddModel");
    CheckModel(model, "AddModel", 449);
    const StoredModel stored = ModelStore::FromModelData(model);
    if (!ChangeModels(process, "AddModel", [&](ModelStore& store) { return store.Add(stored); }))
        throw AlreadyExistsException(Where("AddModel"), 462, kAddFailedText);
    // Comes before Reinit, so a client waiting on the signal does not also wait for the tracker to
    // be set up again. The other model operations keep this order.
    Notify(signal);
    process.Reinit();
}

void ZarnServer::AddExtModel(const ModelData& model, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("AddExtModel");
    CheckModel(model, "AddExtModel", 328);
    const StoredModel stored = ModelStore::FromModelData(model);
    // Goes to the store directly and not through ChangeModels: external models are handled without
    // the check for a failed save of the model database.
    if (!process.WithModelStore([&](ModelStore& store) { return store.AddExternal(stored); }))
        throw AlreadyExistsException(Where("AddExtModel"), 343, kAddFailedText);
    Notify(signal);
    // A model that arrives switched off changes nothing in what is tracked, so the tracker is left
    // undisturbed.
    if (model.status != 0)
        process.Reinit();
}

void ZarnServer::RemoveModel(const std::string& name, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("RemoveModel");
    if (!ChangeModels(process, "RemoveModel", [&](ModelStore& store) { return store.Remove(name); }))
        throw NotFoundException(Where("RemoveModel"), 610, "Model with name " + name + " could not be found.\n");
    Notify(signal);
    process.Reinit();
}

void ZarnServer::RemoveExtModel(const std::string& uuid, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("RemoveExtModel");
    // External models are addressed by UUID, where the stored ones in RemoveModel go by name.
    if (!process.WithModelStore([&](ModelStore& store) { return store.RemoveExternal(uuid); }))
        throw NotFoundException(Where("RemoveExtModel"), 360, "Model with uuid " + uuid + " could not be found.\n");
    Notify(signal);
    process.Reinit();
}

// Does the work for both status operations; the caller holds serverLock. Every entry is tried even
// after one was not found, so the known models change and the unknown ones are reported together.
// With the keys A, X and B, where X is unknown, A and B are set and the error lists X.
void ZarnServer::ApplyStatusList(const std::vector<ModelValue>& values, ZarnSignal* signal, bool external)
{
    const char* operation = external ? "SetExtModelStatus" : "SetModelStatus";
    TrackerProcess& process = Process(operation);
    std::string message = "The following model(s) could not be found:\n";
    bool failed = false;
    std::string saveError;
    process.WithModelStore([&](ModelStore& store) {
        for (const ModelValue& value : values) {
            const bool applied = external ? store.SetExternalStatus(value.key, value.value != 0)
                                          : store.SetStatus(value.key, value.value != 0);
            // Asked before `applied` is judged, because a failed save would otherwise be reported
            // as a model that does not exist. It ends the loop, as further saves are likely to
            // fail as well.
            if (!external && !store.SaveError().empty()) {
                saveError = store.SaveError();  // the entries before this one are saved
                break;
            }
            if (!applied) {
                failed = true;
                message += "\t" + value.key + "\n";
            }
        }
        return true;
    });
    // A failed save takes precedence over missing names. The signal still gets an error so that a
    // waiting client wakes up, and Reinit still runs, because the entries before the failure have
    // taken effect.
    if (!saveError.empty()) {
        if (signal)
            signal->NotifyError(5);
        process.Reinit();
        throw IOException(Where(operation), 0, "The model database could not be saved: " + saveError + ".\n");
    }
    if (failed) {
        if (signal)
            signal->NotifyError(5);
        process.Reinit();
        // Thrown only after the tracker has picked up the entries that could be applied, so the
        // error does not mean that nothing has changed.
        throw NotFoundException(Where(operation), external ? 405 : 511, message);
    }
    Notify(signal);
    process.Reinit();
}

void ZarnServer::SetModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    ApplyStatusList(values, signal, false);
}

void ZarnServer::SetExtModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    ApplyStatusList(values, signal, true);
}

void ZarnServer::SetModelID(const ModelValue& value, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetModelID");
    // A false result without a save error can only be reported as an unknown name; a failed save
    // has already thrown inside ChangeModels.
    if (!ChangeModels(process, "SetModelID", [&](ModelStore& store) { return store.SetId(value.key, value.value); }))
        throw NotFoundException(Where("SetModelID"), 555, ModelNotFound(value.key));
    Notify(signal);
    process.Reinit();
}

void ZarnServer::SetExtModelID(const ModelValue& value, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetExtModelID");
    if (!process.WithModelStore([&](ModelStore& store) { return store.SetExternalId(value.key, value.value); }))
        throw NotFoundException(Where("SetExtModelID"), 379, "Model with uuid " + value.key + " could not be found.\n");
    Notify(signal);
    process.Reinit();
}

void ZarnServer::SetModelData(const ModelDataUpdate& update, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetModelData");
    CheckModel(update.model, "SetModelData", 473);
    const StoredModel stored = ModelStore::FromModelData(update.model);
    // `key` selects the model to change and `stored` is its full new content, not a set of
    // differences. When the store refuses it, the old data stays in use and the tracker is not set
    // up again.
    if (!ChangeModels(process, "SetModelData", [&](ModelStore& store) { return store.SetData(update.key, stored); }))
        throw AlreadyExistsException(Where("SetModelData"), 486, kSetDataFailedText);
    Notify(signal);
    process.Reinit();
}

void ZarnServer::SetExtModelData(const ModelDataUpdate& update, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetExtModelData");
    CheckModel(update.model, "SetExtModelData", 422);
    const StoredModel stored = ModelStore::FromModelData(update.model);
    if (!process.WithModelStore([&](ModelStore& store) { return store.SetExternalData(update.key, stored); }))
        throw AlreadyExistsException(Where("SetExtModelData"), 435, kSetDataFailedText);
    Notify(signal);
    process.Reinit();
}

void ZarnServer::SaveTrainerModel(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SaveTrainerModel");
    // Looked up beforehand, so a name that is taken gets an error of its own and does not end up
    // as invalid model data further down.
    if (process.WithModelStore([&](ModelStore& store) { return store.Find(name) != nullptr; }))
        throw AlreadyExistsException(Where("SaveTrainerModel"), 588,
                                     "A model named " + name + " already exists and could not be saved.\n");
    if (!process.SaveTrainerModel(name)) {
        // Sorts out why the save failed: a database that could not be written throws from inside
        // this call, and what remains is a trained model that was refused. The returned value is
        // not used.
        process.WithModelStore([](ModelStore& store) {
            ThrowIfNotSaved(store, "SaveTrainerModel");
            return true;
        });
        throw InvalidDataException(Where("SaveTrainerModel"), 592, kInvalidModelText);
    }
}

void ZarnServer::DeserializeJSONModel(const std::string& json)
{
    // serverLock must not be held here, because AddModel takes it and the mutex cannot be locked
    // twice by one thread. The text is parsed before that, so malformed JSON never reaches the
    // tracker.
    AddModel(ModelJson::Parse(json), &SilentSignal());
}

std::string ZarnServer::SerializeJSONModel(const std::string& name)
{
    // GetModelData takes the lock and returns a copy, so the text is written without holding up
    // other operations.
    return ModelJson::Write(GetModelData(name));
}

// --- Calibration files -----------------------------------------------------------------------

std::string ZarnServer::CalibrationPath(int cameraIndex)
{
    // Builds the one file name by which a camera's calibration is found: "/data//" and the camera
    // "left" give "/data/corvel_left.cam". Without a plug-in or with a negative index the name
    // part is empty, so a caller that writes has to check the camera first, as CalibrationUpload
    // does.
    std::string name;
    if (plugin && cameraIndex >= 0)
        plugin->GetCameraName(static_cast<std::uint64_t>(cameraIndex), name);
    std::string folder = dataFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/corvel_" + name + ".cam";
}

// Passes a file only when it exists, can be read as a camera model and fits the camera; the image
// size is compared only when a plug-in is there to tell it. `problem` may be null; otherwise it
// receives the reason, or an empty text for a good file. The caller holds serverLock.
bool ZarnServer::IsUsableCalibration(const std::string& path, std::string* problem)
{
    if (!Mox::FileExists(path)) {
        if (problem)
            *problem = "there is no file";
        return false;
    }
    CameraModel model;
    if (!CameraModel::Read(path, model)) {
        if (problem)
            *problem = "it is not a calibration file";
        return false;
    }
    const std::string unusable = plugin ? CameraModel::Unusable(model, plugin->GetImageWidth(), plugin->GetImageHeight())
                                        : CameraModel::Unusable(model);
    if (problem)
        *problem = unusable;
    return unusable.empty();
}

void ZarnServer::GetUncalibratedCameras(std::vector<int>& cameraIndices)
{
    if (!plugin)
        return;
    std::vector<CameraSetRecord> sets;
    plugin->GetCameraSets(sets);
    // Indices are added without clearing the list, and a camera that belongs to two sets can
    // appear twice. Callers that only ask whether the list is empty are not affected.
    for (const CameraSetRecord& set : sets) {
        for (int index : set.CameraIndices()) {
            // A file the detector refuses leaves the camera as uncalibrated as no file at all.
            if (!IsUsableCalibration(CalibrationPath(index)))
                cameraIndices.push_back(index);
        }
    }
}

std::size_t ZarnServer::MaxCalibrationBytes() const
{
    // The text and at most one undistortion table of the camera's size (8 bytes a pixel).
    const std::int64_t width = plugin ? plugin->GetImageWidth() : 0, height = plugin ? plugin->GetImageHeight() : 0;
    // Each side is checked before the multiplication, so odd sizes from a plug-in cannot give a
    // huge or negative product. A camera of 1280 x 1024 allows 10,485,760 bytes plus 1 MiB for the
    // text; an unknown or larger size falls back to 8192 x 8192, which is 512 MiB plus 1 MiB.
    const std::int64_t pixels = width > 0 && height > 0 && width <= 8192 && height <= 8192 ? width * height : 8192 * 8192;
    return static_cast<std::size_t>(pixels) * 8 + (1u << 20);
}

void ZarnServer::CalibrationFileUpload(int cameraIndex, const std::string& path)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    if (!Mox::FileExists(path))
        throw NotFoundException(Where("CalibrationFileUpload"), 658, "Calibration file " + path + " could not be found.\n");
    // The content is copied to a staging file in the data folder first. The caller's own file is
    // thus left where it is, and what gets checked is the same copy that is then put in place.
    const std::string staged = (fs::path(dataFolder) / kCalibrationStagingName).string();
    std::string content;
    std::string error;
    // The caller's file may sit anywhere; it must still be a plain file of a calibration's size.
    if (Mox::ReadRegularFile(path, MaxCalibrationBytes(), content, &error, true) != Mox::ReadStatus::Read)
        throw InvalidDataException(Where("CalibrationFileUpload"), 627,
                                   "The supplied calibration file " + path + " could not be used for camera calibration.\n");
    if (!Mox::WriteNewFile(staged, content, &error))
        throw IOException(Where("CalibrationFileUpload"), 0, "The calibration could not be staged: " + error + ".\n");
    // Both ways of uploading meet here with serverLock held, so the fixed staging name is used by
    // one upload at a time.
    CalibrationUpload(cameraIndex, staged);
}

void ZarnServer::CalibrationDataUpload(int cameraIndex, const unsigned char* bytes, unsigned int length)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    const std::string staged = (fs::path(dataFolder) / kCalibrationStagingName).string();
    std::string error;
    // A null pointer is staged as an empty file whatever `length` says, so the bytes behind it are
    // never read.
    if (!Mox::WriteNewFile(staged, std::string(reinterpret_cast<const char*>(bytes), bytes ? length : 0), &error))
        throw IOException(Where("CalibrationDataUpload"), 0, "The calibration could not be staged: " + error + ".\n");
    CalibrationUpload(cameraIndex, staged);
}

// Checks the staged file and puts it in place as the camera's calibration, writes the factory
// copy, and reloads when the whole rig is calibrated. The caller holds serverLock and has written
// the staged file.
void ZarnServer::CalibrationUpload(int cameraIndex, const std::string& stagedPath)
{
    // Without a camera name the file would be installed as "corvel_.cam" and the upload
    // reported as done.
    std::string name;
    if (!plugin)
        throw NotInitializedException(Where("CalibrationUpload"), 0, "The tracker has not been initialized.\n");
    if (cameraIndex < 0 || plugin->GetCameraName(static_cast<std::uint64_t>(cameraIndex), name) != 0 || name.empty())
        throw NotFoundException(Where("CalibrationUpload"), 0,
                                "Camera " + std::to_string(cameraIndex) + " could not be found.\n");
    const std::string target = CalibrationPath(cameraIndex);
    // The detector's own check: a file it would refuse must not be installed as if it worked.
    std::string problem;
    if (!IsUsableCalibration(stagedPath, &problem)) {
        std::cerr << "Error: " << stagedPath << " for camera " << name << ": " << problem << std::endl;
        throw InvalidDataException(Where("CalibrationUpload"), 627,
                                   "The supplied calibration file " + stagedPath +
                                       " could not be used for camera calibration.\n");
    }
    std::string error;
    if (!Mox::ReplaceFile(stagedPath, target, &error))
        throw IOException(Where("CalibrationUpload"), 0, "The calibration file " + target + " could not be installed: " + error + ".\n");
    Mox::GrantUsersAccess(target, Mox::kFullFileAccess);
    // The result is only remembered here. The camera's file is already in place, so the reload has
    // to follow even if the factory copy failed; the error is thrown at the end.
    const bool copied = Mox::CopyFileContents(target, target + ".fd", &error);
    Mox::GrantUsersAccess(target + ".fd", Mox::kFullFileAccess);
    std::vector<int> missing;
    GetUncalibratedCameras(missing);
    // The tracker reloads only when no camera is left without a usable file. On a new rig with
    // four cameras the first three uploads just store their files, and the fourth brings the
    // calibration into use.
    if (missing.empty() && trackerProcess)
        trackerProcess->ReloadCalibration();
    if (!copied)
        throw IOException(Where("CalibrationUpload"), 0, "The calibration is installed, but its factory copy " + target +
                                                             ".fd could not be written: " + error + ".\n");
}

std::string ZarnServer::GetCalibrationData(int cameraIndex, ZarnSignal* signal)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    const std::string path = CalibrationPath(cameraIndex);
    // Only a plain file: a FIFO planted in the data folder must not hold the request (and the
    // server lock) for ever.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Mox::OpenRegularFile(path), &std::fclose);
    if (!file)
        throw NotFoundException(Where("GetCalibrationData"), 744, "Calibration file " + path + " could not be opened.\n");
    // Given as soon as the file is open, before its content is read; a read error after this point
    // reaches the caller only as the exception.
    Notify(signal);
    std::string content;
    char buffer[1 << 16];
    std::size_t got = 0;
    const std::size_t limit = MaxCalibrationBytes();
    // Stops one block after the limit has been passed, so a file that grows while it is read
    // cannot fill the memory. The size test below then refuses it, and no cut-off calibration is
    // returned.
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0 && content.size() <= limit)
        content.append(buffer, got);
    if (std::ferror(file.get()) || content.size() > limit)
        throw IOException(Where("GetCalibrationData"), 735, "Error reading calibration file " + path + ".\n");
    return content;
}

std::string ZarnServer::GetCalibrationFile(int cameraIndex)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    const std::string path = CalibrationPath(cameraIndex);
    if (!Mox::FileExists(path))
        throw NotFoundException(Where("GetCalibrationFile"), 764, "Calibration file " + path + " could not be found.\n");
    return path;
}

void ZarnServer::RestoreDefaultCalibration()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::string error;
    if (!Process("RestoreDefaultCalibration").RestoreDefaultCalibration(&error))
        throw IOException(Where("RestoreDefaultCalibration"), 0,
                          "The factory calibration could not be restored: " + error + ".\n");
}

std::vector<Matrix4x4f> ZarnServer::GetCameraPoses()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    return Process("GetCameraPoses").GetCameraPoses();
}

void ZarnServer::SetCameraPoses(const std::vector<Matrix4x4f>& poses)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("SetCameraPoses");
    // Needed only for the error text, which tells how many poses were expected.
    const int cameras = plugin ? plugin->GetCameraCount() : 0;
    std::string saveError;
    if (process.SetCameraPoses(poses, &saveError))
        return;
    // A filled text means that the poses were accepted but could not be written; an empty one
    // means that they were refused. The two get different kinds, since only the second is the
    // client's mistake.
    if (!saveError.empty())
        throw IOException(Where("SetCameraPoses"), 0, "The camera poses could not be saved: " + saveError + ".\n");
    throw InvalidDataException(Where("SetCameraPoses"), 0,
                               "The camera poses were refused: one rigid pose (unit axes, last row 0 0 0 1) is needed "
                               "for each of the " + std::to_string(cameras) + " cameras, " +
                                   std::to_string(poses.size()) + " were given.\n");
}

// --- Extension operations --------------------------------------------------------------------

namespace {

std::string TargetExists(const std::string& name)
{
    return "A target named " + name + " already exists.\n";
}

}  // namespace

// Adds a target under stricter rules than AddModel: the markers are checked, and both the name and
// the id have to be free. Returns the target as the store now holds it.
ModelData ZarnServer::AddTarget(const ModelData& model)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("AddTarget");
    CheckModel(model, "AddTarget", 0);
    TargetChecks::CheckMarkers(Where("AddTarget"), model.name, model.points);
    const StoredModel stored = ModelStore::FromModelData(model);
    // The tests and the insertion share one store call, so no other user of the store can take the
    // name or the id in between. Exceptions thrown in the lambda leave through WithModelStore to
    // the client.
    ModelData added = process.WithModelStore([&](ModelStore& store) {
        if (store.Find(model.name))
            throw AlreadyExistsException(Where("AddTarget"), 0, TargetExists(model.name));
        const std::string user = TargetChecks::TargetUsingId(store, model.id, std::string());
        if (!user.empty())
            throw AlreadyExistsException(Where("AddTarget"), 0,
                                         "Target id " + std::to_string(model.id) + " is already used by target " +
                                             user + ".\n");
        if (!store.Add(stored)) {
            // Add answers false for a failed save as well as for a refused model, so the save is
            // ruled out first.
            ThrowIfNotSaved(store, "AddTarget");
            throw AlreadyExistsException(Where("AddTarget"), 0, kAddFailedText);
        }
        return ModelStore::ToModelData(*store.Find(model.name));
    });
    process.Reinit();
    return added;
}

void ZarnServer::RenameModel(const std::string& name, const std::string& newName)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    TrackerProcess& process = Process("RenameModel");
    if (newName.empty())
        throw InvalidDataException(Where("RenameModel"), 0, "A target needs a name that is not empty.\n");
    const bool renamed = process.WithModelStore([&](ModelStore& store) {
        const StoredModel* model = store.Find(name);
        if (!model)
            throw NotFoundException(Where("RenameModel"), 0, ModelNotFound(name));
        // Renaming to the same name succeeds without a change, and the false answer saves the
        // tracker a restart. The test comes after the lookup, so an unknown name is still an
        // error, and before the next one, which would find the model itself.
        if (newName == name)
            return false;
        if (store.Find(newName))
            throw AlreadyExistsException(Where("RenameModel"), 0, TargetExists(newName));
        // Works on a copy, because the pointer leads into the store, and a refused change must
        // leave the stored model as it was.
        StoredModel copy = *model;
        copy.name = newName;
        if (!store.SetData(name, copy)) {
            ThrowIfNotSaved(store, "RenameModel");
            throw AlreadyExistsException(Where("RenameModel"), 0, kSetDataFailedText);
        }
        return true;
    });
    if (renamed)
        process.Reinit();
}

// Enters training or points-only mode and remembers where LeaveMode shall return to. The caller
// holds both locks. Going from tracking to training and then to points-only keeps tracking as the
// remembered state, because the second step starts from a mode.
void ZarnServer::EnterMode(const char* operation, int modeState)
{
    TrackerProcess& process = Process(operation);
    const int current = process.GetState();
    // Switching between the two modes keeps the state from before the first.
    if (current != TrackerProcess::Training && current != TrackerProcess::PointsOnly)
        stateBeforeMode = current;
    if (current == modeState)
        process.Reinit();  // starts over: a new trainer, the detector configured afresh
    else
        process.SetState(modeState);
}

// Ends a mode and picks the state that follows. Suppose the tracker was paused before training and
// a client called Start meanwhile: Start only listed the client, and here the paused target
// becomes tracking. The caller holds both locks, which keeps runClients steady.
void ZarnServer::LeaveMode(const char* operation, int modeState, const char* notInModeText)
{
    TrackerProcess& process = Process(operation);
    if (process.GetState() != modeState)
        throw InvalidDataException(Where(operation), 0, notInModeText);
    // Back to tracking or pausing only; a client that asked to run meanwhile is honoured.
    int target = stateBeforeMode;
    // Also catches -1, which is what is left when the mode was entered through SwitchMode and
    // nothing was remembered.
    if (target != TrackerProcess::Tracking && target != TrackerProcess::Paused)
        target = TrackerProcess::Paused;
    if (target == TrackerProcess::Paused && !runClients.empty())
        target = TrackerProcess::Tracking;
    // Forgotten before the change of state, so that an old value cannot steer a later LeaveMode.
    stateBeforeMode = -1;
    process.SetState(target);
}

void ZarnServer::StartTraining()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    EnterMode("StartTraining", TrackerProcess::Training);
}

void ZarnServer::CancelTraining()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    LeaveMode("CancelTraining", TrackerProcess::Training, "No training is running.\n");
}

// Turns the running training into a stored target and goes on tracking with it. The checks all
// come before the first write, so a bad name or bad markers leave both the store and the training
// as they were.
ModelData ZarnServer::SaveTraining(const std::string& name)
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    TrackerProcess& process = Process("SaveTraining");
    if (name.empty())
        throw InvalidDataException(Where("SaveTraining"), 0, "A target needs a name that is not empty.\n");
    // Fetched only to check the markers; the tracker saves from its own trainer below.
    TrainingData record;
    if (!process.GetTrainingData(record))
        throw InvalidDataException(Where("SaveTraining"), 0, "No training has been started; there is nothing to save.\n");
    TargetChecks::CheckMarkers(Where("SaveTraining"), name, record.model.points);
    if (process.WithModelStore([&](ModelStore& store) { return store.Find(name) != nullptr; }))
        throw AlreadyExistsException(Where("SaveTraining"), 0, TargetExists(name));
    if (!process.SaveTrainerModel(name)) {
        process.WithModelStore([&](ModelStore& store) {
            ThrowIfNotSaved(store, "SaveTraining");
            return true;
        });
        throw InvalidDataException(Where("SaveTraining"), 0, "The learnt target could not be saved.\n");
    }
    // The target gets its id and is switched on in two store calls. Each is followed by its own
    // check, because the store reports only the save of the last call. Both happen under one store
    // lock, so the free id cannot be taken in between.
    ModelData saved = process.WithModelStore([&](ModelStore& store) {
        store.SetId(name, TargetChecks::FreeId(store));
        ThrowIfNotSaved(store, "SaveTraining");
        store.SetStatus(name, true);
        ThrowIfNotSaved(store, "SaveTraining");
        return ModelStore::ToModelData(*store.Find(name));
    });
    // Saving ends the mode for good: the tracker goes to tracking whatever it did before the
    // training, so the remembered state is dropped.
    stateBeforeMode = -1;
    // A tracker that is tracking already only has to be set up again with the new target;
    // otherwise the change of state is made.
    if (process.GetState() == TrackerProcess::Tracking)
        process.Reinit();
    else
        process.SetState(TrackerProcess::Tracking);
    return saved;
}

void ZarnServer::StartPointsOnly()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    EnterMode("StartPointsOnly", TrackerProcess::PointsOnly);
}

void ZarnServer::StopPointsOnly()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    LeaveMode("StopPointsOnly", TrackerProcess::PointsOnly, "The tracker is not in points-only mode.\n");
}

// --- Wand calibration ------------------------------------------------------------------------

void ZarnServer::StartCalibration(const WandCalibrationSettings& settings)
{
    // Both locks, because the capture hooks into the tracker process and EnterMode changes its
    // state.
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    TrackerProcess& process = Process("StartCalibration");
    CaptureData header;
    std::string error;
    // An empty list keeps the wand that a new CaptureData starts with; the same goes for the
    // L-frame below. Only values that were really sent are parsed and can be refused.
    if (!settings.wandOffsets.empty() && !CalibrationWand::FromOffsets(settings.wandOffsets, header.wand, error))
        throw InvalidDataException(Where("StartCalibration"), 0, error + "\n");
    if (!settings.frameMarkers.empty()) {
        std::vector<Eigen::Vector3d> markers;
        for (const auto& m : settings.frameMarkers)
            markers.emplace_back(m[0], m[1], m[2]);
        if (!LFrame::FromMarkers(markers, header.frame, error))
            throw InvalidDataException(Where("StartCalibration"), 0, error + "\n");
    }
    const int cameras = plugin->GetCameraCount();
    if (cameras < 2)
        throw InvalidDataException(Where("StartCalibration"), 0, "A rig needs at least two cameras to be calibrated.\n");
    for (int i = 0; i < cameras; ++i) {
        CaptureCamera camera;
        plugin->GetCameraName(static_cast<std::uint64_t>(i), camera.name);
        // The solve starts from the lens in use; without a usable file, from the plug-in's
        // nominal lens with the principal point in the middle.
        if (!IsUsableCalibration(CalibrationPath(i)) || !CameraModel::Read(CalibrationPath(i), camera.start)) {
            CameraModel& m = camera.start;
            m = CameraModel();
            m.width = static_cast<int32_t>(plugin->GetImageWidth());
            m.height = static_cast<int32_t>(plugin->GetImageHeight());
            m.pixelSize = static_cast<float>(plugin->GetModelValue() * 1000.0);
            m.focalLength = static_cast<float>(plugin->GetCameraParameter());
            // Pixel centres are counted from 0, so the middle of 1280 columns is 639.5 and not
            // 640.
            m.principalX = static_cast<float>((m.width - 1) / 2.0);
            m.principalY = static_cast<float>((m.height - 1) / 2.0);
            // Written as a negated comparison so that NaN is caught as well; `<= 0` would let it
            // pass.
            if (!(m.pixelSize > 0.0f) || !(m.focalLength > 0.0f) || m.width < 16 || m.height < 16)
                throw NotSupportedException(Where("StartCalibration"), 0,
                                            "Camera " + camera.name + " has no calibration file and its plug-in tells no "
                                            "lens to start a calibration from.\n");
            // Works out what depends on the fields above, so it has to come after all of them.
            m.UpdateDerived();
        }
        // The table can take 8 bytes for each pixel and is left out of the capture's header; the
        // lens values themselves stay.
        camera.start.undistortionMap.clear();
        header.cameras.push_back(std::move(camera));
    }
    // Started before the mode is entered: if the capture file cannot be written, the exception
    // leaves the tracker in the state it was in.
    wandCalibration->Start(process, header);
    EnterMode("StartCalibration", TrackerProcess::PointsOnly);
}

// Ends a running capture and takes the tracker out of points-only mode, for the stop, solve and
// cancel operations alike. False means that no capture was running and that the tracker state was
// not touched. The caller holds both locks.
bool ZarnServer::EndCalibrationCapture(const char* operation)
{
    TrackerProcess& process = Process(operation);
    if (!wandCalibration->Stop(process))
        return false;
    // A client may have switched the mode during the capture; its choice then stands. As the state
    // is tested here, LeaveMode cannot refuse, and its text can stay empty.
    if (process.GetState() == TrackerProcess::PointsOnly)
        LeaveMode(operation, TrackerProcess::PointsOnly, "");
    return true;
}

void ZarnServer::StopCalibration()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    if (!EndCalibrationCapture("StopCalibration"))
        throw InvalidDataException(Where("StopCalibration"), 0, "No calibration capture is running.\n");
}

void ZarnServer::SolveCalibration()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    // The answer is ignored on purpose: without a running capture the last one is solved. Ending
    // it here, and not leaving that to Solve, also brings the tracker out of points-only mode.
    EndCalibrationCapture("SolveCalibration");
    wandCalibration->Solve(Process("SolveCalibration"));
}

void ZarnServer::CancelCalibration()
{
    std::lock_guard<std::timed_mutex> lock(serverLock);
    std::lock_guard<std::timed_mutex> listeners(listenerLock);
    // Ending a capture is enough by itself; only when none was running is a solve asked to stop.
    // The error is left for the case in which neither was there.
    if (!EndCalibrationCapture("CancelCalibration") && !wandCalibration->Cancel(Process("CancelCalibration")))
        throw InvalidDataException(Where("CancelCalibration"), 0, "No calibration is running.\n");
}

std::string ZarnServer::GetCalibrationStatus()
{
    // Does not take serverLock, so the status can still be read while another operation or the
    // install holds it.
    return WandCalibrationJson::Status(wandCalibration->GetStatus());
}

std::string ZarnServer::GetCalibrationCoverage(int cameraIndex)
{
    // The snapshot shares ownership of the result, so the cameras used below stay valid even if a
    // new solve replaces the result meanwhile.
    const WandCalibration::Status status = wandCalibration->GetStatus();
    // The solve's picture when there is one for this camera, else the capture's so far.
    if (status.result && cameraIndex >= 0 && static_cast<size_t>(cameraIndex) < status.result->cameras.size() &&
        !status.result->cameras[static_cast<size_t>(cameraIndex)].usedMarkers.empty() &&
        status.phase != WandCalibration::Phase::Capturing) {
        const CameraCalibration& camera = status.result->cameras[static_cast<size_t>(cameraIndex)];
        return CoveragePicture::Png(camera.model.width, camera.model.height, camera.coverage, camera.usedMarkers);
    }
    // Negative indices are tested before the cast to an unsigned type, where they would turn into
    // huge ones. Before the first capture the list may be empty, and then each index ends here.
    if (cameraIndex < 0 || static_cast<size_t>(cameraIndex) >= status.capture.cameras.size())
        throw NotFoundException(Where("GetCalibrationCoverage"), 0,
                                "There is no coverage of camera " + std::to_string(cameraIndex) +
                                    ": no calibration capture has seen it.\n");
    const CoverageGrid& grid = status.capture.cameras[static_cast<size_t>(cameraIndex)].coverage;
    const int width = static_cast<int>(plugin ? plugin->GetImageWidth() : 0);
    const int height = static_cast<int>(plugin ? plugin->GetImageHeight() : 0);
    return CoveragePicture::Png(width, height, grid, {});
}

// Puts a solved calibration into use on the solve thread, or restores the one before. It keeps the
// files in use, resets the reference, uploads camera after camera and, on an exception, writes the
// kept files back before passing it on. It must be entered without serverLock, because it takes
// that lock in pieces and the upload takes it again itself.
void ZarnServer::InstallWandCalibration(const WandCalibrationResult& result)
{
    const char* const operation = "InstallWandCalibration";
    // What a failed install puts back byte for byte: each camera's file and its factory copy
    // (they differ once poses were set), and the reference.
    struct Kept {
        std::string path;
        bool existed = false;
        std::string content;
    };
    // Camera i has its file at 2 * i and its factory copy at 2 * i + 1; the way back relies on
    // this order.
    std::vector<Kept> kept;  // per camera: its file, then its factory copy
    Kept reference;
    reference.path = ReferenceFrame::PathIn(dataFolder);
    const std::string staging = (fs::path(dataFolder) / kCalibrationStagingName).string();
    const std::string referenceTemp = (fs::path(dataFolder) / ReferenceFrame::kTempFileName).string();
    // Reads a file into memory together with the fact that it was there. A missing file is no
    // error: it is noted as such, so the way back knows that it has to delete what the install
    // created.
    auto keep = [&](const std::string& path, std::size_t maxBytes) {
        Kept k;
        k.path = path;
        std::string error;
        const Mox::ReadStatus status = Mox::ReadRegularFile(path, maxBytes, k.content, &error);
        // Something else at the name (a folder, a link) is never touched; a file that cannot be
        // kept could not be put back.
        if (status == Mox::ReadStatus::Refused && fs::is_regular_file(fs::symlink_status(path)))
            throw IOException(Where(operation), 0, "The calibration in use could not be kept to put back: " + error + "\n");
        k.existed = status == Mox::ReadStatus::Read;
        return k;
    };
    {
        // Covers the checks and the keeping only and is released at the end of the block, as each
        // upload below needs the lock for itself.
        std::lock_guard<std::timed_mutex> lock(serverLock);
        if (!plugin || !trackerProcess)
            throw NotInitializedException(Where(operation), 0, "The tracker has not been initialized.\n");
        if (plugin->GetCameraCount() != static_cast<int>(result.cameras.size()))
            throw InvalidDataException(Where(operation), 0, "The rig's cameras changed since the capture.\n");
        // The solved models are installed by position, so each position has to be the same camera
        // as during the capture. With two cameras swapped, each would get the lens and the pose of
        // the other.
        for (size_t i = 0; i < result.cameras.size(); ++i) {
            std::string name;
            plugin->GetCameraName(i, name);
            if (name != result.cameras[i].name)
                throw InvalidDataException(Where(operation), 0, "The rig's cameras changed since the capture.\n");
            const std::string path = CalibrationPath(static_cast<int>(i));
            kept.push_back(keep(path, MaxCalibrationBytes()));
            kept.push_back(keep(path + ".fd", MaxCalibrationBytes()));
        }
        reference = keep(reference.path, 4096);
    }
    // The solved files are written here first, outside the data folder, then uploaded.
    const fs::path written = fs::temp_directory_path() / fs::unique_path("vlx-wandcal-%%%%-%%%%");
    boost::system::error_code folderError;
    // create_directories answers false when the folder was there already, so a folder made by
    // someone else is not used.
    if (!fs::create_directories(written, folderError) || folderError)
        throw IOException(Where(operation), 0, "The folder " + written.string() + " could not be created.\n");
    // Counts the cameras whose upload has begun. It is raised before the upload, so one that fails
    // halfway is put back too.
    size_t attempted = 0;
    try {
        {
            // The old reference was relative to the old camera poses; the new poses are in the
            // L-frame's coordinates, so the reference starts over from the identity.
            std::lock_guard<std::timed_mutex> lock(serverLock);
            std::string error;
            if (!Mox::SaveFile(referenceTemp, reference.path, ReferenceFrame::Format(ReferenceFrame::Identity()), &error))
                throw IOException(Where(operation), 0, "The reference frame could not be reset: " + error + "\n");
        }
        // Each camera through the upload path: its checks, its factory copy, and the reload
        // once every camera has a file.
        for (size_t i = 0; i < result.cameras.size(); ++i) {
            const std::string path = (written / ("corvel_" + std::to_string(i) + ".cam")).string();
            CameraModel::Write(path, result.cameras[i].model);
            attempted = i + 1;
            CalibrationFileUpload(static_cast<int>(i), path);
        }
        // Takes serverLock itself, which is free again here. It comes after the last upload, so
        // that the running tracker also drops the old reference.
        SetDefaultReference();
    } catch (...) {
        // Back to the calibration that was in use, also for the camera whose upload failed
        // part of the way (its file replaced, its factory copy not).
        std::lock_guard<std::timed_mutex> lock(serverLock);
        // Has three cases: a file that was there is written back with its old content, one that
        // was not there but exists now is removed, and a name that holds no regular file is left
        // alone. A failure is only logged, so the remaining files still get their turn.
        auto putBack = [&](const Kept& k, const std::string& temp) {
            std::string error;
            bool ok = true;
            if (k.existed) {
                ok = Mox::SaveFile(temp, k.path, k.content, &error);
            } else if (fs::is_regular_file(fs::symlink_status(k.path))) {
                boost::system::error_code removed;
                ok = fs::remove(k.path, removed) && !removed;
                error = removed.message();
            }
            if (!ok)
                Mox::Log::Write("Could not put back " + k.path + " after a failed calibration install: " + error);
        };
        // If the third camera fails, `attempted` is 3 and the entries 0 to 5 are put back; the
        // files of the later cameras were never touched. The second bound keeps the index inside
        // the list.
        for (size_t i = 0; i < 2 * attempted && i < kept.size(); ++i)
            putBack(kept[i], staging);
        putBack(reference, referenceTemp);
        // The uploads may already have brought new files into use, so the tracker has to read the
        // restored ones.
        if (trackerProcess)
            trackerProcess->ReloadCalibration();
        boost::system::error_code ignored;
        fs::remove_all(written, ignored);
        // Passes the original exception on, so the solve thread can report why the install failed.
        // The folder was removed with an error code beforehand, so a failed clean-up cannot
        // replace that reason.
        throw;
    }
    boost::system::error_code ignored;
    // A leftover temporary folder does no harm to the installed calibration, so its error is
    // ignored here too.
    fs::remove_all(written, ignored);
}

}  // namespace Kestrix
