#include "acquisition/CameraModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/MoxMatrix.h"
#include "shell/FileHelpers.h"

namespace {

// Largest image side accepted from a calibration file; bounds the map allocation.
constexpr int32_t kMaxImageSide = 8192;
// Largest margin around the image of the forward grid, as a multiple of the image side.
constexpr int kMaxMarginFactor = 1;
// Smallest lens length or scale a calibration file can hold (it is written with six decimals).
constexpr float kMinLensValue = 1e-6f;

template <typename T>
void DistortNormalised(const float d[4], bool fisheye, T x, T y, T& xd, T& yd)
{
    const T r2 = x * x + y * y;
    if (!fisheye) {
        const T k1 = d[0], k2 = d[1], p1 = d[2], p2 = d[3];
        const T g = k1 * r2 + k2 * r2 * r2;
        xd = x + x * g + T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x);
        yd = y + y * g + p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y;
        return;
    }
    const T r = std::sqrt(r2);
    T s = T(1);
    if (r > T(1e-8)) {
        const T theta = std::atan(r);
        const T t2 = theta * theta;
        s = theta * (T(1) + t2 * (T(d[0]) + t2 * (T(d[1]) + t2 * (T(d[2]) + t2 * T(d[3]))))) / r;
    }
    xd = s * x;
    yd = s * y;
}

bool ReadFloats(FILE* f, float* out, int count)
{
    for (int i = 0; i < count; ++i)
        if (std::fscanf(f, "%f", &out[i]) != 1)
            return false;
    return true;
}

bool ValidLens(const CameraModel& m)
{
    auto positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    return positive(m.focalLength) && positive(m.pixelSize) && positive(m.scaleX) &&
           positive(m.scaleY) && std::isfinite(m.principalX) && std::isfinite(m.principalY);
}

// Decodes little-endian 32-bit floats whatever the host order.
float LittleEndianFloat(const unsigned char* b)
{
    uint32_t bits = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

} // namespace

CameraModel::CameraModel()
{
    UpdateDerived();
}

void CameraModel::InitDefault(int cameraIndex)
{
    *this = CameraModel();
    worldFromCamera[12] = (cameraIndex % 2 != 0) ? 0.1f : -0.1f;
    UpdateDerived();
}

void CameraModel::UpdateDerived()
{
    const float fx = scaleX * focalLength / pixelSize;
    const float fy = scaleY * focalLength / pixelSize;
    const float k[9] = {fx, 0.0f, 0.0f, 0.0f, fy, 0.0f, principalX, principalY, 1.0f};
    const float ki[9] = {1.0f / fx, 0.0f, 0.0f, 0.0f, 1.0f / fy, 0.0f,
                         -principalX / fx, -principalY / fy, 1.0f};
    std::memcpy(intrinsic, k, sizeof k);
    std::memcpy(inverseIntrinsic, ki, sizeof ki);
    mox_invert_mat44(worldFromCamera, cameraFromWorld);
}

void CameraModel::SetWorldFromCamera(const float pose[16])
{
    std::memcpy(worldFromCamera, pose, sizeof worldFromCamera);
    UpdateDerived();
}

int CameraModel::Read(const std::string& path, CameraModel& model)
{
    // Calibration files live in the data folder: no link is followed, no FIFO waited on.
    std::string reason;
    bool missing = false;
    FILE* f = Mox::OpenRegularFile(path, &reason, false, &missing);
    if (!f) {
        std::fprintf(stderr, "Error: Could not open camera file %s\n", path.c_str());
        if (!missing)
            std::fprintf(stderr, "Error: %s\n", reason.c_str());
        return 0;
    }
    return Read(f, path, model);
}

