// TGA through stb_image. TGA has no signature: only its extension names it.
#include "formats/formats.hpp"
#include "formats/stb_source.hpp"

namespace ferrowin::imaging::formats {
namespace {
constexpr std::string_view kExtensions[] = {"tga"};
}  // namespace

extern const ImageFormat kTga{"TGA", nullptr, kExtensions, stb_read_header, stb_decode_8bit};

}  // namespace ferrowin::imaging::formats
