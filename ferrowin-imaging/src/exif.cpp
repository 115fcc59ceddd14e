/*
 * Finds the EXIF block of an image and reads orientation, capture date and camera from it.
 * read_exif sniffs up to 4096 bytes and picks the container by signature. For TIFF, JPEG, PNG and
 * WebP it cuts the raw block out with the ByteReader and passes it to exiv2's parser through
 * parse_exif_block. HEIF is instead opened by path and walked by exiv2 itself. fields_of turns
 * exiv2's data into ExifFields, and every failure, exceptions included, ends in the defaults.
 */
#include "exif.hpp"

#include <exiv2/exiv2.hpp>

#include <array>
#include <exception>
#include <mutex>
#include <vector>

#include "ferrowin/unicode.hpp"
#include "formats/formats.hpp"
#include "formats/image_buffer.hpp"

namespace ferrowin::imaging {
namespace {

using formats::load_be32;
using formats::load_le32;
using formats::starts_with;

// Only these first bytes choose the container, and the HEIF brands must lie within them.
constexpr std::size_t kSniffBytes = 4096;
// An EXIF block is at most a few hundred KiB in practice; a chunk claiming
// more than this is not worth reading.
constexpr std::uint64_t kMaxBlockBytes = 64u << 20;

// call_once runs the global exiv2 setup a single time even if it is called from several threads;
// muting the log keeps bad files from producing exiv2 output.
void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
    });
}

using Block = std::optional<std::vector<std::uint8_t>>;

// A length above 64 MiB is refused before anything is allocated; a short read also gives no block.
Block read_block(ByteReader& in, std::uint64_t length) {
    if (length > kMaxBlockBytes) return std::nullopt;
    std::vector<std::uint8_t> block(length);
    if (!in.read_exact(block)) return std::nullopt;
    return block;
}

// The first APP1 segment that starts with "Exif\0\0", before the scan data.
Block jpeg_block(ByteReader& in) {
    // Skips the two SOI bytes FF D8 that read_exif has already matched.
    if (!in.seek(2)) return std::nullopt;
    for (;;) {
        std::array<std::uint8_t, 2> marker{};
        if (!in.read_exact(marker) || marker[0] != 0xFF) return std::nullopt;
        // Fill bytes: a run of FF before the marker code is consumed one byte at a time.
        while (marker[1] == 0xFF) {
            if (!in.read_exact(std::span(marker).last(1))) return std::nullopt;
        }
        const std::uint8_t code = marker[1];
        // End of image or start of scan ends the search, because the search covers only the
        // segments before the scan data.
        if (code == 0xD9 || code == 0xDA) return std::nullopt;
        // TEM and the restart markers RST0..RST7 have no length field.
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
        std::array<std::uint8_t, 2> length{};
        if (!in.read_exact(length)) return std::nullopt;
        // The length counts its own two bytes, so a segment of size 16 holds 14 payload bytes.
        const unsigned size = formats::load_be16(length.data());
        if (size < 2) return std::nullopt;
        // A size of at least 8 leaves room for the 6-byte prefix; an APP1 without that prefix is
        // dropped and the search goes on.
        if (code == 0xE1 && size >= 8) {
            auto payload = read_block(in, size - 2);
            if (!payload) return std::nullopt;
            if (starts_with(*payload, std::string_view("Exif\0\0", 6))) {
                payload->erase(payload->begin(), payload->begin() + 6);
                return payload;
            }
            continue;
        }
        if (!in.skip(size - 2)) return std::nullopt;
    }
}

// Some writers keep the JPEG prefix in PNG and WebP chunks too.
Block without_exif_prefix(Block block) {
    if (block && starts_with(*block, std::string_view("Exif\0\0", 6))) block->erase(block->begin(), block->begin() + 6);
    return block;
}

// The eXIf chunk, wherever it sits before IEND.
Block png_block(ByteReader& in) {
    // Skips the 8-byte PNG signature.
    if (!in.seek(8)) return std::nullopt;
    for (;;) {
        std::array<std::uint8_t, 8> head{};
        if (!in.read_exact(head)) return std::nullopt;
        const std::uint32_t length = load_be32(head.data());
        const std::string_view type(reinterpret_cast<const char*>(head.data() + 4), 4);
        if (type == "eXIf") return without_exif_prefix(read_block(in, length));
        if (type == "IEND") return std::nullopt;
        // Each chunk is length, type, data and a 4-byte CRC, so the skip steps over the data plus
        // the CRC.
        if (!in.skip(std::uint64_t{length} + 4)) return std::nullopt;
    }
}

// The EXIF chunk among the RIFF chunks.
Block webp_block(ByteReader& in, std::span<const std::uint8_t> head) {
    // The RIFF size leaves out the 8-byte RIFF header, so the file ends at size + 8; chunks start
    // after the 12-byte RIFF/WEBP header.
    const std::uint64_t riff_end = std::uint64_t{load_le32(head.data() + 4)} + 8;
    std::uint64_t at = 12;
    while (at + 8 <= riff_end) {
        if (!in.seek(at)) return std::nullopt;
        std::array<std::uint8_t, 8> chunk{};
        if (!in.read_exact(chunk)) return std::nullopt;
        const std::uint32_t length = load_le32(chunk.data() + 4);
        if (starts_with(chunk, "EXIF")) return without_exif_prefix(read_block(in, length));
        // Chunk data is padded to an even length, so a 5-byte chunk advances 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t{length} + (length & 1);
    }
    return std::nullopt;
}

