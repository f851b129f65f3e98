#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "service/TrackerInterface.h"

// A test double of the tracker interface: records every call with its arguments, answers the
// values set in State and throws what ThrowOn set for an operation. Thread-safe: HTTP worker
// threads call it while the test thread configures it and delivers frames.
class FakeTrackerInterface : public Kestrix::TrackerInterface {
public:
    // The answers of the getters.
    struct State {
        bool initialized = true;
        int status = 0;
        int trackerState = 3;
        float exposure = 0.0f;
        double framerate = 0.0;
        double measuredFramerate = 0.0;
        double positionFilter = 0.0;
        double orientationFilter = 0.0;
        Kestrix::CameraSettings cameraSettings;
        std::vector<std::string> modelList;
        Kestrix::ExtendedModelList extendedModelList;
        std::map<std::string, Kestrix::ModelData> models;  // GetModelData, status, id by name
        Kestrix::TrackerData trackerData;
        std::string version;
        Kestrix::Matrix4x4f reference{};
        Kestrix::Matrix4x4f defaultReference{};
        std::vector<Kestrix::CameraSet> cameraSets;
        std::vector<std::string> cameraNames;
        std::vector<int> uncalibratedCameras;
        std::string dataFolder;
        Kestrix::TrackingSettings trackingSettings;  // GetTrackingSettings; SetTrackingSettings stores
    };

    FakeTrackerInterface();

    void Configure(const std::function<void(State&)>& change);
    // The next calls of `operation` (its name, for example "GetExposure") run `thrower`,
    // which throws; an empty function clears it.
    void ThrowOn(const std::string& operation, std::function<void()> thrower);

    // Every call so far as "Name(arguments)", in call order; listener registration and
    // IsInitialized are left out (every request makes them).
    std::vector<std::string> Calls() const;
    void ClearCalls();
    bool WasCalled(const std::string& call) const;

    // The tracker listeners now registered, and how many registrations have ever been made.
    std::size_t ListenerCount() const;
    int RegistrationCount() const;
    // Calls OnTrackerData on every registered listener, as the tracking thread does.
    void DeliverFrame(const Kestrix::TrackerData& data);
    // The same for the training and the points-only records.
    void DeliverTrainingData(const Kestrix::TrainingData& data);
    void DeliverCameraPoints(const Kestrix::CameraPoints& points);
    // Waits until at least `count` listeners are registered; false after the deadline.
    bool WaitForListeners(std::size_t count, int timeoutMs) const;

    // New pictures for GetRawImages; every client sees them once.
    void PublishImages(const Kestrix::RawImageSet& images);
    // How long GetRawImages waits for newer pictures before answering false; also applies to
    // the waits under way, measured from their start.
    void SetImageWaitMs(int ms);

