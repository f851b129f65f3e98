#pragma once

#include <cstddef>
#include <string>

namespace Kestrix {

struct RawImageSet;

// Width of every picture of the raw-image stream; the height keeps the camera's aspect ratio.
constexpr int kImageEventWidth = 512;

// One raw-image event body: per buffer of the set, in order, "data: " + Base64 (no line
// breaks) of a 512-pixel-wide greyscale JPEG + "\n". The first buffer row becomes the bottom
// picture row. An empty set gives an empty text; a buffer smaller than width × height or of a
// size that cannot be scaled is left out. Thread-safe (no shared state).
std::string EncodeImageEvent(const RawImageSet& images);

// The JPEG bytes of one 8-bit width × height buffer scaled to 512 pixels width (box filter);
// empty when the buffer is too small or the size cannot be scaled.
std::string EncodeImageJpeg(const unsigned char* bits, std::size_t size, int width, int height);

} // namespace Kestrix
