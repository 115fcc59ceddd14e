// The `general` table of the configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct General {
    std::uint32_t workers = 2;  // clamped to 1..8 by the engine
    bool notify_default = true;
    bool operator==(const General&) const = default;
};

// Reads only the top-level `general` table; defaults when it is absent.
Result<General> read_general(std::string_view config_text);
// Replaces the whole file with exactly three lines: [general], workers, notify_default.
Status write_general_config(const std::filesystem::path& config_path, const General& general);
// Adds "重写配置失败: {path}" in front of a failed rewrite.
Status rewrite_config_error(Status result, const std::filesystem::path& config_path);

}  // namespace ferrowin::core
