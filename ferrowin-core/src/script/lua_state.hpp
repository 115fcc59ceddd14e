// A small owning binding over the Lua 5.4 C interface: a state whose memory
// goes through a counting allocator that can refuse growth beyond a limit.
//
// Lua reports errors by longjmp. Every function that Lua may unwind through
// (a lua_CFunction, or code between a Lua call that can raise and its
// protected boundary) must hold no C++ object with a destructor and must let
// no C++ exception escape.
#pragma once

#include <cstddef>
#include <memory>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace ferrowin::core::lua {

// Stack slots reserved for the host when the state is created; host code
// keeps fewer values than this on the stack at any time.
inline constexpr int kHostSlots = 32;

// What the state holds right now and the most it may hold.
struct MemoryBudget {
    std::size_t used = 0;
    std::size_t limit = static_cast<std::size_t>(-1);
};

class State {
public:
    // A fresh state, or nullptr inside when the system is out of memory.
    State();
    State(State&& other) noexcept;
    State& operator=(State&& other) noexcept;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();

    explicit operator bool() const { return state_ != nullptr; }
    lua_State* get() const { return state_; }

    // Growth beyond `bytes` in total fails inside Lua with its out-of-memory error.
    void set_memory_limit(std::size_t bytes) { budget_->limit = bytes; }
    std::size_t memory_used() const { return budget_->used; }

private:
    void close();

    // Lives on the heap so its address stays fixed while the state moves.
    std::unique_ptr<MemoryBudget> budget_;
    lua_State* state_ = nullptr;
};

// Runs `function` in protected mode with `argument` as its only argument (a
// light userdata). Returns Lua's status; on success `results` values are left
// on the stack, on failure the error object. `handler` is the stack index of
// a message handler, or 0.
int protected_call(lua_State* state, lua_CFunction function, void* argument, int results, int handler = 0);

}  // namespace ferrowin::core::lua
