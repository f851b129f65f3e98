#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One camera: pinhole model with lens distortion, its pose in tracker coordinates and the
// per-pixel undistortion table. Lens lengths in millimetres, pose in metres, image
// quantities in pixels. Matrices are column-major (element = column x rows + row) and act
// on column vectors; elements 12, 13, 14 of a pose are its translation.
// A value type; not thread-safe. After the map is built, const use from several threads is safe.
class CameraModel {
public:
    float focalLength = 3.5f;
    float pixelSize = 0.006f;
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float principalX = 320.0f;
    float principalY = 240.0f;
    int32_t width = 640;
    int32_t height = 480;
    float cameraFromWorld[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float worldFromCamera[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float intrinsic[9] = {};
    float inverseIntrinsic[9] = {};
    // Radial-tangential: k1, k2, p1, p2. Fisheye: k1..k4.
    float distortion[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint8_t fisheye = 0;
    // Empty, or width x height entries of (x, y); entry index = x * height + y; each entry is
    // the undistorted position of that pixel.
    std::vector<float> undistortionMap;

    CameraModel();

    // The defaults; the pose is the identity shifted by +0.1 m in x for an odd index and
    // -0.1 m for an even one. Drops any undistortion map.
    void InitDefault(int cameraIndex);

    // Reads a calibration file; 1 on success, 0 on failure (one line on standard error).
    // Only a regular file that is not a link is read. A failed read leaves the fields parsed
    // so far in the model.
    static int Read(const std::string& path, CameraModel& model);
    // The same from an open stream, which it closes; path only names it in messages.
    static int Read(std::FILE* file, const std::string& path, CameraModel& model);
    // Writes rows 1-10 of the calibration format (never the map) atomically through
    // path + ".tmp". 1 when written; 0 when not (the text then goes to standard error, and
    // *error names the file and the system's reason).
    static int Write(const std::string& path, const CameraModel& model, std::string* error = nullptr);
    // Rows 1-10 as Write writes them.
    static std::string Text(const CameraModel& model);

    // Why a model that Read accepted cannot serve a camera (a size other than the camera's image,
    // lens values that are not positive, axes that are not of unit length...), naming the
    // value; empty when it can. cameraWidth and cameraHeight are the camera's image size, 0 when
    // unknown. The one check of the calibration upload and the calibration load.
    static std::string Unusable(const CameraModel& model, int64_t cameraWidth = 0, int64_t cameraHeight = 0);

    // Recomputes cameraFromWorld, intrinsic and inverseIntrinsic from the other fields.
    void UpdateDerived();
    // Sets the pose from a column-major 4x4 matrix and updates the derived values.
    void SetWorldFromCamera(const float pose[16]);

    // Lens distortion of a normalised image point.
    void Distort(float x, float y, float& xd, float& yd) const;
    // Undistorted pixel -> distorted (observed) pixel.
    void DistortPixel(float ux, float uy, float& dx, float& dy) const;
    // Closed-form start value of the inverse of DistortPixel, clamped to the image.
    void ApproximateUndistortPixel(float dx, float dy, float& ux, float& uy) const;
    // Tracker-coordinate point (metres) -> observed pixel; false when it is not in front
    // of the camera. Uses the same lens model as the undistortion map.
    bool Project(const float pointInWorld[3], float pixel[2]) const;

    bool HasUndistortionMap() const;
    // Computes the map from the lens model (replacing any map held). Leaves no map, with one
    // line on standard error, when memory runs out.
    void BuildUndistortionMap();
    // Observed blob centre -> undistorted position by bilinear interpolation of the map.
    // Returns false (and leaves ux, uy = x, y) when the position is outside the image or no
    // map exists.
    bool UndistortBlob(float x, float y, float& ux, float& uy) const;
    // Starts loading the map entries that UndistortBlob(x, y) reads; nothing else. A loop
    // over many blobs asks for a later blob's entries first, so that the reads of several
    // blobs overlap instead of waiting one after another.
    void PrefetchBlob(float x, float y) const;

private:
    void BuildMap();
};
