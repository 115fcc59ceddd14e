/*
 * Pins the two embedded texts byte for byte and checks how the default script behaves. A
 * parameterized test checks each text's size and newline count, and that it contains no CR, tab,
 * backslash or NUL and starts with no byte-order mark. The same test checks UTF-8 validity and
 * compares sampled lines verbatim. Two further tests run the default script through
 * validate_script and run_on_file. A corpus photo yields a convert to WebP followed by a save into
 * a year/month folder, while a non-image file yields no operations.
 */
#include "ferrowin/core/builtin_texts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ferrowin/core/script.hpp"
#include "ferrowin/testing/text.hpp"
#include "ferrowin/unicode.hpp"

using namespace ferrowin::core;

namespace {

using ferrowin::test::lines_of;

// One expected text: its accessor, exact byte size, newline count and sampled lines.
struct TextCase {
    const char* name;
    std::string_view (*text)();
    std::size_t bytes;
    std::size_t lines;
    // Line number (from 1) and its exact text.
    std::vector<std::pair<std::size_t, std::string>> samples;
};

class BuiltinTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(BuiltinTextTest, ExactBytesAndLines) {
    const TextCase& c = GetParam();
    const std::string_view text = c.text();
    EXPECT_EQ(text.size(), c.bytes);
    ASSERT_FALSE(text.empty());
    // Every line, the last included, ends in a newline, so the newline count equals the line
    // count.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.find('\t'), std::string_view::npos);
    EXPECT_EQ(text.find('\\'), std::string_view::npos);
    EXPECT_EQ(text.find('\0'), std::string_view::npos);
    // These three bytes are the UTF-8 byte-order mark.
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
    EXPECT_TRUE(ferrowin::is_valid_utf8(text));
    const auto lines = lines_of(text);
    for (const auto& [number, expected] : c.samples) {
        // The ASSERT stops the case before it indexes past the end of lines.
        ASSERT_LE(number, lines.size());
        // Sample numbers start at 1, hence number - 1.
        EXPECT_EQ(lines[number - 1], expected) << "line " << number;
    }
}

// The last argument names each instance after its TextCase, for example ScriptLua or AiPrompt.
INSTANTIATE_TEST_SUITE_P(
    Texts, BuiltinTextTest,
    ::testing::Values(
        TextCase{
            "ScriptLua",
            default_script_text,
            1861,
            34,
            {{1, "-- ferro_win 任务脚本（默认模板，Lua 5.4）"},
             {9, "--                            date = {y, m, d},  -- EXIF 优先，mtime UTC 回退，恒非 nil"},
             {17, "--   { op = \"convert\", format = \"webp\"|\"avif\", quality = 1..100, max_kb = 整数|空 }"},
             {23,
              "-- ⚠️ 防产物回流：若 output 位于 watch 内（尤其两者是同一目录），必须按 "
              "file.ext"},
             {26, ""},
             {27, "function on_file(file)"},
             {29, "  if m == nil then return nil end   -- 返回 nil = 跳过"},
             {31, "    { op = \"convert\", format = \"webp\", quality = 80, max_kb = 300 },"},
             {32, "    { op = \"save\", dir = string.format(\"%04d/%02d\", m.date.y, m.date.m) },"},
             {34, "end"}}},
        TextCase{
            "AiPrompt",
            builtin_ai_prompt_text,
            4695,
            108,
            {{1, "# ferro_win 任务脚本说明（AI 工具请先完整阅读本文档，再修改 script.lua）"},
             {2, ""},
             {18,
              "  `file.ext` 过滤目标格式的产物（例如输出 webp 时，`if file.ext == \"webp\" then return nil end`），"},
             {25, "|---|---|"},
             {41,
              "  `(m.camera or \"unknown\"):gsub(\"%s+\", \"-\")` 折叠空白；无 EXIF 时为 nil，可用 `(m.camera or "
              "\"unknown\")` 兜底）"},
             {62, "```lua"},
             {94, "  if m.orientation >= 5 and m.orientation <= 8 then dw, dh = dh, dw end -- EXIF 旋转"},
             {107, "- 修改完成后运行 `ferrowin task validate <任务名>` 自查；报错含行号，按行修复后重跑，"},
             {108, "  直到输出 ok。"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultScriptTest, PassesValidationAndConvertsIntoYearAndMonth) {
    auto validated = validate_script(default_script_text());
    ASSERT_TRUE(validated) << validated.error().full();
    // For a valid script, validate_script gives back the script text itself.
    EXPECT_EQ(*validated, default_script_text());

    const std::string photo = std::string(FERROWIN_CORPUS_DIR) + "/photos/HMD_Nokia_8.3_5G.jpg";  // taken 2022-08-14
    const FileInfo info{.path = photo, .name = "HMD_Nokia_8.3_5G.jpg", .stem = "HMD_Nokia_8.3_5G", .ext = "jpg"};
    auto operations = run_on_file(default_script_text(), info);
    ASSERT_TRUE(operations) << operations.error().full();
    // The save dir is the capture year and month with zero padding, as the template's
    // string.format call produces.
    const std::vector<Operation> expected = {
        Convert{.format = ferrowin::imaging::OutputFormat::Webp, .quality = 80, .max_kb = 300},
        Save{.dir = "2022/08", .name = std::nullopt}};
    EXPECT_EQ(*operations, expected);
}

TEST(DefaultScriptTest, SkipsFilesThatAreNoImages) {
    const FileInfo info{
        .path = std::string(FERROWIN_CORPUS_DIR) + "/README.md", .name = "README.md", .stem = "README", .ext = "md"};
    auto operations = run_on_file(default_script_text(), info);
    ASSERT_TRUE(operations) << operations.error().full();
    // A non-image yields an empty list of operations, not an error.
    EXPECT_TRUE(operations->empty());
}

}  // namespace
