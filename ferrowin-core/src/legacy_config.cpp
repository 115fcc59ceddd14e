// STUB until the legacy reader lands.
#include "ferrowin/core/legacy_config.hpp"

namespace ferrowin::core {

Result<LegacyConfig> parse_legacy_config(std::string_view) { return fail("parse_legacy_config: not built yet"); }
std::vector<TemplatePiece> split_into_template(std::string_view) { return {}; }

}  // namespace ferrowin::core
