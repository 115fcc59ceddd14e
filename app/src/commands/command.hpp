// What a command of the page is to the dispatcher: a body over typed
// arguments that answers JSON or one error text. Plain C++, no GTK: the
// bodies run the same under the window, the command line and the tests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ferrowin::app::commands {

using Json = nlohmann::ordered_json;

// The answer of a command: its JSON value, or the one text the page shows.
using CommandResult = std::expected<Json, std::string>;

class EngineState;

// What every command may use. Nothing is kept between calls: the data folder,
// the task folders and the configuration file are read afresh by each body.
struct CommandContext {
    EngineState& engine;
    std::filesystem::path config_path;  // fixed at start-up
};

// The argument kinds a table row can ask for; the dispatcher extracts them,
// in the row's order, before the body runs (the first failure decides).
//   bool, std::string                      required
//   std::optional<std::string>             absent or null: not given
//   std::optional<std::uint32_t>           an integer from 0 to 4,294,967,295
//   std::optional<std::uint64_t>           a non-negative integer
//   FolderText                             a text without NUL characters
//   JsonObject                             a JSON object, handed over as it is
struct FolderText {
    std::string text;
};
struct JsonObject {
    Json value;
};

}  // namespace ferrowin::app::commands
