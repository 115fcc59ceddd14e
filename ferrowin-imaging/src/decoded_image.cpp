#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

DecodedImage::DecodedImage(std::uint32_t width, std::uint32_t height, PixelLayout layout)
    : width_(width),
      height_(height),
      layout_(layout),
      // Left uninitialised: every decoder and transform writes each byte.
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{width} * height * bytes_per_pixel(layout))) {}

}  // namespace ferrowin::imaging
