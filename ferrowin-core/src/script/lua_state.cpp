#include "script/lua_state.hpp"

#include <cstdlib>
#include <utility>

namespace ferrowin::core::lua {
namespace {

// Lua's allocator contract: nsize 0 frees; a block that shrinks must never
// fail; `ptr` null means a new block, and then `osize` is a type tag, not a size.
void* limited_alloc(void* user_data, void* ptr, std::size_t osize, std::size_t nsize) {
    auto* budget = static_cast<MemoryBudget*>(user_data);
    const std::size_t old_size = ptr != nullptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        budget->used -= old_size;
        return nullptr;
    }
    if (nsize > old_size) {
        const std::size_t growth = nsize - old_size;
        if (growth > budget->limit || budget->used > budget->limit - growth) return nullptr;
    }
    void* block = std::realloc(ptr, nsize);
    if (block == nullptr) return nullptr;
    budget->used = budget->used - old_size + nsize;
    return block;
}

}  // namespace

State::State() : budget_(std::make_unique<MemoryBudget>()) {
    state_ = lua_newstate(limited_alloc, budget_.get());
    // The host's own pushes go unchecked, so reserve room for them once.
    if (state_ != nullptr && lua_checkstack(state_, kHostSlots) == 0) close();
}

State::State(State&& other) noexcept
    : budget_(std::move(other.budget_)), state_(std::exchange(other.state_, nullptr)) {}

State& State::operator=(State&& other) noexcept {
    if (this != &other) {
        close();
        budget_ = std::move(other.budget_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

State::~State() { close(); }

void State::close() {
    // The budget must outlive the state: lua_close frees through the allocator.
    if (state_ != nullptr) lua_close(std::exchange(state_, nullptr));
}

int protected_call(lua_State* state, lua_CFunction function, void* argument, int results, int handler) {
    // Neither push allocates and the slots were reserved at creation, so
    // nothing here can raise outside the protected call.
    lua_pushcfunction(state, function);
    lua_pushlightuserdata(state, argument);
    return lua_pcall(state, 1, results, handler);
}

}  // namespace ferrowin::core::lua
