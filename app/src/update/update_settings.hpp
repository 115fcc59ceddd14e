// Where updates come from and who signs them: build settings that the
// environment may replace.
#pragma once

#include <string>
#include <string_view>

namespace ferrowin::app::update {

struct UpdateSettings {
    std::string base;        // scheme and host of the feed; empty: not configured
    std::string public_key;  // Base64 text of a minisign public key file; empty: not configured
};

// The build settings, each replaced by ONDRAVEL_UPDATE_BASE or
// ONDRAVEL_UPDATE_PUBKEY when that is set (also when set empty).
UpdateSettings update_settings();

// The program's own version, as built ("0.5.0").
std::string_view program_version();

}  // namespace ferrowin::app::update
