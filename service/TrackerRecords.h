#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The plain value records that cross the tracker interface. Copied on return; no invariants
// beyond those stated at each record. Strings are byte strings, lists keep their order.
namespace Kestrix {

// A 4x4 float matrix stored row by row (rotation in rows/columns 0-2, translation in column 3).
using Matrix4x4f = std::array<float, 16>;

// One measured 3D marker point. position[0..2] is x, y, z in the reference frame (metres);
// position[3] and stereoError are carried along but never shown to clients.
struct DataPoint {
    std::array<float, 4> position{};
    int id = 0;
    double stereoError = 0.0;
};

// One recognised target in one frame. transformationMatrix maps model to tracker coordinates.
struct TargetPose {
    std::string name;
    std::string uuid;
    int id = 0;
    Matrix4x4f transformationMatrix{};
    // One entry per matched model point, keyed by the model point index and iterated in
    // ascending key order; clients see the points in that order.
    std::map<int, DataPoint> points;
};

// Element of the extra-data list; nothing fills the list yet, it only travels with the frame.
struct ExtraData {
    std::string name;
    std::vector<double> values;
};

// One tracked frame.
struct TrackerData {
    double timestamp = 0.0;  // seconds, from the engine
    int seqnumber = 0;       // delivery counter 0..31
    std::vector<TargetPose> targetPoses;  // in model order
    std::vector<DataPoint> points;        // measured points of no recognised target
    std::vector<ExtraData> extraData;     // filled only while extra data is switched on
};

// One target model as it crosses the interface.
struct ModelData {
    // More marker points than any rigid target has; the edge matrix grows with its square.
    static constexpr std::size_t kMaxPoints = 1000;

    std::string name;
    std::string uuid;  // 36-character lowercase hyphenated text when produced by the system
    int id = 0;
    int status = 0;    // 0 inactive, anything else active
    std::vector<std::array<float, 4>> points;  // x, y, z, w
    // Square: entry (j, k) is the distance between points j and k, negative for no edge.
    std::vector<std::vector<float>> edges;

    // A name, one edge row per point, and (with points) every row as long as there are points.
    bool IsValid() const {
        if (name.empty() || edges.size() != points.size()) return false;
        for (const std::vector<float>& row : edges) {
            if (row.size() != points.size()) return false;
        }
        return true;
    }
};

// A model addressed by name (internal) or uuid (external) with a new id or status.
struct ModelValue {
    std::string key;
    int value = 0;
};

// Replaces the model stored under key.
struct ModelDataUpdate {
    std::string key;
    ModelData model;
};

// The internal models in name order as four parallel lists.
struct ExtendedModelList {
    std::vector<std::string> names;
    std::vector<std::string> uuids;
    std::vector<int> statuses;
    std::vector<int> ids;
};

// The six tracking settings of the settings file. Zero-initialised: the no-server answer.
struct TrackingSettings {
    int blobDetectionMethod = 0;
    float maximumMismatch = 0.0f;
    float stereoEpiError = 0.0f;
    float frameToFrameDistance = 0.0f;
    unsigned int modelpointsToMatch = 0;
    unsigned int maximumBlobs = 0;
};

// The camera configuration record. The numbered reserved fields keep their initial values;
// nothing reads or changes them, they only keep the record's layout.
struct CameraSettings {
    int reserved0 = 0;
    int reserved1 = 0;
    float reserved2 = 7.0f;
    float exposure = 32.0f;
    float reserved4 = 255.0f;
    float reserved5 = 50.0f;
    int reserved6 = 56;
    int imageWidth = 640;
    int imageHeight = 480;
    float minExposure = 8.0f;
    float maxExposure = 32.0f;
    float framerate = 55.0f;
    float reserved12 = 2.0f;
    int reserved13 = 0;
    int reserved14 = 0;
    float reserved15 = 15.0f;
    std::vector<float> supportedFramerates{55.0f};

