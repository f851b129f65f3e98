#pragma once

#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

// The L-frame that sets the tracker's coordinate frame after a wand calibration: three or four
// markers at known positions in its own coordinates (metres). Lying on the floor it gives the
// origin (its corner), the floor plane and the axes: x along the long arm, y along the short
// one, z up. A value type; const use from any thread.
class LFrame {
public:
    static constexpr size_t kMinMarkers = 3;
    static constexpr size_t kMaxMarkers = 4;

    // Corner at the origin, markers 0.5 m along x and 0.3 m along y.
    LFrame();
    // False (and `error` says why) when the markers do not span a plane or two pairs of them
    // are the same distance apart (the markers could not be told apart).
    static bool FromMarkers(const std::vector<Eigen::Vector3d>& markers, LFrame& frame, std::string& error);

    const std::vector<Eigen::Vector3d>& Markers() const { return markers; }
    // True when one camera's blobs could show this frame: its marker count, spanning a
    // triangle (a wand's markers lie on a line).
    bool Shows(const std::vector<Eigen::Vector2d>& blobs) const;
    size_t MarkerCount() const { return markers.size(); }

    // The rigid transformation that carries measured marker positions (any order) onto the
    // frame's own markers, frameFromMeasured. False when no assignment of the measured points
    // fits within `toleranceMetres` (RMS); `rmsMetres` is the best fit's RMS residual.
    bool Fit(const std::vector<Eigen::Vector3d>& measured, double toleranceMetres, Eigen::Isometry3d& frameFromMeasured,
             double& rmsMetres) const;

private:
    std::vector<Eigen::Vector3d> markers;
};
