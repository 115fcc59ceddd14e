// STUB until the engine lock lands.
#include "ferrowin/core/engine_lock.hpp"

namespace ferrowin::core {

EngineLock& EngineLock::operator=(EngineLock&& other) noexcept {
    fd_ = std::exchange(other.fd_, -1);
    return *this;
}
EngineLock::~EngineLock() = default;
Result<EngineLock> acquire_engine_lock(const std::filesystem::path&) { return EngineLock(-1); }

}  // namespace ferrowin::core
