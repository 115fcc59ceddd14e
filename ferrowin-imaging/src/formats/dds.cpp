// DDS: uncompressed surfaces (any 8- to 32-bit channel masks) and the block
// formats BC1 to BC3 (DXT1, DXT3, DXT5). Only the top level of the first
// surface is read. A small reader of our own; no packaged library reads DDS.
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// The 4-byte magic plus the 124-byte header.
constexpr std::size_t kHeaderSize = 128;
// The extension header that follows when the FourCC is DX10.
constexpr std::size_t kDx10HeaderSize = 20;
// Flag bits of the pixel-format word at file offset 80.
constexpr std::uint32_t kAlphaPixels = 0x1;
constexpr std::uint32_t kFourCc = 0x4;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kLuminance = 0x20000;

// Bc1 to Bc3 are 4x4 block formats; Masks is any uncompressed format read through per-channel bit
// masks.
enum class Kind { Bc1, Bc2, Bc3, Masks };

struct DdsHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Kind kind = Kind::Masks;
    std::uint32_t bit_count = 0;
    std::array<std::uint32_t, 4> masks{};  // R, G, B, A
    PixelLayout layout = PixelLayout::Rgba8;
};

// Packs four characters little-endian, as they lie in the file: "DXT1" gives 0x31545844.
constexpr std::uint32_t four_cc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) | std::uint32_t(std::uint8_t(text[1])) << 8 |
           std::uint32_t(std::uint8_t(text[2])) << 16 | std::uint32_t(std::uint8_t(text[3])) << 24;
}

Result<DdsHeader> parse_header(ByteReader& in) {
    std::array<std::uint8_t, kHeaderSize> raw{};
    TRY(in.read_exact(raw));
    if (!starts_with(raw, "DDS ") || load_le32(&raw[4]) != 124) return fail("not a DDS file");
    DdsHeader h;
    h.height = load_le32(&raw[12]);
    h.width = load_le32(&raw[16]);
    const std::uint32_t flags = load_le32(&raw[80]);
    const std::uint32_t code = load_le32(&raw[84]);
    // FourCC formats return here; block kinds keep the Rgba8 default layout.
    if (flags & kFourCc) {
        if (code == four_cc("DXT1")) {
            h.kind = Kind::Bc1;
        } else if (code == four_cc("DXT2") || code == four_cc("DXT3")) {
            h.kind = Kind::Bc2;
        } else if (code == four_cc("DXT4") || code == four_cc("DXT5")) {
            h.kind = Kind::Bc3;
        } else if (code == four_cc("DX10")) {
            std::array<std::uint8_t, kDx10HeaderSize> dx10{};
            TRY(in.read_exact(dx10));
            // The uncompressed DX10 codes stay Kind::Masks with 32 bits and masks in RGBA or BGRA
            // byte order.
            switch (load_le32(&dx10[0])) {  // DXGI_FORMAT
                case 71:
                case 72: h.kind = Kind::Bc1; break;
                case 74:
                case 75: h.kind = Kind::Bc2; break;
                case 77:
                case 78: h.kind = Kind::Bc3; break;
                case 28:
                case 29:
                    h.bit_count = 32;
                    h.masks = {0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u};
                    break;
                case 87:
                case 91:
                    h.bit_count = 32;
                    h.masks = {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u};
                    break;
                default: return fail("unsupported DDS pixel format");
            }
        } else {
            return fail("unsupported DDS compression");
        }
        return h;
    }
    // Without a FourCC, only RGB or luminance surfaces of whole bytes per pixel are accepted.
    if (!(flags & (kRgb | kLuminance))) return fail("unsupported DDS pixel format");
    h.bit_count = load_le32(&raw[88]);
    if (h.bit_count != 8 && h.bit_count != 16 && h.bit_count != 24 && h.bit_count != 32)
        return fail("unsupported DDS bit count");
    // The alpha mask is read only when the alpha flag is set, so a stray mask is ignored.
    h.masks = {load_le32(&raw[92]), load_le32(&raw[96]), load_le32(&raw[100]),
               (flags & kAlphaPixels) ? load_le32(&raw[104]) : 0u};
    const bool alpha = h.masks[3] != 0;
    // Luminance takes gray from the red mask; a nonzero alpha mask adds an alpha channel to either
    // layout.
    if (flags & kLuminance)
        h.layout = alpha ? PixelLayout::GrayAlpha8 : PixelLayout::Gray8;
    else
        h.layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    return h;
}

