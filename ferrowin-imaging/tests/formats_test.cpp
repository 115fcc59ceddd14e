// Every format of the table, written by its own library (or by hand where we
// read it by hand), probed and decoded; recognition by content and by name;
// the size limit; and damaged files of every kind.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

// qoi_encode comes with the library's own copy of the implementation.
#define QOI_NO_STDIO
#include <qoi.h>
#include <stb/stb_image_write.h>

#include <bit>
#include <functional>
#include <optional>
#include <random>

#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "formats/image_buffer.hpp"
#include "image_fixtures.hpp"

namespace ferrowin::imaging {
namespace {

using fixtures::Bytes;

// At 5 by 3, an RGB row is 15 bytes, not a multiple of 4, and the width is not a power of two.
constexpr std::uint32_t kW = 5, kH = 3;

// Makes count 16-bit samples in big-endian order, the order PNG and farbfeld store them in. The
// values are i*4099+7 cut to 16 bits, so sample 0 is 7 and sample 1 is 4106, and high and low
// bytes differ.
Bytes be16_samples(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) fixtures::append_be16(out, std::uint32_t(i * 4099 + 7) & 0xFFFF);
    return out;
}

// The same values as be16_samples in host byte order, which is how decoded 16-bit layouts are
// compared. Pairing the two proves the decoder reorders the bytes.
Bytes native16_samples(std::size_t count) {
    Bytes out(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = std::uint16_t(i * 4099 + 7);
        std::memcpy(&out[i * 2], &v, 2);
    }
    return out;
}

// Floats 0.5, 0.75, 1.0 and on in steps of 0.25, all exactly representable, so float decodes
// compare byte for byte.
Bytes float_samples(std::size_t count) {
    Bytes out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        float v = float(i) * 0.25f + 0.5f;
        std::memcpy(&out[i * 4], &v, 4);
    }
    return out;
}

// qoi_encode returns a malloc'd buffer and writes its length into size. The bytes are copied out
// before the buffer is freed.
Bytes qoi_bytes(std::uint32_t w, std::uint32_t h, unsigned channels, const Bytes& pixels) {
    qoi_desc desc{w, h, std::uint8_t(channels), QOI_SRGB};
    int size = 0;
    void* data = qoi_encode(pixels.data(), &desc, &size);
    Bytes out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    return out;
}

// stb write callback: appends each chunk the writer emits to the Bytes passed as context, so the
// whole file builds up in memory.
void stb_collect(void* context, void* data, int size) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

// Writes a.exr in the folder and returns nothing (the file is already there).
Bytes write_exr(const fixtures::TempDir& dir, bool alpha, const Bytes& floats) {
    // OpenEXR writes the file itself, so the maker returns empty bytes and make_fixture skips its
    // own write.
    const auto path = dir / "a.exr";
    Imf::Header header(static_cast<int>(kW), static_cast<int>(kH));
    const char* names[] = {"R", "G", "B", "A"};
    const std::size_t channels = alpha ? 4 : 3;
    // One 32-bit float channel per name, in R, G, B and optionally A order.
    for (std::size_t c = 0; c < channels; ++c) header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
    Imf::OutputFile file(path.c_str(), header);
    Imf::FrameBuffer frame;
    // Each slice points at channel c in the interleaved floats. The x stride is channels*4 bytes
    // and the y stride one row of kW pixels, so for RGB the G of pixel (1,0) sits at byte 16. The
    // const_cast is there because Imf::Slice takes a non-const pointer.
    for (std::size_t c = 0; c < channels; ++c)
        frame.insert(names[c],
                     Imf::Slice(Imf::FLOAT, const_cast<char*>(reinterpret_cast<const char*>(floats.data())) + c * 4,
                                channels * 4, channels * 4 * kW));
    file.setFrameBuffer(frame);
    // Writes all kH scanlines. The OutputFile is finished when it is destroyed at return.
    file.writePixels(int(kH));
    return {};
}

// A PNM file is its text header followed directly by the raw body.
Bytes pnm(std::string_view header, const Bytes& body) {
    Bytes out = fixtures::text(header);
    fixtures::append(out, body);
    return out;
}

// Builds the 128-byte DDS header: magic, header size 124, flags, height then width, and zeros. The
// pixel-format block starts at offset 76 with size 32, flags, four-character code, bit count and
// four masks. An empty four_cc leaves the code zero, and a longer one is cut to four bytes.
Bytes dds_header(std::uint32_t w, std::uint32_t h, std::uint32_t pf_flags, std::string_view four_cc, std::uint32_t bits,
                 std::array<std::uint32_t, 4> masks) {
    Bytes out = fixtures::text("DDS ");
    fixtures::append_le32(out, 124);
    fixtures::append_le32(out, 0x1007);
    fixtures::append_le32(out, h);
    fixtures::append_le32(out, w);
    // Zero-fills the main header up to offset 76, where the pixel-format block begins.
    out.resize(76, 0);
    fixtures::append_le32(out, 32);
    fixtures::append_le32(out, pf_flags);
    Bytes cc(4, 0);
    std::memcpy(cc.data(), four_cc.data(), std::min<std::size_t>(4, four_cc.size()));
    fixtures::append(out, cc);
    fixtures::append_le32(out, bits);
    for (auto m : masks) fixtures::append_le32(out, m);
    out.resize(128, 0);
    return out;
}

