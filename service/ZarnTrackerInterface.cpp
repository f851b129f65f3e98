/*
 * Serialises tracker requests onto a server that each interface creates for itself, using a mutex
 * borrowed from the caller. A request becomes a small generic lambda, which Forward or ForwardVoid
 * runs on the server while holding the lock and a counted reference; the fallback given to Forward
 * is the answer once the server is gone. The constructor creates the server, Init starts it, and
 * ReleaseServer or the destructor drops it. The lock covers one forwarded call and not a sequence
 * of them, so requests of other clients can come between two calls. The server pointer is swapped
 * atomically because ReleaseServer may have to go on without the lock.
 */
#include "service/ZarnTrackerInterface.h"

#include <chrono>
#include <utility>

#include "service/ZarnServer.h"
#include "shell/FileHelpers.h"

namespace Kestrix {

namespace {

// The server core is built in; without it no interface would ever hold a server and every call
// would answer its no-server value.
constexpr bool kServerLinked = true;

// Being a template matters here: the branch that if constexpr rejects is never instantiated, so
// with kServerLinked false no constructor of Server is needed. In a plain function both branches
// would have to compile.
template <typename Server>
std::shared_ptr<Server> CreateServer(const std::string& dataFolder, const std::string& grabberName) {
    if constexpr (kServerLinked) {
        return std::make_shared<Server>(dataFolder, grabberName);
    } else {
        (void)dataFolder;
        (void)grabberName;
        return nullptr;
    }
}

// Upper limits for ReleaseServer's wait, not fixed delays: it goes on as soon as it gets the lock.
// The destructor does not use them.
constexpr std::chrono::milliseconds kReleaseWait{2000};
constexpr std::chrono::milliseconds kReleaseWaitWhileInitializing{5000};

}  // namespace

// Result is deduced from noServer, so the fallback's type also fixes the type of the answer:
// passing 0 instead of 0.0 for a double getter would cut 59.94 down to 59. The fallback is built
// before the lock is taken, even when a server exists. An exception from call reaches the caller
// after the reference and the lock have been given up.
template <typename Result, typename Call>
Result ZarnTrackerInterface::Forward(Result noServer, Call&& call) {
    (void)call;
    // The explicit return type makes the returns inside agree on Result, even where call yields a
    // type that merely converts to it. The body must not use another forwarding method of this
    // interface, since that would lock the same mutex again on the same thread.
    return WithInterfaceLock([&]() -> Result {
        // Declared inside the locked scope: if this is the last reference, the server is
        // destroyed before the lock is released.
        const std::shared_ptr<ZarnServer> current = std::atomic_load(&server);
        // The check uses the local reference and not the member, because a ReleaseServer whose
        // wait ran out can empty the member at any moment. Once past this line, the call keeps its
        // server to the end.
        if (!current) return noServer;
        if constexpr (kServerLinked) {
            return call(*current);
        } else {
            return noServer;
        }
    });
}

// Counterpart of Forward for calls without a result. Without a server the request is dropped
// silently: the caller gets no error, a signal passed along is not notified, and output arguments
// keep the values they had.
template <typename Call>
void ZarnTrackerInterface::ForwardVoid(Call&& call) {
    (void)call;
    WithInterfaceLock([&]() {
        const std::shared_ptr<ZarnServer> current = std::atomic_load(&server);
        if (!current) return;
        // The lambdas take auto&, so their bodies are instantiated only by this call; when the
        // branch is discarded, the server methods they name are not looked up.
        if constexpr (kServerLinked) call(*current);
    });
}

ZarnTrackerInterface::ZarnTrackerInterface(const std::string& dataFolder, const std::string& grabberName,
                                           std::timed_mutex& interfaceLock, ZarnSignal& signal,
                                           int& liveInterfaces)
    : defaultSignal(&signal), instanceCount(&liveInterfaces), lock(&interfaceLock) {
    // The mutex is shared with whoever supplied it, so construction waits while a call using it is
    // in progress. It must be held here because the instance count below is a plain int that other
    // interfaces change too.
    std::lock_guard<std::timed_mutex> guard(*lock);
    const std::string folder =
        dataFolder.empty() ? Mox::ResolveDataFolder("Kestrix", "VLX Corvel", "vlxcorvel") : dataFolder;
    // Creating the server starts nothing; Init does.
    std::atomic_store(&server, CreateServer<ZarnServer>(folder, grabberName));
    // Counted last, after everything that can throw. If creating the server fails, the destructor
    // does not run for the unfinished object, so counting earlier would leave the count one too
    // high.
    ++*instanceCount;
}

// Waiting without a limit means that a forwarded call in progress has finished before the members
// go away. No thread may start a new call on this interface once destruction has begun.
ZarnTrackerInterface::~ZarnTrackerInterface() {
    std::lock_guard<std::timed_mutex> guard(*lock);
    --*instanceCount;
    // Every interface owns its own server, so it goes with the interface whatever the count.
    std::shared_ptr<ZarnServer> released = std::atomic_exchange(&server, std::shared_ptr<ZarnServer>());
    // Resetting explicitly puts the server's destruction inside the locked scope, so the server's
    // destructor must not call back into an interface that uses this lock.
    released.reset();
}

// Afterwards the interface stays usable and answers with its fallbacks. It also stays in the
// instance count, which drops only in the destructor. A second call exchanges null for null and
// does nothing more.
void ZarnTrackerInterface::ReleaseServer() {
    // The flag is read once, so the limit does not change if Init starts or ends during the wait.
    // Example: Init needs 3000 ms and this is called 500 ms after it began. The lock comes free
    // after 2500 ms, within the 5000 ms limit, whereas 2000 ms would have run out.
    const std::chrono::milliseconds wait = initializing.load() ? kReleaseWaitWhileInitializing : kReleaseWait;
    std::unique_lock<std::timed_mutex> guard(*lock, std::defer_lock);
    // The result is deliberately not checked: the server is dropped in both cases. The guard
    // remembers whether it owns the mutex and unlocks it only then. The steady clock keeps the
    // wait unaffected by changes to the system time.
    guard.try_lock_until(std::chrono::steady_clock::now() + wait);
    // Without the lock a call may still be inside the server; that call holds its own
    // reference, so the server is destroyed only when it returns.
    std::shared_ptr<ZarnServer> released = std::atomic_exchange(&server, std::shared_ptr<ZarnServer>());
    // With the lock held, this normally destroys the server right here. After a timeout it gives
    // up one reference, and the local reference in Forward or ForwardVoid is then the one that
    // keeps the server alive.
    released.reset();
}

// Takes no lock, so it returns at once even during a long call. The raw pointer holds no
// reference: it is null after ReleaseServer, and one fetched earlier is valid only as long as the
// server lives. Calls made through it bypass the interface lock.
ZarnServer* ZarnTrackerInterface::GetServer() { return std::atomic_load(&server).get(); }

void ZarnTrackerInterface::Init() {
    // Set before the lock is requested, so that ReleaseServer already picks the longer limit while
    // Init is still queuing behind another call.
    initializing = true;
    ForwardVoid([&](auto& s) { s.Init(); });
    // Reached also when there was no server and nothing was started, so a cleared flag does not
    // prove that initialization took place; IsInitialized asks the server for that.
    initializing = false;
}

// Needs the interface lock, so during Init it blocks until Init is over instead of answering
// false. IsInitializing reads its flag without the lock and can be used to watch a running Init.
bool ZarnTrackerInterface::IsInitialized() {
    return Forward(false, [&](auto& s) { return s.IsInitialized(); });
}

// The server object stays in the interface, so later calls still reach it and not the fallbacks.
// Dropping it is the job of ReleaseServer or the destructor.
void ZarnTrackerInterface::Shutdown() {
    ForwardVoid([&](auto& s) { s.Shutdown(); });
}

void ZarnTrackerInterface::OpenModelStore(const std::string& path) {
    ForwardVoid([&](auto& s) { s.OpenModelStore(path); });
}

void ZarnTrackerInterface::LoadSettingsFile(const std::string& path) {
    ForwardVoid([&](auto& s) { s.LoadSettingsFile(path); });
}

void ZarnTrackerInterface::Start(TrackerListener* client) {
    ForwardVoid([&](auto& s) { s.Start(client); });
}

void ZarnTrackerInterface::Pause(TrackerListener* client) {
    ForwardVoid([&](auto& s) { s.Pause(client); });
}

void ZarnTrackerInterface::AddTrackerListener(TrackerListener* listener) {
    ForwardVoid([&](auto& s) { s.AddTrackerListener(listener); });
}

void ZarnTrackerInterface::RemoveTrackerListener(TrackerListener* listener) {
    ForwardVoid([&](auto& s) { s.RemoveTrackerListener(listener); });
}

void ZarnTrackerInterface::WriteSyncConfig(const std::string& text) {
    ForwardVoid([&](auto& s) { s.WriteSyncConfig(text); });
}

void ZarnTrackerInterface::SaveTrainerModel(const std::string& name) {
    ForwardVoid([&](auto& s) { s.SaveTrainerModel(name); });
}

void ZarnTrackerInterface::CalibrationFileUpload(int cameraIndex, const std::string& path) {
    ForwardVoid([&](auto& s) { s.CalibrationFileUpload(cameraIndex, path); });
}

void ZarnTrackerInterface::CalibrationDataUpload(int cameraIndex, const std::string& text) {
    // Forwards to the byte overload with an explicit length, so zero bytes inside the text do not
    // end it. The pointer refers to the caller's string, which stays alive because the call runs
    // to its end before this method returns.
    ForwardVoid([&](auto& s) {
        s.CalibrationDataUpload(cameraIndex, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<unsigned int>(text.size()));
    });
}

void ZarnTrackerInterface::CalibrationDataUpload(int cameraIndex, const unsigned char* bytes,
                                                 unsigned int length) {
    ForwardVoid([&](auto& s) { s.CalibrationDataUpload(cameraIndex, bytes, length); });
}

void ZarnTrackerInterface::SwitchMode(int mode) {
    ForwardVoid([&](auto& s) { s.SwitchMode(mode); });
}

int ZarnTrackerInterface::GetTrackerState() {
    // 7 is the fixed answer without a server; callers may depend on the number, so keep it
    // unchanged.
    return Forward(7, [&](auto& s) { return s.GetTrackerState(); });
}

int ZarnTrackerInterface::GetStatus() {
    return Forward(TrackerStatus::kNotInitialized, [&](auto& s) { return s.GetStatus(); });
}

void ZarnTrackerInterface::EnableFiltering() {
    ForwardVoid([&](auto& s) { s.EnableFiltering(); });
}

void ZarnTrackerInterface::DisableFiltering() {
    ForwardVoid([&](auto& s) { s.DisableFiltering(); });
}

void ZarnTrackerInterface::EnableTremorFilter() {
    ForwardVoid([&](auto& s) { s.EnableTremorFilter(); });
}

void ZarnTrackerInterface::DisableTremorFilter() {
    ForwardVoid([&](auto& s) { s.DisableTremorFilter(); });
}

void ZarnTrackerInterface::ResetPollTime() {
    ForwardVoid([&](auto& s) { s.ResetPollTime(); });
}

// The signal is handed on as it is, without a null check here. It is not used when there is no
// server, so a caller must not wait for a notification as proof that the request was handled.
void ZarnTrackerInterface::AddModel(const ModelData& model, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.AddModel(model, signal); });
}