int CameraModel::Read(FILE* f, const std::string& path, CameraModel& model)
{
    auto fail = [&]() {
        std::fclose(f);
        std::fprintf(stderr, "Error: Could not read camera from file %s\n", path.c_str());
        return 0;
    };
    // A map from an earlier file belongs to another lens; the owner builds a new one.
    model.undistortionMap.clear();

    bool ok = std::fscanf(f, "%d %d", &model.width, &model.height) == 2;
    // Bounds the table sizes derived from the file.
    if (model.width <= 0 || model.height <= 0 || model.width > kMaxImageSide || model.height > kMaxImageSide)
        ok = false;
    ok = std::fscanf(f, "%f %f", &model.pixelSize, &model.focalLength) == 2 && ok;
    ok = std::fscanf(f, "%f %f", &model.scaleX, &model.scaleY) == 2 && ok;
    ok = std::fscanf(f, "%f %f", &model.principalX, &model.principalY) == 2 && ok;
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(model.worldFromCamera, identity, sizeof identity);
    ok = ReadFloats(f, &model.worldFromCamera[0], 3) && ok;
    ok = ReadFloats(f, &model.worldFromCamera[4], 3) && ok;
    ok = ReadFloats(f, &model.worldFromCamera[8], 3) && ok;
    ok = ReadFloats(f, &model.worldFromCamera[12], 3) && ok;
    ok = ReadFloats(f, model.distortion, 4) && ok;
    // Without positive lens lengths the intrinsics would be infinite.
    ok = ok && ValidLens(model);

    int flag = 0;
    model.fisheye = (std::fscanf(f, "%d", &flag) == 1 && flag != 0) ? 1 : 0;

    char word[15] = {};
    int count1 = 0, count2 = 0, elementSize = 0;
    if (std::fscanf(f, "%14s %d %d %d", word, &count1, &count2, &elementSize) == 4 &&
        std::strcmp(word, "DISTORTIONMAP") == 0) {
        for (int i = 0; i < 7; ++i) {
            int c = std::fgetc(f);
            if (c == '\n' || c == EOF)
                break;
        }
        // Only a table of exactly one 4-byte (x, y) pair per pixel is taken.
        const long long entries = static_cast<long long>(count1) * count2;
        if (!ok || count1 <= 0 || count2 <= 0 || elementSize != 4 ||
            entries != static_cast<long long>(model.width) * model.height)
            return fail();
        const size_t bytes = static_cast<size_t>(entries) * 2 * 4;
        // Checked before allocating: a short file must not cost a table-sized buffer.
        const long here = std::ftell(f);
        if (here < 0 || std::fseek(f, 0, SEEK_END) != 0)
            return fail();
        const long end = std::ftell(f);
        if (end < here || static_cast<size_t>(end - here) < bytes || std::fseek(f, here, SEEK_SET) != 0)
            return fail();
        std::vector<unsigned char> raw(bytes);
        if (std::fread(raw.data(), 1, bytes, f) != bytes)
            return fail();
        model.undistortionMap.resize(static_cast<size_t>(entries) * 2);
        for (size_t i = 0; i < model.undistortionMap.size(); ++i)
            model.undistortionMap[i] = LittleEndianFloat(&raw[i * 4]);
    }
    if (!ok)
        return fail();
    std::fclose(f);
    model.UpdateDerived();
    return 1;
}

std::string CameraModel::Text(const CameraModel& model)
{
    const float* w = model.worldFromCamera;
    const float* d = model.distortion;
    char line[512];
    std::string text;
    auto add = [&](int length) { text.append(line, static_cast<size_t>(std::clamp(length, 0, int(sizeof line) - 1))); };
    add(std::snprintf(line, sizeof line, "%d %d\n\n", model.width, model.height));
    add(std::snprintf(line, sizeof line, "%f %f\n\n", model.pixelSize, model.focalLength));
    add(std::snprintf(line, sizeof line, "%f %f\n\n", model.scaleX, model.scaleY));
    add(std::snprintf(line, sizeof line, "%f %f\n\n", model.principalX, model.principalY));
    add(std::snprintf(line, sizeof line, "%f %f %f\n", w[0], w[1], w[2]));
    add(std::snprintf(line, sizeof line, "%f %f %f\n", w[4], w[5], w[6]));
    add(std::snprintf(line, sizeof line, "%f %f %f\n\n", w[8], w[9], w[10]));
    add(std::snprintf(line, sizeof line, "%f %f %f\n\n", w[12], w[13], w[14]));
    add(std::snprintf(line, sizeof line, "%f %f %f %f\n\n", d[0], d[1], d[2], d[3]));
    add(std::snprintf(line, sizeof line, "%d\n", model.fisheye ? 1 : 0));
    return text;
}

