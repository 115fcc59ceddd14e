// The one atomic writer: a `<name>.ferrowin-tmp` sibling is filled, made
// durable with fsync and renamed over the destination, so that a reader sees
// the old file or the new one whole, also after a crash. Outputs, task.toml
// and the settings files all go through it, each with its own messages.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::core {

// Which step failed, for callers that word the two apart: the temporary
// file's creation or filling, or the rename that puts it in place.
struct AtomicWriteError {
    enum class Step { Write, Rename } step;
    Error error;
};

// Replaces a file already there. A temporary file left by a failed rename is
// not removed; a failed fill removes it.
std::expected<void, AtomicWriteError> replace_file_atomically(const std::filesystem::path& destination,
                                                              std::span<const std::uint8_t> bytes);

// A settings file (task.toml, ai_settings.toml) through the same writer, its
// failure worded by step: "写入 {temporary} 失败" for the temporary file,
// "落盘 {destination} 失败" for the rename, each followed by the cause.
Status write_settings_file(const std::filesystem::path& destination, std::string_view text);

// The same, with the system error alone; "无文件名" when the destination has none.
Status write_atomic(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes);
Status write_atomic(const std::filesystem::path& destination, std::string_view bytes);

}  // namespace ferrowin::core