// An icon directory with the given entries (width, height, bit count, data).
struct IcoEntry {
    // Width and height take one byte each, as in a directory entry. bits is the entry's bit count,
    // and data is the image the entry points to.
    std::uint8_t w, h;
    std::uint16_t bits;
    Bytes data;
};
// Writes the 6-byte icon header (reserved 0, type 1, count), one 16-byte entry per image, then the
// images in the same order.
Bytes ico_bytes(const std::vector<IcoEntry>& entries) {
    Bytes out;
    fixtures::append_le16(out, 0);
    fixtures::append_le16(out, 1);
    fixtures::append_le16(out, std::uint32_t(entries.size()));
    // Images start after the directory: with two entries, the first lands at 6 + 32 = 38 and the
    // second at 38 plus the first's size.
    std::uint32_t offset = 6 + 16 * std::uint32_t(entries.size());
    for (const auto& e : entries) {
        out.push_back(e.w);
        out.push_back(e.h);
        out.push_back(0);
        out.push_back(0);
        // Planes is 1 in every entry.
        fixtures::append_le16(out, 1);
        fixtures::append_le16(out, e.bits);
        fixtures::append_le32(out, std::uint32_t(e.data.size()));
        fixtures::append_le32(out, offset);
        offset += std::uint32_t(e.data.size());
    }
    for (const auto& e : entries) fixtures::append(out, e.data);
    return out;
}

// A bottom-up 24-bit DIB with an AND mask whose first pixel is transparent.
Bytes ico_dib24(std::uint32_t w, std::uint32_t h, const Bytes& rgb) {
    Bytes out;
    // The 40-byte info header gives twice the height, because an icon's DIB counts the colour rows
    // and the AND-mask rows together.
    fixtures::append_le32(out, 40);
    fixtures::append_le32(out, w);
    fixtures::append_le32(out, h * 2);
    fixtures::append_le16(out, 1);
    fixtures::append_le16(out, 24);
    out.resize(40, 0);
    // Colour rows are padded to 4 bytes: for width 5, 15 bytes become a stride of 16.
    const std::size_t stride = (w * 24 + 31) / 32 * 4;
    for (std::uint32_t i = 0; i < h; ++i) {
        // Rows are stored bottom-up, so i = 0 writes the image's last row, and each pixel is
        // stored B, G, R from the RGB input.
        const std::uint32_t y = h - 1 - i;
        Bytes row(stride, 0);
        for (std::uint32_t x = 0; x < w; ++x) {
            row[x * 3 + 0] = rgb[(y * w + x) * 3 + 2];
            row[x * 3 + 1] = rgb[(y * w + x) * 3 + 1];
            row[x * 3 + 2] = rgb[(y * w + x) * 3 + 0];
        }
        fixtures::append(out, row);
    }
    // The AND mask has one bit per pixel, with rows also padded to 4 bytes: width 5 takes 4 bytes.
    const std::size_t mask_stride = (w + 31) / 32 * 4;
    for (std::uint32_t i = 0; i < h; ++i) {
        Bytes row(mask_stride, 0);
        // The last stored mask row is the image's top row, and bit 0x80 of its first byte is the
        // leftmost pixel.
        if (i == h - 1) row[0] = 0x80;  // top-left pixel
        fixtures::append(out, row);
    }
    return out;
}

// The expected decode: size, layout and, when known exactly, the pixels.
struct FormatCase {
    std::string name;
    std::string file_name;
    std::function<Bytes(const fixtures::TempDir&)> make;  // empty result: the maker wrote the file itself
    std::uint32_t width, height;
    PixelLayout layout;
    // nullopt where the decode is lossy and only size and layout can be checked.
    std::optional<Bytes> pixels;
};