    // Every field zero and the list empty: the answer when no server exists.
    static CameraSettings Zeroed() {
        CameraSettings zeroed;
        zeroed.reserved2 = zeroed.exposure = zeroed.reserved4 = zeroed.reserved5 = 0.0f;
        zeroed.reserved6 = zeroed.imageWidth = zeroed.imageHeight = 0;
        zeroed.minExposure = zeroed.maxExposure = zeroed.framerate = 0.0f;
        zeroed.reserved12 = zeroed.reserved15 = 0.0f;
        zeroed.supportedFramerates.clear();
        return zeroed;
    }
};

// The latest camera images: one buffer of width x height 8-bit pixels per delivered image.
struct RawImageSet {
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> buffers;
};

// bytes[0] is the constant 2, bytes[1] the camera plug-in's status truncated to 8 bits.
struct PollReply {
    std::array<std::uint8_t, 2> bytes{};
};

// One synchronised group of cameras as the camera plug-in reports it. The system only reads
// the camera indices; the name is carried along.
struct CameraSet {
    std::string name;
    std::vector<int> cameraIndices;
};

// Switches image delivery of one camera: on is 0 (off) or non-zero (on).
struct ImageTransfer {
    int cameraIndex = 0;
    int on = 0;
};

// Progress of model training, delivered once per frame in the training state.
struct TrainingData {
    int seqnumber = 0;
    int status = 0;      // 0 learning, 1 stopped: no pose, 2 stopped: model full
    Matrix4x4f pose{};   // identity when any entry is not finite
    ModelData model;     // empty name, id 0, status 0; the points and edge table learnt so far
    std::vector<DataPoint> points;
    std::vector<int> measuredIndexOfModelPoint;  // per model point, -1 when not seen this frame
    std::vector<int> modelPointAges;             // per model point, its averaged observations
};

// A 2D image point in pixels.
struct ImagePoint {
    float x = 0.0f;
    float y = 0.0f;
};

// The per-camera 2D points of one frame, delivered in the points-only state.
struct CameraPoints {
    double timestamp = 0.0;
    int seqnumber = 0;
    std::vector<std::vector<ImagePoint>> cameras;  // index = camera index
    std::vector<DataPoint> points;                 // the frame's triangulated markers
};

// What a wand calibration is started with: the wand's marker offsets along the bar (metres
// from the first marker) and the L-frame's markers (metres, in its own coordinates); an
// empty list means the default (0, 0.15, 0.40; corner, 0.5 m along x, 0.3 m along y).
struct WandCalibrationSettings {
    std::vector<double> wandOffsets;
    std::vector<std::array<double, 3>> frameMarkers;
};

// The int codes answered by GetStatus.
namespace TrackerStatus {
constexpr int kOk = 0;
constexpr int kNotInitialized = 10;       // also the answer without a server
constexpr int kDisconnected = 27;         // plug-in status 8
constexpr int kErrGeneral = 28;           // no plug-in, or a plug-in status outside 0..8
constexpr int kErrTimeout = 29;           // plug-in status 1
constexpr int kErrNoCamsFound = 30;       // plug-in status 2
constexpr int kErrNotEnoughCamsFound = 31;  // plug-in status 3
constexpr int kErrInitError = 32;         // plug-in status 4
constexpr int kErrCannotStartCams = 33;   // plug-in status 5
constexpr int kErrCannotSetupCams = 34;   // plug-in status 6
constexpr int kErrPluginGeneral = 35;     // plug-in status 7, reported as "ERR_GENERAL"
}  // namespace TrackerStatus

// The name of a tracker state as GetTrackerState answers it (0..5, and 7 without a server or
// tracking loop); null for any other number.
inline const char* TrackerStateName(int state)
{
    switch (state) {
    case 0: return "Training";
    case 1: return "Tracking";
    case 2: return "PointsOnly";
    case 3: return "Paused";
    case 4: return "Error";
    case 5: return "CameraWait";
    case 7: return "NotInitialized";
    default: return nullptr;
    }
}

}  // namespace Kestrix
