// The desktop program under Xvfb: from exec to the page's first get_status
// reaching the dispatcher, the resident memory of the program and its WebKit
// processes after start-up, and the CPU an idle program uses with its window
// hidden. Targets: under 1 s, under 150 MiB, under 0.1 % of one core.
//
// Start-up and memory are taken over several launches and reported as their
// median (the first launch pays for cold caches, a busy machine for
// everything); memory is given per process as RSS, PSS and private dirty
// pages (see Memory).
// The idle run prints the threads that used the CPU.
// Then the page itself in the real window, with 50 tasks and 500 history
// rows: from the window's load to the first rendered task list (target under
// 300 ms), beside the embedded script's and style sheet's Brotli sizes
// (target under 80 KB together).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/core/history.hpp"
#include "support/desktop_session.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStartTargetSeconds = 1.0;
constexpr double kMemoryTargetMib = 150;
constexpr double kIdleTargetPercent = 0.1;
constexpr int kLaunches = 5;
constexpr auto kSettle = 2s;  // after the first get_status, for the page to render

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The fields of a /proc stat line after the command name, which may hold blanks.
std::vector<std::string> stat_fields(const fs::path& file) {
    const std::string line = first_line(file);
    const auto close = line.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream in(line.substr(close + 2));
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// The process and every process below it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto fields = stat_fields(entry.path() / "stat");
            if (fields.size() < 2) continue;
            const pid_t pid = std::stoi(name);
            if (tree.contains(std::stoi(fields[1])) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

// What a process of the tree is, by its command name ("ui" is the program).
std::string role_of(pid_t pid, pid_t root) {
    if (pid == root) return "ui";
    const std::string comm = first_line(fs::path("/proc") / std::to_string(pid) / "comm");
    if (comm.starts_with("WebKitWebProces")) return "web";
    if (comm.starts_with("WebKitNetworkPr")) return "network";
    return comm;
}

// One field of a /proc file of a process, in MiB.
double field_mib(pid_t pid, const std::string& file, const std::string& field) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024;
    }
    return 0;
}

// RSS counts the shared libraries once per process; PSS splits shared pages
// between every process on the machine that maps them, so it falls when other
// WebKit programs run, and so do the private clean pages; the private dirty
// pages (heaps, buffers, relocated data) are the program's own whatever else runs.
struct Memory {
    double rss = 0;
    double pss = 0;
    double dirty = 0;
    Memory& operator+=(const Memory& other) {
        rss += other.rss;
        pss += other.pss;
        dirty += other.dirty;
        return *this;
    }
};

struct ThreadTime {
    std::string role;
    std::string name;
    double seconds = 0;
};

// The CPU time each thread of the tree has used so far, by thread id. The
// scheduler's own account in nanoseconds: the clock ticks of "stat" charge
// a whole 10 ms to whichever thread a tick finds running, too coarse for a
// program that wakes for a fraction of a millisecond.
std::map<pid_t, ThreadTime> thread_times(const std::set<pid_t>& tree, pid_t root) {
    std::map<pid_t, ThreadTime> times;
    for (pid_t pid : tree) {
        const std::string role = role_of(pid, root);
        std::error_code ignored;
        for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ignored)) {
            std::istringstream schedstat(first_line(task.path() / "schedstat"));
            double nanoseconds = 0;
            if (!(schedstat >> nanoseconds)) continue;
            times[std::stoi(task.path().filename().string())] = {role, first_line(task.path() / "comm"),
                                                                 nanoseconds / 1e9};
        }
    }
    return times;
}

struct Launch {
    DesktopSession session;
    std::unique_ptr<ChildProcess> program;
    double first_status_seconds = 0;
};

// Starts the program and waits for the page's first get_status: it probes
// the engine lock, which creates the lock file.
std::unique_ptr<Launch> launch() {
    auto run = std::make_unique<Launch>();
    const fs::path data = run->session.dir() / "data";
    const fs::path lock = data / "engine.lock";
    const auto started = Clock::now();
    run->program = run->session.spawn({ONDRAVEL_PROGRAM}, {"FERRO_WIN_DATA_DIR=" + data.string()});
    struct stat info {};
    while (::stat(lock.c_str(), &info) != 0 && Clock::now() - started < 30s) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    run->first_status_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return run;
}

