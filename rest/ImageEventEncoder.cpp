#include "rest/ImageEventEncoder.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <FreeImage.h>

#include "service/TrackerInterface.h"

namespace Kestrix {

namespace {

struct BitmapDeleter {
    void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
struct MemoryDeleter {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;
using Memory = std::unique_ptr<FIMEMORY, MemoryDeleter>;

// The source pixels one output pixel of a box filter covers and their shares of it, in
// 1/one: output j of n from m inputs covers [j m / n, (j + 1) m / n), and input i takes the part
// of [i, i + 1) inside it. Every output has `width` entries; those past its inputs weigh 0.
struct BoxTaps {
    std::vector<int> first;                  // per output: its first input
    std::vector<std::uint32_t> weights;      // per output, `width` entries from offset j * width
    int width = 0;

    BoxTaps(int inputs, int outputs, std::uint32_t one) {
        const std::int64_t m = inputs, n = outputs;
        width = static_cast<int>(std::min<std::int64_t>(m, (m + n - 1) / n + 1));
        first.resize(static_cast<std::size_t>(outputs));
        weights.assign(static_cast<std::size_t>(outputs) * static_cast<std::size_t>(width), 0);
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t begin = j * m, end = (j + 1) * m;  // in units of 1/n input pixel
            // The inputs [i0, i1), moved back where the last output's window would pass the end.
            const std::int64_t i0 = std::min(begin / n, m - width), i1 = (end + n - 1) / n;
            first[static_cast<std::size_t>(j)] = static_cast<int>(i0);
            std::uint32_t* w = &weights[static_cast<std::size_t>(j) * static_cast<std::size_t>(width)];
            std::int64_t sum = 0;
            std::int64_t largest = begin / n - i0;
            for (std::int64_t i = begin / n; i < i1; ++i) {
                const std::int64_t overlap = std::min((i + 1) * n, end) - std::max(i * n, begin);
                const std::int64_t share = (overlap * one + m / 2) / m;
                w[i - i0] = static_cast<std::uint32_t>(share);
                sum += share;
                if (share > w[largest]) largest = i - i0;
            }
            // Rounding must not change the brightness: the shares add up to one exactly.
            w[largest] = static_cast<std::uint32_t>(static_cast<std::int64_t>(w[largest]) + one - sum);
        }
    }
};

} // namespace

int ScaledEventHeight(int width, int height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const std::int64_t scaled = static_cast<std::int64_t>(height) * kImageEventWidth / width;
    return scaled >= 1 && scaled <= 65535 ? static_cast<int>(scaled) : 0;
}

namespace {

// out[x] (+)= the weighted sum of four source rows at x, the weights in 1/256 so the sum is the
// 8.8 fixed-point value; 16-bit lanes in blocks of 16 pixels with a fixed inner count, which
// the compiler turns into vector code.
void SumRows(const unsigned char* const* source, const std::uint16_t* weight, int width, bool add,
             std::uint16_t* out) {
    const unsigned char* a = source[0];
    const unsigned char* b = source[1];
    const unsigned char* c = source[2];
    const unsigned char* d = source[3];
    const std::uint16_t wa = weight[0], wb = weight[1], wc = weight[2], wd = weight[3];
    const std::uint16_t keep = add ? 0xFFFF : 0;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        for (int i = 0; i < 16; ++i) {
            out[x + i] = static_cast<std::uint16_t>((out[x + i] & keep) + wa * a[x + i] + wb * b[x + i] +
                                                    wc * c[x + i] + wd * d[x + i]);
        }
    }
    for (; x < width; ++x) {
        out[x] = static_cast<std::uint16_t>((out[x] & keep) + wa * a[x] + wb * b[x] + wc * c[x] + wd * d[x]);
    }
}

template <int Taps>
void SumColumnsOf(const BoxTaps& columns, const std::uint16_t* in, std::uint8_t* out) {
    const int taps = Taps > 0 ? Taps : columns.width;
    const std::uint32_t* w = columns.weights.data();
    for (int x = 0; x < kImageEventWidth; ++x, w += taps) {
        const std::uint16_t* from = in + columns.first[static_cast<std::size_t>(x)];
        std::uint32_t value = 0;
        for (int k = 0; k < taps; ++k) value += w[k] * from[k];
        out[x] = static_cast<std::uint8_t>((value + (1u << 21)) >> 22);
    }
}

// out[x] = the columns' weighted sum of an 8.8 fixed-point row, rounded to 8 bits. The usual
// camera widths (about 2 to 3 times the picture width) take 4 inputs per output, unrolled.
void SumColumns(const BoxTaps& columns, const std::uint16_t* in, std::uint8_t* out) {
    switch (columns.width) {
    case 3: SumColumnsOf<3>(columns, in, out); break;
    case 4: SumColumnsOf<4>(columns, in, out); break;
    default: SumColumnsOf<0>(columns, in, out); break;
    }
}

} // namespace

void ScaleToEventWidth(const unsigned char* bits, int width, int height, std::vector<std::uint8_t>& scaled) {
    const int scaledHeight = ScaledEventHeight(width, height);
    if (bits == nullptr || scaledHeight == 0) {
        scaled.clear();
        return;
    }
    // Rows in 1/256 (a pixel times its weight stays within 16 bits), columns in 1/2^14.
    const BoxTaps rows(height, scaledHeight, 256);
    const BoxTaps columns(width, kImageEventWidth, 1u << 14);
    scaled.resize(static_cast<std::size_t>(kImageEventWidth) * static_cast<std::size_t>(scaledHeight));
    // Rows first, over whole source rows, into a row of 8.8 fixed point, four source rows at a
    // time; then the columns of that row.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width));
    for (int y = 0; y < scaledHeight; ++y) {
        const int first = rows.first[static_cast<std::size_t>(y)];
        const std::uint32_t* weight = &rows.weights[static_cast<std::size_t>(y) * static_cast<std::size_t>(rows.width)];
        for (int k = 0; k < rows.width; k += 4) {
            const unsigned char* source[4];
            std::uint16_t w[4];
            for (int i = 0; i < 4; ++i) {
                // Past the window: row `first` with no weight.
                const bool inside = k + i < rows.width;
                source[i] = bits + static_cast<std::size_t>(inside ? first + k + i : first) * static_cast<std::size_t>(width);
                w[i] = static_cast<std::uint16_t>(inside ? weight[k + i] : 0);
            }
            SumRows(source, w, width, k > 0, row.data());
        }
        SumColumns(columns, row.data(), &scaled[static_cast<std::size_t>(y) * kImageEventWidth]);
    }
}

std::string EncodeScaledJpeg(const std::uint8_t* pixels, int width, int height) {
    // The wrapper only reads the pixels (copy false); FreeImage's API just is not const.
    Bitmap picture(FreeImage_ConvertFromRawBitsEx(FALSE, const_cast<BYTE*>(pixels), FIT_BITMAP, width, height,
                                                  width, 8, 0, 0, 0, FALSE));
    if (!picture) {
        return {};
    }
    Memory memory(FreeImage_OpenMemory(nullptr, 0));
    if (!memory || !FreeImage_SaveToMemory(FIF_JPEG, picture.get(), memory.get(), 0)) {
        return {};
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &length) || data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string EncodeImageJpeg(const unsigned char* bits, std::size_t size, int width, int height) {
    if (bits == nullptr || width <= 0 || height <= 0 ||
        size < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        return {};
    }
    std::vector<std::uint8_t> scaled;
    ScaleToEventWidth(bits, width, height, scaled);
    if (scaled.empty()) {
        return {};
    }
    return EncodeScaledJpeg(scaled.data(), kImageEventWidth, ScaledEventHeight(width, height));
}

void AppendBase64(std::string& out, const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* at = &out[start];
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *at++ = kAlphabet[(group >> 18) & 63];
        *at++ = kAlphabet[(group >> 12) & 63];
        *at++ = kAlphabet[(group >> 6) & 63];
        *at++ = kAlphabet[group & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (two ? std::uint32_t{in[i + 1]} << 8 : 0u);
        *at++ = kAlphabet[(group >> 18) & 63];
        *at++ = kAlphabet[(group >> 12) & 63];
        *at++ = two ? kAlphabet[(group >> 6) & 63] : '=';
        *at++ = '=';
    }
}

std::string EncodeImageLine(const RawImageSet& images, std::size_t index) {
    const auto& buffer = images.buffers.at(index);
    const std::string jpeg = EncodeImageJpeg(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(),
                                             images.width, images.height);
    if (jpeg.empty()) {
        return {};
    }
    std::string line;
    line.reserve(8 + (jpeg.size() + 2) / 3 * 4);
    line += "data: ";
    AppendBase64(line, jpeg);
    line += "\n";
    return line;
}

std::string EncodeImageEvent(const RawImageSet& images) {
    std::string event;
    for (std::size_t i = 0; i < images.buffers.size(); ++i) {
        event += EncodeImageLine(images, i);
    }
    return event;
}

} // namespace Kestrix
