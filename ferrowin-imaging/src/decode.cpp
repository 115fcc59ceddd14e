// STUB until decoding lands.
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

Result<DecodedImage> decode_image(const std::filesystem::path&, std::uint16_t) {
    return fail("decode_image: not built yet");
}

DecodedImage apply_orientation(DecodedImage image, std::uint16_t) { return image; }

}  // namespace ferrowin::imaging
