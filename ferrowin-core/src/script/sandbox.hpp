// Building the sandboxed interpreter a task script runs in.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "ferrowin/error.hpp"
#include "script/lua_state.hpp"
#include "script/script_api.hpp"

namespace ferrowin::core {

inline constexpr std::size_t kScriptMemoryLimit = 33'554'432;

// One script's interpreter, used on the thread that built it and never shared.
struct ScriptRuntime {
    std::unique_ptr<ScriptHost> host;  // declared first: the state is closed before it goes
    lua::State state;
    int on_file = LUA_NOREF;  // registry reference to the script's global on_file, a function
};

// Builds the sandbox, runs the script's top level once and requires a global
// function on_file.
Result<ScriptRuntime> build_script_runtime(std::string_view script);

// A message handler for lua_pcall that appends the stack traceback.
int traceback_handler(lua_State* state);

// The error of a failed protected call with status `status`; pops the error object.
Error script_error(lua_State* state, int status);

}  // namespace ferrowin::core
