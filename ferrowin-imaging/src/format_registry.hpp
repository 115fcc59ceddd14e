// The table of image formats: how each is recognised (signature, extensions),
// how its header is read and how it is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "byte_reader.hpp"
#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ImageFormat {
    std::string_view name;
    // Looks at up to the first 16 bytes; null for a format without a signature.
    bool (*has_signature)(std::span<const std::uint8_t> head);
    std::span<const std::string_view> extensions;  // lower case
    // Both null for a format that is recognised but cannot be read.
    Result<ImageHeader> (*read_header)(ByteReader& in);
    Result<DecodedImage> (*decode)(ByteReader& in);
};

// The format named by the first bytes, else by the file name's extension.
const ImageFormat* recognise_format(std::span<const std::uint8_t> head, const std::filesystem::path& path);

struct OpenedImage {
    FileReader reader;
    const ImageFormat* format;  // null when nothing was recognised
};

// Opens the file ("打开失败: {}") and recognises its format; a failed read of
// the first bytes is returned as the OS error alone.
Result<OpenedImage> open_image(const std::filesystem::path& path);

}  // namespace ferrowin::imaging
