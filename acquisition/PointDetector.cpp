#include "acquisition/PointDetector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "acquisition/FrameCorrespondence.h"
#include "acquisition/MultiViewRecovery.h"
#include "acquisition/ReferenceFrame.h"
#include "acquisition/SettingsStore.h"
#include "acquisition/StereoCorrespondence.h"
#include "core/Matrix.h"
#include "core/MoxMatrix.h"
#include "core/WorkerPool.h"
#include "service/VLXException.h"
#include "shell/FileHelpers.h"

namespace {

// Shared by every detector of the process, so ids stay unique across
// re-initialisations.
std::atomic<int32_t> pointIdCounter{-1};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Cameras closer than this form no pair.
constexpr float kMinCameraDistance = 0.05f;
// Pair points closer than this to a merged point are the same marker.
constexpr float kMergeDistance = 0.028f;
// Pair points of disjoint camera pairs closer than this are the same marker.
constexpr float kFuseDistance = 0.01f;
// Points closer than kFuseDistance differ by less than this in x.
constexpr float kFuseWindow = 0.0101f;
// An observation further than this from the re-triangulated point is dropped.
constexpr double kMaxReprojectionPx = 2.0;
constexpr float kClusterDistance = 0.3f;
constexpr std::size_t kMinClusterSize = 2;
// Threads besides the tracking thread that match stereo pairs (one pair each
// for four cameras), undistort blobs and recover markers, and that
// build undistortion maps at start-up.
constexpr int kMaxPairWorkers = 5;
constexpr int kMaxMapWorkers = 7;
// A frame with fewer blobs per camera than this is detected on the tracking
// thread alone: it takes a few percent of a 120 fps period that way, and waking
// the workers for it would cost more than they save (tens of microseconds per
// thread, hundreds for the last of them under a hypervisor) and their processors
// at every frame.
constexpr std::size_t kPoolBlobsPerCamera = 24;
// How far ahead of the blob it undistorts the grab loads a blob's map entries.
constexpr std::size_t kPrefetchBlobs = 8;
// Bounds on what a plug-in or calibration file may ask of us.
constexpr int kMaxCameras = 64;
// "otracker.ref" holds 16 numbers; a file far larger is not one.
constexpr std::size_t kMaxReferenceBytes = 64 * 1024;

using Matrix44 = PointDetector::Matrix44;

// A row-major matrix is the transpose of the same array read column-major,
// and the inverse of a transpose is the transpose of the inverse.
bool Invert(const Matrix44& m, Matrix44& out)
{
    return mox_invert_mat44(m.data(), out.data());
}

bool Finite3(const float p[3])
{
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

float Distance(const std::array<float, 4>& a, const std::array<float, 4>& b)
{
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool IsSafeFileNamePart(const std::string& name)
{
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
           name != "..";
}

// Linear triangulation that drops, one at a time, an observation that a third
// camera contributed and that disagrees with the others by more than
// kMaxReprojectionPx (a blob of a neighbouring marker picked by one pair).
template <class Tag>
bool TriangulateConsistent(std::vector<StereoGeometry::Observation>& observations, std::vector<Tag>& tags, float out[3])
{
    if (!StereoGeometry::TriangulateLinear(observations, out)) {
        return false;
    }
    while (observations.size() > 2) {
        const Eigen::Vector4d x(out[0], out[1], out[2], 1.0);
        std::size_t worst = 0;
        double worstError = -1.0;
        for (std::size_t k = 0; k < observations.size(); ++k) {
            const Eigen::Vector3d p = observations[k].projection * x;
            const double error = std::hypot(p.x() / p.z() - observations[k].u, p.y() / p.z() - observations[k].v);
            if (!(error <= worstError)) {
                worstError = error;
                worst = k;
            }
        }
        if (worstError <= kMaxReprojectionPx) {
            break;
        }
        std::vector<StereoGeometry::Observation> fewer = observations;
        fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(worst));
        float again[3];
        if (!StereoGeometry::TriangulateLinear(fewer, again)) {
            break;
        }
        observations.swap(fewer);
        tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(worst));
        std::copy(again, again + 3, out);
    }
    return true;
}

}  // namespace

PointDetector::PointDetector(const std::string& folder_, Kestrix::ICameraPlugin* plugin_)
    : folder(folder_),
      plugin(plugin_),
      reference(ReferenceFrame::Identity()),
      inverseReference(ReferenceFrame::Identity())
{
    float epipolar = 4.0f;
    Kestrix::SettingsStore::Instance().GetStereoEpiError(epipolar);
    stereoParameters.epipolarError = epipolar;
    float distance = 0.004f;
    Kestrix::SettingsStore::Instance().GetFrameToFrameDistance(distance);
    frameLinkParameters.distance = distance;
}