std::vector<FormatCase> format_cases() {
    const Bytes rgb = fixtures::pattern(kW * kH * 3);
    const Bytes rgba = fixtures::pattern(kW * kH * 4);
    const Bytes gray = fixtures::pattern(kW * kH);
    const Bytes ga = fixtures::pattern(kW * kH * 2);
    Bytes opaque = rgba;
    // opaque is rgba with every alpha set to 255, used where fully opaque input changes the
    // decoded layout.
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    std::vector<FormatCase> cases;
    // PNG colour types 2, 0, 4 and 6 are RGB, grey, grey with alpha and RGBA. Each 8-bit case
    // decodes to exactly the bytes written.
    cases.push_back({"png_rgb8", "a.png", [=](auto&) { return fixtures::png_bytes(kW, kH, 2, 8, rgb); }, kW, kH,
                     PixelLayout::Rgb8, rgb});
    cases.push_back({"png_gray8", "a.png", [=](auto&) { return fixtures::png_bytes(kW, kH, 0, 8, gray); }, kW, kH,
                     PixelLayout::Gray8, gray});
    cases.push_back({"png_gray_alpha8", "a.png", [=](auto&) { return fixtures::png_bytes(kW, kH, 4, 8, ga); }, kW, kH,
                     PixelLayout::GrayAlpha8, ga});
    cases.push_back({"png_rgba8", "a.png", [=](auto&) { return fixtures::png_bytes(kW, kH, 6, 8, rgba); }, kW, kH,
                     PixelLayout::Rgba8, rgba});
    // 16-bit PNG stores big-endian samples. The decoded Gray16, Rgb16 and Rgba16 buffers hold the
    // same values in host order.
    cases.push_back({"png_gray16", "a.png",
                     [](auto&) { return fixtures::png_bytes(kW, kH, 0, 16, be16_samples(kW * kH)); }, kW, kH,
                     PixelLayout::Gray16, native16_samples(kW * kH)});
    cases.push_back({"png_rgb16", "a.png",
                     [](auto&) { return fixtures::png_bytes(kW, kH, 2, 16, be16_samples(kW * kH * 3)); }, kW, kH,
                     PixelLayout::Rgb16, native16_samples(kW * kH * 3)});
    cases.push_back({"png_rgba16", "a.png",
                     [](auto&) { return fixtures::png_bytes(kW, kH, 6, 16, be16_samples(kW * kH * 4)); }, kW, kH,
                     PixelLayout::Rgba16, native16_samples(kW * kH * 4)});
    // JPEG is lossy, so pixels are not compared, and the four-channel CMYK case decodes to Rgb8.
    cases.push_back({"jpeg_gray", "a.jpg", [=](auto&) { return fixtures::jpeg_bytes(kW, kH, 1, gray); }, kW, kH,
                     PixelLayout::Gray8, std::nullopt});
    cases.push_back({"jpeg_rgb", "a.jpeg", [=](auto&) { return fixtures::jpeg_bytes(kW, kH, 3, rgb); }, kW, kH,
                     PixelLayout::Rgb8, std::nullopt});
    cases.push_back({"jpeg_cmyk", "a.jpg", [=](auto&) { return fixtures::jpeg_bytes(kW, kH, 4, rgba); }, kW, kH,
                     PixelLayout::Rgb8, std::nullopt});
    {
        // The GIF's expected pixels cycle through red, green, blue and a fully transparent fourth
        // entry by (x + y) % 4. So pixel (1,0) is green and (3,0) transparent.
        Bytes expected(kW * kH * 4);
        const std::uint8_t colors[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}};
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) std::memcpy(&expected[(y * kW + x) * 4], colors[(x + y) % 4], 4);
        cases.push_back({"gif", "a.gif", [](auto&) { return fixtures::gif_bytes(kW, kH, true); }, kW, kH,
                         PixelLayout::Rgba8, expected});
    }
    cases.push_back({"webp_rgba", "a.webp", [=](auto&) { return fixtures::webp_lossless(kW, kH, rgba); }, kW, kH,
                     PixelLayout::Rgba8, rgba});
    {
        // A lossless WebP whose alpha is all 255 decodes to Rgb8, so the expected bytes are opaque
        // with every fourth byte dropped.
        Bytes expected_rgb;
        for (std::size_t i = 0; i < opaque.size(); i += 4)
            expected_rgb.insert(expected_rgb.end(), &opaque[i], &opaque[i] + 3);
        cases.push_back({"webp_rgb", "a.webp", [=](auto&) { return fixtures::webp_lossless(kW, kH, opaque); }, kW, kH,
                         PixelLayout::Rgb8, expected_rgb});
    }
    // Returns a maker that has the fixture write a.tif with the given samples per pixel, bits,
    // sample format, photometric and tiling. It returns empty bytes because the file already
    // exists.
    auto tiff = [](std::uint16_t spp, std::uint16_t bps, std::uint16_t format, std::uint16_t photometric, Bytes data,
                   bool tiled = false) {
        return [=](const fixtures::TempDir& dir) {
            fixtures::write_tiff(dir / "a.tif", kW, kH, spp, bps, format, photometric, data, {}, tiled);
            return Bytes{};
        };
    };
    cases.push_back({"tiff_gray8", "a.tif", tiff(1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, gray), kW, kH,
                     PixelLayout::Gray8, gray});
    // For TIFF the fixture takes host-order 16-bit samples, and the decode gives back the same
    // bytes.
    cases.push_back({"tiff_gray16", "a.tif",
                     tiff(1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, native16_samples(kW * kH)), kW, kH,
                     PixelLayout::Gray16, native16_samples(kW * kH)});
    cases.push_back({"tiff_gray_alpha8", "a.tif", tiff(2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, ga), kW, kH,
                     PixelLayout::GrayAlpha8, ga});
    cases.push_back(
        {"tiff_rgb8", "a.tif", tiff(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgb), kW, kH, PixelLayout::Rgb8, rgb});
    cases.push_back({"tiff_rgb8_tiled", "a.tif", tiff(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, rgb, true), kW, kH,
                     PixelLayout::Rgb8, rgb});
    cases.push_back({"tiff_rgba16", "a.tif",
                     tiff(4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, native16_samples(kW * kH * 4)), kW, kH,
                     PixelLayout::Rgba16, native16_samples(kW * kH * 4)});
    cases.push_back({"tiff_rgb_float", "a.tif",
                     tiff(3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, float_samples(kW * kH * 3)), kW, kH,
                     PixelLayout::Rgb32F, float_samples(kW * kH * 3)});
    {
        // Min-is-white goes through libtiff's RGBA reader, inverted.
        Bytes expected;
        for (auto v : gray)
            expected.insert(expected.end(), {std::uint8_t(255 - v), std::uint8_t(255 - v), std::uint8_t(255 - v), 255});
        cases.push_back({"tiff_miniswhite_rgba", "a.tif", tiff(1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, gray),
                         kW, kH, PixelLayout::Rgba8, expected});
    }
    // EXR decodes to 32-bit float layouts byte-for-byte equal to the floats written.
    cases.push_back({"exr_rgb", "a.exr",
                     [](const fixtures::TempDir& d) { return write_exr(d, false, float_samples(kW * kH * 3)); }, kW, kH,
                     PixelLayout::Rgb32F, float_samples(kW * kH * 3)});
    cases.push_back({"exr_rgba", "a.exr",
                     [](const fixtures::TempDir& d) { return write_exr(d, true, float_samples(kW * kH * 4)); }, kW, kH,
                     PixelLayout::Rgba32F, float_samples(kW * kH * 4)});
    cases.push_back(
        {"qoi_rgb", "a.qoi", [=](auto&) { return qoi_bytes(kW, kH, 3, rgb); }, kW, kH, PixelLayout::Rgb8, rgb});
    cases.push_back(
        {"qoi_rgba", "a.qoi", [=](auto&) { return qoi_bytes(kW, kH, 4, rgba); }, kW, kH, PixelLayout::Rgba8, rgba});
    // TGA carries no signature, so only the extension can select it. stbi_write_tga_with_rle is a
    // stb global, and 0 asks for uncompressed output.
    cases.push_back({"tga_by_extension", "a.tga",
                     [=](auto&) {
                         Bytes out;
                         stbi_write_tga_with_rle = 0;
                         stbi_write_tga_to_func(stb_collect, &out, kW, kH, 3, rgb.data());
                         return out;
                     },
                     kW, kH, PixelLayout::Rgb8, rgb});
    // The upper-case name requires the extension match to ignore case.
    cases.push_back({"tga_upper_case_extension", "A.TGA",
                     [=](auto&) {
                         Bytes out;
                         stbi_write_tga_to_func(stb_collect, &out, kW, kH, 4, rgba.data());
                         return out;
                     },
                     kW, kH, PixelLayout::Rgba8, rgba});
    // stb writes 24-bit BMP bottom-up in B, G, R order, and the decode must undo both.
    cases.push_back({"bmp", "a.bmp",
                     [=](auto&) {
                         Bytes out;
                         stbi_write_bmp_to_func(stb_collect, &out, kW, kH, 3, rgb.data());
                         return out;
                     },
                     kW, kH, PixelLayout::Rgb8, rgb});
    // Every sample is 1.0, which the shared-exponent HDR encoding stores and restores exactly.
    // That makes the float output comparable byte for byte, at 12 bytes, or three floats, per
    // pixel.
    cases.push_back({"hdr", "a.hdr",
                     [](auto&) {
                         Bytes out;
                         std::vector<float> ones(kW * kH * 3, 1.0f);
                         stbi_write_hdr_to_func(stb_collect, &out, kW, kH, 3, ones.data());
                         return out;
                     },
                     kW, kH, PixelLayout::Rgb32F,
                     [] {
                         Bytes b(kW * kH * 12);
                         std::vector<float> ones(kW * kH * 3, 1.0f);
                         std::memcpy(b.data(), ones.data(), b.size());
                         return b;
                     }()});
    // In plain PBM, 1 is black and decodes to 0, and 0 is white and decodes to 255. The comment
    // line is skipped, and digits may run together, as "010" shows.
    cases.push_back({"pbm_plain", "a.pbm", [](auto&) { return fixtures::text("P1\n# c\n3 2\n1 0 1\n010\n"); }, 3, 2,
                     PixelLayout::Gray8, Bytes{0, 255, 0, 255, 0, 255}});
    // Binary PBM packs each 3-pixel row into one byte, high bit first. 0xA0 gives 101 and 0x40
    // gives 010, the same picture as the plain case.
    cases.push_back({"pbm_binary", "a.pbm",
                     [](auto&) {
                         return pnm("P4 3 2\n", {0xA0, 0x40});
                     },
                     3, 2, PixelLayout::Gray8, Bytes{0, 255, 0, 255, 0, 255}});
    // Plain PGM may hold its header and samples on a single line.
    cases.push_back({"pgm_plain", "a.pgm", [](auto&) { return fixtures::text("P2 2 1 255 7 200\n"); }, 2, 1,
                     PixelLayout::Gray8, Bytes{7, 200}});
    // Samples are scaled from maxval 15 to 255: 15 gives 255, and 5 gives 5 * 255 / 15 = 85.
    cases.push_back({"pgm_scaled", "a.pgm",
                     [](auto&) {
                         return pnm("P5 2 1 15\n", {15, 5});
                     },
                     2, 1, PixelLayout::Gray8, Bytes{255, 85}});
    // A maxval above 255 means two big-endian bytes per sample, decoded to Gray16 in host order,
    // so 0x12 0x34 becomes 0x1234.
    cases.push_back({"pgm_16bit", "a.pgm",
                     [](auto&) {
                         return pnm("P5 2 1 65535\n", {0x12, 0x34, 0xAB, 0xCD});
                     },
                     2, 1, PixelLayout::Gray16,
                     [] {
                         Bytes b(4);
                         std::uint16_t v[2] = {0x1234, 0xABCD};
                         std::memcpy(b.data(), v, 4);
                         return b;
                     }()});
    cases.push_back({"ppm_plain", "a.ppm", [](auto&) { return fixtures::text("P3 1 1 255 1 2 3\n"); }, 1, 1,
                     PixelLayout::Rgb8, Bytes{1, 2, 3}});
    cases.push_back(
        {"ppm_binary", "a.ppm", [=](auto&) { return pnm("P6\n5 3\n255\n", rgb); }, kW, kH, PixelLayout::Rgb8, rgb});
    // PAM gives size, depth, maxval and tuple type as keyword lines up to ENDHDR. RGB_ALPHA at
    // depth 4 decodes to Rgba8.
    cases.push_back(
        {"pam_rgba", "a.pam",
         [=](auto&) { return pnm("P7\nWIDTH 5\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", rgba); },
         kW, kH, PixelLayout::Rgba8, rgba});
    // farbfeld is the 8-byte magic, big-endian width and height, then big-endian 16-bit RGBA, so
    // it decodes to Rgba16 in host order.
    cases.push_back({"farbfeld", "a.ff",
                     [](auto&) {
                         Bytes out = fixtures::text("farbfeld");
                         fixtures::append_be32(out, kW);
                         fixtures::append_be32(out, kH);
                         fixtures::append(out, be16_samples(kW * kH * 4));
                         return out;
                     },
                     kW, kH, PixelLayout::Rgba16, native16_samples(kW * kH * 4)});
    {
        // The masks put red at 0xFF0000 and blue at 0xFF, so each little-endian 32-bit pixel is
        // stored B, G, R, A. bgra is rgba reordered that way, and the decode must give rgba back.
        Bytes bgra;
        for (std::size_t i = 0; i < rgba.size(); i += 4)
            bgra.insert(bgra.end(), {rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]});
        cases.push_back({"dds_bgra", "a.dds",
                         [=](auto&) {
                             Bytes out = dds_header(kW, kH, 0x41, "", 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000});
                             fixtures::append(out, bgra);
                             return out;
                         },
                         kW, kH, PixelLayout::Rgba8, rgba});
    }
    {
        // One BC1 block: colour 0 pure red, colour 1 pure blue, indices 0,1,2,3 repeating.
        Bytes block = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
        Bytes expected;
        // Entries 2 and 3 are the two-thirds and one-third blends from red to blue. 0xE4 holds
        // indices 0, 1, 2, 3 read two bits at a time from the low end, so each block row starts 0,
        // 1.
        const std::uint8_t palette[4][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}};
        // The 2 by 3 image takes the top-left of the 4 by 4 block, so each of its rows is palette
        // 0 then palette 1.
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 2; ++x) expected.insert(expected.end(), palette[x], palette[x] + 4);
        cases.push_back({"dds_dxt1", "a.dds",
                         [=](auto&) {
                             Bytes out = dds_header(2, 3, 0x4, "DXT1", 0, {});
                             fixtures::append(out, block);
                             return out;
                         },
                         2, 3, PixelLayout::Rgba8, expected});
        // BC3: alpha endpoints 255/0 with every index 1 (alpha 0), colour as above.
        Bytes bc3 = {255, 0, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};
        // The alpha index bits 001, repeated sixteen times, pack into 0x49 0x92 0x24 twice. With
        // endpoint 255 above 0, index 1 is alpha 0, and the BC1 colour block follows.
        fixtures::append(bc3, block);
        Bytes expected3 = expected;
        for (std::size_t i = 3; i < expected3.size(); i += 4) expected3[i] = 0;
        cases.push_back({"dds_dxt5", "a.dds",
                         [=](auto&) {
                             Bytes out = dds_header(2, 3, 0x4, "DXT5", 0, {});
                             fixtures::append(out, bc3);
                             return out;
                         },
                         2, 3, PixelLayout::Rgba8, expected3});
    }
    // Of the two PNG-encoded entries, the decode must pick the larger 5 by 3 one over the 2 by 2.
    cases.push_back({"ico_png_largest", "a.ico",
                     [=](auto&) {
                         return ico_bytes({{2, 2, 32, fixtures::png_bytes(2, 2, 6, 8, fixtures::pattern(16))},
                                           {5, 3, 32, fixtures::png_bytes(kW, kH, 6, 8, rgba)}});
                     },
                     kW, kH, PixelLayout::Rgba8, rgba});
    {
        // The BMP entry's expected pixels are the RGB input with alpha 255, except the top-left
        // pixel, which the AND mask makes transparent.
        Bytes expected;
        for (std::size_t i = 0; i < rgb.size(); i += 3)
            expected.insert(expected.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
        expected[3] = 0;
        cases.push_back({"ico_bmp_mask", "a.ico",
                         [=](auto&) {
                             return ico_bytes({{5, 3, 24, ico_dib24(kW, kH, rgb)}});
                         },
                         kW, kH, PixelLayout::Rgba8, expected});
    }
    return cases;
}

