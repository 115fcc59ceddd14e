// BMP through stb_image.
#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"
#include "formats/stb_source.hpp"

namespace ferrowin::imaging::formats {
namespace {
// A BMP file starts with the two ASCII bytes BM.
bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "BM"); }
constexpr std::string_view kExtensions[] = {"bmp"};
}  // namespace

// Header reading and decoding go to the shared stb_image helpers, which decode at 8 bits per
// channel.
extern const ImageFormat kBmp{"BMP", has_signature, kExtensions, stb_read_header, stb_decode_8bit};

}  // namespace ferrowin::imaging::formats