PointDetector::~PointDetector() = default;

int32_t PointDetector::LastPointId()
{
    return pointIdCounter.load();
}

bool PointDetector::Init(const std::string& /*name*/, bool force)
{
    sortedPairs.clear();
    pairs.clear();
    removedPairs.clear();
    cameras.clear();
    if (!plugin) {
        return false;
    }
    if (!force && !plugin->IsReady()) {
        return false;
    }
    const int count = std::clamp(plugin->GetCameraCount(), 0, kMaxCameras);
    for (int i = 0; i < count; ++i) {
        auto camera = std::make_unique<Camera>();
        camera->index = i;
        camera->model.InitDefault(i);
        cameras.push_back(std::move(camera));
    }
    folderText = folder;
    LoadCalibrations();
    return true;
}

void PointDetector::LoadCalibrations()
{
    // Sized for the pairs at the next frame.
    pairWorkers.reset();
    sortedPairs.clear();
    pairs.clear();
    removedPairs.clear();
    // (0,1), (0,2), (1,2), (0,3), ...: the larger index varies slowest.
    const int n = static_cast<int>(cameras.size());
    for (int b = 1; b < n; ++b) {
        for (int a = 0; a < b; ++a) {
            auto pair = std::make_unique<StereoPair>();
            pair->index = static_cast<int32_t>(pairs.size());
            pair->cameraA = cameras[a].get();
            pair->cameraB = cameras[b].get();
            pair->reference = reference;
            pair->inverseReference = inverseReference;
            pairs.push_back(std::move(pair));
        }
    }
    for (const auto& pair : pairs) {
        sortedPairs.push_back(pair.get());
    }
    std::stable_sort(sortedPairs.begin(), sortedPairs.end(), [](const StereoPair* x, const StereoPair* y) {
        return std::make_pair(x->cameraA->index, x->cameraB->index) <
               std::make_pair(y->cameraA->index, y->cameraB->index);
    });

    for (const auto& camera : cameras) {
        std::string name;
        if (plugin) {
            plugin->GetCameraName(static_cast<uint64_t>(camera->index), name);
        }
        if (!IsSafeFileNamePart(name)) {
            std::cerr << "Error: camera name \"" << name << "\" is not a file name, camera stays uncalibrated\n";
            camera->calibrated = false;
            camera->calibrationPath.clear();
            continue;
        }
        LoadCamera(*camera, folderText + "/corvel_" + name + ".cam");
    }
    // The undistortion maps, one camera per thread: building them is most of
    // a start-up's work.
    std::vector<Camera*> unmapped;
    for (const auto& camera : cameras) {
        if (!camera->model.HasUndistortionMap()) {
            unmapped.push_back(camera.get());
        }
    }
    Mox::WorkerPool mapWorkers(Mox::WorkerPool::WorkersFor(static_cast<int>(unmapped.size()), kMaxMapWorkers));
    mapWorkers.Run(static_cast<int>(unmapped.size()),
                   [&unmapped](int k) { unmapped[static_cast<std::size_t>(k)]->model.BuildUndistortionMap(); });

    // Pairs of cameras at (nearly) the same place cannot triangulate; they stay
    // in sortedPairs and never receive points.
    std::vector<std::unique_ptr<StereoPair>> kept;
    for (auto& pair : pairs) {
        const float* ta = pair->cameraA->model.worldFromCamera + 12;
        const float* tb = pair->cameraB->model.worldFromCamera + 12;
        const float d[3] = {tb[0] - ta[0], tb[1] - ta[1], tb[2] - ta[2]};
        const float distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (!(distance >= kMinCameraDistance)) {
            removedPairs.push_back(std::move(pair));
            continue;
        }
        pair->geometry = StereoGeometry(pair->cameraA->model, pair->cameraB->model);
        kept.push_back(std::move(pair));
    }
    pairs = std::move(kept);

    LoadReference();
}

bool PointDetector::LoadCamera(Camera& camera, const std::string& path)
{
    camera.calibrated = false;
    if (path.empty()) {
        // Reported, not fatal: a missing path only leaves this camera uncalibrated.
        std::cerr << "Error: could not read cameras, no path specified\n";
        return false;
    }
    camera.calibrationPath = path;
    if (!Mox::FileExists(path)) {
        return false;
    }
    // Read into a scratch model so that a failed read leaves the camera's
    // model (and with it the pair layout) as it was.
    CameraModel loaded;
    loaded.InitDefault(camera.index);
    if (CameraModel::Read(path, loaded)) {
        // The same check as the calibration upload: a model no pair could use stays out.
        const std::string unusable = plugin ? CameraModel::Unusable(loaded, plugin->GetImageWidth(), plugin->GetImageHeight())
                                            : CameraModel::Unusable(loaded);
        if (unusable.empty()) {
            camera.model = std::move(loaded);
            camera.calibrated = true;
            return true;
        }
        std::cerr << "Error: " << path << ": " << unusable << "; the camera stays uncalibrated\n";
    }
    std::cerr << "Error: could not read cameras, invalid file format\n";
    return false;
}

