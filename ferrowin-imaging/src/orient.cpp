// The eight EXIF orientations, each one pass from the stored image into a
// new buffer. 5 and 7 (rotate, then mirror) are single passes too: they are
// the transposition and the transverse.
#include <algorithm>
#include <cstring>

#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {
namespace {

template <std::size_t N>
void copy_pixel(std::uint8_t* dst, const std::uint8_t* src) {
    std::memcpy(dst, src, N);
}

// Mirrors (2, 3, 4): rows stay rows.
template <std::size_t N>
void mirror(const DecodedImage& src, DecodedImage& dst, bool left_right, bool top_bottom) {
    const std::uint32_t w = src.width(), h = src.height();
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* in = src.row(y);
        std::uint8_t* out = dst.row(top_bottom ? h - 1 - y : y);
        if (!left_right) {
            std::memcpy(out, in, src.row_bytes());
            continue;
        }
        for (std::uint32_t x = 0; x < w; ++x) copy_pixel<N>(out + std::size_t{w - 1 - x} * N, in + std::size_t{x} * N);
    }
}

// Transposing transforms (5 to 8): the source pixel (x, y) lands at
// column dx, row dy of an image H wide and W high. Walking the source in
// tiles keeps both sides in cache.
template <std::size_t N>
void transpose(const DecodedImage& src, DecodedImage& dst, std::uint16_t orientation) {
    const std::uint32_t w = src.width(), h = src.height();
    constexpr std::uint32_t kTile = 64;
    for (std::uint32_t ty = 0; ty < h; ty += kTile) {
        const std::uint32_t y_end = std::min(h, ty + kTile);
        for (std::uint32_t tx = 0; tx < w; tx += kTile) {
            const std::uint32_t x_end = std::min(w, tx + kTile);
            for (std::uint32_t y = ty; y < y_end; ++y) {
                const std::uint8_t* in = src.row(y);
                // 5: (y, x)   6: (H-1-y, x)   7: (H-1-y, W-1-x)   8: (y, W-1-x)
                const std::uint32_t dx = (orientation == 5 || orientation == 8) ? y : h - 1 - y;
                for (std::uint32_t x = tx; x < x_end; ++x) {
                    const std::uint32_t dy = (orientation == 5 || orientation == 6) ? x : w - 1 - x;
                    copy_pixel<N>(dst.row(dy) + std::size_t{dx} * N, in + std::size_t{x} * N);
                }
            }
        }
    }
}

template <std::size_t N>
void transform(const DecodedImage& src, DecodedImage& dst, std::uint16_t orientation) {
    switch (orientation) {
        case 2: return mirror<N>(src, dst, true, false);
        case 3: return mirror<N>(src, dst, true, true);
        case 4: return mirror<N>(src, dst, false, true);
        default: return transpose<N>(src, dst, orientation);
    }
}

}  // namespace

DecodedImage apply_orientation(DecodedImage image, std::uint16_t orientation) {
    if (orientation < 2 || orientation > 8 || image.byte_size() == 0) return image;
    const bool swaps = orientation >= 5;
    DecodedImage out(swaps ? image.height() : image.width(), swaps ? image.width() : image.height(), image.layout());
    switch (bytes_per_pixel(image.layout())) {
        case 1: transform<1>(image, out, orientation); break;
        case 2: transform<2>(image, out, orientation); break;
        case 3: transform<3>(image, out, orientation); break;
        case 4: transform<4>(image, out, orientation); break;
        case 6: transform<6>(image, out, orientation); break;
        case 8: transform<8>(image, out, orientation); break;
        case 12: transform<12>(image, out, orientation); break;
        case 16: transform<16>(image, out, orientation); break;
    }
    return out;
}

}  // namespace ferrowin::imaging
