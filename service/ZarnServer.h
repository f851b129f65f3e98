#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/CameraPluginLoader.h"
#include "core/TrackerProcess.h"
#include "service/TrackerListener.h"
#include "service/TrackerRecords.h"
#include "service/ZarnSignal.h"

struct WandCalibrationResult;

namespace Kestrix {

class ICameraPlugin;
class WandCalibration;

// The core of the tracker service: owns the camera plug-in loader and, once initialised, the
// tracking loop; runs and pauses the loop for its clients and answers status, settings, model
// and calibration operations.
//
// Lock order, the only order in which the process takes its locks:
//   interface lock (ZarnTrackerInterface) -> serverLock -> listenerLock
//   -> TrackerProcess::processLock -> TrackerProcess::dataLock / TrackerProcess::modelLock.
// Every call arrives through the tracker interface, which serialises them; the two locks here
// order the calls against the stop path. The tracking thread never calls the server. The wand
// calibration's own locks come after processLock (WandCalibration::lock, then the capture's);
// its solve thread installs a result through the calibration operations (serverLock first) and
// holds none of its own locks meanwhile.
class ZarnServer {
public:
    // dataFolder ends with a separator. Writes the capability lines to the log.
    ZarnServer(const std::string& dataFolder, const std::string& grabberName);
    ZarnServer(const ZarnServer&) = delete;
    ZarnServer& operator=(const ZarnServer&) = delete;
    // Shutdown, then unloads the plug-ins.
    virtual ~ZarnServer();

    // Lifecycle and housekeeping. A second Init does nothing.
    void Init();
    virtual bool IsInitialized();
    // Never fails: waits at most 1000 ms for serverLock and goes on without it.
    void Shutdown();
    virtual void Start(TrackerListener* client);
    // Never fails: waits at most 2000 ms for listenerLock.
    virtual void Pause(TrackerListener* client);
    // The listener is borrowed until it is removed.
    virtual void AddTrackerListener(TrackerListener* listener);
    virtual void RemoveTrackerListener(TrackerListener* listener);
    virtual int GetStatus();
    int GetTrackerState();
    int GetCapabilities();
    PollReply PollStatus();
    double GetLastPollTime();
    void ResetPollTime();
    std::string GetDataFolder() const { return dataFolder; }
    void GetLogFilePaths(std::string& previousPath, std::string& currentPath) const;
    void OpenModelStore(const std::string& path);
    void LoadSettingsFile(const std::string& path);

    // Settings.
    virtual void EnableTremorFilter();
    virtual void DisableTremorFilter();
    virtual void EnableFiltering();
    virtual void DisableFiltering();

    // Models.
    virtual std::vector<std::string> GetModelList();
    virtual TrackerData GetTrackerData();
    virtual ModelData GetModelData(const std::string& name);
    virtual int GetModelStatus(const std::string& name);
    virtual int GetModelID(const std::string& name);
    virtual ExtendedModelList GetExtendedModelList();
    virtual std::string GetVersion();
    virtual bool GetRawImages(RawImageSet& images, TrackerListener* client);
    // One look for newer pictures, without waiting: empty without a tracker process, else
    // whether pictures were copied into the set. Takes serverLock for the look only; the
    // pixels are copied after it is released.
    std::optional<bool> FetchRawImages(RawImageSet& images, TrackerListener* client);
    // The look of FetchRawImages, handing out the shared pictures instead of copying them, so
    // that a caller holding a lock of its own copies them after releasing it.
    std::optional<bool> FetchRawImages(TrackerProcess::SharedImages& shared, TrackerListener* client);
    // The picture wait of GetRawImages around `fetch` (one look as FetchRawImages): a set that
    // already holds pictures is retried for about 50 ms. No lock is held between the tries, so
    // the requests of other clients go on meanwhile.
    static bool WaitForRawImages(RawImageSet& images, const std::function<std::optional<bool>()>& fetch);
    virtual double GetPositionFilter();
    virtual double GetOrientationFilter();
    virtual float GetExposure();
    virtual double GetFramerate();
    virtual double GetMeasuredFramerate();
    virtual CameraSettings GetCameraSettings();
    virtual void GetCameraSets(std::vector<CameraSet>& sets);
    virtual std::string GetCameraName(int cameraIndex);
    virtual void GetReference(Matrix4x4f& reference);
    virtual void GetUncalibratedCameras(std::vector<int>& cameraIndices);
    virtual void SetModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal);
    virtual void SetModelID(const ModelValue& value, ZarnSignal* signal);
    virtual void SetShutter(float exposure);
    virtual void SetRelativeReference(const Matrix4x4f& transformation);
    virtual void SetReference(const Matrix4x4f& reference);
    virtual void SetDefaultReference();
    virtual void SetPositionFilter(double value);
    virtual void SetOrientationFilter(double value);
    virtual void SetFramerate(double framesPerSecond);
    virtual void SetImageTransfer(const ImageTransfer& transfer);