// The overloads without a signal take no lock of their own and leave that to the overload they
// call. Locking here as well would block forever on the non-recursive mutex.
void ZarnTrackerInterface::AddModel(const ModelData& model) { AddModel(model, defaultSignal); }

void ZarnTrackerInterface::RemoveModel(const std::string& name, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.RemoveModel(name, signal); });
}

void ZarnTrackerInterface::RemoveModel(const std::string& name) { RemoveModel(name, defaultSignal); }

void ZarnTrackerInterface::AddExtModel(const ModelData& model, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.AddExtModel(model, signal); });
}

void ZarnTrackerInterface::AddExtModel(const ModelData& model) { AddExtModel(model, defaultSignal); }

void ZarnTrackerInterface::RemoveExtModel(const std::string& uuid, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.RemoveExtModel(uuid, signal); });
}

void ZarnTrackerInterface::RemoveExtModel(const std::string& uuid) { RemoveExtModel(uuid, defaultSignal); }

double ZarnTrackerInterface::GetLastPollTime() {
    return Forward(0.0, [&](auto& s) { return s.GetLastPollTime(); });
}

std::vector<std::string> ZarnTrackerInterface::GetModelList() {
    // A lambda with a deduced return type returns by value, so even if the server handed out a
    // reference, the list would be copied while the lock is still held. The caller gets a snapshot
    // that later model changes do not touch.
    return Forward(std::vector<std::string>(), [&](auto& s) { return s.GetModelList(); });
}

