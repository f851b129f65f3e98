/*
 * Paints blobs as filled disks into an 8-bit grey image: it clears the picture to the background,
 * then visits the clipped bounding box of each blob and shades the pixels by how far the disk
 * covers them.
 */
#include "plugins/simcamera/SimImageRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Kestrix {

void SimImageRenderer::Render(const std::vector<BlobRecord>& blobs, int width, int height, float brightness,
                              CameraImage& image)
{
    if (image.width != width || image.height != height || !image.HasPixels())
        image = CameraImage(width, height);
    uint8_t* pixels = image.Pixels();
    std::memset(pixels, kBackground, static_cast<size_t>(width) * static_cast<size_t>(height));
    const float peak = kBackground + (255.0f - kBackground) * std::clamp(brightness, 0.0f, 1.0f);
    for (const BlobRecord& blob : blobs) {
        float radius = std::max(0.5f, 0.5f * blob.width);
        // The extra pixel leaves room for the soft edge. Clipping keeps the writes below inside
        // the buffer, and a blob wholly outside the picture gives an empty range.
        int x0 = std::max(0, static_cast<int>(std::floor(blob.x - radius - 1.0f)));
        int x1 = std::min(width - 1, static_cast<int>(std::ceil(blob.x + radius + 1.0f)));
        int y0 = std::max(0, static_cast<int>(std::floor(blob.y - radius - 1.0f)));
        int y1 = std::min(height - 1, static_cast<int>(std::ceil(blob.y + radius + 1.0f)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                // Pixel (x, y) is centred on integer coordinates, as the blob centres are.
                float distance = std::hypot(x - blob.x, y - blob.y);
                // For a radius of 2.5 the coverage is 1 up to distance 2, 0.5 at 2.5 and 0 from 3
                // on.
                float coverage = std::clamp(radius + 0.5f - distance, 0.0f, 1.0f);
                if (coverage <= 0.0f)
                    continue;
                uint8_t& p = pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
                float value = kBackground + (peak - kBackground) * coverage;
                // Taking the maximum keeps one disk's soft edge from darkening another where they
                // overlap, whatever the blob order.
                p = std::max(p, static_cast<uint8_t>(std::lround(value)));
            }
        }
    }
}

} // namespace Kestrix