void PointDetector::LoadReference()
{
    const std::string path = ReferenceFrame::PathIn(folderText.empty() ? folder : folderText);
    if (Mox::FileExists(path) && !Mox::HasUsersAccess(path, Mox::kFullFileAccess)) {
        Mox::GrantUsersAccess(path, Mox::kFullFileAccess);
    }
    std::string text;
    std::string problem;
    const Mox::ReadStatus status = Mox::ReadRegularFile(path, kMaxReferenceBytes, text, &problem);
    if (status == Mox::ReadStatus::Missing) {
        UseIdentity();
        return;
    }
    Matrix44 loaded;
    Matrix44 inverse;
    if (status == Mox::ReadStatus::Read) {
        if (!ReferenceFrame::Parse(text, loaded)) {
            problem = path + " holds an element that is not a number";
        } else if (const char* refused = ReferenceFrame::Problem(loaded)) {
            problem = path + ": " + refused;
        } else if (!Invert(loaded, inverse)) {
            problem = path + ": the matrix cannot be inverted";
        }
    }
    if (!problem.empty()) {
        // The identity is written over the file: keep what was there first.
        std::cerr << "Error: " << problem << "; the reference is reset to the identity\n";
        Mox::SetAsideDamagedFile(path);
        UseIdentity();
        return;
    }
    reference = loaded;
    inverseReference = inverse;
    ApplyReference();
}

void PointDetector::UseIdentity()
{
    reference = ReferenceFrame::Identity();
    inverseReference = ReferenceFrame::Identity();
    std::string error;
    if (!SaveReference(&error)) {
        std::cerr << "Error: the reference could not be saved: " << error << "\n";
    }
    ApplyReference();
}

void PointDetector::ApplyReference()
{
    for (const auto& pair : pairs) {
        pair->reference = reference;
        pair->inverseReference = inverseReference;
    }
    for (const auto& pair : removedPairs) {
        pair->reference = reference;
        pair->inverseReference = inverseReference;
    }
}

bool PointDetector::SaveReference(std::string* error) const
{
    const std::string base = folderText.empty() ? folder : folderText;
    const std::string path = ReferenceFrame::PathIn(base);
    const std::string temp = (base.empty() || base.back() == '/' ? base : base + "/") + ReferenceFrame::kTempFileName;
    return Mox::SaveFile(temp, path, ReferenceFrame::Format(reference), error);
}

void PointDetector::SetReference(const Matrix44& matrix, const Matrix44& inverse)
{
    // Saved first: a reference that is not on disk must not be in use either.
    const Matrix44 previous = reference;
    reference = matrix;
    std::string error;
    if (!SaveReference(&error)) {
        reference = previous;
        throw Kestrix::IOException("PointDetector::SetReferenceAbsolute", __LINE__,
                                   "Setting reference failed. The reference could not be saved: " + error + ".");
    }
    inverseReference = inverse;
    ApplyReference();
}

void PointDetector::SetReferenceAbsolute(const Matrix44& matrix)
{
    static const char* const kWhere = "PointDetector::SetReferenceAbsolute";
    if (const char* refused = ReferenceFrame::Problem(matrix)) {
        throw Kestrix::TrackerException(kWhere, __LINE__, refused);
    }
    Matrix44 inverse;
    if (!Invert(matrix, inverse)) {
        throw Kestrix::TrackerException(kWhere, __LINE__, ReferenceFrame::kNonOrthonormalText);
    }
    SetReference(matrix, inverse);
}

void PointDetector::SetReferenceRelative(const Matrix44& matrix)
{
    SetReferenceAbsolute(Matrix::Multiply(reference, matrix));
}

void PointDetector::ResetReference()
{
    SetReference(ReferenceFrame::Identity(), ReferenceFrame::Identity());
}

bool PointDetector::RestoreFactoryCalibrations(std::string* error)
{
    bool restored = true;
    for (const auto& camera : cameras) {
        if (camera->calibrationPath.empty()) {
            continue;
        }
        const std::string factory = camera->calibrationPath + ".fd";
        if (Mox::FileExists(factory)) {
            std::string failure;
            if (!Mox::CopyFileContents(factory, camera->calibrationPath, &failure) && restored) {
                restored = false;  // the other cameras are still restored
                if (error) {
                    *error = failure;
                }
            }
            Mox::GrantUsersAccess(camera->calibrationPath, Mox::kFullFileAccess);
        }
    }
    return restored;
}

