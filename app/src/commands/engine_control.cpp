/*
 * Runs the engine on a thread of the desktop process and tracks it through EngineState.
 * start_engine briefly takes the data folder's engine lock as a probe, starts engine_thread_main,
 * and blocks until the shared EngineOutcome reports either a running loop or an end. The stop
 * channel, paused flag and outcome are shared pointers held by both the Handle and the thread, so
 * pausing is a single atomic store the engine reads. start_engine and engine_status first reap an
 * engine that ended on its own and log its error. The command functions at the end wrap these
 * calls into JSON answers.
 */
#include "commands/engine_control.hpp"

#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/engine_lock.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/desktop_notifier.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;

// How far the engine thread got, told once by the thread itself: start_engine
// waits for "running" or "ended", get_status looks for "ended".
class EngineOutcome {
public:
    // Called on the engine thread through the callback given to engine_main. It notifies after the
    // lock is released, so woken waiters do not block on the mutex.
    void entered_loop() {
        {
            std::lock_guard lock(mutex_);
            running_ = true;
        }
        changed_.notify_all();
    }

    // A stored result marks the engine as ended, even after entered_loop. reap_ended_engine and
    // wait_until_running both test for it.
    void ended(Status result) {
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
        }
        changed_.notify_all();
    }

    // True once the loop runs, false when the engine ended before that.
    bool wait_until_running() {
        std::unique_lock lock(mutex_);
        // The predicate absorbs spurious wakeups and returns as soon as either event has happened.
        changed_.wait(lock, [&] { return running_ || result_.has_value(); });
        // An engine that entered its loop and ended before the waiter woke has both set, and
        // counts as a failed start.
        return running_ && !result_;
    }

    std::optional<Status> result() {
        std::lock_guard lock(mutex_);
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    std::optional<Status> result_;
};

// The lock file is taken, as opposed to a data folder that cannot hold one.
bool held_by_another_engine(const Error& error) {
    // An error that carries a cause is an OS failure on the data folder. Only a bare error whose
    // message starts with this prefix means the lock is held.
    return !error.has_cause() && error.message().starts_with("引擎已在运行（锁被占用）");
}

// Counts literal occurrences of the marker text without parsing TOML, so two "[[tasks]]" headers
// give 2. The search resumes after each match. A missing or unreadable file gives 0.
std::uint32_t legacy_task_count(const fs::path& config_path) {
    auto text = core::read_utf8_file(config_path);
    if (!text) return 0;
    constexpr std::string_view kMarker = "[[tasks]]";
    std::uint32_t count = 0;
    for (auto at = text->find(kMarker); at != std::string::npos; at = text->find(kMarker, at + kMarker.size())) ++count;
    return count;
}

// The arguments are taken by value so the thread owns its copies. ended is reported whatever
// engine_main returns, which is what unblocks start_engine and lets reaping happen.
void engine_thread_main(fs::path config_path, std::shared_ptr<core::Notifier> notifier,
                        std::shared_ptr<core::StopChannel> stop, std::shared_ptr<std::atomic<bool>> paused,
                        std::shared_ptr<EngineOutcome> outcome) {
    Status result = core::engine_main(config_path, std::move(notifier), std::move(stop), std::move(paused),
                                      [outcome] { outcome->entered_loop(); });
    outcome->ended(std::move(result));
}

}  // namespace

struct EngineState::Handle {
    std::shared_ptr<core::StopChannel> stop_sender;
    std::shared_ptr<std::atomic<bool>> paused;
    std::thread engine_thread;
    std::shared_ptr<EngineOutcome> outcome;
};

EngineState::EngineState() = default;

// Joins the engine thread before the std::thread member is destroyed; destroying a joinable
// std::thread terminates the program.
EngineState::~EngineState() { stop_engine(); }

void EngineState::reap_ended_engine() {
    if (!handle_) return;
    // Without a result the engine is still running and the handle stays. With one, the join below
    // only waits for the thread to return.
    const std::optional<Status> result = handle_->outcome->result();
    if (!result) return;
    handle_->engine_thread.join();
    if (!*result) core::write_log(core::LogLevel::Error, fmt::format("引擎已停止: {:#}", result->error()));
    handle_.reset();
}

