/*
 * Draws a small picture in three passes: each pixel takes the colour of the grid cell it falls in,
 * the markers are brightened on top, and the bitmap is encoded in memory. The grid is stretched
 * over the whole picture, whatever its column and row counts. A failing step returns an empty
 * string, and the FreeImage handles release themselves on those paths too.
 */
#include "service/CoveragePicture.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <FreeImage.h>

#include "core/CoverageGrid.h"

namespace {

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
struct MemoryDeleter {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};

constexpr int kScale = 4;
constexpr int kMaxSide = 16384;

// Red through amber to green as the share goes from 0 to 1; blue, green, red for FreeImage.
void CellColour(double share, std::uint8_t bgr[3])
{
    share = std::clamp(share, 0.0, 1.0);
    const double red = share < 0.5 ? 1.0 : 2.0 * (1.0 - share);
    const double green = share < 0.5 ? 2.0 * share : 1.0;
    // One marker is enough to lift a cell out of the dark shade: a share of 0 gives red 0.35 * 200
    // + 30 = 100, a share of 0.25 gives red 180 and green 75. No value exceeds 180, so the casts
    // fit a byte.
    const double brightness = share > 0.0 ? 0.75 : 0.35;
    bgr[0] = 24;
    bgr[1] = static_cast<std::uint8_t>(brightness * 200.0 * green);
    bgr[2] = static_cast<std::uint8_t>(brightness * 200.0 * red + 30.0);
}

}  // namespace

std::string CoveragePicture::Png(int imageWidth, int imageHeight, const CoverageGrid& grid,
                                 const std::vector<Eigen::Vector2f>& markers)
{
    if (imageWidth < kScale || imageHeight < kScale || imageWidth > kMaxSide || imageHeight > kMaxSide ||
        grid.Columns() < 1 || grid.Rows() < 1)
        return {};
    const int width = imageWidth / kScale, height = imageHeight / kScale;
    std::unique_ptr<FIBITMAP, BitmapDeleter> bitmap(FreeImage_Allocate(width, height, 24));
    if (!bitmap)
        return {};
    for (int y = 0; y < height; ++y) {
        // FreeImage stores the bottom row first; the picture's top row is image row 0.
        BYTE* line = FreeImage_GetScanLine(bitmap.get(), height - 1 - y);
        const int row = std::min(grid.Rows() - 1, y * grid.Rows() / height);
        for (int x = 0; x < width; ++x) {
            // With 10 columns over 320 pixels, x = 31 gives column 0 and x = 32 gives column 1;
            // there the remainder also drops below 10, which draws the dividing line.
            const int column = std::min(grid.Columns() - 1, x * grid.Columns() / width);
            std::uint8_t bgr[3];
            CellColour(static_cast<double>(grid.Counts()[static_cast<size_t>(row * grid.Columns() + column)]) / kWellCovered,
                       bgr);
            // Thin dark lines between the cells.
            const bool edge = (x * grid.Columns()) % width < grid.Columns() || (y * grid.Rows()) % height < grid.Rows();
            for (int k = 0; k < 3; ++k)
                line[3 * x + k] = edge ? static_cast<BYTE>(bgr[k] / 2) : bgr[k];
        }
    }
    for (const Eigen::Vector2f& m : markers) {
        const int x = static_cast<int>(m.x() / kScale), y = static_cast<int>(m.y() / kScale);
        if (x < 0 || y < 0 || x >= width || y >= height)
            continue;
        BYTE* pixel = FreeImage_GetScanLine(bitmap.get(), height - 1 - y) + 3 * x;
        // Markers in the same pixel add up, so the sum is capped: 24 goes to 114, 204 and then
        // 255.
        for (int k = 0; k < 3; ++k)
            pixel[k] = static_cast<BYTE>(std::min(255, pixel[k] + 90));
    }
    std::unique_ptr<FIMEMORY, MemoryDeleter> memory(FreeImage_OpenMemory(nullptr, 0));
    if (!memory || !FreeImage_SaveToMemory(FIF_PNG, bitmap.get(), memory.get(), 0))
        return {};
    // The bytes belong to the memory stream, so they are copied into the string before the stream
    // closes.
    BYTE* data = nullptr;
    DWORD length = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &length) || !data)
        return {};
    return std::string(reinterpret_cast<const char*>(data), length);
}
