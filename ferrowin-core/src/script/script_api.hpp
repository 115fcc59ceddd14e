// The `ferrowin` table a script sees: probe, log and now.
#pragma once

#include <cstdint>

#include "ferrowin/imaging/probe.hpp"
#include "script/lua_state.hpp"

namespace ferrowin::core {

// What a probe found, kept by the runtime rather than in the Lua function's
// frame: pushing the result may unwind that frame.
struct ProbeFacts {
    imaging::ImageInfo info;
    // The capture date, or the file's modification date in UTC without one.
    std::int64_t year = 1970;
    std::int64_t month = 1;
    std::int64_t day = 1;
};

// Per-runtime storage of the interface functions; outlives the state's use.
struct ScriptHost {
    ProbeFacts probe;
    bool budget_spent = false;     // the instruction hook has fired
    std::int64_t budget_left = 0;  // instructions and library steps still allowed
};

// Makes `host` reachable from the functions Lua calls on `state`.
void attach_script_host(lua_State* state, ScriptHost* host);
ScriptHost& script_host(lua_State* state);

// A lua_CFunction for protected mode: sets the global `ferrowin`.
int open_script_api(lua_State* state);

}  // namespace ferrowin::core
