// table.sort, concat, insert and remove walk a range whose length a __len
// metamethod may give, reading and writing through __index and __newindex.
// When those metamethods are C functions no instruction is counted, and a
// __len that answers one thing to a guard and another to the library gets
// past any check of the length. So a table with a metatable reaches the
// library function as a view: an empty table whose __len answers the length
// read once here and whose accessors forward to the real table, each access
// charged to the instruction budget. A plain table's accesses are raw and its
// length its own; its walks are bounded by what memory holds.
//
// table.move, insert and remove also walk a range the script names, which may
// be astronomically long over nothing but nils; that range is checked.
//
// These are lua_CFunctions that Lua may unwind at any call that raises: every
// local is trivially destructible.
#include <bit>
#include <climits>
#include <cstdint>
#include <utility>

#include "script/sandbox.hpp"
#include "script/library_bounds.hpp"
#include "script/script_budget.hpp"

namespace ferrowin::core {
namespace {

enum Access : unsigned { kRead = 1, kWrite = 2, kLength = 4 };

// What a view costs: building one allocates two tables and three closures,
// and an access is a call of a C function from C; both are priced as the
// instructions that would take about as long.
constexpr std::int64_t kViewCost = 100;
constexpr std::int64_t kAccessCost = 10;

int view_index(lua_State* state) {
    charge_budget(state, kAccessCost);
    lua_settop(state, 2);
    lua_gettable(state, lua_upvalueindex(1));
    return 1;
}

int view_newindex(lua_State* state) {
    charge_budget(state, kAccessCost);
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

// The stock function (upvalue 1), called in this frame rather than through
// lua_call, so that its errors name the function and the script's line as
// they always did. None of the stock table functions has upvalues of its own.
int call_stock(lua_State* state) { return lua_tocfunction(state, lua_upvalueindex(1))(state); }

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
    charge_budget(state, kViewCost);
    replace_with_view(state, length);
    return length;
}

// No table the memory cap allows has more non-nil slots than this; a longer
// walk can only be shuffling nils.
constexpr lua_Unsigned kMaxMovedElements = kScriptMemoryLimit / 16;

// Raises unless the walk from `low` to `high` stays within kMaxMovedElements.
void check_walk(lua_State* state, int argument, lua_Integer low, lua_Integer high) {
    // The difference in unsigned arithmetic cannot overflow once high >= low.
    if (high >= low && static_cast<lua_Unsigned>(high) - static_cast<lua_Unsigned>(low) >= kMaxMovedElements) {
        luaL_argerror(state, argument, "too many elements to move");
    }
}

// move walks a range it is given, not a length, so the range is checked.
int bounded_move(lua_State* state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const lua_Integer first = luaL_checkinteger(state, 2);
    const lua_Integer last = luaL_checkinteger(state, 3);
    luaL_checkinteger(state, 4);
    check_walk(state, 3, first, last);
    return call_stock(state);
}

int bounded_insert(lua_State* state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const lua_Integer size = prepare_argument(state, kRead | kWrite | kLength);
    if (lua_gettop(state) == 3) check_walk(state, 2, luaL_checkinteger(state, 2), size);
    return call_stock(state);
}

int bounded_remove(lua_State* state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const lua_Integer size = prepare_argument(state, kRead | kWrite | kLength);
    if (lua_gettop(state) >= 2) check_walk(state, 2, luaL_optinteger(state, 2, size), size);
    return call_stock(state);
}

int bounded_concat(lua_State* state) {
    prepare_argument(state, kRead | kLength);
    return call_stock(state);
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
    return call_stock(state);
}

void wrap(lua_State* state, int table, const char* name, lua_CFunction wrapper) {
    lua_getfield(state, table, name);
    lua_pushcclosure(state, wrapper, 1);
    lua_setfield(state, table, name);
}

}  // namespace

int install_bounded_tables(lua_State* state) {
    lua_getglobal(state, LUA_TABLIBNAME);
    const int table_library = lua_gettop(state);
    wrap(state, table_library, "sort", bounded_sort);
    wrap(state, table_library, "concat", bounded_concat);
    wrap(state, table_library, "move", bounded_move);
    wrap(state, table_library, "insert", bounded_insert);
    wrap(state, table_library, "remove", bounded_remove);
    return 0;
}

}  // namespace ferrowin::core
