// The sandbox's pattern functions next to the stock string library on the
// work scripts give them: file names matched, searched and rewritten. The
// same Lua chunk runs in a plain interpreter and in a sandbox runtime.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "sandbox.hpp"
#include "script/script_budget.hpp"

namespace {

using namespace ferrowin;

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

// Defines the globals the chunks read: NAMES cycles the seven samples, since i % 7 + 1 runs 2..7,
// 1, 2, ..., and TEXT is 4096 copies of a 16-byte string, 64 KiB.
constexpr std::string_view kNames = R"lua(
NAMES = {}
local samples = { 'IMG_0001.JPG', 'DSC 2024-05-06 beach.jpeg', 'scan (3).png', 'holiday_photo_final.webp',
                  '照片 2023-12-31.jpg', 'no_extension', 'a.b.c.d.tif' }
for i = 1, 1000 do NAMES[i] = samples[i % #samples + 1] end
TEXT = string.rep('photo_of a day, ', 4096)
)lua";

// Seconds per iteration of each benchmark's last run.
std::map<std::string, double>& timings() {
    static std::map<std::string, double> table;
    return table;
}

// Mode "t" accepts only text chunks; on any failure the error message is left on top of the stack.
bool run(lua_State* state, std::string_view chunk) {
    if (luaL_loadbufferx(state, chunk.data(), chunk.size(), "bench", "t") != LUA_OK) return false;
    return lua_pcall(state, 0, 0, 0) == LUA_OK;
}

// The names load before the clock starts, so only the chunk runs are timed; lua must stay open for
// the whole call.
void measure(benchmark::State& state, const std::string& name, std::string_view chunk, lua_State* lua, bool sandboxed) {
    if (!run(lua, kNames)) return state.SkipWithError("the names did not load");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Each sandboxed iteration starts with the full step budget, so repeated runs do not spend
        // what earlier iterations used.
        if (sandboxed) core::budget_left(lua) = core::kInstructionBudget;
        // The message is read from the stack that run left behind on failure.
        if (!run(lua, chunk)) return state.SkipWithError(lua_tostring(lua, -1));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Timed by hand instead of read from the library, so main can compare stock and sandbox after
    // all runs end.
    if (state.iterations() > 0) timings()[name] = elapsed.count() / double(state.iterations());
}

void stock(benchmark::State& state, const char* work, std::string_view chunk) {
    // A fresh interpreter with the standard libraries, closed after the measurement on every path.
    lua_State* lua = luaL_newstate();
    luaL_openlibs(lua);
    measure(state, fmt::format("stock {}", work), chunk, lua, false);
    lua_close(lua);
}

void sandbox(benchmark::State& state, const char* work, std::string_view chunk) {
    // The runtime owns the lua_State, and measure finishes within its lifetime; the trivial script
    // only lets it build.
    auto runtime = core::build_script_runtime("function on_file() end");
    if (!runtime) return state.SkipWithError("the sandbox did not build");
    measure(state, fmt::format("sandbox {}", work), chunk, runtime->state.get(), true);
}

void BM_StockNames(benchmark::State& state) { stock(state, "names", kRound); }
void BM_SandboxNames(benchmark::State& state) { sandbox(state, "names", kRound); }
void BM_StockLongText(benchmark::State& state) { stock(state, "text", kLongText); }
void BM_SandboxLongText(benchmark::State& state) { sandbox(state, "text", kLongText); }

// Microseconds suit one round, which takes well under a second.
BENCHMARK(BM_StockNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxNames)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StockLongText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SandboxLongText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Unknown flags end the run with status 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& t = timings();
    for (const auto& [work, title] :
         {std::pair{"names", "1000 file names, each matched, searched, rewritten and split into words"},
          std::pair{"text", "a 64 KiB text searched and rewritten word by word, 20 times"}}) {
        const std::string stock_name = fmt::format("stock {}", work);
        const std::string sandbox_name = fmt::format("sandbox {}", work);
        // A pair prints only if both sides were timed, e.g. when a filter or a skip left one out.
        if (!t.contains(stock_name) || !t.contains(sandbox_name)) continue;
        fmt::print("\n{}\n", title);
        fmt::print("stock string library:   {:8.1f} us\n", t.at(stock_name) * 1e6);
        fmt::print("sandbox, steps counted: {:8.1f} us\n", t.at(sandbox_name) * 1e6);
        fmt::print("sandbox / stock:        {:8.2f}\n", t.at(sandbox_name) / t.at(stock_name));
    }
    return 0;
}
