// The on_file call: the `file` table, the answer's shapes and every message
// of the operation readers.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/script.hpp"
#include "support/engine_test_support.hpp"

namespace ferrowin::core {
namespace {

using imaging::OutputFormat;

// Fixed file description handed to most calls; its fields are path, name, stem, ext and size, in
// the order FileTableHoldsTheFiveFields reads them back as
// "/in/IMG_1.JPG|IMG_1.JPG|IMG_1|jpg|integer|2048|5".
const FileInfo kFile{"/in/IMG_1.JPG", "IMG_1.JPG", "IMG_1", "jpg", 2048};

std::string answering(std::string_view answer) {
    // The answer is a format argument, not part of the format string, so its Lua braces pass
    // through untouched: answering("{}") gives a body of "return {}".
    return fmt::format("function on_file(file)\n  return {}\nend\n", answer);
}

// Folds both outcomes into one comparable string: "ok" for any success, otherwise the error in its
// "{:#}" form, which is the text every message case lists.
std::string error_text(const Result<std::vector<Operation>>& result) {
    return result ? "ok" : fmt::format("{:#}", result.error());
}

// name becomes the gtest parameter name through the lambda closing the instantiation, so each must
// be unique and use only letters, digits and underscores; answer is the Lua expression on_file
// returns.
struct MessageCase {
    const char* name;
    std::string_view answer;
    std::string_view message;
};

// Runs each MessageCase through answering and kFile and compares the exact text, so any change in
// wording, quoting or item numbering of a message must be mirrored in the table below.
class AnswerMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(AnswerMessage, FailsWithTheText) {
    // The doubled backslashes in the UTF-8 cases leave \xff and \xc3 escapes for Lua, so the bad
    // bytes are made inside the script. An op reached only through __index is reported as absent,
    // so item fields are read raw; a nil hole at index 2 is reported as item #2; and
    // numbered_from_one shows items count from 1 with valid earlier items still counted.
    EXPECT_EQ(error_text(run_on_file(answering(GetParam().answer), kFile)), GetParam().message);
}

// Expected for a table with nothing at index 1: a bare operation, only named keys, or a single
// item stored at index 0 or 2, so an item at index 2 alone does not make a list.
constexpr std::string_view kNotArray = "on_file 返回值非法：应为操作表数组（如 { op = 'save' }），或 nil/空表表示跳过";
// Expected for any answer that is neither a table nor nil: string, integer, float, boolean and
// function all give this text.
constexpr std::string_view kWrongType = "on_file 返回值非法：应为操作表数组或 nil";

// The cases set the order of checks per item: table, op present, op a string, op valid UTF-8, op
// exactly convert or save; then format, exactly webp or avif; then quality, an integral number in
// 1..100, so 80.5, '80', true, NaN and math.huge fail as non-integers while 0, 101 and -3.0 fail
// the range and print as integers. Values beyond int64 saturate: 1e300 and 2^63 both show the
// int64 maximum, max_kb = -1e300 the minimum. max_kb may be nil, otherwise a positive integer.
INSTANTIATE_TEST_SUITE_P(
    RunOnFile, AnswerMessage,
    ::testing::Values(
        MessageCase{"bare_operation", "{ op = 'save' }", kNotArray},
        MessageCase{"named_keys_only", "{ n = 1e9 }", kNotArray},
        MessageCase{"index_zero_only", "{ [0] = { op = 'save' } }", kNotArray},
        MessageCase{"index_two_only", "{ [2] = { op = 'save' } }", kNotArray},
        MessageCase{"string", "'save'", kWrongType}, MessageCase{"integer", "42", kWrongType},
        MessageCase{"float", "1.5", kWrongType}, MessageCase{"boolean", "true", kWrongType},
        MessageCase{"function", "print", kWrongType},
        MessageCase{"second_is_string", "{ { op = 'save' }, 'convert' }", "操作 #2 不是表"},
        MessageCase{"second_is_hole", "{ { op = 'save' }, nil, { op = 'save' } }", "操作 #2 不是表"},
        MessageCase{"first_is_number", "{ 1 }", "操作 #1 不是表"},
        MessageCase{"op_missing", "{ {} }", "操作 #1 缺少字段 op"},
        MessageCase{"op_number", "{ { op = 1 } }", "操作 #1 的字段 op 必须是字符串"},
        MessageCase{"op_table", "{ { op = {} } }", "操作 #1 的字段 op 必须是字符串"},
        MessageCase{"op_save_capital", "{ { op = 'Save' } }", "操作 #1 的 op 非法 \"Save\"（仅支持 convert/save）"},
        MessageCase{"op_convert_upper", "{ { op = 'CONVERT', format = 'webp', quality = 80 } }",
                    "操作 #1 的 op 非法 \"CONVERT\"（仅支持 convert/save）"},
        MessageCase{"op_through_index_metamethod", "{ setmetatable({}, { __index = { op = 'save' } }) }",
                    "操作 #1 缺少字段 op"},
        MessageCase{"format_missing", "{ { op = 'convert', quality = 80 } }", "操作 #1 缺少字段 format"},
        MessageCase{"format_number", "{ { op = 'convert', format = 1, quality = 80 } }",
                    "操作 #1 的字段 format 必须是字符串"},
        MessageCase{"format_upper", "{ { op = 'convert', format = 'WEBP', quality = 80 } }",
                    "操作 #1: convert.format 非法 \"WEBP\"（仅支持 webp/avif）"},
        MessageCase{"format_jpeg", "{ { op = 'convert', format = 'jpeg', quality = 80 } }",
                    "操作 #1: convert.format 非法 \"jpeg\"（仅支持 webp/avif）"},
        MessageCase{"quality_missing", "{ { op = 'convert', format = 'webp' } }", "操作 #1 缺少字段 quality"},
        MessageCase{"quality_fraction", "{ { op = 'convert', format = 'webp', quality = 80.5 } }",
                    "操作 #1 的字段 quality 必须是整数"},
        MessageCase{"quality_string", "{ { op = 'convert', format = 'webp', quality = '80' } }",
                    "操作 #1 的字段 quality 必须是整数"},
        MessageCase{"quality_boolean", "{ { op = 'convert', format = 'webp', quality = true } }",
                    "操作 #1 的字段 quality 必须是整数"},
        MessageCase{"quality_nan", "{ { op = 'convert', format = 'webp', quality = 0/0 } }",
                    "操作 #1 的字段 quality 必须是整数"},
        MessageCase{"quality_infinite", "{ { op = 'convert', format = 'webp', quality = math.huge } }",
                    "操作 #1 的字段 quality 必须是整数"},
        MessageCase{"quality_zero", "{ { op = 'convert', format = 'webp', quality = 0 } }",
                    "操作 #1: convert.quality 须为 1..100 的整数，得到 0"},
        MessageCase{"quality_101", "{ { op = 'convert', format = 'webp', quality = 101 } }",
                    "操作 #1: convert.quality 须为 1..100 的整数，得到 101"},
        MessageCase{"quality_negative_float", "{ { op = 'convert', format = 'webp', quality = -3.0 } }",
                    "操作 #1: convert.quality 须为 1..100 的整数，得到 -3"},
        MessageCase{"quality_saturates_high", "{ { op = 'convert', format = 'webp', quality = 1e300 } }",
                    "操作 #1: convert.quality 须为 1..100 的整数，得到 9223372036854775807"},
        MessageCase{"quality_2_to_63", "{ { op = 'convert', format = 'webp', quality = 2^63 } }",
                    "操作 #1: convert.quality 须为 1..100 的整数，得到 9223372036854775807"},
        MessageCase{"max_kb_zero", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = 0 } }",
                    "操作 #1: convert.max_kb 须为正整数，得到 0"},
        MessageCase{"max_kb_negative", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = -5 } }",
                    "操作 #1: convert.max_kb 须为正整数，得到 -5"},
        MessageCase{"max_kb_saturates_low", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = -1e300 } }",
                    "操作 #1: convert.max_kb 须为正整数，得到 -9223372036854775808"},
        MessageCase{"max_kb_string", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = '300' } }",
                    "操作 #1 的字段 max_kb 必须是整数或空"},
        MessageCase{"max_kb_fraction", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = 1.5 } }",
                    "操作 #1 的字段 max_kb 必须是整数或空"},
        MessageCase{"max_kb_false", "{ { op = 'convert', format = 'webp', quality = 80, max_kb = false } }",
                    "操作 #1 的字段 max_kb 必须是整数或空"},
        MessageCase{"dir_number", "{ { op = 'save', dir = 2021 } }", "操作 #1 的字段 dir 必须是字符串或空"},
        MessageCase{"name_table", "{ { op = 'save', name = {} } }", "操作 #1 的字段 name 必须是字符串或空"},
        MessageCase{"dir_not_utf8", "{ { op = 'save', dir = '\\xff' } }", "操作 #1 的字段 dir 不是有效的 UTF-8 文本"},
        MessageCase{"op_not_utf8", "{ { op = 'sa\\xc3' } }", "操作 #1 的字段 op 不是有效的 UTF-8 文本"},
        MessageCase{"numbered_from_one",
                    "{ { op = 'save' }, { op = 'convert', format = 'avif', quality = 50 },"
                    " { op = 'convert', format = 'webp', quality = 101 } }",
                    "操作 #3: convert.quality 须为 1..100 的整数，得到 101"}),
    [](const auto& info) { return std::string(info.param.name); });

