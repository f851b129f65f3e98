#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

// Linear (DLT) triangulation of one point in double precision from normalised image points
// (x/z, y/z) and the cameraFromWorld pose of each camera; each row pair is weighted by the
// point's depth estimate so that the residual approximates the image error. False for fewer
// than two views, a point behind a camera or a degenerate system. Pure; any thread.
bool TriangulateNormalised(const std::vector<Eigen::Isometry3d>& cameraFromWorld,
                           const std::vector<Eigen::Vector2d>& normalised, Eigen::Vector3d& point);
