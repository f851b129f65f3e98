#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrix {

struct RawImageSet;

// Width of every picture of the raw-image stream; the height keeps the camera's aspect ratio.
constexpr int kImageEventWidth = 512;

// One raw-image event body: per buffer of the set, in order, "data: " + Base64 (no line
// breaks) of a 512-pixel-wide greyscale JPEG + "\n". The first buffer row becomes the bottom
// picture row. An empty set gives an empty text; a buffer smaller than width × height or of a
// size that cannot be scaled is left out. Thread-safe (no shared state).
std::string EncodeImageEvent(const RawImageSet& images);

// The event line of buffer `index` of the set ("data: " + Base64 + "\n"); empty when that
// buffer is left out. EncodeImageEvent is these lines in buffer order.
std::string EncodeImageLine(const RawImageSet& images, std::size_t index);

// The JPEG bytes of one 8-bit width × height buffer scaled to 512 pixels width (box filter);
// empty when the buffer is too small or the size cannot be scaled.
std::string EncodeImageJpeg(const unsigned char* bits, std::size_t size, int width, int height);

// The height of a picture scaled to 512 pixels width (truncated); 0 when the size cannot be
// scaled (not positive, or a height outside 1..65535).
int ScaledEventHeight(int width, int height);

// Scales an 8-bit width × height buffer (row by row) to 512 × ScaledEventHeight pixels, each
// the mean of the source area it covers (a box filter), in the same row order. Leaves scaled
// empty when the size cannot be scaled.
void ScaleToEventWidth(const unsigned char* bits, int width, int height, std::vector<std::uint8_t>& scaled);

// Baseline JPEG (the imaging library's default quality) of an 8-bit width × height picture whose
// first row is the bottom row; empty on failure.
std::string EncodeScaledJpeg(const std::uint8_t* pixels, int width, int height);

// Appends the standard Base64 text of bytes ("=" padding, no line breaks).
void AppendBase64(std::string& out, const std::string& bytes);

} // namespace Kestrix
