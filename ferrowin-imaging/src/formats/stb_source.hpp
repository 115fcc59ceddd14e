// TGA, BMP and Radiance HDR go through stb_image, fed from a ByteReader.
#pragma once

#include "format_registry.hpp"

namespace ferrowin::imaging::formats {

Result<ImageHeader> stb_read_header(ByteReader& in);
// 8-bit samples in the file's channel count (gray, gray+alpha, RGB, RGBA).
Result<DecodedImage> stb_decode_8bit(ByteReader& in);
// 32-bit float RGB.
Result<DecodedImage> stb_decode_float_rgb(ByteReader& in);

}  // namespace ferrowin::imaging::formats
