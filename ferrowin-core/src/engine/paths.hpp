// Path helpers of the engine: the component keys that the rules between the
// tasks' folders compare, and component-wise prefixes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ferrowin::core {

// One key per component, by the Windows path grammar on every platform (both
// separators, drive, UNC and verbatim prefixes): prefixes and names ASCII
// lower-cased, the root as "#abs", "." and ".." dropped. C:\Photos\..\In
// gives c:, #abs, photos, in.
std::vector<std::string> path_components(const std::filesystem::path& path);

// True when one key list equals the other over the shorter one's length; a key
// beginning with "{" matches any key. Empty lists overlap nothing.
bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The path when absolute, else the current folder joined with it (the path
// unchanged when the current folder cannot be read). Touches nothing else.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// True when the components of prefix are the first components of path (equal
// paths included), letter case included; repeated separators, a trailing
// separator and "." components do not count.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace ferrowin::core
