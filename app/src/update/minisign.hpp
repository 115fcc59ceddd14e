// minisign signatures, checked with libsodium's Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "ferrowin/error.hpp"

namespace ferrowin::app::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `encoded` is the Base64 of a whole public key file (its comment line and
// its key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view encoded);

// `encoded` is the Base64 of a whole signature file. Checks the key id, the
// signature over the data (plain "Ed" or BLAKE2b pre-hashed "ED") and the
// global signature over the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, std::string_view encoded, std::span<const std::uint8_t> data);

}  // namespace ferrowin::app::update
