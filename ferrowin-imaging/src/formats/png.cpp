// PNG through libspng, in the file's own layout (16-bit and gray kept).
#include <spng.h>

#include <memory>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// Ancillary chunks are held in memory by libspng; a lying length must not
// make it allocate gigabytes before the pixels are even reached.
constexpr std::size_t kChunkSizeLimit = 64u << 20;
// The per-chunk and total caps both go to spng_set_chunk_limits in open_png: 64 MiB for any one
// ancillary chunk, and 128 MiB for all of them held at once.
constexpr std::size_t kChunkCacheLimit = 128u << 20;

// Lets Ctx free the libspng context on every return path of open_png, read_header and decode.
struct CtxFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Stream callback for libspng that fills dst from the ByteReader. It returns 0 only when all
// length bytes arrived, SPNG_IO_EOF on a short read, and SPNG_IO_ERROR when the reader itself
// fails.
int read_stream(spng_ctx*, void* user, void* dst, std::size_t length) {
    auto* in = static_cast<ByteReader*>(user);
    auto got = in->read({static_cast<std::uint8_t*>(dst), length});
    if (!got) return SPNG_IO_ERROR;
    return *got == length ? 0 : SPNG_IO_EOF;
}

Error spng_error(int code) { return Error(spng_strerror(code)); }

Result<Ctx> open_png(ByteReader& in, spng_ihdr& ihdr) {
    Ctx ctx(spng_ctx_new(0));
    if (!ctx) return fail("out of memory");
    // The limits are set before the stream is attached and the header is read, so they already
    // apply to every chunk libspng meets.
    spng_set_chunk_limits(ctx.get(), kChunkSizeLimit, kChunkCacheLimit);
    if (int rc = spng_set_png_stream(ctx.get(), read_stream, &in)) return fail(spng_error(rc));
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return fail(spng_error(rc));
    return ctx;
}

bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\x89PNG\r\n\x1a\n"); }

Result<ImageHeader> read_header(ByteReader& in) {
    spng_ihdr ihdr{};
    auto ctx = TRY(open_png(in, ihdr));
    return ImageHeader{ihdr.width, ihdr.height};
}

struct Output {
    PixelLayout layout;
    int fmt;
    int flags;
};

// SPNG_FMT_PNG hands the samples over untouched (host byte order for 16
// bits); the explicit formats expand palettes, low bit depths and tRNS.
Output choose_output(const spng_ihdr& ihdr, bool has_trns) {
    // The 16-bit cases keep 16-bit samples. Gray below 8 bits is expanded by SPNG_FMT_G8, so a
    // 2-bit gray file decodes to one byte per pixel in Gray8.
    const bool wide = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (has_trns)
                return wide ? Output{PixelLayout::GrayAlpha16, SPNG_FMT_GA16, SPNG_DECODE_TRNS}
                            : Output{PixelLayout::GrayAlpha8, SPNG_FMT_GA8, SPNG_DECODE_TRNS};
            if (wide) return {PixelLayout::Gray16, SPNG_FMT_PNG, 0};
            return {PixelLayout::Gray8, ihdr.bit_depth == 8 ? SPNG_FMT_PNG : SPNG_FMT_G8, 0};
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return {wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8, SPNG_FMT_PNG, 0};
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (has_trns)
                return wide ? Output{PixelLayout::Rgba16, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS}
                            : Output{PixelLayout::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS};
            return {wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8, SPNG_FMT_PNG, 0};
        // Palette images are always expanded: to RGBA8 when a tRNS chunk gives them alpha, and to
        // RGB8 otherwise.
        case SPNG_COLOR_TYPE_INDEXED:
            return has_trns ? Output{PixelLayout::Rgba8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS}
                            : Output{PixelLayout::Rgb8, SPNG_FMT_RGB8, 0};
        // Truecolor with alpha lands here and is taken as stored.
        default: return {wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8, SPNG_FMT_PNG, 0};
    }
}

Result<DecodedImage> decode(ByteReader& in) {
    spng_ihdr ihdr{};
    auto ctx = TRY(open_png(in, ihdr));
    spng_trns trns{};
    // Only a return of 0 counts as having a tRNS chunk; any other code is taken as no
    // transparency.
    const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
    const Output out = choose_output(ihdr, has_trns);
    auto image = new_image(ihdr.width, ihdr.height, out.layout);
    if (!image) return image;
    std::size_t expected = 0;
    // Comparing libspng's size for out.fmt with the buffer made for out.layout stops the decode
    // before a buffer of the wrong size is written.
    if (int rc = spng_decoded_image_size(ctx.get(), out.fmt, &expected)) return fail(spng_error(rc));
    if (expected != image->byte_size()) return fail("unexpected decoded size");
    auto pixels = image->pixels();
    if (int rc = spng_decode_image(ctx.get(), pixels.data(), pixels.size(), out.fmt, out.flags))
        return fail(spng_error(rc));
    return image;
}

constexpr std::string_view kExtensions[] = {"png"};

}  // namespace

extern const ImageFormat kPng{"PNG", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
