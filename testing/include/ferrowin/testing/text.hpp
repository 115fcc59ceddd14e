// Looking into texts a test got back: lines and counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowin::test {

// How often `needle` stands in `text`, not overlapping.
inline std::size_t count_of(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// The lines without their '\n'; a last line without one counts, an empty
// text has none.
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace ferrowin::test
