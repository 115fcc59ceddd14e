// STUB until the general settings land.
#include "ferrowin/core/general_config.hpp"

namespace ferrowin::core {

Result<General> read_general(std::string_view) { return General{}; }
Status write_general_config(const std::filesystem::path&, const General&) { return fail("not built yet"); }
Status rewrite_config_error(Status result, const std::filesystem::path&) { return result; }

}  // namespace ferrowin::core