// script is a whole chunk rather than an answer, so cases can define on_file themselves, return
// extra values or run top-level code first; operations is compared with == against the decoded
// list.
struct OperationsCase {
    const char* name;
    std::string script;
    std::vector<Operation> operations;
};

class AnswerOperations : public ::testing::TestWithParam<OperationsCase> {};

TEST_P(AnswerOperations, GivesTheOperations) {
    const auto result = run_on_file(GetParam().script, kFile);
    // ASSERT stops the case before *result is read on failure and streams the error text for
    // diagnosis.
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(*result, GetParam().operations);
}

// Nil, no return and an empty table all mean no operations; a __len claiming 3 plus an __index
// yielding saves still gives none. Whole floats such as 80.0 and 300.0 count as integers, unknown
// or ill-typed keys are ignored, empty strings stay present rather than absent, texts keep spaces
// and .. as written, only the first return value counts, and an erroring __index on the string
// metatable or on _G does not disturb the read.
INSTANTIATE_TEST_SUITE_P(
    RunOnFile, AnswerOperations,
    ::testing::Values(
        OperationsCase{"returns_nothing", "function on_file(file) end", {}},
        OperationsCase{"returns_nil", answering("nil"), {}}, OperationsCase{"returns_empty_table", answering("{}"), {}},
        OperationsCase{"length_metamethod_ignored",
                       answering("setmetatable({}, { __len = function() return 3 end,"
                                 " __index = function() return { op = 'save' } end })"),
                       {}},
        OperationsCase{"float_quality",
                       answering("{ { op = 'convert', format = 'webp', quality = 80.0 } }"),
                       {Convert{OutputFormat::Webp, 80, std::nullopt}}},
        OperationsCase{"float_max_kb",
                       answering("{ { op = 'convert', format = 'avif', quality = 1, max_kb = 300.0 } }"),
                       {Convert{OutputFormat::Avif, 1, 300}}},
        OperationsCase{"explicit_nil_max_kb",
                       answering("{ { op = 'convert', format = 'webp', quality = 100, max_kb = nil } }"),
                       {Convert{OutputFormat::Webp, 100, std::nullopt}}},
        OperationsCase{"extra_keys_ignored",
                       answering("{ { op = 'convert', format = 'webp', quality = 50, dir = 1, extra = {} },"
                                 " { op = 'save', quality = 'x', format = 2 } }"),
                       {Convert{OutputFormat::Webp, 50, std::nullopt}, Save{}}},
        OperationsCase{"empty_texts_kept",
                       answering("{ { op = 'save', dir = '', name = '' } }"),
                       {Save{std::string(), std::string()}}},
        OperationsCase{"texts_as_written",
                       answering("{ { op = 'save', dir = '../中文/x', name = ' 照片 ' } }"),
                       {Save{"../中文/x", " 照片 "}}},
        OperationsCase{
            "second_value_ignored", "function on_file(file) return { { op = 'save' } }, 'more' end", {Save{}}},
        OperationsCase{"three_in_order",
                       answering("{ { op = 'convert', format = 'webp', quality = 80, max_kb = 300 },"
                                 " { op = 'save', dir = 'a' }, { op = 'save', name = 'b' } }"),
                       {Convert{OutputFormat::Webp, 80, 300}, Save{"a", std::nullopt}, Save{std::nullopt, "b"}}},
        OperationsCase{"string_metatable_cannot_hijack",
                       "getmetatable('').__index = function() error('hijacked') end\n" +
                           answering("{ { op = 'save', dir = 'x' } }"),
                       {Save{"x", std::nullopt}}},
        OperationsCase{"globals_metatable_cannot_hijack",
                       "function on_file() return { { op = 'save' } } end\n"
                       "setmetatable(_G, { __index = function() error('hijacked') end })",
                       {Save{}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The script counts the table's keys with pairs, so 5 shows no extra fields, and math.type shows
// size arrives as a Lua integer rather than a float.
TEST(RunOnFile, FileTableHoldsTheFiveFields) {
    const std::string script = R"(
        function on_file(file)
            local keys = 0
            for _ in pairs(file) do keys = keys + 1 end
            return { { op = 'save', dir = table.concat({ file.path, file.name, file.stem, file.ext,
                                                          math.type(file.size), tostring(file.size), keys }, '|') } }
        end
    )";
    const auto result = run_on_file(script, kFile);
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(*result,
              (std::vector<Operation>{Save{"/in/IMG_1.JPG|IMG_1.JPG|IMG_1|jpg|integer|2048|5", std::nullopt}}));

    // UINT64_MAX does not fit a Lua integer; the expected text shows it clamped to the int64
    // maximum instead of wrapping negative, and the empty ext yields the leading |.
    FileInfo huge{"/in/a", "a", "a", "", std::numeric_limits<std::uint64_t>::max()};
    const auto saturated = run_on_file(answering("{ { op = 'save', dir = file.ext .. '|' .. file.size } }"), huge);
    ASSERT_TRUE(saturated.has_value());
    EXPECT_EQ(*saturated, (std::vector<Operation>{Save{"|9223372036854775807", std::nullopt}}));
}

// Each failure kind keeps its own prefix: a syntax error at load, a dedicated message when on_file
// exists but is no function, and a memory error for a 64 MiB string the runtime refuses.
TEST(RunOnFile, CallErrorsKeepTheSandboxTexts) {
    EXPECT_EQ(error_text(run_on_file("x = = 1", kFile)),
              "syntax error: [string \"script.lua\"]:1: unexpected symbol near '='");
    EXPECT_EQ(error_text(run_on_file("on_file = 1", kFile)), "脚本缺少全局函数 on_file");
    EXPECT_EQ(error_text(run_on_file("function on_file() local s = ('x'):rep(64 * 1024 * 1024) end", kFile)),
              "memory error: not enough memory");

    const std::string raised =
        error_text(run_on_file("function on_file(file)\n  error('bad ' .. file.ext)\nend", kFile));
    EXPECT_TRUE(raised.starts_with("runtime error: [string \"script.lua\"]:2: bad jpg\nstack traceback:\n")) << raised;

    const std::string looped = error_text(run_on_file("function on_file() while true do end end", kFile));
    EXPECT_TRUE(looped.starts_with("runtime error: 脚本执行超时（指令数超限）\nstack traceback:\n")) << looped;
}

// Shows the instruction count runs over the whole run_on_file call and is not reset between
// loading the chunk and calling on_file.
TEST(RunOnFile, TopLevelAndOnFileShareOneInstructionBudget) {
    // Each loop alone stays below the 50,000,000 instructions; together they do not.
    const std::string_view loop = "for i = 1, 30000000 do end";
    const std::string alone = fmt::format("function on_file() {} end", loop);
    // both runs the loop once at top level while loading, then again inside on_file.
    const std::string both = fmt::format("{}\n{}", loop, alone);
    EXPECT_EQ(error_text(run_on_file(alone, kFile)), "ok");
    EXPECT_TRUE(error_text(run_on_file(both, kFile)).starts_with("runtime error: 脚本执行超时（指令数超限）"));
}

// Both globals would reach 2 on the second round if state outlived a call; expecting "1,1" twice
// shows the chunk and on_file each run once per call in a new state.
TEST(RunOnFile, EveryCallStartsFromAFreshRuntime) {
    const std::string script = R"(
        calls = (calls or 0) + 1
        function on_file()
            seen = (seen or 0) + 1
            return { { op = 'save', dir = calls .. ',' .. seen } }
        end
    )";
    for (int round = 0; round < 2; ++round) {
        const auto result = run_on_file(script, kFile);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, (std::vector<Operation>{Save{"1,1", std::nullopt}}));
    }
}

// The default script answers with a WebP convert at quality 80 and a 300 KiB limit, then a save
// under a year/month folder; "2008/10" matches the capture date noted beside the corpus path.
TEST(DefaultScript, ConvertsAPhotoIntoItsCaptureMonth) {
    const std::string path = std::string(FERROWIN_CORPUS_DIR) + "/photos/DSCN0010.jpg";  // taken 2008:10:22
    const auto result = run_on_file(default_script_text(), FileInfo{path, "DSCN0010.jpg", "DSCN0010", "jpg", 161713});
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(*result, (std::vector<Operation>{Convert{OutputFormat::Webp, 80, 300}, Save{"2008/10", std::nullopt}}));
}

// The default script is given a real text file in a temporary folder; 15 is the byte length of its
// contents, and an empty list means the file is skipped.
TEST(DefaultScript, SkipsAFileThatIsNoImage) {
    test::TempDir dir("ferrowin-operations");
    const auto path = dir.path() / "notes.txt";
    test::write_text(path, "just some text\n");
    const auto result = run_on_file(default_script_text(), FileInfo{path.string(), "notes.txt", "notes", "txt", 15});
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace ferrowin::core
