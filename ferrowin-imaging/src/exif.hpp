// The EXIF fields of the probe: the block is found in its container (TIFF,
// JPEG, PNG, HEIF, WebP), parsed by exiv2, and read by our own value rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "byte_reader.hpp"
#include "ferrowin/imaging/probe.hpp"

namespace ferrowin::imaging {

struct ExifFields {
    std::uint16_t orientation = 1;
    bool has_exif = false;
    std::optional<std::string> camera;
    std::optional<CaptureDate> date;
    bool operator==(const ExifFields&) const = default;
};

// Never fails: any trouble gives the defaults. `path` is the file `in` reads,
// for the one container (HEIF) that exiv2 walks by itself.
ExifFields read_exif(ByteReader& in, const std::filesystem::path& path);

// A raw EXIF block: a TIFF header and its directories.
ExifFields parse_exif_block(std::span<const std::uint8_t> block);

// "YYYY:MM:DD HH:MM:SS" (at least 19 bytes, the rest ignored) to its date part.
std::optional<CaptureDate> parse_exif_date(std::string_view text);

}  // namespace ferrowin::imaging
