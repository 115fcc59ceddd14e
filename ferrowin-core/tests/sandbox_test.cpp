// Building the sandbox: libraries, removed globals, limits, loading and the
// error texts of a script that cannot be accepted.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/script.hpp"

namespace ferrowin::core {
namespace {

// Runtime-error texts carry this separator and then a traceback; the tests compare only up to and
// including it, so the frames listed below it are never pinned.
constexpr std::string_view kTraceback = "\nstack traceback:\n";

// validate_script builds the runtime and hands back its error unchanged.
std::string build_error(std::string_view script) {
    // A successful build yields a value that tests as true, and the error otherwise; the success
    // value itself is checked separately in ValidateScriptReturnsTheTextOrTheBuildError.
    auto runtime = validate_script(script);
    // Success collapses to the fixed word "ok", so one string column in a case table can state
    // either outcome.
    if (runtime) return "ok";
    return fmt::format("{:#}", runtime.error());
}

// One script with the whole text it must produce. name becomes the gtest parameter name through
// the lambda closing the instantiation, so each name must be unique and use only letters, digits
// and underscores.
struct ExactCase {
    const char* name;
    std::string_view script;
    std::string_view expected;  // "ok" or the whole error text
};

class ExactOutcome : public ::testing::TestWithParam<ExactCase> {};

// Whole-text equality: any extra prefix, suffix or traceback would fail these cases.
TEST_P(ExactOutcome, BuildGivesTheText) { EXPECT_EQ(build_error(GetParam().script), GetParam().expected); }

// on_file must be a global holding a function after the top level has run: a string, a table, even
// a callable table, a definition in a branch not taken and a local all fail, while a library
// function such as print passes and values returned by the chunk are ignored. Syntax errors name
// the chunk "script.lua" and the line, for example 4 where the unclosed table meets end. The
// expected text shows a binary chunk is refused because loading is text-only. A 100 MiB string is
// past the memory cap, yet the same failure caught by pcall is only a value and the build
// succeeds.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, ExactOutcome,
    ::testing::Values(
        ExactCase{"empty", "", "脚本缺少全局函数 on_file"},
        ExactCase{"only_comments", "-- nothing here\n", "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_string", "on_file = 'function'", "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_table", "on_file = {}", "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_callable_table", "on_file = setmetatable({}, {__call = function() end})",
                  "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_in_dead_branch", "if false then function on_file() end end", "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_local", "local function on_file() end", "脚本缺少全局函数 on_file"},
        ExactCase{"on_file_function", "function on_file(file) return nil end", "ok"},
        ExactCase{"on_file_library_function", "on_file = print", "ok"},
        ExactCase{"chunk_result_ignored", "function on_file() end return 1, 2, 3", "ok"},
        ExactCase{"syntax", "x = = 1", "syntax error: [string \"script.lua\"]:1: unexpected symbol near '='"},
        ExactCase{"syntax_line", "function on_file()\n\n  return {\nend",
                  "syntax error: [string \"script.lua\"]:4: unexpected symbol near 'end'"},
        ExactCase{"precompiled", "\x1bLua\x54\x00\x19\x93\r\n\x1a\n",
                  "syntax error: attempt to load a binary chunk (mode is 't')"},
        ExactCase{"hundred_megabytes", "local s = string.rep('x', 100 * 1024 * 1024)",
                  "memory error: not enough memory"},
        ExactCase{"caught_memory_error",
                  "local ok, e = pcall(string.rep, 'x', 100 * 1024 * 1024)\n"
                  "assert(not ok and e == 'not enough memory')\nfunction on_file() end",
                  "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

// message is the text that follows "runtime error: ", before the traceback separator.
struct RuntimeErrorCase {
    const char* name;
    std::string_view script;
    std::string_view message;  // what follows "runtime error: ", up to the traceback
};

class RuntimeErrorOutcome : public ::testing::TestWithParam<RuntimeErrorCase> {};

// Example: error('plain', 0) must give an error starting "runtime error: plain\nstack
// traceback:\n".
TEST_P(RuntimeErrorOutcome, GivesTheMessageAndATraceback) {
    const std::string error = build_error(GetParam().script);
    const std::string expected = fmt::format("runtime error: {}{}", GetParam().message, kTraceback);
    // If the error is shorter than the expected prefix, substr returns all of it and the
    // comparison fails; the streamed text shows the full error on failure.
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
}

// Every library that is not opened and every removed global fails the way
// a nil value does.
INSTANTIATE_TEST_SUITE_P(
    Sandbox, RuntimeErrorOutcome,
    ::testing::Values(
        RuntimeErrorCase{"error_text", "error('boom')", "[string \"script.lua\"]:1: boom"},
        RuntimeErrorCase{"error_level_0", "error('plain', 0)", "plain"},
        RuntimeErrorCase{"error_table", "error({})", "(error object is a table value)"},
        RuntimeErrorCase{"error_nil", "error(nil)", "(error object is a nil value)"},
        RuntimeErrorCase{"error_number", "error(42)", "42"},
        RuntimeErrorCase{"error_boolean", "error(true)", "(error object is a boolean value)"},
        RuntimeErrorCase{"error_with_tostring", "error(setmetatable({}, {__tostring = function() return 'x' end}))",
                         "(error object is a table value)"},
        RuntimeErrorCase{"io", "io.open('/etc/passwd')",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'io')"},
        RuntimeErrorCase{"os", "os.execute('true')",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'os')"},
        RuntimeErrorCase{"os_time", "local t = os.time()",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'os')"},
        RuntimeErrorCase{"require", "require('os')",
                         "[string \"script.lua\"]:1: attempt to call a nil value (global 'require')"},
        RuntimeErrorCase{"load", "load('x = 1')()",
                         "[string \"script.lua\"]:1: attempt to call a nil value (global 'load')"},
        RuntimeErrorCase{"loadstring", "loadstring('x = 1')",
                         "[string \"script.lua\"]:1: attempt to call a nil value (global 'loadstring')"},
        RuntimeErrorCase{"dofile", "dofile('/etc/passwd')",
                         "[string \"script.lua\"]:1: attempt to call a nil value (global 'dofile')"},
        RuntimeErrorCase{"loadfile", "loadfile('/etc/passwd')",
                         "[string \"script.lua\"]:1: attempt to call a nil value (global 'loadfile')"},
        RuntimeErrorCase{"package", "package.loadlib('libc.so.6', 'system')",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'package')"},
        RuntimeErrorCase{"coroutine", "coroutine.create(print)",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'coroutine')"},
        RuntimeErrorCase{"debug", "debug.getregistry()",
                         "[string \"script.lua\"]:1: attempt to index a nil value (global 'debug')"},
        RuntimeErrorCase{"gc", "gc()", "[string \"script.lua\"]:1: attempt to call a nil value (global 'gc')"},
        RuntimeErrorCase{"top_level_loop", "while true do end", "脚本执行超时（指令数超限）"}),
    [](const auto& info) { return std::string(info.param.name); });

// Removed names must read as nil, the kept base functions must still be functions, and the string,
// math, utf8 and table libraries plus the ferrowin table must work.
TEST(Sandbox, OpensOnlyTheFiveLibrariesAndKeepsTheRestOfTheBaseLibrary) {
    // Each assert passes the global's name as its message, so a failing check names it in the
    // build error. table.move copies 7 and 8 into positions 2 and 3 of a new table, so unpacking
    // starts with the empty position 1 and yields nil. xpcall runs error('x', 0), which raises
    // plain 'x', and select(2, ...) picks the handler's 'handled x'.
    const std::string_view script = R"(
        for _, name in ipairs({'load', 'loadstring', 'dofile', 'loadfile', 'require', 'os', 'io',
                               'package', 'coroutine', 'debug', 'gc'}) do
            assert(_G[name] == nil, name)
        end
        for _, name in ipairs({'pairs', 'ipairs', 'pcall', 'xpcall', 'error', 'tostring', 'tonumber', 'type',
                               'select', 'setmetatable', 'getmetatable', 'rawget', 'rawset', 'rawlen',
                               'rawequal', 'next', 'assert', 'collectgarbage', 'print'}) do
            assert(type(_G[name]) == 'function', name)
        end
        assert(string.format('%04d/%02d', 2021, 7) == '2021/07')
        assert(('a,b'):find(',') == 2 and ('abc'):upper() == 'ABC' and ('x'):rep(3, '-') == 'x-x-x')
        assert(math.floor(2.5) == 2 and math.max(1, 9) == 9 and math.type(1) == 'integer')
        assert(utf8.char(20013, 25991) == '中文' and utf8.len('中文') == 2)
        local t = {3, 1, 2}
        table.sort(t)
        table.insert(t, 4)
        table.insert(t, 1, 0)
        assert(table.concat(t, ',') == '0,1,2,3,4' and table.remove(t, 1) == 0 and table.remove(t) == 4)
        assert(table.unpack(table.move({7, 8}, 1, 2, 2, {})) == nil)
        assert(select(2, xpcall(error, function(m) return 'handled ' .. m end, 'x', 0)) == 'handled x')
        assert(setmetatable({}, {__index = function() return 5 end}).anything == 5)
        assert(type(ferrowin) == 'table' and type(ferrowin.probe) == 'function'
               and type(ferrowin.log) == 'function' and type(ferrowin.now) == 'function')
        function on_file() end
    )";
    // Any failed assert or missing library would turn this into a runtime error instead of "ok".
    EXPECT_EQ(build_error(script), "ok");
}

TEST(Sandbox, ValidateScriptReturnsTheTextOrTheBuildError) {
    // The non-ASCII comment checks that the text comes back byte for byte.
    const std::string script = "function on_file(file) return nil end -- 中文";
    const auto valid = validate_script(script);
    ASSERT_TRUE(valid.has_value());
    // On success the value is the script text itself.
    EXPECT_EQ(*valid, script);

    // A number in on_file fails like every other non-function value.
    const auto invalid = validate_script("on_file = 1");
    ASSERT_FALSE(invalid.has_value());
    // The error is formatted with "{:#}" here too, matching the form build_error uses.
    EXPECT_EQ(fmt::format("{:#}", invalid.error()), "脚本缺少全局函数 on_file");
}

TEST(Sandbox, TopLevelRunsAtEveryBuildWithFreshGlobals) {
    // The assert fails if counter survives from an earlier build, so passing twice shows each
    // build runs the top level in a new state.
    const std::string_view script = "assert(counter == nil) counter = 1 function on_file() end";
    EXPECT_EQ(build_error(script), "ok");
    EXPECT_EQ(build_error(script), "ok");
}

TEST(Sandbox, MemoryCapCountsWhatTheStateHolds) {
    // Two live strings of 12 MiB fit under the 32 MiB cap, three do not.
    const std::string_view two = "local a = string.rep('x', 12 * 1024 * 1024) local b = a .. 'y' ";
    // a and b are two strings of roughly 12 MiB each, about 24 MiB in all, so the state stays
    // under the cap.
    EXPECT_EQ(build_error(fmt::format("{} function on_file() end", two)), "ok");
    // c adds a third string of about 12 MiB while a and b are still live, about 36 MiB, past the
    // 32 MiB cap.
    EXPECT_EQ(build_error(fmt::format("{} local c = a .. 'z'", two)), "memory error: not enough memory");
    // Garbage is collected, so repeated allocation below the cap works.
    EXPECT_EQ(build_error("for i = 1, 8 do local s = string.rep('x', 10 * 1024 * 1024) end function on_file() end"),
              "ok");
}

}  // namespace
}  // namespace ferrowin::core
