// Decoding an image file into pixels, turned upright by its EXIF orientation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "ferrowin/error.hpp"

namespace ferrowin::imaging {

// The decoder's own layout; nothing is reduced to 8 bits in decoding.
// Samples are in native byte order; channels interleaved in the named order.
enum class PixelLayout : std::uint8_t {
    Gray8,
    GrayAlpha8,
    Rgb8,
    Rgba8,
    Gray16,
    GrayAlpha16,
    Rgb16,
    Rgba16,
    Rgb32F,
    Rgba32F,
};

constexpr std::size_t channel_count(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Gray8:
        case PixelLayout::Gray16: return 1;
        case PixelLayout::GrayAlpha8:
        case PixelLayout::GrayAlpha16: return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F: return 4;
    }
    return 0;
}

constexpr std::size_t bytes_per_sample(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Gray8:
        case PixelLayout::GrayAlpha8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return 1;
        case PixelLayout::Gray16:
        case PixelLayout::GrayAlpha16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return 2;
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return 4;
    }
    return 0;
}

constexpr std::size_t bytes_per_pixel(PixelLayout layout) { return channel_count(layout) * bytes_per_sample(layout); }

// The largest decoded buffer a file may need (a buffer of exactly this size is allowed).
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

// A decoded picture: rows from the top, each row from the left, no padding.
// Owns its pixels; moved, never copied implicitly.
class DecodedImage {
public:
    DecodedImage() = default;
    // Allocates an uninitialised buffer for width x height pixels of the layout.
    DecodedImage(std::uint32_t width, std::uint32_t height, PixelLayout layout);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    PixelLayout layout() const { return layout_; }
    std::size_t row_bytes() const { return std::size_t{width_} * bytes_per_pixel(layout_); }
    std::size_t byte_size() const { return row_bytes() * height_; }
    std::span<std::uint8_t> pixels() { return {data_.get(), byte_size()}; }
    std::span<const std::uint8_t> pixels() const { return {data_.get(), byte_size()}; }
    std::uint8_t* row(std::uint32_t y) { return data_.get() + row_bytes() * y; }
    const std::uint8_t* row(std::uint32_t y) const { return data_.get() + row_bytes() * y; }

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    PixelLayout layout_ = PixelLayout::Rgba8;
    std::unique_ptr<std::uint8_t[]> data_;
};

// Decodes the file in its own layout and applies the EXIF orientation
// (2..8; any other value leaves the pixels as stored).
Result<DecodedImage> decode_image(const std::filesystem::path& path, std::uint16_t orientation);

// The orientation transform on its own, for callers that already hold pixels.
DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation);

}  // namespace ferrowin::imaging
