// The instruction budget of a runtime. The virtual machine's count hook and
// the library functions that do long work in C take from the same count, so
// a script cannot hide a loop from it inside a library call.
#pragma once

#include <cstdint>

#include "script/lua_state.hpp"

namespace ferrowin::core {

inline constexpr std::int64_t kInstructionBudget = 50'000'000;

// Fills the runtime's budget and installs the count hook; the script host
// must be attached.
void start_instruction_budget(lua_State* state);

// Takes `steps` from the budget and raises the timeout once nothing is left.
void charge_budget(lua_State* state, std::int64_t steps);

// What is left of the budget, for work that counts its own steps.
std::int64_t& budget_left(lua_State* state);

// Spends the whole budget and raises the timeout error.
[[noreturn]] void raise_timeout(lua_State* state);

}  // namespace ferrowin::core
