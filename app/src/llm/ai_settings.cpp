/*
 * Reads and writes ai_settings.toml in the data folder. Reading falls back to defaults on any file
 * or type problem. A non-empty api_key_protected (Base64 of a blob protected for the current user)
 * is preferred over a plain api_key. Saving writes api_base, the protected key when one is set,
 * and model as escaped TOML strings, then replaces the file in one write.
 */
#include "llm/ai_settings.hpp"

#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "encoding/base64.hpp"
#include "ferrowin/core/atomic_file.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/key_protection.hpp"

namespace ferrowin::app::llm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "ai_settings.toml";

// A TOML basic string, escaped by the TOML library itself.
std::string toml_string(std::string_view text) {
    std::ostringstream out;
    // Formatting a single string value prints it quoted with escapes, and allow_unicode_strings
    // keeps non-ASCII text unescaped.
    out << toml::toml_formatter{toml::value<std::string>(std::string(text)), toml::format_flags::allow_unicode_strings};
    return out.str();
}

// A key's string value, none when absent; false when present but no string.
bool string_member(const toml::table& table, std::string_view key, std::optional<std::string>& out) {
    // An absent key leaves out untouched and still counts as success.
    const toml::node* node = table.get(key);
    if (node == nullptr) return true;
    if (!node->is_string()) return false;
    out = node->as_string()->get();
    return true;
}

// Every failure gives the empty key rather than an error: invalid Base64, a failed unprotect, or a
// result that is not UTF-8.
std::string unprotected_key(std::string_view stored) {
    const auto blob = base64_decode(stored);
    if (!blob) return {};
    auto plain = platform::unprotect_for_current_user(*blob);
    if (!plain || !is_valid_utf8(*plain)) return {};
    return std::move(*plain);
}

}  // namespace

AiSettings default_ai_settings() {
    return {.api_base = "https://api.openai.com/v1", .api_key = "", .model = "gpt-4o-mini"};
}

AiSettings read_ai_settings(const fs::path& data_dir) {
    auto text = core::read_utf8_file(data_dir / kSettingsFile);
    if (!text) return default_ai_settings();
    toml::table table;
    try {
        table = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return default_ai_settings();
    }
    std::optional<std::string> api_base, api_key_protected, model, api_key;
    // One member of the wrong type makes the whole file count as broken, so the valid members are
    // dropped too.
    if (!string_member(table, "api_base", api_base) || !string_member(table, "api_key_protected", api_key_protected) ||
        !string_member(table, "model", model) || !string_member(table, "api_key", api_key)) {
        return default_ai_settings();
    }

    AiSettings settings = default_ai_settings();
    if (api_base) settings.api_base = std::move(*api_base);
    if (model) settings.model = std::move(*model);
    // An empty protected value falls through to the plain api_key, if present.
    if (api_key_protected && !api_key_protected->empty()) {
        settings.api_key = unprotected_key(*api_key_protected);
    } else if (api_key) {
        // Files of earlier versions kept the key in the clear; the next save protects it.
        settings.api_key = std::move(*api_key);
    }
    return settings;
}

Status save_ai_settings(const fs::path& data_dir, const AiSettings& settings) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(Error::from_os(ec).context(fmt::format("创建数据目录失败: {}", path_text(data_dir))));

    std::string text = fmt::format("api_base = {}\n", toml_string(settings.api_base));
    // An empty key writes no key line, so reading the file back gives the empty key.
    if (!settings.api_key.empty()) {
        auto blob = platform::protect_for_current_user(settings.api_key);
        // A protection failure returns before anything is written, so the existing file stays as
        // it was.
        if (!blob) return fail(std::move(blob.error()).context("加密 API 密钥失败，设置未保存"));
        text += fmt::format("api_key_protected = {}\n", toml_string(base64_encode(*blob)));
    }
    text += fmt::format("model = {}\n", toml_string(settings.model));

    return core::write_settings_file(data_dir / kSettingsFile, text);
}

}  // namespace ferrowin::app::llm
