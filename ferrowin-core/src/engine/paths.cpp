/*
 * Turns paths into ASCII lower-cased component keys by the Windows path grammar and compares key
 * lists; it also has two helpers that work on std::filesystem::path elements. path_components
 * reads a prefix with read_prefix. It adds "#abs" when the path is rooted, either by a separator
 * or by a UNC or device prefix, then splits the rest on either separator. paths_overlap compares
 * two such lists key by key, up to the shorter length. absolute_path and starts_with_components
 * use the host's own path rules and fold no case.
 */
#include "engine/paths.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "ferrowin/unicode.hpp"

namespace ferrowin::core {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// std::equal with both ranges checks the lengths too, so "ab" and "abc" are not equal.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

// Length of the component starting at pos (up to the next separator).
std::size_t component_end(std::string_view text, std::size_t pos) {
    while (pos < text.size() && !is_separator(text[pos])) ++pos;
    return pos;
}

struct Prefix {
    std::size_t length = 0;      // bytes of the text the prefix takes
    bool implicit_root = false;  // UNC and device prefixes are rooted without a separator
};

// Verbatim prefixes (\\?\) keep only the backslash as their own separator, as
// Windows reads them.
Prefix read_prefix(std::string_view text) {
    // Verbatim forms: "\\?\UNC\srv\share\x" takes "\\?\UNC\srv\share" (4 + share_end bytes),
    // "\\?\C:" takes 6 bytes, and any other verbatim text runs up to its next backslash.
    if (text.starts_with("\\\\?\\")) {
        const std::string_view rest = text.substr(4);
        if (rest.size() >= 4 && ascii_lower(rest.substr(0, 4)) == "unc\\") {
            std::size_t server_end = rest.find('\\', 4);
            if (server_end == std::string_view::npos) return {text.size(), true};
            std::size_t share_end = rest.find('\\', server_end + 1);
            if (share_end == std::string_view::npos) share_end = rest.size();
            return {4 + share_end, true};
        }
        if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') return {6, false};
        std::size_t end = rest.find('\\');
        if (end == std::string_view::npos) end = rest.size();
        return {4 + end, false};
    }
    // Device form such as "\\.\COM1\x": the prefix ends where the first component after the four
    // leading bytes ends.
    if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && text[2] == '.' && is_separator(text[3])) {
        return {component_end(text, 4), true};
    }
    // UNC "\\srv\share\a": server_end is 5, the share runs from 6 to 11, so the prefix is 11 bytes
    // long and implicitly rooted.
    if (text.size() >= 3 && is_separator(text[0]) && is_separator(text[1]) && !is_separator(text[2])) {
        const std::size_t server_end = component_end(text, 2);
        if (server_end + 1 < text.size() && !is_separator(text[server_end + 1])) {
            return {component_end(text, server_end + 1), true};
        }
        // A server without a share is no UNC prefix; the text is then a rooted path.
        return {};
    }
    // A drive alone is not rooted: "C:x" gives c:, x while "C:\x" gives c:, #abs, x.
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return {2, false};
    return {};
}

bool is_dot(const std::filesystem::path& element) { return element.empty() || element == "."; }

// Elements of a path without empty and "." entries (a root directory stays).
std::vector<std::filesystem::path> real_elements(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    // Iterating "/a//b/" yields "/", "a", "b" and an empty element for the trailing separator;
    // only "/", "a", "b" are kept.
    for (const auto& element : path) {
        if (!is_dot(element)) out.push_back(element);
    }
    return out;
}

}  // namespace

std::vector<std::string> path_components(const std::filesystem::path& path) {
    const std::string text = path_text(path);
    const std::string_view view(text);
    std::vector<std::string> keys;
    const Prefix prefix = read_prefix(view);
    std::size_t pos = prefix.length;
    // The prefix is one key, lower-cased as a whole, with its separators kept as written.
    if (prefix.length > 0) keys.push_back(ascii_lower(view.substr(0, prefix.length)));
    // "#abs" is pushed at most once, whether the root comes from a separator right after the
    // prefix or from an implicitly rooted prefix.
    if (pos < view.size() && is_separator(view[pos])) {
        keys.emplace_back("#abs");
    } else if (prefix.implicit_root) {
        keys.emplace_back("#abs");
    }
    while (pos < view.size()) {
        while (pos < view.size() && is_separator(view[pos])) ++pos;
        const std::size_t end = component_end(view, pos);
        const std::string_view name = view.substr(pos, end - pos);
        // Runs of separators leave empty names here, and those are skipped.
        if (!name.empty() && name != "." && name != "..") keys.push_back(ascii_lower(name));
        pos = end;
    }
    return keys;
}

bool paths_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // A "{" key on either side matches anything at that position, so ["c:","{x}"] overlaps
        // ["c:","#abs","in"].
        if (a[i].starts_with('{') || b[i].starts_with('{')) continue;
        if (!ascii_equal_folded(a[i], b[i])) return false;
    }
    // Reaching here means the shorter list is a prefix of the longer one, whichever side is
    // shorter.
    return true;
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    // is_absolute follows the host platform, so on POSIX "C:\x" counts as relative and gets the
    // current folder put in front.
    if (path.is_absolute()) return path;
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (error) return path;
    return current / path;
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    const auto whole = real_elements(path);
    const auto head = real_elements(prefix);
    if (head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        // Elements compare as paths, so "Photos" and "photos" differ.
        if (whole[i] != head[i]) return false;
    }
    return true;
}

}  // namespace ferrowin::core
