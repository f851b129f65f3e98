/*
 * Gives an image value semantics over the pixel array it owns: copies are deep, moves hand the
 * array over and leave the source at 0 x 0. PixelCount sizes each copy and returns 0 when the
 * array or a dimension is missing.
 */
#include "acquisition/GreyscaleImage.h"

#include <cstring>
#include <utility>

GreyscaleImage::GreyscaleImage(int32_t width, int32_t height) : width(width), height(height)
{
    if (width > 0 && height > 0)
        data = std::make_unique<uint8_t[]>(static_cast<size_t>(width) * static_cast<size_t>(height));
}

GreyscaleImage::GreyscaleImage(const GreyscaleImage& other) : width(other.width), height(other.height)
{
    if (other.data && other.PixelCount() > 0) {
        data = std::make_unique<uint8_t[]>(other.PixelCount());
        std::memcpy(data.get(), other.data.get(), other.PixelCount());
    }
}

GreyscaleImage::GreyscaleImage(GreyscaleImage&& other) noexcept
    : data(std::move(other.data)), width(other.width), height(other.height)
{
    // The move has emptied the source's array, so its dimensions must not describe pixels any
    // more.
    other.width = 0;
    other.height = 0;
}

GreyscaleImage& GreyscaleImage::operator=(const GreyscaleImage& other)
{
    if (this == &other)
        return *this;
    // An empty source still passes on its dimensions.
    if (!other.data || other.PixelCount() == 0) {
        data.reset();
        width = other.width;
        height = other.height;
        return *this;
    }
    if (!data || width != other.width || height != other.height)
        data = std::make_unique<uint8_t[]>(other.PixelCount());
    width = other.width;
    height = other.height;
    // PixelCount reads this object's members, so the new dimensions must be set first.
    std::memcpy(data.get(), other.data.get(), PixelCount());
    return *this;
}

GreyscaleImage& GreyscaleImage::operator=(GreyscaleImage&& other) noexcept
{
    if (this != &other) {
        data = std::move(other.data);
        width = other.width;
        height = other.height;
        other.width = 0;
        other.height = 0;
    }
    return *this;
}

GreyscaleImage::~GreyscaleImage() = default;

size_t GreyscaleImage::PixelCount() const
{
    if (!data || width <= 0 || height <= 0)
        return 0;
    // Widened before multiplying: 50000 x 50000 exceeds int32_t.
    return static_cast<size_t>(width) * static_cast<size_t>(height);
}
