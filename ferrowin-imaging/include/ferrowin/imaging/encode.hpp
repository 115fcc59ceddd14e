// Encoding a decoded, upright image as WebP or AVIF, optionally under a size target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/decode.hpp"

namespace ferrowin::imaging {

enum class OutputFormat : std::uint8_t { Webp, Avif };

// One row per output format: its name is the script's spelling and the
// written file's extension. A format is added here and in the encoder table
// of encode.cpp, which refuses to build without it.
struct OutputFormatRow {
    OutputFormat format;
    std::string_view name;
};
inline constexpr OutputFormatRow kOutputFormats[] = {{OutputFormat::Webp, "webp"}, {OutputFormat::Avif, "avif"}};

constexpr std::string_view format_name(OutputFormat format) {
    for (const OutputFormatRow& row : kOutputFormats) {
        if (row.format == format) return row.name;
    }
    return {};
}

// The format a script names, spelled exactly; none for any other text.
constexpr std::optional<OutputFormat> output_format_named(std::string_view name) {
    for (const OutputFormatRow& row : kOutputFormats) {
        if (row.name == name) return row.format;
    }
    return std::nullopt;
}

struct EncodedImage {
    std::vector<std::uint8_t> bytes;     // the complete file
    std::uint8_t quality = 0;            // the quality the bytes were encoded at
    std::optional<std::string> warning;  // set exactly when the quality was lowered
};

// Encodes at `quality` (1..100); with `max_kb`, lowers the quality in steps of
// 5 down to 40 until the bytes fit in max_kb * 1024.
Result<EncodedImage> encode_image(const DecodedImage& image, OutputFormat format, std::uint8_t quality,
                                  std::optional<std::uint64_t> max_kb);

// The AV1 quantizer (0 best .. 255 worst) for a quality 1..100.
std::uint8_t quality_to_quantizer(std::uint8_t quality);

}  // namespace ferrowin::imaging
