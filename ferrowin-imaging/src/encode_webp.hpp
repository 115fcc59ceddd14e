// One lossy WebP encoding of 8-bit RGB or RGBA pixels through libwebp.
#pragma once

#include <cstdint>
#include <vector>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

// The complete WebP file at `quality`; any layout but Rgb8 and Rgba8 is refused.
Result<std::vector<std::uint8_t>> encode_webp(const DecodedImage& image, std::uint8_t quality);

}  // namespace ferrowin::imaging
