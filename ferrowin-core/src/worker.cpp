// STUB until the worker lands.
#include "ferrowin/core/worker.hpp"

namespace ferrowin::core {

// Drains the queue, discarding each received job until recv yields a false result.
void dispatch_file(std::shared_ptr<JobQueue> jobs, std::shared_ptr<HistoryStore>, std::shared_ptr<Notifier>, bool) {
    while (jobs->recv()) {
    }
}

Error combine_retry_error(const Error& first, const Error& second) {
    // The later error leads, and the first one follows in parentheses.
    return Error(fmt::format("{:#}（首次错误: {:#}）", second, first));
}

}  // namespace ferrowin::core
