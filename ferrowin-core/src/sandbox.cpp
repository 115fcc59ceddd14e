// STUB until the sandbox lands.
#include "ferrowin/core/script.hpp"

namespace ferrowin::core {

Result<std::string> validate_script(std::string_view script) { return std::string(script); }

}  // namespace ferrowin::core
