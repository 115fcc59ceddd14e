/*
 * Buffer allocation with a size limit that every decoder calls before writing pixels, plus
 * in-place byte swapping of big-endian 16-bit samples.
 */
#include "formats/image_buffer.hpp"

#include <bit>
#include <cstring>

namespace ferrowin::imaging::formats {

// Zero sizes, sizes above 32 bits, and buffers over kMaxDecodedBytes fail before anything is
// allocated.
Result<DecodedImage> new_image(std::uint64_t width, std::uint64_t height, PixelLayout layout) {
    if (width == 0 || height == 0) return fail("the image has no pixels");
    if (width > UINT32_MAX || height > UINT32_MAX) return fail("the image is too large");
    // Each factor is below 2^32 and bytes_per_pixel at most 16, so a
    // division keeps the product from overflowing.
    if (width * bytes_per_pixel(layout) > kMaxDecodedBytes / height)
        return fail(
            fmt::format("decoding {} x {} pixels would need more than {} bytes", width, height, kMaxDecodedBytes));
    return DecodedImage(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), layout);
}

void be16_to_native(std::span<std::uint8_t> samples) {
    // Big-endian hosts already hold the samples in the right order.
    if constexpr (std::endian::native == std::endian::big) return;
    // Swaps each byte pair, so {0x12, 0x34} becomes {0x34, 0x12}; an odd trailing byte is left as
    // it is.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
}

}  // namespace ferrowin::imaging::formats