void bm_desktop_start_and_memory(benchmark::State& state) {
    for (auto _ : state) {
        auto run = launch();
        state.SetIterationTime(run->first_status_seconds);
        state.counters["exec_to_get_status_ms"] = run->first_status_seconds * 1000;
        state.counters["get_status_pct_of_1s_target"] = 100 * run->first_status_seconds / kStartTargetSeconds;

        std::this_thread::sleep_for(kSettle);
        const pid_t root = run->program->pid();
        const std::set<pid_t> tree = process_tree(root);
        std::map<std::string, Memory> by_role;
        Memory total;
        for (pid_t pid : tree) {
            const Memory used{
                .rss = field_mib(pid, "status", "VmRSS:"),
                .pss = field_mib(pid, "smaps_rollup", "Pss:"),
                .dirty = field_mib(pid, "smaps_rollup", "Private_Dirty:"),
            };
            by_role[role_of(pid, root)] += used;
            total += used;
        }
        for (const auto& [role, used] : by_role) {
            state.counters["rss_" + role + "_mib"] = used.rss;
            state.counters["pss_" + role + "_mib"] = used.pss;
            state.counters["private_dirty_" + role + "_mib"] = used.dirty;
        }
        const double rss_total = total.rss;
        const double pss_total = total.pss;
        state.counters["processes"] = static_cast<double>(tree.size());
        state.counters["rss_mib"] = rss_total;
        state.counters["pss_mib"] = pss_total;
        state.counters["private_dirty_mib"] = total.dirty;
        state.counters["rss_pct_of_150mib_target"] = 100 * rss_total / kMemoryTargetMib;
        state.counters["pss_pct_of_150mib_target"] = 100 * pss_total / kMemoryTargetMib;
    }
}

void bm_desktop_idle_hidden(benchmark::State& state) {
    const double idle_window = static_cast<double>(state.range(0));
    for (auto _ : state) {
        auto run = launch();
        std::this_thread::sleep_for(kSettle);
        DesktopSession& session = run->session;
        std::vector<std::string> windows;
        eventually([&] { return (windows = session.visible_windows("Ondravel")).size() == 1; });
        if (!windows.empty()) session.run({"wmctrl", "-i", "-c", windows.front()});
        eventually([&] { return session.visible_windows("Ondravel").empty(); });
        std::this_thread::sleep_for(1s);

        const pid_t root = run->program->pid();
        const std::set<pid_t> tree = process_tree(root);
        const auto before = thread_times(tree, root);
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_window));
        const auto after = thread_times(tree, root);

        std::map<std::string, double> by_role;
        std::vector<std::pair<double, std::string>> busy;
        for (const auto& [tid, now] : after) {
            const auto earlier = before.find(tid);
            const double used = now.seconds - (earlier == before.end() ? 0 : earlier->second.seconds);
            by_role[now.role] += used;
            if (used > 0) busy.emplace_back(used, fmt::format("{}/{} ({})", now.role, now.name, tid));
        }
        double total = 0;
        for (const auto& [role, used] : by_role) {
            state.counters["idle_cpu_" + role + "_ms"] = used * 1000;
            total += used;
        }
        state.SetIterationTime(total);
        state.counters["idle_cpu_ms"] = total * 1000;
        state.counters["idle_pct_of_core"] = 100 * total / idle_window;
        state.counters["idle_pct_of_0.1pct_target"] = 100 * (100 * total / idle_window) / kIdleTargetPercent;

        std::sort(busy.rbegin(), busy.rend());
        fmt::print(stderr, "idle {:.0f} s with the window hidden, threads that used the CPU:\n", idle_window);
        for (const auto& [used, thread] : busy) fmt::print(stderr, "  {:8.2f} ms  {}\n", used * 1000, thread);
    }
}

// 50 task folders and a history of 500 rows spread over them.
Status fill_data_folder(const fs::path& root, const fs::path& data) {
    for (int i = 0; i < 50; ++i) {
        const std::string name = fmt::format("task-{:02}", i);
        write_task(data, {name, root / "in" / name, root / "out" / name, kWebpScript, i % 5 != 0});
    }
    auto history = core::open_history_store(data / "history.db");
    if (!history) return std::unexpected(history.error());
    for (int i = 0; i < 500; ++i) {
        const bool ok = i % 10 != 0;
        core::insert_history_row(**history, {.ts = fmt::format("2026-12-01 10:{:02}:{:02}", i / 60, i % 60),
                                             .task = fmt::format("task-{:02}", i % 50),
                                             .src = fmt::format("{}/in/IMG_{:04}.JPG", root.string(), i),
                                             .result = ok ? fmt::format("{}/out/IMG_{:04}.webp", root.string(), i) : "",
                                             .orig_bytes = 3'000'000u + static_cast<unsigned>(i),
                                             .result_bytes = ok ? 400'000u : 0u,
                                             .status = ok ? "ok" : "fail",
                                             .error = ok ? "" : "解码失败: 文件已损坏"});
    }
    return {};
}

