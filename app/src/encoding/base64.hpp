// Standard Base64 (RFC 4648, section 4, with padding) over libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowin::app {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// None for anything but canonical padded Base64 (no blanks, no line breaks).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace ferrowin::app
