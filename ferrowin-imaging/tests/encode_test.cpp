/*
 * Tests the encoders: the mapping from quality to quantizers, and the loop that lowers quality
 * until a size target fits, driven by a fake encoder that returns buffers of chosen sizes. WebP
 * and AVIF output is checked by decoding it again with libwebp and libavif. The conversion of
 * every layout to 8-bit RGBA is tested too. The fixtures build the same pictures on every run:
 * seeded noise, an alpha ramp, and one-pixel or flat images from sample values of any layout.
 */
#include "ferrowin/imaging/encode.hpp"

#include <gtest/gtest.h>

#include <avif/avif.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encode_avif.hpp"
#include "encode_target.hpp"
#include "ferrowin/testing/files.hpp"
#include "to_rgba8.hpp"

namespace ferrowin::imaging {
namespace {

// ---- fixtures ---------------------------------------------------------------

// A picture with structure and noise so that quality changes the size.
DecodedImage noise_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, unsigned seed = 1) {
    DecodedImage image(width, height, layout);
    std::mt19937 random(seed);
    auto bytes = image.pixels();
    // Byte i is (i * 7 + a random value below 64) mod 256; the fixed seed makes each picture the
    // same on every run, which the exact-size and byte-comparison tests rely on.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + random() % 64) & 0xff);
    return image;
}

// 8-bit RGBA with a smooth colour and an alpha ramp from 0 on the left to 255 on the right.
DecodedImage alpha_ramp(std::uint32_t width, std::uint32_t height) {
    DecodedImage image(width, height, PixelLayout::Rgba8);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < width; ++x) {
            // Red and alpha both run from 0 at x = 0 to 255 at x = width - 1; with width 64, x =
            // 32 gives 32 * 255 / 63 = 129.
            row[x * 4 + 0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
            row[x * 4 + 1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
            row[x * 4 + 2] = 128;
            row[x * 4 + 3] = static_cast<std::uint8_t>(x * 255 / (width - 1));
        }
    }
    return image;
}

template <class T>
void put(DecodedImage& image, std::size_t index, T value) {
    // index counts samples of type T, so index 2 of a 16-bit layout starts at byte 4; memcpy
    // sidesteps alignment and aliasing rules.
    std::memcpy(image.pixels().data() + index * sizeof(T), &value, sizeof(T));
}

// One pixel of `layout` filled with `samples` (converted to the sample type).
DecodedImage one_pixel(PixelLayout layout, std::vector<double> samples) {
    DecodedImage image(1, 1, layout);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Samples are cast to the layout's sample type: 100 * 257 stays 25700 for 16 bits, and 200
        // / 255.0 becomes a float for float layouts.
        switch (bytes_per_sample(layout)) {
            case 1: put(image, i, static_cast<std::uint8_t>(samples[i])); break;
            case 2: put(image, i, static_cast<std::uint16_t>(samples[i])); break;
            default: put(image, i, static_cast<float>(samples[i])); break;
        }
    }
    return image;
}

// Every pixel of a `layout` image set to the same samples.
DecodedImage flat_image(std::uint32_t size, PixelLayout layout, std::vector<double> samples) {
    DecodedImage pixel = one_pixel(layout, std::move(samples));
    DecodedImage image(size, size, layout);
    const std::size_t step = bytes_per_pixel(layout);
    for (std::size_t i = 0; i < std::size_t{size} * size; ++i)
        std::memcpy(image.pixels().data() + i * step, pixel.pixels().data(), step);
    return image;
}

