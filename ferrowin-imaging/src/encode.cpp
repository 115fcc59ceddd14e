// STUB until encoding lands.
#include "ferrowin/imaging/encode.hpp"

namespace ferrowin::imaging {

Result<EncodedImage> encode_image(const DecodedImage&, OutputFormat, std::uint8_t, std::optional<std::uint64_t>) {
    return fail("encode_image: not built yet");
}

std::uint8_t quality_to_quantizer(std::uint8_t) { return 0; }

}  // namespace ferrowin::imaging