TrackerData ZarnTrackerInterface::GetTrackerData() {
    return Forward(TrackerData(), [&](auto& s) { return s.GetTrackerData(); });
}

ModelData ZarnTrackerInterface::GetModelData(const std::string& name) {
    return Forward(ModelData(), [&](auto& s) { return s.GetModelData(name); });
}

int ZarnTrackerInterface::GetModelStatus(const std::string& name) {
    // -1 stands for a missing server here and in GetModelID.
    return Forward(-1, [&](auto& s) { return s.GetModelStatus(name); });
}

int ZarnTrackerInterface::GetModelID(const std::string& name) {
    return Forward(-1, [&](auto& s) { return s.GetModelID(name); });
}

std::string ZarnTrackerInterface::GetModelUUID(const std::string& name) {
    return Forward(std::string(), [&](auto& s) { return s.GetModelUUID(name); });
}

ExtendedModelList ZarnTrackerInterface::GetExtendedModelList() {
    return Forward(ExtendedModelList(), [&](auto& s) { return s.GetExtendedModelList(); });
}

std::string ZarnTrackerInterface::GetVersion() {
    return Forward(std::string(), [&](auto& s) { return s.GetVersion(); });
}

bool ZarnTrackerInterface::GetRawImages(RawImageSet& images, TrackerListener* client) {
    // The wait for newer pictures (about 50 ms) runs between single looks, each under the
    // interface lock: an image stream must not hold up every other client's request. For the
    // same reason the 5 MB of pixels are copied after the look, without the lock.
    return ZarnServer::WaitForRawImages(images, [&] {
        // Created anew for each look, so nothing from an earlier look is carried over into the
        // copy.
        TrackerProcess::SharedImages shared;
        // The optional keeps three outcomes apart: empty means there was no server, while true and
        // false are the server's own answers. If ReleaseServer runs between two looks, the next
        // look comes back empty.
        const std::optional<bool> fetched =
            Forward(std::optional<bool>(), [&](auto& s) { return s.FetchRawImages(shared, client); });
        // Comparing with true is needed because testing the optional itself would also accept a
        // contained false. An empty optional compares unequal, so images is not written by this
        // lambda in either of those cases.
        if (fetched == true)
            TrackerProcess::CopyRawImages(shared, images);
        return fetched;
    });
}

