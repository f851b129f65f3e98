#pragma once

#include <array>
#include <cstddef>
#include <vector>

// Free geometry helpers of the tracking core. Pure; thread-safe.

// True when none of the 16 entries is NaN or infinite.
bool IsFinite(const float m[16]);
inline bool IsFinite(const std::array<float, 16>& m) { return IsFinite(m.data()); }

// True for fewer than 3 points, or when every point lies within 0.01 (metres)
// of the line through the first point and the point farthest from it.
bool IsCollinear(const std::vector<std::array<float, 3>>& points);
// The same over `count` points packed as x, y, z triples.
bool IsCollinear(const float* xyz, std::size_t count);

// Rotation R = Rx(a) · Ry(b) · Rz(c), angles in degrees, 3×3 row by row.
std::array<double, 9> EulerToRotation(double aDeg, double bDeg, double cDeg);

// Row-major pose from a translation and Euler angles in degrees (see above).
std::array<float, 16> PoseFromEuler(double tx, double ty, double tz,
                                    double aDeg, double bDeg, double cDeg);

// The angles (a, b, c) in degrees of the rotation part of a row-major pose:
// b = asin(m02); a and c from atan2 over cos b, or a = 0 and c from m10, m11
// when |cos b| <= 0.005 (gimbal lock). Negative angles get 360 added.
std::array<double, 3> EulerFromPose(const float pose[16]);
inline std::array<double, 3> EulerFromPose(const std::array<float, 16>& pose) { return EulerFromPose(pose.data()); }
