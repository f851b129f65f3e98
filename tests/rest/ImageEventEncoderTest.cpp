#include <cstdint>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "rest/ImageEventEncoder.h"
#include "service/TrackerRecords.h"

namespace {

Kestrix::RawImageSet Set(int width, int height, std::vector<std::size_t> sizes) {
    Kestrix::RawImageSet images;
    images.width = width;
    images.height = height;
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> buffer(size);
        for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
        images.buffers.push_back(std::move(buffer));
    }
    return images;
}

std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ImageEventEncoder, WritesOneDataLinePerBufferWithoutLineBreaksInside) {
    const std::string event = Kestrix::EncodeImageEvent(Set(1280, 1024, {1280 * 1024, 1280 * 1024, 1280 * 1024}));
    EXPECT_EQ(CountOf(event, "data: "), 3u);
    EXPECT_EQ(CountOf(event, "\n"), 3u);  // one line end per picture, none inside the Base64
    EXPECT_EQ(event.back(), '\n');
    EXPECT_GT(event.size(), 3 * 1000u);
}

TEST(ImageEventEncoder, EmptyOrUnusableBuffersGiveNoPicture) {
    struct Case { const char* name; Kestrix::RawImageSet images; std::size_t pictures; };
    const Case cases[] = {
        {"empty set", Set(640, 480, {}), 0},
        {"buffer shorter than width x height", Set(640, 480, {640 * 479, 640 * 480}), 1},
        {"zero width", Set(0, 480, {100}), 0},
        {"negative height", Set(640, -1, {640}), 0},
        {"too flat to scale", Set(2048, 1, {2048}), 0},
        {"narrower than the picture is scaled up", Set(64, 48, {64 * 48}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CountOf(Kestrix::EncodeImageEvent(c.images), "data: "), c.pictures);
    }
}

TEST(ImageEventEncoder, JpegHasTheScaledSize) {
    const std::vector<std::uint8_t> pixels(1000 * 333, 128);
    const std::string jpeg = Kestrix::EncodeImageJpeg(pixels.data(), pixels.size(), 1000, 333);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(jpeg.data())),
                                            static_cast<DWORD>(jpeg.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(bitmap), 512u);
    EXPECT_EQ(FreeImage_GetHeight(bitmap), 170u);  // 333 * 512 / 1000, truncated
    FreeImage_Unload(bitmap);
    FreeImage_CloseMemory(memory);
}

} // namespace
