/*
 * Checks matrices for non-finite entries, tests point sets for collinearity and converts between
 * Euler angles and row-major rotations. PoseFromEuler builds on EulerToRotation, and EulerFromPose
 * goes the other way, returning equivalent angles that need not be the ones put in. The
 * trigonometry runs in double and is narrowed to float only when a pose is stored.
 */
#include "core/Geometry.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

}  // namespace

bool IsFinite(const float m[16])
{
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m[i]))
            return false;
    return true;
}

bool IsCollinear(const float* xyz, std::size_t count)
{
    // Must come before point(1) is read; it also covers the null pointer that the vector overload
    // passes for an empty set.
    if (count < 3)
        return true;
    auto point = [xyz](std::size_t i) { return xyz + 3 * i; };
    const float* p0 = point(0);
    auto distance2 = [p0](const float* p) {
        const float dx = p[0] - p0[0], dy = p[1] - p0[1], dz = p[2] - p0[2];
        return dx * dx + dy * dy + dz * dz;
    };

    // The farthest from p0, the first of equal distances; the second point
    // when all coincide with p0.
    std::size_t farthest = 1;
    float farthest2 = distance2(point(1));
    for (std::size_t i = 2; i < count; ++i) {
        const float d2 = distance2(point(i));
        if (d2 > farthest2) {
            farthest2 = d2;
            farthest = i;
        }
    }
    const float* pf = point(farthest);
    const float length = std::sqrt(farthest2);
    // All points on p0: u would be 0/0 and every distance NaN, which the
    // comparison below reads as "not below 0.01"; a single spot is a
    // degenerate line, so report it collinear.
    if (length == 0.0f)
        return true;
    const float u[3] = {(pf[0] - p0[0]) / length, (pf[1] - p0[1]) / length, (pf[2] - p0[2]) / length};

    float largest = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        const float* p = point(i);
        const float d[3] = {p0[0] - p[0], p0[1] - p[1], p0[2] - p[2]};
        // The cross product of d with the unit vector u is as long as the point's distance from
        // the line. With p0 at the origin, u = (1, 0, 0) and p = (0.3, 0.02, 0) it is (0, 0,
        // 0.02), so the set is not collinear.
        const float cx = d[1] * u[2] - d[2] * u[1];
        const float cy = d[2] * u[0] - d[0] * u[2];
        const float cz = d[0] * u[1] - d[1] * u[0];
        largest = std::max(largest, std::sqrt(cx * cx + cy * cy + cz * cz));
    }
    return largest < 0.01f;
}

bool IsCollinear(const std::vector<std::array<float, 3>>& points)
{
    return IsCollinear(points.empty() ? nullptr : points.front().data(), points.size());
}

std::array<double, 9> EulerToRotation(double aDeg, double bDeg, double cDeg)
{
    const double a = aDeg * kDegToRad, b = bDeg * kDegToRad, c = cDeg * kDegToRad;
    const double ca = std::cos(a), sa = std::sin(a);
    const double cb = std::cos(b), sb = std::sin(b);
    const double cc = std::cos(c), sc = std::sin(c);
    // Rx(a) · Ry(b) · Rz(c) multiplied out.
    return {cb * cc,                 -cb * sc,                sb,
            sa * sb * cc + ca * sc,  -sa * sb * sc + ca * cc, -sa * cb,
            -ca * sb * cc + sa * sc, ca * sb * sc + sa * cc,  ca * cb};
}

std::array<float, 16> PoseFromEuler(double tx, double ty, double tz,
                                    double aDeg, double bDeg, double cDeg)
{
    const std::array<double, 9> r = EulerToRotation(aDeg, bDeg, cDeg);
    return {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]), static_cast<float>(tx),
            static_cast<float>(r[3]), static_cast<float>(r[4]), static_cast<float>(r[5]), static_cast<float>(ty),
            static_cast<float>(r[6]), static_cast<float>(r[7]), static_cast<float>(r[8]), static_cast<float>(tz),
            0.0f, 0.0f, 0.0f, 1.0f};
}

// Divides the entries by cos b to recover the sines and cosines of a and c. Because asin returns b
// within -90 to 90 degrees, a pose built from (0, 120, 0) comes back as the same rotation written
// (180, 60, 180).
std::array<double, 3> EulerFromPose(const float pose[16])
{
    auto m = [pose](int r, int c) { return static_cast<double>(pose[r * 4 + c]); };
    // Rounding can push m02 just past ±1, where asin has no value.
    const double b = std::asin(std::clamp(m(0, 2), -1.0, 1.0));
    const double cb = std::cos(b);
    double a, c;
    if (std::fabs(cb) > 0.005) {
        a = std::atan2(-m(1, 2) / cb, m(2, 2) / cb);
        c = std::atan2(-m(0, 1) / cb, m(0, 0) / cb);
    } else {
        // Near b = ±90 degrees a and c turn about the same axis, so only their combination is
        // known. Fixing a at 0 leaves sin c in m10 and cos c in m11: (10, 90, 20) comes back as
        // (0, 90, 30).
        a = 0.0;
        c = std::atan2(m(1, 0), m(1, 1));
    }
    std::array<double, 3> angles = {a * kRadToDeg, b * kRadToDeg, c * kRadToDeg};
    for (double& angle : angles)
        if (angle < 0.0)
            angle += 360.0;
    return angles;
}
