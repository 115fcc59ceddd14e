/*
 * Encodes 8-bit RGB or RGBA pixels as a lossy WebP file in memory through libwebp. encode_webp
 * builds a default config at the caller's quality and imports the pixels into a WebPPicture.
 * WebPEncode then writes through a memory writer, and WebPSession releases the picture and the
 * writer on every return. Each libwebp failure becomes an Error whose cause is the enum name from
 * error_name.
 */
#include "encode_webp.hpp"

#include <climits>

#include <webp/encode.h>

namespace ferrowin::imaging {
namespace {

// Maps each WebPEncodingError to its own identifier; VP8_ENC_ERROR_LAST and any unlisted value
// fall through to the final return.
const char* error_name(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_OK: return "VP8_ENC_OK";
        case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
        case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
        case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
        case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
        case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
        case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
        case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
        case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
        case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
        case VP8_ENC_ERROR_LAST: break;
    }
    return "VP8_ENC_ERROR_LAST";
}

// libwebp's own failures are ordinary errors: the caller decides whether to
// retry or quarantine, so nothing here may abort the file's processing.
std::unexpected<Error> webp_failure(WebPEncodingError code) {
    return fail(Error("webp 编码失败", Error(error_name(code))));
}

// Frees the picture and the writer's buffer on every path.
struct WebPSession {
    WebPPicture picture{};
    WebPMemoryWriter writer{};
    ~WebPSession() {
        WebPPictureFree(&picture);
        WebPMemoryWriterClear(&writer);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> encode_webp(const DecodedImage& image, std::uint8_t quality) {
    const PixelLayout layout = image.layout();
    // Other layouts are refused before any libwebp state exists, with a fixed message instead of a
    // libwebp code.
    if (layout != PixelLayout::Rgb8 && layout != PixelLayout::Rgba8) return fail("构造 webp 编码器失败: Unimplemented");

    WebPConfig config;
    // The preset fills in every other setting; its 75 is replaced by the caller's quality a few
    // lines below.
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.f)) return webp_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION);
    config.lossless = 0;
    config.alpha_compression = 1;
    config.quality = static_cast<float>(quality);
    // A quality outside libwebp's 0..100 range fails validation here and is reported as an invalid
    // configuration.
    if (!WebPValidateConfig(&config)) return webp_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION);

    WebPSession session;
    WebPMemoryWriterInit(&session.writer);
    if (!WebPPictureInit(&session.picture)) return webp_failure(VP8_ENC_ERROR_INVALID_CONFIGURATION);
    // libwebp counts in int; sizes beyond that could never be encoded anyway.
    if (image.width() > INT_MAX || image.height() > INT_MAX || image.row_bytes() > INT_MAX)
        return webp_failure(VP8_ENC_ERROR_BAD_DIMENSION);
    WebPPicture& picture = session.picture;
    picture.width = static_cast<int>(image.width());
    picture.height = static_cast<int>(image.height());
    // row_bytes is passed as the stride, so padded rows are read correctly; the check above keeps
    // it within int.
    const int stride = static_cast<int>(image.row_bytes());
    const int imported = layout == PixelLayout::Rgb8 ? WebPPictureImportRGB(&picture, image.pixels().data(), stride)
                                                     : WebPPictureImportRGBA(&picture, image.pixels().data(), stride);
    if (!imported) {
        // An import that fails without setting error_code is reported as out of memory.
        return webp_failure(picture.error_code != VP8_ENC_OK ? picture.error_code : VP8_ENC_ERROR_OUT_OF_MEMORY);
    }
    // WebPMemoryWrite appends each chunk of output to session.writer, whose buffer is copied out
    // at the end.
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &session.writer;
    if (!WebPEncode(&config, &picture)) return webp_failure(picture.error_code);
    // Releases the imported pixels before the output is copied, so both are not held at once.
    WebPPictureFree(&picture);

    return std::vector<std::uint8_t>(session.writer.mem, session.writer.mem + session.writer.size);
}

}  // namespace ferrowin::imaging
