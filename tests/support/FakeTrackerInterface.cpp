/*
 * Stands in for the tracker in tests: it records calls as text, throws where a test asks for it
 * and answers from a state the test sets. Most methods go through Enter(), which notes the call
 * and runs a planned thrower, and then take the lock to read or change the state. One mutex guards
 * state, call list, throwers and images; a second one guards the listeners, which the Deliver
 * methods call on the test's own thread. Many setters only leave a record, so a getter keeps its
 * configured answer.
 */
#include "tests/support/FakeTrackerInterface.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

namespace {

// Joins the values with commas: Join(2, "a.cam") gives "2,a.cam". The separator is empty for the
// first value and a comma from then on. Floating-point values have the stream's default of six
// significant digits, which expected call texts must match.
template <typename... Args>
std::string Join(const Args&... args) {
    std::ostringstream text;
    const char* separator = "";
    ((text << separator << args, separator = ","), ...);
    return text.str();
}

// Writes the elements in storage order with blanks between them, so an identity starts "1 0 0 0 0
// 1".
std::string MatrixText(const Kestrix::Matrix4x4f& matrix) {
    std::ostringstream text;
    for (std::size_t i = 0; i < matrix.size(); ++i) {
        text << (i ? " " : "") << matrix[i];
    }
    return text.str();
}

// Writes key=value pairs separated by semicolons; an empty list gives an empty string.
std::string ValuesText(const std::vector<Kestrix::ModelValue>& values) {
    std::ostringstream text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        text << (i ? ";" : "") << values[i].key << "=" << values[i].value;
    }
    return text.str();
}

} // namespace

// Reference and default both start as the identity, so a first relative change yields the given
// transformation itself.
FakeTrackerInterface::FakeTrackerInterface() {
    state.defaultReference = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    state.reference = state.defaultReference;
}

// The change runs under the lock, so other threads see all its edits at once. It must not call
// methods of this object that take the same lock, because the mutex is not recursive.
void FakeTrackerInterface::Configure(const std::function<void(State&)>& change) {
    std::lock_guard<std::mutex> guard(lock);
    change(state);
}

// The key is the bare operation name without arguments, so overloads share one entry. A thrower
// stays in force until it is replaced, or removed by passing an empty function.
void FakeTrackerInterface::ThrowOn(const std::string& operation, std::function<void()> thrower) {
    std::lock_guard<std::mutex> guard(lock);
    if (thrower) {
        throwers[operation] = std::move(thrower);
    } else {
        throwers.erase(operation);
    }
}

// Returns a copy, which later calls on other threads do not change.
std::vector<std::string> FakeTrackerInterface::Calls() const {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

// Clears only the record; state, throwers and listeners stay as they are.
void FakeTrackerInterface::ClearCalls() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
}

// Compares the whole text including the arguments, for example "SetShutter(0.5)". The name alone
// does not match.
bool FakeTrackerInterface::WasCalled(const std::string& call) const {
    std::lock_guard<std::mutex> guard(lock);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

std::size_t FakeTrackerInterface::ListenerCount() const {
    std::lock_guard<std::mutex> guard(listenerLock);
    return listeners.size();
}

// Grows with each successful AddTrackerListener() and is not lowered on removal, so a listener
// that leaves and comes back counts twice.
int FakeTrackerInterface::RegistrationCount() const {
    std::lock_guard<std::mutex> guard(listenerLock);
    return registrations;
}

// The callbacks run with listenerLock held, so a removal waits until the delivery is over. A
// listener must therefore not add or remove listeners from inside a callback, which would block
// forever.
void FakeTrackerInterface::DeliverTrainingData(const Kestrix::TrainingData& data) {
    std::lock_guard<std::mutex> guard(listenerLock);
    for (TrackerListener* listener : listeners) {
        listener->OnTrainingData(data);
    }
}

void FakeTrackerInterface::DeliverCameraPoints(const Kestrix::CameraPoints& points) {
    std::lock_guard<std::mutex> guard(listenerLock);
    for (TrackerListener* listener : listeners) {
        listener->OnCameraPoints(points);
    }
}

void FakeTrackerInterface::DeliverFrame(const Kestrix::TrackerData& data) {
    std::lock_guard<std::mutex> guard(listenerLock);
    for (TrackerListener* listener : listeners) {
        listener->OnTrackerData(data);
    }
}

// Returns true as soon as at least count listeners are present, at once if they already are, and
// false after the timeout. The wait releases the lock, so that other threads can register
// meanwhile.
bool FakeTrackerInterface::WaitForListeners(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(listenerLock);
    return listenersChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                     [&] { return listeners.size() >= count; });
}

