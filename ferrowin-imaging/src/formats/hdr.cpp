// Radiance HDR through stb_image, as 32-bit float RGB.
#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"
#include "formats/stb_source.hpp"

namespace ferrowin::imaging::formats {
namespace {
bool has_signature(std::span<const std::uint8_t> head) {
    return starts_with(head, "#?RADIANCE") || starts_with(head, "#?RGBE");
}
constexpr std::string_view kExtensions[] = {"hdr"};
}  // namespace

extern const ImageFormat kHdr{"Radiance HDR", has_signature, kExtensions, stb_read_header, stb_decode_float_rgb};

}  // namespace ferrowin::imaging::formats