bool PointDetector::SetCameraPoses(const std::vector<Matrix44>& poses, std::string* saveError)
{
    if (poses.size() != cameras.size() || cameras.empty()) {
        return false;
    }
    // Check every pose before anything is written, so that a bad list leaves
    // all calibration files as they were.
    std::vector<CameraModel> moved;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const Matrix44& pose = poses[i];
        if (pose[12] != 0.0f || pose[13] != 0.0f || pose[14] != 0.0f || pose[15] != 1.0f) {
            return false;
        }
        float columnMajor[16];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                columnMajor[c * 4 + r] = pose[r * 4 + c];
            }
        }
        CameraModel model = cameras[i]->model;
        model.SetWorldFromCamera(columnMajor);
        if (!CameraModel::Unusable(model).empty()) {
            return false;
        }
        moved.push_back(std::move(model));
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        Camera& camera = *cameras[i];
        camera.model = std::move(moved[i]);
        // A camera without a calibration file keeps the pose in memory only:
        // writing one would make its default lens values a calibration.
        if (camera.calibrated && !camera.calibrationPath.empty() &&
            !CameraModel::Write(camera.calibrationPath, camera.model, saveError)) {
            LoadCalibrations();  // memory follows what the files hold
            return false;
        }
    }
    LoadCalibrations();
    return true;
}

void PointDetector::Shutdown()
{
    if (plugin) {
        plugin->ReleaseCameras();
    }
}

void PointDetector::ClearPoints()
{
    points.clear();
    previousPoints.clear();
}

bool PointDetector::GrabFrame()
{
    timer.Start();
    for (const auto& camera : cameras) {
        camera->blobs.clear();
        camera->blobPositions.clear();
        // Stale positions must not be matched again.
        camera->undistortedPositions.clear();
        camera->rectifiedPositions.clear();
        camera->hasBlobs = false;
    }
    if (!plugin || !plugin->HasNewFrame()) {
        return false;
    }
    frameMap.clear();
    plugin->GetFrames(frameMap);
    if (frameMap.size() == cameras.size()) {
        const std::size_t maxBlobs = static_cast<std::size_t>(std::max<int32_t>(0, maxBlobsPerCamera));
        // Each camera's blobs in the map, copied by the camera's own thread below.
        grabbed.assign(cameras.size(), nullptr);
        for (std::size_t c = 0; c < cameras.size(); ++c) {
            std::string name;
            if (plugin->GetCameraName(static_cast<uint64_t>(cameras[c]->index), name) != 0) {
                continue;
            }
            auto entry = frameMap.find(name);
            if (entry != frameMap.end()) {
                grabbed[c] = &entry->second.blobs;
            }
            cameras[c]->hasBlobs = true;
        }
        std::size_t blobs = 0;
        for (const std::vector<Kestrix::BlobRecord>* list : grabbed) {
            blobs += list ? std::min(list->size(), maxBlobs) : 0;
        }
        frameWorkers = blobs >= kPoolBlobsPerCamera * cameras.size() ? &PairWorkers() : nullptr;
        // Undistortion reads a large map at random places: one camera per thread.
        Mox::WorkerPool::RunOn(frameWorkers, static_cast<int>(cameras.size()), [this, maxBlobs](int c) {
            Camera& camera = *cameras[static_cast<std::size_t>(c)];
            if (const std::vector<Kestrix::BlobRecord>* blobs = grabbed[static_cast<std::size_t>(c)]) {
                const std::size_t count = std::min(blobs->size(), maxBlobs);
                camera.blobs.assign(blobs->begin(), blobs->begin() + static_cast<std::ptrdiff_t>(count));
            }
            camera.blobPositions.resize(camera.blobs.size());
            camera.undistortedPositions.resize(camera.blobs.size());
            for (std::size_t i = 0; i < camera.blobs.size(); ++i) {
                if (i + kPrefetchBlobs < camera.blobs.size()) {
                    const Kestrix::BlobRecord& later = camera.blobs[i + kPrefetchBlobs];
                    camera.model.PrefetchBlob(later.x, later.y);
                }
                const Kestrix::BlobRecord& blob = camera.blobs[i];
                camera.blobPositions[i] = {blob.x, blob.y};
                float ux = kNaN;
                float uy = kNaN;
                // Outside the image (or not a number) there is no undistortion:
                // such a blob is never matched.
                if (!camera.model.UndistortBlob(blob.x, blob.y, ux, uy)) {
                    ux = uy = kNaN;
                }
                camera.undistortedPositions[i] = {ux, uy};
            }
        });
    }
    // An empty map keeps the last timestamp.
    if (!frameMap.empty()) {
        frameTimestamp = frameMap.begin()->second.timestamp;
    }
    grabTime = timer.Elapsed();
    timer.Start();
    return true;
}