    std::string GetModelUUID(const std::string& name);
    void AddModel(const ModelData& model, ZarnSignal* signal);
    void AddExtModel(const ModelData& model, ZarnSignal* signal);
    void RemoveModel(const std::string& name, ZarnSignal* signal);
    void RemoveExtModel(const std::string& uuid, ZarnSignal* signal);
    void SetExtModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal);
    void SetExtModelID(const ModelValue& value, ZarnSignal* signal);
    void SetModelData(const ModelDataUpdate& update, ZarnSignal* signal);
    void SetExtModelData(const ModelDataUpdate& update, ZarnSignal* signal);
    void SaveTrainerModel(const std::string& name);
    void DeserializeJSONModel(const std::string& json);
    std::string SerializeJSONModel(const std::string& name);

    // Settings operations.
    TrackingSettings GetTrackingSettings();
    void SetTrackingSettings(const TrackingSettings& settings);
    void SetCameraConfiguration(const CameraSettings& settings);
    bool GetExtData();
    void SetExtData(bool on);
    void SwitchMode(int mode);
    void SetImageTransferByName(const ImageTransfer& transfer);
    int GetCameraCount();
    double GetCameraModelValue();
    double GetCameraParameter();
    void WriteSyncConfig(const std::string& text);

    // Calibration files.
    void CalibrationFileUpload(int cameraIndex, const std::string& path);
    void CalibrationDataUpload(int cameraIndex, const unsigned char* bytes, unsigned int length);
    std::string GetCalibrationData(int cameraIndex, ZarnSignal* signal);
    std::string GetCalibrationFile(int cameraIndex);
    void RestoreDefaultCalibration();
    std::vector<Matrix4x4f> GetCameraPoses();
    void SetCameraPoses(const std::vector<Matrix4x4f>& poses);

    // The folder of the running executable, where grabber configurations are looked up first.
    static std::string ExecutableFolder();

    // The upload staging file in the data folder.
    static constexpr const char* kCalibrationStagingName = "otracker.cam.tmp";

    // Extension operations (see TrackerInterface). The mode switches take serverLock, then
    // listenerLock, as SwitchMode does.
    ModelData AddTarget(const ModelData& model);
    void RenameModel(const std::string& name, const std::string& newName);
    void StartTraining();
    void CancelTraining();
    ModelData SaveTraining(const std::string& name);
    void StartPointsOnly();
    void StopPointsOnly();

    // Wand calibration (see TrackerInterface). Start, Stop, Solve and Cancel take serverLock,
    // then listenerLock (they switch the mode); the status and coverage take neither.
    void StartCalibration(const WandCalibrationSettings& settings);
    void StopCalibration();
    void SolveCalibration();
    void CancelCalibration();
    std::string GetCalibrationStatus();
    std::string GetCalibrationCoverage(int cameraIndex);

private:
    void StartGrabber();
    void StartTracker();
    // Empty when not found; every tried path and "\n" are appended to locations.
    std::string FindGrabberConfig(const std::string& name, const std::string& nameDir,
                                  std::string& fileName, std::string& locations) const;
    void CalibrationUpload(int cameraIndex, const std::string& stagedPath);
    std::string CalibrationPath(int cameraIndex);
    // The calibration load's own test: the file reads and CameraModel::Unusable finds nothing
    // against this camera; *problem says why not.
    bool IsUsableCalibration(const std::string& path, std::string* problem = nullptr);
    // Larger uploads cannot be a calibration of these cameras.
    std::size_t MaxCalibrationBytes() const;
    // Throws NotInitializedException (with the calling operation's name) without a tracker process.
    TrackerProcess& Process(const char* operation);
    void ApplyStatusList(const std::vector<ModelValue>& values, ZarnSignal* signal, bool external);
    // Both with serverLock and listenerLock held.
    void EnterMode(const char* operation, int modeState);
    void LeaveMode(const char* operation, int modeState, const char* notInModeText);
    // Ends a running calibration capture and its points-only mode; both locks held.
    bool EndCalibrationCapture(const char* operation);
    // Installs a solved wand calibration through the upload path; from the solve thread, which
    // holds no lock. Puts back what it changed and throws when a step fails.
    void InstallWandCalibration(const WandCalibrationResult& result);

    // Destroyed last: the plug-in and everything made from it live in its libraries.
    CameraPluginLoader pluginLoader;
    std::timed_mutex serverLock;    // guards trackerProcess, plugin, lastPollTime; held by almost every operation
    std::timed_mutex listenerLock;  // guards runClients and the listener registrations
    std::unique_ptr<TrackerProcess> trackerProcess;
    int capabilities = 3;
    double lastPollTime = -1.0;
    std::string grabberName;
    std::string dataFolder;
    std::vector<TrackerListener*> runClients;
    ICameraPlugin* plugin = nullptr;  // owned by pluginLoader's libraries
    // The state to go back to when training or points-only mode ends; -1 when none was
    // remembered. Guarded by listenerLock.
    int stateBeforeMode = -1;
    // After trackerProcess, so it goes first: its solve thread installs through the server.
    std::unique_ptr<WandCalibration> wandCalibration;
};

}  // namespace Kestrix
