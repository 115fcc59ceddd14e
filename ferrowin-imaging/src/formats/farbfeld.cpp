// farbfeld: "farbfeld", width and height as 32-bit big-endian, then 16-bit
// big-endian RGBA. Small enough that no library exists for it.
#include <array>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "farbfeld"); }

Result<ImageHeader> read_header(ByteReader& in) {
    std::array<std::uint8_t, 16> head{};
    TRY(in.read_exact(head));
    if (!has_signature(head)) return fail("not a farbfeld file");
    return ImageHeader{load_be32(&head[8]), load_be32(&head[12])};
}

Result<DecodedImage> decode(ByteReader& in) {
    auto header = TRY(read_header(in));
    auto image = new_image(header.width, header.height, PixelLayout::Rgba16);
    if (!image) return image;
    auto pixels = image->pixels();
    TRY(in.read_exact(pixels));
    be16_to_native(pixels);
    return image;
}

constexpr std::string_view kExtensions[] = {"ff", "farbfeld"};

}  // namespace

extern const ImageFormat kFarbfeld{"farbfeld", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
