// One AVIF encoding through libavif with the AV1 encoder aom.
#pragma once

#include <cstdint>
#include <vector>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

// The quantizer of the alpha plane on the 0..255 scale, whatever the quality.
inline constexpr std::uint8_t kAvifAlphaQuantizer = 121;
// The speed on libavif's 0..10 scale (10 fastest).
inline constexpr int kAvifSpeed = 6;

// A 0..255 AV1 quantizer index on the 0..63 scale libavif hands to aom.
int aom_quantizer(std::uint8_t qindex);

// The complete AVIF file at `quality`; every layout is converted to 8-bit RGBA first.
Result<std::vector<std::uint8_t>> encode_avif(const DecodedImage& image, std::uint8_t quality);

}  // namespace ferrowin::imaging