    // Kestrix::TrackerInterface
    void ReleaseServer() override;
    Kestrix::ZarnServer* GetServer() override;
    void Init() override;
    bool IsInitialized() override;
    void Shutdown() override;
    void OpenModelStore(const std::string& path) override;
    void LoadSettingsFile(const std::string& path) override;
    void Start(TrackerListener* client) override;
    void Pause(TrackerListener* client) override;
    void AddTrackerListener(TrackerListener* listener) override;
    void RemoveTrackerListener(TrackerListener* listener) override;
    void WriteSyncConfig(const std::string& text) override;
    void SaveTrainerModel(const std::string& name) override;
    void CalibrationFileUpload(int cameraIndex, const std::string& path) override;
    void CalibrationDataUpload(int cameraIndex, const std::string& text) override;
    void CalibrationDataUpload(int cameraIndex, const unsigned char* bytes,
                               unsigned int length) override;
    void SwitchMode(int mode) override;
    int GetTrackerState() override;
    int GetStatus() override;
    void EnableFiltering() override;
    void DisableFiltering() override;
    void EnableTremorFilter() override;
    void DisableTremorFilter() override;
    void ResetPollTime() override;
    void AddModel(const Kestrix::ModelData& model, Kestrix::ZarnSignal* signal) override;
    void AddModel(const Kestrix::ModelData& model) override;
    void RemoveModel(const std::string& name, Kestrix::ZarnSignal* signal) override;
    void RemoveModel(const std::string& name) override;
    void AddExtModel(const Kestrix::ModelData& model, Kestrix::ZarnSignal* signal) override;
    void AddExtModel(const Kestrix::ModelData& model) override;
    void RemoveExtModel(const std::string& uuid, Kestrix::ZarnSignal* signal) override;
    void RemoveExtModel(const std::string& uuid) override;
    double GetLastPollTime() override;
    std::vector<std::string> GetModelList() override;
    Kestrix::TrackerData GetTrackerData() override;
    Kestrix::ModelData GetModelData(const std::string& name) override;
    int GetModelStatus(const std::string& name) override;
    int GetModelID(const std::string& name) override;
    std::string GetModelUUID(const std::string& name) override;
    Kestrix::ExtendedModelList GetExtendedModelList() override;
    std::string GetVersion() override;
    bool GetRawImages(Kestrix::RawImageSet& images, TrackerListener* client) override;
    std::string GetCalibrationData(int cameraIndex, Kestrix::ZarnSignal* signal) override;
    std::string GetCalibrationData(int cameraIndex) override;
    std::string GetCalibrationFile(int cameraIndex) override;
    std::vector<Kestrix::Matrix4x4f> GetCameraPoses() override;
    double GetPositionFilter() override;
    double GetOrientationFilter() override;
    double GetCameraParameter() override;
    Kestrix::PollReply PollStatus() override;
    void GetLogFilePaths(std::string& previousPath, std::string& currentPath) override;
    float GetExposure() override;
    double GetFramerate() override;
    double GetMeasuredFramerate() override;
    Kestrix::TrackingSettings GetTrackingSettings() override;
    Kestrix::CameraSettings GetCameraSettings() override;
    bool GetExtData() override;
    double GetCameraModelValue() override;
    int GetCapabilities() override;
    void GetCameraSets(std::vector<Kestrix::CameraSet>& cameraSets) override;
    std::string GetCameraName(int cameraIndex) override;
    int GetCameraCount() override;
    void GetReference(Kestrix::Matrix4x4f& reference) override;
    void GetUncalibratedCameras(std::vector<int>& cameraIndices) override;
    std::string GetDataFolder() override;
    void SetModelData(const Kestrix::ModelDataUpdate& update, Kestrix::ZarnSignal* signal) override;
    void SetModelData(const Kestrix::ModelDataUpdate& update) override;
    void SetModelStatus(const std::vector<Kestrix::ModelValue>& values,
                        Kestrix::ZarnSignal* signal) override;
    void SetModelStatus(const std::vector<Kestrix::ModelValue>& values) override;
    void SetModelID(const Kestrix::ModelValue& value, Kestrix::ZarnSignal* signal) override;
    void SetModelID(const Kestrix::ModelValue& value) override;
    void SetExtModelID(const Kestrix::ModelValue& value, Kestrix::ZarnSignal* signal) override;
    void SetExtModelID(const Kestrix::ModelValue& value) override;
    void SetExtModelStatus(const std::vector<Kestrix::ModelValue>& values,
                           Kestrix::ZarnSignal* signal) override;
    void SetExtModelStatus(const std::vector<Kestrix::ModelValue>& values) override;
    void SetExtModelData(const Kestrix::ModelDataUpdate& update,
                         Kestrix::ZarnSignal* signal) override;
    void SetExtModelData(const Kestrix::ModelDataUpdate& update) override;
    void RestoreDefaultCalibration() override;
    void SetShutter(float exposure) override;
    void SetRelativeReference(const Kestrix::Matrix4x4f& transformation) override;
    void SetReference(const Kestrix::Matrix4x4f& reference) override;
    void SetDefaultReference() override;
    void SetCameraPoses(const std::vector<Kestrix::Matrix4x4f>& poses) override;
    void SetPositionFilter(double value) override;
    void SetOrientationFilter(double value) override;
    void SetFramerate(double framesPerSecond) override;
    void SetTrackingSettings(const Kestrix::TrackingSettings& settings) override;
    void SetCameraConfiguration(const Kestrix::CameraSettings& settings) override;
    void SetExtData(bool on) override;
    void SetImageTransferByName(const Kestrix::ImageTransfer& transfer) override;
    void SetImageTransfer(const Kestrix::ImageTransfer& transfer) override;
    void DeserializeJSONModel(const std::string& json) override;
    std::string SerializeJSONModel(const std::string& name) override;
    Kestrix::ModelData AddTarget(const Kestrix::ModelData& model) override;
    void RenameModel(const std::string& name, const std::string& newName) override;
    void StartTraining() override;
    void CancelTraining() override;
    Kestrix::ModelData SaveTraining(const std::string& name) override;
    void StartPointsOnly() override;
    void StopPointsOnly() override;
    void StartCalibration(const Kestrix::WandCalibrationSettings& settings) override;
    void StopCalibration() override;
    void SolveCalibration() override;
    void CancelCalibration() override;
    std::string GetCalibrationStatus() override;
    std::string GetCalibrationCoverage(int cameraIndex) override;

private:
    // Records the call and runs the operation's thrower, if any; takes `lock`.
    void Enter(const std::string& operation, const std::string& arguments = "");

    mutable std::mutex lock;  // guards state, calls, throwers, images, imageGeneration, seen
    State state;
    std::vector<std::string> calls;
    std::map<std::string, std::function<void()>> throwers;
    Kestrix::RawImageSet images;
    std::uint64_t imageGeneration = 0;
    std::map<TrackerListener*, std::uint64_t> seenGeneration;
    int imageWaitMs = 50;
    std::condition_variable imagesChanged;

    mutable std::mutex listenerLock;  // guards listeners, registrations; held while delivering
    mutable std::condition_variable listenersChanged;
    std::set<TrackerListener*> listeners;
    int registrations = 0;
};
