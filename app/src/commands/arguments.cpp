/*
 * Turns members of a command's JSON argument object into typed values for the dispatcher's table
 * rows. Every overload first goes through member(), which treats a non-object argument value, an
 * absent key and a null alike; required kinds then fail and optional kinds answer nullopt. Every
 * failure is built by argument_error, so its text names the command, the key and what was
 * expected. The two unsigned kinds share one range check, and FolderText builds on the string
 * kind.
 */
#include "commands/arguments.hpp"

#include <limits>

#include <fmt/format.h>

namespace ferrowin::app::commands {
namespace {

// Absent and null are the same: not given.
const Json* member(const ArgumentSource& from) {
    if (!from.args.is_object()) return nullptr;
    const auto found = from.args.find(from.key);
    if (found == from.args.end() || found->is_null()) return nullptr;
    return &*found;
}

// Only JSON integers count: a fraction, a negative number, a boolean or a text
// is no count, and neither is a number beyond the limit.
template <class T>
Extracted<std::optional<T>> optional_unsigned(const ArgumentSource& from, std::string_view expected) {
    const Json* value = member(from);
    if (value == nullptr) return std::nullopt;
    // A non-negative integer may be held either as unsigned or as signed in the JSON value, so
    // both are accepted; -1, 2.5 or true are refused.
    const bool counts = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
    // Example for uint32_t: 4294967295 passes and 4294967296 is refused. The || short-circuits, so
    // get<uint64_t> is reached only for a value that counts.
    if (!counts || value->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
        return std::unexpected(argument_error(from.command, from.key, expected));
    }
    return static_cast<T>(value->get<std::uint64_t>());
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("命令 {} 的参数 {} 无效：需要{}", command, key, expected);
}

Extracted<bool> extract(const ArgumentSource& from, std::type_identity<bool>) {
    const Json* value = member(from);
    if (value == nullptr || !value->is_boolean())
        return std::unexpected(argument_error(from.command, from.key, "布尔值"));
    return value->get<bool>();
}

Extracted<std::string> extract(const ArgumentSource& from, std::type_identity<std::string>) {
    const Json* value = member(from);
    if (value == nullptr || !value->is_string()) return std::unexpected(argument_error(from.command, from.key, "文本"));
    return value->get<std::string>();
}

Extracted<std::optional<std::string>> extract(const ArgumentSource& from,
                                              std::type_identity<std::optional<std::string>>) {
    const Json* value = member(from);
    // Absent or null gives nullopt, but a present non-string such as 5 is still an error.
    if (value == nullptr) return std::nullopt;
    if (!value->is_string()) return std::unexpected(argument_error(from.command, from.key, "文本"));
    return value->get<std::string>();
}

Extracted<std::optional<std::uint32_t>> extract(const ArgumentSource& from,
                                                std::type_identity<std::optional<std::uint32_t>>) {
    return optional_unsigned<std::uint32_t>(from, "介于 0 和 4294967295 之间的整数");
}

Extracted<std::optional<std::uint64_t>> extract(const ArgumentSource& from,
                                                std::type_identity<std::optional<std::uint64_t>>) {
    return optional_unsigned<std::uint64_t>(from, "非负整数");
}

// A NUL would be cut off by every system call the folder later reaches, so
// the task would watch another folder than the one stored.
Extracted<FolderText> extract(const ArgumentSource& from, std::type_identity<FolderText>) {
    auto text = extract(from, std::type_identity<std::string>{});
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->find('\0') != std::string::npos) {
        return std::unexpected(argument_error(from.command, from.key, "不含 NUL 字符的文本"));
    }
    return FolderText{std::move(*text)};
}

Extracted<JsonObject> extract(const ArgumentSource& from, std::type_identity<JsonObject>) {
    const Json* value = member(from);
    if (value == nullptr || !value->is_object()) return std::unexpected(argument_error(from.command, from.key, "对象"));
    // The object is copied whole, with no check of its members.
    return JsonObject{*value};
}

}  // namespace ferrowin::app::commands
