#include "script/script_budget.hpp"

#include <utility>

#include "script/script_api.hpp"

namespace ferrowin::core {
namespace {

constexpr const char* kTimeoutMessage = "脚本执行超时（指令数超限）";

// The hook takes the count in slices; library work charged between two
// firings is seen at once, the instructions of a slice at its end.
constexpr int kHookSlice = 1000;
static_assert(kInstructionBudget % kHookSlice == 0, "a pure Lua loop ends exactly at the budget");

void instruction_hook(lua_State* state, lua_Debug*) {
    ScriptHost& host = script_host(state);
    host.budget_left -= kHookSlice;
    if (host.budget_spent || host.budget_left <= 0) raise_timeout(state);
}

}  // namespace

void start_instruction_budget(lua_State* state) {
    script_host(state).budget_left = kInstructionBudget;
    lua_sethook(state, instruction_hook, LUA_MASKCOUNT, kHookSlice);
}

std::int64_t& budget_left(lua_State* state) { return script_host(state).budget_left; }

void charge_budget(lua_State* state, std::int64_t steps) {
    std::int64_t& left = budget_left(state);
    left -= steps;
    if (left <= 0) raise_timeout(state);
}

// Once the budget is spent the runtime is finished for good: the hook then
// fires before every further instruction, so a script that catches the error
// cannot run on.
void raise_timeout(lua_State* state) {
    ScriptHost& host = script_host(state);
    host.budget_spent = true;
    host.budget_left = 0;
    lua_sethook(state, instruction_hook, LUA_MASKCOUNT, 1);
    lua_pushstring(state, kTimeoutMessage);
    lua_error(state);
    std::unreachable();  // lua_error does not return, though not declared so
}

}  // namespace ferrowin::core
