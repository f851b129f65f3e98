#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acquisition/CameraModel.h"
#include "acquisition/FrameLinkParameters.h"
#include "acquisition/ICameraPlugin.h"
#include "acquisition/Point3D.h"
#include "acquisition/StereoGeometry.h"
#include "acquisition/StereoParameters.h"
#include "core/UTimer.h"

class MultiViewRecovery;
namespace Mox {
class WorkerPool;
}

// Turns one set of camera frames into the 3D marker points of that instant:
// undistorts and rectifies blob centres, matches them per calibrated camera
// pair, triangulates, keeps one point per marker across pairs, expresses the
// points in the user's reference frame and links them to the previous frame
// so that each keeps a persistent id. Also keeps the reference frame file
// "otracker.ref". Created and driven by the tracker process.
// Not thread-safe: every call comes from the tracker process under its
// processLock. Within Process the stereo pairs are matched side by side on a
// few threads of the detector's own.
class PointDetector {
public:
    // Row-major 4×4 (row 3 = 0 0 0 1 for a pose).
    using Matrix44 = std::array<float, 16>;
    // A predicted marker position (x, y, z, 1) in the reference frame, metres.
    using ExpectedPoint = std::array<float, 4>;
    using Position2 = std::array<float, 2>;

    // One camera of the plug-in and its blobs of the current frame.
    struct Camera {
        int32_t index = 0;
        bool hasBlobs = false;
        CameraModel model;
        std::vector<Kestrix::BlobRecord> blobs;
        // Blob centres as delivered, pixels.
        std::vector<Position2> blobPositions;
        // Undistorted centres; NaN for a centre outside the image or not finite.
        std::vector<Position2> undistortedPositions;
        // Rewritten by every pair that uses the camera.
        std::vector<Position2> rectifiedPositions;
        std::string calibrationPath;
        bool calibrated = false;
    };

    // A camera's blob that a point was triangulated from.
    struct BlobRef {
        int camera;
        int blob;
    };
    // A point in tracker coordinates (before the reference frame) with its blobs.
    struct WorldPoint {
        std::array<float, 3> position;
        std::vector<BlobRef> observations;
    };

    // Two cameras (borrowed from the detector) with their rectified geometry.
    struct StereoPair {
        int32_t index = 0;
        Camera* cameraA = nullptr;
        Camera* cameraB = nullptr;
        StereoGeometry geometry;
        // This frame's rectified blobs of the two cameras in this pair's frame.
        std::vector<Position2> rectifiedA;
        std::vector<Position2> rectifiedB;
        std::vector<Point3D> points;
        Matrix44 reference{};
        Matrix44 inverseReference{};
    };

    // folder: where the calibration files and "otracker.ref" live. The plug-in
    // is borrowed; its loader outlives the detector. Reads "StereoEpiError" and
    // "FrameToFrameDistance" from the settings file.
    PointDetector(const std::string& folder, Kestrix::ICameraPlugin* plugin);
    ~PointDetector();
    PointDetector(const PointDetector&) = delete;
    PointDetector& operator=(const PointDetector&) = delete;

    // Re-creates the cameras (one per plug-in camera) and loads calibrations.
    // False, with no cameras, when the plug-in is not ready and force is not
    // set. The name is not used.
    bool Init(const std::string& name, bool force);
    // Rebuilds the pairs, reloads every camera's "corvel_<name>.cam" and the
    // reference frame.
    void LoadCalibrations();
    // One frame: grab, prediction, detection, merging, linking. expectedPoints
    // are the targets' predicted marker positions (may be empty). False, with
    // the last frame's points kept, when the plug-in had no new frame set.
    bool Process(const std::vector<ExpectedPoint>& expectedPoints);
    // Fetches the blobs of one frame set without matching.
    // False when the plug-in had no new frame set (cameras then hold no blobs).
    bool GrabFrame();
    void ClearPoints();

    void SetStereoParameters(const StereoParameters& block) { stereoParameters = block; }
    void SetFrameLinkParameters(const FrameLinkParameters& block) { frameLinkParameters = block; }
    const StereoParameters& GetStereoParameters() const { return stereoParameters; }
    const FrameLinkParameters& GetFrameLinkParameters() const { return frameLinkParameters; }
    void SetMaximumBlobs(int32_t n) { maxBlobsPerCamera = n; }
    void SetBlobDetectionMethod(int32_t m) { blobDetectionMethod = m; }
    int32_t GetMaximumBlobs() const { return maxBlobsPerCamera; }
    int32_t GetBlobDetectionMethod() const { return blobDetectionMethod; }

    void GetReference(Matrix44& out) const { out = reference; }
    const Matrix44& GetInverseReference() const { return inverseReference; }
    // Throws Kestrix::TrackerException for a matrix that is no rigid transform
    // (ReferenceFrame::Problem) and Kestrix::IOException when the file cannot
    // be written; the reference is then unchanged. Writes the file.
    void SetReferenceAbsolute(const Matrix44& matrix);
    // SetReferenceAbsolute(reference · matrix).
    void SetReferenceRelative(const Matrix44& matrix);
    // Identity; writes the file (Kestrix::IOException when it cannot).
    void ResetReference();

