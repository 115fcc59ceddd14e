// The script's own cost per file: a fresh runtime, the default script's
// on_file and the validation of its answer, next to probe_image alone on the
// same photo (which the script calls once) and a WebP conversion, the work a
// file costs anyway. Then the sandbox's pattern functions, which count their
// steps, next to the stock string library on the same Lua chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/encode.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "script/sandbox.hpp"
#include "script/script_budget.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ferrowin;

// 1024 x 768 with a capture date: the default script converts and saves it.
const fs::path kPhoto = fs::path(FERROWIN_CORPUS_DIR) / "cameras" / "fujifilm-dx10.jpg";

// Seconds per iteration of each benchmark's last run.
std::map<std::string, double>& timings() {
    // A function-local static, so the table exists before the first benchmark writes to it and is
    // still there when main reads it after RunSpecifiedBenchmarks.
    static std::map<std::string, double> table;
    return table;
}

// Times the whole state loop with a steady clock, beside the library's own report, so that main
// can subtract and divide figures of different benchmarks. The library may call a benchmark
// function several times while it sizes the iteration count, and each call overwrites the entry.
template <class Body>
void timed(benchmark::State& state, const char* name, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body(state);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // A run with no iterations writes nothing; main's contains checks then skip the lines that
    // need that entry.
    if (state.iterations() > 0) timings()[name] = elapsed.count() / double(state.iterations());
}

void BM_ScriptCall(benchmark::State& state) {
    // The extension is given as "jpg" and the size is read once before the loop, so each iteration
    // times run_on_file alone.
    const core::FileInfo file{kPhoto.string(), kPhoto.filename().string(), kPhoto.stem().string(), "jpg",
                              fs::file_size(kPhoto)};
    timed(state, "script", [&](benchmark::State& s) {
        auto operations = core::run_on_file(core::default_script_text(), file);
        // For this photo the default script answers two operations, a conversion and a save. Any
        // other count, or a failure, marks the run as errored instead of timing a different path.
        if (!operations || operations->size() != 2) s.SkipWithError("the default script did not convert and save");
        benchmark::DoNotOptimize(operations);
    });
}

void BM_ProbeAlone(benchmark::State& state) {
    timed(state, "probe", [&](benchmark::State& s) {
        // Timed alone so that main can subtract it from the script call, which probes the same
        // photo once.
        auto info = imaging::probe_image(kPhoto);
        if (!info) s.SkipWithError("probe failed");
        benchmark::DoNotOptimize(info);
    });
}

void BM_ValidateDefaultScript(benchmark::State& state) {
    timed(state, "validate", [&](benchmark::State& s) {
        // Validation of the script text alone, with no file; main prints no line for it, so it
        // shows only in the library's report.
        auto valid = core::validate_script(core::default_script_text());
        if (!valid) s.SkipWithError("the default script did not validate");
        benchmark::DoNotOptimize(valid);
    });
}

void BM_WebpConversion(benchmark::State& state) {
    timed(state, "webp", [&](benchmark::State& s) {
        // Decode and encode both sit inside the loop, so the figure is a whole conversion, which
        // main divides by the photo's megapixels.
        auto image = imaging::decode_image(kPhoto, 1);
        // Returning right after SkipWithError keeps the iteration from encoding an image that is
        // not there.
        if (!image) return s.SkipWithError("decode failed");
        auto encoded = imaging::encode_image(*image, imaging::OutputFormat::Webp, 80, std::nullopt);
        if (!encoded) return s.SkipWithError("encode failed");
        benchmark::DoNotOptimize(encoded);
    });
}

// One round: a thousand names, each through the calls a script makes of it.
constexpr std::string_view kRound = R"lua(
local names = NAMES
local hits = 0
for i = 1, #names do
  local name = names[i]
  local stem, ext = name:match('^(.-)%.(%w+)$')
  if ext and ext:lower():find('^jpe?g$') then hits = hits + 1 end
  if name:find('%d%d%d%d%-%d%d%-%d%d') then hits = hits + 1 end
  if name:find('.jpg', 1, true) then hits = hits + 1 end
  local safe = name:gsub('[^%w%.%-_]', '_')
  for word in name:gmatch('%a+') do hits = hits + #word end
end
return hits
)lua";

// A search through a long text, where the cost per character shows.
constexpr std::string_view kLongText = R"lua(
local found = 0
for i = 1, 20 do
  if TEXT:find('%d%d%d%d%-%d%d%-%d%d') then found = found + 1 end
  found = found + select(2, TEXT:gsub('%f[%w]%w+', ''))
end
return found
)lua";

// Run once per Lua state, before timing. NAMES cycles through the seven samples at index i % 7 +
// 1, so name 1 is sample 2 and name 7 is sample 1. TEXT is a 16-byte string repeated 4096 times,
// 65,536 bytes, the 64 KiB in main's title.
constexpr std::string_view kNames = R"lua(
NAMES = {}
local samples = { 'IMG_0001.JPG', 'DSC 2024-05-06 beach.jpeg', 'scan (3).png', 'holiday_photo_final.webp',
                  '照片 2023-12-31.jpg', 'no_extension', 'a.b.c.d.tif' }
for i = 1, 1000 do NAMES[i] = samples[i % #samples + 1] end
TEXT = string.rep('photo_of a day, ', 4096)
)lua";

