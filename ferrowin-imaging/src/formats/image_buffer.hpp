// What every decoder shares: the size check before the pixel buffer exists,
// and reading integers of either byte order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging::formats {

// The buffer for width x height pixels of the layout, or an error when it
// would be empty or larger than kMaxDecodedBytes.
Result<DecodedImage> new_image(std::uint64_t width, std::uint64_t height, PixelLayout layout);

// Does the signature start the head?
inline bool starts_with(std::span<const std::uint8_t> head, std::string_view signature) {
    if (head.size() < signature.size()) return false;
    for (std::size_t i = 0; i < signature.size(); ++i)
        if (head[i] != static_cast<std::uint8_t>(signature[i])) return false;
    return true;
}

inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Big-endian 16-bit samples on disk to native order, in place.
void be16_to_native(std::span<std::uint8_t> samples);

}  // namespace ferrowin::imaging::formats
