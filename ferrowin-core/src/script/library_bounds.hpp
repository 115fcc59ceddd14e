// Library functions whose work in C a script could make unbounded, replaced
// or wrapped so that their work is charged to the instruction budget.
#pragma once

#include "lua_state.hpp"

namespace ferrowin::core {

// lua_CFunctions for protected mode, run once the libraries are open.
// string.find, match, gmatch and gsub on the counting matcher:
int install_bounded_patterns(lua_State* state);
// table.sort, concat, insert and remove over a table whose length or
// accessors are metamethods:
int install_bounded_tables(lua_State* state);

// The tail of a wrapper: calls the wrapped library function (upvalue 1) with
// the arguments as they are now.
int call_original(lua_State* state);

}  // namespace ferrowin::core
