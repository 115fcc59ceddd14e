// Conversion of any decoded layout to 8-bit RGBA, the AVIF encoder's input.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

// 8-bit RGBA pixels of an image: the image's own buffer when it already is
// Rgba8, else a converted copy owned here.
class Rgba8View {
public:
    std::span<const std::uint8_t> pixels() const { return pixels_; }
    bool converted() const { return owned_ != nullptr; }

private:
    friend Result<Rgba8View> to_rgba8(const DecodedImage& image);
    std::unique_ptr<std::uint8_t[]> owned_;
    std::span<const std::uint8_t> pixels_;
};

// Gray goes to red, green and blue; missing alpha becomes 255; 16-bit samples
// become round(v / 257); float samples are clamped to 0..1 and scaled by 255,
// rounded (NaN gives 0). Fails only when the copy cannot be allocated.
Result<Rgba8View> to_rgba8(const DecodedImage& image);

}  // namespace ferrowin::imaging
