// `ferrowin watch`: runs the engine on the data folder until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/desktop_notifier.hpp"

namespace ferrowin::app::cli {
namespace {

constexpr std::string_view kUsage =
    "用法: ferrowin watch\n"
    "\n"
    "在数据目录上运行处理引擎，直到收到 Ctrl+C（SIGINT）或 SIGTERM。\n"
    "数据目录: FERRO_WIN_DATA_DIR；配置文件: FERRO_WIN_CONFIG（默认为数据目录中的 ferro_win.toml）。\n"
    "同一数据目录上只能运行一个引擎。\n";

// SIGUSR1 is how the engine thread tells the signal loop that it has ended.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

void announce_running(const std::filesystem::path& config_path) {
    const std::filesystem::path data = core::data_dir();
    std::string watched;
    for (const core::Task& task : core::load_tasks(data).tasks) {
        if (!task.enabled) continue;
        watched += fmt::format("{}{}（{}）", watched.empty() ? "" : "、", task.name, path_text(task.watch));
    }
    fmt::print(stderr, "ferrowin watch 已启动: 数据目录 {}，配置 {}，监控任务 {}；按 Ctrl+C 停止\n", path_text(data),
               path_text(config_path), watched.empty() ? "无" : watched);
}

}  // namespace

int run_watch(std::span<const std::string_view> args) {
    if (!args.empty()) {
        const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
        std::fputs(kUsage.data(), help ? stdout : stderr);
        return help ? 0 : 2;
    }

    // Blocked before any thread exists, so that every thread inherits the mask
    // and the signals reach only the sigwait below, never a handler.
    const sigset_t signals = watched_signals();
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::fputs("无法屏蔽信号\n", stderr);
        return 1;
    }

    auto stop = std::make_shared<core::StopChannel>(1);
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto notifier = std::make_shared<DesktopNotifier>();
    const std::filesystem::path config_path = core::config_path_from_env();

    std::atomic<bool> ended = false;
    Status result;
    const pthread_t signal_thread = pthread_self();
    // Someone watching in a terminal sees that the engine is up and what it logs.
    core::echo_log_to_stderr(::isatty(STDERR_FILENO) == 1);
    std::thread engine([&] {
        result = core::engine_main(config_path, notifier, stop, paused, [&] { announce_running(config_path); });
        // A worker in the middle of a file finishes it (output, archive,
        // history row) before the process ends; a second signal still ends
        // it at once.
        core::wait_for_running_jobs();
        ended = true;
        pthread_kill(signal_thread, SIGUSR1);
    });

    bool stopping = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            if (ended) break;
            continue;
        }
        if (stopping) {
            // A second signal while stopping: the user wants out now.
            std::fflush(nullptr);
            std::_Exit(130);
        }
        stopping = true;
        stop->close();
    }
    engine.join();

    int status = 0;
    if (!result) {
        fmt::print(stderr, "{:#}\n", result.error());
        status = 1;
    }
    // No worker starts another file now, and the queued ones stay where they
    // are; ending here without running static destructors keeps the idle
    // workers from touching torn-down globals.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace ferrowin::app::cli
