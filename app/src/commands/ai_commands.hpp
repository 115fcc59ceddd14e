// The commands of the AI assistant: its settings, the connection test and the
// script generation. Plain functions over the call's JSON arguments, with no
// threads of their own: test_ai_connection and ai_generate_script block for
// the whole HTTP exchange and belong on the dispatcher's asynchronous lane.
#pragma once

#include <filesystem>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

// {api_base, api_key, model}, the key in plain text for the settings form.
CommandResult get_ai_settings(const std::filesystem::path& data_dir);

// Argument `s`: {api_base, api_key, model}, each optional; answers null.
CommandResult save_ai_settings_cmd(const std::filesystem::path& data_dir, const Json& args);

// The model's reply to a fixed probe, as a JSON string.
CommandResult test_ai_connection(const std::filesystem::path& data_dir);

// Arguments `name` and `request`; the generated script, validated but not
// stored, as a JSON string.
CommandResult ai_generate_script(const std::filesystem::path& data_dir, const Json& args);

}  // namespace ferrowin::app::commands