std::expected<void, std::string> EngineState::start_engine(const fs::path& config_path) {
    // Held to the end, so that two starts cannot both create an engine.
    std::lock_guard lock(mutex_);
    reap_ended_engine();
    // An engine of this process is already running: the call succeeds without starting a second
    // one.
    if (handle_) return {};

    {
        auto probe = core::acquire_engine_lock(core::data_dir());
        if (!probe) {
            if (held_by_another_engine(probe.error())) return std::unexpected("引擎已由 ferrowin watch 运行");
            return std::unexpected(fmt::format("引擎启动失败: {:#}", probe.error()));
        }
    }  // released at once: the engine thread takes the lock again itself

    auto handle = std::make_unique<Handle>();
    handle->stop_sender = std::make_shared<core::StopChannel>(1);
    handle->paused = std::make_shared<std::atomic<bool>>(false);
    handle->outcome = std::make_shared<EngineOutcome>();
    try {
        handle->engine_thread = std::thread(engine_thread_main, config_path, std::make_shared<DesktopNotifier>(),
                                            handle->stop_sender, handle->paused, handle->outcome);
    } catch (const std::system_error& e) {
        // The std::thread constructor throws std::system_error when the OS cannot create the
        // thread; the error code becomes the reported error.
        return std::unexpected(fmt::format("引擎启动失败: {:#}", Error::from_os(e.code()).context("无法创建引擎线程")));
    }
    // An engine whose start-up fails must not be reported as running.
    if (!handle->outcome->wait_until_running()) {
        handle->engine_thread.join();
        // If no result is recorded, a default Status is used. A failed result gives its own text;
        // any other end before the loop ran gives the generic text.
        const Status result = handle->outcome->result().value_or(Status{});
        if (!result) return std::unexpected(fmt::format("引擎启动失败: {:#}", result.error()));
        return std::unexpected("引擎启动失败: 引擎线程意外结束");
    }
    // The handle is kept only after the loop is confirmed running, so a failed start leaves the
    // state empty.
    handle_ = std::move(handle);
    return {};
}

void EngineState::stop_engine() {
    std::lock_guard lock(mutex_);
    if (!handle_) return;
    // The handle is moved out under the lock, so every later call sees no engine, even while the
    // join below waits.
    std::unique_ptr<Handle> handle = std::move(handle_);
    // Fails when the engine has ended already; nothing to tell then.
    (void)handle->stop_sender->try_send(core::StopSignal{});
    // The join happens with mutex_ held, so other EngineState calls wait until the engine has
    // fully stopped.
    handle->engine_thread.join();
}

void EngineState::set_paused(bool paused) {
    std::lock_guard lock(mutex_);
    if (handle_) handle_->paused->store(paused);
}

bool EngineState::is_paused() {
    std::lock_guard lock(mutex_);
    return handle_ && handle_->paused->load();
}

bool EngineState::toggle_paused() {
    std::lock_guard lock(mutex_);
    if (!handle_) return false;
    // Reading and storing under mutex_ keeps two concurrent toggles from both reading the same old
    // value.
    const bool paused = !handle_->paused->load();
    handle_->paused->store(paused);
    return paused;
}

std::string EngineState::engine_status(const fs::path& data_dir) {
    {
        std::lock_guard lock(mutex_);
        reap_ended_engine();
        if (handle_) return "running";
    }
    // Without an engine of this process: if the lock can be taken, nothing holds it and the answer
    // is "stopped". Any failure, including a folder that cannot hold a lock, gives "external". The
    // probe is a temporary and is released at once.
    return core::acquire_engine_lock(data_dir) ? "stopped" : "external";
}

CommandResult get_status(CommandContext& context) {
    const fs::path data_dir = core::data_dir();
    std::string engine = context.engine.engine_status(data_dir);
    const fs::path config_path = core::config_path_from_env();
    const core::TaskScan scan = core::load_tasks(data_dir);
    std::uint32_t enabled = 0;
    for (const core::Task& task : scan.tasks) enabled += task.enabled ? 1 : 0;
    // The count comes from a text search of the configuration file. Any non-zero count sets
    // legacy_pending.
    const std::uint32_t legacy_count = legacy_task_count(config_path);
    return Json{
        {"engine", std::move(engine)},
        {"data_dir", path_text(data_dir)},
        {"config_path", path_text(config_path)},
        {"tasks_total", static_cast<std::uint32_t>(scan.tasks.size())},
        {"tasks_enabled", enabled},
        {"legacy_pending", legacy_count != 0},
        {"legacy_count", legacy_count},
    };
}

CommandResult start_engine(CommandContext& context) {
    if (auto started = context.engine.start_engine(context.config_path); !started) {
        return std::unexpected(std::move(started.error()));
    }
    return Json("running");
}

CommandResult stop_engine(CommandContext& context) {
    context.engine.stop_engine();
    return Json(nullptr);
}

CommandResult set_paused(CommandContext& context, bool paused) {
    context.engine.set_paused(paused);
    return Json(nullptr);
}

}  // namespace ferrowin::app::commands
