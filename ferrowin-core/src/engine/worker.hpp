// The worker threads: each takes settled files from the job queue and sees
// each through to its end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "ferrowin/core/channel.hpp"
#include "ferrowin/core/history.hpp"
#include "ferrowin/core/notifier.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct FileJob {
    std::filesystem::path path;
    std::shared_ptr<const Task> task;
    std::shared_ptr<const std::string> script;
};

using JobQueue = Channel<FileJob>;

// The body of one worker thread; returns once the queue is closed and drained.
void dispatch_file(std::shared_ptr<JobQueue> jobs, std::shared_ptr<HistoryStore> history,
                   std::shared_ptr<Notifier> notifier, bool notify_default);

// "{second:#}（首次错误: {first:#}）", with no further cause.
Error combine_retry_error(const Error& first, const Error& second);

}  // namespace ferrowin::core
