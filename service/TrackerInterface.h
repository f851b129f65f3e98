#pragma once

#include <string>
#include <vector>

#include "service/TrackerListener.h"
#include "service/TrackerRecords.h"
#include "service/VLXException.h"
#include "service/ZarnSignal.h"

namespace Kestrix {

class ZarnServer;

// The one facade through which start-up and the REST layer drive the tracker. Every operation
// is either a success or a VLXException-family throw; without a server each answers a fixed
// default and throws nothing. The operations are declared in their fixed slot order.
// Thread-safe: the implementation serialises every call under one process-wide lock, which is
// not recursive, so nothing called from inside the tracker may call back into this interface.
class TrackerInterface {
public:
    // Drops the server (bounded wait for the interface lock).
    virtual void ReleaseServer() = 0;
    // Borrowed pointer, null without a server; takes no lock.
    virtual ZarnServer* GetServer() = 0;
    // Loads the camera plug-in of the grabber and starts the (paused) tracking loop. Blocks.
    virtual void Init() = 0;
    virtual bool IsInitialized() = 0;
    // Stops the tracking loop and writes back settings and models.
    virtual void Shutdown() = 0;
    virtual void OpenModelStore(const std::string& path) = 0;
    virtual void LoadSettingsFile(const std::string& path) = 0;
    // The loop runs while at least one client has asked it to.
    virtual void Start(TrackerListener* client) = 0;
    virtual void Pause(TrackerListener* client) = 0;
    // The listener is borrowed until it is removed again.
    virtual void AddTrackerListener(TrackerListener* listener) = 0;
    virtual void RemoveTrackerListener(TrackerListener* listener) = 0;
    virtual void WriteSyncConfig(const std::string& text) = 0;
    virtual void SaveTrainerModel(const std::string& name) = 0;
    virtual void CalibrationFileUpload(int cameraIndex, const std::string& path) = 0;
    virtual void CalibrationDataUpload(int cameraIndex, const std::string& text) = 0;
    virtual void CalibrationDataUpload(int cameraIndex, const unsigned char* bytes, unsigned int length) = 0;
    virtual void SwitchMode(int mode) = 0;
    // The tracker state (0..5); 7 without a server or tracking loop.
    virtual int GetTrackerState() = 0;
    // A TrackerStatus code.
    virtual int GetStatus() = 0;
    virtual void EnableFiltering() = 0;
    virtual void DisableFiltering() = 0;
    virtual void EnableTremorFilter() = 0;
    virtual void DisableTremorFilter() = 0;
    virtual void ResetPollTime() = 0;
    virtual void AddModel(const ModelData& model, ZarnSignal* signal) = 0;
    virtual void AddModel(const ModelData& model) = 0;
    virtual void RemoveModel(const std::string& name, ZarnSignal* signal) = 0;
    virtual void RemoveModel(const std::string& name) = 0;
    virtual void AddExtModel(const ModelData& model, ZarnSignal* signal) = 0;
    virtual void AddExtModel(const ModelData& model) = 0;
    virtual void RemoveExtModel(const std::string& uuid, ZarnSignal* signal) = 0;
    virtual void RemoveExtModel(const std::string& uuid) = 0;
    // Seconds on the monotonic clock; -1 after ResetPollTime.
    virtual double GetLastPollTime() = 0;
    virtual std::vector<std::string> GetModelList() = 0;
    virtual TrackerData GetTrackerData() = 0;
    virtual ModelData GetModelData(const std::string& name) = 0;
    // 0 or 1; -1 without a server.
    virtual int GetModelStatus(const std::string& name) = 0;
    // -1 without a server.
    virtual int GetModelID(const std::string& name) = 0;
    virtual std::string GetModelUUID(const std::string& name) = 0;
    virtual ExtendedModelList GetExtendedModelList() = 0;
    virtual std::string GetVersion() = 0;
    // True when images were new for this client since its last fetch.
    virtual bool GetRawImages(RawImageSet& images, TrackerListener* client) = 0;
    virtual std::string GetCalibrationData(int cameraIndex, ZarnSignal* signal) = 0;
    virtual std::string GetCalibrationData(int cameraIndex) = 0;
    virtual std::string GetCalibrationFile(int cameraIndex) = 0;
    virtual std::vector<Matrix4x4f> GetCameraPoses() = 0;
    virtual double GetPositionFilter() = 0;
    virtual double GetOrientationFilter() = 0;
    virtual double GetCameraParameter() = 0;
    virtual PollReply PollStatus() = 0;
    // Leaves both unchanged without a server.
    virtual void GetLogFilePaths(std::string& previousPath, std::string& currentPath) = 0;
    // Seconds.
    virtual float GetExposure() = 0;
    // Frames per second.
    virtual double GetFramerate() = 0;
    virtual double GetMeasuredFramerate() = 0;
    virtual TrackingSettings GetTrackingSettings() = 0;
    virtual CameraSettings GetCameraSettings() = 0;
    virtual bool GetExtData() = 0;
    virtual double GetCameraModelValue() = 0;
    virtual int GetCapabilities() = 0;
    // Leaves the list unchanged without a server.
    virtual void GetCameraSets(std::vector<CameraSet>& cameraSets) = 0;
    virtual std::string GetCameraName(int cameraIndex) = 0;
    virtual int GetCameraCount() = 0;
    // Leaves the matrix unchanged without a server.
    virtual void GetReference(Matrix4x4f& reference) = 0;
    // Appends the indices of cameras without a calibration file; unchanged without a server.
    virtual void GetUncalibratedCameras(std::vector<int>& cameraIndices) = 0;
    // The data folder (UTF-8 path); empty without a server.
    virtual std::string GetDataFolder() = 0;
    virtual void SetModelData(const ModelDataUpdate& update, ZarnSignal* signal) = 0;
    virtual void SetModelData(const ModelDataUpdate& update) = 0;
    virtual void SetModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) = 0;
    virtual void SetModelStatus(const std::vector<ModelValue>& values) = 0;
    virtual void SetModelID(const ModelValue& value, ZarnSignal* signal) = 0;
    virtual void SetModelID(const ModelValue& value) = 0;
    virtual void SetExtModelID(const ModelValue& value, ZarnSignal* signal) = 0;
    virtual void SetExtModelID(const ModelValue& value) = 0;
    virtual void SetExtModelStatus(const std::vector<ModelValue>& values, ZarnSignal* signal) = 0;
    virtual void SetExtModelStatus(const std::vector<ModelValue>& values) = 0;
    virtual void SetExtModelData(const ModelDataUpdate& update, ZarnSignal* signal) = 0;
    virtual void SetExtModelData(const ModelDataUpdate& update) = 0;
    virtual void RestoreDefaultCalibration() = 0;
    // Seconds.
    virtual void SetShutter(float exposure) = 0;
    virtual void SetRelativeReference(const Matrix4x4f& transformation) = 0;
    virtual void SetReference(const Matrix4x4f& reference) = 0;
    virtual void SetDefaultReference() = 0;
    virtual void SetCameraPoses(const std::vector<Matrix4x4f>& poses) = 0;
    virtual void SetPositionFilter(double value) = 0;
    virtual void SetOrientationFilter(double value) = 0;
    virtual void SetFramerate(double framesPerSecond) = 0;
    virtual void SetTrackingSettings(const TrackingSettings& settings) = 0;
    virtual void SetCameraConfiguration(const CameraSettings& settings) = 0;
    virtual void SetExtData(bool on) = 0;
    virtual void SetImageTransferByName(const ImageTransfer& transfer) = 0;
    virtual void SetImageTransfer(const ImageTransfer& transfer) = 0;
    virtual void DeserializeJSONModel(const std::string& json) = 0;
    virtual std::string SerializeJSONModel(const std::string& name) = 0;
    virtual ~TrackerInterface() = default;