bool run_chunk(lua_State* state, std::string_view chunk) {
    // Mode "t" loads text chunks only, and "bench" is the chunk name that Lua error messages show.
    if (luaL_loadbufferx(state, chunk.data(), chunk.size(), "bench", "t") != LUA_OK) return false;
    return lua_pcall(state, 0, 0, 0) == LUA_OK;
}

// Runs `chunk` once per iteration in `lua`; a sandbox gets a full budget each time.
void pattern_work(benchmark::State& state, const char* name, std::string_view chunk, lua_State* lua, bool sandboxed) {
    // The globals are set outside the timing, so each iteration only runs the chunk itself.
    if (!run_chunk(lua, kNames)) return state.SkipWithError("the names did not load");
    timed(state, name, [&](benchmark::State& s) {
        // Each run starts with a full kInstructionBudget, so the steps spent by earlier iterations
        // do not carry over; the stock state has no budget to reset.
        if (sandboxed) core::budget_left(lua) = core::kInstructionBudget;
        // The Lua error text on top of the stack becomes the skip message.
        if (!run_chunk(lua, chunk)) s.SkipWithError(lua_tostring(lua, -1));
    });
}

void stock(benchmark::State& state, const char* name, std::string_view chunk) {
    // A plain state with the standard libraries is the baseline; nothing else owns it, so it is
    // closed here after the run.
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    pattern_work(state, name, chunk, lua, false);
    lua_close(lua);
}

void sandbox(benchmark::State& state, const char* name, std::string_view chunk) {
    // An empty on_file is enough to obtain the sandbox's state, whose pattern functions count
    // steps; the runtime owns that state for the whole run.
    auto runtime = core::build_script_runtime("function on_file() end");
    if (!runtime) return state.SkipWithError("the sandbox did not build");
    pattern_work(state, name, chunk, runtime->state.get(), true);
}

// These names are the keys main builds with "stock {}" and "sandbox {}" for the words "names" and
// "text".
void BM_StockPatternsOnNames(benchmark::State& state) { stock(state, "stock names", kRound); }
void BM_SandboxPatternsOnNames(benchmark::State& state) { sandbox(state, "sandbox names", kRound); }
void BM_StockPatternsOnText(benchmark::State& state) { stock(state, "stock text", kLongText); }
void BM_SandboxPatternsOnText(benchmark::State& state) { sandbox(state, "sandbox text", kLongText); }

BENCHMARK(BM_ScriptCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProbeAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateDefaultScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebpConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StockPatternsOnNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxPatternsOnNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StockPatternsOnText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxPatternsOnText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the library's own flags; any argument left over ends the program with
    // exit code 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& t = timings();
    for (const auto& [work, title] :
         {std::pair{"names", "1000 file names, each matched, searched, rewritten and split into words"},
          std::pair{"text", "a 64 KiB text searched and rewritten word by word, 20 times"}}) {
        const std::string stock_name = fmt::format("stock {}", work);
        const std::string sandbox_name = fmt::format("sandbox {}", work);
        // A filter or an empty run can leave out either name, and then that pair is not printed.
        if (!t.contains(stock_name) || !t.contains(sandbox_name)) continue;
        fmt::print("\nPatterns: {}\n", title);
        fmt::print("stock string library:                                 {:8.1f} us\n", t.at(stock_name) * 1e6);
        fmt::print("sandbox, steps counted:                               {:8.1f} us\n", t.at(sandbox_name) * 1e6);
        fmt::print("sandbox / stock:                                      {:8.2f}\n",
                   t.at(sandbox_name) / t.at(stock_name));
    }
    // The file report needs these three entries; "validate" is not used here.
    if (!t.contains("script") || !t.contains("probe") || !t.contains("webp")) return 0;
    const auto info = imaging::probe_image(kPhoto);
    // When the probe fails, 1 MP is assumed so that the division still works; the 1024 x 768 photo
    // gives 786,432 pixels, 0.79 MP.
    const double megapixels = info ? double(info->width) * info->height / 1e6 : 1.0;
    // The script call includes one probe_image of the same photo, so subtracting the lone probe
    // leaves the runtime, on_file and validation.
    const double overhead = t.at("script") - t.at("probe");
    const double webp_per_megapixel = t.at("webp") / megapixels;
    fmt::print("\n{} ({:.2f} MP)\n", kPhoto.filename().string(), megapixels);
    fmt::print("script call (runtime + on_file + probe + validation): {:8.1f} us\n", t.at("script") * 1e6);
    fmt::print("probe_image alone:                                    {:8.1f} us\n", t.at("probe") * 1e6);
    fmt::print("script overhead per file (difference):                {:8.1f} us  (target < 1000 us)\n",
               overhead * 1e6);
    fmt::print("WebP q80 conversion, decode + encode:                 {:8.1f} ms  ({:.1f} ms per MP)\n",
               t.at("webp") * 1e3, webp_per_megapixel * 1e3);
    // For example, a conversion of 20 ms at 0.79 MP gives 25.4 ms per MP, and an overhead of 0.5
    // ms is then about 2 % of it.
    fmt::print("overhead / conversion of 1 MP:                        {:8.2f} %   (target < 5 %)\n",
               100.0 * overhead / webp_per_megapixel);
    return 0;
}