class FormatTest : public testing::TestWithParam<FormatCase> {};

// Runs the case's maker and writes its bytes under the case's file name. An empty result means the
// maker already wrote the file, so nothing is written.
std::filesystem::path make_fixture(const fixtures::TempDir& dir, const FormatCase& c) {
    Bytes bytes = c.make(dir);
    const auto path = dir / c.file_name;
    if (!bytes.empty()) fixtures::write_bytes(path, bytes);
    return path;
}

// Checks both entry points: the probe's size, then the decode's size, layout and, when known,
// every byte. The decode gets orientation 1, the default a probe reports, so the image keeps its
// stored size.
TEST_P(FormatTest, ProbesAndDecodesInItsOwnLayout) {
    const FormatCase& c = GetParam();
    fixtures::TempDir dir;
    const auto path = make_fixture(dir, c);

    auto info = probe_image(path);
    ASSERT_TRUE(info) << fmt::format("{:#}", info.error());
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);

    auto image = decode_image(path, 1);
    ASSERT_TRUE(image) << fmt::format("{:#}", image.error());
    EXPECT_EQ(image->width(), c.width);
    EXPECT_EQ(image->height(), c.height);
    EXPECT_EQ(image->layout(), c.layout);
    if (c.pixels) {
        // The size is asserted first, so std::equal never reads past the decoded buffer.
        ASSERT_EQ(image->byte_size(), c.pixels->size());
        EXPECT_TRUE(std::equal(c.pixels->begin(), c.pixels->end(), image->pixels().begin()));
    }
}

