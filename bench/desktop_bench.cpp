// The desktop program under Xvfb: from exec to the page's first get_status
// reaching the dispatcher, the resident memory of the program and its WebKit
// processes after start-up, and the CPU an idle program uses with its window
// hidden. Targets: under 1 s, under 150 MiB, under 0.1 % of one core.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "support/desktop_session.hpp"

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

}  // namespace
}  // namespace ferrowin::test

BENCHMARK(ferrowin::test::bm_desktop)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