int CameraModel::Write(const std::string& path, const CameraModel& model, std::string* error)
{
    // Through a temporary file: a crash never leaves a calibration half written.
    const std::string text = Text(model);
    if (Mox::SaveFile(path + ".tmp", path, text, error))
        return 1;
    std::fprintf(stderr, "Could not open file %s to write camera, writing to stderr\n", path.c_str());
    std::fputs(text.c_str(), stderr);
    return 0;
}

void CameraModel::Distort(float x, float y, float& xd, float& yd) const
{
    DistortNormalised<float>(distortion, fisheye != 0, x, y, xd, yd);
}

void CameraModel::DistortPixel(float ux, float uy, float& dx, float& dy) const
{
    const float u[2] = {ux, uy};
    float n[2];
    mox_mult_mat33vect2(inverseIntrinsic, u, n);
    float nd[2];
    Distort(n[0], n[1], nd[0], nd[1]);
    float p[2];
    mox_mult_mat33vect2(intrinsic, nd, p);
    dx = p[0];
    dy = p[1];
}

void CameraModel::ApproximateUndistortPixel(float dx, float dy, float& ux, float& uy) const
{
    const float d[2] = {dx, dy};
    float n[2];
    mox_mult_mat33vect2(inverseIntrinsic, d, n);
    const float r2 = n[0] * n[0] + n[1] * n[1];
    float s = 1.0f;
    if (!fisheye) {
        s = 1.0f - distortion[0] * r2 - distortion[1] * r2 * r2;
    } else {
        const float td = std::sqrt(r2);
        if (td > 1e-8f) {
            const float t2 = td * td;
            const float poly = 1.0f + t2 * (distortion[0] + t2 * (distortion[1] + t2 * (distortion[2] + t2 * distortion[3])));
            s = std::tan(td / poly) / td;
        }
    }
    const float nu[2] = {n[0] * s, n[1] * s};
    float p[2];
    mox_mult_mat33vect2(intrinsic, nu, p);
    // NaN fails both comparisons and is clamped to the lower bound.
    ux = (p[0] >= 0.0f) ? std::min(p[0], float(width - 1)) : 0.0f;
    uy = (p[1] >= 0.0f) ? std::min(p[1], float(height - 1)) : 0.0f;
}

bool CameraModel::Project(const float pointInWorld[3], float pixel[2]) const
{
    float c[3];
    mox_mult_mat44vect3(cameraFromWorld, pointInWorld, c);
    if (!(c[2] > 0.0f))
        return false;
    float nd[2];
    Distort(c[0] / c[2], c[1] / c[2], nd[0], nd[1]);
    mox_mult_mat33vect2(intrinsic, nd, pixel);
    return true;
}