// Cut files and flipped bytes either decode or fail with the two texts; the
// sanitizer build turns any overrun into a failure here.
TEST_P(FormatTest, DamagedCopiesFailCleanly) {
    const FormatCase& c = GetParam();
    fixtures::TempDir dir;
    const Bytes whole = fixtures::read_bytes(make_fixture(dir, c));
    const auto path = dir / c.file_name;
    // Any failure must begin with the probe's or the decode's own prefix. The decode here gets
    // orientation 6 rather than 1.
    auto check = [&](const Bytes& bytes) {
        fixtures::write_bytes(path, bytes);
        auto info = probe_image(path);
        if (!info) {
            EXPECT_TRUE(info.error().message().starts_with("读取尺寸失败: ")) << fmt::format("{:#}", info.error());
        }
        auto image = decode_image(path, 6);
        if (!image) {
            EXPECT_TRUE(image.error().message().starts_with("解码失败: ")) << fmt::format("{:#}", image.error());
        }
    };
    // About 150 evenly spaced cuts whatever the size: a 3,000-byte file is cut every 20 bytes, and
    // a file under 150 bytes at every byte.
    const std::size_t step = std::max<std::size_t>(1, whole.size() / 150);
    for (std::size_t cut = 0; cut < whole.size(); cut += step) check(Bytes(whole.begin(), whole.begin() + cut));
    // The fixed seed gives the same flips on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 150; ++round) {
        Bytes bytes = whole;
        // Each round flips three random single bits in a fresh copy of the file.
        for (int flips = 0; flips < 3; ++flips) bytes[random() % bytes.size()] ^= std::uint8_t(1u << (random() % 8));
        check(bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatTest, testing::ValuesIn(format_cases()),
                         [](const auto& info) { return info.param.name; });

// --- recognition --------------------------------------------------------------

TEST(Recognition, ContentDecidesBeforeTheExtension) {
    // A PNG named photo.jpg must decode as the grey PNG it is, and probe as well.
    fixtures::TempDir dir;
    const auto path = dir / "photo.jpg";
    fixtures::write_bytes(path, fixtures::png_bytes(kW, kH, 0, 8, fixtures::pattern(kW * kH)));
    auto image = decode_image(path, 1);
    ASSERT_TRUE(image) << fmt::format("{:#}", image.error());
    EXPECT_EQ(image->layout(), PixelLayout::Gray8);
    EXPECT_TRUE(probe_image(path));
}

struct UnreadableCase {
    std::string name;
    std::string file_name;
    Bytes bytes;
};

class Unreadable : public testing::TestWithParam<UnreadableCase> {};

// Beyond the exact message of prefix and path, has_cause requires the underlying reason to be kept
// beneath it.
TEST_P(Unreadable, FailsWithThePath) {
    fixtures::TempDir dir;
    const auto path = dir / GetParam().file_name;
    fixtures::write_bytes(path, GetParam().bytes);
    auto info = probe_image(path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), fmt::format("读取尺寸失败: {}", path.string()));
    EXPECT_TRUE(info.error().has_cause());
    auto image = decode_image(path, 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), fmt::format("解码失败: {}", path.string()));
    EXPECT_TRUE(image.error().has_cause());
}

