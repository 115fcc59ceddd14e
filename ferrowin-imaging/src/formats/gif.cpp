// GIF through giflib: the first frame on the logical screen, as RGBA.
#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// giflib's input callback. A failed read, or a non-positive length, reports 0 bytes, and giflib
// then treats the data as ended.
int read_input(GifFileType* gif, GifByteType* out, int length) {
    auto* in = static_cast<ByteReader*>(gif->UserData);
    if (length <= 0) return 0;
    auto got = in->read({out, static_cast<std::size_t>(length)});
    return got ? static_cast<int>(*got) : 0;
}

// unique_ptr deleter. The close status is discarded because nothing can act on it during
// destruction.
struct GifClose {
    void operator()(GifFileType* gif) const {
        int ignored = 0;
        DGifCloseFile(gif, &ignored);
    }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

Error gif_error(int code) {
    const char* text = GifErrorString(code);
    return Error(text ? text : "GIF decoding failed");
}

Result<Gif> open_gif(ByteReader& in) {
    int code = 0;
    // DGifOpen reads the screen descriptor and the global colour map. On failure it sets code,
    // which gif_error turns into text.
    Gif gif(DGifOpen(&in, read_input, &code));
    if (!gif) return fail(gif_error(code));
    // A zero screen would make new_image fail later anyway, but read_header also depends on this
    // check.
    if (gif->SWidth <= 0 || gif->SHeight <= 0) return fail("the GIF screen has no size");
    return gif;
}

bool has_signature(std::span<const std::uint8_t> head) {
    return starts_with(head, "GIF87a") || starts_with(head, "GIF89a");
}

// Reports the logical screen size, not the size of the first frame, matching the buffer that
// decode produces.
Result<ImageHeader> read_header(ByteReader& in) {
    auto gif = TRY(open_gif(in));
    return ImageHeader{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight)};
}

// Skips extensions up to the first image descriptor, keeping the
// transparent colour of the graphics control block that precedes it.
Status seek_first_image(GifFileType* gif, int& transparent) {
    // Walks the records in file order; only an image descriptor or the end record leaves the loop.
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return fail(gif_error(gif->Error));
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(gif_error(gif->Error));
            return {};
        }
        if (type == TERMINATE_RECORD_TYPE) return fail("the GIF holds no image");
        // Any other record type is skipped without reading its data.
        if (type != EXTENSION_RECORD_TYPE) continue;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
        // block[0] is the sub-block length. A graphics control block needs four bytes, and a later
        // control block overwrites an earlier transparent index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
            GraphicsControlBlock gcb{};
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        // The remaining sub-blocks of the extension must be consumed before the next record type
        // can be read.
        while (block) {
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail(gif_error(gif->Error));
        }
    }
}

Result<DecodedImage> decode(ByteReader& in) {
    auto opened = TRY(open_gif(in));
    GifFileType* gif = opened.get();
    auto image = new_image(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight),
                           PixelLayout::Rgba8);
    if (!image) return image;
    int transparent = NO_TRANSPARENT_COLOR;
    TRY(seek_first_image(gif, transparent));

    // Filled in by DGifGetImageDesc inside seek_first_image, so it is valid only after that call.
    const GifImageDesc& frame = gif->Image;
    // A local colour map takes precedence over the global one.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map) return fail("the GIF frame has no colour map");
    if (frame.Width <= 0 || frame.Height <= 0) return fail("the GIF frame has no size");

    // Outside the first frame the screen stays transparent.
    std::memset(image->pixels().data(), 0, image->byte_size());
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced lines are stored in four passes: rows 0, 8, 16… then 4, 12… then 2, 6, 10… then
    // every odd row. A 5-row frame therefore arrives as rows 0, 4, 2, 1, 3.
    static constexpr int kPassStart[] = {0, 4, 2, 1};
    static constexpr int kPassStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kPassStart[pass] : 0;
        const int step = frame.Interlace ? kPassStep[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
            // Each line is read even if it falls off the screen, because the decoder must stay in
            // step with the stream.
            if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return fail(gif_error(gif->Error));
            const long screen_y = long{frame.Top} + y;
            // The frame may extend past the screen or start at an offset. Rows outside the screen
            // are dropped rather than clipped into it.
            if (screen_y < 0 || screen_y >= gif->SHeight) continue;
            std::uint8_t* row = image->row(static_cast<std::uint32_t>(screen_y));
            for (int x = 0; x < frame.Width; ++x) {
                const long screen_x = long{frame.Left} + x;
                if (screen_x < 0 || screen_x >= gif->SWidth) continue;
                const int index = line[static_cast<std::size_t>(x)];
                // Transparent pixels keep the zero RGBA from the memset.
                if (index == transparent) continue;
                std::uint8_t* px = row + screen_x * 4;
                // An index past the colour map's size becomes opaque black instead of reading
                // beyond the table.
                if (index < map->ColorCount) {
                    px[0] = map->Colors[index].Red;
                    px[1] = map->Colors[index].Green;
                    px[2] = map->Colors[index].Blue;
                } else {
                    px[0] = px[1] = px[2] = 0;
                }
                px[3] = 255;
            }
        }
    }
    return image;
}

constexpr std::string_view kExtensions[] = {"gif"};

}  // namespace

extern const ImageFormat kGif{"GIF", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
