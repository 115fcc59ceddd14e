// The per-user folders the program keeps its data in.
#pragma once

#include <filesystem>
#include <optional>

namespace ferrowin::core::platform {

// The current user's application-data folder (the roaming AppData folder on
// Windows, the XDG data home on Linux); none when the system cannot say.
std::optional<std::filesystem::path> user_data_folder();

}  // namespace ferrowin::core::platform
