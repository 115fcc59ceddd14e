// The processing engine: start-up, task table, watching, settling and the loop.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "ferrowin/core/channel.hpp"
#include "ferrowin/core/notifier.hpp"
#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct StopSignal {};
using StopChannel = Channel<StopSignal>;

// Runs until a stop message arrives or the stop channel is closed (success),
// or until its start-up, or a reload's task watcher, fails (the error).
// on_running is called once, on the engine thread, when the start-up has
// succeeded and the loop is entered.
Status engine_main(const std::filesystem::path& config_path, std::shared_ptr<Notifier> notifier,
                   std::shared_ptr<StopChannel> stop, std::shared_ptr<std::atomic<bool>> paused,
                   std::function<void()> on_running = {});

// For the end of the process: blocks until every worker that is in the middle
// of a file has finished it (output, archive, history row); from then on no
// worker of this process takes a new job. Queued jobs stay unprocessed.
void wait_for_running_jobs();

}  // namespace ferrowin::core
