/*
 * Exposes two byte arrays embedded at build time, the default Lua task script and the built-in AI
 * prompt, as string views. Each view's length comes from its companion size constant, not from a
 * terminator.
 */
#include "ferrowin/core/builtin_texts.hpp"

#include <cstddef>

// Generated at build time from the files under texts/.
namespace ferrowin::core::embedded {
// Only the size constants bound these arrays, so they need no trailing NUL.
extern const unsigned char default_script_lua[];
extern const std::size_t default_script_lua_size;
extern const unsigned char builtin_ai_prompt_md[];
extern const std::size_t builtin_ai_prompt_md_size;
}  // namespace ferrowin::core::embedded

namespace ferrowin::core {

std::string_view default_script_text() {
    // The view borrows static storage, so it stays valid for the whole run of the program.
    return {reinterpret_cast<const char*>(embedded::default_script_lua), embedded::default_script_lua_size};
}

std::string_view builtin_ai_prompt_text() {
    return {reinterpret_cast<const char*>(embedded::builtin_ai_prompt_md), embedded::builtin_ai_prompt_md_size};
}

}  // namespace ferrowin::core