std::string ZarnTrackerInterface::GetCalibrationData(int cameraIndex, ZarnSignal* signal) {
    return Forward(std::string(), [&](auto& s) { return s.GetCalibrationData(cameraIndex, signal); });
}

std::string ZarnTrackerInterface::GetCalibrationData(int cameraIndex) {
    return GetCalibrationData(cameraIndex, defaultSignal);
}

std::string ZarnTrackerInterface::GetCalibrationFile(int cameraIndex) {
    return Forward(std::string(), [&](auto& s) { return s.GetCalibrationFile(cameraIndex); });
}

std::vector<Matrix4x4f> ZarnTrackerInterface::GetCameraPoses() {
    return Forward(std::vector<Matrix4x4f>(), [&](auto& s) { return s.GetCameraPoses(); });
}

double ZarnTrackerInterface::GetPositionFilter() {
    return Forward(0.0, [&](auto& s) { return s.GetPositionFilter(); });
}

double ZarnTrackerInterface::GetOrientationFilter() {
    return Forward(0.0, [&](auto& s) { return s.GetOrientationFilter(); });
}

double ZarnTrackerInterface::GetCameraParameter() {
    return Forward(0.0, [&](auto& s) { return s.GetCameraParameter(); });
}

PollReply ZarnTrackerInterface::PollStatus() {
    return Forward(PollReply(), [&](auto& s) { return s.PollStatus(); });
}

// Both strings are left untouched without a server, so the caller should set them beforehand if it
// needs to recognise that case. The same holds for the reference arguments of GetCameraSets,
// GetReference and GetUncalibratedCameras.
void ZarnTrackerInterface::GetLogFilePaths(std::string& previousPath, std::string& currentPath) {
    ForwardVoid([&](auto& s) { s.GetLogFilePaths(previousPath, currentPath); });
}

float ZarnTrackerInterface::GetExposure() {
    // The fallback 0.0f makes Result float, and the cast makes the narrowing of the server's value
    // explicit.
    return Forward(0.0f, [&](auto& s) { return static_cast<float>(s.GetExposure()); });
}

double ZarnTrackerInterface::GetFramerate() {
    return Forward(0.0, [&](auto& s) { return s.GetFramerate(); });
}

double ZarnTrackerInterface::GetMeasuredFramerate() {
    return Forward(0.0, [&](auto& s) { return s.GetMeasuredFramerate(); });
}

TrackingSettings ZarnTrackerInterface::GetTrackingSettings() {
    return Forward(TrackingSettings(), [&](auto& s) { return s.GetTrackingSettings(); });
}

