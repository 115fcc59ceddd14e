// Taking a command's arguments out of its JSON object. A required argument
// that is missing, null or of another type is the shell's argument error,
// which names the command and the key and says what was expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

template <class T>
using Extracted = std::expected<T, std::string>;

// "命令 {command} 的参数 {key} 无效：需要{expected}"
std::string argument_error(std::string_view command, std::string_view key, std::string_view expected);

struct ArgumentSource {
    const Json& args;  // the call's object; anything else counts as no arguments
    std::string_view command;
    std::string_view key;
};

Extracted<bool> extract(const ArgumentSource& from, std::type_identity<bool>);
Extracted<std::string> extract(const ArgumentSource& from, std::type_identity<std::string>);
Extracted<std::optional<std::string>> extract(const ArgumentSource& from,
                                              std::type_identity<std::optional<std::string>>);
Extracted<std::optional<std::uint32_t>> extract(const ArgumentSource& from,
                                                std::type_identity<std::optional<std::uint32_t>>);
Extracted<std::optional<std::uint64_t>> extract(const ArgumentSource& from,
                                                std::type_identity<std::optional<std::uint64_t>>);
Extracted<FolderText> extract(const ArgumentSource& from, std::type_identity<FolderText>);
Extracted<JsonObject> extract(const ArgumentSource& from, std::type_identity<JsonObject>);

}  // namespace ferrowin::app::commands