void FakeTrackerInterface::PublishImages(const Kestrix::RawImageSet& newImages) {
    {
        std::lock_guard<std::mutex> guard(lock);
        images = newImages;
        // The number marks a delivery even when the same pictures are published again;
        // GetRawImages() compares it with what each client has seen.
        ++imageGeneration;
    }
    // Notified after the lock is released, so a woken reader does not run straight into it.
    imagesChanged.notify_all();
}

void FakeTrackerInterface::SetImageWaitMs(int ms) {
    std::lock_guard<std::mutex> guard(lock);
    // GetRawImages() reads this anew on each pass of its loop, so a value of 0 ends a running wait
    // with false.
    imageWaitMs = ms;
    imagesChanged.notify_all();  // waits under way measure against the new time
}

// The call is recorded before anything is thrown, so a failing call shows up in the list too. An
// exception leaves the calling method before it touches the state.
void FakeTrackerInterface::Enter(const std::string& operation, const std::string& arguments) {
    std::function<void()> thrower;
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(operation + "(" + arguments + ")");
        const auto found = throwers.find(operation);
        if (found != throwers.end()) {
            // Copied so that it can run after the lock is released; it may then call Configure()
            // or ThrowOn() itself without blocking.
            thrower = found->second;
        }
    }
    if (thrower) {
        thrower();
    }
}

void FakeTrackerInterface::ReleaseServer() { Enter("ReleaseServer"); }
// The answer is a null pointer, so code under test that needs a server object cannot use this one.
Kestrix::ZarnServer* FakeTrackerInterface::GetServer() { Enter("GetServer"); return nullptr; }
void FakeTrackerInterface::Init() { Enter("Init"); }

// Leaves no entry in the call list, unlike the methods that use Enter(), but still honours a
// thrower set under its name.
bool FakeTrackerInterface::IsInitialized() {
    std::function<void()> thrower;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = throwers.find("IsInitialized");
        if (found != throwers.end()) {
            thrower = found->second;
        }
    }
    if (thrower) {
        thrower();
    }
    std::lock_guard<std::mutex> guard(lock);
    return state.initialized;
}

void FakeTrackerInterface::Shutdown() { Enter("Shutdown"); }
void FakeTrackerInterface::OpenModelStore(const std::string& path) { Enter("OpenModelStore", path); }
void FakeTrackerInterface::LoadSettingsFile(const std::string& path) { Enter("LoadSettingsFile", path); }
// Records whether a client was given, not which one. The tracker state does not change; a test
// sets it through Configure().
void FakeTrackerInterface::Start(TrackerListener* client) { Enter("Start", client ? "client" : "null"); }
void FakeTrackerInterface::Pause(TrackerListener* client) { Enter("Pause", client ? "client" : "null"); }

// Not recorded in the call list. A thrower runs before the insertion, so a failed registration
// changes neither the listeners nor the count.
void FakeTrackerInterface::AddTrackerListener(TrackerListener* listener) {
    std::function<void()> thrower;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto found = throwers.find("AddTrackerListener");
        if (found != throwers.end()) {
            thrower = found->second;
        }
    }
    if (thrower) {
        thrower();
    }
    {
        // The other lock has been released by now. A callback holds listenerLock and may call
        // methods that take the other one, so holding both here in the opposite order could
        // deadlock.
        std::lock_guard<std::mutex> guard(listenerLock);
        listeners.insert(listener);
        ++registrations;
    }
    listenersChanged.notify_all();
}

