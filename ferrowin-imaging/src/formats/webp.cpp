// WebP through libwebp and its demuxer: the first frame, RGB or RGBA.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// Enough for the RIFF header and the first chunk header of any layout.
constexpr std::size_t kHeaderBytes = 4096;

// Maps a failed libwebp status to a short message; codes not listed get the generic text.
const char* status_text(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
        case VP8_STATUS_SUSPENDED: return "suspended";
        case VP8_STATUS_USER_ABORT: return "user abort";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
        default: return "WebP decoding failed";
    }
}

// Reads at most kHeaderBytes, then rewinds to 0 so the next reader starts at the RIFF header; only
// the got bytes reach WebPGetFeatures, so short files still parse.
Result<WebPBitstreamFeatures> read_features(ByteReader& in) {
    std::array<std::uint8_t, kHeaderBytes> head{};
    auto got = TRY(in.read(head));
    TRY(in.seek(0));
    WebPBitstreamFeatures features{};
    VP8StatusCode status = WebPGetFeatures(head.data(), got, &features);
    if (status != VP8_STATUS_OK) return fail(status_text(status));
    return features;
}

// Bytes 0 to 3 must be RIFF and 8 to 11 WEBP; the size field between them is ignored.
bool has_signature(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && starts_with(head, "RIFF") && starts_with(head.subspan(8), "WEBP");
}

Result<ImageHeader> read_header(ByteReader& in) {
    auto features = TRY(read_features(in));
    return ImageHeader{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
}

struct DemuxDelete {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// Chooses the RGBA or RGB decoder by alpha; libwebp writes rows stride bytes apart within size
// bytes and returns null on failure.
bool decode_into(const WebPData& bitstream, std::uint8_t* out, std::size_t size, int stride, bool alpha) {
    return alpha ? WebPDecodeRGBAInto(bitstream.bytes, bitstream.size, out, size, stride) != nullptr
                 : WebPDecodeRGBInto(bitstream.bytes, bitstream.size, out, size, stride) != nullptr;
}

Result<DecodedImage> decode(ByteReader& in) {
    auto features = TRY(read_features(in));
    const bool alpha = features.has_alpha != 0;
    auto image = new_image(static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                           alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (!image) return image;

    // The demuxer needs the whole file; the RIFF size bounds what is read.
    std::array<std::uint8_t, 8> riff{};
    TRY(in.read_exact(riff));
    // The size field at offset 4 counts the bytes after the first 8, so a field of 1000 means a
    // 1008-byte file; 64 bits keep the largest field plus 8 from wrapping.
    const std::uint64_t riff_size = std::uint64_t{load_le32(riff.data() + 4)} + 8;
    TRY(in.seek(0));
    auto bytes = TRY(in.read_rest(riff_size));

    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxDelete> demux(WebPDemux(&data));
    if (!demux) return fail("the WebP container is damaged");
    WebPIterator frame{};
    // Frames are numbered from 1, so this is the first frame.
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return fail("the WebP file holds no frame");
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    const auto left = static_cast<std::uint32_t>(frame.x_offset);
    const auto top = static_cast<std::uint32_t>(frame.y_offset);
    // The fragment points into bytes, so it stays valid after the iterator is released.
    const WebPData bitstream = frame.fragment;
    WebPDemuxReleaseIterator(&frame);

    auto pixels = image->pixels();
    // A frame covering the whole canvas from the origin decodes straight into the canvas with its
    // row stride.
    if (width == image->width() && height == image->height() && left == 0 && top == 0) {
        if (!decode_into(bitstream, pixels.data(), pixels.size(), static_cast<int>(image->row_bytes()), alpha))
            return fail("the WebP bitstream is damaged");
        return image;
    }
    // A first animation frame smaller than the canvas sits on a clear canvas.
    if (left >= image->width() || top >= image->height()) return fail("the WebP frame lies outside the canvas");
    // Otherwise the frame decodes into its own tile of the same layout, then is copied onto the
    // zeroed canvas.
    auto tile = TRY(new_image(width, height, image->layout()));
    if (!decode_into(bitstream, tile.pixels().data(), tile.byte_size(), static_cast<int>(tile.row_bytes()), alpha))
        return fail("the WebP bitstream is damaged");
    std::memset(pixels.data(), 0, pixels.size());
    // Rows below the canvas are dropped: with canvas height 100, top 90 and frame height 20, 10
    // rows are copied.
    const std::uint32_t rows = std::min(height, image->height() - top);
    const std::size_t copy =
        std::min<std::size_t>(tile.row_bytes(), image->row_bytes() - left * bytes_per_pixel(image->layout()));
    for (std::uint32_t y = 0; y < rows; ++y)
        std::memcpy(image->row(top + y) + left * bytes_per_pixel(image->layout()), tile.row(y), copy);
    return image;
}

constexpr std::string_view kExtensions[] = {"webp"};

}  // namespace

extern const ImageFormat kWebp{"WebP", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
