// table.sort, concat, insert and remove walk a range whose length a __len
// metamethod may give, reading and writing through __index and __newindex.
// When those are C functions no instruction is counted, and a __len that
// answers one thing to a guard and another to the library gets past any check
// of the length. So a table with a metatable reaches the library function as
// a view: an empty table whose __len answers the length read once here and
// whose accessors forward to the real table, each access charged to the
// instruction budget. A plain table's accesses are raw and its length its
// own; its walks are bounded by what memory holds.
//
// These are lua_CFunctions that Lua may unwind at any call that raises: every
// local is trivially destructible.
#include <bit>
#include <climits>
#include <cstdint>
#include <utility>

#include "script/library_bounds.hpp"
#include "script/script_budget.hpp"

namespace ferrowin::core {
namespace {

enum Access : unsigned { kRead = 1, kWrite = 2, kLength = 4 };

int view_index(lua_State* state) {
    charge_budget(state, 1);
    lua_settop(state, 2);
    lua_gettable(state, lua_upvalueindex(1));
    return 1;
}

int view_newindex(lua_State* state) {
    charge_budget(state, 1);
    lua_settop(state, 3);
    lua_settable(state, lua_upvalueindex(1));
    return 0;
}

int view_length(lua_State* state) {
    lua_pushvalue(state, lua_upvalueindex(1));
    return 1;
}

// The library takes a value other than a table when its metatable has the
// metamethods the function needs; everything else it refuses itself.
bool library_accepts(lua_State* state, unsigned needs) {
    if (lua_type(state, 1) == LUA_TTABLE) return true;
    if (!lua_getmetatable(state, 1)) return false;
    bool accepted = true;
    for (const auto& [access, name] : {std::pair{kRead, "__index"}, {kWrite, "__newindex"}, {kLength, "__len"}}) {
        if ((needs & access) == 0) continue;
        lua_pushstring(state, name);
        accepted = accepted && lua_rawget(state, -2) != LUA_TNIL;
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return accepted;
}

bool has_metatable(lua_State* state) {
    if (!lua_getmetatable(state, 1)) return false;
    lua_pop(state, 1);
    return true;
}

// Replaces argument 1 by a view of it with the length `length`.
void replace_with_view(lua_State* state, lua_Integer length) {
    lua_createtable(state, 0, 0);
    lua_createtable(state, 0, 3);
    lua_pushvalue(state, 1);
    lua_pushcclosure(state, view_index, 1);
    lua_setfield(state, -2, "__index");
    lua_pushvalue(state, 1);
    lua_pushcclosure(state, view_newindex, 1);
    lua_setfield(state, -2, "__newindex");
    lua_pushinteger(state, length);
    lua_pushcclosure(state, view_length, 1);
    lua_setfield(state, -2, "__len");
    lua_setmetatable(state, -2);
    lua_replace(state, 1);
}

// Puts a view in place of argument 1 where it has a metatable the library
// accepts, and answers the length the function will see (the raw length of
// a plain table, 0 for what the library will refuse).
lua_Integer prepare_argument(lua_State* state, unsigned needs) {
    if (!library_accepts(state, needs)) return 0;
    if (!has_metatable(state)) return static_cast<lua_Integer>(lua_rawlen(state, 1));
    const lua_Integer length = luaL_len(state, 1);
    replace_with_view(state, length);
    return length;
}

int bounded_concat(lua_State* state) {
    prepare_argument(state, kRead | kLength);
    return call_original(state);
}

int bounded_insert_or_remove(lua_State* state) {
    prepare_argument(state, kRead | kWrite | kLength);
    return call_original(state);
}

// A sort costs about n log2 n comparisons, each of which may be a C function
// or metamethod; that much is charged before it starts. The library refuses
// INT_MAX elements and more itself.
int bounded_sort(lua_State* state) {
    const lua_Integer length = prepare_argument(state, kRead | kWrite | kLength);
    if (length > 1 && length < INT_MAX) {
        const auto count = static_cast<std::uint64_t>(length);
        charge_budget(state, static_cast<std::int64_t>(count * std::bit_width(count)));
    }
    return call_original(state);
}

void wrap(lua_State* state, int table, const char* name, lua_CFunction wrapper) {
    lua_getfield(state, table, name);
    lua_pushcclosure(state, wrapper, 1);
    lua_setfield(state, table, name);
}

}  // namespace

int call_original(lua_State* state) {
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

int install_bounded_tables(lua_State* state) {
    lua_getglobal(state, LUA_TABLIBNAME);
    const int table_library = lua_gettop(state);
    wrap(state, table_library, "sort", bounded_sort);
    wrap(state, table_library, "concat", bounded_concat);
    wrap(state, table_library, "insert", bounded_insert_or_remove);
    wrap(state, table_library, "remove", bounded_insert_or_remove);
    return 0;
}

}  // namespace ferrowin::core
