#pragma once

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "acquisition/CameraModel.h"
#include "acquisition/PointDetector.h"
#include "acquisition/StereoGeometry.h"

// The best point a detector could make of a marker: its true blobs, found by
// projecting the marker's true position, triangulated from every calibrated
// camera that sees it. Shared by the evaluation tools that run the simulated rig.
namespace simeval {

// A blob within this many pixels of a marker's projection is its image.
constexpr double kOracleBlobPx = 2.0;

// cameras[c] with calibrated[c]; blobs and undistorted are the frame's per
// camera. NaN when fewer than two cameras see the marker. With noiseFree the
// same cameras' observations are the marker's exact projections instead,
// undistorted through the camera's map as the detector undistorts a blob: the
// point without blob noise, which only the map and rounding keep off the truth.
inline Eigen::Vector3d TrueBlobPoint(const std::vector<CameraModel>& cameras, const std::vector<bool>& calibrated,
                                     const std::vector<std::vector<PointDetector::Position2>>& blobs,
                                     const std::vector<std::vector<PointDetector::Position2>>& undistorted,
                                     const Eigen::Vector3d& truth, bool noiseFree = false)
{
    std::vector<StereoGeometry::Observation> observations;
    const float world[3] = {static_cast<float>(truth.x()), static_cast<float>(truth.y()),
                            static_cast<float>(truth.z())};
    for (std::size_t c = 0; c < cameras.size() && c < blobs.size() && c < undistorted.size(); ++c) {
        float px[2];
        if (!calibrated[c] || !cameras[c].Project(world, px)) {
            continue;
        }
        int nearest = -1;
        double best = kOracleBlobPx;
        for (std::size_t b = 0; b < blobs[c].size(); ++b) {
            const double d = std::hypot(blobs[c][b][0] - px[0], blobs[c][b][1] - px[1]);
            if (d < best) {
                best = d;
                nearest = static_cast<int>(b);
            }
        }
        if (nearest < 0 || !std::isfinite(undistorted[c][nearest][0])) {
            continue;
        }
        StereoGeometry::Observation o;
        o.u = undistorted[c][nearest][0];
        o.v = undistorted[c][nearest][1];
        if (noiseFree) {
            float u = 0.0f, v = 0.0f;
            if (!cameras[c].UndistortBlob(px[0], px[1], u, v)) {
                continue;
            }
            o.u = u;
            o.v = v;
        }
        o.projection = StereoGeometry::ProjectionMatrix(cameras[c]);
        observations.push_back(o);
    }
    float p[3];
    if (!StereoGeometry::TriangulateLinear(observations, p)) {
        return Eigen::Vector3d::Constant(NAN);
    }
    return {p[0], p[1], p[2]};
}

}  // namespace simeval