void PointDetector::MatchPair(StereoPair& pair, const std::vector<ExpectedPoint>& expectedPoints, float band) const
{
    pair.points.clear();
    const Camera& a = *pair.cameraA;
    const Camera& b = *pair.cameraB;
    if (!a.calibrated || !b.calibrated || !pair.geometry.IsValid()) {
        return;
    }
    auto rectify = [&pair](const Camera& camera, int side, std::vector<Position2>& out) {
        out.resize(camera.undistortedPositions.size());
        for (std::size_t i = 0; i < camera.undistortedPositions.size(); ++i) {
            const Position2& u = camera.undistortedPositions[i];
            if (std::isfinite(u[0]) && std::isfinite(u[1])) {
                pair.geometry.Rectify(u.data(), side, out[i].data());
            } else {
                out[i] = {kNaN, kNaN};
            }
        }
    };
    rectify(a, 0, pair.rectifiedA);
    rectify(b, 1, pair.rectifiedB);
    if (pair.rectifiedA.empty() || pair.rectifiedB.empty()) {
        return;
    }

    StereoCorrespondence matcher(pair, pair.rectifiedA, pair.rectifiedB, expectedPoints, band);
    matcher.SetParameters(stereoParameters);
    matcher.Compute();
    const std::vector<int>& match = matcher.Match();
    const std::vector<double>& scores = matcher.Scores();
    for (std::size_t i = 0; i < match.size(); ++i) {
        const int j = match[i];
        if (j < 0) {
            continue;
        }
        const Position2& left = pair.rectifiedA[i];
        const Position2& right = pair.rectifiedB[j];
        const float dy = std::fabs(left[1] - right[1]);
        if (!(dy < stereoParameters.epipolarError)) {
            continue;
        }
        float inPair[3];
        // Zero disparity has no depth: the match is dropped.
        if (!pair.geometry.Triangulate(left.data(), right.data(), inPair)) {
            continue;
        }
        float p[3];
        Matrix::TransformPoint(pair.inverseReference, inPair, p);
        if (!Finite3(p)) {
            continue;
        }
        Point3D point;
        point.position = {p[0], p[1], p[2], 1.0f};
        point.blobA = static_cast<int32_t>(i);
        point.blobB = j;
        point.epipolarDistance = dy;
        point.matchScore = static_cast<float>(scores[i]);
        pair.points.push_back(point);
    }
    if (clusterFilter) {
        ClusterFilter(pair.points);
    }
}

Mox::WorkerPool& PointDetector::PairWorkers()
{
    if (!pairWorkers) {
        pairWorkers = std::make_unique<Mox::WorkerPool>(
            Mox::WorkerPool::WorkersFor(static_cast<int>(pairs.size()), kMaxPairWorkers));
    }
    return *pairWorkers;
}

void PointDetector::Detect(const std::vector<ExpectedPoint>& expectedPoints)
{
    for (StereoPair* pair : sortedPairs) {
        pair->points.clear();
        pair->rectifiedA.clear();
        pair->rectifiedB.clear();
    }
    // Read here, not per pair: the pairs are matched on several threads. The count is taken
    // first, so a change made during the read is read again at the next frame.
    const Kestrix::SettingsStore& settings = Kestrix::SettingsStore::Instance();
    const std::uint64_t changes = settings.Changes();
    if (changes != bandChanges) {
        float band = 4.0f;
        settings.GetStereoEpiError(band);
        settingsBand = band;
        bandChanges = changes;
    }
    const float band = settingsBand;
    Mox::WorkerPool::RunOn(frameWorkers, static_cast<int>(pairs.size()),
                           [&](int k) { MatchPair(*pairs[static_cast<std::size_t>(k)], expectedPoints, band); });
    // Each camera keeps the rectified blobs of the last pair that used it.
    for (const auto& pair : pairs) {
        if (!pair->rectifiedA.empty() || !pair->rectifiedB.empty()) {
            pair->cameraA->rectifiedPositions = pair->rectifiedA;
            pair->cameraB->rectifiedPositions = pair->rectifiedB;
        }
    }
    stereoTime = timer.Elapsed();
}

