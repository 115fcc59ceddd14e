/*
 * Parses semantic version strings and orders them by precedence. Parsing first removes the text
 * after the first '+' as build metadata, which is checked and then dropped. It then splits the
 * text after the first '-' into dot-separated pre-release identifiers. What remains must be
 * exactly three numeric core parts. compare_versions looks only at those three numbers and the
 * pre-release list that the parser filled.
 */
#include "update/semantic_version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace ferrowin::app::update {

namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part without leading zeros that fits in 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // Example: "0" passes and "07" is refused. An all-digit string too large for 64 bits makes
    // from_chars report result_out_of_range, which also gives none.
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        // Empty parts are kept, so "1..2" gives {"1", "", "2"}, and every caller rejects an empty
        // part. When end is npos, end - start is huge and substr takes the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Build metadata is cut off first, so a '-' inside it, as in "1.0.0+build-5", is not taken as
    // the start of a pre-release.
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        for (std::string_view part : split(text.substr(plus + 1), '.')) {
            if (!is_identifier(part)) return std::nullopt;
        }
        text = text.substr(0, plus);
    }
    SemanticVersion version;
    // Only the first '-' starts the pre-release, and later dashes belong to identifiers:
    // "1.0.0-rc-1.2" gives {"rc-1", "2"}.
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (std::string_view part : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass number(), so "01" is refused. "0a1" is
            // alphanumeric and is kept.
            if (!is_identifier(part) || (is_digits(part) && !number(part))) return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    // Example: "1.2" gives two parts and fails here. "v1.0.0" gives three parts, but number()
    // fails on "v1".
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_numeric = is_digits(x), y_numeric = is_digits(y);
        std::strong_ordering order = std::strong_ordering::equal;
        if (x_numeric && y_numeric) {
            // Numeric identifiers are compared as text, so no value can overflow. Equal lengths
            // compare digit by digit, and "10" ranks above "9" by length.
            order = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;  // no leading zeros: longer is larger
        } else if (x_numeric != y_numeric) {
            order = x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = x <=> y;
        }
        if (order != 0) return order;
    }
    // When one list is a prefix of the other, the longer one ranks higher: 1.0.0-alpha <
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace ferrowin::app::update
