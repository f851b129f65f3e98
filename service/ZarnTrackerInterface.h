#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/TrackerInterface.h"

namespace Kestrix {

// The tracker interface's one implementation: forwards every call to the ZarnServer under the
// factory's interface lock, so at most one call is inside the server at any time. Without a
// server (after ReleaseServer) every call answers its fixed default.
// Thread-safe. The lock is the first in the process's lock order (interface lock ->
// serverLock -> listenerLock -> processLock -> dataLock/modelLock) and is not recursive.
class ZarnTrackerInterface : public TrackerInterface {
public:
    // Borrows the factory's interface lock, default signal and instance count, which must
    // outlive the interface. An empty dataFolder means the standard data folder. Takes the lock.
    ZarnTrackerInterface(const std::string& dataFolder, const std::string& grabberName,
                         std::timed_mutex& interfaceLock, ZarnSignal& defaultSignal, int& instanceCount);
    ZarnTrackerInterface(const ZarnTrackerInterface&) = delete;
    ZarnTrackerInterface& operator=(const ZarnTrackerInterface&) = delete;
    // Waits for the lock without limit and releases this interface's server.
    ~ZarnTrackerInterface() override;

    // Waits for the lock at most 2000 ms (5000 ms while Init has not returned normally). When
    // the wait runs out the server is still dropped from the interface, but it is destroyed
    // only after the call that is inside it has returned.
    void ReleaseServer() override;
    ZarnServer* GetServer() override;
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
    void CalibrationDataUpload(int cameraIndex, const unsigned char* bytes, unsigned int length) override;
    void SwitchMode(int mode) override;
    int GetTrackerState() override;
    int GetStatus() override;
    void EnableFiltering() override;
    void DisableFiltering() override;
    void EnableTremorFilter() override;
    void DisableTremorFilter() override;
    void ResetPollTime() override;
    void AddModel(const ModelData& model, ZarnSignal* signal) override;
    void AddModel(const ModelData& model) override;
    void RemoveModel(const std::string& name, ZarnSignal* signal) override;
    void RemoveModel(const std::string& name) override;
    void AddExtModel(const ModelData& model, ZarnSignal* signal) override;
    void AddExtModel(const ModelData& model) override;
    void RemoveExtModel(const std::string& uuid, ZarnSignal* signal) override;
    void RemoveExtModel(const std::string& uuid) override;
    double GetLastPollTime() override;
    std::vector<std::string> GetModelList() override;
    TrackerData GetTrackerData() override;
    ModelData GetModelData(const std::string& name) override;
    int GetModelStatus(const std::string& name) override;
    int GetModelID(const std::string& name) override;
    std::string GetModelUUID(const std::string& name) override;
    ExtendedModelList GetExtendedModelList() override;
    std::string GetVersion() override;
    bool GetRawImages(RawImageSet& images, TrackerListener* client) override;
    std::string GetCalibrationData(int cameraIndex, ZarnSignal* signal) override;
    std::string GetCalibrationData(int cameraIndex) override;
    std::string GetCalibrationFile(int cameraIndex) override;
    std::vector<Matrix4x4f> GetCameraPoses() override;
    double GetPositionFilter() override;
    double GetOrientationFilter() override;
    double GetCameraParameter() override;
    PollReply PollStatus() override;
    void GetLogFilePaths(std::string& previousPath, std::string& currentPath) override;
    float GetExposure() override;
    double GetFramerate() override;
    double GetMeasuredFramerate() override;
    TrackingSettings GetTrackingSettings() override;
    CameraSettings GetCameraSettings() override;
    bool GetExtData() override;
    double GetCameraModelValue() override;
    int GetCapabilities() override;
    void GetCameraSets(std::vector<CameraSet>& cameraSets) override;
    std::string GetCameraName(int cameraIndex) override;
    int GetCameraCount() override;
    void GetReference(Matrix4x4f& reference) override;
    void GetUncalibratedCameras(std::vector<int>& cameraIndices) override;
    std::string GetDataFolder() override;
    void SetModelData(const ModelDataUpdate& update, ZarnSignal* signal) override;
    void SetModelData(const ModelDataUpdate& update) override;
    void SetModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) override;
    void SetModelStatus(const std::vector<ModelValue>& values) override;
    void SetModelID(const ModelValue& value, ZarnSignal* signal) override;
    void SetModelID(const ModelValue& value) override;
    void SetExtModelID(const ModelValue& value, ZarnSignal* signal) override;
    void SetExtModelID(const ModelValue& value) override;
    void SetExtModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) override;
    void SetExtModelStatus(const std::vector<ModelValue>& values) override;
    void SetExtModelData(const ModelDataUpdate& update, ZarnSignal* signal) override;
    void SetExtModelData(const ModelDataUpdate& update) override;
    void RestoreDefaultCalibration() override;
    void SetShutter(float exposure) override;
    void SetRelativeReference(const Matrix4x4f& transformation) override;
    void SetReference(const Matrix4x4f& reference) override;
    void SetDefaultReference() override;
    void SetCameraPoses(const std::vector<Matrix4x4f>& poses) override;
    void SetPositionFilter(double value) override;
    void SetOrientationFilter(double value) override;
    void SetFramerate(double framesPerSecond) override;
    void SetTrackingSettings(const TrackingSettings& settings) override;
    void SetCameraConfiguration(const CameraSettings& settings) override;
    void SetExtData(bool on) override;
    void SetImageTransferByName(const ImageTransfer& transfer) override;
    void SetImageTransfer(const ImageTransfer& transfer) override;
    void DeserializeJSONModel(const std::string& json) override;
    std::string SerializeJSONModel(const std::string& name) override;
    ModelData AddTarget(const ModelData& model) override;
    void RenameModel(const std::string& name, const std::string& newName) override;
    void StartTraining() override;
    void CancelTraining() override;
    ModelData SaveTraining(const std::string& name) override;
    void StartPointsOnly() override;
    void StopPointsOnly() override;
    void StartCalibration(const WandCalibrationSettings& settings) override;
    void StopCalibration() override;
    void SolveCalibration() override;
    void CancelCalibration() override;
    std::string GetCalibrationStatus() override;
    std::string GetCalibrationCoverage(int cameraIndex) override;

    // True from the start of Init until Init returns normally (it stays set after a failure).
    bool IsInitializing() const { return initializing.load(); }

protected:
    // Runs body with the interface lock held; the lock is released when body returns or
    // throws. Every forwarding call goes through here.
    template <typename Body>
    auto WithInterfaceLock(Body&& body) -> decltype(body()) {
        std::lock_guard<std::timed_mutex> guard(*lock);
        return body();
    }

private:
    // Under the interface lock: noServer without a server, else call(server).
    template <typename Result, typename Call>
    Result Forward(Result noServer, Call&& call);
    template <typename Call>
    void ForwardVoid(Call&& call);

    // Read and written atomically: GetServer and a ReleaseServer whose wait ran out touch it
    // without the lock. A forwarded call holds its own reference for its whole duration.
    std::shared_ptr<ZarnServer> server;
    ZarnSignal* defaultSignal;
    int* instanceCount;          // guarded by *lock
    std::timed_mutex* lock;      // the factory's interface lock
    std::atomic<bool> initializing{false};
};

}  // namespace Kestrix