void PointDetector::ClusterFilter(std::vector<Point3D>& points)
{
    // Single linkage: merging the nearest clusters while they are closer than
    // the threshold ends in the connected components of the "closer than"
    // graph, merged in the order of increasing edge length (Kruskal).
    const std::size_t n = points.size();
    struct Link {
        float distance;
        std::size_t later;
        std::size_t earlier;
    };
    std::vector<Link> links;
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const float d = Distance(points[i].position, points[j].position);
            if (d < kClusterDistance) {
                links.push_back({d, i, j});
            }
        }
    }
    std::stable_sort(links.begin(), links.end(), [](const Link& x, const Link& y) { return x.distance < y.distance; });

    // A cluster's representative is its smallest point index, which is also
    // its place in the cluster list.
    std::vector<std::size_t> parent(n);
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t i = 0; i < n; ++i) {
        parent[i] = i;
        members[i] = {i};
    }
    auto find = [&parent](std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (const Link& link : links) {
        std::size_t ra = find(link.earlier);
        std::size_t rb = find(link.later);
        if (ra == rb) {
            continue;
        }
        if (rb < ra) {
            std::swap(ra, rb);
        }
        // The later cluster joins the earlier one.
        members[ra].insert(members[ra].end(), members[rb].begin(), members[rb].end());
        members[rb].clear();
        parent[rb] = ra;
    }
    std::vector<Point3D> kept;
    kept.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
        if (parent[r] != r || members[r].size() < kMinClusterSize) {
            continue;
        }
        for (std::size_t m : members[r]) {
            kept.push_back(points[m]);
        }
    }
    points = std::move(kept);
}

void PointDetector::DropIsolated(std::size_t firstRecovered)
{
    // Points linked by distances below kClusterDistance form clusters; a
    // recovered point in a cluster of one is dropped.
    const std::size_t n = points.size();
    std::vector<std::size_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) {
        parent[i] = i;
    }
    auto find = [&parent](std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    std::vector<std::size_t> size(n, 1);
    for (std::size_t i = firstRecovered; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j != i && Distance(points[i].position, points[j].position) < kClusterDistance) {
                const std::size_t a = find(i);
                const std::size_t b = find(j);
                if (a != b) {
                    parent[b] = a;
                    size[a] += size[b];
                }
            }
        }
    }
    std::size_t kept = firstRecovered;
    for (std::size_t i = firstRecovered; i < n; ++i) {
        if (size[find(i)] >= kMinClusterSize) {
            points[kept] = points[i];
            world[kept] = std::move(world[i]);
            ++kept;
        }
    }
    points.resize(kept);
    world.resize(kept);
}

