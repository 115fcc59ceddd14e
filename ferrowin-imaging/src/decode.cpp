/*
 * Decodes an image file into pixels: open_image opens it and picks its format, that format's
 * decoder reads the pixels, and apply_orientation turns them. Any failure after opening gets a
 * decode-failure context that names the path.
 */
#include "ferrowin/imaging/decode.hpp"

#include "ferrowin/unicode.hpp"
#include "format_registry.hpp"

namespace ferrowin::imaging {

Result<DecodedImage> decode_image(const std::filesystem::path& path, std::uint16_t orientation) {
    auto opened = TRY(open_image(path));
    auto decode_error = [&](Error cause) {
        return fail(std::move(cause).context(fmt::format("解码失败: {}", path_text(path))));
    };
    const ImageFormat* format = opened.format;
    if (!format) return decode_error(Error("unrecognised image format"));
    if (!format->decode) return decode_error(Error(fmt::format("no decoder for {} images", format->name)));
    auto image = format->decode(opened.reader);
    if (!image) return decode_error(std::move(image.error()));
    return apply_orientation(std::move(*image), orientation);
}

}  // namespace ferrowin::imaging
