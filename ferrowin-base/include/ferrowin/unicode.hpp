// Small Unicode helpers over UTF-8 text (ICU underneath).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ferrowin {

bool is_valid_utf8(std::string_view text);

// The length in bytes of the text's first character (an invalid sequence
// counts as the one character U+FFFD stands for); 0 for empty text.
std::size_t first_character_length(std::string_view text);

// Removes Unicode White_Space from both ends.
std::string_view trim_white_space(std::string_view text);

// True when the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Full Unicode lower-casing (ß stays ß, İ becomes i̇); invalid UTF-8 is
// first repaired with U+FFFD.
std::string to_lower_full(std::string_view text);

// Only A-Z lowered; every other byte kept as it is.
std::string ascii_lower(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A path's native bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace ferrowin
