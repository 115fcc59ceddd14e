// The running program's own file: finding it, replacing it and running it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "ferrowin/error.hpp"

namespace ferrowin::app::update {

// The file this process was started from (/proc/self/exe). Ask before
// replacing it: afterwards the link names the replaced file.
Result<std::filesystem::path> running_program_path();

// Writes the bytes beside the program as "<name>.ferrowin-tmp", executable
// and synced, then renames that over the program. On failure the program file
// is untouched.
Status replace_program_file(const std::filesystem::path& program, std::span<const std::uint8_t> bytes);

// Calls stop_engine, then replaces this process by a fresh run of the
// program file (no arguments, the same environment). Returns only when exec
// fails, with its error.
Error restart_program(const std::function<void()>& stop_engine, const std::filesystem::path& program);

}  // namespace ferrowin::app::update