bool has_signature(std::span<const std::uint8_t> head) { return starts_with(head, "DDS "); }

Result<ImageHeader> read_header(ByteReader& in) {
    auto h = TRY(parse_header(in));
    return ImageHeader{h.width, h.height};
}

// One channel taken out of a pixel word by its mask, widened to 8 bits.
std::uint8_t channel(std::uint32_t word, std::uint32_t mask, std::uint8_t absent) {
    // A missing channel gets the given default: 0 for colour, 255 for alpha.
    if (mask == 0) return absent;
    const std::uint32_t value = (word & mask) >> std::countr_zero(mask);
    const int bits = std::popcount(mask);
    // A mask of 8 bits or more keeps only its top 8 bits.
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    const std::uint32_t top = (1u << bits) - 1;
    // A narrower mask is rescaled with rounding: the 5-bit value 31 gives 255, and 16 gives (4080
    // + 15) / 31 = 132.
    return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

Status read_masked(ByteReader& in, const DdsHeader& h, DecodedImage& image) {
    // Each pixel is 1 to 4 bytes and is assembled little-endian into word.
    const std::size_t bytes = h.bit_count / 8;
    const std::size_t channels = channel_count(image.layout());
    std::vector<std::uint8_t> row(std::size_t{h.width} * bytes);
    for (std::uint32_t y = 0; y < h.height; ++y) {
        TRY(in.read_exact(row));
        std::uint8_t* out = image.row(y);
        for (std::uint32_t x = 0; x < h.width; ++x, out += channels) {
            std::uint32_t word = 0;
            for (std::size_t b = 0; b < bytes; ++b) word |= std::uint32_t{row[x * bytes + b]} << (8 * b);
            // Gray layouts read the red and alpha masks; colour layouts read the masks in R, G, B,
            // A order up to their channel count.
            if (channels <= 2) {
                out[0] = channel(word, h.masks[0], 0);
                if (channels == 2) out[1] = channel(word, h.masks[3], 255);
            } else {
                for (std::size_t c = 0; c < channels; ++c) out[c] = channel(word, h.masks[c], c == 3 ? 255 : 0);
            }
        }
    }
    return {};
}

using Block = std::array<std::array<std::uint8_t, 4>, 16>;  // RGBA, rows of four

// Repeats the top bits into the low bits, so 0 and 31 (or 63) map exactly to 0 and 255.
void expand_565(std::uint16_t c, std::uint8_t* rgb) {
    const unsigned r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
    rgb[0] = static_cast<std::uint8_t>(r << 3 | r >> 2);
    rgb[1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
    rgb[2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
}

void decode_colour(const std::uint8_t* p, Block& out, bool three_colour_mode_allowed) {
    const std::uint16_t c0 = load_le16(p), c1 = load_le16(p + 2);
    std::array<std::array<std::uint8_t, 4>, 4> palette{};
    expand_565(c0, palette[0].data());
    expand_565(c1, palette[1].data());
    palette[0][3] = palette[1][3] = 255;
    // BC1 switches to three colours plus transparent black when c0 <= c1; BC2 and BC3 always use
    // four colours.
    const bool four = c0 > c1 || !three_colour_mode_allowed;
    for (int i = 0; i < 3; ++i) {
        const unsigned a = palette[0][i], b = palette[1][i];
        palette[2][i] = static_cast<std::uint8_t>(four ? (2 * a + b) / 3 : (a + b) / 2);
        palette[3][i] = static_cast<std::uint8_t>(four ? (a + 2 * b) / 3 : 0);
    }
    palette[2][3] = 255;
    palette[3][3] = four ? 255 : 0;
    const std::uint32_t indices = load_le32(p + 4);
    // Two index bits per texel, texel 0 in the lowest bits, row by row.
    for (int i = 0; i < 16; ++i) out[i] = palette[indices >> (2 * i) & 3];
}

void decode_block(Kind kind, const std::uint8_t* p, Block& out) {
    if (kind == Kind::Bc1) return decode_colour(p, out, true);
    // In BC2 and BC3 the colour half comes after 8 bytes of alpha.
    decode_colour(p + 8, out, false);
    if (kind == Kind::Bc2) {
        for (int i = 0; i < 16; ++i) {
            // Four bits of explicit alpha per texel, low nibble first; multiplying by 17 maps 15
            // to 255.
            const unsigned nibble = p[i / 2] >> (4 * (i % 2)) & 15;
            out[i][3] = static_cast<std::uint8_t>(nibble * 17);
        }
        return;
    }
    const unsigned a0 = p[0], a1 = p[1];
    std::array<std::uint8_t, 8> alpha{static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
    // Eight interpolated values when a0 > a1, otherwise six plus 0 and 255: a0 = 255 and a1 = 0
    // give alpha[2] = 1530 / 7 = 218.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i) alpha[i + 1] = static_cast<std::uint8_t>((a0 * (7 - i) + a1 * i) / 7);
    } else {
        for (unsigned i = 1; i < 5; ++i) alpha[i + 1] = static_cast<std::uint8_t>((a0 * (5 - i) + a1 * i) / 5);
        alpha[6] = 0;
        alpha[7] = 255;
    }
    std::uint64_t bits = 0;
    // 48 bits of 3-bit indices, with texel 0 lowest.
    for (int b = 0; b < 6; ++b) bits |= std::uint64_t{p[2 + b]} << (8 * b);
    for (int i = 0; i < 16; ++i) out[i][3] = alpha[bits >> (3 * i) & 7];
}

Status read_blocks(ByteReader& in, const DdsHeader& h, DecodedImage& image) {
    const std::size_t block_bytes = h.kind == Kind::Bc1 ? 8 : 16;
    // Edge blocks are stored whole, so width 10 needs 3 blocks per row.
    const std::uint32_t blocks_wide = (h.width + 3) / 4;
    std::vector<std::uint8_t> row(std::size_t{blocks_wide} * block_bytes);
    Block block{};
    for (std::uint32_t by = 0; by < (h.height + 3) / 4; ++by) {
        TRY(in.read_exact(row));
        for (std::uint32_t bx = 0; bx < blocks_wide; ++bx) {
            decode_block(h.kind, row.data() + bx * block_bytes, block);
            // Only texels inside the image are copied; the 4 bytes per pixel match the Rgba8
            // layout that block kinds always get.
            for (std::uint32_t y = 0; y < 4 && by * 4 + y < h.height; ++y)
                for (std::uint32_t x = 0; x < 4 && bx * 4 + x < h.width; ++x)
                    std::memcpy(image.row(by * 4 + y) + std::size_t{bx * 4 + x} * 4, block[y * 4 + x].data(), 4);
        }
    }
    return {};
}

Result<DecodedImage> decode(ByteReader& in) {
    auto h = TRY(parse_header(in));
    // Block formats always decode to Rgba8, while mask formats use the layout chosen from their
    // flags.
    auto image = new_image(h.width, h.height, h.kind == Kind::Masks ? h.layout : PixelLayout::Rgba8);
    if (!image) return image;
    TRY(h.kind == Kind::Masks ? read_masked(in, h, *image) : read_blocks(in, h, *image));
    return image;
}

constexpr std::string_view kExtensions[] = {"dds"};

}  // namespace

extern const ImageFormat kDds{"DDS", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