// The start of an AVIF file: a 28-byte ftyp box with size, type, major brand avif, minor version 0
// and two compatible brands, zero-padded to 200 bytes. The cases expect it refused under either
// name.
Bytes avif_head() {
    Bytes out;
    fixtures::append_be32(out, 28);
    fixtures::append(out, fixtures::text("ftypavif"));
    fixtures::append_be32(out, 0);
    fixtures::append(out, fixtures::text("avifmif1miaf"));
    out.resize(200, 0);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Files, Unreadable,
                         testing::Values(UnreadableCase{"text_named_png", "notes.png",
                                                        fixtures::text("just some words, not pixels\n")},
                                         UnreadableCase{"avif_has_no_decoder", "a.avif", avif_head()},
                                         UnreadableCase{"avif_content_any_name", "a.png", avif_head()},
                                         UnreadableCase{"no_signature_no_extension", "README", fixtures::text("hello")},
                                         UnreadableCase{"dot_first_is_no_extension", ".tga", Bytes(64, 0)},
                                         UnreadableCase{"dot_last_is_no_extension", "image.", Bytes(64, 0)},
                                         UnreadableCase{"unknown_extension", "a.xyz", Bytes(64, 0)},
                                         UnreadableCase{"empty_png", "a.png", Bytes{}}),
                         [](const auto& info) { return info.param.name; });