    // Extension operations, after the fixed slots above.
    // Adds a target after the checks the store lacks: at least 3 markers not on one line, a
    // name and an id that no other target uses. Returns the target as stored (its fresh uuid);
    // an empty record without a server.
    virtual ModelData AddTarget(const ModelData& model) = 0;
    // Renames a target, keeping its uuid, id, status and markers.
    virtual void RenameModel(const std::string& name, const std::string& newName) = 0;
    // Remembers the state and switches to training; a second start restarts the training.
    virtual void StartTraining() = 0;
    // Back to the state before StartTraining (throws when no training runs).
    virtual void CancelTraining() = 0;
    // Saves the learnt target under name with a fresh uuid and a free id, active, and tracks
    // it at once. Returns the target as stored; an empty record without a server.
    virtual ModelData SaveTraining(const std::string& name) = 0;
    // Remembers the state and switches to points-only mode.
    virtual void StartPointsOnly() = 0;
    // Back to the state before StartPointsOnly (throws when not in points-only mode).
    virtual void StopPointsOnly() = 0;

    // Wand calibration. Start: a new capture of every camera's blobs into the data folder while
    // the wand is waved (the tracker switches to points-only mode); a bad wand or L-frame is
    // refused. Stop: ends the capture (back to the state before). Solve: solves the last capture
    // on a thread of its own and, when it succeeds, installs the calibration files through the
    // upload path, resets the reference and reloads the detector; a failed solve changes
    // nothing. Cancel: ends a capture or a solve.
    virtual void StartCalibration(const WandCalibrationSettings& settings) = 0;
    virtual void StopCalibration() = 0;
    virtual void SolveCalibration() = 0;
    virtual void CancelCalibration() = 0;
    // {"CalibrationStatus": {...}}: phase, capture progress per camera, solve progress and the
    // last result's quality report; an idle status without a server.
    virtual std::string GetCalibrationStatus() = 0;
    // A PNG of where the wand's markers were seen in this camera's picture; empty without a
    // server.
    virtual std::string GetCalibrationCoverage(int cameraIndex) = 0;
};

// Where a camera's calibration file can be downloaded: the maker's base address followed by
// "corvel_", the camera name and ".cam". Shared by the start-up report and the REST endpoint.
inline std::string CalibrationDownloadAddress(const std::string& cameraName) {
    return std::string("https://calibration.kestrix.example/vlx-corvel/") + "corvel_" + cameraName + ".cam";
}

}  // namespace Kestrix
