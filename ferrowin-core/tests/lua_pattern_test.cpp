// The sandbox's pattern functions against the stock string library: a table
// of calls and a seeded stream of generated patterns run through both, which
// must agree on every result, capture, position and error text. Then the
// matcher's own step count.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "script/lua_state.hpp"
#include "script/sandbox.hpp"
#include "script/lua_pattern.hpp"
#include "script/script_budget.hpp"

namespace ferrowin::core {
namespace {

// Loaded into both states: `outcome` renders what a call returned or raised,
// with the types of numbers, so that 1 and 1.0 differ.
constexpr std::string_view kPrelude = R"lua(
local function show(...)
  local out = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    if math.type(v) then out[#out + 1] = math.type(v) .. ' ' .. tostring(v)
    elseif type(v) == 'string' then out[#out + 1] = string.format('%q', v)
    else out[#out + 1] = tostring(v) end
  end
  return table.concat(out, ', ')
end
function outcome(f, ...)
  local r = table.pack(pcall(f, ...))
  return show(table.unpack(r, 1, r.n))
end
-- Every iteration of a gmatch, at most 100.
function collect(s, p, init)
  local it, out = string.gmatch(s, p, init), {}
  for _ = 1, 100 do
    local r = table.pack(it())
    if r[1] == nil then break end
    out[#out + 1] = show(table.unpack(r, 1, r.n))
  end
  return table.concat(out, ' | ')
end
ALL = ''
for b = 0, 255 do ALL = ALL .. string.char(b) end
)lua";

// Reads the top value as text and always pops it; lua_tolstring also turns a number into text,
// while nil or any other type becomes "(not a string)", which is what a chunk returning nothing
// yields.
std::string pop_text(lua_State* state) {
    std::size_t length = 0;
    const char* text = lua_tolstring(state, -1, &length);
    std::string result = text != nullptr ? std::string(text, length) : std::string("(not a string)");
    lua_pop(state, 1);
    return result;
}

// Runs `chunk` and answers the string it returns, or its error.
std::string run_chunk(lua_State* state, std::string_view chunk) {
    // Mode "t" loads only source text, and the chunk name "case" appears in messages from both
    // states alike. Load and runtime failures get different prefixes, so a syntax mistake in a
    // case reads differently from an error the call raised.
    if (luaL_loadbufferx(state, chunk.data(), chunk.size(), "case", "t") != LUA_OK) return "load: " + pop_text(state);
    // One result is requested: a chunk that returns nothing gets nil, and any extra results are
    // dropped.
    if (lua_pcall(state, 0, 1, 0) != LUA_OK) return "error: " + pop_text(state);
    return pop_text(state);
}

// A plain interpreter with the stock libraries, and the sandbox, side by side.
class PatternDifferential : public ::testing::Test {
protected:
    // The stock state gets every standard library, and the sandbox is built from a script that
    // only defines an empty on_file. The prelude must run in both and return nothing; a raised
    // error would come back as "error: ..." and fail the assertion.
    void SetUp() override {
        stock_ = luaL_newstate();
        // A fatal failure here ends SetUp, gtest then skips the test body, and TearDown still
        // runs, which is why it checks stock_ for null.
        ASSERT_NE(stock_, nullptr);
        luaL_openlibs(stock_);
        auto runtime = build_script_runtime("function on_file() end");
        ASSERT_TRUE(runtime.has_value()) << fmt::format("{:#}", runtime.error());
        sandbox_ = std::move(*runtime);
        ASSERT_EQ(run_chunk(stock_, kPrelude), "(not a string)");
        ASSERT_EQ(run_chunk(sandbox(), kPrelude), "(not a string)");
    }
    void TearDown() override {
        if (stock_ != nullptr) lua_close(stock_);
    }

    lua_State* sandbox() { return sandbox_.state.get(); }

    // The same call in both; each case starts with a full budget.
    void expect_same(std::string_view call) {
        // Wrapping the call in a function lets outcome's pcall catch a raised error and render it
        // like results, so string.find('hello', 'l+') becomes "true, integer 3, integer 4" and an
        // error becomes "false" plus the quoted message.
        const std::string chunk = fmt::format("return outcome(function() return {} end)", call);
        // budget_left yields an assignable slot; refilling it before each case keeps a costly
        // earlier case from using up the budget of a later one.
        budget_left(sandbox()) = kInstructionBudget;
        // The stock interpreter's rendering is the reference, and the sandbox must reproduce it
        // byte for byte.
        const std::string expected = run_chunk(stock_, chunk);
        EXPECT_EQ(run_chunk(sandbox(), chunk), expected) << call;
    }

    // The same function on arguments set as globals, free of Lua quoting.
    void expect_same(std::string_view function, std::string_view subject, std::string_view pattern,
                     std::string_view rest = "") {
        // Setting subject and pattern as globals S and P avoids escaping arbitrary bytes into Lua
        // source, and lua_pushlstring keeps embedded zero bytes; both states get identical values
        // before each call.
        for (lua_State* state : {stock_, sandbox()}) {
            lua_pushlstring(state, subject.data(), subject.size());
            lua_setglobal(state, "S");
            lua_pushlstring(state, pattern.data(), pattern.size());
            lua_setglobal(state, "P");
        }
        // rest is pasted verbatim after P, so ", 2" yields "string.match(S, P, 2)", and an empty
        // rest passes only the two globals.
        const std::string call = fmt::format("{}(S, P{})", function, rest);
        budget_left(sandbox()) = kInstructionBudget;
        const std::string chunk = fmt::format("return outcome(function() return {} end)", call);
        const std::string expected = run_chunk(stock_, chunk);
        // PrintToString quotes subject and pattern, so leading or trailing spaces in a generated
        // case stay visible in the failure message.
        EXPECT_EQ(run_chunk(sandbox(), chunk), expected)
            << function << " subject " << testing::PrintToString(std::string(subject)) << " pattern "
            << testing::PrintToString(std::string(pattern)) << rest;
    }

    lua_State* stock_ = nullptr;
    ScriptRuntime sandbox_;
};

TEST_F(PatternDifferential, TableOfCalls) {
    // Each entry is Lua source run through both states, grouped as find, match, gmatch through
    // collect, gsub, and pattern errors. A C++ "\\0" reaches Lua as the escape \0, so those
    // subjects hold real zero bytes. The entries cover init values of 0, negative, past the end
    // and math.mininteger, numbers given where strings are expected, wrong or missing arguments,
    // and near the end long repeated patterns with 31 to 33 captures or around 200 optional items.
    // Results and error texts must both match.
    const std::vector<std::string_view> calls = {
        // find: positions, init, plain searches
        "string.find('hello world', 'o w')",
        "string.find('hello', 'l+')",
        "string.find('hello', 'l', 4)",
        "string.find('hello', 'l', -2)",
        "string.find('hello', 'l', -10)",
        "string.find('hello', 'l', 0)",
        "string.find('hello', '', 6)",
        "string.find('hello', '', 7)",
        "string.find('hello', '', 100)",
        "string.find('hello', 'o', math.mininteger)",
        "string.find('hello', 'h', math.maxinteger)",
        "string.find('a.b', '.', 1, true)",
        "string.find('a.b', '%.')",
        "string.find('a+b', '+', 1, true)",
        "string.find('abc', 'b', 1, false)",
        "string.find('abc', 'b', 1, nil)",
        "string.find('x)', 'x)')",
        "string.find('x]', 'x]')",
        "string.find('', '')",
        "string.find('', 'a*')",
        "string.find('', '', 2)",
        "string.find('abc', '^b')",
        "string.find('abc', '^a')",
        "string.find('abc', 'c$')",
        "string.find('abc', 'b$')",
        "string.find('a$c', '$c')",
        "string.find('a^c', 'a^')",
        "string.find('abc', '^$')",
        "string.find('', '^$')",
        "string.find('aXb', '^', 2)",
        "string.find('key = value', '(%w+)%s*=%s*(%w+)')",
        "string.find('hello', '()ll()')",
        "string.find(12345, 34)",
        "string.find(12345, 3.0)",
        "string.find('abc', 'b', '2')",
        "string.find('abc', 'b', 1.5)",
        "string.find()",
        "string.find('abc')",
        "string.find('abc', {})",
        "('hello'):find('l')",
        "string.find('日本語.jpg', '%.jpe?g$')",
        "string.find('a\\0b', '%z')",
        "string.find('a\\0b', '\\0')",
        "string.find('a\\0b', '[\\0]')",
        "string.find('a\\0b', '%Z+')",
        "string.find('a\\0b.c', '.c', 1, true)",
        "string.find('a\\0b', 'b', -1)",
        "string.find(('ab'):rep(20) .. 'c', ('ab'):rep(10) .. 'c', 1, true)",
        // match
        "string.match('hello', '(h)(e)')",
        "string.match('  trim me  ', '^%s*(.-)%s*$')",
        "string.match('2024-01-02', '(%d+)-(%d+)-(%d+)')",
        "string.match('hello', 'l+', 4)",
        "string.match('abc', '()', 4)",
        "string.match('abc', '()', 5)",
        "string.match('abc', 'x')",
        "string.match('照片_2024.JPG', '^(.-)%.(%a+)$')",
        "string.match('a\\0b\\0', '(.-)%z')",
        "string.match('[[x]]', '%[(%b[])%]')",
        "string.match('f(a(b)c)d', '%b()')",
        "string.match('f(a(b c)d', '%b()')",
        "string.match('\"a\" \"b\"', '%b\"\"')",
        "string.match('x', '%bxx')",
        "string.match('THE (quick) fox', '%f[%a]%a+')",
        "string.match('THE (quick) fox', '%f[%l]%a+')",
        "string.match('hello', '%f[%z]')",
        "string.match('hello', '()%f[%z]')",
        "string.match('', '%f[%z]')",
        "string.match('ab', '%f[^%z]()')",
        "string.match('a1 b2', '%f[%w]%w+', 3)",
        "string.match('say \"hi\" now', '([\"\\'])(.-)%1')",
        "string.match('aa', '(a)%1')",
        "string.match('ab', '(a)%1')",
        "string.match('aa', '()%1')",
        "string.match('abab', '((a)(b))%1')",
        "string.match('abc', '((a)(b)(c))')",
        "string.match('abc', '(a(b(c)))()')",
        "string.match('aaa', 'a-b')",
        "string.match('aaab', 'a-b')",
        "string.match('aaab', 'a*')",
        "string.match('aaab', 'a+b')",
        "string.match('b', 'a+b')",
        "string.match('ab', 'a?b')",
        "string.match('b', 'a?b')",
        "string.match('aab', 'a?ab')",
        "string.match('xyz', '.-')",
        "string.match('xyz', '.-$')",
        "string.match('a.b.c', '^(.-)%.')",
        "string.match('a.b.c', '^(.*)%.')",
        "string.match('a+b', 'a%+b')",
        "string.match('a%b', 'a%%b')",
        "string.match('a-b', '[a-]+')",
        "string.match('-ab', '[-a]+')",
        "string.match('a]b', '[]]')",
        "string.match('a]b', '[^]]+')",
        "string.match('x]', '[%]]')",
        "string.match('hello_42', '[%a_]+')",
        "string.match('ab12', '[a-z%d]+')",
        "string.match('abc-z', '[%a-z]+')",
        "string.match('^^a', '[%^]+')",
        "string.match('a^b', '[b^]+')",
        "string.match('abc', '[^a-b]')",
        "string.match('ABC', '[^%u]')",
        "string.match('z', '[z-a]')",
        "string.match('\\255\\128', '[\\128-\\255]+')",
        "string.match('\\200', '.')",
        "string.match('a', '%Q')",
        "string.match('q', '%q')",
        "string.match('z', '%z')",
        "string.match('.', '%.')",
        // gmatch, with the init argument of 5.4 and empty matches
        "collect('hello world from lua', '%a+')",
        "collect('k=v, a=b', '(%w+)=(%w+)')",
        "collect('abc', '')",
        "collect('abc', 'a*')",
        "collect('aaa', 'a-')",
        "collect('abc', '.', 2)",
        "collect('abc', '.', -1)",
        "collect('abc', '.', 10)",
        "collect('abc', '.', 4)",
        "collect('abc', '.', 0)",
        "collect('^a^a', '^a')",
        "collect('abc', '()')",
        "collect('a', '(')",
        "collect('ab', '%')",
        "collect('a,b,,c', '([^,]*)')",
        "collect('one two', '%f[%w]()%w+()')",
        "collect(123, 2)",
        "collect('x')",
        // gsub: replacement strings, tables, functions, the count
        "string.gsub('hello world', 'o', '0')",
        "string.gsub('hello', '', '-')",
        "string.gsub('abc', '%w', '%0%0')",
        "string.gsub('abc', '(%w)', '%1-')",
        "string.gsub('hello world', '(%w+)', '<%1>')",
        "string.gsub('abc', 'b', '%%')",
        "string.gsub('abc', 'b', '%2')",
        "string.gsub('abc', '(b)', '%2')",
        "string.gsub('abc', 'b', '%x')",
        "string.gsub('abc', 'b', '%')",
        "string.gsub('abc', 'b', 'x%')",
        "string.gsub('abc', 'b', '%1')",
        "string.gsub('abc', '()b', '%1')",
        "string.gsub('abc', '()b()', '%2%1')",
        "string.gsub('abc', 'b', 7)",
        "string.gsub('abc', 'b', 7.5)",
        "string.gsub('abc', '.', {a = 1, c = 'C'})",
        "string.gsub('abc', '.', {b = true})",
        "string.gsub('abc', '.', {b = false})",
        "string.gsub('abc', '(.)(.)', {a = 'A'})",
        "string.gsub('abc', '()', {})",
        "string.gsub('abc', '%w', function(c) return c:upper() .. '!' end)",
        "string.gsub('abc', '%w', function() return nil end)",
        "string.gsub('abc', '%w', function() return 5 end)",
        "string.gsub('abc', '%w', function() return {} end)",
        "string.gsub('abc', '(a)(b)', function(...) "
        "return select('#', ...) end)",
        "string.gsub('abc', '()', function(p) return '[' .. p .. ']' end)",
        "string.gsub('aaa', 'a', 'b', 2)",
        "string.gsub('aaa', 'a', 'b', 0)",
        "string.gsub('aaa', 'a', 'b', -1)",
        "string.gsub('aaa', 'a', 'b', 2.0)",
        "string.gsub('aaa', 'a', 'b', 2.5)",
        "string.gsub('aaa', 'a', 'b', '1')",
        "string.gsub('aaa', '^a', 'b')",
        "string.gsub('aaa', '^', 'b')",
        "string.gsub('abc', 'x*', '-')",
        "string.gsub('a b', '%s', '')",
        "string.gsub(123, 2, 5)",
        "string.gsub('abc', 'b', nil)",
        "string.gsub('abc', 'b', true)",
        "string.gsub('abc', 'b', 'x', 'y')",
        "string.gsub('a', '(a', 'x')",
        "string.gsub('a', '(a', '%1')",
        "string.gsub('a', '(a', {})",
        "string.gsub('abc', '$', '!')",
        "string.gsub('abc', '.-', '-')",
        "string.gsub('hello world', '%f[%w]%w', string.upper)",
        "string.gsub('x = 1, y = 2', '(%w+) = (%w+)', '%2 = %1')",
        "string.gsub('abc', '', '%0')",
        "string.gsub('', '', 'x')",
        "string.gsub('', 'a', 'x')",
        "string.gsub('a\\0b', '%z', '0')",
        "string.gsub('ab', '.', '%0\\0')",
        // errors of the pattern, raised only where the match reaches them
        "string.find('a', '%')",
        "string.find('a', 'a[')",
        "string.find('b', 'a[')",
        "string.find('a', '[a')",
        "string.find('a', '[%')",
        "string.find('a', '[%]')",
        "string.find('a', '%f')",
        "string.find('a', '%fa')",
        "string.find('a', '%b')",
        "string.find('a', '%ba')",
        "string.find('', '%ba')",
        "string.find('a', '%1')",
        "string.find('a', '%0')",
        "string.find('a', '(a%1)')",
        "string.find('a', '(a)%2')",
        "string.match('a)', 'a)')",
        "string.match('b)', 'a)')",
        "string.find('a', '(a')",
        "string.match('a', '(a')",
        "string.match('a', '(()a')",
        "string.find('a', '[]')",
        "string.find('a', '[^]')",
        "string.match('a', 'b%')",
        "string.match('a', '%f[a')",
        "string.match('ab', 'a%f[b]%')",
        "string.find('a', string.rep('(', 33) .. 'a' .. string.rep(')', 33))",
        "string.find('a', string.rep('()', 32))",
        "string.find('a', string.rep('()', 33))",
        "string.find('a', string.rep('a?', 250))",
        "string.find(string.rep('a', 300), string.rep('a?', 199))",
        "string.find(string.rep('a', 300), string.rep('a?', 200))",
        "string.find(string.rep('a', 300), string.rep('(a)', 31) .. string.rep('a?', 170))",
        "string.find(string.rep('a', 300), string.rep('a-', 5) .. string.rep('a?', 195))",
        "string.find(string.rep('a', 300), string.rep('a-', 5) .. string.rep('a?', 196))",
    };
    // Every entry runs even after a mismatch, so one run reports each differing call by its source
    // text.
    for (std::string_view call : calls) expect_same(call);
}

// The table functions the sandbox wraps answer and fail as the stock ones,
// over plain tables and through the view a metatable gets them.
TEST_F(PatternDifferential, TableFunctions) {
    // Plain tables and tables with an empty metatable are compared side by side. So are non-table
    // arguments, __len returning 1.5 or math.maxinteger, positions beyond the end in insert and
    // remove, a number given as the comparator, and a comparator that always answers true. In each
    // case the sandbox must return the same rendering or raise the same error.
    const std::vector<std::string_view> calls = {
        "table.concat({ 1, 2, 3 }, '-')",
        "table.concat({ 1, {} })",
        "table.concat(setmetatable({ 1, {} }, {}))",
        "table.concat(setmetatable({ 'a', 'b', 'c' }, {}), ',', 2)",
        "table.concat({}, 'x', 1, 0)",
        "table.concat({ 'a' }, {}, 1, 1)",
        "table.concat(setmetatable({}, {}), ',', 'x')",
        "table.concat('abc')",
        "table.concat(setmetatable({}, { __len = function() return 1.5 end }))",
        "table.concat()",
        "(function() local t = { 3, 1, 2 } table.sort(t) return table.concat(t) end)()",
        "(function() local t = setmetatable({ 3, 1, 2 }, {}) table.sort(t, function(a, b) return a > b end)\n"
        "  return table.concat(t) end)()",
        "table.sort({ 1, 'x' })",
        "table.sort(setmetatable({ 1, {} }, {}))",
        "table.sort('abc')",
        "table.sort()",
        "table.sort({ 2, 1 }, 5)",
        "table.sort(setmetatable({ 2, 1 }, {}), 5)",
        "table.sort(setmetatable({}, { __len = function() return math.maxinteger end }))",
        "table.sort(setmetatable({}, { __len = function() return 1.5 end }))",
        "(function() local t = {} for i = 1, 200 do t[i] = i % 7 end table.sort(t, function() return true end) "
        "end)()",
        "(function() local t = {} for i = 1, 200 do t[i] = i % 7 end\n"
        "  table.sort(setmetatable(t, {}), function() return true end) end)()",
        "table.insert({}, 5, 1)",
        "table.insert(setmetatable({}, {}), 5, 1)",
        "table.insert({}, 1, 2, 3)",
        "table.insert(setmetatable({}, {}), 'x', 1)",
        "table.insert('abc', 1)",
        "(function() local t = setmetatable({ 'a' }, {}) table.insert(t, 1, 'b') table.insert(t, 'c')\n"
        "  return table.concat(t) end)()",
        "table.remove({}, 5)",
        "table.remove(setmetatable({}, {}), 5)",
        "table.remove(setmetatable({ 'a' }, {}))",
        "table.remove(setmetatable({ 'a', 'b' }, {}), 1)",
        "table.remove(setmetatable({}, {}), 0)",
    };
    for (std::string_view call : calls) expect_same(call);
}

// Every byte against every class, its complement and both inside a set.
TEST_F(PatternDifferential, ClassesOverAllBytes) {
    // The letters are the classes, their upper-case complements, letters that are not classes (b,
    // q, y and their capitals) and punctuation, 33 in all. The view's size leaves out the
    // terminating zero. Each form deletes every matching byte from ALL, the 256 bytes 0 to 255 in
    // order, so the leftover string and gsub's count show exactly which bytes the form covers. The
    // fourth form mixes the class with a literal and a range inside one set.
    for (char letter : std::string_view("acdglpsuwxzACDGLPSUWXZbqyBQY.%]^-")) {
        for (const std::string& pattern : {fmt::format("%{}", letter), fmt::format("[%{}]", letter),
                                           fmt::format("[^%{}]", letter), fmt::format("[_%{}0-3]", letter)}) {
            expect_same(fmt::format("string.gsub(ALL, '{}', '')", pattern));
        }
    }
}

// Patterns of random items over a small alphabet, so that they often match,
// often fail late and sometimes are malformed.
TEST_F(PatternDifferential, GeneratedPatterns) {
    // Items mix literals, classes, sets, quantifiers, anchors, captures, back-references, %b and
    // %f with broken pieces such as "[", "%", "(a" and a bare "%f". A concatenation can therefore
    // be valid, fail late or be malformed, and quantifiers can land first or after another
    // quantifier, as in "a**".
    const std::vector<std::string_view> items = {
        "a",  "b",  ".", "%a", "%d", "%s", "%W", "[ab]", "[^a]", "[a-c]", "[%d]",   "*",    "+",     "-",
        "?",  "(",  ")", "()", "%1", "%2", "^",  "$",    "%b()", "%f[a]", "%f[%s]", "[",    "%",     "]",
        "(a", "b)", "1", " ",  "%%", "%.", "%(", "[]]",  "%z",   "%bab",  "a*",     "(.-)", "(%a+)", "%f",
    };
    // Subjects draw from the letters, brackets, space and dot that the items use, so many patterns
    // find something to match.
    const std::string_view letters = "ab1() .";
    // A fixed seed repeats the same 3,000 rounds on every run, and std::mt19937's output is fixed
    // by the standard, so a failing round reproduces on any platform.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern;
        // Patterns hold 0 to 6 items and subjects 0 to 9 characters, so empty patterns and empty
        // subjects are drawn as well.
        const int length = static_cast<int>(random() % 7);
        for (int i = 0; i < length; ++i) pattern += items[random() % items.size()];
        std::string subject;
        const int subject_length = static_cast<int>(random() % 10);
        for (int i = 0; i < subject_length; ++i) subject += letters[random() % letters.size()];
        // Each pair goes through four calls: find from the start, match from position 2, gsub
        // wrapping every match in angle brackets, and collect for up to 100 gmatch results.
        expect_same("string.find", subject, pattern);
        expect_same("string.match", subject, pattern, ", 2");
        expect_same("string.gsub", subject, pattern, ", '<%0>'");
        expect_same("collect", subject, pattern);
        // Stops after the first round with a failure, so a systematic difference reports one round
        // instead of thousands.
        if (HasFailure()) break;
    }
}

// The matcher on its own: work beyond the steps it was given stops it.
struct StepCase {
    std::string subject;
    std::string pattern;
    // The budget handed to match, which it counts down as it works.
    std::int64_t steps;
    lua_pattern::Outcome expected;
};

// match takes the remaining steps by reference and counts them down: running out leaves the count
// below zero, and a match leaves some over. The cases cover a match and a miss on a file name, and
// repeated lazy or greedy items that need more than a million steps. They also cover %b over
// 100,000 unclosed brackets, a zero budget that stops even "a" against "a", and a malformed
// pattern.
TEST(LuaPatternSteps, StopsWhenTheStepsRunOut) {
    const std::vector<StepCase> cases = {
        {"photo.jpg", "(.-)%.jpe?g$", 100, lua_pattern::Outcome::Matched},
        {"photo.jpg", "(.-)%.png$", 100, lua_pattern::Outcome::NoMatch},
        {std::string(40, 'a'), "a*a*a*a*a*a*b", 1'000'000, lua_pattern::Outcome::OutOfSteps},
        {std::string(100'000, 'a'), ".-.-.-.-.-.-b", 1'000'000, lua_pattern::Outcome::OutOfSteps},
        {std::string(100'000, '('), "%b()", 1000, lua_pattern::Outcome::OutOfSteps},
        {"a", "a", 0, lua_pattern::Outcome::OutOfSteps},
        {"a", "%", 10, lua_pattern::Outcome::Malformed},
    };
    for (const StepCase& c : cases) {
        lua_pattern::Matcher matcher(c.subject, c.pattern);
        std::int64_t steps = c.steps;
        EXPECT_EQ(matcher.match(0, steps), c.expected) << c.pattern;
        // NoMatch and Malformed leave the count unchecked.
        if (c.expected == lua_pattern::Outcome::OutOfSteps) {
            EXPECT_LT(steps, 0) << c.pattern;
        } else if (c.expected == lua_pattern::Outcome::Matched) {
            EXPECT_GT(steps, 0) << c.pattern;
        }
    }
}

// What a match costs is what it did, not a flat fee: a name costs a few
// dozen steps, a longer subject proportionally more.
TEST(LuaPatternSteps, CostGrowsWithTheWork) {
    // Answers how many of 1,000,000 steps a successful match used, and fails the test if the
    // pattern does not match.
    const auto cost = [](std::string_view subject, std::string_view pattern) {
        lua_pattern::Matcher matcher(subject, pattern);
        std::int64_t steps = 1'000'000;
        EXPECT_EQ(matcher.match(0, steps), lua_pattern::Outcome::Matched);
        return 1'000'000 - steps;
    };
    // Splitting a short file name must cost something, but fewer than 100 steps.
    const std::int64_t name = cost("IMG_0001.JPG", "(.-)%.(%a+)$");
    EXPECT_GT(name, 0);
    EXPECT_LT(name, 100);
    // The subject grows from 12 to 1,004 characters, about 84 times longer. A cost that grows with
    // the work clears 50 times the short cost, while a flat fee per call would not.
    EXPECT_GT(cost(std::string(1000, 'x') + ".JPG", "(.-)%.(%a+)$"), 50 * name);
}

}  // namespace
}  // namespace ferrowin::core
