// The two texts every new task folder starts with, exactly as shipped.
#pragma once

#include <string_view>

namespace ferrowin::core {

std::string_view default_script_text();     // script.lua, 1,861 bytes
std::string_view builtin_ai_prompt_text();  // AI_PROMPT.md, 4,695 bytes

}  // namespace ferrowin::core
