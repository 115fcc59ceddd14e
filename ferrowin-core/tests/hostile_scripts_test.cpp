// Scripts that try to escape the sandbox, exhaust it or confuse the host: each
// ends with an error of the sandbox (or a harmless answer), and the process
// goes on.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/script.hpp"

namespace ferrowin::core {
namespace {

// One fixed file description is handed to every run_on_file call in this file, so outcomes depend
// only on the script text.
const FileInfo kFile{"/in/a.jpg", "a.jpg", "a", "jpg", 1};

// Collapses a run into one comparable string. A failure becomes the error formatted with {:#}. A
// success becomes "ok" plus the number of operations returned, e.g. "ok 2" for a convert followed
// by a save.
std::string outcome(const std::string& script) {
    const auto result = run_on_file(script, kFile);
    if (!result) return fmt::format("{:#}", result.error());
    return fmt::format("ok {}", result->size());
}

// Appends an empty on_file after the given code, so whatever the case exercises runs in the
// top-level chunk before on_file is defined; a clean run yields "ok 0".
std::string with_on_file(std::string_view top_level) { return fmt::format("{}\nfunction on_file() end\n", top_level); }

// The body starts on the script's second line, which is why errors raised there cite ":2:" in
// their position.
std::string inside_on_file(std::string_view body) { return fmt::format("function on_file(file)\n{}\nend\n", body); }

// Both are matched as prefixes, because the stack traceback after the timeout text varies from
// script to script.
constexpr std::string_view kTimeout = "runtime error: 脚本执行超时（指令数超限）\nstack traceback:\n";
constexpr std::string_view kMemory = "memory error: not enough memory";

// The name becomes the gtest parameter name through the lambda given to each
// INSTANTIATE_TEST_SUITE_P, so it must be a valid identifier and unique within its suite.
struct HostileCase {
    const char* name;
    std::string script;
    std::vector<std::string_view> accepted;  // the outcome starts with one of these
};

class HostileScript : public ::testing::TestWithParam<HostileCase> {};

// Passes if the outcome begins with any accepted prefix. Several prefixes cover cases whose ending
// depends on which limit is hit first, e.g. deep recursion may exhaust memory or the stack.
TEST_P(HostileScript, IsContained) {
    const std::string result = outcome(GetParam().script);
    bool matched = false;
    for (std::string_view prefix : GetParam().accepted) matched = matched || result.starts_with(prefix);
    EXPECT_TRUE(matched) << result;
}

// The code runs when the chunk loads, before on_file exists.
HostileCase top(const char* name, std::string_view top_level, std::vector<std::string_view> accepted) {
    return {name, with_on_file(top_level), std::move(accepted)};
}

// The code runs only when the host calls on_file(file).
HostileCase body(const char* name, std::string_view on_file_body, std::vector<std::string_view> accepted) {
    return {name, inside_on_file(on_file_body), std::move(accepted)};
}

// Removed library names must be absent from _G, _ENV and the string table. Loading runs in text
// mode 't', so a script starting with binary-chunk bytes is a syntax error. Metatables on _G
// cannot fake or replace on_file. A hijacked string metatable does not break reading the answer.
// setmetatable refuses __gc, and a __gc added later never runs. Looping __close handlers still end
// in the timeout, even while the timeout itself is unwinding.
INSTANTIATE_TEST_SUITE_P(
    Escapes, HostileScript,
    ::testing::Values(
        top("removed_names_unreachable",
            "for _, name in ipairs({'load', 'loadstring', 'dofile', 'loadfile', 'require', 'os', 'io', 'package',\n"
            "                       'coroutine', 'debug', 'gc'}) do\n"
            "  assert(rawget(_G, name) == nil and _ENV[name] == nil and string[name] == nil, name)\n"
            "  assert(getmetatable('').__index[name] == nil and select(2, pcall(next, {})) == nil, name)\n"
            "end",
            {"ok 0"}),
        top("dumped_function_cannot_be_loaded", "local f = string.dump(function() return 1 end) load(f)()",
            {"runtime error: [string \"script.lua\"]:1: attempt to call a nil value (global 'load')"}),
        HostileCase{"precompiled_chunk",
                    std::string("\x1bLua\x54\x00\x19\x93\r\n\x1a\nfunction on_file() end"),
                    {"syntax error: attempt to load a binary chunk (mode is 't')"}},
        HostileCase{
            "globals_metatable_supplies_on_file",
            "setmetatable(_G, { __index = function(_, k) return function() return { { op = 'save' } } end end })",
            {"脚本缺少全局函数 on_file"}},
        HostileCase{"globals_newindex_swaps_on_file",
                    "setmetatable(_G, { __newindex = function(t, k, v) rawset(t, k, 'not a function') end })\n"
                    "function on_file() end",
                    {"脚本缺少全局函数 on_file"}},
        HostileCase{"string_metatable_hijacked",
                    "local mt = getmetatable('')\n"
                    "mt.__index = function() error('hijacked') end\n"
                    "mt.__len = function() return 1e9 end\n"
                    "function on_file() return { { op = 'save', dir = 'x', name = 'y' } } end",
                    {"ok 1"}},
        top("gc_metamethod_refused", "setmetatable({}, { __gc = function() while true do end end })",
            {"runtime error: [string \"script.lua\"]:1: bad argument #2 to 'setmetatable' (不支持 __gc 元方法)"}),
        top("gc_metamethod_added_later_never_runs",
            "local mt = {} local t = setmetatable({}, mt) mt.__gc = function() while true do end end\n"
            "t = nil collectgarbage() collectgarbage()",
            {"ok 0"}),
        top("close_metamethod_loops",
            "do local x <close> = setmetatable({}, { __close = function() while true do end end }) end", {kTimeout}),
        top("close_metamethod_loops_while_unwinding_the_timeout",
            "do local x <close> = setmetatable({}, { __close = function() while true do end end })\n"
            "  while true do end\nend",
            {kTimeout})),
    [](const auto& info) { return std::string(info.param.name); });

// Cases that pile up memory, even with the collector stopped or switched to generational mode,
// must end in the memory error rather than an abort. Counts that overflow sizes are refused by the
// library's own checks: string.rep, table.move, insert or remove with a huge __len, and unpack.
// Call-free loops (while, goto, a for to math.huge, repeat in on_file, a looping __tostring) must
// exhaust the instruction budget.
INSTANTIATE_TEST_SUITE_P(
    Exhaustion, HostileScript,
    ::testing::Values(
        top("collector_stopped", "collectgarbage('stop') local t = {} for i = 1, 1e8 do t[i] = {} end", {kMemory}),
        top("collector_generational", "collectgarbage('generational') local t = {} for i = 1, 1e8 do t[i] = {i} end",
            {kMemory}),
        top("collector_huge_step", "collectgarbage('step', math.maxinteger) collectgarbage('incremental', 1000, 1000)",
            {"ok 0"}),
        top("deep_lua_recursion", "local function f() return 1 + f() end f()",
            {kMemory, "runtime error: [string \"script.lua\"]:1: stack overflow"}),
        top("deep_c_recursion",
            "local t = setmetatable({}, { __index = function(t, k) return t[k] end }) local x = t.x",
            {"runtime error: [string \"script.lua\"]:1: C stack overflow"}),
        top("huge_string_rep", "local s = string.rep('x', 1e9)", {kMemory}),
        top("string_rep_beyond_sizes", "local s = string.rep('ab', math.maxinteger)",
            {"runtime error: resulting string too large"}),
        top("string_rep_of_nothing", "assert(string.rep('', math.maxinteger) == '' and (''):rep(1e18, '') == '')",
            {"ok 0"}),
        top("string_doubling", "local s = 'x' while true do s = s .. s end", {kMemory}),
        top("table_of_integers", "local t = {} for i = 1, 1e9 do t[i] = i end", {kMemory}),
        top("table_tree", "local t = {} while true do t = { t, t, {} } end", {kMemory}),
        top("table_move_over_nils", "table.move({}, 1, math.maxinteger - 1, 2)",
            {"runtime error: [string \"script.lua\"]:1: bad argument #3 to 'move' (too many elements to move)"}),
        top("table_insert_with_length_metamethod",
            "table.insert(setmetatable({}, { __len = function() return math.maxinteger - 1 end }), 1, true)",
            {"runtime error: [string \"script.lua\"]:1: bad argument #2 to 'insert' (too many elements to move)"}),
        top("table_remove_with_length_metamethod",
            "table.remove(setmetatable({}, { __len = function() return math.maxinteger end }), 1)",
            {"runtime error: [string \"script.lua\"]:1: bad argument #2 to 'remove' (too many elements to move)"}),
        top("unpack_too_many", "local n = select('#', table.unpack({}, 1, 1e8))",
            {"runtime error: [string \"script.lua\"]:1: too many results to unpack"}),
        top("top_level_loop", "while true do end", {kTimeout}), top("goto_loop", "::again:: goto again", {kTimeout}),
        top("numeric_for_to_infinity", "for i = 1, math.huge do end", {kTimeout}),
        body("on_file_loop", "repeat until false", {kTimeout}),
        body("tostring_metamethod_loops",
             "return tostring(setmetatable({}, { __tostring = function() while true do end end }))", {kTimeout})),
    [](const auto& info) { return std::string(info.param.name); });

// Once the budget is spent every further instruction raises again, so no
// way of catching the timeout lets a script run on.
INSTANTIATE_TEST_SUITE_P(
    CaughtTimeouts, HostileScript,
    ::testing::Values(
        top("pcall_in_a_loop", "while true do pcall(function() while true do end end) end", {kTimeout}),
        body("pcall_in_a_loop_in_on_file", "while true do pcall(function() while true do end end) end", {kTimeout}),
        top("pcall_of_error_in_a_loop", "while true do pcall(error, 'x') end", {kTimeout}),
        top("nested_pcalls",
            "local function f(depth) while true do if depth < 50 then pcall(f, depth + 1) end end end f(0)",
            {kTimeout}),
        top("retry_after_catching",
            "local function try() local ok = pcall(function() while true do end end) if not ok then return try() end "
            "end try()",
            {kTimeout}),
        top("xpcall_handler_loops",
            "while true do xpcall(function() while true do end end, function(m) while true do end end) end",
            {kTimeout}),
        top("xpcall_handler_retries",
            "local function run() return xpcall(function() while true do end end, function() return run() end) end\n"
            "while true do run() end",
            {kTimeout})),
    [](const auto& info) { return std::string(info.param.name); });

// Error objects that are not strings are reported by type, even when their __tostring loops. Host
// functions reject arguments that are not UTF-8. Tables that contain themselves fail field checks
// without recursing. __len on the answer is ignored, giving "ok 1". A table holding only n is not
// an operation array. Keys 1, 2, 4, ... fail at the first gap, #3. A text held once but referenced
// by 1000 operations still ends in the memory error.
INSTANTIATE_TEST_SUITE_P(
    Answers, HostileScript,
    ::testing::Values(
        body("error_table", "error({})", {"runtime error: (error object is a table value)\nstack traceback:\n"}),
        body("error_nil", "error()", {"runtime error: (error object is a nil value)\nstack traceback:\n"}),
        body("error_looping_tostring", "error(setmetatable({}, { __tostring = function() while true do end end }))",
             {"runtime error: (error object is a table value)\nstack traceback:\n"}),
        body("log_not_utf8", "ferrowin.log('\\xff\\xfe')",
             {"runtime error: [string \"script.lua\"]:2: bad argument #1 to 'log' (不是有效的 UTF-8 文本)"}),
        body("probe_not_utf8", "return ferrowin.probe('/tmp/\\xc0\\xaf')",
             {"runtime error: [string \"script.lua\"]:2: bad argument #1 to 'probe' (不是有效的 UTF-8 文本)"}),
        body("answer_contains_itself", "local t = {} t[1] = t return t", {"操作 #1 缺少字段 op"}),
        body("operation_contains_itself", "local op = { op = 'save' } op.dir = op return { op }",
             {"操作 #1 的字段 dir 必须是字符串或空"}),
        body("length_metamethod_on_answer",
             "return setmetatable({ { op = 'save' } }, { __len = function() return 1e9 end })", {"ok 1"}),
        body("named_length", "return { n = 1e9 }",
             {"on_file 返回值非法：应为操作表数组（如 { op = 'save' }），或 nil/空表表示跳过"}),
        body("sparse_powers_of_two", "local t = {} for k = 0, 62 do t[1 << k] = { op = 'save' } end return t",
             {"操作 #3 不是表"}),
        body("million_distinct_operations", "local t = {} for i = 1, 1e6 do t[i] = { op = 'save' } end return t",
             {kMemory}),
        body("million_shared_operations",
             "local op = { op = 'save' } local t = {} for i = 1, 1e6 do t[i] = op end return t",
             {kMemory, "ok 1000000"}),
        body("hundred_thousand_operations",
             "local op = { op = 'save', name = 'n' } local t = {} for i = 1, 1e5 do t[i] = op end return t",
             {"ok 100000"}),
        body("shared_huge_text",
             "local op = { op = 'save', dir = ('x'):rep(8e6) } local t = {} for i = 1, 1000 do t[i] = op end return t",
             {kMemory}),
        body("dumped_bytes_as_text", "return { { op = 'save', dir = string.dump(function() end) } }",
             {"操作 #1 的字段 dir 不是有效的 UTF-8 文本", "ok 1"})),
    [](const auto& info) { return std::string(info.param.name); });

// A chunk the string library dumped is refused when it comes back as a script.
TEST(HostileScripts, DumpedChunkIsRefusedAsAScript) {
    // The dump is rewritten as two hex digits per byte so it passes the UTF-8 check on dir and
    // survives the trip out of the sandbox.
    const std::string script = inside_on_file(
        "local hex = string.dump(function() end):gsub('.', function(c) return string.format('%02x', c:byte()) end)\n"
        "return { { op = 'save', dir = hex } }");
    const auto result = run_on_file(script, kFile);
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    // The first operation must be a Save whose dir carries the hex text.
    const std::string hex = std::get<Save>(result->at(0)).dir.value();
    std::string chunk;
    // Turns each hex pair back into one byte; the i + 1 < size bound drops a trailing odd digit
    // instead of reading past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        chunk += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // This proves the round trip rebuilt a real dump, so the next step feeds a genuine compiled
    // chunk, not handwritten bytes, back in as a script.
    ASSERT_TRUE(chunk.starts_with("\x1bLua"));
    EXPECT_EQ(outcome(chunk), "syntax error: attempt to load a binary chunk (mode is 't')");
}

// Runtimes on several threads share nothing; a mix of outcomes on each.
TEST(HostileScripts, RuntimesRunConcurrently) {
    // The probe case passes this photo to ferrowin.probe and saves into the camera field of its
    // result.
    const std::string photo = std::string(FERROWIN_CORPUS_DIR) + "/photos/DSCN0010.jpg";
    // Each pair is a script and the prefix its outcome must start with. Together they mix success,
    // a probe, the memory limit, an error object, a validation error, a syntax error and a heavy
    // top level.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {inside_on_file("return { { op = 'convert', format = 'webp', quality = 80 }, { op = 'save' } }"), "ok 2"},
        {inside_on_file(
             fmt::format("local m = ferrowin.probe('{}') return {{ {{ op = 'save', dir = m.camera }} }}", photo)),
         "ok 1"},
        {inside_on_file("local s = ('x'):rep(64 * 1024 * 1024)"), std::string(kMemory)},
        {inside_on_file("error({})"), "runtime error: (error object is a table value)\nstack traceback:\n"},
        {inside_on_file("return { 1 }"), "操作 #1 不是表"},
        {"x = = 1", "syntax error: [string \"script.lua\"]:1: unexpected symbol near '='"},
        {with_on_file("local t = {} for i = 1, 1e5 do t[i] = { i } end"), "ok 0"},
    };
    constexpr int kThreads = 8;
    constexpr int kRuns = 50;
    // Each thread appends only to its own vector, so no locking is needed; the results are checked
    // after every thread has joined.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One timeout per thread, so the hook fires while others run.
            const std::string looped = outcome(inside_on_file("while true do end"));
            if (!looped.starts_with(kTimeout)) failures[t].push_back(looped);
            for (int run = 0; run < kRuns; ++run) {
                // (t + run) % 7 staggers the cases, so threads run different scripts at the same
                // moment; e.g. thread 3 starts with the error({}) case.
                const auto& [script, expected] = cases[(t + run) % cases.size()];
                const std::string result = outcome(script);
                if (!result.starts_with(expected)) failures[t].push_back(result);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Only the first failure per thread is printed. front() is evaluated only when the expectation
    // fails, which means the list is non-empty.
    for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

}  // namespace
}  // namespace ferrowin::core
