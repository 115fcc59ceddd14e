// STUB until the built-in texts land.
#include "ferrowin/core/builtin_texts.hpp"

namespace ferrowin::core {

std::string_view default_script_text() { return "function on_file(file) return nil end\n"; }
std::string_view builtin_ai_prompt_text() { return ""; }

}  // namespace ferrowin::core
