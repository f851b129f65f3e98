#pragma once

#include <vector>

#include "acquisition/ICameraPlugin.h"

namespace Kestrix {

// Draws the picture a camera would take of its blobs: a dark background with every blob as
// a bright, edge-smoothed disk of its reported size. Stateless; thread-safe.
class SimImageRenderer {
public:
    static constexpr int kBackground = 12;

    // Resizes `image` to width x height when needed (reusing its pixels otherwise) and
    // draws `blobs` into it. `brightness` 0..1 scales the disk value (the exposure).
    static void Render(const std::vector<BlobRecord>& blobs, int width, int height, float brightness,
                       CameraImage& image);
};

} // namespace Kestrix
