/*
 * Builds the bridge's argument-error text and extracts a string argument, treating a non-object
 * argument list as if the key were missing.
 */
#include "commands/json_arguments.hpp"

#include <fmt/format.h>

namespace ferrowin::app::commands {

std::string argument_error(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("命令 {} 的参数 {} 无效：需要{}", command, key, expected);
}

std::expected<std::string, std::string> text_argument(const nlohmann::ordered_json& args, std::string_view command,
                                                      std::string_view key) {
    // Arguments that are not an object yield the same error as a missing key.
    if (args.is_object()) {
        const auto found = args.find(key);
        if (found != args.end() && found->is_string()) return found->get<std::string>();
    }
    return std::unexpected(argument_error(command, key, "字符串"));
}

}  // namespace ferrowin::app::commands
