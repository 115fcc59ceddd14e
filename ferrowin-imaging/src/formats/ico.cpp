// ICO: the largest entry of the directory, stored either as a PNG (decoded by
// the PNG entry of the table) or as a bottom-up DIB with an AND mask, which
// this small reader turns into RGBA.
#include <array>
#include <vector>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// Byte sizes of the ICO directory header, one directory entry and the fixed BITMAPINFOHEADER part.
constexpr std::size_t kDirHeader = 6;
constexpr std::size_t kDirEntry = 16;
constexpr std::size_t kDibHeader = 40;

struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Reads the directory from the start of the reader and picks one entry. The largest area wins, a
// higher bit count breaks ties, and the earlier entry wins on a full tie. For example, 48x48 at 8
// bits (2304) beats 32x32 at 32 bits (1024).
Result<Entry> largest_entry(ByteReader& in) {
    std::array<std::uint8_t, kDirHeader> head{};
    TRY(in.read_exact(head));
    const std::uint16_t type = load_le16(&head[2]);
    const std::uint16_t count = load_le16(&head[4]);
    // The reserved field must be zero and the type 1 or 2.
    if (load_le16(&head[0]) != 0 || (type != 1 && type != 2)) return fail("not an ICO file");
    if (count == 0) return fail("the ICO file holds no image");
    Entry best;
    std::uint64_t best_area = 0;
    unsigned best_bits = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::array<std::uint8_t, kDirEntry> raw{};
        TRY(in.read_exact(raw));
        // A width or height byte of 0 stands for 256, so area is at most 65536 and cannot
        // overflow.
        const std::uint64_t width = raw[0] ? raw[0] : 256, height = raw[1] ? raw[1] : 256;
        const unsigned bits = load_le16(&raw[6]);
        const std::uint64_t area = width * height;
        if (area > best_area || (area == best_area && bits > best_bits)) {
            // The image offset is stored at bytes 12–15 and its byte size at 8–11.
            best = {load_le32(&raw[12]), load_le32(&raw[8])};
            best_area = area;
            best_bits = bits;
        }
    }
    return best;
}

struct Dib {
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // of the picture, without the AND mask
    bool bottom_up = true;
    unsigned bit_count = 0;
    std::uint32_t header_size = 0;
    std::uint32_t palette_size = 0;
};

// Reads the 40-byte info header of a DIB entry and checks that this reader can handle it.
Result<Dib> parse_dib(ByteReader& in) {
    std::array<std::uint8_t, kDibHeader> raw{};
    TRY(in.read_exact(raw));
    Dib dib;
    dib.header_size = load_le32(&raw[0]);
    const auto width = static_cast<std::int32_t>(load_le32(&raw[4]));
    const auto height = static_cast<std::int32_t>(load_le32(&raw[8]));
    dib.bit_count = load_le16(&raw[14]);
    const std::uint32_t compression = load_le32(&raw[16]);
    const std::uint32_t colours_used = load_le32(&raw[32]);
    if (dib.header_size < kDibHeader) return fail("the ICO bitmap header is invalid");
    if (width <= 0 || height == 0 || height == INT32_MIN) return fail("the ICO bitmap size is invalid");
    if (compression != 0 && compression != 3) return fail("unsupported ICO bitmap compression");
    dib.width = static_cast<std::uint32_t>(width);
    dib.bottom_up = height > 0;
    // The height counts the colour bitmap and the AND mask together.
    dib.height = static_cast<std::uint32_t>(height > 0 ? height : -height) / 2;
    // A stored height of ±1 halves to 0.
    if (dib.height == 0) return fail("the ICO bitmap size is invalid");
    switch (dib.bit_count) {
        case 1:
        case 4:
        case 8:
            // With no count given, the palette holds 2^bits entries, e.g. 16 for 4 bits; larger
            // counts than 256 are refused.
            dib.palette_size = colours_used ? colours_used : 1u << dib.bit_count;
            if (dib.palette_size > 256) return fail("the ICO palette is invalid");
            break;
        case 16:
        case 24:
        case 32: break;
        default: return fail("unsupported ICO bit count");
    }
    return dib;
}