// A missing file fails at open with its own prefix, and the second link of the chain is the OS
// text for ENOENT.
TEST(Recognition, MissingFileIsAnOpenFailure) {
    fixtures::TempDir dir;
    const auto path = dir / "gone.png";
    auto info = probe_image(path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), fmt::format("打开失败: {}", path.string()));
    ASSERT_TRUE(info.error().has_cause());
    EXPECT_EQ(info.error().chain()[1], std::system_category().message(ENOENT));
    auto image = decode_image(path, 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), fmt::format("打开失败: {}", path.string()));
}

// A pipe with no writer would hold the reader for ever, a device may never
// end: neither is opened for reading, and both fail like a missing file.
TEST(Recognition, PipesAndDevicesAreRefusedWithoutBlocking) {
    fixtures::TempDir dir;
    const auto fifo = dir / "pipe.png";
    // mkfifo makes a pipe with no writer, so this test only finishes if the check comes before any
    // open for reading.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& path :
         {fifo, std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null")}) {
        auto info = probe_image(path);
        ASSERT_FALSE(info) << path;
        // full() is the message with its cause appended, here the open prefix, the path and a
        // fixed cause text.
        EXPECT_EQ(info.error().full(), fmt::format("打开失败: {}: 不是普通文件", path.string()));
        auto image = decode_image(path, 1);
        ASSERT_FALSE(image) << path;
        EXPECT_EQ(image.error().full(), fmt::format("打开失败: {}: 不是普通文件", path.string()));
    }
}

// The part of the path before the NUL names a file that exists, so EINVAL shows the whole path is
// refused rather than cut at the NUL.
TEST(Recognition, APathWithANulIsRefused) {
    fixtures::TempDir dir;
    const std::string cut = (dir / "a.png").string();
    ferrowin::test::write_text(cut, "not consulted");
    // The explicit length keeps the NUL, where a plain literal would end.
    const std::filesystem::path path(cut + std::string("\0.png", 5));
    auto info = probe_image(path);
    ASSERT_FALSE(info);
    ASSERT_TRUE(info.error().has_cause());
    EXPECT_EQ(info.error().chain()[1], std::system_category().message(EINVAL));
}

TEST(Recognition, ReadFailureOfTheFirstBytesIsTheBareOsError) {
    fixtures::TempDir dir;  // a folder opens but cannot be read
    // A directory opens, but reading it fails with EISDIR, and that error is the OS message alone,
    // with no prefix and no cause.
    auto info = probe_image(dir.path());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), std::system_category().message(EISDIR));
    EXPECT_FALSE(info.error().has_cause());
    auto image = decode_image(dir.path(), 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), std::system_category().message(EISDIR));
}

// --- the size limit -------------------------------------------------------------

std::uint32_t crc32_of(const Bytes& bytes) {
    // Reflected CRC-32 as PNG uses it: start with all ones, shift right per bit and xor 0xEDB88320
    // when the low bit was set, and invert at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, masking the
        // polynomial without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A PNG chunk is a big-endian data length, then type and data, then a CRC over type and data only.
// That is why the two are gathered in body first.
Bytes png_chunk(std::string_view type, const Bytes& data) {
    Bytes out;
    fixtures::append_be32(out, std::uint32_t(data.size()));
    Bytes body = fixtures::text(type);
    fixtures::append(body, data);
    fixtures::append(out, body);
    fixtures::append_be32(out, crc32_of(body));
    return out;
}

// A PNG whose header promises width x height 8-bit RGBA and whose data is junk.
Bytes lying_png(std::uint32_t w, std::uint32_t h) {
    Bytes out = fixtures::text("\x89PNG\r\n\x1a\n");
    Bytes ihdr;
    fixtures::append_be32(ihdr, w);
    fixtures::append_be32(ihdr, h);
    // Bit depth 8 and colour type 6 (RGBA), with compression, filter and interlace all 0.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    fixtures::append(out, png_chunk("IHDR", ihdr));
    // The 64 bytes of IDAT are junk, so the probe must rely on the header alone and the decode
    // must stop at the size check.
    fixtures::append(out, png_chunk("IDAT", Bytes(64, 0x55)));
    fixtures::append(out, png_chunk("IEND", {}));
    return out;
}

struct LimitCase {
    std::string name;
    std::string file_name;
    Bytes bytes;
};

class OverLimit : public testing::TestWithParam<LimitCase> {};

// 16,384 x 8,193 RGBA is one row more than 512 MiB: the header probes, the
// decode refuses before any pixel buffer exists.
TEST_P(OverLimit, ProbesButDoesNotDecode) {
    fixtures::TempDir dir;
    const auto path = dir / GetParam().file_name;
    fixtures::write_bytes(path, GetParam().bytes);
    auto info = probe_image(path);
    ASSERT_TRUE(info) << fmt::format("{:#}", info.error());
    EXPECT_EQ(info->width, 16384u);
    EXPECT_EQ(info->height, 8193u);
    auto image = decode_image(path, 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), fmt::format("解码失败: {}", path.string()));
    // The cause must include the limit itself, 536870912 bytes, which is 512 MiB.
    EXPECT_NE(image.error().full().find("536870912"), std::string::npos) << image.error().full();
}

