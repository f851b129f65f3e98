#pragma once

#include <vector>

#include <Eigen/Core>

#include "acquisition/CameraModel.h"

// The rectified frame of one camera pair: homographies that carry undistorted
// pixels of camera A (left, side 0) and B (right, side 1) onto common image
// rows, and triangulation into tracker coordinates (metres). Rectified
// positions are pixels relative to the rectified principal point (0, 0).
// Built once per pair; const use is thread-safe and allocation-free.
class StereoGeometry {
public:
    // A camera observation for linear triangulation: undistorted pixel and the
    // camera's 3×4 projection matrix.
    struct Observation {
        double u = 0.0;
        double v = 0.0;
        Eigen::Matrix<double, 3, 4> projection = Eigen::Matrix<double, 3, 4>::Zero();
    };

    // An invalid geometry: rectifies to NaN and triangulates nothing.
    StereoGeometry();
    // Builds the undistortion maps of both models first when A has none.
    StereoGeometry(CameraModel& a, CameraModel& b);

    // False when the cameras coincide, A looks along the baseline, or a lens
    // or pose value makes a homography singular or not finite.
    bool IsValid() const { return valid; }

    // side 0: left homography, 1: right homography. NaN when invalid.
    void Rectify(const float point[2], int side, float out[2]) const;
    // Rectified -> undistorted pixel, the inverse homographies.
    void Unrectify(const float point[2], int side, float out[2]) const;

    // Triangulates a matched pair of rectified positions into tracker
    // coordinates. False (out untouched) for zero disparity, an invalid
    // geometry or a result that is not finite.
    bool Triangulate(const float left[2], const float right[2], float out[3]) const;

    // Linear (DLT) triangulation from two or more observations by the smallest
    // right singular vector. False for fewer than two observations, values
    // that are not finite or a point at infinity.
    static bool TriangulateLinear(const std::vector<Observation>& observations, float out[3]);

    // P = K · cameraFromWorld from the model's intrinsic values.
    static Eigen::Matrix<double, 3, 4> ProjectionMatrix(const CameraModel& model);

    float FocalLength() const { return focalLength; }
    float Baseline() const { return baseline; }
    float PixelSize() const { return pixelSize; }
    // Rectified focal length in pixels.
    float RectifiedFocal() const { return rectifiedFocal; }
    const CameraModel& LeftRectified() const { return leftRectified; }
    const CameraModel& RightRectified() const { return rightRectified; }
    // Column-major 3×3.
    const float* Homography(int side) const { return side == 0 ? leftHomography : rightHomography; }
    const float* InverseHomography(int side) const { return side == 0 ? leftInverse : rightInverse; }

private:
    void BuildHomography(const CameraModel& camera, const float axes[3][3], float out[9]) const;

    float focalLength = 0.0f;
    float baseline = 0.0f;
    float pixelSize = 0.0f;
    float rectifiedFocal = 0.0f;
    CameraModel leftRectified;
    CameraModel rightRectified;
    float leftHomography[9] = {};
    float rightHomography[9] = {};
    float leftInverse[9] = {};
    float rightInverse[9] = {};
    bool valid = false;
};
