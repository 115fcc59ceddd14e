// Image metadata without decoding pixels: stored size and the EXIF fields
// the scripts and the pipeline need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ferrowin/error.hpp"

namespace ferrowin::imaging {

// The date part of the EXIF capture time, as written in the file (no range test).
struct CaptureDate {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
    bool operator==(const CaptureDate&) const = default;
};

struct ImageInfo {
    std::uint32_t width = 0;   // as stored, never swapped for the orientation
    std::uint32_t height = 0;  // as stored, never swapped for the orientation
    std::uint16_t orientation = 1;
    bool has_exif = false;  // a block was found, parsed and holds at least one field
    std::optional<std::string> camera;
    std::optional<CaptureDate> date;
};

// Fails only when the file cannot be opened or its format or size cannot be
// read; any EXIF trouble leaves the EXIF fields at their defaults.
Result<ImageInfo> probe_image(const std::filesystem::path& path);

}  // namespace ferrowin::imaging
