// The engine end to end: throughput of a burst with 1 to 8 workers, the
// engine's own cost per file beside a WebP conversion, and the CPU an idle
// engine burns. Each run is one real engine in this process on real folders.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "../ferrowin-core/tests/support/engine_test_support.hpp"
#include "ferrowin/core/engine.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/history.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/encode.hpp"

namespace {

using namespace ferrowin;
using namespace ferrowin::test;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 200;
constexpr double kSettleSeconds = 2.0;
// Far beyond any burst on a working engine; reaching it means the engine is stuck.
constexpr auto kGiveUp = std::chrono::minutes(10);

// A measurement that cannot be taken ends the run with the reason.
void require(bool ok, std::string_view what) {
    if (ok) return;
    fmt::print(stderr, "engine_bench: {}\n", what);
    std::exit(1);
}

class QuietNotifier : public core::Notifier {
public:
    void show_notification(std::string_view, std::string_view) override {}
};

// One data folder for the whole run: the log file is installed once per process.
const fs::path& data_folder() {
    static TempDir dir("ferrowin-engine-bench");
    static const bool set = ::setenv("FERRO_WIN_DATA_DIR", dir.path().c_str(), 1) == 0;
    (void)set;
    return dir.path();
}

// Counts rows through one read-only connection kept for the whole run, so
// that watching for the end costs the engine next to nothing (a fresh
// list_history per poll would open and check the database each time).
std::size_t history_count(const std::string& task) {
    static sqlite3* db = nullptr;
    if (db == nullptr &&
        sqlite3_open_v2((data_folder() / "history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        return 0;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM history WHERE task = ?1", -1, &statement, nullptr) != SQLITE_OK) {
        return 0;
    }
    sqlite3_bind_text(statement, 1, task.c_str(), -1, SQLITE_TRANSIENT);
    const std::size_t count =
        sqlite3_step(statement) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(statement, 0)) : 0;
    sqlite3_finalize(statement);
    return count;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A running engine on the given tasks, stopped when dropped. Returns from its
// constructor once the task table is watched.
class BenchEngine {
public:
    BenchEngine(const fs::path& work, std::uint32_t workers, const std::vector<TaskSpec>& tasks) {
        const fs::path data = data_folder();
        fs::remove_all(data / "tasks");
        const fs::path config = work / "ferro_win.toml";
        write_text(config, fmt::format("[general]\nworkers = {}\nnotify_default = false\n", workers));
        for (const auto& task : tasks) write_task(data, task);
        const fs::path canary = write_canary_task(data, work);
        std::error_code error;
        std::uintmax_t offset = fs::file_size(data / "ferro_win.log", error);
        if (error) offset = 0;
        thread_ = std::thread(
            [this, config] { (void)core::engine_main(config, std::make_shared<QuietNotifier>(), stop_, paused_); });
        require(eventually([&] {
                    const std::string log = read_text(data / "ferro_win.log");
                    return log.size() > offset && loads_in(std::string_view(log).substr(offset), canary) > 0;
                }),
                "the engine did not load its tasks");
    }
    ~BenchEngine() {
        stop_->try_send(core::StopSignal{});
        thread_.join();
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

private:
    std::shared_ptr<core::StopChannel> stop_ = std::make_shared<core::StopChannel>(1);
    std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct BurstTimes {
    double total = 0;        // from the copy to the last history row
    double after_first = 0;  // from the first history row to the last
    double cpu = 0;          // the process's CPU time from the copy to the last row
};

// Stages the burst beside the watch folder, renames it in at once, and waits
// for every history row.
BurstTimes run_burst(std::uint32_t workers, const char* script) {
    static int run = 0;
    const std::string task = fmt::format("bench-{}", run++);
    TempDir work("ferrowin-engine-bench-work");
    const fs::path watch = work.path() / "in";
    const fs::path staging = work.path() / "staging";
    fs::create_directories(watch);
    fs::create_directories(staging);
    const auto photos = photo_files();
    std::vector<std::string> names;
    for (int i = 0; i < kBurst; ++i) {
        names.push_back(fmt::format("burst-{:03}.jpg", i));
        copy_in(photos[i % photos.size()], staging / names.back());
    }
    // The staged copies are flushed first: their writeback would otherwise
    // throttle the engine's own writes in the measured window.
    ::sync();
    BenchEngine engine(work.path(), workers, {{task, watch, work.path() / "out", script}});

    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    for (const auto& name : names) fs::rename(staging / name, watch / name);
    BurstTimes times;
    std::optional<Clock::time_point> first;
    while (true) {
        const std::size_t done = history_count(task);
        if (done > 0 && !first) first = Clock::now();
        if (done >= kBurst) break;
        require(Clock::now() - start < kGiveUp, "the burst did not finish");
        std::this_thread::sleep_for(2ms);
    }
    times.total = seconds_since(start);
    times.after_first = seconds_since(*first);
    times.cpu = cpu_seconds() - cpu_before;
    return times;
}

std::map<std::uint32_t, double> files_per_second;

void bm_throughput(benchmark::State& state) {
    const auto workers = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        const BurstTimes times = run_burst(workers, kWebpScript);
        const double busy = times.total - kSettleSeconds;
        state.SetIterationTime(busy);
        files_per_second[workers] = kBurst / busy;
    }
    state.counters["files_per_s"] = files_per_second[workers];
    if (files_per_second.contains(1)) state.counters["speedup"] = files_per_second[workers] / files_per_second[1];
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// A 1-megapixel photo: a corpus photo tiled to 1224 x 816.
imaging::DecodedImage megapixel_photo() {
    auto photo = imaging::decode_image(photo_files().front(), 1);
    if (!photo) return {};
    imaging::DecodedImage big(1224, 816, photo->layout());
    const std::size_t pixel = photo->row_bytes() / photo->width();
    for (std::uint32_t y = 0; y < big.height(); ++y) {
        const std::uint8_t* source = photo->row(y % photo->height());
        std::uint8_t* target = big.row(y);
        for (std::uint32_t x = 0; x < big.width(); ++x) {
            std::copy_n(source + (x % photo->width()) * pixel, pixel, target + std::size_t{x} * pixel);
        }
    }
    return big;
}

double webp_megapixel_seconds = 0;

void bm_webp_megapixel(benchmark::State& state) {
    const imaging::DecodedImage image = megapixel_photo();
    for (auto _ : state) {
        auto encoded = imaging::encode_image(image, imaging::OutputFormat::Webp, 80, std::nullopt);
        benchmark::DoNotOptimize(encoded);
    }
    const auto start = Clock::now();
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i)
        benchmark::DoNotOptimize(imaging::encode_image(image, imaging::OutputFormat::Webp, 80, std::nullopt));
    webp_megapixel_seconds = seconds_since(start) / kRounds;
    state.counters["ms_per_image"] = webp_megapixel_seconds * 1000;
}

// A plain save costs everything the engine does for a file (settle, script,
// copy through a temporary file, archive, history, log) but the image work.
// Wall time per file (one worker, so files do not overlap) and the process's
// CPU time per file; the wall time includes waiting for the disk.
// The bare copy a plain save makes: read the source, write it through a
// synced temporary file under a free name. What the engine adds on top of it
// is its own bookkeeping.
double bare_copy_seconds() {
    TempDir work("ferrowin-engine-bench-copy");
    const auto photos = photo_files();
    const auto start = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
        auto bytes = core::read_whole_file(photos[i % photos.size()]);
        if (!bytes) continue;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        (void)core::write_atomic_new(work.path(), fmt::format("copy-{:03}.jpg", i), std::span(data, bytes->size()));
    }
    return seconds_since(start) / kBurst;
}

void bm_engine_overhead(benchmark::State& state) {
    double per_file = 0;
    double cpu_per_file = 0;
    for (auto _ : state) {
        const BurstTimes times = run_burst(1, kSaveScript);
        cpu_per_file = times.cpu / kBurst;
        per_file = times.after_first / (kBurst - 1);
        state.SetIterationTime(times.after_first);
    }
    const double copy = bare_copy_seconds();
    const double bookkeeping = std::max(0.0, per_file - copy);
    state.counters["ms_per_file"] = per_file * 1000;
    state.counters["cpu_ms_per_file"] = cpu_per_file * 1000;
    state.counters["copy_ms_per_file"] = copy * 1000;
    state.counters["engine_ms_per_file"] = bookkeeping * 1000;
    if (webp_megapixel_seconds > 0) {
        state.counters["pct_of_webp_1mp"] = 100 * per_file / webp_megapixel_seconds;
        state.counters["engine_pct_of_webp_1mp"] = 100 * bookkeeping / webp_megapixel_seconds;
    }
}

void bm_idle(benchmark::State& state) {
    const double window = static_cast<double>(state.range(0));
    for (auto _ : state) {
        TempDir work("ferrowin-engine-bench-idle");
        std::vector<TaskSpec> tasks;
        for (int i = 0; i < 10; ++i) {
            const fs::path watch = work.path() / fmt::format("in-{}", i);
            fs::create_directories(watch);
            tasks.push_back({fmt::format("idle-{}", i), watch, work.path() / fmt::format("out-{}", i), kSaveScript});
        }
        BenchEngine engine(work.path(), 2, tasks);
        const double before = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        const double used = cpu_seconds() - before;
        state.SetIterationTime(window);
        state.counters["cpu_ms"] = used * 1000;
        state.counters["pct_of_core"] = 100 * used / window;
    }
}

}  // namespace

BENCHMARK(bm_throughput)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(bm_webp_megapixel)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_engine_overhead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(bm_idle)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