std::string CameraModel::Unusable(const CameraModel& m, int64_t cameraWidth, int64_t cameraHeight)
{
    auto number = [](double v) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", v);
        return std::string(text);
    };
    if (m.width <= 0 || m.height <= 0 || m.width > kMaxImageSide || m.height > kMaxImageSide)
        return "image size " + std::to_string(m.width) + " x " + std::to_string(m.height) + " is not 1 to " +
               std::to_string(kMaxImageSide) + " pixels a side";
    // A larger table only costs time and memory; with a smaller one every blob beyond it is
    // dropped, and the camera contributes (almost) nothing while it counts as calibrated.
    if ((cameraWidth > 0 && m.width > cameraWidth) || (cameraHeight > 0 && m.height > cameraHeight))
        return "image size " + std::to_string(m.width) + " x " + std::to_string(m.height) + " is larger than the camera's " +
               std::to_string(cameraWidth) + " x " + std::to_string(cameraHeight);
    if ((cameraWidth > 0 && m.width < cameraWidth) || (cameraHeight > 0 && m.height < cameraHeight))
        return "image size " + std::to_string(m.width) + " x " + std::to_string(m.height) +
               " is smaller than the camera's " + std::to_string(cameraWidth) + " x " + std::to_string(cameraHeight);
    const struct {
        const char* name;
        float value;
    } lens[] = {{"focal length", m.focalLength}, {"pixel size", m.pixelSize}, {"x scale", m.scaleX}, {"y scale", m.scaleY}};
    // The file keeps six decimals: a smaller value would be written as 0 and never read back.
    for (const auto& entry : lens)
        if (!std::isfinite(entry.value) || !(entry.value >= kMinLensValue))
            return std::string(entry.name) + " " + number(entry.value) + " is not a positive number of at least 0.000001";
    if (!std::isfinite(m.principalX) || !std::isfinite(m.principalY) || !std::isfinite(m.focalLength / m.pixelSize))
        return "the principal point or the focal length in pixels is not a finite number";
    for (float v : m.distortion)
        if (!std::isfinite(v))
            return "a distortion coefficient is not a finite number";
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m.worldFromCamera[i]) || !std::isfinite(m.cameraFromWorld[i]))
            return "the pose is not a finite, invertible matrix";
    // The axes must form a rotation (calibration files hold six decimals).
    static const char* const kAxes[3] = {"x", "y", "z"};
    for (int c = 0; c < 3; ++c) {
        const float* axis = m.worldFromCamera + c * 4;
        const float squared = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
        if (!(std::fabs(squared - 1.0f) <= 0.01f))
            return std::string("the camera's ") + kAxes[c] + " axis has length " + number(std::sqrt(squared)) +
                   ", not 1";
    }
    return std::string();
}

bool CameraModel::HasUndistortionMap() const
{
    return width > 0 && height > 0 &&
           undistortionMap.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 2;
}

namespace {

// Double-precision forward mapping for the refinement of the map entries.
struct ForwardD {
    double fx, fy, cx, cy;
    const float* d;
    bool fisheye;
    void operator()(double ux, double uy, double& dx, double& dy) const
    {
        double xd, yd;
        DistortNormalised<double>(d, fisheye, (ux - cx) / fx, (uy - cy) / fy, xd, yd);
        dx = xd * fx + cx;
        dy = yd * fy + cy;
    }
};

// Newton iterations on the exact forward mapping: solves forward(u) = target.
// Returns false when it does not converge.
bool InvertForward(const ForwardD& forward, double tx, double ty, double& ux, double& uy)
{
    for (int it = 0; it < 20; ++it) {
        double px, py;
        forward(ux, uy, px, py);
        const double rx = tx - px, ry = ty - py;
        if (!std::isfinite(rx) || !std::isfinite(ry))
            return false;
        if (rx * rx + ry * ry < 1e-12)
            return true;
        const double h = 1e-3;
        double ax, ay, bx, by;
        forward(ux + h, uy, ax, ay);
        forward(ux, uy + h, bx, by);
        const double j00 = (ax - px) / h, j10 = (ay - py) / h;
        const double j01 = (bx - px) / h, j11 = (by - py) / h;
        const double det = j00 * j11 - j01 * j10;
        if (!(std::fabs(det) > 1e-12))
            return false;
        ux += (j11 * rx - j01 * ry) / det;
        uy += (-j10 * rx + j00 * ry) / det;
    }
    double px, py;
    forward(ux, uy, px, py);
    return (tx - px) * (tx - px) + (ty - py) * (ty - py) < 1e-8;
}

} // namespace

void CameraModel::BuildUndistortionMap()
{
    try {
        BuildMap();
    } catch (const std::bad_alloc&) {
        undistortionMap.clear();
        std::fprintf(stderr, "Error: not enough memory for the undistortion map of a %d x %d camera\n", width, height);
    }
}