// Waits for a delivery under way, so after the return the listener gets no more callbacks and may
// be destroyed. Throwers are not consulted.
void FakeTrackerInterface::RemoveTrackerListener(TrackerListener* listener) {
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        listeners.erase(listener);
    }
    listenersChanged.notify_all();
}

void FakeTrackerInterface::WriteSyncConfig(const std::string& text) { Enter("WriteSyncConfig", text); }
void FakeTrackerInterface::SaveTrainerModel(const std::string& name) { Enter("SaveTrainerModel", name); }
void FakeTrackerInterface::CalibrationFileUpload(int cameraIndex, const std::string& path) {
    Enter("CalibrationFileUpload", Join(cameraIndex, path));
}
void FakeTrackerInterface::CalibrationDataUpload(int cameraIndex, const std::string& text) {
    // Only the length is recorded: 120 characters for camera 0 give
    // "CalibrationDataUpload(0,120)". The overload for raw bytes leaves the same text.
    Enter("CalibrationDataUpload", Join(cameraIndex, text.size()));
}
void FakeTrackerInterface::CalibrationDataUpload(int cameraIndex, const unsigned char*,
                                                 unsigned int length) {
    Enter("CalibrationDataUpload", Join(cameraIndex, length));
}
void FakeTrackerInterface::SwitchMode(int mode) { Enter("SwitchMode", Join(mode)); }

int FakeTrackerInterface::GetTrackerState() {
    // Enter() takes the same lock, so it has to return before the guard below is created. The
    // other getters keep this order too.
    Enter("GetTrackerState");
    std::lock_guard<std::mutex> guard(lock);
    return state.trackerState;
}

int FakeTrackerInterface::GetStatus() {
    Enter("GetStatus");
    std::lock_guard<std::mutex> guard(lock);
    return state.status;
}

void FakeTrackerInterface::EnableFiltering() { Enter("EnableFiltering"); }
void FakeTrackerInterface::DisableFiltering() { Enter("DisableFiltering"); }
void FakeTrackerInterface::EnableTremorFilter() { Enter("EnableTremorFilter"); }
void FakeTrackerInterface::DisableTremorFilter() { Enter("DisableTremorFilter"); }
void FakeTrackerInterface::ResetPollTime() { Enter("ResetPollTime"); }
// The model is recorded by name but not stored, so GetModelData() finds only models placed in the
// state by Configure(). The signal is ignored.
void FakeTrackerInterface::AddModel(const Kestrix::ModelData& model, Kestrix::ZarnSignal*) {
    Enter("AddModel", model.name);
}
// Forwards to the other overload, which does the recording, so one call leaves one entry.
void FakeTrackerInterface::AddModel(const Kestrix::ModelData& model) { AddModel(model, nullptr); }
void FakeTrackerInterface::RemoveModel(const std::string& name, Kestrix::ZarnSignal*) {
    Enter("RemoveModel", name);
}
void FakeTrackerInterface::RemoveModel(const std::string& name) { RemoveModel(name, nullptr); }
void FakeTrackerInterface::AddExtModel(const Kestrix::ModelData& model, Kestrix::ZarnSignal*) {
    // The extended models are recorded by their uuid, not by their name.
    Enter("AddExtModel", model.uuid);
}
void FakeTrackerInterface::AddExtModel(const Kestrix::ModelData& model) { AddExtModel(model, nullptr); }
void FakeTrackerInterface::RemoveExtModel(const std::string& uuid, Kestrix::ZarnSignal*) {
    Enter("RemoveExtModel", uuid);
}
void FakeTrackerInterface::RemoveExtModel(const std::string& uuid) { RemoveExtModel(uuid, nullptr); }
double FakeTrackerInterface::GetLastPollTime() { Enter("GetLastPollTime"); return 0.0; }

std::vector<std::string> FakeTrackerInterface::GetModelList() {
    Enter("GetModelList");
    std::lock_guard<std::mutex> guard(lock);
    return state.modelList;
}

Kestrix::TrackerData FakeTrackerInterface::GetTrackerData() {
    Enter("GetTrackerData");
    std::lock_guard<std::mutex> guard(lock);
    return state.trackerData;
}

