// The AI settings of a data folder: `ai_settings.toml`, with the key stored
// protected for the current user.
#pragma once

#include <filesystem>
#include <string>

#include "ferrowin/error.hpp"

namespace ferrowin::app::llm {

struct AiSettings {
    std::string api_base;
    std::string api_key;  // plain text in memory only
    std::string model;
    bool operator==(const AiSettings&) const = default;
};

// The public OpenAI API, no key, "gpt-4o-mini".
AiSettings default_ai_settings();

// Never fails: a missing, unreadable or broken file gives the defaults, a
// missing key its default, and a key that cannot be unprotected the empty key.
AiSettings read_ai_settings(const std::filesystem::path& data_dir);

// Creates the data folder when missing and replaces the file atomically; the
// key is written only protected, and only when it is not empty.
Status save_ai_settings(const std::filesystem::path& data_dir, const AiSettings& settings);

}  // namespace ferrowin::app::llm