struct DecodedAvif {
    bool has_alpha = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

DecodedAvif decode_avif(const std::vector<std::uint8_t>& bytes) {
    std::unique_ptr<avifDecoder, decltype(&avifDecoderDestroy)> decoder(avifDecoderCreate(), avifDecoderDestroy);
    std::unique_ptr<avifImage, decltype(&avifImageDestroy)> image(avifImageCreateEmpty(), avifImageDestroy);
    // Uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; a
    // failed decode is recorded and the test goes on.
    EXPECT_EQ(avifDecoderReadMemory(decoder.get(), image.get(), bytes.data(), bytes.size()), AVIF_RESULT_OK);
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    DecodedAvif out;
    // has_alpha is true only when libavif produced an alpha plane, which the opaque cases expect
    // to be absent.
    out.has_alpha = image->alphaPlane != nullptr;
    out.width = image->width;
    out.height = image->height;
    out.rgba.resize(std::size_t{image->width} * image->height * 4);
    rgb.pixels = out.rgba.data();
    // Rows are packed at width * 4 bytes, so pixel (x, y) starts at (y * width + x) * 4.
    rgb.rowBytes = image->width * 4;
    EXPECT_EQ(avifImageYUVToRGB(image.get(), &rgb), AVIF_RESULT_OK);
    return out;
}

// Returns an empty string when fewer than 4 bytes remain at the offset, so a short file fails the
// comparison instead of reading past the end.
std::string fourcc(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return bytes.size() >= at + 4 ? std::string(bytes.begin() + at, bytes.begin() + at + 4) : std::string();
}

bool contains(const std::vector<std::uint8_t>& bytes, std::string_view needle) {
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// ---- quantizer --------------------------------------------------------------

TEST(QualityToQuantizer, GivesTheTellingValues) {
    // Each pair is a quality and the quantizer it must give; 100 maps to 0 and 1 to 252, and
    // neighbours such as 80, 81 and 82 pin down each step.
    const std::pair<int, int> cases[] = {
        {100, 0},  {99, 7},   {95, 33},  {90, 66},  {85, 99},  {82, 119}, {81, 120}, {80, 121}, {75, 128}, {70, 134},
        {60, 147}, {50, 159}, {40, 172}, {30, 185}, {26, 190}, {25, 191}, {20, 204}, {10, 230}, {1, 252},
    };
    for (auto [quality, quantizer] : cases)
        EXPECT_EQ(quality_to_quantizer(static_cast<std::uint8_t>(quality)), quantizer) << "quality " << quality;
    // Quality 80 gives 121, the same value as the alpha quantizer constant.
    EXPECT_EQ(quality_to_quantizer(80), kAvifAlphaQuantizer);
}

TEST(AomQuantizer, LandsOnTheCoarserNeighbourOfAomsTable) {
    // Pairs such as 4 and 5, 124 and 125, and 249 and 250 sit on each side of a step, so a shift
    // of one index in the mapping fails the test.
    const std::pair<int, int> cases[] = {
        {0, 0},    {1, 1},    {4, 1},    {5, 2},    {121, 31}, {124, 31}, {125, 32},
        {134, 34}, {244, 61}, {245, 62}, {249, 62}, {250, 63}, {255, 63},
    };
    for (auto [qindex, quantizer] : cases)
        EXPECT_EQ(aom_quantizer(static_cast<std::uint8_t>(qindex)), quantizer) << "index " << qindex;
}

// ---- the size-target loop ---------------------------------------------------

struct LoopCase {
    int quality;
    std::optional<std::uint64_t> max_kb;
    std::size_t fitting_below;  // attempts at a quality below this give 1000 bytes, others 100000
    std::vector<int> tried;
    std::optional<std::string> warning;
};

// Worked case: from 80 with 1 KiB and fitting_below 71, attempts 80 and 75 return 100000 bytes,
// which is too big. Attempt 70 returns 1000 bytes, within 1024, so the loop stops with a warning
// naming 70.
TEST(EncodeUnderTarget, TriesTheQualitiesInStepsOfFiveDownToForty) {
    const std::string lowered = "未能达到目标体积，质量已降至 ";
    // Starting at 41 to 43, the next try is 40 rather than a step of five below it. From 40 or 35
    // only one try is made, with no warning, even though it does not fit. The largest max_kb
    // accepts 100000 bytes at once, so the KiB-to-byte scaling must not wrap to a small target.
    const LoopCase cases[] = {
        {80, std::nullopt, 0, {80}, std::nullopt},
        {80, 1, 71, {80, 75, 70}, lowered + "70"},
        {80, 1, 0, {80, 75, 70, 65, 60, 55, 50, 45, 40}, lowered + "40"},
        {100, 1, 0, {100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 40}, lowered + "40"},
        {43, 1, 0, {43, 40}, lowered + "40"},
        {42, 1, 0, {42, 40}, lowered + "40"},
        {41, 1, 0, {41, 40}, lowered + "40"},
        {40, 1, 0, {40}, std::nullopt},
        {35, 1, 0, {35}, std::nullopt},
        {80, 1, 101, {80}, std::nullopt},
        {80, std::numeric_limits<std::uint64_t>::max(), 0, {80}, std::nullopt},
    };
    for (const LoopCase& c : cases) {
        std::vector<int> tried;
        auto result = encode_under_target(static_cast<std::uint8_t>(c.quality), c.max_kb, [&](std::uint8_t q) {
            tried.push_back(q);
            return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(q < c.fitting_below ? 1000 : 100000));
        });
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(tried, c.tried) << "from " << c.quality;
        EXPECT_EQ(result->quality, c.tried.back());
        // The bytes kept are those of the last attempt, sized by the same fitting_below rule.
        EXPECT_EQ(result->bytes.size(), static_cast<std::size_t>(c.tried.back()) < c.fitting_below ? 1000u : 100000u);
        EXPECT_EQ(result->warning, c.warning) << "from " << c.quality;
    }
}

TEST(EncodeUnderTarget, ASizeEqualToTheTargetFitsAndOneByteMoreDoesNot) {
    for (std::size_t extra : {0, 1}) {
        std::vector<int> tried;
        // The target is 3 KiB, 3072 bytes: 3072 fits at 80, while 3073 forces a second try at 75,
        // which returns 10 bytes.
        auto result = encode_under_target(80, 3, [&](std::uint8_t q) {
            tried.push_back(q);
            return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(q == 80 ? 3 * 1024 + extra : 10));
        });
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(tried, (extra == 0 ? std::vector<int>{80} : std::vector<int>{80, 75}));
    }
}

