// The sandboxed Lua 5.4 host for task scripts, and the script call that turns
// a script's answer into validated operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrowin/error.hpp"
#include "ferrowin/imaging/encode.hpp"

namespace ferrowin::core {

// What the script is told about the file (`file` in on_file(file)).
struct FileInfo {
    std::string path;
    std::string name;
    std::string stem;
    std::string ext;  // lower case, no dot; empty when the name has none
    std::uint64_t size = 0;
};

struct Convert {
    imaging::OutputFormat format = imaging::OutputFormat::Webp;
    std::uint8_t quality = 80;  // 1..100
    std::optional<std::uint64_t> max_kb;
    bool operator==(const Convert&) const = default;
};

struct Save {
    std::optional<std::string> dir;   // relative to the output folder, as written
    std::optional<std::string> name;  // a stem, as written
    bool operator==(const Save&) const = default;
};

using Operation = std::variant<Convert, Save>;

// Builds a sandboxed runtime from the text (running its top level once, and
// requiring a global function on_file), drops it, and returns the text.
Result<std::string> validate_script(std::string_view script);

// Runs on_file(file) in a fresh runtime; an empty list means "skip the file".
Result<std::vector<Operation>> run_on_file(std::string_view script, const FileInfo& file);

}  // namespace ferrowin::core