CameraSettings ZarnTrackerInterface::GetCameraSettings() {
    // The fallback comes from Zeroed() and not from the default constructor, unlike the one in
    // GetTrackingSettings.
    return Forward(CameraSettings::Zeroed(), [&](auto& s) { return s.GetCameraSettings(); });
}

bool ZarnTrackerInterface::GetExtData() {
    return Forward(false, [&](auto& s) { return s.GetExtData(); });
}

double ZarnTrackerInterface::GetCameraModelValue() {
    return Forward(0.0, [&](auto& s) { return s.GetCameraModelValue(); });
}

int ZarnTrackerInterface::GetCapabilities() {
    return Forward(0, [&](auto& s) { return s.GetCapabilities(); });
}

void ZarnTrackerInterface::GetCameraSets(std::vector<CameraSet>& cameraSets) {
    ForwardVoid([&](auto& s) { s.GetCameraSets(cameraSets); });
}

std::string ZarnTrackerInterface::GetCameraName(int cameraIndex) {
    return Forward(std::string(), [&](auto& s) { return s.GetCameraName(cameraIndex); });
}

int ZarnTrackerInterface::GetCameraCount() {
    return Forward(0, [&](auto& s) { return s.GetCameraCount(); });
}

void ZarnTrackerInterface::GetReference(Matrix4x4f& reference) {
    ForwardVoid([&](auto& s) { s.GetReference(reference); });
}

void ZarnTrackerInterface::GetUncalibratedCameras(std::vector<int>& cameraIndices) {
    ForwardVoid([&](auto& s) { s.GetUncalibratedCameras(cameraIndices); });
}

std::string ZarnTrackerInterface::GetDataFolder() {
    return Forward(std::string(), [&](auto& s) { return s.GetDataFolder(); });
}

void ZarnTrackerInterface::SetModelData(const ModelDataUpdate& update, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetModelData(update, signal); });
}

void ZarnTrackerInterface::SetModelData(const ModelDataUpdate& update) { SetModelData(update, defaultSignal); }

// The whole list goes to the server in a single forwarded call, so no other call through this lock
// can run between two of its entries. Calling once per entry would lose that.
void ZarnTrackerInterface::SetModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetModelStatus(values, signal); });
}

void ZarnTrackerInterface::SetModelStatus(const std::vector<ModelValue>& values) {
    SetModelStatus(values, defaultSignal);
}

void ZarnTrackerInterface::SetModelID(const ModelValue& value, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetModelID(value, signal); });
}

void ZarnTrackerInterface::SetModelID(const ModelValue& value) { SetModelID(value, defaultSignal); }

void ZarnTrackerInterface::SetExtModelID(const ModelValue& value, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetExtModelID(value, signal); });
}

void ZarnTrackerInterface::SetExtModelID(const ModelValue& value) { SetExtModelID(value, defaultSignal); }

void ZarnTrackerInterface::SetExtModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetExtModelStatus(values, signal); });
}

void ZarnTrackerInterface::SetExtModelStatus(const std::vector<ModelValue>& values) {
    SetExtModelStatus(values, defaultSignal);
}

void ZarnTrackerInterface::SetExtModelData(const ModelDataUpdate& update, ZarnSignal* signal) {
    ForwardVoid([&](auto& s) { s.SetExtModelData(update, signal); });
}

void ZarnTrackerInterface::SetExtModelData(const ModelDataUpdate& update) {
    SetExtModelData(update, defaultSignal);
}

void ZarnTrackerInterface::RestoreDefaultCalibration() {
    ForwardVoid([&](auto& s) { s.RestoreDefaultCalibration(); });
}

void ZarnTrackerInterface::SetShutter(float exposure) {
    ForwardVoid([&](auto& s) { s.SetShutter(exposure); });
}

void ZarnTrackerInterface::SetRelativeReference(const Matrix4x4f& transformation) {
    ForwardVoid([&](auto& s) { s.SetRelativeReference(transformation); });
}

// Reading with GetReference, changing the matrix and writing it back here takes the lock twice. If
// two clients do so at once, both may read the same matrix, and the later write then replaces the
// earlier one.
void ZarnTrackerInterface::SetReference(const Matrix4x4f& reference) {
    ForwardVoid([&](auto& s) { s.SetReference(reference); });
}

void ZarnTrackerInterface::SetDefaultReference() {
    ForwardVoid([&](auto& s) { s.SetDefaultReference(); });
}

void ZarnTrackerInterface::SetCameraPoses(const std::vector<Matrix4x4f>& poses) {
    ForwardVoid([&](auto& s) { s.SetCameraPoses(poses); });
}