bool is_heif(std::span<const std::uint8_t> head) {
    // Only the first box, clipped to the sniffed bytes, is scanned; starting at 16 checks just the
    // compatible brands after size, type, major brand and minor version.
    if (head.size() < 16 || !starts_with(head.subspan(4), "ftyp")) return false;
    const std::uint64_t box = std::min<std::uint64_t>(load_be32(head.data()), head.size());
    for (std::size_t at = 16; at + 4 <= box; at += 4)
        if (starts_with(head.subspan(at), "mif1") || starts_with(head.subspan(at), "msf1")) return true;
    return false;
}

ExifFields fields_of(const Exiv2::ExifData& data);

ExifFields heif_fields(const std::filesystem::path& path) {
    try {
        auto image = Exiv2::ImageFactory::open(path.string());
        if (!image.get()) return {};
        image->readMetadata();
        return fields_of(image->exifData());
    } catch (const std::exception&) {
        return {};
    }
}

const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key) {
    auto it = data.findKey(Exiv2::ExifKey(key));
    return it == data.end() ? nullptr : &*it;
}

// The first string of an ASCII field, when it has one and it is UTF-8.
std::optional<std::string> first_ascii(const Exiv2::Exifdatum* datum) {
    // Only ASCII-typed fields with at least one value count, and anything after the first NUL is
    // dropped.
    if (!datum || datum->typeId() != Exiv2::asciiString || datum->count() == 0) return std::nullopt;
    std::string text = datum->toString();
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::uint16_t> orientation_of(const Exiv2::Exifdatum* datum) {
    if (!datum || datum->count() == 0) return std::nullopt;
    const Exiv2::TypeId type = datum->typeId();
    if (type != Exiv2::unsignedByte && type != Exiv2::unsignedShort && type != Exiv2::unsignedLong) return std::nullopt;
    // A LONG keeps its low 16 bits.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(datum->toLong(0)));
}

ExifFields fields_of(const Exiv2::ExifData& data) {
    ExifFields fields;
    // Empty data means no EXIF, so has_exif stays false and every field keeps its default.
    if (data.empty()) return fields;
    fields.has_exif = true;
    if (auto orientation = orientation_of(find(data, "Exif.Image.Orientation"))) fields.orientation = *orientation;

    // An unusable DateTimeOriginal is not replaced by DateTime.
    const Exiv2::Exifdatum* original = find(data, "Exif.Photo.DateTimeOriginal");
    // DateTime is consulted only when DateTimeOriginal is absent.
    if (auto text = first_ascii(original ? original : find(data, "Exif.Image.DateTime")))
        fields.date = parse_exif_date(*text);

    auto make = first_ascii(find(data, "Exif.Image.Make"));
    auto model = first_ascii(find(data, "Exif.Image.Model"));
    // Make and model are trimmed and joined by one space, or either one is used alone: "Make " and
    // " M1" give "Make M1".
    if (make && model)
        fields.camera = fmt::format("{} {}", trim_white_space(*make), trim_white_space(*model));
    else if (make)
        fields.camera = std::string(trim_white_space(*make));
    else if (model)
        fields.camera = std::string(trim_white_space(*model));
    return fields;
}

}  // namespace

std::optional<CaptureDate> parse_exif_date(std::string_view text) {
    // The check is purely positional, with colons at 4, 7, 13 and 16, a space at 10 and digits
    // elsewhere; values are not range-checked.
    if (text.size() < 19) return std::nullopt;
    for (std::size_t i = 0; i < 19; ++i) {
        const char c = text[i];
        const bool ok = (i == 4 || i == 7 || i == 13 || i == 16) ? c == ':' : i == 10 ? c == ' ' : c >= '0' && c <= '9';
        if (!ok) return std::nullopt;
    }
    auto number = [&](std::size_t from, std::size_t count) {
        std::uint32_t value = 0;
        for (std::size_t i = from; i < from + count; ++i)
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        return value;
    };
    // Only year, month and day are returned; the time part is checked for shape but not kept.
    return CaptureDate{number(0, 4), number(5, 2), number(8, 2)};
}

ExifFields parse_exif_block(std::span<const std::uint8_t> block) {
    init_exiv2();
    // exiv2's decode takes a 32-bit size, so larger blocks are refused.
    if (block.empty() || block.size() > UINT32_MAX) return {};
    try {
        Exiv2::ExifData data;
        Exiv2::ExifParser::decode(data, block.data(), static_cast<std::uint32_t>(block.size()));
        return fields_of(data);
    } catch (const std::exception&) {
        return {};
    }
}

ExifFields read_exif(ByteReader& in, const std::filesystem::path& path) {
    std::array<std::uint8_t, kSniffBytes> buffer{};
    auto got = in.read(buffer);
    if (!got) return {};
    const std::span<const std::uint8_t> head = std::span(buffer).first(*got);

    Block block;
    if (formats::kTiff.has_signature(head)) {
        // A TIFF file is its own EXIF block.
        if (!in.seek(0)) return {};
        auto whole = in.read_rest(UINT32_MAX);
        if (whole) block = std::move(*whole);
    } else if (starts_with(head, "\xFF\xD8")) {
        block = jpeg_block(in);
    } else if (formats::kPng.has_signature(head)) {
        block = png_block(in);
    } else if (is_heif(head)) {
        init_exiv2();
        // exiv2 walks the HEIF file itself by path, and init_exiv2 must run first so that its BMFF
        // support is switched on.
        return heif_fields(path);
    } else if (formats::kWebp.has_signature(head)) {
        block = webp_block(in, head);
    }
    if (!block) return {};
    return parse_exif_block(*block);
}

}  // namespace ferrowin::imaging
