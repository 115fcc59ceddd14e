// TIFF through libtiff: 8/16-bit gray, gray with alpha, RGB and RGBA and
// 32-bit float RGB(A) are read as stored; every other kind goes through
// libtiff's RGBA reader. The first directory is the image.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// libtiff's own allocations (strip tables, compressed strips) stay below
// what a legitimate image within the pixel limit can need.
constexpr tmsize_t kMaxSingleAllocation = static_cast<tmsize_t>(kMaxDecodedBytes);

// Callback state shared by the procs and by on_error. It must outlive the TIFF handle, which
// read_header and decode ensure by declaring it before the Tiff.
struct Handle {
    ByteReader* in;
    // Holds the first error message libtiff reports; tiff_error uses it in place of its fallback
    // text.
    std::string first_error;
};

// Returns the byte count read, which may be short at the end of data, or -1 when the reader fails.
tmsize_t read_proc(thandle_t user, void* buffer, tmsize_t size) {
    auto* h = static_cast<Handle*>(user);
    if (size <= 0) return 0;
    auto got = h->in->read({static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(size)});
    return got ? static_cast<tmsize_t>(*got) : -1;
}

// The handle is opened read-only, so every write fails.
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

// Resolves whence to a base: 0 for SEEK_SET, the current position for SEEK_CUR, the stream size
// for SEEK_END. It returns -1 when the size is unknown or the seek fails, and otherwise the new
// position.
toff_t seek_proc(thandle_t user, toff_t offset, int whence) {
    auto* h = static_cast<Handle*>(user);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = h->in->tell();
    if (whence == SEEK_END) {
        auto size = h->in->size();
        if (!size) return static_cast<toff_t>(-1);
        base = *size;
    }
    std::uint64_t target = base + offset;
    if (!h->in->seek(target)) return static_cast<toff_t>(-1);
    return target;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t user) {
    auto size = static_cast<Handle*>(user)->in->size();
    return size ? *size : 0;
}

// With map_proc declining and 'm' in the open mode, libtiff does not map the file and reads
// everything through read_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// Per-handle handlers keep libtiff off the console and off shared state.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* h = static_cast<Handle*>(user);
    if (h->first_error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        h->first_error = module && *module ? fmt::format("{}: {}", module, text) : std::string(text);
    }
    return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using Tiff = std::unique_ptr<TIFF, TiffClose>;

Error tiff_error(const Handle& h, const char* fallback) {
    return Error(h.first_error.empty() ? std::string(fallback) : h.first_error);
}

// The options carry the allocation cap and the per-handle handlers into TIFFClientOpenExt. The
// handlers get &h, so h must outlive the returned handle.
Result<Tiff> open_tiff(Handle& h) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return fail("out of memory");
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &h);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &h);
    Tiff tif(TIFFClientOpenExt("image", "rm", &h, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                               unmap_proc, opts));
    TIFFOpenOptionsFree(opts);
    if (!tif) return fail(tiff_error(h, "not a readable TIFF file"));
    return tif;
}

bool has_signature(std::span<const std::uint8_t> head) {
    return starts_with(head, std::string_view("II*\0", 4)) || starts_with(head, std::string_view("MM\0*", 4));
}

Result<ImageHeader> read_header(ByteReader& in) {
    Handle h{&in, {}};
    auto tif = TRY(open_tiff(h));
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        return fail("the TIFF directory has no image size");
    return ImageHeader{width, height};
}

// The layout in which the samples can be taken as stored, if any.
std::optional<PixelLayout> stored_layout(TIFF* tif) {
    // The initial values cover tags with no libtiff default; TIFFGetFieldDefaulted fills in the
    // rest. A missing photometric tag sends the image to the RGBA reader.
    std::uint16_t photometric = 0, spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // Planar data with one sample per pixel is laid out like contiguous data, so only multi-sample
    // planar images are refused.
    if (planar != PLANARCONFIG_CONTIG && spp > 1) return std::nullopt;
    const bool uint8 = format == SAMPLEFORMAT_UINT && bps == 8;
    const bool uint16 = format == SAMPLEFORMAT_UINT && bps == 16;
    const bool float32 = format == SAMPLEFORMAT_IEEEFP && bps == 32;
    // Only unsigned 8- and 16-bit gray is taken as stored. Float gray and other photometric kinds,
    // such as palette or YCbCr, fall through to nullopt.
    if (photometric == PHOTOMETRIC_MINISBLACK) {
        if (spp == 1 && uint8) return PixelLayout::Gray8;
        if (spp == 1 && uint16) return PixelLayout::Gray16;
        if (spp == 2 && uint8) return PixelLayout::GrayAlpha8;
        if (spp == 2 && uint16) return PixelLayout::GrayAlpha16;
    }
    if (photometric == PHOTOMETRIC_RGB) {
        if (spp == 3)
            return uint8     ? PixelLayout::Rgb8
                   : uint16  ? PixelLayout::Rgb16
                   : float32 ? std::optional(PixelLayout::Rgb32F)
                             : std::nullopt;
        if (spp == 4)
            return uint8     ? PixelLayout::Rgba8
                   : uint16  ? PixelLayout::Rgba16
                   : float32 ? std::optional(PixelLayout::Rgba32F)
                             : std::nullopt;
    }
    return std::nullopt;
}

