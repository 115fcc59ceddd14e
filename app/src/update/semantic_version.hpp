// Semantic versions (major.minor.patch, optional pre-release and build) and
// their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowin::app::update {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
    // Build metadata is parsed and dropped: it does not count for precedence.
};

// None for anything that is not a semantic version ("1.2", "01.0.0", "v1.0.0").
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first, then a pre-release below its release, then the
// pre-release identifiers one by one (numeric ones below alphanumeric ones).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace ferrowin::app::update