double brotli_kib(const std::string& file) {
    return static_cast<double>(fs::file_size(fs::path(ONDRAVEL_PAGE_BROTLI_DIR) / (file + ".br"))) / 1024;
}

// The page marks its first task list; the mark's time counts from the start
// of the window's load of the page. The history tab with 500 rows is timed in
// the page too, from the row count's change to the rows in the document.
// The median and the smallest of the figures of every iteration.
void report(benchmark::State& state, const std::string& name, std::vector<double> figures) {
    if (figures.empty()) return;
    std::sort(figures.begin(), figures.end());
    state.counters[name + "_median"] = figures[figures.size() / 2];
    state.counters[name + "_min"] = figures.front();
}

void bm_page_first_task_list(benchmark::State& state) {
    const double script = brotli_kib("assets/index-BAAGJYvn.js");
    const double style = brotli_kib("assets/index-DhTMXG02.css");
    std::vector<double> first_lists;
    std::vector<double> history_rows;
    for (auto _ : state) {
        DesktopSession session;
        const fs::path data = session.dir() / "data";
        if (auto filled = fill_data_folder(session.dir(), data); !filled) {
            state.SkipWithError(filled.error().full().c_str());
            return;
        }
        DrivenProgram program(session, {"FERRO_WIN_DATA_DIR=" + data.string(),
                                        "FERRO_WIN_CONFIG=" + (session.dir() / "ferro_win.toml").string()});
        Json mark;
        const bool marked = eventually(
            [&] {
                mark = program.run_script(
                    "const m = performance.getEntriesByName('ondravel:first-task-list');"
                    "return m.length ? {at: m[0].startTime, cards: "
                    "document.querySelectorAll('[data-test=task-card]').length}"
                    " : null;");
                return mark.is_object();
            },
            30s);
        if (!marked) {
            state.SkipWithError("the page never showed its task list");
            return;
        }
        const double first_list = mark["at"].get<double>();
        state.SetIterationTime(first_list / 1000);
        first_lists.push_back(first_list);
        state.counters["cards"] = mark["cards"].get<double>();

        program.click("//button[normalize-space()='历史']");
        eventually([&] { return program.find_all("//tr[@data-test='history-row']").size() == 50; });
        const Json rows = program.post(
            "/execute/async",
            {{"script",
              "const done = arguments[0];"
              "const box = document.getElementById('history-limit');"
              "const started = performance.now();"
              "box.value = '500'; box.dispatchEvent(new Event('input')); box.dispatchEvent(new Event('change'));"
              "const poll = () => document.querySelectorAll('[data-test=history-row]').length === 500"
              " ? done(performance.now() - started) : requestAnimationFrame(poll);"
              "poll();"},
             {"args", Json::array()}});
        if (rows.is_number()) history_rows.push_back(rows.get<double>());
    }
    report(state, "load_to_first_task_list_ms", first_lists);
    if (!first_lists.empty()) {
        state.counters["median_pct_of_300ms_target"] = 100 * state.counters["load_to_first_task_list_ms_median"] / 300;
    }
    report(state, "history_500_rows_ms", history_rows);
    state.counters["script_brotli_kib"] = script;
    state.counters["style_brotli_kib"] = style;
    state.counters["brotli_total_kib"] = script + style;
    state.counters["brotli_pct_of_80kib_target"] = 100 * (script + style) / 80;
}

}  // namespace
}  // namespace ferrowin::test

BENCHMARK(ferrowin::test::bm_desktop_start_and_memory)
    ->Iterations(1)
    ->Repetitions(ferrowin::test::kLaunches)
    ->ReportAggregatesOnly(false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ferrowin::test::bm_desktop_idle_hidden)
    ->Arg(60)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ferrowin::test::bm_page_first_task_list)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