Kestrix::ModelData FakeTrackerInterface::GetModelData(const std::string& name) {
    Enter("GetModelData", name);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = state.models.find(name);
    // An unknown name gives a default-built model and no exception.
    return found == state.models.end() ? Kestrix::ModelData{} : found->second;
}

int FakeTrackerInterface::GetModelStatus(const std::string& name) {
    Enter("GetModelStatus", name);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = state.models.find(name);
    // An unknown name gives -1, as it does in GetModelID().
    return found == state.models.end() ? -1 : found->second.status;
}

int FakeTrackerInterface::GetModelID(const std::string& name) {
    Enter("GetModelID", name);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = state.models.find(name);
    return found == state.models.end() ? -1 : found->second.id;
}

std::string FakeTrackerInterface::GetModelUUID(const std::string& name) {
    Enter("GetModelUUID", name);
    std::lock_guard<std::mutex> guard(lock);
    const auto found = state.models.find(name);
    return found == state.models.end() ? std::string() : found->second.uuid;
}

Kestrix::ExtendedModelList FakeTrackerInterface::GetExtendedModelList() {
    Enter("GetExtendedModelList");
    std::lock_guard<std::mutex> guard(lock);
    return state.extendedModelList;
}

std::string FakeTrackerInterface::GetVersion() {
    Enter("GetVersion");
    std::lock_guard<std::mutex> guard(lock);
    return state.version;
}

// With no new delivery, an empty out returns true at once, while a filled one waits up to
// imageWaitMs and then returns false with out unchanged. A client that has seen delivery 3 while 5
// is current gets the newest pictures straight away and skips 4.
bool FakeTrackerInterface::GetRawImages(Kestrix::RawImageSet& out, TrackerListener* client) {
    Enter("GetRawImages");
    std::unique_lock<std::mutex> guard(lock);
    // Progress is kept per client pointer, so one client's reading does not use up a delivery for
    // another. Callers that pass null share one entry.
    std::uint64_t& seen = seenGeneration[client];
    const bool hadPictures = !out.buffers.empty();
    if (imageGeneration == seen) {
        if (!hadPictures) {
            return true;  // nothing delivered yet: an empty answer, not an end
        }
        const auto start = std::chrono::steady_clock::now();
        while (imageGeneration == seen) {
            // Computed from the fixed start on each pass, so a wake-up without new pictures does
            // not prolong the wait.
            if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(imageWaitMs)) {
                return false;
            }
            // Releases the lock while waiting; otherwise PublishImages() could not get in.
            imagesChanged.wait_until(guard, start + std::chrono::milliseconds(imageWaitMs));
        }
    }
    out = images;
    seen = imageGeneration;
    return true;
}

// The answer is an empty string and the signal is not touched.
std::string FakeTrackerInterface::GetCalibrationData(int cameraIndex, Kestrix::ZarnSignal*) {
    Enter("GetCalibrationData", Join(cameraIndex));
    return {};
}
std::string FakeTrackerInterface::GetCalibrationData(int cameraIndex) {
    return GetCalibrationData(cameraIndex, nullptr);
}
std::string FakeTrackerInterface::GetCalibrationFile(int cameraIndex) {
    Enter("GetCalibrationFile", Join(cameraIndex));
    return {};
}
std::vector<Kestrix::Matrix4x4f> FakeTrackerInterface::GetCameraPoses() {
    Enter("GetCameraPoses");
    return {};
}

double FakeTrackerInterface::GetPositionFilter() {
    Enter("GetPositionFilter");
    std::lock_guard<std::mutex> guard(lock);
    return state.positionFilter;
}

double FakeTrackerInterface::GetOrientationFilter() {
    Enter("GetOrientationFilter");
    std::lock_guard<std::mutex> guard(lock);
    return state.orientationFilter;
}

double FakeTrackerInterface::GetCameraParameter() { Enter("GetCameraParameter"); return 0.0; }
Kestrix::PollReply FakeTrackerInterface::PollStatus() { Enter("PollStatus"); return {}; }
// Both strings stay as the caller passed them.
void FakeTrackerInterface::GetLogFilePaths(std::string&, std::string&) { Enter("GetLogFilePaths"); }

