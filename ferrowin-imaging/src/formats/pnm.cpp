// PNM (P1 to P7, plain and binary): a small reader of our own, since no
// packaged library decodes all of them. Samples keep 16 bits when the
// maximum value needs them; other maxima are scaled to the full range.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging::formats {
namespace {

// Byte-at-a-time access for the text parts, over a local buffer so that
// plain-text pixels do not cost a call each.
class TextStream {
public:
    explicit TextStream(ByteReader& in) : in_(in) {}

    // Returns the next byte as 0 to 255, and -1 at end of data or after a reader error, so callers
    // test a single value.
    int get() {
        if (pos_ == len_ && !refill()) return -1;
        return buffer_[pos_++];
    }
    int peek() {
        if (pos_ == len_ && !refill()) return -1;
        return buffer_[pos_];
    }
    // Binary data after the header: first what is buffered, then the reader.
    Status read_exact(std::span<std::uint8_t> out) {
        std::size_t n = std::min(out.size(), len_ - pos_);
        std::memcpy(out.data(), buffer_.data() + pos_, n);
        pos_ += n;
        if (n == out.size()) return {};
        return in_.read_exact(out.subspan(n));
    }
    const std::optional<Error>& error() const { return error_; }

private:
    // pos_ and len_ are reset first, so a failed or empty read leaves pos_ == len_ and the next
    // get or peek asks the reader again. A reader error is kept in error_ so that read_number can
    // report it.
    bool refill() {
        pos_ = 0;
        len_ = 0;
        auto got = in_.read(buffer_);
        if (!got) {
            error_ = std::move(got.error());
            return false;
        }
        len_ = *got;
        return len_ > 0;
    }

    ByteReader& in_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::optional<Error> error_;
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and comments up to the next token.
void skip_blanks(TextStream& s) {
    // A comment runs from '#' to the end of the line, and the loop consumes the newline or
    // carriage return that ends it. At -1 the loop stops, since peek then gives neither white
    // space nor '#'.
    for (;;) {
        int c = s.peek();
        if (is_space(c)) {
            s.get();
        } else if (c == '#') {
            while (c != -1 && c != '\n' && c != '\r') c = s.get();
        } else {
            return;
        }
    }
}

// Reads decimal digits after blanks and stops at the first non-digit without consuming it. The
// bound is checked after each digit, so value stays below 2^32 and the 64-bit multiply cannot
// overflow; 4294967296 fails on its last digit.
Result<std::uint32_t> read_number(TextStream& s) {
    skip_blanks(s);
    std::uint64_t value = 0;
    int digits = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(s.get() - '0');
        if (value > UINT32_MAX) return fail("a PNM number is too large");
        ++digits;
    }
    // With no digits, a stored reader error is reported in place of the generic message.
    if (digits == 0) return fail(s.error() ? *s.error() : Error("the PNM data ends early or holds a non-number"));
    return static_cast<std::uint32_t>(value);
}

std::string read_word(TextStream& s) {
    skip_blanks(s);
    std::string word;
    while (s.peek() != -1 && !is_space(s.peek()) && word.size() < 64) word.push_back(static_cast<char>(s.get()));
    return word;
}

struct PnmHeader {
    char kind = 0;  // '1'..'7'
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 1;   // channels
    std::uint32_t maxval = 1;  // 1 for bitmaps
};

Status read_pam_header(TextStream& s, PnmHeader& h) {
    // Each of the four numeric fields must appear at least once; a repeated field overwrites the
    // earlier value.
    bool width = false, height = false, depth = false, maxval = false;
    for (;;) {
        std::string key = read_word(s);
        if (key.empty()) return fail("the PAM header ends early");
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            while (s.peek() != -1 && s.peek() != '\n') s.get();
            continue;
        }
        auto value = TRY(read_number(s));
        if (key == "WIDTH")
            h.width = value, width = true;
        else if (key == "HEIGHT")
            h.height = value, height = true;
        else if (key == "DEPTH")
            h.depth = value, depth = true;
        else if (key == "MAXVAL")
            h.maxval = value, maxval = true;
        else
            return fail("unknown PAM header line");
    }
    if (!width || !height || !depth || !maxval) return fail("the PAM header lacks a field");
    // ENDHDR ends with one newline before the samples.
    if (s.get() != '\n') return fail("the PAM header does not end with a newline");
    return {};
}

Result<PnmHeader> parse_header(TextStream& s) {
    PnmHeader h;
    if (s.get() != 'P') return fail("not a PNM file");
    int kind = s.get();
    if (kind < '1' || kind > '7') return fail("not a PNM file");
    h.kind = static_cast<char>(kind);
    if (h.kind == '7') {
        TRY(read_pam_header(s, h));
    } else {
        auto width = TRY(read_number(s));
        auto height = TRY(read_number(s));
        h.width = width;
        h.height = height;
        // P3 and P6 carry RGB; P1, P2, P4 and P5 carry one channel.
        h.depth = (h.kind == '3' || h.kind == '6') ? 3 : 1;
        // Bitmaps (P1, P4) have no maximum value in the header and keep maxval 1.
        if (h.kind != '1' && h.kind != '4') {
            auto maxval = TRY(read_number(s));
            h.maxval = maxval;
        }
        // One white-space character separates the header from binary samples.
        if (!is_space(s.get())) return fail("the PNM header does not end with white space");
    }
    // These checks cover PAM and the other kinds alike, so layout_of and the readers can rely on
    // depth 1 to 4 and maxval 1 to 65535.
    if (h.width == 0 || h.height == 0) return fail("the PNM image has no pixels");
    if (h.maxval == 0 || h.maxval > 65535) return fail("the PNM maximum value is invalid");
    if (h.depth < 1 || h.depth > 4) return fail("the PAM depth is not 1 to 4");
    return h;
}

