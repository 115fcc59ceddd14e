// Every orientation, pixel by pixel, for every pixel size; then the real
// orientation photo set, which must all come out as the upright picture.
#include <gtest/gtest.h>

#include <cstring>

#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "image_fixtures.hpp"

namespace ferrowin::imaging {
namespace {

// Where the source pixel (x, y) of a w x h image lands, straight from the
// table of transforms (rotations clockwise, 5 and 7 rotate first).
std::pair<std::uint32_t, std::uint32_t> destination(std::uint16_t o, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                                                    std::uint32_t h) {
    switch (o) {
        case 2: return {w - 1 - x, y};
        case 3: return {w - 1 - x, h - 1 - y};
        case 4: return {x, h - 1 - y};
        case 5: return {y, x};
        case 6: return {h - 1 - y, x};
        case 7: return {h - 1 - y, w - 1 - x};
        case 8: return {y, w - 1 - x};
        default: return {x, y};
    }
}

DecodedImage numbered(std::uint32_t w, std::uint32_t h, PixelLayout layout) {
    DecodedImage image(w, h, layout);
    auto px = image.pixels();
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7 + i / 251);
    return image;
}

class Orientation : public testing::TestWithParam<std::tuple<PixelLayout, std::uint16_t>> {};

TEST_P(Orientation, MovesEveryPixelWhereTheTableSays) {
    const auto [layout, o] = GetParam();
    // Small and asymmetric, and one that spans several tiles of the transposer.
    for (auto [w, h] : {std::pair{3u, 2u}, std::pair{131u, 70u}}) {
        const DecodedImage src = numbered(w, h, layout);
        const DecodedImage dst = apply_orientation(numbered(w, h, layout), o);
        const bool swaps = o >= 5 && o <= 8;
        ASSERT_EQ(dst.width(), swaps ? h : w);
        ASSERT_EQ(dst.height(), swaps ? w : h);
        ASSERT_EQ(dst.layout(), layout);
        const std::size_t n = bytes_per_pixel(layout);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const auto [dx, dy] = destination(o, x, y, w, h);
                ASSERT_EQ(std::memcmp(dst.row(dy) + dx * n, src.row(y) + x * n, n), 0)
                    << "orientation " << o << " pixel " << x << "," << y;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllLayouts, Orientation,
    testing::Combine(testing::Values(PixelLayout::Gray8, PixelLayout::GrayAlpha8, PixelLayout::Rgb8, PixelLayout::Rgba8,
                                     PixelLayout::Gray16, PixelLayout::GrayAlpha16, PixelLayout::Rgb16,
                                     PixelLayout::Rgba16, PixelLayout::Rgb32F, PixelLayout::Rgba32F),
                     testing::Values<std::uint16_t>(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 65535)));

TEST(Orientation, DecodeTurnsTheStoredImage) {
    fixtures::TempDir dir;
    const fixtures::Bytes rgb = fixtures::pattern(4 * 2 * 3);
    fixtures::write_bytes(dir / "a.png", fixtures::png_bytes(4, 2, 2, 8, rgb));
    auto image = decode_image(dir / "a.png", 6);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), 2u);
    ASSERT_EQ(image->height(), 4u);
    // The first stored row becomes the last column, read top to bottom.
    for (std::uint32_t x = 0; x < 4; ++x) EXPECT_EQ(std::memcmp(image->row(x) + 1 * 3, &rgb[x * 3], 3), 0);
}

double mean_difference(const DecodedImage& a, const DecodedImage& b) {
    auto pa = a.pixels();
    auto pb = b.pixels();
    double sum = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) sum += std::abs(int(pa[i]) - int(pb[i]));
    return sum / double(pa.size());
}

class OrientationSet : public testing::TestWithParam<std::string> {};

TEST_P(OrientationSet, EveryFileComesOutUpright) {
    const std::string dir = FERROWIN_CORPUS_DIR "/orientation/";
    auto upright = decode_image(dir + GetParam() + "_1.jpg", 1);
    ASSERT_TRUE(upright);
    for (int n = 0; n <= 8; ++n) {
        const std::string path = fmt::format("{}{}_{}.jpg", dir, GetParam(), n);
        auto info = probe_image(path);
        ASSERT_TRUE(info);
        auto image = decode_image(path, info->orientation);
        ASSERT_TRUE(image) << fmt::format("{:#}", image.error());
        ASSERT_EQ(image->width(), upright->width()) << path;
        ASSERT_EQ(image->height(), upright->height()) << path;
        // Each file was compressed on its own, so only nearly equal; a wrong
        // transform differs by far more (checked below).
        EXPECT_LT(mean_difference(*image, *upright), 6.0) << path;
        if (n >= 2 && n <= 4) {
            auto stored = decode_image(path, 1);
            ASSERT_TRUE(stored);
            EXPECT_GT(mean_difference(*stored, *upright), 20.0) << path;
        }
        if (n == 5 || n == 7) {
            auto other = decode_image(path, n == 5 ? 7 : 5);
            ASSERT_TRUE(other);
            EXPECT_GT(mean_difference(*other, *upright), 20.0) << path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, OrientationSet, testing::Values("Landscape", "Portrait"));

}  // namespace
}  // namespace ferrowin::imaging
