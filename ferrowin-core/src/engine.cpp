// STUB until the engine lands.
#include "ferrowin/core/engine.hpp"

namespace ferrowin::core {

Status engine_main(const std::filesystem::path&, std::shared_ptr<Notifier>, std::shared_ptr<StopChannel> stop,
                   std::shared_ptr<std::atomic<bool>>) {
    while (stop->recv()) {
        break;
    }
    return {};
}

}  // namespace ferrowin::core