void CameraModel::BuildMap()
{
    undistortionMap.clear();
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
        return;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const ForwardD forward{intrinsic[0], intrinsic[4], intrinsic[6], intrinsic[7], distortion, fisheye != 0};
    const bool validLens = std::isfinite(forward.fx) && std::isfinite(forward.fy) && forward.fx != 0.0 &&
                           forward.fy != 0.0 && std::isfinite(forward.cx) && std::isfinite(forward.cy);
    undistortionMap.resize(w * h * 2);
    if (!validLens) {
        std::fprintf(stderr, "Error: invalid camera intrinsics, undistortion map is the identity\n");
        for (size_t x = 0; x < w; ++x)
            for (size_t y = 0; y < h; ++y) {
                undistortionMap[(x * h + y) * 2] = float(x);
                undistortionMap[(x * h + y) * 2 + 1] = float(y);
            }
        return;
    }

    // Margins: the extended grid must hold the undistorted position of every image pixel.
    // With a monotonic lens the extremes lie on the border pixels, so those are solved exactly.
    double excessX = 0.0, excessY = 0.0;
    auto measure = [&](int px, int py) {
        float sx, sy;
        ApproximateUndistortPixel(float(px), float(py), sx, sy);
        double ux = sx, uy = sy;
        if (!InvertForward(forward, px, py, ux, uy))
            return;
        excessX = std::max({excessX, -ux, ux - (width - 1)});
        excessY = std::max({excessY, -uy, uy - (height - 1)});
    };
    for (int x = 0; x < width; ++x) {
        measure(x, 0);
        measure(x, height - 1);
    }
    for (int y = 0; y < height; ++y) {
        measure(0, y);
        measure(width - 1, y);
    }
    // A fixed 50-pixel fisheye margin is too small for wide lenses (the corners of a 6 mm lens
    // on a 1280 x 1024 sensor undistort 135 pixels outside), so it is only the minimum.
    const int minMargin = fisheye ? 50 : 5;
    // Capped before the conversion: a wild lens can put the excess beyond what an int holds.
    const double capX = double(kMaxMarginFactor) * width, capY = double(kMaxMarginFactor) * height;
    const int marginX = int(std::min(std::max(double(minMargin), std::ceil(std::min(excessX, capX)) + 5.0), capX));
    const int marginY = int(std::min(std::max(double(minMargin), std::ceil(std::min(excessY, capY)) + 5.0), capY));

    // Forward grid over the extended area, cell (gx, gy) = position (gx - marginX, gy - marginY).
    const int gw = width + 2 * marginX, gh = height + 2 * marginY;
    std::vector<float> grid(static_cast<size_t>(gw) * gh * 2);
    for (int gx = 0; gx < gw; ++gx)
        for (int gy = 0; gy < gh; ++gy) {
            float dx, dy;
            DistortPixel(float(gx - marginX), float(gy - marginY), dx, dy);
            float* g = &grid[(static_cast<size_t>(gx) * gh + gy) * 2];
            g[0] = dx;
            g[1] = dy;
        }
    auto cell = [&](int gx, int gy) { return &grid[(static_cast<size_t>(gx) * gh + gy) * 2]; };
    auto distance = [&](int gx, int gy, float i, float j) {
        const float* g = cell(gx, gy);
        const float ex = g[0] - i, ey = g[1] - j;
        const float d = std::sqrt(ex * ex + ey * ey);
        return std::isfinite(d) ? d : INFINITY;
    };

    const int maxSteps = gw + gh;
    // The descent starts at the approximate inverse for the first pixel of each column and
    // at the neighbouring pixel's cell after that: same minimum, a fraction of the steps.
    int columnStartX = -1, columnStartY = -1;
    for (int i = 0; i < width; ++i) {
        int cx = 0, cy = 0;
        for (int j = 0; j < height; ++j) {
            float sx, sy;
            if (j == 0) {
                ApproximateUndistortPixel(float(i), float(j), sx, sy);
                cx = std::clamp(int(std::lround(sx)) + marginX, 0, gw - 1);
                cy = std::clamp(int(std::lround(sy)) + marginY, 0, gh - 1);
                if (columnStartX >= 0 && distance(columnStartX, columnStartY, float(i), float(j)) <
                                             distance(cx, cy, float(i), float(j))) {
                    cx = columnStartX;
                    cy = columnStartY;
                }
            }
            float best = distance(cx, cy, float(i), float(j));
            // Greedy descent over the forward grid to the cell nearest the pixel.
            for (int step = 0; step < maxSteps; ++step) {
                static const int kDx[4] = {0, 0, -1, 1};
                static const int kDy[4] = {-1, 1, 0, 0};
                int bx = cx, by = cy;
                float bd = best;
                for (int n = 0; n < 4; ++n) {
                    const int nx = cx + kDx[n], ny = cy + kDy[n];
                    if (nx < 0 || ny < 0 || nx >= gw || ny >= gh)
                        continue;
                    const float d = distance(nx, ny, float(i), float(j));
                    if (d < bd - 1e-6f) {
                        bd = d;
                        bx = nx;
                        by = ny;
                    }
                }
                if (bx == cx && by == cy)
                    break;
                cx = bx;
                cy = by;
                best = bd;
            }
            if (j == 0) {
                columnStartX = cx;
                columnStartY = cy;
            }
            // Per-axis linear step towards the residual: fx, fy are signed offsets from the cell.
            const float* c = cell(cx, cy);
            float fx = 0.0f, fy = 0.0f;
            const float rx = float(i) - c[0], ry = float(j) - c[1];
            const int sxStep = rx > 0.0f ? 1 : -1, syStep = ry > 0.0f ? 1 : -1;
            if (rx != 0.0f && cx + sxStep >= 0 && cx + sxStep < gw) {
                const float diff = cell(cx + sxStep, cy)[0] - c[0];
                if (diff != 0.0f)
                    fx = sxStep * rx / diff;
            }
            if (ry != 0.0f && cy + syStep >= 0 && cy + syStep < gh) {
                const float diff = cell(cx, cy + syStep)[1] - c[1];
                if (diff != 0.0f)
                    fy = syStep * ry / diff;
            }
            double ux = double(cx - marginX) + fx;
            double uy = double(cy - marginY) + fy;
            // The per-axis step ignores the cross terms of the lens (up to a tenth of a
            // pixel near the corners); Newton on the exact mapping removes that error.
            double nx = ux, ny = uy;
            if (InvertForward(forward, i, j, nx, ny)) {
                ux = nx;
                uy = ny;
            }
            float* e = &undistortionMap[(static_cast<size_t>(i) * h + j) * 2];
            e[0] = float(ux);
            e[1] = float(uy);
        }
    }
}

