/*
 * Supplies the update feed base and public key, each taken from an environment variable when that
 * variable is set and otherwise from a build-time value, and reports the built version.
 */
#include "update/update_settings.hpp"

#include <cstdlib>

namespace ferrowin::app::update {

namespace {

std::string setting(const char* variable, std::string_view built_in) {
    // A variable that is set but empty still wins, which leaves that setting unconfigured.
    if (const char* value = std::getenv(variable); value != nullptr) return value;
    return std::string(built_in);
}

}  // namespace

UpdateSettings update_settings() {
    return {.base = setting("ONDRAVEL_UPDATE_BASE", FERROWIN_UPDATE_BASE),
            .public_key = setting("ONDRAVEL_UPDATE_PUBKEY", FERROWIN_UPDATE_PUBKEY)};
}

std::string_view program_version() { return FERROWIN_VERSION; }

}  // namespace ferrowin::app::update
