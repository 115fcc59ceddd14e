// Small images written by the test itself with the format libraries, plus
// hand-built EXIF blocks, for the probe, decode and EXIF tests.
#pragma once

#include <gif_lib.h>
#include <spng.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "ferrowin/testing/files.hpp"

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

using ferrowin::test::read_bytes;
using ferrowin::test::TempDir;
using ferrowin::test::write_bytes;

// Copies the view's bytes with no terminator added; an embedded NUL counts when the view's length
// includes it, as with the four-byte "II*\0" used for the EXIF header.
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void append(Bytes& out, std::span<const std::uint8_t> more) { out.insert(out.end(), more.begin(), more.end()); }
// Only the low 16 bits of `v` are written, low byte first: 0x1234 gives 34 12.
inline void append_le16(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
// Two little-endian halves, low half first: 0x12345678 gives 78 56 34 12.
inline void append_le32(Bytes& out, std::uint32_t v) {
    append_le16(out, v & 0xFFFF);
    append_le16(out, v >> 16);
}
// High byte first: 0x1234 gives 12 34.
inline void append_be16(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
inline void append_be32(Bytes& out, std::uint32_t v) {
    append_be16(out, v >> 16);
    append_be16(out, v & 0xFFFF);
}

// A deterministic pattern: sample i of the image is (i * 37 + 11) mod 256.
inline Bytes pattern(std::size_t count) {
    Bytes out(count);
    // The uint8_t cast supplies the mod 256: i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < count; ++i) out[i] = std::uint8_t(i * 37 + 11);
    return out;
}

// --- PNG --------------------------------------------------------------------

// `raw` is in the PNG's own sample order (16-bit samples big-endian).
inline Bytes png_bytes(std::uint32_t w, std::uint32_t h, std::uint8_t color_type, std::uint8_t depth, const Bytes& raw,
                       const Bytes* exif = nullptr) {
    // The encoder writes into its own buffer; if encoding fails or no buffer comes back, the
    // result is an empty vector. The buffer that is handed back is released with free, which does
    // nothing on null.
    spng_ctx* enc = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(enc, SPNG_ENCODE_TO_BUFFER, 1);
    // Width, height, bit depth, colour type, then compression, filter and interlace methods, all
    // zero, so the image is not interlaced.
    spng_ihdr ihdr{w, h, depth, color_type, 0, 0, 0};
    spng_set_ihdr(enc, &ihdr);
    if (exif) {
        spng_exif chunk{exif->size(), const_cast<char*>(reinterpret_cast<const char*>(exif->data()))};
        spng_set_exif(enc, &chunk);
    }
    // SPNG_FMT_RAW takes `raw` unconverted, so it must hold h rows of w * channels * depth / 8
    // bytes each.
    int rc = spng_encode_image(enc, raw.data(), raw.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    int error = 0;
    void* png = rc == 0 ? spng_get_png_buffer(enc, &size, &error) : nullptr;
    Bytes out;
    if (png) out.assign(static_cast<std::uint8_t*>(png), static_cast<std::uint8_t*>(png) + size);
    std::free(png);
    spng_ctx_free(enc);
    return out;
}

// --- JPEG -------------------------------------------------------------------

inline Bytes jpeg_bytes(std::uint32_t w, std::uint32_t h, int components, const Bytes& pixels,
                        const Bytes* app1 = nullptr, int quality = 95) {
    // jpeg_mem_dest below allocates the output buffer itself and reports its final size into
    // `size` when compression finishes.
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = components;
    // The input colour space has to be set before jpeg_set_defaults, which picks the stored colour
    // space from it; 1 component is gray, 4 is CMYK, any other count is RGB.
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // A marker can only be written after jpeg_start_compress and before the first scanline, so the
    // EXIF payload lands ahead of the image data.
    if (app1) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app1->data(), static_cast<unsigned>(app1->size()));
    while (cinfo.next_scanline < h) {
        // Rows are packed with no padding: with w = 4, 3 components and scanline 2, the row starts
        // at byte 24. `pixels` must hold h * w * components bytes.
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + std::size_t{cinfo.next_scanline} * w * components);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before the buffer is freed; that buffer was allocated by
    // jpeg_mem_dest, not by this code.
    Bytes bytes(out, out + size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// --- GIF --------------------------------------------------------------------

inline int gif_write(GifFileType* gif, const GifByteType* data, int length) {
    // The output callback for EGifOpen: UserData is the Bytes passed there, and returning `length`
    // reports the whole chunk as written.
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// A w x h GIF whose pixel (x, y) has palette index (x + y) % 4; index 3 is
// transparent when `transparent` is set.
inline Bytes gif_bytes(int w, int h, bool transparent) {
    Bytes out;
    int error = 0;
    // The palette has four entries and the colour resolution is 2 bits, with background index 0.
    // Index 3 is white, and it is the one made transparent.
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    // This asks for the GIF89 version, which is what allows the graphics control extension written
    // below.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, w, h, 2, 0, map);
    if (transparent) {
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = 3;
        GifByteType ext[4];
        // Turns the control block into its extension bytes; only TransparentColor is set, and
        // `ext` has room for the four bytes written.
        std::size_t len = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    }
    // One frame covers the whole screen, is not interlaced and has no local palette. Row y = 1 of
    // a 4-wide image holds 1, 2, 3, 0.
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) line[static_cast<std::size_t>(x)] = GifPixelType((x + y) % 4);
        EGifPutLine(gif, line.data(), w);
    }
    // Closing writes the trailer; the palette object is freed separately afterwards.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// --- WebP -------------------------------------------------------------------

inline Bytes webp_lossless(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
    std::uint8_t* out = nullptr;
    // The stride is w * 4 bytes, so `rgba` is packed RGBA rows. On failure the size is 0 and the
    // result is empty.
    std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), int(w), int(h), int(w * 4), &out);
    Bytes bytes(out, out + size);
    WebPFree(out);
    return bytes;
}

// An extended WebP (VP8X) holding the lossless image and an EXIF chunk.
inline Bytes webp_with_exif(std::uint32_t w, std::uint32_t h, const Bytes& rgba, const Bytes& exif) {
    // Reuses the simple lossless file's image chunk inside a RIFF container that starts with a
    // VP8X header.
    const Bytes simple = webp_lossless(w, h, rgba);
    Bytes body = text("WEBP");
    append(body, text("VP8X"));
    // The VP8X payload is 10 bytes: a flags byte, three reserved zero bytes, then canvas width and
    // height.
    append_le32(body, 10);
    body.push_back(0x08 | 0x10);  // EXIF and alpha present
    body.insert(body.end(), 3, 0);
    // Width and height are stored minus one as 24-bit little-endian, so w = 4 gives 03 00 00.
    for (std::uint32_t v : {w - 1, h - 1}) {
        body.push_back(std::uint8_t(v));
        body.push_back(std::uint8_t(v >> 8));
        body.push_back(std::uint8_t(v >> 16));
    }
    // Skips the simple file's "RIFF", size and "WEBP" (12 bytes), keeping only its image chunk.
    append(body, std::span(simple).subspan(12));
    append(body, text("EXIF"));
    append_le32(body, std::uint32_t(exif.size()));
    append(body, exif);
    // RIFF chunks are padded to even length, while the size field keeps the unpadded count.
    if (exif.size() % 2) body.push_back(0);
    Bytes out = text("RIFF");
    // The RIFF size counts everything after the size field, starting at "WEBP".
    append_le32(out, std::uint32_t(body.size()));
    append(out, body);
    return out;
}

// --- TIFF -------------------------------------------------------------------

struct TiffTags {
    // Null strings and a zero orientation are skipped by write_tiff.
    const char* make = nullptr;
    const char* model = nullptr;
    const char* date_time = nullptr;
    std::uint16_t orientation = 0;  // 0: not written
};

// Writes a strip TIFF of the given photometric interpretation and samples.
inline void write_tiff(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::uint16_t spp,
                       std::uint16_t bps, std::uint16_t sample_format, std::uint16_t photometric, const Bytes& data,
                       const TiffTags& tags = {}, bool tiled = false) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sample_format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Four-sample RGB and two-sample gray mark their last sample as unassociated alpha; other
    // sample counts get no extra-sample tag.
    if ((photometric == PHOTOMETRIC_RGB && spp == 4) || (photometric == PHOTOMETRIC_MINISBLACK && spp == 2)) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (tags.make) TIFFSetField(tif, TIFFTAG_MAKE, tags.make);
    if (tags.model) TIFFSetField(tif, TIFFTAG_MODEL, tags.model);
    if (tags.date_time) TIFFSetField(tif, TIFFTAG_DATETIME, tags.date_time);
    if (tags.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, tags.orientation);
    // Bytes per source row, for example w = 3, spp = 3, bps = 16 gives 18; `data` is packed rows
    // of this size.
    const std::size_t row = std::size_t{w} * spp * bps / 8;
    // The image is split into 16x16 tiles. Edge tiles are zero-filled beyond the image, and each
    // pixel is copied from its row-major position in `data`.
    if (tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        std::vector<std::uint8_t> tile(16 * 16 * spp * bps / 8);
        const std::size_t pixel = spp * bps / 8;
        for (std::uint32_t ty = 0; ty < h; ty += 16)
            for (std::uint32_t tx = 0; tx < w; tx += 16) {
                std::fill(tile.begin(), tile.end(), 0);
                for (std::uint32_t y = 0; y < 16 && ty + y < h; ++y)
                    for (std::uint32_t x = 0; x < 16 && tx + x < w; ++x)
                        std::memcpy(&tile[(y * 16 + x) * pixel], &data[(ty + y) * row + (tx + x) * pixel], pixel);
                TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
            }
    } else {
        // Two rows per strip makes even small images span several strips.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
        for (std::uint32_t y = 0; y < h; ++y)
            TIFFWriteScanline(tif, const_cast<std::uint8_t*>(data.data() + y * row), y, 0);
    }
    // Closing the TIFF writes its directory; without it the file is incomplete.
    TIFFClose(tif);
}

// --- EXIF blocks --------------------------------------------------------------

enum : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4 };

