// Calibration files: any bytes read without harm; a model the detector accepts builds its
// undistortion map and undistorts blobs; what Write writes reads back to the same text.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "acquisition/CameraModel.h"
#include "fuzz/FuzzCheck.h"

namespace {

// A small camera keeps every map build quick; the code paths are those of any size.
constexpr int64_t kCameraWidth = 64;
constexpr int64_t kCameraHeight = 48;

bool ReadText(const std::string& text, CameraModel& model)
{
    // fmemopen cannot open an empty buffer.
    std::string buffer = text.empty() ? std::string(" ") : text;
    std::FILE* file = fmemopen(&buffer[0], buffer.size(), "rb");
    if (!file)
        return false;
    return CameraModel::Read(file, "fuzz.cam", model) == 1;  // closes the file
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CameraModel model;
    model.InitDefault(0);
    if (!ReadText(std::string(reinterpret_cast<const char*>(data), size), model))
        return 0;
    if (!CameraModel::Unusable(model, kCameraWidth, kCameraHeight).empty())
        return 0;

    if (!model.HasUndistortionMap())
        model.BuildUndistortionMap();
    FuzzCheck(model.HasUndistortionMap(), "a usable model gets a map");
    const float blobs[][2] = {{0.0f, 0.0f}, {31.5f, 23.25f}, {63.9f, 47.9f}, {-0.5f, 10.0f}, {1e9f, 1.0f}};
    for (const auto& blob : blobs) {
        float ux = 0.0f, uy = 0.0f;
        model.UndistortBlob(blob[0], blob[1], ux, uy);
    }

    const std::string written = CameraModel::Text(model);
    CameraModel again;
    again.InitDefault(0);
    FuzzCheck(ReadText(written, again), "a written calibration reads back");
    FuzzCheck(CameraModel::Text(again) == written, "a written calibration reads back to the same values");
    return 0;
}
