#include "script/sandbox.hpp"

#include <string>

#include <fmt/format.h>

#include "ferrowin/core/script.hpp"
#include "script/library_bounds.hpp"
#include "script/script_budget.hpp"

namespace ferrowin::core {
namespace {

constexpr const char* kRemovedGlobals[] = {"load", "loadstring", "dofile",    "loadfile", "require", "os",
                                           "io",   "package",    "coroutine", "debug",    "gc"};

int open_libraries(lua_State* state) {
    const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},
                                  {LUA_TABLIBNAME, luaopen_table},
                                  {LUA_STRLIBNAME, luaopen_string},
                                  {LUA_UTF8LIBNAME, luaopen_utf8},
                                  {LUA_MATHLIBNAME, luaopen_math}};
    for (const luaL_Reg& library : libraries) {
        luaL_requiref(state, library.name, library.func, 1);
        lua_pop(state, 1);
    }
    return 0;
}

// Some library functions can keep a thread busy without executing the
// instructions the hook counts, or run script code with hooks off; each gets
// a guard in front of the original (upvalue 1):
// - a finalizer runs with hooks off, also inside lua_close, so a looping
//   __gc would never end: setmetatable refuses metatables that carry one (a
//   __gc added later is never called, so the check at the call suffices);
// - an xpcall handler runs where the error was raised, and for the timeout
//   that is inside the hook, with hooks off: once the budget is spent the
//   script's handler is no longer called;
// - string.rep of empty pieces loops n times to build "";
// - the pattern and table functions check their walks or charge their
//   work to the budget (library_bounds.hpp).
int call_original(lua_State* state) {
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

int guarded_setmetatable(lua_State* state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const int type = lua_type(state, 2);
    luaL_argexpected(state, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
    if (type == LUA_TTABLE) {
        lua_pushliteral(state, "__gc");
        if (lua_rawget(state, 2) != LUA_TNIL) return luaL_argerror(state, 2, "不支持 __gc 元方法");
        lua_pop(state, 1);
    }
    return call_original(state);
}

int guarded_message_handler(lua_State* state) {
    if (script_host(state).budget_spent) {
        lua_settop(state, 1);
        return 1;
    }
    return call_original(state);
}

int guarded_xpcall(lua_State* state) {
    luaL_checktype(state, 2, LUA_TFUNCTION);
    lua_pushvalue(state, 2);
    lua_pushcclosure(state, guarded_message_handler, 1);
    lua_replace(state, 2);
    return call_original(state);
}

int guarded_string_rep(lua_State* state) {
    std::size_t length = 0;
    std::size_t separator_length = 0;
    luaL_checklstring(state, 1, &length);
    luaL_checkinteger(state, 2);
    luaL_optlstring(state, 3, "", &separator_length);
    if (length == 0 && separator_length == 0) {
        lua_pushliteral(state, "");
        return 1;
    }
    return call_original(state);
}

void replace_with_guard(lua_State* state, int table, const char* name, lua_CFunction guard) {
    lua_getfield(state, table, name);
    lua_pushcclosure(state, guard, 1);
    lua_setfield(state, table, name);
}

int install_guards(lua_State* state) {
    install_bounded_patterns(state);
    install_bounded_tables(state);
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    const int globals = lua_gettop(state);
    replace_with_guard(state, globals, "setmetatable", guarded_setmetatable);
    replace_with_guard(state, globals, "xpcall", guarded_xpcall);
    lua_getfield(state, globals, LUA_STRLIBNAME);
    replace_with_guard(state, lua_gettop(state), "rep", guarded_string_rep);
    return 0;
}

int remove_global(lua_State* state) {
    const char* name = static_cast<const char*>(lua_touserdata(state, 1));
    lua_pushnil(state);
    lua_setglobal(state, name);
    return 0;
}

int load_script(lua_State* state, std::string_view script) {
    return luaL_loadbufferx(state, script.data(), script.size(), "script.lua", "t");
}

// Leaves a registry reference to the global on_file in *argument, or
// LUA_NOREF when it is not a function. The read is raw: a script's
// metatable on _G must not decide what the host sees.
int take_on_file(lua_State* state) {
    int* reference = static_cast<int*>(lua_touserdata(state, 1));
    *reference = LUA_NOREF;
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(state, "on_file");
    if (lua_rawget(state, -2) == LUA_TFUNCTION) *reference = luaL_ref(state, LUA_REGISTRYINDEX);
    return 0;
}

std::string error_object_text(lua_State* state) {
    std::size_t length = 0;
    if (lua_type(state, -1) == LUA_TSTRING) {
        const char* text = lua_tolstring(state, -1, &length);
        return std::string(text, length);
    }
    return fmt::format("(error object is a {} value)", luaL_typename(state, -1));
}

}  // namespace

int traceback_handler(lua_State* state) {
    const char* message = nullptr;
    const int type = lua_type(state, 1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        message = lua_tostring(state, 1);
    } else {
        message = lua_pushfstring(state, "(error object is a %s value)", luaL_typename(state, 1));
    }
    luaL_traceback(state, state, message, 1);
    return 1;
}

Error script_error(lua_State* state, int status) {
    std::string text = error_object_text(state);
    lua_pop(state, 1);
    switch (status) {
        case LUA_ERRSYNTAX: return Error("syntax error: " + text);
        case LUA_ERRMEM: return Error("memory error: " + text);
        default: return Error("runtime error: " + text);
    }
}

Result<ScriptRuntime> build_script_runtime(std::string_view script) {
    ScriptRuntime runtime{std::make_unique<ScriptHost>(), lua::State(), LUA_NOREF};
    if (!runtime.state) return fail("memory error: not enough memory");
    lua_State* state = runtime.state.get();
    attach_script_host(state, runtime.host.get());

    int status = lua::protected_call(state, open_libraries, nullptr, 0);
    if (status != LUA_OK) return fail(script_error(state, status));

    for (const char* name : kRemovedGlobals) {
        status = lua::protected_call(state, remove_global, const_cast<char*>(name), 0);
        if (status != LUA_OK)
            return fail(script_error(state, status).context(fmt::format("屏蔽 global {} 失败", name)));
    }

    status = lua::protected_call(state, install_guards, nullptr, 0);
    if (status != LUA_OK) return fail(script_error(state, status));

    runtime.state.set_memory_limit(kScriptMemoryLimit);
    start_instruction_budget(state);

    status = lua::protected_call(state, open_script_api, nullptr, 0);
    if (status != LUA_OK) return fail(script_error(state, status));

    lua_pushcfunction(state, traceback_handler);
    const int handler = lua_gettop(state);
    status = load_script(state, script);
    if (status == LUA_OK) status = lua_pcall(state, 0, 0, handler);
    if (status != LUA_OK) return fail(script_error(state, status));
    lua_pop(state, 1);

    status = lua::protected_call(state, take_on_file, &runtime.on_file, 0);
    if (status != LUA_OK) return fail(script_error(state, status));
    if (runtime.on_file == LUA_NOREF) return fail("脚本缺少全局函数 on_file");
    return runtime;
}

Result<std::string> validate_script(std::string_view script) {
    auto runtime = TRY(build_script_runtime(script));
    return std::string(script);
}

}  // namespace ferrowin::core
