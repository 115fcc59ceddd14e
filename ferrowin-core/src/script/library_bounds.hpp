// Library functions whose work in C a script could make unbounded, replaced
// or wrapped so that their work is charged to the instruction budget.
#pragma once

#include "script/lua_state.hpp"

namespace ferrowin::core {

// lua_CFunctions for protected mode, run once the libraries are open.
// string.find, match, gmatch and gsub on the counting matcher:
int install_bounded_patterns(lua_State* state);
// table.sort, concat, insert and remove over a table whose length or
// accessors are metamethods, and the walks of move, insert and remove:
int install_bounded_tables(lua_State* state);

}  // namespace ferrowin::core
