// QOI through the reference qoi.h (header-only; its implementation lives here).
#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

constexpr std::size_t kHeaderSize = 14;
constexpr std::size_t kEndMarkerSize = 8;
constexpr std::uint64_t kMaxRun = 62;

struct QoiHeader {
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t channels;
};

Result<QoiHeader> parse_header(ByteReader& in) {
    std::array<std::uint8_t, kHeaderSize> head{};
    TRY(in.read_exact(head));
    TRY(in.seek(0));
    if (!starts_with(head, "qoif")) return fail("not a QOI file");
    QoiHeader header{load_be32(&head[4]), load_be32(&head[8]), head[12]};
    if (header.width == 0 || header.height == 0 || (header.channels != 3 && header.channels != 4) || head[13] > 1)
        return fail("the QOI header is invalid");
    return header;
}

bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "qoif"); }

Result<ImageHeader> read_header(ByteReader& in) {
    auto header = TRY(parse_header(in));
    return ImageHeader{header.width, header.height};
}

struct QoiFree {
    void operator()(void* p) const { QOI_FREE(p); }
};

Result<DecodedImage> decode(ByteReader& in) {
    auto header = TRY(parse_header(in));
    auto image = new_image(header.width, header.height, header.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8);
    if (!image) return image;
    // No encoder writes more than one tag byte per channel plus one per
    // pixel, which bounds what is worth reading.
    const std::uint64_t longest =
        std::uint64_t{header.width} * header.height * (header.channels + 1) + kHeaderSize + kEndMarkerSize;
    auto bytes = TRY(in.read_rest(std::min<std::uint64_t>(longest, INT_MAX)));
    // One run byte covers at most 62 pixels; data shorter than that is cut,
    // and qoi.h would pad it by repeating the last pixel.
    const std::uint64_t data_bytes =
        bytes.size() > kHeaderSize + kEndMarkerSize ? bytes.size() - kHeaderSize - kEndMarkerSize : 0;
    if (std::uint64_t{header.width} * header.height > data_bytes * kMaxRun) return fail("the QOI data ends early");
    qoi_desc desc{};
    std::unique_ptr<void, QoiFree> pixels(
        qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, header.channels));
    if (!pixels) return fail("the QOI data is damaged");
    std::memcpy(image->pixels().data(), pixels.get(), image->byte_size());
    return image;
}

constexpr std::string_view kExtensions[] = {"qoi"};

}  // namespace

extern const ImageFormat kQoi{"QOI", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
