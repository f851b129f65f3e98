/*
 * Checks the encoder that turns raw grey camera buffers into the picture lines of a server event,
 * from whole events down to single pixels and characters. Set builds image sets from sizes chosen
 * freely, and CountOf counts the pictures and line ends in the resulting text. The scaler is
 * compared with AreaMean, a slow double-precision version of the same averaging, and the Base64
 * writer with Poco's encoder. FreeImage decodes a finished JPEG again to read its real size.
 * Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <Poco/Base64Encoder.h>

#include "rest/ImageEventEncoder.h"
#include "service/TrackerRecords.h"

namespace {

// Buffer sizes are given apart from width and height, so a case can hold a buffer that doesn't fit
// its picture.
Kestrix::RawImageSet Set(int width, int height, std::vector<std::size_t> sizes) {
    Kestrix::RawImageSet images;
    images.width = width;
    images.height = height;
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> buffer(size);
        // The cast wraps modulo 256: byte 36 is 252 and byte 37 is 259 - 256 = 3. As 7 is odd, 256
        // different values pass before the pattern repeats.
        for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
        images.buffers.push_back(std::move(buffer));
    }
    return images;
}

// The search resumes one character after each hit, so overlapping hits would count too; neither
// "data: " nor a line end can overlap itself.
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
    // A loose lower bound: three lines with nothing after "data: " would pass the counts above but
    // not this.
    EXPECT_GT(event.size(), 3 * 1000u);
}

TEST(ImageEventEncoder, EmptyOrUnusableBuffersGiveNoPicture) {
    struct Case { const char* name; Kestrix::RawImageSet images; std::size_t pictures; };
    // A bad buffer is left out without dropping the others: 640 * 479 bytes are one row short, so
    // just the second buffer gives a picture. At 2048 x 1 the scaled height is 1 * 512 / 2048 = 0
    // rows, which leaves nothing to encode, while 64 x 48 grows to 512 x 384.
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
    // FF D8 is the marker that starts a JPEG. The casts matter where char is signed, since 0xFF
    // would then compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
    // FreeImage reads straight from the string's memory, so jpeg has to outlive the stream; the
    // const_cast is there because the function takes a non-const pointer.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(jpeg.data())),
                                            static_cast<DWORD>(jpeg.size()));
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(bitmap), 512u);
    EXPECT_EQ(FreeImage_GetHeight(bitmap), 170u);  // 333 * 512 / 1000, truncated
    FreeImage_Unload(bitmap);
    FreeImage_CloseMemory(memory);
}

// The mean of the source area each picture pixel covers, in double precision: the oracle of
// the fixed-point box filter.
double AreaMean(const std::vector<std::uint8_t>& pixels, int width, int height, int scaledHeight, int x, int y) {
    // The source area of one picture pixel, in source pixels. At width 1280, sx is 2.5, so picture
    // column 1 covers 2.5 to 5: half of source column 2 and the whole of columns 3 and 4.
    const double sx = static_cast<double>(width) / Kestrix::kImageEventWidth;
    const double sy = static_cast<double>(height) / scaledHeight;
    const double left = x * sx, right = (x + 1) * sx, top = y * sy, bottom = (y + 1) * sy;
    double sum = 0.0;
    // The height and width limits stop the loops at the last row and column even if rounding puts
    // bottom or right slightly past the edge.
    for (int r = static_cast<int>(top); r < height && r < bottom; ++r) {
        const double rowShare = std::min<double>(r + 1, bottom) - std::max<double>(r, top);
        for (int c = static_cast<int>(left); c < width && c < right; ++c) {
            const double share = rowShare * (std::min<double>(c + 1, right) - std::max<double>(c, left));
            sum += share * pixels[static_cast<std::size_t>(r) * width + c];
        }
    }
    // The shares add up to sx * sy, so dividing by it gives the mean. This also holds when scaling
    // up, where both factors are below 1.
    return sum / (sx * sy);
}

TEST(ImageEventEncoder, EveryScaledPixelIsTheMeanOfTheAreaItCovers) {
    // Rows are weighed in 1/256 (16-bit vector lanes): within a grey level where a picture pixel
    // takes up to four source rows, within two where it takes more.
    struct Case { const char* name; int width, height; double levels; };
    const Case cases[] = {
        {"the rig's 1280 x 1024", 1280, 1024, 1.0},
        {"640 x 480", 640, 480, 1.0},
        {"odd sizes", 1001, 777, 1.0},
        {"eight source rows and columns a pixel", 4096, 300, 2.0},
        {"narrower than the picture", 300, 200, 1.0},
    };
    std::mt19937 random(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Noise, hard-edged bright disks and a full-scale corner: the worst case for rounding.
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.width) * c.height);
        std::uniform_int_distribution<int> level(0, 255);
        // Dividing by 8 keeps the noise dark, at 0 to 31, so the disks and the corner at 255 form
        // steep edges.
        for (std::uint8_t& p : pixels) p = static_cast<std::uint8_t>(level(random) / 8);
        for (int m = 0; m < 20; ++m) {
            const int cx = level(random) * c.width / 256, cy = level(random) * c.height / 256;
            // Disks of radius 6 (6 * 6 = 36); the limits cut off those that reach over the border.
            for (int y = std::max(0, cy - 6); y < std::min(c.height, cy + 7); ++y)
                for (int x = std::max(0, cx - 6); x < std::min(c.width, cx + 7); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 36) pixels[static_cast<std::size_t>(y) * c.width + x] = 255;
        }
        for (int y = 0; y < c.height / 5; ++y)
            for (int x = 0; x < c.width / 5; ++x) pixels[static_cast<std::size_t>(y) * c.width + x] = 255;
        const int scaledHeight = Kestrix::ScaledEventHeight(c.width, c.height);
        // The height is truncated, as in 1024 * 512 / 1280 = 409.6, which gives 409. The rows
        // therefore cover slightly more source than the columns, and AreaMean needs this height to
        // get the same sy.
        ASSERT_EQ(scaledHeight, c.height * 512 / c.width);
        std::vector<std::uint8_t> scaled;
        Kestrix::ScaleToEventWidth(pixels.data(), c.width, c.height, scaled);
        ASSERT_EQ(scaled.size(), static_cast<std::size_t>(512) * scaledHeight);
        double worst = 0.0;
        for (int y = 0; y < scaledHeight; ++y) {
            for (int x = 0; x < 512; ++x) {
                const double expected = AreaMean(pixels, c.width, c.height, scaledHeight, x, y);
                // The largest deviation is kept and checked once per case, so a failure reports
                // the worst pixel and not thousands of them.
                worst = std::max(worst, std::abs(scaled[static_cast<std::size_t>(y) * 512 + x] - expected));
            }
        }
        EXPECT_LE(worst, c.levels);
        // A flat picture stays exactly flat.
        const std::vector<std::uint8_t> flat(pixels.size(), 201);
        // Reuses the filled output vector, so values left from the noisy picture would show. The
        // weights must add up exactly, or 201 would come out as 200 or 202.
        Kestrix::ScaleToEventWidth(flat.data(), c.width, c.height, scaled);
        EXPECT_TRUE(std::all_of(scaled.begin(), scaled.end(), [](std::uint8_t p) { return p == 201; }));
    }
}

TEST(ImageEventEncoder, Base64IsPocosEncoderWithoutLineBreaks) {
    std::mt19937 random(4);
    // Lengths 0 to 199 cover each remainder modulo 3, and so no padding, one "=" and two. The
    // longest gives 268 characters, well past the length at which Poco breaks lines by default.
    for (std::size_t length = 0; length < 200; ++length) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = static_cast<char>(random());
        std::ostringstream expected;
        Poco::Base64Encoder encoder(expected);
        // Zero turns Poco's line breaks off; a break inside the text would end the event's data
        // line early.
        encoder.rdbuf()->setLineLength(0);
        encoder.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // close writes the last incomplete group with its padding, so the expected text is
        // complete just after it.
        encoder.close();
        // The leading "x" shows that AppendBase64 adds to the text it is given and doesn't replace
        // it.
        std::string text = "x";
        Kestrix::AppendBase64(text, bytes);
        ASSERT_EQ(text, "x" + expected.str()) << "length " << length;
    }
}

} // namespace