TEST(EncodeUnderTarget, AnErrorEndsTheLoopAtOnce) {
    std::vector<int> tried;
    // Attempt 80 returns 5000 bytes, over 1 KiB, so 75 is tried; its error comes back unchanged
    // and 70 is never tried.
    auto result = encode_under_target(80, 1, [&](std::uint8_t q) -> Result<std::vector<std::uint8_t>> {
        tried.push_back(q);
        if (q == 75) return fail(Error("avif 编码失败", Error("boom")));
        return std::vector<std::uint8_t>(5000);
    });
    ASSERT_FALSE(result.has_value());
    // The {:#} form prints the error followed by its cause, joined by a colon and a space.
    EXPECT_EQ(fmt::format("{:#}", result.error()), "avif 编码失败: boom");
    EXPECT_EQ(tried, (std::vector<int>{80, 75}));
}

// ---- WebP -------------------------------------------------------------------

TEST(EncodeWebp, RgbHasNoAlphaAndRgbaKeepsItExactly) {
    auto rgb = encode_image(noise_image(64, 48, PixelLayout::Rgb8), OutputFormat::Webp, 80, std::nullopt);
    ASSERT_TRUE(rgb.has_value()) << fmt::format("{:#}", rgb.error());
    EXPECT_EQ(fourcc(rgb->bytes, 0), "RIFF");
    EXPECT_EQ(fourcc(rgb->bytes, 8), "WEBP");
    // Opaque RGB must use the simple lossy layout, a VP8 chunk right after the WEBP tag at byte
    // 12, with no ALPH chunk.
    EXPECT_EQ(fourcc(rgb->bytes, 12), "VP8 ");
    EXPECT_FALSE(contains(rgb->bytes, "ALPH"));
    EXPECT_EQ(rgb->quality, 80);
    EXPECT_FALSE(rgb->warning);

    const DecodedImage source = alpha_ramp(64, 48);
    auto rgba = encode_image(source, OutputFormat::Webp, 80, std::nullopt);
    ASSERT_TRUE(rgba.has_value()) << fmt::format("{:#}", rgba.error());
    // RGBA needs the extended VP8X header, which carries the ALPH chunk.
    EXPECT_EQ(fourcc(rgba->bytes, 12), "VP8X");
    EXPECT_TRUE(contains(rgba->bytes, "ALPH"));
    int width = 0, height = 0;
    std::unique_ptr<std::uint8_t, decltype(&WebPFree)> decoded(
        WebPDecodeRGBA(rgba->bytes.data(), rgba->bytes.size(), &width, &height), WebPFree);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(width, 64);
    ASSERT_EQ(height, 48);
    // Alpha is compared for exact equality per pixel, so the encoder must keep it lossless at
    // quality 80.
    for (std::size_t i = 0; i < std::size_t{64} * 48; ++i)
        ASSERT_EQ(decoded.get()[i * 4 + 3], source.pixels()[i * 4 + 3]) << "pixel " << i;
}