float FakeTrackerInterface::GetExposure() {
    Enter("GetExposure");
    std::lock_guard<std::mutex> guard(lock);
    return state.exposure;
}

double FakeTrackerInterface::GetFramerate() {
    Enter("GetFramerate");
    std::lock_guard<std::mutex> guard(lock);
    return state.framerate;
}

// Held apart from the set frame rate, so a test can let the two differ.
double FakeTrackerInterface::GetMeasuredFramerate() {
    Enter("GetMeasuredFramerate");
    std::lock_guard<std::mutex> guard(lock);
    return state.measuredFramerate;
}

Kestrix::TrackingSettings FakeTrackerInterface::GetTrackingSettings() {
    Enter("GetTrackingSettings");
    std::lock_guard<std::mutex> guard(lock);
    return state.trackingSettings;
}

Kestrix::CameraSettings FakeTrackerInterface::GetCameraSettings() {
    Enter("GetCameraSettings");
    std::lock_guard<std::mutex> guard(lock);
    return state.cameraSettings;
}

bool FakeTrackerInterface::GetExtData() { Enter("GetExtData"); return false; }
double FakeTrackerInterface::GetCameraModelValue() { Enter("GetCameraModelValue"); return 0.0; }
int FakeTrackerInterface::GetCapabilities() { Enter("GetCapabilities"); return 0; }

void FakeTrackerInterface::GetCameraSets(std::vector<Kestrix::CameraSet>& cameraSets) {
    Enter("GetCameraSets");
    std::lock_guard<std::mutex> guard(lock);
    // Replaces what the caller's list held.
    cameraSets = state.cameraSets;
}

std::string FakeTrackerInterface::GetCameraName(int cameraIndex) {
    Enter("GetCameraName", Join(cameraIndex));
    std::lock_guard<std::mutex> guard(lock);
    // Indices outside the list give an empty name: with two names, 0 and 1 are valid, while -1 and
    // 2 are not.
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= state.cameraNames.size()) {
        return {};
    }
    return state.cameraNames[static_cast<std::size_t>(cameraIndex)];
}

int FakeTrackerInterface::GetCameraCount() {
    Enter("GetCameraCount");
    std::lock_guard<std::mutex> guard(lock);
    // Derived from the names, so the count and GetCameraName() always agree.
    return static_cast<int>(state.cameraNames.size());
}

void FakeTrackerInterface::GetReference(Kestrix::Matrix4x4f& reference) {
    Enter("GetReference");
    std::lock_guard<std::mutex> guard(lock);
    reference = state.reference;
}

void FakeTrackerInterface::GetUncalibratedCameras(std::vector<int>& cameraIndices) {
    Enter("GetUncalibratedCameras");
    std::lock_guard<std::mutex> guard(lock);
    // Appends, so entries already in the caller's list stay in front.
    cameraIndices.insert(cameraIndices.end(), state.uncalibratedCameras.begin(),
                         state.uncalibratedCameras.end());
}

std::string FakeTrackerInterface::GetDataFolder() {
    Enter("GetDataFolder");
    std::lock_guard<std::mutex> guard(lock);
    return state.dataFolder;
}