PixelLayout layout_of(const PnmHeader& h) {
    // Maxima above 255 need two bytes per sample: maxval 1023 gives Gray16, while 255 gives Gray8.
    // The default case is depth 4, the only value left after parse_header's range check.
    const bool wide = h.maxval > 255;
    switch (h.depth) {
        case 1: return wide ? PixelLayout::Gray16 : PixelLayout::Gray8;
        case 2: return wide ? PixelLayout::GrayAlpha16 : PixelLayout::GrayAlpha8;
        case 3: return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
        default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

// Scales samples of 0..maxval to the layout's full range (values above the
// maximum are taken as the maximum).
template <class Sample>
void scale_samples(std::span<std::uint8_t> bytes, std::uint32_t maxval) {
    // Samples are rounded to nearest. With maxval 1023, a 16-bit 512 becomes (512 * 65535 + 511) /
    // 1023 = 32800; with maxval 15, an 8-bit 7 becomes 119. The largest product, 65535 * 65535 +
    // 32767, still fits in 32 bits.
    constexpr std::uint32_t full = sizeof(Sample) == 1 ? 255 : 65535;
    if (maxval == full) return;
    for (std::size_t i = 0; i + sizeof(Sample) <= bytes.size(); i += sizeof(Sample)) {
        Sample v;
        std::memcpy(&v, bytes.data() + i, sizeof v);
        const std::uint32_t clamped = std::min<std::uint32_t>(v, maxval);
        v = static_cast<Sample>((clamped * full + maxval / 2) / maxval);
        std::memcpy(bytes.data() + i, &v, sizeof v);
    }
}

Status read_bitmap(TextStream& s, const PnmHeader& h, DecodedImage& image) {
    if (h.kind == '4') {
        // P4 rows are packed most significant bit first and padded to whole bytes. A width of 10
        // reads 2 bytes per row, and pixel 9 is bit 6 of the second byte.
        std::vector<std::uint8_t> packed((std::size_t{h.width} + 7) / 8);
        for (std::uint32_t y = 0; y < h.height; ++y) {
            TRY(s.read_exact(packed));
            std::uint8_t* row = image.row(y);
            for (std::uint32_t x = 0; x < h.width; ++x)
                row[x] = (packed[x / 8] >> (7 - x % 8) & 1) ? 0 : 255;  // 1 is black
        }
        return {};
    }
    for (std::uint32_t y = 0; y < h.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < h.width; ++x) {
            // Each digit is taken on its own after skipping blanks, so P1 bits may be written with
            // or without white space between them.
            skip_blanks(s);
            int c = s.get();
            if (c != '0' && c != '1') return fail("the PBM data ends early or holds a non-bit");
            row[x] = c == '1' ? 0 : 255;
        }
    }
    return {};
}

Status read_plain(TextStream& s, const PnmHeader& h, DecodedImage& image) {
    const bool wide = h.maxval > 255;
    // Plain samples are stored in native byte order, two bytes each when maxval is above 255.
    // Values are clamped to the sample width here and to maxval later by scale_samples.
    const std::size_t samples = std::size_t{h.width} * h.depth;
    for (std::uint32_t y = 0; y < h.height; ++y) {
        std::uint8_t* row = image.row(y);
        for (std::size_t i = 0; i < samples; ++i) {
            auto value = TRY(read_number(s));
            const auto v = static_cast<std::uint16_t>(std::min<std::uint32_t>(value, 65535));
            if (wide)
                std::memcpy(row + i * 2, &v, 2);
            else
                row[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
        }
    }
    return {};
}

bool has_signature(std::span<const std::uint8_t> head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
           (is_space(head[2]) || head[2] == '#');
}

Result<ImageHeader> read_header(ByteReader& in) {
    TextStream s(in);
    auto h = TRY(parse_header(s));
    return ImageHeader{h.width, h.height};
}

Result<DecodedImage> decode(ByteReader& in) {
    TextStream s(in);
    auto h = TRY(parse_header(s));
    auto image = new_image(h.width, h.height, layout_of(h));
    if (!image) return image;
    auto pixels = image->pixels();
    Status ok;
    // Bitmap rows are already written as 0 or 255, so this path returns before the scaling step.
    if (h.kind == '1' || h.kind == '4') {
        ok = read_bitmap(s, h, *image);
        if (!ok) return fail(std::move(ok.error()));
        return image;
    } else if (h.kind == '2' || h.kind == '3') {
        ok = read_plain(s, h, *image);
    } else {
        // P5, P6 and P7 samples are read straight into the image buffer. 16-bit samples arrive
        // big-endian and are turned to native order before scaling.
        ok = s.read_exact(pixels);
        if (ok && h.maxval > 255) be16_to_native(pixels);
    }
    if (!ok) return fail(std::move(ok.error()));
    if (h.maxval > 255)
        scale_samples<std::uint16_t>(pixels, h.maxval);
    else
        scale_samples<std::uint8_t>(pixels, h.maxval);
    return image;
}

constexpr std::string_view kExtensions[] = {"pbm", "pgm", "ppm", "pnm", "pam"};

}  // namespace

extern const ImageFormat kPnm{"PNM", has_signature, kExtensions, read_header, decode};

}  // namespace ferrowin::imaging::formats
