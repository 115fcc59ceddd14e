// Start-up of the engine, in its fixed order, and its teardown.
#include "ferrowin/core/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "engine/engine_runtime.hpp"
#include "engine/paths.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::core {
namespace {

namespace fs = std::filesystem;

// Upper bound for clamp_workers; with the lower bound 1, a configured 0 becomes 1 and 20 becomes
// 8.
constexpr std::uint32_t kMaxWorkers = 8;

// A file whose metadata cannot be read is no configuration at all.
Result<General> read_configuration(const fs::path& config_path) {
    // A failed stat, such as a missing file, yields the default General (2 workers, notifications
    // on) instead of an error.
    struct stat info {};
    if (::stat(config_path.c_str(), &info) != 0) return General{};
    auto text = read_utf8_file(config_path);
    if (!text) return fail(std::move(text.error()).context(fmt::format("读取配置失败: {}", path_text(config_path))));
    return with_context(read_general(*text), fmt::format("配置解析失败: {}", path_text(config_path)));
}

std::uint32_t clamp_workers(std::uint32_t workers) { return std::clamp<std::uint32_t>(workers, 1, kMaxWorkers); }

Status start_workers(const EngineRuntime& engine) {
    // Each worker is a detached thread that holds its own shared pointers to the job queue,
    // history store and notifier, so it can outlive the engine and is never joined.
    for (std::uint32_t i = 0; i < engine.general.workers; ++i) {
        try {
            std::thread(dispatch_file, engine.jobs, engine.history, engine.notifier, engine.general.notify_default)
                .detach();
        } catch (const std::system_error& e) {
            // Workers started before a failing spawn keep running; the error unwinds into
            // EngineRuntime's teardown, which closes the queue they wait on.
            return fail(Error::from_os(e.code()).context("无法启动工作线程"));
        }
    }
    return {};
}

// The configuration file's folder as passed in, "." when it has none.
fs::path config_folder(const fs::path& config_path) {
    fs::path parent = config_path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The order matters: the lock comes before the log and history database are opened, the queue and
// history exist before the workers start, and the task table comes last because its sources need
// pending, reload and tasks_dir.
Status start_engine(EngineRuntime& engine, const fs::path& config_path) {
    engine.data_dir = data_dir();
    auto lock = TRY(acquire_engine_lock(engine.data_dir));
    engine.lock.emplace(std::move(lock));

    std::error_code error;
    fs::create_directories(engine.data_dir, error);
    if (error) return fail(Error::from_os(error));
    TRY(install_logger(engine.data_dir));

    auto history = TRY(open_history_store(engine.data_dir / "history.db"));
    engine.history = std::move(history);

    auto general = TRY(read_configuration(config_path));
    engine.general = general;
    // Clamped after reading, so engine.general holds the worker count that was actually started.
    engine.general.workers = clamp_workers(engine.general.workers);

    engine.pending = std::make_shared<PendingTable>();
    engine.jobs = std::make_shared<JobQueue>();
    TRY(start_workers(engine));

    engine.config_path = absolute_path(config_path);
    engine.reload = std::make_shared<ReloadChannel>(4);
    auto watcher = platform::create_file_watcher(
        [reload = engine.reload, config = engine.config_path](const Result<platform::WatchEvent>& event) {
            on_config_event(*reload, config, event);
        });
    if (!watcher) return fail(std::move(watcher.error()));
    engine.config_watcher = std::move(*watcher);
    // Without this watch the engine simply gets no reloads from the configuration.
    (void)engine.config_watcher->watch(config_folder(config_path), false);

    engine.next_tick = std::chrono::steady_clock::now() + kTickInterval;
    engine.tasks_dir = absolute_path(engine.data_dir / "tasks");
    auto table = TRY(load_task_table(engine.task_table_sources()));
    engine.table = std::move(table);
    return {};
}

}  // namespace

// Clearing is repeatable and reset on an empty member does nothing, so running this both at the
// loop's end and from the destructor is harmless, as is running it after a partial start.
void EngineRuntime::tear_down() {
    table.watchers.clear();
    table.tasks.clear();
    lock.reset();
    config_watcher.reset();
    if (reload) reload->close();
    if (jobs) jobs->close();
    pending.reset();
    jobs.reset();
    reload.reset();
    history.reset();
    notifier.reset();
    paused.reset();
    stop.reset();
}

Status engine_main(const std::filesystem::path& config_path, std::shared_ptr<Notifier> notifier,
                   std::shared_ptr<StopChannel> stop, std::shared_ptr<std::atomic<bool>> paused,
                   std::function<void()> on_running) {
    // Checked before anything is taken, so this failure needs no teardown.
    if (!stop) return fail("引擎缺少停止通道");
    EngineRuntime engine;
    engine.notifier = std::move(notifier);
    engine.stop = std::move(stop);
    engine.paused = std::move(paused);
    TRY(start_engine(engine, config_path));
    // Called only once every start-up step has succeeded.
    if (on_running) on_running();
    return run_engine_loop(engine);
}

}  // namespace ferrowin::core