void CameraModel::PrefetchBlob(float x, float y) const
{
    if (!HasUndistortionMap() || !(x >= 0.0f && x < float(width)) || !(y >= 0.0f && y < float(height)))
        return;
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    const int x1 = std::min(xi + 1, width - 1);
    const size_t h = static_cast<size_t>(height);
    __builtin_prefetch(&undistortionMap[(static_cast<size_t>(xi) * h + yi) * 2]);
    __builtin_prefetch(&undistortionMap[(static_cast<size_t>(x1) * h + yi) * 2]);
}

bool CameraModel::UndistortBlob(float x, float y, float& ux, float& uy) const
{
    ux = x;
    uy = y;
    // Integer parts truncate towards zero, so (-1, 0) still belongs to column or row 0.
    if (!HasUndistortionMap() || !(x > -1.0f && x < float(width)) || !(y > -1.0f && y < float(height)))
        return false;
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    if (xi < 0 || yi < 0 || xi >= width || yi >= height)
        return false;
    float ax = x - float(xi), ay = y - float(yi);
    if (!(ax > 0.0f) || xi + 1 >= width)
        ax = 0.0f;
    if (!(ay > 0.0f) || yi + 1 >= height)
        ay = 0.0f;
    const size_t h = static_cast<size_t>(height);
    const int x1 = ax > 0.0f ? xi + 1 : xi, y1 = ay > 0.0f ? yi + 1 : yi;
    const float* e00 = &undistortionMap[(static_cast<size_t>(xi) * h + yi) * 2];
    const float* e10 = &undistortionMap[(static_cast<size_t>(x1) * h + yi) * 2];
    const float* e01 = &undistortionMap[(static_cast<size_t>(xi) * h + y1) * 2];
    const float* e11 = &undistortionMap[(static_cast<size_t>(x1) * h + y1) * 2];
    for (int k = 0; k < 2; ++k) {
        const float top = e00[k] + ax * (e10[k] - e00[k]);
        const float bottom = e01[k] + ax * (e11[k] - e01[k]);
        (k == 0 ? ux : uy) = top + ay * (bottom - top);
    }
    return true;
}