// A QOI header of magic, big-endian width and height, 4 channels and colour space 0, followed by
// 64 zero bytes of body.
Bytes qoi_head(std::uint32_t w, std::uint32_t h) {
    Bytes out = fixtures::text("qoif");
    fixtures::append_be32(out, w);
    fixtures::append_be32(out, h);
    out.insert(out.end(), {4, 0});
    out.resize(out.size() + 64, 0);
    return out;
}

// Only the 16-byte farbfeld header with no pixels, so the refusal must come before the missing
// body matters.
Bytes farbfeld_head(std::uint32_t w, std::uint32_t h) {
    Bytes out = fixtures::text("farbfeld");
    fixtures::append_be32(out, w);
    fixtures::append_be32(out, h);
    return out;
}

// The DXT1 case shows the limit applies to the decoded RGBA size, not the much smaller compressed
// data.
INSTANTIATE_TEST_SUITE_P(Headers, OverLimit,
                         testing::Values(LimitCase{"png", "big.png", lying_png(16384, 8193)},
                                         LimitCase{"qoi", "big.qoi", qoi_head(16384, 8193)},
                                         LimitCase{"farbfeld", "big.ff", farbfeld_head(16384, 8193)},
                                         LimitCase{"dds", "big.dds", dds_header(16384, 8193, 0x4, "DXT1", 0, {})}),
                         [](const auto& info) { return info.param.name; });

// 16384 x 8192 x 4 = 536,870,912 bytes equals kMaxDecodedBytes and is allowed, while one more row
// is refused. UINT32_MAX squared at 16 bytes per pixel must be refused rather than wrap, and a
// zero width is refused too.
TEST(Limit, ABufferOfExactlyTheLimitIsAllowed) {
    auto exact = formats::new_image(16384, 8192, PixelLayout::Rgba8);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->byte_size(), kMaxDecodedBytes);
    EXPECT_FALSE(formats::new_image(16384, 8193, PixelLayout::Rgba8));
    EXPECT_FALSE(formats::new_image(UINT32_MAX, UINT32_MAX, PixelLayout::Rgba32F));
    EXPECT_FALSE(formats::new_image(0, 10, PixelLayout::Gray8));
}

// --- real files -----------------------------------------------------------------

TEST(Corpus, BrokenFilesProbeOrFailWithTheirTexts) {
    // Each broken file may probe or not, but any failure must carry its prefix. The decode uses
    // the probed orientation when there is one.
    for (const auto& entry : std::filesystem::directory_iterator(FERROWIN_CORPUS_DIR "/broken")) {
        auto info = probe_image(entry.path());
        if (!info) {
            EXPECT_TRUE(info.error().message().starts_with("读取尺寸失败: ")) << entry.path();
        }
        auto image = decode_image(entry.path(), info ? info->orientation : 1);
        if (!image) {
            EXPECT_TRUE(image.error().message().starts_with("解码失败: ")) << entry.path();
        }
    }
}

// Every TIFF in the folder must probe and decode, with both agreeing on the size.
TEST(Corpus, TiffFilesDecode) {
    for (const auto& entry : std::filesystem::directory_iterator(FERROWIN_CORPUS_DIR "/tiff")) {
        auto info = probe_image(entry.path());
        ASSERT_TRUE(info) << fmt::format("{:#}", info.error());
        auto image = decode_image(entry.path(), 1);
        ASSERT_TRUE(image) << fmt::format("{:#}", image.error());
        EXPECT_EQ(image->width(), info->width);
        EXPECT_EQ(image->height(), info->height);
    }
}

// Half of a real JPEG still holds its header, so the probe succeeds, yet the decode must fail
// rather than return an image whose missing part is filled.
TEST(Corpus, CutJpegFailsInsteadOfDecodingGrey) {
    fixtures::TempDir dir;
    Bytes whole = fixtures::read_bytes(FERROWIN_CORPUS_DIR "/photos/DSCN0010.jpg");
    const auto path = dir / "cut.jpg";
    fixtures::write_bytes(path, Bytes(whole.begin(), whole.begin() + whole.size() / 2));
    EXPECT_TRUE(probe_image(path));
    auto image = decode_image(path, 1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), fmt::format("解码失败: {}", path.string()));
    // Only the end marker missing is harmless.
    fixtures::write_bytes(path, Bytes(whole.begin(), whole.end() - 2));
    EXPECT_TRUE(decode_image(path, 1));
}

}  // namespace
}  // namespace ferrowin::imaging
