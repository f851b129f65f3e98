/*
 * Checks who owns the pixel memory of the image types: when it is allocated, when assignment keeps
 * the existing block, and what a move leaves behind. The camera image adds metadata that has to
 * travel with the pixels.
 */
#include "acquisition/GreyscaleImage.h"

#include <cstring>

#include <gtest/gtest.h>

#include "acquisition/CameraImage.h"

TEST(GreyscaleImage, AllocatesOnlyForANonEmptySize)
{
    EXPECT_FALSE(GreyscaleImage(0, 480).HasPixels());
    EXPECT_FALSE(GreyscaleImage(-3, 480).HasPixels());
    GreyscaleImage image(4, 3);
    // The last pixel is read below, so the test must stop here if nothing was allocated.
    ASSERT_TRUE(image.HasPixels());
    EXPECT_EQ(image.PixelCount(), 12u);
    EXPECT_EQ(image.Pixels()[11], 0);
}

TEST(GreyscaleImage, AssignmentReusesThePixelsOnlyForEqualSizes)
{
    GreyscaleImage source(4, 3);
    for (int i = 0; i < 12; ++i)
        source.Pixels()[i] = static_cast<uint8_t>(i * 7);
    GreyscaleImage target(4, 3);
    // The address is remembered because equal sizes must copy into the existing block; a changed
    // address would mean a new allocation.
    const uint8_t* before = target.Pixels();
    target = source;
    EXPECT_EQ(target.Pixels(), before);
    EXPECT_EQ(std::memcmp(target.Pixels(), source.Pixels(), 12), 0);
    // Equal contents at different addresses show a deep copy.
    EXPECT_NE(target.Pixels(), source.Pixels());

    GreyscaleImage larger(8, 6);
    // Index 47 is the last of 8 * 6 pixels, so it is lost if the copy still used the old count of
    // 12.
    larger.Pixels()[47] = 200;
    target = larger;
    EXPECT_EQ(target.width, 8);
    EXPECT_EQ(target.PixelCount(), 48u);
    EXPECT_EQ(target.Pixels()[47], 200);

    // Assigning an empty image releases the pixels and brings the count back to 0.
    target = GreyscaleImage();
    EXPECT_FALSE(target.HasPixels());
    EXPECT_EQ(target.PixelCount(), 0u);
}

TEST(CameraImage, CopiesPixelsAndMetadata)
{
    CameraImage image(2, 2);
    image.Pixels()[3] = 9;
    image.sourceIndex = 2;
    // The number does not fit in 32 bits, so a narrowing copy would change it.
    image.frameNumber = 1234567890123LL;
    image.exposureMicroseconds = 8000;
    image.timestamp = 12.5;
    // A new image carries -1 as its time, which no copied value here equals.
    EXPECT_EQ(CameraImage().timestamp, -1.0);

    CameraImage copy;
    copy = image;
    EXPECT_EQ(copy.Pixels()[3], 9);
    EXPECT_EQ(copy.sourceIndex, 2);
    EXPECT_EQ(copy.frameNumber, 1234567890123LL);
    EXPECT_EQ(copy.exposureMicroseconds, 8000);
    EXPECT_EQ(copy.timestamp, 12.5);
    // Moving hands over the pixel block, so the source is expected to be without pixels
    // afterwards.
    CameraImage moved(std::move(copy));
    EXPECT_EQ(moved.Pixels()[3], 9);
    EXPECT_FALSE(copy.HasPixels());
}
