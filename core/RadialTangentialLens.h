#pragma once

#include <array>

#include <Eigen/Core>

class CameraModel;

// The radial-tangential lens of the calibration file in double precision, as the wand
// calibration solves it: parameters f (pixels), cx, cy, k1, k2, p1, p2; the file's scaleX and
// scaleY stay fixed. Project is a template so that the bundle adjustment can differentiate it.
// A value type; const use from any thread.
class RadialTangentialLens {
public:
    static constexpr int kParameterCount = 7;
    using Parameters = std::array<double, kParameterCount>;

    RadialTangentialLens() = default;
    // Takes the lens of a calibration file (a fisheye model starts without distortion).
    explicit RadialTangentialLens(const CameraModel& model);

    // Normalised image point (x/z, y/z) -> observed pixel.
    template <typename T>
    static void Project(const T* p, double scaleX, double scaleY, const T& x, const T& y, T& u, T& v)
    {
        const T r2 = x * x + y * y;
        const T g = p[3] * r2 + p[4] * r2 * r2;
        const T xd = x + x * g + T(2.0) * p[5] * x * y + p[6] * (r2 + T(2.0) * x * x);
        const T yd = y + y * g + p[5] * (r2 + T(2.0) * y * y) + T(2.0) * p[6] * x * y;
        u = T(scaleX) * p[0] * xd + p[1];
        v = T(scaleY) * p[0] * yd + p[2];
    }

    Eigen::Vector2d Project(const Eigen::Vector2d& normalised) const;
    // Observed pixel -> normalised image point, by fixed-point iteration on Project.
    Eigen::Vector2d Normalise(const Eigen::Vector2d& pixel) const;
    // Writes the lens into a camera model (focal length in millimetres through its pixel size).
    void WriteTo(CameraModel& model) const;

    Parameters parameters{};
    double scaleX = 1.0;
    double scaleY = 1.0;
};
