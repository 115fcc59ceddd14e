// The desktop program under Xvfb: from exec to the page's first get_status
// reaching the dispatcher, the resident memory of the program and its WebKit
// processes after start-up, and the CPU an idle program uses with its window
// hidden. Targets: under 1 s, under 150 MiB, under 0.1 % of one core.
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
#include <set>
#include <sstream>

#include "../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/core/history.hpp"
#include "support/webdriver.hpp"

namespace ferrowin::test {
namespace {

using Clock = std::chrono::steady_clock;

// The process and every process below it.
std::set<pid_t> process_tree(pid_t root) {
    std::set<pid_t> tree = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            const pid_t pid = std::stoi(name);
            if (tree.contains(parent) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

// One field of a /proc file of every process, in MiB: VmRSS of "status"
// counts the shared libraries once per process, Pss of "smaps_rollup" splits
// them between the processes that share them.
double memory_mib(const std::set<pid_t>& tree, const std::string& file, const std::string& field) {
    double kib = 0;
    for (pid_t pid : tree) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field)) kib += std::stod(line.substr(field.size()));
        }
    }
    return kib / 1024;
}

double cpu_seconds(const std::set<pid_t>& tree) {
    double ticks = 0;
    for (pid_t pid : tree) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        double user = 0;
        double system = 0;
        fields >> user >> system;
        ticks += user + system;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void bm_desktop(benchmark::State& state) {
    const double idle_window = static_cast<double>(state.range(0));
    for (auto _ : state) {
        DesktopSession session;
        const fs::path data = session.dir() / "data";
        // The page's get_status probes the engine lock, which creates the lock
        // file: its appearance is the first command reaching the dispatcher.
        const fs::path lock = data / "engine.lock";
        const auto started = Clock::now();
        auto program = session.spawn({ONDRAVEL_PROGRAM}, {"FERRO_WIN_DATA_DIR=" + data.string()});
        struct stat info {};
        while (::stat(lock.c_str(), &info) != 0 && Clock::now() - started < 30s) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        const double first_status = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(first_status);
        state.counters["exec_to_get_status_ms"] = first_status * 1000;

        std::this_thread::sleep_for(2s);  // the page has rendered
        const std::set<pid_t> tree = process_tree(program->pid());
        state.counters["processes"] = static_cast<double>(tree.size());
        const double rss = memory_mib(tree, "status", "VmRSS:");
        const double pss = memory_mib(tree, "smaps_rollup", "Pss:");
        state.counters["rss_mib"] = rss;
        state.counters["pss_mib"] = pss;

        std::vector<std::string> windows;
        eventually([&] { return (windows = session.visible_windows("Ondravel")).size() == 1; });
        if (!windows.empty()) session.run({"wmctrl", "-i", "-c", windows.front()});
        eventually([&] { return session.visible_windows("Ondravel").empty(); });
        std::this_thread::sleep_for(1s);
        const double before = cpu_seconds(tree);
        std::this_thread::sleep_for(std::chrono::duration<double>(idle_window));
        const double used = cpu_seconds(tree) - before;
        state.counters["idle_cpu_ms"] = used * 1000;
        state.counters["idle_pct_of_core"] = 100 * used / idle_window;
        state.counters["get_status_pct_of_1s_target"] = 100 * first_status;
        state.counters["rss_pct_of_150mib_target"] = 100 * rss / 150;
        state.counters["pss_pct_of_150mib_target"] = 100 * pss / 150;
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

BENCHMARK(ferrowin::test::bm_desktop)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ferrowin::test::bm_page_first_task_list)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
