// Work a script starts inside library functions counts against the same
// instruction budget as its Lua code: pattern searches that would backtrack
// for hours and table functions over lying lengths end with the timeout, both
// while a script is validated and while it handles a file, and ordinary uses
// keep their results.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/script.hpp"

namespace ferrowin::core {
namespace {

// A fixed file description passed to every on_file run; none of the cases reads it.
const FileInfo kFile{"/in/a.jpg", "a.jpg", "a", "jpg", 1};

// Only the start is fixed: the runtime error with the timeout message, then the first traceback
// line, whose details vary.
constexpr std::string_view kTimeout = "runtime error: 脚本执行超时（指令数超限）\nstack traceback:\n";

// Runs the code at the top level while the script is validated. The empty on_file appended after
// it gives validation a handler to find. The result is "ok" or the error formatted with {:#}.
std::string validation_outcome(const std::string& top_level) {
    const auto result = validate_script(top_level + "\nfunction on_file() end\n");
    return result ? "ok" : fmt::format("{:#}", result.error());
}

// Runs the same code as the body of on_file while a file is handled, so both paths share the
// budget check.
std::string on_file_outcome(const std::string& body) {
    const auto result = run_on_file(fmt::format("function on_file(file)\n{}\nend\n", body), kFile);
    return result ? "ok" : fmt::format("{:#}", result.error());
}

// One named snippet together with the outcome prefix it must produce on both paths.
struct BoundCase {
    const char* name;
    std::string code;           // run at the top level and again inside on_file
    std::string_view expected;  // the start of the outcome
};

class LibraryBound : public ::testing::TestWithParam<BoundCase> {};

// The same prefix is required from validation and from handling a file, so neither path can escape
// the budget or report the timeout differently. Answers cases expect plain "ok".
TEST_P(LibraryBound, EndsAlikeInValidationAndOnFile) {
    const std::string validated = validation_outcome(GetParam().code);
    EXPECT_TRUE(validated.starts_with(GetParam().expected)) << validated;
    const std::string handled = on_file_outcome(GetParam().code);
    EXPECT_TRUE(handled.starts_with(GetParam().expected)) << handled;
}

// Lengths a __len can claim while the accessors are C functions that run no
// instruction: rawlen answers a number for every index, rawequal takes every write.
constexpr std::string_view kLyingTable =
    "local function lying(n) return setmetatable({}, { __len = function() return n end, __index = rawlen,\n"
    "  __newindex = rawequal }) end\n";

// The Timeouts cases are lazy or nested repetitions, back-references and %b over long strings.
// They also include timeouts caught by pcall in a loop, an xpcall handler that loops forever, and
// table functions over tables whose __len claims huge lengths served by C accessors. The
// length-changing cases finish with "ok" because each function reads the length once. The last
// three show that Lua instructions and library work draw on one budget: the loop alone and the
// pattern alone finish, but together they time out.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, LibraryBound,
    ::testing::Values(
        BoundCase{"find_nested_repetitions", "string.find(string.rep('a', 40), 'a*a*a*a*a*a*a*a*b')", kTimeout},
        BoundCase{"find_lazy_repetitions", "(\"a\"):rep(1e5):find('.-.-.-.-.-.-b')", kTimeout},
        BoundCase{"match_captures", "string.match(string.rep('a', 1e5), '(.-)(.-)(.-)b')", kTimeout},
        BoundCase{"gmatch", "for m in string.gmatch(string.rep('a', 1e5), '.-.-.-b') do end", kTimeout},
        BoundCase{"gmatch_with_init", "for m in string.gmatch(string.rep('a', 1e5), '.-.-.-b', -5e4) do end", kTimeout},
        BoundCase{"gsub", "string.gsub(string.rep('a', 1e5), '.-.-.-b', '')", kTimeout},
        BoundCase{"gsub_with_function", "string.gsub(string.rep('a', 1e5), '(.-)(.-)b', function() end)", kTimeout},
        BoundCase{"balance_over_and_over", "string.gsub(string.rep('(', 1e5), '%b()', '')", kTimeout},
        BoundCase{"back_references", "string.find(string.rep('a', 1e5), '(.*)%1%1b')", kTimeout},
        BoundCase{"caught_and_retried", "while true do pcall(string.find, string.rep('a', 1e5), '.-.-.-b') end",
                  kTimeout},
        BoundCase{"xpcall_handler_after_a_pattern",
                  "xpcall(string.find, function() while true do end end, string.rep('a', 1e5), '.-.-.-b')", kTimeout},
        BoundCase{"sort_lying_length", fmt::format("{}table.sort(lying(2^31 - 2), rawequal)", kLyingTable), kTimeout},
        BoundCase{"sort_lying_length_within_the_estimate", fmt::format("{}table.sort(lying(2e6))", kLyingTable),
                  kTimeout},
        BoundCase{"sort_length_changing_between_reads",
                  "local calls = 0\n"
                  "local t = setmetatable({}, { __len = function() calls = calls + 1\n"
                  "  return calls == 1 and 2 or 2^31 - 2 end, __index = rawlen, __newindex = rawequal })\n"
                  "table.sort(t, rawequal) assert(calls == 1)",
                  "ok"},
        BoundCase{"concat_through_a_c_index", "table.concat(setmetatable({}, { __index = table.concat }), '', 1, 1e15)",
                  kTimeout},
        BoundCase{"insert_length_changing_between_reads",
                  "local calls = 0\n"
                  "local t = setmetatable({}, { __len = function() calls = calls + 1\n"
                  "  return calls == 1 and 1 or math.maxinteger - 1 end })\n"
                  "table.insert(t, 1, true) assert(t[1] == true and calls == 1)",
                  "ok"},
        BoundCase{"remove_length_changing_between_reads",
                  "local calls = 0\n"
                  "local t = setmetatable({ 'x' }, { __len = function() calls = calls + 1\n"
                  "  return calls == 1 and 1 or math.maxinteger end })\n"
                  "assert(table.remove(t, 1) == 'x' and calls == 1)",
                  "ok"},
        // Neither half alone spends the budget; together they do.
        BoundCase{"loop_alone", "for i = 1, 4e7 do end", "ok"},
        BoundCase{"pattern_alone", "assert(not string.find(string.rep('a', 6000), '.-b'))", "ok"},
        BoundCase{"loop_then_pattern", "for i = 1, 4e7 do end string.find(string.rep('a', 6000), '.-b')", kTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

// The table functions keep their answers over tables with metamethods, which
// now reach them through a view.
INSTANTIATE_TEST_SUITE_P(
    Answers, LibraryBound,
    ::testing::Values(
        BoundCase{"sort_plain", "local t = { 3, 1, 2 } table.sort(t) assert(table.concat(t, ',') == '1,2,3')", "ok"},
        BoundCase{"sort_with_metatable",
                  "local t = setmetatable({ 'b', 'c', 'a' }, {}) table.sort(t, function(a, b) return a > b end)\n"
                  "assert(table.concat(t) == 'cba' and rawget(t, 1) == 'c')",
                  "ok"},
        BoundCase{"sort_through_proxy",
                  "local data = { 5, 4, 3, 2, 1 }\n"
                  "local t = setmetatable({}, { __len = function() return #data end,\n"
                  "  __index = function(_, k) return data[k] end, __newindex = function(_, k, v) data[k] = v end })\n"
                  "table.sort(t) assert(table.concat(data, ',') == '1,2,3,4,5' and next(t) == nil)",
                  "ok"},
        BoundCase{"concat_through_index",
                  "local t = setmetatable({}, { __index = function(_, k) return 'x' .. k end,\n"
                  "  __len = function() return 3 end })\n"
                  "assert(table.concat(t, '-') == 'x1-x2-x3' and table.concat(t, '', 2, 3) == 'x2x3')",
                  "ok"},
        BoundCase{
            "insert_and_remove_with_newindex",
            "local log = {}\n"
            "local t = setmetatable({}, { __newindex = function(t, k, v) log[#log + 1] = k rawset(t, k, v) end })\n"
            "table.insert(t, 'a') table.insert(t, 1, 'b') assert(table.remove(t) == 'a')\n"
            "assert(t[1] == 'b' and #t == 1 and table.concat(log, ',') == '1,2')",
            "ok"},
        BoundCase{"patterns_on_file_names",
                  "local stem, ext = ('IMG_2024.JPG'):match('^(.-)%.(%a+)$')\n"
                  "assert(stem == 'IMG_2024' and ext == 'JPG')\n"
                  "assert(('a b c'):gsub(' ', '_') == 'a_b_c' and ('photo.webp'):find('.webp', 1, true) == 6)",
                  "ok"},
        BoundCase{"pattern_error_text",
                  "local ok, e = pcall(string.find, 'a', '[a') assert(e == \"malformed pattern (missing ']')\", e)",
                  "ok"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrowin::core