TEST(EncodeWebp, LowerQualityGivesFewerBytesAndTheTargetLoopUsesIt) {
    const DecodedImage image = noise_image(96, 96, PixelLayout::Rgb8);
    auto high = encode_image(image, OutputFormat::Webp, 90, std::nullopt);
    auto low = encode_image(image, OutputFormat::Webp, 40, std::nullopt);
    ASSERT_TRUE(high && low);
    EXPECT_LT(low->bytes.size(), high->bytes.size());

    // 1 KiB cannot be reached, so the loop ends at 40; its bytes match a direct encode at 40
    // exactly and are still over 1024.
    auto squeezed = encode_image(image, OutputFormat::Webp, 80, 1);
    ASSERT_TRUE(squeezed.has_value());
    EXPECT_EQ(squeezed->quality, 40);
    EXPECT_EQ(squeezed->bytes, low->bytes);
    EXPECT_GT(squeezed->bytes.size(), 1024u);
    EXPECT_EQ(squeezed->warning, "未能达到目标体积，质量已降至 40");
}

TEST(EncodeWebp, AResultOfExactlyTheTargetSizeFits) {
    // Look for a picture whose encoding at 80 is a whole number of KiB (sizes are even, so
    // about one in 512 is; these sizes sweep past 1024 bytes).
    for (std::uint32_t width = 16; width < 200; ++width)
        for (unsigned seed = 1; seed <= 40; ++seed) {
            const DecodedImage image = noise_image(width, 24, PixelLayout::Rgb8, seed);
            auto once = encode_image(image, OutputFormat::Webp, 80, std::nullopt);
            ASSERT_TRUE(once.has_value());
            // Most pictures are skipped; only one whose size is a multiple of 1024 tests the
            // boundary.
            if (once->bytes.size() % 1024 != 0) continue;
            const std::uint64_t kb = once->bytes.size() / 1024;
            auto fitted = encode_image(image, OutputFormat::Webp, 80, kb);
            ASSERT_TRUE(fitted.has_value());
            EXPECT_EQ(fitted->quality, 80);
            EXPECT_EQ(fitted->bytes.size(), kb * 1024);
            EXPECT_FALSE(fitted->warning);
            // One KiB less than the exact size no longer fits, so the loop must drop below 80.
            auto missed = encode_image(image, OutputFormat::Webp, 80, kb - 1);
            ASSERT_TRUE(missed.has_value());
            EXPECT_LT(missed->quality, 80);
            return;
        }
    FAIL() << "no picture encoded to a whole number of KiB";
}

TEST(EncodeWebp, RefusesEveryLayoutButEightBitRgbAndRgba) {
    for (PixelLayout layout :
         {PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Gray16, PixelLayout::GrayAlpha16,
          PixelLayout::Rgb16, PixelLayout::Rgba16, PixelLayout::Rgb32F, PixelLayout::Rgba32F}) {
        // Even with a 1 KiB target the first encode fails, and the error has no cause.
        auto result = encode_image(DecodedImage(8, 8, layout), OutputFormat::Webp, 80, 1);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "构造 webp 编码器失败: Unimplemented");
        EXPECT_FALSE(result.error().has_cause());
    }
}