void PointDetector::Merge()
{
    points.clear();
    if (pairs.empty()) {
        world.clear();
        return;
    }
    // Once per frame: every observation of a camera uses its projection.
    projections.resize(cameras.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        projections[c] = StereoGeometry::ProjectionMatrix(cameras[c]->model);
    }
    auto worldOf = [this](const Point3D& p) {
        float w[3];
        Matrix::TransformPoint(reference, p.position.data(), w);
        return std::array<float, 3>{w[0], w[1], w[2]};
    };
    // `world` keeps its elements' buffers from frame to frame: it is resized, not cleared.
    if (pairs.size() == 1) {
        points = pairs.front()->points;
        const int ca = pairs.front()->cameraA->index;
        const int cb = pairs.front()->cameraB->index;
        world.resize(points.size());
        for (std::size_t k = 0; k < points.size(); ++k) {
            world[k].position = worldOf(points[k]);
            world[k].observations.assign({{ca, points[k].blobA}, {cb, points[k].blobB}});
        }
        return;
    }

    // A merged point's observations, at most one per camera, are
    // mergedObservations[m * cameras ..], merged[m].observationCount of them.
    const std::size_t cameraCount = cameras.size();
    merged.clear();
    mergedObservations.clear();
    // The merged points registered under each (camera, blob), in the order of
    // registration: a list per key through `registrations`.
    registrations.clear();
    registeredFirst.resize(cameraCount);
    registeredLast.resize(cameraCount);
    for (std::size_t c = 0; c < cameraCount; ++c) {
        registeredFirst[c].assign(cameras[c]->blobs.size(), -1);
        registeredLast[c].assign(cameras[c]->blobs.size(), -1);
    }
    auto registerUnder = [&](int camera, int blob, int index) {
        if (camera < 0 || static_cast<std::size_t>(camera) >= registeredFirst.size() || blob < 0 ||
            static_cast<std::size_t>(blob) >= registeredFirst[camera].size()) {
            return;
        }
        const int entry = static_cast<int>(registrations.size());
        registrations.push_back({index, -1});
        if (registeredLast[camera][blob] < 0) {
            registeredFirst[camera][blob] = entry;
        } else {
            registrations[registeredLast[camera][blob]].next = entry;
        }
        registeredLast[camera][blob] = entry;
    };
    auto firstRegistered = [&](int camera, int blob) {
        if (camera < 0 || static_cast<std::size_t>(camera) >= registeredFirst.size() || blob < 0 ||
            static_cast<std::size_t>(blob) >= registeredFirst[camera].size()) {
            return -1;
        }
        return registeredFirst[camera][blob];
    };
    auto observationsOf = [&](int m) { return mergedObservations.data() + static_cast<std::size_t>(m) * cameraCount; };
    auto addObservation = [&](int m, int camera, int blob) {
        BlobRef* observations = observationsOf(m);
        int& count = merged[static_cast<std::size_t>(m)].observationCount;
        for (int k = 0; k < count; ++k) {
            if (observations[k].camera == camera) {
                return;
            }
        }
        observations[count++] = {camera, blob};
    };
    auto live = [this](int index) {
        while (merged[index].survivor != index) {
            index = merged[index].survivor;
        }
        return index;
    };

    // The merged points by x in buckets of at least kFuseWindow, for the
    // search of a point found by a pair with no blob in common; a bucket's
    // points are a list through bucketNext.
    float minX = std::numeric_limits<float>::infinity();
    float maxX = -std::numeric_limits<float>::infinity();
    std::size_t pairPoints = 0;
    for (const StereoPair* pair : sortedPairs) {
        for (const Point3D& p : pair->points) {
            minX = std::min(minX, p.position[0]);
            maxX = std::max(maxX, p.position[0]);
        }
        pairPoints += pair->points.size();
    }
    const double bucketWidth =
        maxX >= minX ? std::max(static_cast<double>(kFuseWindow), (static_cast<double>(maxX) - minX) / 4096.0) : 1.0;
    const int buckets = maxX >= minX ? static_cast<int>((static_cast<double>(maxX) - minX) / bucketWidth) + 1 : 1;
    bucketHead.assign(static_cast<std::size_t>(buckets), -1);
    bucketNext.clear();
    auto bucketOf = [&](float x) {
        const double b = std::floor((static_cast<double>(x) - minX) / bucketWidth);
        return static_cast<int>(std::clamp(b, 0.0, static_cast<double>(buckets - 1)));
    };
    merged.reserve(pairPoints);
    mergedObservations.reserve(pairPoints * cameraCount);

    std::vector<int>& near = nearScratch;
    for (const StereoPair* pair : sortedPairs) {
        const int ca = pair->cameraA->index;
        const int cb = pair->cameraB->index;
        for (const Point3D& p : pair->points) {
            // Merged points registered under either blob and near p, the first
            // one found first.
            near.clear();
            for (int entry : {firstRegistered(ca, p.blobA), firstRegistered(cb, p.blobB)}) {
                for (; entry >= 0; entry = registrations[entry].next) {
                    const int m = live(registrations[entry].merged);
                    if (std::find(near.begin(), near.end(), m) == near.end() &&
                        Distance(merged[m].point.position, p.position) < kMergeDistance) {
                        near.push_back(m);
                    }
                }
            }
            if (near.empty()) {
                // Pairs without a common camera (opposite cameras of a ring)
                // can find the same marker with no blob in common: the first
                // merged point that close, seen only by other cameras, is that marker.
                int first = -1;
                const float low = p.position[0] - kFuseWindow;
                const float high = p.position[0] + kFuseWindow;
                for (int b = bucketOf(low); b <= bucketOf(high); ++b) {
                    for (int m = bucketHead[static_cast<std::size_t>(b)]; m >= 0;
                         m = bucketNext[static_cast<std::size_t>(m)]) {
                        const float x = merged[m].point.position[0];
                        if (!(x >= low && x <= high) || (first >= 0 && m > first) || merged[m].survivor != m ||
                            Distance(merged[m].point.position, p.position) >= kFuseDistance) {
                            continue;
                        }
                        bool disjoint = true;
                        const BlobRef* observations = observationsOf(m);
                        for (int k = 0; k < merged[m].observationCount; ++k) {
                            disjoint = disjoint && observations[k].camera != ca && observations[k].camera != cb;
                        }
                        if (disjoint) {
                            first = m;
                        }
                    }
                }
                if (first >= 0) {
                    near.push_back(first);
                }
            }
            if (!near.empty()) {
                const int found = near.front();
                registerUnder(ca, p.blobA, found);
                registerUnder(cb, p.blobB, found);
                // The marker seen by a further pair: its cameras join the
                // re-triangulation (one blob per camera).
                addObservation(found, ca, p.blobA);
                addObservation(found, cb, p.blobB);
                // p joins two merged points that pairs without a common blob
                // found separately: they are one marker, so fuse them rather
                // than report it twice.
                for (std::size_t k = 1; k < near.size(); ++k) {
                    const int other = near[k];
                    for (int o = 0; o < merged[other].observationCount; ++o) {
                        const BlobRef seen = observationsOf(other)[o];
                        addObservation(found, seen.camera, seen.blob);
                    }
                    merged[other].survivor = found;
                }
                continue;
            }
            const int index = static_cast<int>(merged.size());
            registerUnder(ca, p.blobA, index);
            registerUnder(cb, p.blobB, index);
            merged.push_back({p, 0, index});
            mergedObservations.resize(mergedObservations.size() + cameraCount);
            addObservation(index, ca, p.blobA);
            addObservation(index, cb, p.blobB);
            const int b = bucketOf(p.position[0]);
            bucketNext.push_back(bucketHead[static_cast<std::size_t>(b)]);
            bucketHead[static_cast<std::size_t>(b)] = index;
        }
    }

    // Each live merged point re-triangulated from all its cameras, the points
    // side by side.
    survivors.clear();
    for (std::size_t k = 0; k < merged.size(); ++k) {
        if (merged[k].survivor == static_cast<int>(k)) {
            survivors.push_back(static_cast<int>(k));
        }
    }
    points.resize(survivors.size());
    world.resize(survivors.size());
    Mox::WorkerPool::RunRangesOn(frameWorkers, static_cast<int>(survivors.size()), [&](int begin, int end) {
        // Reused: every frame triangulates hundreds of points.
        thread_local std::vector<StereoGeometry::Observation> observations;
        thread_local std::vector<BlobRef> used;
        for (int s = begin; s < end; ++s) {
            const int index = survivors[static_cast<std::size_t>(s)];
            const MergedPoint& m = merged[static_cast<std::size_t>(index)];
            observations.clear();
            used.clear();
            const BlobRef* seen = observationsOf(index);
            for (int k = 0; k < m.observationCount; ++k) {
                const BlobRef& o = seen[k];
                const Camera& camera = *cameras[o.camera];
                if (o.blob < 0 || static_cast<std::size_t>(o.blob) >= camera.undistortedPositions.size()) {
                    continue;
                }
                StereoGeometry::Observation obs;
                obs.u = camera.undistortedPositions[o.blob][0];
                obs.v = camera.undistortedPositions[o.blob][1];
                obs.projection = projections[o.camera];
                observations.push_back(obs);
                used.push_back(o);
            }
            Point3D point = m.point;
            float inWorld[3];
            if (TriangulateConsistent(observations, used, inWorld)) {
                float p[3];
                Matrix::TransformPoint(inverseReference, inWorld, p);
                if (Finite3(p)) {
                    point.position = {p[0], p[1], p[2], 1.0f};
                }
            }
            points[static_cast<std::size_t>(s)] = point;
            WorldPoint& w = world[static_cast<std::size_t>(s)];
            w.position = worldOf(point);
            w.observations.assign(used.begin(), used.end());
        }
    });
}

