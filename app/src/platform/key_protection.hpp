// Protecting a secret for the current user account: what is protected here
// opens again only for the same user. On Linux a per-user secret key under
// the configuration folder seals the bytes (libsodium's secretbox); the
// Windows data protection service would be the other implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::app::platform {

// The sealed blob; makes the user's secret key on first use.
Result<std::vector<std::uint8_t>> protect_for_current_user(std::string_view plain);

// The bytes that were protected; none for a damaged blob, one sealed for
// another user, or a user without a secret key.
std::optional<std::string> unprotect_for_current_user(std::span<const std::uint8_t> blob);

}  // namespace ferrowin::app::platform