Result<DecodedImage> decode_dib(ByteReader& in) {
    auto dib = TRY(parse_dib(in));
    auto image = new_image(dib.width, dib.height, PixelLayout::Rgba8);
    if (!image) return image;
    // The palette follows the header, whose declared size can exceed the 40 bytes parsed.
    TRY(in.seek(dib.header_size));
    // Palette entries are four bytes in blue, green, red, unused order; for 16 bits and above the
    // palette is empty.
    std::vector<std::uint8_t> palette(std::size_t{dib.palette_size} * 4);
    TRY(in.read_exact(palette));

    // Rows are padded to four bytes. Five pixels at 4 bits gives (20 + 31) / 32 * 4 = 4 bytes, and
    // at 24 bits gives (120 + 31) / 32 * 4 = 16.
    const std::size_t stride = (std::size_t{dib.width} * dib.bit_count + 31) / 32 * 4;
    std::vector<std::uint8_t> row(stride);
    bool any_alpha = false;
    for (std::uint32_t i = 0; i < dib.height; ++i) {
        TRY(in.read_exact(row));
        // Bottom-up storage puts the first stored row at the last image row.
        std::uint8_t* out = image->row(dib.bottom_up ? dib.height - 1 - i : i);
        for (std::uint32_t x = 0; x < dib.width; ++x, out += 4) {
            const std::uint8_t* bgr = nullptr;
            out[3] = 255;
            if (dib.bit_count <= 8) {
                // The leftmost pixel sits in the high bits. At 4 bits with x = 3, per_byte is 2
                // and shift is 8 - 4 * 2 = 0, so this reads the low nibble of byte 1.
                const unsigned per_byte = 8 / dib.bit_count;
                const unsigned shift = 8 - dib.bit_count * (x % per_byte + 1);
                const unsigned index = row[x / per_byte] >> shift & ((1u << dib.bit_count) - 1);
                static constexpr std::uint8_t kBlack[3] = {0, 0, 0};
                // An index past the palette gives opaque black.
                bgr = index < dib.palette_size ? &palette[index * 4] : kBlack;
            } else if (dib.bit_count == 16) {
                const unsigned v = load_le16(&row[x * 2]);
                // Sixteen-bit pixels are taken as 5-5-5 fields. The shifts widen each field to 8
                // bits by repeating its top bits, so 31 becomes 248 | 7 = 255.
                const unsigned r = v >> 10 & 31, g = v >> 5 & 31, b = v & 31;
                out[0] = static_cast<std::uint8_t>(r << 3 | r >> 2);
                out[1] = static_cast<std::uint8_t>(g << 3 | g >> 2);
                out[2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
                continue;
            } else {
                bgr = &row[x * (dib.bit_count / 8)];
                if (dib.bit_count == 32) {
                    out[3] = bgr[3];
                    // Records whether any pixel has non-zero alpha. If every alpha byte is zero,
                    // the alpha channel is taken as unused and the AND mask decides.
                    any_alpha |= bgr[3] != 0;
                }
            }
            out[0] = bgr[2];
            out[1] = bgr[1];
            out[2] = bgr[0];
        }
    }
    // The AND mask gives transparency unless a 32-bit image carries its own
    // alpha. Writers that leave the mask out make the image opaque.
    if (dib.bit_count == 32 && any_alpha) return image;
    // The mask has one bit per pixel with rows padded to four bytes, so a 32-pixel width needs 4
    // bytes.
    std::vector<std::uint8_t> mask((std::size_t{dib.width} + 31) / 32 * 4);
    for (std::uint32_t i = 0; i < dib.height; ++i) {
        auto got = in.read(mask);
        // A short or failed read ends the mask pass, and the remaining rows keep the alpha set by
        // the colour pass.
        if (!got || *got != mask.size()) break;
        std::uint8_t* out = image->row(dib.bottom_up ? dib.height - 1 - i : i);
        // A set bit, read from the most significant bit first, marks the pixel transparent.
        for (std::uint32_t x = 0; x < dib.width; ++x) out[x * 4 + 3] = (mask[x / 8] >> (7 - x % 8) & 1) ? 0 : 255;
    }
    return image;
}

// Peeks at the first eight bytes of the entry, then rewinds so that either decoder starts at the
// entry's beginning.
bool is_png(ByteReader& in) {
    std::array<std::uint8_t, 8> head{};
    auto got = in.read(head);
    (void)in.seek(0);
    return got && *got == head.size() && kPng.has_signature(head);
}

// Matches a zero reserved field and type 1; largest_entry itself also accepts type 2.
bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, std::string_view("\0\0\1\0", 4)); }

Result<ImageHeader> read_header(ByteReader& in) {
    auto entry = TRY(largest_entry(in));
    WindowReader image(in, entry.offset, entry.size);
    // PNG entries are handled entirely by the PNG format's own header reader.
    if (is_png(image)) return kPng.read_header(image);
    auto dib = TRY(parse_dib(image));
    return ImageHeader{dib.width, dib.height};
}

Result<DecodedImage> decode(ByteReader& in) {
    auto entry = TRY(largest_entry(in));
    WindowReader image(in, entry.offset, entry.size);
    if (is_png(image)) return kPng.decode(image);
    return decode_dib(image);
}

constexpr std::string_view kExtensions[] = {"ico"};

}  // namespace

extern const ImageFormat kIco{"ICO", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
