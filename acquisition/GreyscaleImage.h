#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// An 8-bit image of width x height pixels, row after row. Assignment reuses the pixel
// array when the dimensions are unchanged, so a long-lived image can be refreshed every
// frame without allocating. Not thread-safe; the owner serialises access.
class GreyscaleImage {
public:
    GreyscaleImage() = default;
    // Allocates (zero-filled) only when width x height is positive.
    GreyscaleImage(int32_t width, int32_t height);
    GreyscaleImage(const GreyscaleImage& other);
    GreyscaleImage(GreyscaleImage&& other) noexcept;
    GreyscaleImage& operator=(const GreyscaleImage& other);
    GreyscaleImage& operator=(GreyscaleImage&& other) noexcept;
    virtual ~GreyscaleImage();

    // Number of pixels the array holds (0 without an array).
    size_t PixelCount() const;
    bool HasPixels() const { return data != nullptr; }
    uint8_t* Pixels() { return data.get(); }
    const uint8_t* Pixels() const { return data.get(); }

    std::unique_ptr<uint8_t[]> data;
    int32_t width = 0;
    int32_t height = 0;
};
