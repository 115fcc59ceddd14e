#include "format_registry.hpp"

#include <array>
#include <string>

#include "ferrowin/unicode.hpp"
#include "formats/formats.hpp"

namespace ferrowin::imaging {
namespace {

// Signatures are disjoint, so the order only matters for the extension
// fallback, where no two formats share an extension either.
constexpr std::array<const ImageFormat*, 15> kFormats = {
    &formats::kPng,  &formats::kJpeg, &formats::kGif,      &formats::kWebp, &formats::kPnm,
    &formats::kTiff, &formats::kTga,  &formats::kDds,      &formats::kBmp,  &formats::kIco,
    &formats::kHdr,  &formats::kExr,  &formats::kFarbfeld, &formats::kQoi,  &formats::kAvif,
};

// The text after the last dot of the file name, when that dot is neither its
// first nor its last character, in ASCII lower case.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return ascii_lower(std::string_view(name).substr(dot + 1));
}

}  // namespace

const ImageFormat* recognise_format(std::span<const std::uint8_t> head, const std::filesystem::path& path) {
    for (const ImageFormat* format : kFormats)
        if (format->has_signature && format->has_signature(head)) return format;
    auto ext = extension_of(path);
    if (!ext) return nullptr;
    for (const ImageFormat* format : kFormats)
        for (std::string_view candidate : format->extensions)
            if (candidate == *ext) return format;
    return nullptr;
}

Result<OpenedImage> open_image(const std::filesystem::path& path) {
    auto reader = FileReader::open(path);
    if (!reader) return fail(std::move(reader.error()).context(fmt::format("打开失败: {}", path_text(path))));
    std::array<std::uint8_t, 16> head{};
    auto got = TRY(reader->read(head));
    TRY(reader->seek(0));
    const ImageFormat* format = recognise_format(std::span(head).first(got), path);
    return OpenedImage{std::move(*reader), format};
}

}  // namespace ferrowin::imaging
