#include "rest/ImageEventEncoder.h"

#include <cstdint>
#include <memory>
#include <sstream>

#include <FreeImage.h>
#include <Poco/Base64Encoder.h>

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

} // namespace

std::string EncodeImageJpeg(const unsigned char* bits, std::size_t size, int width, int height) {
    if (bits == nullptr || width <= 0 || height <= 0 ||
        size < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
        return {};
    }
    const std::int64_t scaledHeight =
        static_cast<std::int64_t>(height) * kImageEventWidth / width;
    if (scaledHeight < 1 || scaledHeight > 65535) {
        return {};
    }
    // The wrapper only reads the buffer (copy false), FreeImage's API just is not const.
    Bitmap source(FreeImage_ConvertFromRawBitsEx(FALSE, const_cast<BYTE*>(bits), FIT_BITMAP,
                                                 width, height, width, 8, 0, 0, 0, FALSE));
    if (!source) {
        return {};
    }
    Bitmap scaled(FreeImage_Rescale(source.get(), kImageEventWidth,
                                    static_cast<int>(scaledHeight), FILTER_BOX));
    if (!scaled) {
        return {};
    }
    Memory memory(FreeImage_OpenMemory(nullptr, 0));
    if (!memory || !FreeImage_SaveToMemory(FIF_JPEG, scaled.get(), memory.get(), 0)) {
        return {};
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &length) || data == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string EncodeImageEvent(const RawImageSet& images) {
    std::string event;
    for (const auto& buffer : images.buffers) {
        const std::string jpeg =
            EncodeImageJpeg(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(),
                            images.width, images.height);
        if (jpeg.empty()) {
            continue;
        }
        std::ostringstream base64;
        Poco::Base64Encoder encoder(base64);
        encoder.rdbuf()->setLineLength(0);
        encoder.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
        encoder.close();
        event += "data: ";
        event += base64.str();
        event += "\n";
    }
    return event;
}

} // namespace Kestrix
