#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "acquisition/CameraImage.h"
#include "acquisition/IPlugin.h"

namespace Poco {
class Logger;
}

namespace Kestrix {

// One detected blob as the camera delivers it: 40 bytes, centre first.
struct BlobRecord {
    float x = 0.0f;          // centre, pixels
    float y = 0.0f;          // centre, pixels
    float area = 0.0f;       // pixels
    float width = 0.0f;      // bounding box, pixels
    float height = 0.0f;     // bounding box, pixels
    float intensity = 0.0f;  // mean grey value 0..255
    float reserved[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};
static_assert(sizeof(BlobRecord) == 40, "blob records are 40 bytes");
static_assert(offsetof(BlobRecord, x) == 0 && offsetof(BlobRecord, y) == 4,
              "the first two floats of a blob are its centre");

// The blobs of one camera for one frame set; timestamp in seconds.
struct CameraFrame {
    std::vector<BlobRecord> blobs;
    double timestamp = 0.0;
};

// Camera name -> that camera's blobs of the current frame set.
using FrameMap = std::map<std::string, CameraFrame>;
// Camera name -> that camera's latest picture (only cameras with image transfer on).
using ImageMap = std::map<std::string, CameraImage>;

// A group of cameras the plug-in runs together: 84 bytes, the camera indices at bytes 48-59
// (a count and up to kMaxCameras indices).
struct CameraSetRecord {
    static constexpr size_t kMaxCameras = 11;

    char name[32] = {};             // zero-terminated
    int32_t imageWidth = 0;         // pixels
    int32_t imageHeight = 0;        // pixels
    float frameRate = 0.0f;         // frames per second
    float exposure = 0.0f;          // the plug-in's exposure unit
    uint8_t cameraCount = 0;        // valid entries of cameraIndices
    uint8_t cameraIndices[kMaxCameras] = {};
    int32_t setIndex = 0;
    uint8_t reserved[20] = {};

    std::vector<int> CameraIndices() const
    {
        std::vector<int> out;
        size_t n = cameraCount < kMaxCameras ? cameraCount : kMaxCameras;
        for (size_t i = 0; i < n; ++i)
            out.push_back(cameraIndices[i]);
        return out;
    }
    // Keeps the first kMaxCameras indices of values below 256; returns false when any was dropped.
    bool SetCameraIndices(const std::vector<int>& indices)
    {
        cameraCount = 0;
        bool all = true;
        for (int index : indices) {
            if (index < 0 || index > 255 || cameraCount >= kMaxCameras) {
                all = false;
                continue;
            }
            cameraIndices[cameraCount++] = static_cast<uint8_t>(index);
        }
        return all;
    }
};
static_assert(sizeof(CameraSetRecord) == 84, "camera set records are 84 bytes");
static_assert(offsetof(CameraSetRecord, cameraCount) == 48, "the camera index list starts at byte 48");
static_assert(offsetof(CameraSetRecord, setIndex) == 60, "the camera index list ends at byte 59");

struct ExposureRange {
    double min = 0.0;
    double max = 0.0;
};

// Status codes of GetStatus.
enum CameraStatus : int {
    kCameraOk = 0,
    kCameraTimeout = 1,
    kCameraNoCameras = 2,
    kCameraNotEnoughCameras = 3,
    kCameraInitError = 4,
    kCameraCannotStart = 5,
    kCameraCannotSetUp = 6,
    kCameraGeneralError = 7,
    kCameraDisconnected = 8,
};

// The camera plug-in contract. Slot order is part of the contract (see IPlugin for 0-5);
// the unlisted slots (24, 26, 28-31) have defaults and are never called by the server.
// The server calls some getters from request threads concurrently with the tracking
// thread's frame calls, so implementations must be thread-safe.
class ICameraPlugin : public IPlugin {
public:
    static constexpr const char* kCategory = "Kestrix::ICameraPlugin";

    virtual bool IsReady() = 0;                                          // 6
    virtual void ReleaseCameras() = 0;                                   // 7
    virtual void Pause() = 0;                                            // 8
    virtual bool IsWaiting() = 0;                                        // 9
    virtual void Idle() = 0;                                             // 10
    virtual int GetStatus() = 0;                                         // 11, CameraStatus
    virtual bool HasNewFrame() = 0;                                      // 12
    // Fills the latest pictures; entries are assigned so their pixel arrays are reused.
    virtual void GetImages(ImageMap& images) = 0;                        // 13
    virtual void GetFrames(FrameMap& frames) = 0;                        // 14
    virtual std::string GetLoggerName() = 0;                             // 15
    // The logger outlives the plug-in (it belongs to Poco's registry).
    virtual void SetLogger(Poco::Logger& logger) = 0;                    // 16
    virtual int64_t GetImageWidth() = 0;                                 // 17, pixels
    virtual int64_t GetImageHeight() = 0;                                // 18, pixels
    // -1.0: the plug-in has no settings for its camera model.
    virtual double GetModelValue() = 0;                                  // 19
    virtual void SetImageTransfer(const std::string& cameraName, bool on) = 0;  // 20
    virtual void SetImageTransferByIndex(uint64_t cameraIndex, bool on) = 0;    // 21
    virtual int GetCameraCount() = 0;                                    // 22
    virtual int GetImageSourceCount() = 0;                               // 23
    virtual int GetTriggerMode() { return 0; }                           // 24
    virtual void GetCameraSets(std::vector<CameraSetRecord>& sets) = 0;        // 25
    virtual int GetCameraSetCount() { return 0; }                        // 26
    // 0: name holds the camera's name.
    virtual int GetCameraName(uint64_t cameraIndex, std::string& name) = 0;  // 27
    virtual int GetCameraSerial(uint64_t, std::string&) { return -1; }   // 28
    virtual int SetTriggerMode(int) { return -1; }                       // 29
    virtual int GetGain(double&) { return -1; }                          // 30
    virtual int SetGain(double) { return -1; }                           // 31
    virtual double GetFramerate() = 0;                                   // 32, frames per second
    // 0: accepted; anything else: unsupported.
    virtual int SetFramerate(double fps) = 0;                            // 33
    virtual void GetSupportedFramerates(std::vector<double>& rates) = 0; // 34
    virtual float GetExposure() = 0;                                     // 35
    // 0: accepted.
    virtual int SetExposure(double value) = 0;                           // 36
    virtual void GetExposureRange(ExposureRange& range) = 0;             // 37
    // Free-form parameter query passed through by the server (GetCameraParameter).
    virtual double GetCameraParameter() = 0;                             // 38
};

} // namespace Kestrix