void PointDetector::Predict()
{
    previousPoints = points;
    for (Point3D& p : previousPoints) {
        p.previousPosition = p.position;
        for (int k = 0; k < 3; ++k) {
            p.position[k] += p.displacement[k];
        }
        p.position[3] = 1.0f;
    }
}

void PointDetector::Link()
{
    timer.Start();
    if (!previousPoints.empty() && !points.empty()) {
        FrameCorrespondence correspondence(points, previousPoints, frameLinkParameters);
        correspondence.Compute(frameWorkers);
        const std::vector<int>& match = correspondence.Match();
        for (std::size_t i = 0; i < points.size() && i < match.size(); ++i) {
            const int j = match[i];
            if (j < 0) {
                continue;
            }
            Point3D& p = points[i];
            const Point3D& previous = previousPoints[j];
            p.linkIndex = j;
            p.id = previous.id;
            for (int k = 0; k < 3; ++k) {
                p.displacement[k] = p.position[k] - previous.previousPosition[k];
            }
            p.displacement[3] = 1.0f;
            p.age = previous.age + 1;
            int32_t counter = pointIdCounter.load();
            while (p.id > counter && !pointIdCounter.compare_exchange_weak(counter, p.id)) {
            }
        }
    }
    for (Point3D& p : points) {
        if (p.id == -1) {
            p.id = pointIdCounter.fetch_add(1) + 1;
        }
    }
    linkTime = timer.Elapsed();
}

bool PointDetector::Process(const std::vector<ExpectedPoint>& expectedPoints)
{
    // The step's loops follow each other closely; between steps the workers sleep.
    const Mox::WorkerPool::Hot hot(PairWorkers());
    // Without a new frame set the last frame's points stay as they are, so
    // links and ids survive a poll that comes before the next frame.
    if (!GrabFrame()) {
        return false;
    }
    if (frameLinking) {
        Predict();
    }
    Detect(expectedPoints);
    Merge();
    if (multiViewCheck) {
        if (!recovery) {
            recovery = std::make_unique<MultiViewRecovery>();
        }
        const std::size_t recovered =
            recovery->Run(cameras, sortedPairs, stereoParameters.epipolarError, inverseReference, points, world,
                          frameWorkers);
        // The cluster filter's rule holds for recovered markers too: one with
        // no other point within reach is dropped.
        if (clusterFilter && recovered > 0) {
            DropIsolated(points.size() - recovered);
        }
    }
    if (frameLinking) {
        Link();
    }
    return true;
}
