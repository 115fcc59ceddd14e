// The legacy single-file task format: `[[tasks]]` entries with rules, read
// only to migrate them into task folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrowin/core/general_config.hpp"
#include "ferrowin/error.hpp"
#include "ferrowin/imaging/encode.hpp"

namespace ferrowin::core {

struct LegacyMatch {
    std::optional<std::vector<std::string>> ext;
    std::optional<std::uint32_t> min_width;
    std::optional<std::uint32_t> min_height;
    std::optional<float> min_megapixels;
    std::optional<bool> has_exif;
};

struct LegacyConvert {
    imaging::OutputFormat format = imaging::OutputFormat::Webp;
    std::uint8_t quality = 0;  // 0..255 as read; not range-checked here
    std::optional<std::uint64_t> max_kb;
};

struct LegacyOrganize {
    std::optional<std::string> into;
};

using LegacyAction = std::variant<LegacyConvert, LegacyOrganize>;

struct LegacyRule {
    LegacyMatch match;
    std::vector<LegacyAction> actions;
};

struct LegacyTask {
    std::string name;
    std::string watch;
    bool enabled = true;
    std::optional<bool> notify;
    std::vector<LegacyRule> rules;
};

struct LegacyConfig {
    General general;
    std::vector<LegacyTask> tasks;
};

// Parses the whole configuration text; any error fails the whole read.
Result<LegacyConfig> parse_legacy_config(std::string_view config_text);

// One piece of an `into` folder template.
struct TemplatePiece {
    enum class Kind { Literal, Variable } kind;
    std::string text;  // the literal text, or the variable's name
    bool operator==(const TemplatePiece&) const = default;
};

// Scans for "{name}" with name of ASCII letters and digits; everything else is
// literal. Each literal run between braces is its own piece (not merged).
std::vector<TemplatePiece> split_into_template(std::string_view into);

}  // namespace ferrowin::core