Status read_strips(TIFF* tif, const Handle& h, DecodedImage& image) {
    // The default is one strip covering the whole image. The clamp turns 0 into 1 and anything
    // over the height into the height.
    std::uint32_t rows_per_strip = image.height();
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp(rows_per_strip, 1u, image.height());
    const std::size_t row_bytes = image.row_bytes();
    // Each strip decodes straight into its rows. With height 100 and 16 rows per strip, strips
    // start at y = 0, 16, ..., 96, and the last holds 4 rows. This relies on decode's check that a
    // scanline equals image.row_bytes().
    for (std::uint32_t y = 0; y < image.height(); y += rows_per_strip) {
        const std::uint32_t rows = std::min(rows_per_strip, image.height() - y);
        const tstrip_t strip = TIFFComputeStrip(tif, y, 0);
        const tmsize_t wanted = static_cast<tmsize_t>(rows * row_bytes);
        // Any byte count other than wanted, including a short strip, is an error.
        if (TIFFReadEncodedStrip(tif, strip, image.row(y), wanted) != wanted)
            return fail(tiff_error(h, "a TIFF strip cannot be read"));
    }
    return {};
}

Status read_tiles(TIFF* tif, const Handle& h, DecodedImage& image) {
    std::uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
    const std::size_t pixel = bytes_per_pixel(image.layout());
    // The tile dimensions are checked before TIFFTileSize is used, and the product is taken in 64
    // bits so large tag values cannot wrap.
    if (tile_width == 0 || tile_height == 0 ||
        std::uint64_t{tile_width} * tile_height * pixel > static_cast<std::uint64_t>(kMaxSingleAllocation))
        return fail("the TIFF tile size is invalid");
    const tmsize_t tile_bytes = TIFFTileSize(tif);
    // Each tile row is read as tile_width * pixel bytes, so TIFFTileSize must match that exactly.
    if (tile_bytes != static_cast<tmsize_t>(std::size_t{tile_width} * tile_height * pixel))
        return fail("the TIFF tile size does not match its samples");
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
    for (std::uint32_t ty = 0; ty < image.height(); ty += tile_height) {
        for (std::uint32_t tx = 0; tx < image.width(); tx += tile_width) {
            if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) != tile_bytes)
                return fail(tiff_error(h, "a TIFF tile cannot be read"));
            // Edge tiles are stored at full size, and only the part inside the image is copied. A
            // width of 300 with 256-wide tiles copies 44 pixels from the second column.
            const std::uint32_t rows = std::min(tile_height, image.height() - ty);
            const std::size_t copy = std::size_t{std::min(tile_width, image.width() - tx)} * pixel;
            for (std::uint32_t y = 0; y < rows; ++y)
                std::memcpy(image.row(ty + y) + std::size_t{tx} * pixel,
                            tile.data() + std::size_t{y} * tile_width * pixel, copy);
        }
    }
    return {};
}

Result<DecodedImage> read_rgba(TIFF* tif, const Handle& h, std::uint32_t width, std::uint32_t height) {
    char message[1024] = {};
    // The 1024-byte message buffer is the size libtiff expects for these calls; an empty message
    // falls back to fixed text.
    if (!TIFFRGBAImageOK(tif, message)) return fail(message[0] ? message : "unsupported TIFF image");
    auto image = new_image(width, height, PixelLayout::Rgba8);
    if (!image) return image;
    TIFFRGBAImage reader{};
    if (!TIFFRGBAImageBegin(&reader, tif, 0, message)) return fail(message[0] ? message : "unsupported TIFF image");
    // Asking for the stored orientation keeps libtiff from flipping rows:
    // the caller applies the orientation tag itself.
    reader.req_orientation = reader.orientation;
    const int ok = TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(image->pixels().data()), width, height);
    // TIFFRGBAImageEnd runs whether or not TIFFRGBAImageGet succeeded, freeing the reader's state
    // before any return.
    TIFFRGBAImageEnd(&reader);
    if (!ok) return fail(tiff_error(h, "the TIFF image cannot be read"));
    // The raster packs each pixel as a 32-bit ABGR word; R comes first in
    // memory only on a little-endian machine.
    if constexpr (std::endian::native == std::endian::big) {
        auto px = image->pixels();
        for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
            std::swap(px[i], px[i + 3]);
            std::swap(px[i + 1], px[i + 2]);
        }
    }
    return image;
}

Result<DecodedImage> decode(ByteReader& in) {
    Handle h{&in, {}};
    auto opened = TRY(open_tiff(h));
    TIFF* tif = opened.get();
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
        return fail("the TIFF directory has no image size");
    auto layout = stored_layout(tif);
    // Layouts that cannot be taken as stored go through the RGBA reader, which always yields
    // Rgba8.
    if (!layout) return read_rgba(tif, h, width, height);
    auto image = new_image(width, height, *layout);
    if (!image) return image;
    // A scanline size that differed from the layout's row size would put strip and tile samples in
    // the wrong rows, so such files are refused.
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(tif)) != image->row_bytes())
        return fail("the TIFF row size does not match its samples");
    // Tiled and stripped files each have their own reader, and both write into the image rows in
    // place.
    TRY(TIFFIsTiled(tif) ? read_tiles(tif, h, *image) : read_strips(tif, h, *image));
    return image;
}

constexpr std::string_view kExtensions[] = {"tif", "tiff"};

}  // namespace

extern const ImageFormat kTiff{"TIFF", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