    // Copies "<calibration file>.fd" over each calibration file that has one;
    // the caller then calls LoadCalibrations. False when a copy failed (*error
    // names the first).
    bool RestoreFactoryCalibrations(std::string* error = nullptr);
    // One row-major worldFromCamera per camera: rewrites the calibration files
    // of the calibrated cameras and reloads. A list of another size, or one
    // holding a matrix that is no rigid pose, changes nothing and gives false.
    // False too when a calibration file could not be written; *saveError then
    // names it and the system's reason.
    bool SetCameraPoses(const std::vector<Matrix44>& poses, std::string* saveError = nullptr);
    // Releases the plug-in's cameras; called before the detector is deleted.
    void Shutdown();

    // Outputs of the last frame. Target recognition writes assignedTarget and
    // assignedModelPoint into the points.
    std::vector<Point3D>& Points() { return points; }
    const std::vector<Point3D>& Points() const { return points; }
    const std::vector<Point3D>& PreviousPoints() const { return previousPoints; }
    const std::vector<std::unique_ptr<Camera>>& Cameras() const { return cameras; }
    // Pairs that produce points, in creation order.
    const std::vector<std::unique_ptr<StereoPair>>& Pairs() const { return pairs; }
    // Every pair created, ordered by (camera A, camera B).
    const std::vector<StereoPair*>& SortedPairs() const { return sortedPairs; }
    // Seconds, as delivered by the plug-in; -1 until a frame arrived.
    double FrameTimestamp() const { return frameTimestamp; }
    // Microseconds; -1 until measured.
    double GrabTime() const { return grabTime; }
    double StereoTime() const { return stereoTime; }
    double LinkTime() const { return linkTime; }
    const std::string& Folder() const { return folderText; }

    // The last id handed out in this process (-1 before the first).
    static int32_t LastPointId();

    bool frameLinking = true;
    bool clusterFilter = true;
    // Check the merged points against every camera and recover the markers
    // that no pair matched (MultiViewRecovery); needs three calibrated cameras.
    bool multiViewCheck = true;

private:
    // Reads the camera's calibration file; LoadCalibrations then builds the
    // undistortion maps that the files do not hold.
    bool LoadCamera(Camera& camera, const std::string& path);
    void LoadReference();
    void ApplyReference();
    // The identity, saved as well as it goes (start-up must not fail on it).
    void UseIdentity();
    bool SaveReference(std::string* error) const;
    // Saves, then uses the reference; IOException (reference unchanged) when it cannot be saved.
    void SetReference(const Matrix44& matrix, const Matrix44& inverse);
    void Detect(const std::vector<ExpectedPoint>& expectedPoints);
    // Rectifies, matches and triangulates one pair into its points. Reads the
    // cameras and the detector's settings only, so pairs can run side by side.
    void MatchPair(StereoPair& pair, const std::vector<ExpectedPoint>& expectedPoints, float band) const;
    void Merge();
    // Drops the recovered points (from index `firstRecovered` on) that the
    // cluster filter would have removed.
    void DropIsolated(std::size_t firstRecovered);
    void Predict();
    void Link();
    static void ClusterFilter(std::vector<Point3D>& points);

    std::string folder;
    std::string folderText;
    Kestrix::ICameraPlugin* plugin;  // not owned
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::unique_ptr<StereoPair>> pairs;
    // Owns the pairs removed from `pairs` for coinciding cameras.
    std::vector<std::unique_ptr<StereoPair>> removedPairs;
    std::vector<StereoPair*> sortedPairs;
    std::vector<Point3D> previousPoints;
    std::vector<Point3D> points;
    Mox::UTimer timer;
    double frameTimestamp = -1.0;
    double grabTime = -1.0;
    double stereoTime = -1.0;
    double linkTime = -1.0;
    StereoParameters stereoParameters;
    FrameLinkParameters frameLinkParameters;
    // The settings' row band of pair matching ("StereoEpiError"), as of the settings' change
    // count `bandChanges`: read again only after a change, as parsing it costs more than
    // matching a small frame.
    float settingsBand = 4.0f;
    std::uint64_t bandChanges = ~std::uint64_t{0};
    int32_t maxBlobsPerCamera = 100;
    // Stored for the tracker process; no step here uses it.
    int32_t blobDetectionMethod = 0;
    Matrix44 reference;
    Matrix44 inverseReference;
    Kestrix::FrameMap frameMap;
    // This frame's blobs of each camera in frameMap (null: none).
    std::vector<const std::vector<Kestrix::BlobRecord>*> grabbed;
    // The merged points in tracker coordinates with the blobs they use.
    std::vector<WorldPoint> world;
    std::unique_ptr<MultiViewRecovery> recovery;
    // Match the pairs of a frame side by side; made at the first frame.
    std::unique_ptr<Mox::WorkerPool> pairWorkers;
    Mox::WorkerPool& PairWorkers();
    // This frame's workers: the pool, or none for a frame with few blobs (GrabFrame).
    Mox::WorkerPool* frameWorkers = nullptr;
    // Scratch of Merge, reused from frame to frame.
    struct MergedPoint {
        Point3D point;
        int observationCount;
        // Index of the merged point this one was fused into; itself while live.
        int survivor;
    };
    struct Registration {
        int merged;
        int next;
    };
    std::vector<Eigen::Matrix<double, 3, 4>> projections;
    std::vector<MergedPoint> merged;
    std::vector<BlobRef> mergedObservations;
    std::vector<Registration> registrations;
    std::vector<std::vector<int>> registeredFirst;
    std::vector<std::vector<int>> registeredLast;
    std::vector<int> bucketHead;
    std::vector<int> bucketNext;
    std::vector<int> nearScratch;
    std::vector<int> survivors;
};