void FakeTrackerInterface::SetModelData(const Kestrix::ModelDataUpdate& update, Kestrix::ZarnSignal*) {
    // Only the key is recorded; a test cannot check the new value through the call list.
    Enter("SetModelData", update.key);
}
void FakeTrackerInterface::SetModelData(const Kestrix::ModelDataUpdate& update) { SetModelData(update, nullptr); }
void FakeTrackerInterface::SetModelStatus(const std::vector<Kestrix::ModelValue>& values,
                                          Kestrix::ZarnSignal* signal) {
    // Also records whether a signal was passed: one pair sent without a signal reads
    // "key=value,null". The variants for extended models leave this part out.
    Enter("SetModelStatus", Join(ValuesText(values), signal ? "signal" : "null"));
}
void FakeTrackerInterface::SetModelStatus(const std::vector<Kestrix::ModelValue>& values) {
    SetModelStatus(values, nullptr);
}
void FakeTrackerInterface::SetModelID(const Kestrix::ModelValue& value, Kestrix::ZarnSignal* signal) {
    // The braces make a list of one entry, so the text has the same form as in SetModelStatus().
    Enter("SetModelID", Join(ValuesText({value}), signal ? "signal" : "null"));
}
void FakeTrackerInterface::SetModelID(const Kestrix::ModelValue& value) { SetModelID(value, nullptr); }
void FakeTrackerInterface::SetExtModelID(const Kestrix::ModelValue& value, Kestrix::ZarnSignal*) {
    Enter("SetExtModelID", ValuesText({value}));
}
void FakeTrackerInterface::SetExtModelID(const Kestrix::ModelValue& value) { SetExtModelID(value, nullptr); }
void FakeTrackerInterface::SetExtModelStatus(const std::vector<Kestrix::ModelValue>& values,
                                             Kestrix::ZarnSignal*) {
    Enter("SetExtModelStatus", ValuesText(values));
}
void FakeTrackerInterface::SetExtModelStatus(const std::vector<Kestrix::ModelValue>& values) {
    SetExtModelStatus(values, nullptr);
}
void FakeTrackerInterface::SetExtModelData(const Kestrix::ModelDataUpdate& update, Kestrix::ZarnSignal*) {
    Enter("SetExtModelData", update.key);
}
void FakeTrackerInterface::SetExtModelData(const Kestrix::ModelDataUpdate& update) {
    SetExtModelData(update, nullptr);
}
void FakeTrackerInterface::RestoreDefaultCalibration() { Enter("RestoreDefaultCalibration"); }
// Leaves state.exposure alone, so GetExposure() keeps its configured value.
void FakeTrackerInterface::SetShutter(float exposure) { Enter("SetShutter", Join(exposure)); }

// Puts the transformation on the left of the current reference, with element [r * 4 + c] in row r
// and column c. If both are identities except for element 3, with 2 in the transformation and 5 in
// the reference, the new element 3 is 1*5 + 2*1 = 7.
void FakeTrackerInterface::SetRelativeReference(const Kestrix::Matrix4x4f& transformation) {
    Enter("SetRelativeReference", MatrixText(transformation));
    std::lock_guard<std::mutex> guard(lock);
    // Must start at zero because the loop adds to it, and must be a separate matrix because each
    // row of the result reads the old reference.
    Kestrix::Matrix4x4f product{};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < 4; ++k) {
                product[r * 4 + c] += transformation[r * 4 + k] * state.reference[k * 4 + c];
            }
        }
    }
    state.reference = product;
}

void FakeTrackerInterface::SetReference(const Kestrix::Matrix4x4f& reference) {
    Enter("SetReference", MatrixText(reference));
    std::lock_guard<std::mutex> guard(lock);
    state.reference = reference;
}

void FakeTrackerInterface::SetDefaultReference() {
    Enter("SetDefaultReference");
    std::lock_guard<std::mutex> guard(lock);
    // Goes back to the default held in the state, which a test may have changed from the identity.
    state.reference = state.defaultReference;
}

