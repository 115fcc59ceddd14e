/*
 * Converts a decoded image of any layout to 8-bit RGBA. An Rgba8 image is lent as it is, so the
 * view must not outlive it. Every other layout is written into a new buffer of width times height
 * times 4 bytes. The sample size picks the reader (1 byte, 2 bytes, otherwise float) and the
 * channel count picks the pixel loop, both as template arguments, so the per-pixel work has no
 * branches on layout.
 */
#include "to_rgba8.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace ferrowin::imaging {
namespace {

std::uint8_t from_u8(const std::uint8_t* sample) { return *sample; }

// Example: 32896 gives (32896 + 128) / 257 = 128, and 385 gives 513 / 257 = 1.
std::uint8_t from_u16(const std::uint8_t* sample) {
    std::uint16_t v;
    std::memcpy(&v, sample, sizeof v);
    // round(v / 257) in integers; v / 257 is never exactly half-way.
    return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}

// 0.5 gives lround(127.5) = 128; the range checks come first so out-of-range values never reach
// the cast.
std::uint8_t from_f32(const std::uint8_t* sample) {
    float v;
    std::memcpy(&v, sample, sizeof v);
    if (!(v > 0.f)) return 0;  // also NaN
    if (v >= 1.f) return 255;
    return static_cast<std::uint8_t>(std::lround(v * 255.f));
}

template <std::size_t kChannels, std::uint8_t (*kRead)(const std::uint8_t*)>
void convert(const std::uint8_t* in, std::uint8_t* out, std::size_t pixel_count, std::size_t sample_bytes) {
    const std::size_t step = kChannels * sample_bytes;
    for (std::size_t i = 0; i < pixel_count; ++i, in += step, out += 4) {
        // One or two channels are gray: the value fills red, green and blue, and a second channel
        // is alpha.
        if constexpr (kChannels <= 2) {
            out[0] = out[1] = out[2] = kRead(in);
            out[3] = kChannels == 2 ? kRead(in + sample_bytes) : 255;
        } else {
            out[0] = kRead(in);
            out[1] = kRead(in + sample_bytes);
            out[2] = kRead(in + 2 * sample_bytes);
            out[3] = kChannels == 4 ? kRead(in + 3 * sample_bytes) : 255;
        }
    }
}

template <std::uint8_t (*kRead)(const std::uint8_t*)>
void convert_any(std::size_t channels, const std::uint8_t* in, std::uint8_t* out, std::size_t pixel_count,
                 std::size_t sample_bytes) {
    switch (channels) {
        case 1: convert<1, kRead>(in, out, pixel_count, sample_bytes); break;
        case 2: convert<2, kRead>(in, out, pixel_count, sample_bytes); break;
        case 3: convert<3, kRead>(in, out, pixel_count, sample_bytes); break;
        default: convert<4, kRead>(in, out, pixel_count, sample_bytes); break;
    }
}

}  // namespace

Result<Rgba8View> to_rgba8(const DecodedImage& image) {
    Rgba8View view;
    const PixelLayout layout = image.layout();
    if (layout == PixelLayout::Rgba8) {
        view.pixels_ = image.pixels();
        return view;
    }
    const std::size_t pixel_count = std::size_t{image.width()} * image.height();
    const std::size_t size = pixel_count * 4;
    // The nothrow allocation turns an allocation failure into an error result instead of an
    // exception.
    view.owned_.reset(new (std::nothrow) std::uint8_t[size]);
    if (!view.owned_) return fail("out of memory");

    const std::uint8_t* in = image.pixels().data();
    std::uint8_t* out = view.owned_.get();
    const std::size_t channels = channel_count(layout);
    const std::size_t sample_bytes = bytes_per_sample(layout);
    switch (sample_bytes) {
        case 1: convert_any<from_u8>(channels, in, out, pixel_count, sample_bytes); break;
        case 2: convert_any<from_u16>(channels, in, out, pixel_count, sample_bytes); break;
        default: convert_any<from_f32>(channels, in, out, pixel_count, sample_bytes); break;
    }
    view.pixels_ = {out, size};
    return view;
}

}  // namespace ferrowin::imaging