TEST(EncodeWebp, LibwebpFailuresAreOrdinaryErrors) {
    // libwebp rejects 16384 pixels along either side, and it rejects an empty image; 16383 wide,
    // on the next lines, still encodes.
    for (auto [width, height] : {std::pair{16384u, 1u}, std::pair{1u, 16384u}, std::pair{0u, 0u}}) {
        DecodedImage image(width, height, PixelLayout::Rgb8);
        std::fill(image.pixels().begin(), image.pixels().end(), 0);
        auto result = encode_image(image, OutputFormat::Webp, 80, std::nullopt);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(fmt::format("{:#}", result.error()), "webp 编码失败: VP8_ENC_ERROR_BAD_DIMENSION");
    }
    DecodedImage widest(16383, 1, PixelLayout::Rgb8);
    std::fill(widest.pixels().begin(), widest.pixels().end(), 0);
    EXPECT_TRUE(encode_image(widest, OutputFormat::Webp, 80, std::nullopt).has_value());
}

TEST(EncodeWebp, AnUprightJpegGivesTheBytesCwebpMakes) {
    // Skipped when cwebp cannot be run; otherwise its output at quality 80 from the same JPEG must
    // equal ours byte for byte.
    if (std::system("cwebp -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "cwebp is not installed";
    const std::filesystem::path photo = std::filesystem::path(FERROWIN_CORPUS_DIR) / "photos" / "DSCN0010.jpg";
    const test::TempDir dir("encode_test");
    const std::filesystem::path theirs_path = dir / "theirs.webp";
    ASSERT_EQ(std::system(fmt::format("cwebp -quiet -q 80 '{}' -o '{}'", photo.string(), theirs_path.string()).c_str()),
              0);
    const std::vector<std::uint8_t> theirs = test::read_bytes(theirs_path);

    auto image = decode_image(photo, 1);
    ASSERT_TRUE(image.has_value()) << fmt::format("{:#}", image.error());
    auto ours = encode_image(*image, OutputFormat::Webp, 80, std::nullopt);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->bytes.size(), theirs.size());
    EXPECT_TRUE(ours->bytes == theirs);
}

// ---- AVIF -------------------------------------------------------------------

TEST(EncodeAvif, RgbaKeepsItsAlpha) {
    const DecodedImage source = alpha_ramp(64, 48);
    auto encoded = encode_image(source, OutputFormat::Avif, 80, std::nullopt);
    ASSERT_TRUE(encoded.has_value()) << fmt::format("{:#}", encoded.error());
    EXPECT_EQ(fourcc(encoded->bytes, 4), "ftyp");
    const DecodedAvif decoded = decode_avif(encoded->bytes);
    ASSERT_TRUE(decoded.has_alpha);
    ASSERT_EQ(decoded.width, 64u);
    ASSERT_EQ(decoded.height, 48u);
    for (std::size_t i = 0; i < std::size_t{64} * 48; ++i)
        ASSERT_NEAR(decoded.rgba[i * 4 + 3], source.pixels()[i * 4 + 3], 8) << "pixel " << i;
}

TEST(EncodeAvif, EveryLayoutEncodesWithItsColour) {
    struct Case {
        PixelLayout layout;
        std::vector<double> samples;
        std::array<int, 4> rgba;
    };
    const Case cases[] = {
        {PixelLayout::Gray8, {100}, {100, 100, 100, 255}},
        {PixelLayout::GrayAlpha8, {100, 50}, {100, 100, 100, 50}},
        {PixelLayout::Rgb8, {200, 100, 50}, {200, 100, 50, 255}},
        {PixelLayout::Rgba8, {200, 100, 50, 128}, {200, 100, 50, 128}},
        {PixelLayout::Gray16, {100 * 257}, {100, 100, 100, 255}},
        {PixelLayout::GrayAlpha16, {100 * 257, 50 * 257}, {100, 100, 100, 50}},
        {PixelLayout::Rgb16, {200 * 257, 100 * 257, 50 * 257}, {200, 100, 50, 255}},
        {PixelLayout::Rgba16, {200 * 257, 100 * 257, 50 * 257, 128 * 257}, {200, 100, 50, 128}},
        {PixelLayout::Rgb32F, {200 / 255.0, 100 / 255.0, 50 / 255.0}, {200, 100, 50, 255}},
        {PixelLayout::Rgba32F, {200 / 255.0, 100 / 255.0, 50 / 255.0, 128 / 255.0}, {200, 100, 50, 128}},
    };
    for (const Case& c : cases) {
        // A flat 16 by 16 image at quality 90 must keep its colour within 4 after the round trip.
        auto encoded = encode_image(flat_image(16, c.layout, c.samples), OutputFormat::Avif, 90, std::nullopt);
        ASSERT_TRUE(encoded.has_value()) << fmt::format("{:#}", encoded.error());
        const DecodedAvif decoded = decode_avif(encoded->bytes);
        // An alpha plane is expected exactly when the case's alpha is not 255, so opaque layouts,
        // including Gray8 and Rgb16, must not write one.
        EXPECT_EQ(decoded.has_alpha, c.rgba[3] != 255) << "layout " << static_cast<int>(c.layout);
        // The checked pixel is (8, 8): offset 8 * 16 * 4 + 8 * 4 = 544.
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_NEAR(decoded.rgba[8 * 16 * 4 + 8 * 4 + channel], c.rgba[channel], 4)
                << "layout " << static_cast<int>(c.layout) << " channel " << channel;
    }
}

TEST(EncodeAvif, TheTargetLoopLowersTheQuality) {
    const DecodedImage image = noise_image(64, 64, PixelLayout::Rgb8);
    auto result = encode_image(image, OutputFormat::Avif, 50, 1);
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    // From 50, a 1 KiB target on 64 by 64 noise is out of reach, so the loop stops at the floor of
    // 40.
    EXPECT_EQ(result->quality, 40);
    EXPECT_EQ(result->warning, "未能达到目标体积，质量已降至 40");
}

TEST(EncodeAvif, EncoderErrorsCarryTheContext) {
    // An empty image makes the AVIF encoder fail; the message is the context, and the encoder's
    // own error is kept as the cause.
    auto result = encode_image(DecodedImage(0, 0, PixelLayout::Rgba8), OutputFormat::Avif, 80, std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "avif 编码失败");
    EXPECT_TRUE(result.error().has_cause());
}

// ---- conversion to 8-bit RGBA -------------------------------------------------

TEST(ToRgba8, ConvertsEachLayoutLikeTheStandardConversion) {
    struct Case {
        PixelLayout layout;
        std::vector<double> samples;
        std::array<int, 4> rgba;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {PixelLayout::Gray8, {7}, {7, 7, 7, 255}},
        {PixelLayout::GrayAlpha8, {7, 9}, {7, 7, 7, 9}},
        {PixelLayout::Rgb8, {1, 2, 3}, {1, 2, 3, 255}},
        {PixelLayout::Gray16, {65535}, {255, 255, 255, 255}},
        {PixelLayout::GrayAlpha16, {128, 129}, {0, 0, 0, 1}},
        {PixelLayout::Rgb16, {32896, 385, 386}, {128, 1, 2, 255}},
        {PixelLayout::Rgba16, {0, 257, 65535 - 128, 65535 - 129}, {0, 1, 255, 254}},
        {PixelLayout::Rgb32F, {0.5, -0.25, 1.5}, {128, 0, 255, 255}},
        {PixelLayout::Rgba32F, {nan, 1.0, 0.499 / 255, 0.501 / 255}, {0, 255, 0, 1}},
    };
    for (const Case& c : cases) {
        const DecodedImage image = one_pixel(c.layout, c.samples);
        auto view = to_rgba8(image);
        ASSERT_TRUE(view.has_value());
        ASSERT_TRUE(view->converted());
        ASSERT_EQ(view->pixels().size(), 4u);
        for (int channel = 0; channel < 4; ++channel)
            EXPECT_EQ(view->pixels()[channel], c.rgba[channel])
                << "layout " << static_cast<int>(c.layout) << " channel " << channel;
    }
}

TEST(ToRgba8, EightBitRgbaIsUsedAsItIs) {
    const DecodedImage image = alpha_ramp(5, 3);
    auto view = to_rgba8(image);
    ASSERT_TRUE(view.has_value());
    EXPECT_FALSE(view->converted());
    // The data pointers match because the Rgba8 view borrows the image's buffer without copying.
    EXPECT_EQ(view->pixels().data(), image.pixels().data());
    EXPECT_EQ(view->pixels().size(), image.byte_size());
}

}  // namespace
}  // namespace ferrowin::imaging