void FakeTrackerInterface::SetCameraPoses(const std::vector<Kestrix::Matrix4x4f>& poses) {
    // Keeps the number of poses but not the poses; GetCameraPoses() still returns an empty list.
    Enter("SetCameraPoses", Join(poses.size()));
}
// Records only; GetPositionFilter() goes on answering with the configured value.
void FakeTrackerInterface::SetPositionFilter(double value) { Enter("SetPositionFilter", Join(value)); }
void FakeTrackerInterface::SetOrientationFilter(double value) { Enter("SetOrientationFilter", Join(value)); }
void FakeTrackerInterface::SetFramerate(double framesPerSecond) { Enter("SetFramerate", Join(framesPerSecond)); }
void FakeTrackerInterface::SetTrackingSettings(const Kestrix::TrackingSettings& settings) {
    Enter("SetTrackingSettings");
    std::lock_guard<std::mutex> guard(lock);
    // This setter does store its value, so GetTrackingSettings() returns it afterwards. The call
    // text does not contain the settings.
    state.trackingSettings = settings;
}
// Unlike the tracking settings, these are dropped, and GetCameraSettings() is not affected.
void FakeTrackerInterface::SetCameraConfiguration(const Kestrix::CameraSettings&) {
    Enter("SetCameraConfiguration");
}
void FakeTrackerInterface::SetExtData(bool on) { Enter("SetExtData", on ? "1" : "0"); }
void FakeTrackerInterface::SetImageTransferByName(const Kestrix::ImageTransfer& transfer) {
    Enter("SetImageTransferByName", Join(transfer.cameraIndex, transfer.on));
}
void FakeTrackerInterface::SetImageTransfer(const Kestrix::ImageTransfer& transfer) {
    Enter("SetImageTransfer", Join(transfer.cameraIndex, transfer.on));
}
void FakeTrackerInterface::DeserializeJSONModel(const std::string& json) {
    // Records the length of the text; the JSON is not parsed and no model results from it.
    Enter("DeserializeJSONModel", Join(json.size()));
}
std::string FakeTrackerInterface::SerializeJSONModel(const std::string& name) {
    Enter("SerializeJSONModel", name);
    return {};
}
Kestrix::ModelData FakeTrackerInterface::AddTarget(const Kestrix::ModelData& model) {
    Enter("AddTarget", Join(model.name, model.points.size()));
    // Hands the model back unchanged, without assigning an id or storing it.
    return model;
}
void FakeTrackerInterface::RenameModel(const std::string& name, const std::string& newName) {
    Enter("RenameModel", Join(name, newName));
}
void FakeTrackerInterface::StartTraining() { Enter("StartTraining"); }
void FakeTrackerInterface::CancelTraining() { Enter("CancelTraining"); }
// The returned model has its name filled in and is otherwise default-built.
Kestrix::ModelData FakeTrackerInterface::SaveTraining(const std::string& name) {
    Enter("SaveTraining", name);
    Kestrix::ModelData model;
    model.name = name;
    return model;
}
void FakeTrackerInterface::StartPointsOnly() { Enter("StartPointsOnly"); }
void FakeTrackerInterface::StopPointsOnly() { Enter("StopPointsOnly"); }
// Writes the wand offsets, a semicolon and then the marker coordinates. std::to_string prints six
// decimals, so offsets 0 and 250.5 without markers give "0.000000 250.500000;".
void FakeTrackerInterface::StartCalibration(const Kestrix::WandCalibrationSettings& settings) {
    std::string arguments;
    // The text is empty only before the first offset, so blanks stand between the offsets and not
    // in front.
    for (double o : settings.wandOffsets) arguments += (arguments.empty() ? "" : " ") + std::to_string(o);
    arguments += ";";
    for (const auto& m : settings.frameMarkers)
        arguments += " " + std::to_string(m[0]) + " " + std::to_string(m[1]) + " " + std::to_string(m[2]);
    Enter("StartCalibration", arguments);
}
void FakeTrackerInterface::StopCalibration() { Enter("StopCalibration"); }
void FakeTrackerInterface::SolveCalibration() { Enter("SolveCalibration"); }
void FakeTrackerInterface::CancelCalibration() { Enter("CancelCalibration"); }
std::string FakeTrackerInterface::GetCalibrationStatus() {
    Enter("GetCalibrationStatus");
    // A fixed answer: starting, solving or cancelling a calibration does not move it away from
    // idle.
    return R"({"CalibrationStatus":{"state":"idle"}})";
}
std::string FakeTrackerInterface::GetCalibrationCoverage(int cameraIndex) {
    Enter("GetCalibrationCoverage", std::to_string(cameraIndex));
    // The escape ends before P, which is no hexadecimal digit, so the string has four characters.
    // They are the start of a PNG signature, enough to recognise the answer but not a picture that
    // can be decoded.
    return "\x89PNG";
}