// `count` is in units of `type`, and `value` holds the serialized bytes exactly as they go into
// the entry or the data area.
struct ExifEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;  // little-endian
};

inline ExifEntry ascii(std::uint16_t tag, std::string_view value, bool terminate = true) {
    Bytes bytes(value.begin(), value.end());
    // The count includes the terminator when there is one: "Abc" gives count 4, or 3 with
    // `terminate` false.
    if (terminate) bytes.push_back(0);
    return {tag, kAscii, std::uint32_t(bytes.size()), bytes};
}
// A single BYTE, SHORT or LONG; any other type gets an empty value with count 1.
inline ExifEntry number(std::uint16_t tag, std::uint16_t type, std::uint32_t v) {
    Bytes bytes;
    if (type == kByte) bytes.push_back(std::uint8_t(v));
    if (type == kShort) append_le16(bytes, v);
    if (type == kLong) append_le32(bytes, v);
    return {tag, type, 1, bytes};
}

constexpr std::uint16_t kMake = 271, kModel = 272, kOrientation = 274, kDateTime = 306, kDateTimeOriginal = 36867;

// A little-endian TIFF structure: IFD0 with the entries (sorted by the
// caller), and an Exif sub-directory when `exif_ifd` is not empty.
inline Bytes exif_block(std::vector<ExifEntry> ifd0, const std::vector<ExifEntry>& exif_ifd = {}) {
    // Adds the Exif-IFD pointer tag 0x8769 after the caller's entries, with a placeholder value
    // that is filled in once the offset is known.
    if (!exif_ifd.empty()) ifd0.push_back({0x8769, kLong, 1, Bytes(4)});
    // Each IFD is a 2-byte count, 12 bytes per entry and a 4-byte next-IFD offset. Three entries
    // plus the pointer take 2 + 48 + 4 = 54 bytes, so the Exif IFD starts at 62.
    auto ifd_size = [](std::size_t n) { return 2 + 12 * n + 4; };
    const std::size_t ifd0_at = 8;
    const std::size_t exif_at = ifd0_at + ifd_size(ifd0.size());
    // Out-of-line values start after both IFDs; their offsets are counted from the TIFF header,
    // which is byte 0.
    std::size_t data_at = exif_at + (exif_ifd.empty() ? 0 : ifd_size(exif_ifd.size()));
    if (!exif_ifd.empty()) {
        ifd0.back().value.clear();
        append_le32(ifd0.back().value, std::uint32_t(exif_at));
    }
    // "II" selects little-endian, followed by 42 and the offset of IFD0.
    Bytes out = text(std::string_view("II*\0", 4));
    append_le32(out, std::uint32_t(ifd0_at));
    Bytes data;
    auto write_ifd = [&](const std::vector<ExifEntry>& entries) {
        append_le16(out, std::uint32_t(entries.size()));
        for (const ExifEntry& e : entries) {
            append_le16(out, e.tag);
            append_le16(out, e.type);
            append_le32(out, e.count);
            // Values of up to 4 bytes sit in the entry itself, zero-padded on the right. Longer
            // ones go to the data area by offset, which is kept at even positions.
            if (e.value.size() <= 4) {
                Bytes v = e.value;
                v.resize(4);
                append(out, v);
            } else {
                append_le32(out, std::uint32_t(data_at + data.size()));
                append(data, e.value);
                if (data.size() % 2) data.push_back(0);
            }
        }
        // A next-IFD offset of 0 ends the chain.
        append_le32(out, 0);
    };
    // IFD0 has to be written first so that the Exif IFD lands exactly at `exif_at`.
    write_ifd(ifd0);
    if (!exif_ifd.empty()) write_ifd(exif_ifd);
    append(out, data);
    return out;
}

// Prefixes the six-byte "Exif\0\0" identifier so the block can serve as a JPEG APP1 payload for
// jpeg_bytes.
inline Bytes app1_exif(const Bytes& block) {
    Bytes out = text(std::string_view("Exif\0\0", 6));
    append(out, block);
    return out;
}

}  // namespace fixtures