void ZarnTrackerInterface::SetPositionFilter(double value) {
    ForwardVoid([&](auto& s) { s.SetPositionFilter(value); });
}

void ZarnTrackerInterface::SetOrientationFilter(double value) {
    ForwardVoid([&](auto& s) { s.SetOrientationFilter(value); });
}

void ZarnTrackerInterface::SetFramerate(double framesPerSecond) {
    ForwardVoid([&](auto& s) { s.SetFramerate(framesPerSecond); });
}

void ZarnTrackerInterface::SetTrackingSettings(const TrackingSettings& settings) {
    ForwardVoid([&](auto& s) { s.SetTrackingSettings(settings); });
}

void ZarnTrackerInterface::SetCameraConfiguration(const CameraSettings& settings) {
    ForwardVoid([&](auto& s) { s.SetCameraConfiguration(settings); });
}

void ZarnTrackerInterface::SetExtData(bool on) {
    ForwardVoid([&](auto& s) { s.SetExtData(on); });
}

void ZarnTrackerInterface::SetImageTransferByName(const ImageTransfer& transfer) {
    ForwardVoid([&](auto& s) { s.SetImageTransferByName(transfer); });
}

void ZarnTrackerInterface::SetImageTransfer(const ImageTransfer& transfer) {
    ForwardVoid([&](auto& s) { s.SetImageTransfer(transfer); });
}

void ZarnTrackerInterface::DeserializeJSONModel(const std::string& json) {
    ForwardVoid([&](auto& s) { s.DeserializeJSONModel(json); });
}

std::string ZarnTrackerInterface::SerializeJSONModel(const std::string& name) {
    return Forward(std::string(), [&](auto& s) { return s.SerializeJSONModel(name); });
}

// Without a server the returned model is a default-constructed one and nothing has been added, so
// a returned object alone does not show success.
ModelData ZarnTrackerInterface::AddTarget(const ModelData& model) {
    return Forward(ModelData(), [&](auto& s) { return s.AddTarget(model); });
}

void ZarnTrackerInterface::RenameModel(const std::string& name, const std::string& newName) {
    ForwardVoid([&](auto& s) { s.RenameModel(name, newName); });
}

// The lock is free again when this returns and is not held until SaveTraining or CancelTraining.
// Other clients' requests, including their own training calls, can therefore arrive in between.
void ZarnTrackerInterface::StartTraining() {
    ForwardVoid([&](auto& s) { s.StartTraining(); });
}

void ZarnTrackerInterface::CancelTraining() {
    ForwardVoid([&](auto& s) { s.CancelTraining(); });
}

ModelData ZarnTrackerInterface::SaveTraining(const std::string& name) {
    return Forward(ModelData(), [&](auto& s) { return s.SaveTraining(name); });
}

void ZarnTrackerInterface::StartPointsOnly() {
    ForwardVoid([&](auto& s) { s.StartPointsOnly(); });
}

void ZarnTrackerInterface::StopPointsOnly() {
    ForwardVoid([&](auto& s) { s.StopPointsOnly(); });
}

// As with training, start, stop, solve and cancel are separate locked calls. Clients sharing a
// server have to agree among themselves on who runs the calibration.
void ZarnTrackerInterface::StartCalibration(const WandCalibrationSettings& settings) {
    ForwardVoid([&](auto& s) { s.StartCalibration(settings); });
}

void ZarnTrackerInterface::StopCalibration() {
    ForwardVoid([&](auto& s) { s.StopCalibration(); });
}

void ZarnTrackerInterface::SolveCalibration() {
    ForwardVoid([&](auto& s) { s.SolveCalibration(); });
}

void ZarnTrackerInterface::CancelCalibration() {
    ForwardVoid([&](auto& s) { s.CancelCalibration(); });
}

std::string ZarnTrackerInterface::GetCalibrationStatus() {
    // The fallback is a complete JSON object with the state "idle", so a caller that parses the
    // status needs no special case for a missing server. GetCalibrationCoverage answers with an
    // empty string instead, which has to be checked before parsing.
    return Forward(std::string(R"({"CalibrationStatus":{"state":"idle"}})"), [&](auto& s) { return s.GetCalibrationStatus(); });
}

std::string ZarnTrackerInterface::GetCalibrationCoverage(int cameraIndex) {
    return Forward(std::string(), [&](auto& s) { return s.GetCalibrationCoverage(cameraIndex); });
}

}  // namespace Kestrix
