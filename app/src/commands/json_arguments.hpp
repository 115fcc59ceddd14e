// The page's command calls: a JSON object of arguments in, a JSON answer or
// one error text out.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ferrowin::app::commands {

using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

// "命令 {command} 的参数 {key} 无效：需要{expected}": the bridge's argument
// error, given before the command runs.
std::string argument_error(std::string_view command, std::string_view key, std::string_view expected);

// The text argument `key`; the argument error when it is missing, null or no string.
std::expected<std::string, std::string> text_argument(const nlohmann::ordered_json& args, std::string_view command,
                                                      std::string_view key);

}  // namespace ferrowin::app::commands
