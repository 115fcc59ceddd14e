/*
 * Checks how a legacy task, made of match conditions plus convert and organize actions, is turned
 * into Lua script text and into a task folder on disk. legacy_script_text is compared byte for
 * byte and piece by piece: a header naming the task, the first rule's conditions in a fixed order
 * around a probe of the file, optional helper lines, and a returned list with at most one convert
 * and one save. generate_legacy_script is checked for the three files it writes, for refusing to
 * replace anything already present, and for creating nothing when it refuses. The last group runs
 * generated scripts through validate_script and run_on_file on corpus photos and compares the
 * returned operations with what the legacy rule meant.
 */
#include "ferrowin/core/legacy_migration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/text.hpp"

namespace ferrowin::core {

// Readable failure messages for operation lists.
void PrintTo(const Convert& op, std::ostream* os) {
    *os << "convert(" << imaging::format_name(op.format) << ", " << int(op.quality) << ", "
        << (op.max_kb ? std::to_string(*op.max_kb) : "-") << ")";
}
// Absent fields print as "-", so an empty Save{} shows as save(-, -) in a mismatch message.
void PrintTo(const Save& op, std::ostream* os) {
    *os << "save(" << op.dir.value_or("-") << ", " << op.name.value_or("-") << ")";
}

namespace {

namespace fs = std::filesystem;
using imaging::OutputFormat;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The camera helper that must appear exactly when the organize template uses {camera}. It turns
// runs of path-unsafe characters and whitespace into "-" and then trims leading and trailing
// dashes. The outer parentheses keep only gsub's first result, the string, and drop the match
// count.
constexpr std::string_view kSanitizeLines =
    "  local function sanitize_camera(s)\n"
    "    return (s:gsub(\"[\\\\/:*?\\\"<>|'%s]+\", \"-\"):gsub(\"^-+\", \"\"):gsub(\"-+$\", \"\"))\n"
    "  end\n";
// The displayed-size lines, which should appear only for {w}, {h} or {orientation}. EXIF
// orientations 5 to 8 are turned by 90 degrees, so width and height swap.
constexpr std::string_view kDisplayedSizeLines =
    "  local dw, dh = m.width, m.height\n"
    "  if m.orientation >= 5 and m.orientation <= 8 then dw, dh = dh, dw end\n";
// Every script with an action probes the file right after its ext filter. The raised error sends
// an unreadable file to the failure path instead of skipping it.
constexpr std::string_view kProbeLines =
    "  local m = ferrowin.probe(file.path)\n"
    "  if m == nil then error(\"无法读取图片\") end  -- 与旧行为一致：不可读文件进失败通道\n";

// With max_kb left absent, the convert line is written with no max_kb field at all.
LegacyConvert convert(OutputFormat format, std::uint8_t quality, std::optional<std::uint64_t> max_kb = {}) {
    return LegacyConvert{format, quality, max_kb};
}

// std::nullopt is an organize with no into; an empty string is a distinct case, and the templates
// tests show that the two give different results.
LegacyOrganize organize(std::optional<std::string> into) { return LegacyOrganize{std::move(into)}; }

// Builds a task with a single rule that watches "/in". The name defaults to "t", and
// header_of("t") repeats that name in the expected header.
LegacyTask one_rule_task(LegacyMatch match, std::vector<LegacyAction> actions, std::string name = "t") {
    LegacyTask task;
    task.name = std::move(name);
    task.watch = "/in";
    task.rules.push_back(LegacyRule{std::move(match), std::move(actions)});
    return task;
}

// Uses EXPECT rather than ASSERT so that the calling test continues after a failure. The ""
// returned on error then fails any comparison with expected text.
std::string script_of(const LegacyTask& task) {
    auto script = legacy_script_text(task);
    EXPECT_TRUE(script.has_value()) << script.error();
    return script.value_or("");
}

using test::lines_of;
using test::read_text;

// The text after "dir = " on the save line, or "" when the save has no folder.
std::string folder_expression(const std::string& script) {
    // Reads only the first line that holds a save operation and ignores everything after it.
    for (const std::string& line : lines_of(script)) {
        if (line.find("op = \"save\"") == std::string::npos) continue;
        const auto at = line.find("dir = ");
        if (at == std::string::npos) return "";
        // Skips the six characters of "dir = " and drops the trailing " },". For example, `    {
        // op = "save", dir = "by-" .. file.ext },` gives `"by-" .. file.ext`, quotes included.
        return line.substr(at + 6, line.size() - (at + 6) - std::string_view(" },").size());
    }
    // A script without a save line, such as the no-action script, is a test failure here, so
    // callers must pass only scripts that have actions.
    ADD_FAILURE() << "no save line in\n" << script;
    return "";
}

// Produces the three header comment lines and a blank line. {0} appears twice, so the task name is
// written into both the generated-from line and the validate command.
std::string header_of(std::string_view name) {
    return fmt::format(
        "-- 由 `ferrowin migrate` 从 ferro_win.toml 任务 \"{0}\" 自动生成。\n"
        "-- 可自由编辑；改完用 `ferrowin task validate {0}` 自查。\n"
        "-- 宿主 API 与操作说明见同目录 AI_PROMPT.md。\n"
        "\n",
        name);
}

// Shows the fixed order of output: the ext filter comes before the probe and is lower-cased,
// min_width is checked after the probe because it needs m, the camera helper comes right before
// the return, and the convert comes before the save.
TEST(LegacyScriptText, WorkedExampleByteForByte) {
    LegacyMatch match;
    match.ext = std::vector<std::string>{"JPG", "png"};
    match.min_width = 1000;
    const LegacyTask task =
        one_rule_task(match, {convert(OutputFormat::Webp, 80, 500), organize("{camera}/{yyyy}")}, "pics");

    const std::string expected =
        "-- 由 `ferrowin migrate` 从 ferro_win.toml 任务 \"pics\" 自动生成。\n"
        "-- 可自由编辑；改完用 `ferrowin task validate pics` 自查。\n"
        "-- 宿主 API 与操作说明见同目录 AI_PROMPT.md。\n"
        "\n"
        "function on_file(file)\n"
        "  if file.ext ~= \"jpg\" and file.ext ~= \"png\" then return nil end  -- 旧规则 ext 过滤\n"
        "  local m = ferrowin.probe(file.path)\n"
        "  if m == nil then error(\"无法读取图片\") end  -- 与旧行为一致：不可读文件进失败通道\n"
        "  if m.width < 1000 then return nil end  -- 旧规则 min_width\n"
        "  local function sanitize_camera(s)\n"
        "    return (s:gsub(\"[\\\\/:*?\\\"<>|'%s]+\", \"-\"):gsub(\"^-+\", \"\"):gsub(\"-+$\", \"\"))\n"
        "  end\n"
        "  return {\n"
        "    { op = \"convert\", format = \"webp\", quality = 80, max_kb = 500 },\n"
        "    { op = \"save\", dir = sanitize_camera(m.camera or \"unknown\") .. string.format(\"/%04d\", m.date.y) },\n"
        "  }\n"
        "end\n";
    // Any added space or reordered line fails this test, so a change to the generator's layout
    // also requires changing this text.
    EXPECT_EQ(script_of(task), expected);
}

TEST(LegacyScriptText, SanitizePatternHoldsTheSeventeenCharacters) {
    const std::string script = script_of(one_rule_task({}, {organize("{camera}")}));
    // The 8 skips the opening `s:gsub("`, which is eight characters long.
    const auto open = script.find("s:gsub(\"") + 8;
    const auto close = script.find("\", \"-\")", open);
    EXPECT_EQ(script.substr(open, close - open), R"([\\/:*?\"<>|'%s]+)");
    EXPECT_EQ(close - open, 17u);
}

// A task with no rules, and a task whose first rule has no actions, both produce the same
// skip-everything script. This holds even when a later rule has actions, and no condition or probe
// is written.
TEST(LegacyScriptText, NoActionScriptWhenTheFirstRuleDoesNothing) {
    const std::string expected = header_of("quiet") +
                                 "-- 旧任务未配置任何动作，保持不处理（返回 nil = 跳过，与旧行为一致）。\n"
                                 "function on_file(file)\n"
                                 "  return nil\n"
                                 "end\n";
    LegacyTask no_rules;
    no_rules.name = "quiet";
    EXPECT_EQ(script_of(no_rules), expected);

    // The first rule's min_width condition is dropped along with it, because a script without
    // actions carries no conditions.
    LegacyTask empty_first = no_rules;
    LegacyMatch wide;
    wide.min_width = 10;
    empty_first.rules.push_back(LegacyRule{wide, {}});
    empty_first.rules.push_back(LegacyRule{{}, {convert(OutputFormat::Avif, 50)}});
    EXPECT_EQ(script_of(empty_first), expected);
}

// Rules after the first are ignored entirely: their conditions, formats and templates leave no
// trace in the text.
TEST(LegacyScriptText, OnlyTheFirstRuleIsTranslated) {
    LegacyTask task = one_rule_task({}, {convert(OutputFormat::Webp, 70)});
    LegacyMatch later;
    later.min_height = 5;
    task.rules.push_back(LegacyRule{later, {convert(OutputFormat::Avif, 40), organize("later")}});
    const std::string script = script_of(task);
    EXPECT_THAT(script, HasSubstr("format = \"webp\", quality = 70 },"));
    EXPECT_THAT(script, Not(HasSubstr("avif")));
    EXPECT_THAT(script, Not(HasSubstr("min_height")));
    EXPECT_THAT(script, Not(HasSubstr("later")));
}

// A convert with no organize still ends with a save that has no dir field.
TEST(LegacyScriptText, ConvertOnlyEndsWithAPlainSave) {
    const std::string expected = header_of("t") + "function on_file(file)\n" + std::string(kProbeLines) +
                                 "  return {\n"
                                 "    { op = \"convert\", format = \"avif\", quality = 55 },\n"
                                 "    { op = \"save\" },\n"
                                 "  }\n"
                                 "end\n";
    // A rule without conditions still probes, so an unreadable file fails.
    EXPECT_EQ(script_of(one_rule_task({}, {convert(OutputFormat::Avif, 55)})), expected);
}

// With no convert, {ext} becomes the file's own file.ext rather than a format name.
TEST(LegacyScriptText, OrganizeOnlyHasNoConversionAndUsesTheFilesOwnExtension) {
    const std::string expected = header_of("t") + "function on_file(file)\n" + std::string(kProbeLines) +
                                 "  return {\n"
                                 "    { op = \"save\", dir = \"by-\" .. file.ext },\n"
                                 "  }\n"
                                 "end\n";
    EXPECT_EQ(script_of(one_rule_task({}, {organize("by-{ext}")})), expected);
}

// Across the actions of the first rule, the last convert wins, and so does the last organize whose
// into is set. An organize with std::nullopt is passed over, but an empty into still counts and
// gives a save with no folder. Quality and max_kb are copied unchecked, including 0, 255 and the
// largest uint64.
TEST(LegacyScriptText, ChoosesTheLastConversionAndTheLastOrganizeWithATemplate) {
    struct Case {
        const char* what;
        std::vector<LegacyAction> actions;
        const char* convert_line;  // "" when none
        const char* folder;        // "" when the save has no folder
    };
    const Case cases[] = {
        {"second convert wins",
         {convert(OutputFormat::Webp, 10), convert(OutputFormat::Avif, 20, 30)},
         R"(    { op = "convert", format = "avif", quality = 20, max_kb = 30 },)",
         ""},
        {"second template wins", {organize("a"), organize("b")}, "", R"("b")"},
        {"organize without into is passed over", {organize("a"), organize(std::nullopt)}, "", R"("a")"},
        {"empty into of the last one means no folder", {organize("a"), organize("")}, "", ""},
        {"convert between organizes",
         {organize("x"), convert(OutputFormat::Webp, 90), organize("{ext}")},
         R"(    { op = "convert", format = "webp", quality = 90 },)",
         R"("webp")"},
        {"quality and max_kb are written unchanged, even 0",
         {convert(OutputFormat::Webp, 0, 0)},
         R"(    { op = "convert", format = "webp", quality = 0, max_kb = 0 },)",
         ""},
        {"quality above 100 is written unchanged",
         {convert(OutputFormat::Avif, 255, 18446744073709551615ull)},
         R"(    { op = "convert", format = "avif", quality = 255, max_kb = 18446744073709551615 },)",
         ""},
    };
    // Each case requires zero or exactly one convert line, however many converts the rule lists.
    for (const Case& c : cases) {
        const std::string script = script_of(one_rule_task({}, c.actions));
        const auto lines = lines_of(script);
        const auto convert_count = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("op = \"convert\"") != std::string::npos;
        });
        // An empty convert_line marks a case that expects no conversion.
        if (*c.convert_line == '\0') {
            EXPECT_EQ(convert_count, 0) << c.what;
        } else {
            EXPECT_EQ(convert_count, 1) << c.what;
            EXPECT_THAT(lines, ::testing::Contains(std::string(c.convert_line))) << c.what;
        }
        EXPECT_EQ(folder_expression(script), c.folder) << c.what;
    }
}

// Maps templates to Lua folder expressions. Backslashes become "/". Pure literals become quoted
// strings. Date fields become string.format with %04d or %02d, and literal "%" is doubled only
// inside a format string. {w} and {h} become tostring(dw) and tostring(dh). {ext} becomes
// file.ext, or the quoted target format after a convert. Malformed or empty braces stay literal,
// and a newline is escaped as the decimal \010.
TEST(LegacyScriptText, TemplatesBecomeFolderExpressions) {
    struct Case {
        std::string into;
        bool converts;  // to avif
        std::string expression;
        bool camera_lines;
        bool size_lines;
    };
    // "{yyyy}{w}{MM}" shows that date pieces on either side of a non-date variable are not merged
    // into one format call; they are joined with "..".
    const Case cases[] = {
        {"raw", false, R"("raw")", false, false},
        {"{yyyy}-{MM}-{dd}", false, R"(string.format("%04d-%02d-%02d", m.date.y, m.date.m, m.date.d))", false, false},
        {"{camera}/{yyyy}", false, R"(sanitize_camera(m.camera or "unknown") .. string.format("/%04d", m.date.y))",
         true, false},
        {"{orientation}/{w}x{h}", false,
         R"((dw > dh and "landscape" or (dw < dh and "portrait" or "square")) .. "/" .. tostring(dw) .. "x" .. tostring(dh))",
         false, true},
        {R"(photos\{yyyy})", false, R"(string.format("photos/%04d", m.date.y))", false, false},
        {R"(a\b\c)", false, R"("a/b/c")", false, false},
        {"100%/{yyyy}", false, R"(string.format("100%%/%04d", m.date.y))", false, false},
        {"100%/{w}", false, R"("100%/" .. tostring(dw))", false, true},
        {"50%", false, R"("50%")", false, false},
        {R"(say "hi")", false, R"("say \"hi\"")", false, false},
        {R"("q"/{dd})", false, R"(string.format("\"q\"/%02d", m.date.d))", false, false},
        {"{yyyy}{w}{MM}", false,
         R"(string.format("%04d", m.date.y) .. tostring(dw) .. string.format("%02d", m.date.m))", false, true},
        {"{h}", false, "tostring(dh)", false, true},
        {"{ext}/{yyyy}", false, R"(file.ext .. string.format("/%04d", m.date.y))", false, false},
        {"{ext}/{yyyy}", true, R"("avif" .. string.format("/%04d", m.date.y))", false, false},
        {"{}/{a_b}/{x{y}", false, R"("{}/{a_b}/{x{y}")", false, false},
        {"{yyyy", false, R"("{yyyy")", false, false},
        {"a}b", false, R"("a}b")", false, false},
        {"照片/{yyyy}年", false, R"(string.format("照片/%04d年", m.date.y))", false, false},
        {"line\nbreak", false, R"("line\010break")", false, false},
    };
    // When converts is true, an avif convert is placed before the organize so that {ext} resolves
    // to "avif".
    for (const Case& c : cases) {
        std::vector<LegacyAction> actions;
        if (c.converts) actions.push_back(convert(OutputFormat::Avif, 60));
        actions.push_back(organize(c.into));
        const std::string script = script_of(one_rule_task({}, actions));
        EXPECT_EQ(folder_expression(script), c.expression) << c.into;
        // The helper lines must appear exactly when needed: camera lines only for {camera}, and
        // size lines for {w}, {h} and {orientation}, but not for dates or {ext}.
        EXPECT_EQ(script.find(kSanitizeLines) != std::string::npos, c.camera_lines) << c.into;
        EXPECT_EQ(script.find(kDisplayedSizeLines) != std::string::npos, c.size_lines) << c.into;
    }
}

// Variable names are case-sensitive, so YYYY and Camera fail. The error names the first unknown
// variable even when a valid {yyyy} follows it.
TEST(LegacyScriptText, UnknownTemplateVariableFailsWithItsName) {
    for (const std::string name : {"YYYY", "Camera", "foo", "mm2"}) {
        auto script = legacy_script_text(one_rule_task({}, {organize("x/{" + name + "}/{yyyy}")}));
        ASSERT_FALSE(script.has_value()) << name;
        // Only the template in effect is checked: an unknown {foo} in an earlier organize,
        // overridden by a later one, causes no error.
        EXPECT_EQ(script.error(), "模板变量 {" + name + "} 无法映射到脚本，请手工改写 into 后重试");
    }
    // Only the template that is used counts.
    EXPECT_TRUE(legacy_script_text(one_rule_task({}, {organize("{foo}"), organize("ok")})).has_value());
}

// Condition values are written unchanged, from a min_width of 0 up to the uint32 maximum for
// min_height. has_exif false produces a comparison with false rather than dropping the line.
TEST(LegacyScriptText, ConditionLinesInTheirOrder) {
    LegacyMatch match;
    match.ext = std::vector<std::string>{"JPEG"};
    match.min_width = 0;
    match.min_height = 4294967295u;
    match.min_megapixels = 1.5f;
    match.has_exif = false;
    const auto lines = lines_of(script_of(one_rule_task(match, {convert(OutputFormat::Webp, 80)})));
    ASSERT_GE(lines.size(), 12u);
    // Indices 0 to 2 are the header, 3 is blank and 4 opens the function, so the ext filter comes
    // first at 5. The probe's error line at 7 sits between the probe and the size checks.
    EXPECT_EQ(lines[5], "  if file.ext ~= \"jpeg\" then return nil end  -- 旧规则 ext 过滤");
    EXPECT_EQ(lines[6], "  local m = ferrowin.probe(file.path)");
    EXPECT_EQ(lines[8], "  if m.width < 0 then return nil end  -- 旧规则 min_width");
    EXPECT_EQ(lines[9], "  if m.height < 4294967295 then return nil end  -- 旧规则 min_height");
    // The megapixel check divides the pixel count by 1e6, so 1.5 stands for 1,500,000 pixels.
    EXPECT_EQ(lines[10], "  if m.width * m.height / 1e6 < 1.5 then return nil end  -- 旧规则 min_megapixels");
    EXPECT_EQ(lines[11], "  if m.has_exif ~= false then return nil end  -- 旧规则 has_exif");

    // Resets every condition so that has_exif is the only line written.
    match = {};
    match.has_exif = true;
    EXPECT_THAT(script_of(one_rule_task(match, {organize("a")})),
                HasSubstr("\n  if m.has_exif ~= true then return nil end  -- 旧规则 has_exif\n"));
}

// Extensions are lower-cased with Unicode mappings: "İ" becomes "i" plus a combining dot above,
// the bytes CC 87. Backslashes turn into "/" and quotes are escaped as in templates. An empty
// string still yields a comparison, while an empty list yields no filter at all.
TEST(LegacyScriptText, ExtensionsAreLowerCasedAndQuoted) {
    struct Case {
        std::vector<std::string> ext;
        std::string comparisons;  // "" when no filter line is written
    };
    const std::vector<Case> cases = {
        {{"JPG"}, R"(file.ext ~= "jpg")"},
        {{"Png", "TIFF", "webp"}, R"(file.ext ~= "png" and file.ext ~= "tiff" and file.ext ~= "webp")"},
        {{"ÉPS", "İ"}, "file.ext ~= \"éps\" and file.ext ~= \"i\xCC\x87\""},
        {{R"(a\b"c)"}, R"(file.ext ~= "a/b\"c")"},
        {{""}, R"(file.ext ~= "")"},
        // An empty list restricts nothing, like an absent condition.
        {{}, ""},
    };
    // The case's ext.size() is printed on failure, since the vector itself has no printer here.
    for (const Case& c : cases) {
        LegacyMatch match;
        match.ext = c.ext;
        const std::string script = script_of(one_rule_task(match, {convert(OutputFormat::Webp, 80)}));
        if (c.comparisons.empty()) {
            EXPECT_THAT(script, Not(HasSubstr("ext 过滤"))) << c.ext.size();
        } else {
            EXPECT_THAT(script, HasSubstr("\n  if " + c.comparisons + " then return nil end  -- 旧规则 ext 过滤\n"));
        }
    }
}

// Megapixels are written in the shortest non-exponent decimal that reads back as the same float.
// For example, 0.1f is stored as about 0.1000000015 but is written as "0.1". Large and tiny values
// are spelled out in full, digit by digit.
TEST(LegacyScriptText, MegapixelsAreTheShortestFixedText) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {2.0f, "2"},
        {1.5f, "1.5"},
        {0.1f, "0.1"},
        {1e-7f, "0.0000001"},
        {3e10f, "30000000000"},
        {0.0f, "0"},
        {12.25f, "12.25"},
        {1234.5f, "1234.5"},
        {16777216.0f, "16777216"},
        {0.3072f, "0.3072"},
        {-1.5f, "-1.5"},
        {3.4028235e38f, "340282350000000000000000000000000000000"},
        {1e-45f, "0.000000000000000000000000000000000000000000001"},
        // Lua has no literal for these; the expressions compare alike.
        {std::numeric_limits<float>::infinity(), "math.huge"},
        {std::numeric_limits<float>::quiet_NaN(), "(0/0)"},
    };
    // The second check below confirms that each finite text reads back to the exact float.
    for (const Case& c : cases) {
        LegacyMatch match;
        match.min_megapixels = c.value;
        EXPECT_THAT(script_of(one_rule_task(match, {organize("a")})),
                    HasSubstr(fmt::format("\n  if m.width * m.height / 1e6 < {} then return nil end", c.text)))
            << c.text;
        // Infinity and NaN are written as Lua expressions that strtof cannot parse, and NaN never
        // compares equal, so only finite values are round-tripped.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtof(c.text, nullptr), c.value) << c.text;
        }
    }
}

// --- the task folder on disk -------------------------------------------------

class TaskFolderTest : public ::testing::Test {
protected:
    // The data root passed to generate_legacy_script; each task folder lands under
    // data()/tasks/<name>.
    fs::path data() const { return root_ / "data"; }

    // Returns an empty list when the folder is missing, so a refused call that created nothing,
    // not even data(), compares equal to {}.
    static std::vector<fs::path> everything_under(const fs::path& dir) {
        std::vector<fs::path> found;
        if (!fs::exists(dir)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
        return found;
    }

    // temp_ is declared before root_ so that it is constructed first; root_ is initialised from
    // its path.
    test::TempDir temp_{"legacy-migration"};
    fs::path root_ = temp_.path();
};

using GenerateLegacyScript = TaskFolderTest;

// A name with non-ASCII characters and a space is accepted as written. script.lua must equal the
// text that legacy_script_text produces, and task.toml must load. The output folder comes back
// equal to the watch folder, and notify is left out of task.toml when the task does not set it.
TEST_F(GenerateLegacyScript, WritesTheThreeFilesOfATaskFolder) {
    LegacyTask task = one_rule_task({}, {convert(OutputFormat::Webp, 80), organize("{yyyy}")}, "照片 整理");
    task.watch = (root_ / "in").string();
    task.enabled = false;
    ASSERT_TRUE(generate_legacy_script(task, data()).has_value());

    const fs::path dir = data() / "tasks" / "照片 整理";
    EXPECT_EQ(read_text(dir / "script.lua"), script_of(task));
    EXPECT_EQ(read_text(dir / "AI_PROMPT.md"), builtin_ai_prompt_text());
    auto loaded = load_task(dir);
    ASSERT_TRUE(loaded.has_value()) << fmt::format("{:#}", loaded.error());
    EXPECT_EQ(loaded->watch, root_ / "in");
    EXPECT_EQ(loaded->output, root_ / "in");
    EXPECT_FALSE(loaded->enabled);
    EXPECT_FALSE(loaded->notify.has_value());
    EXPECT_THAT(read_text(dir / "task.toml"), Not(HasSubstr("notify")));

    // A second task in the same data root checks that enabled=true is carried over and that an
    // explicit notify=false is written and read back.
    task.name = "loud";
    task.enabled = true;
    task.notify = false;
    ASSERT_TRUE(generate_legacy_script(task, data()).has_value());
    loaded = load_task(data() / "tasks" / "loud");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->enabled);
    EXPECT_EQ(loaded->notify, std::optional<bool>(false));
}

// Once a task folder exists, another task with the same name is refused and the existing
// script.lua keeps the user's edits.
TEST_F(GenerateLegacyScript, NeverReplacesWhatIsAlreadyThere) {
    const LegacyTask task = one_rule_task({}, {organize("a")}, "taken");
    ASSERT_TRUE(generate_legacy_script(task, data()).has_value());
    const fs::path script = data() / "tasks" / "taken" / "script.lua";
    test::write_text(script, "-- mine\n");

    auto again = generate_legacy_script(one_rule_task({}, {organize("b")}, "taken"), data());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "同名任务目录已存在，不覆盖");
    EXPECT_EQ(read_text(script), "-- mine\n");

    // A file, a dangling link and a link to a folder all count as taken.
    test::write_text(data() / "tasks" / "file", "x");
    // None of these targets is a real folder: one is a regular file, one a link to a missing path,
    // and one a link to root_.
    fs::create_symlink(root_ / "nowhere", data() / "tasks" / "dangling");
    fs::create_directory_symlink(root_, data() / "tasks" / "linked");
    for (const char* name : {"file", "dangling", "linked"}) {
        auto result = generate_legacy_script(one_rule_task({}, {organize("a")}, name), data());
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error(), "同名任务目录已存在，不覆盖") << name;
    }
    // These would exist if generation had followed a link and written into root_ or created the
    // missing link target.
    EXPECT_FALSE(fs::exists(root_ / "script.lua"));
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// The names refused are empty or whitespace-only, "." and "..", and names containing "/", "\" or a
// tab. The error quotes the offending character and then the full name.
TEST_F(GenerateLegacyScript, RefusedNamesCreateNothing) {
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"", "任务名不能为空"},
        {"   ", "任务名不能为空"},
        {"..", "任务名不能是 \".\" 或 \"..\""},
        {".", "任务名不能是 \".\" 或 \"..\""},
        {"../evil", "任务名含非法字符 \"/\": ../evil"},
        {"a\\b", "任务名含非法字符 \"\\\": a\\b"},
        {"tab\there", "任务名含非法字符 \"\t\": tab\there"},
    };
    for (const Case& c : cases) {
        auto result = generate_legacy_script(one_rule_task({}, {organize("a")}, c.name), data());
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.text);
    }
    // Nothing at all appears under root_, so name checks run before data() or data()/tasks is
    // created.
    EXPECT_EQ(everything_under(root_), std::vector<fs::path>{});
}

// The template is translated before any folder is made, so a mapping error leaves the tree empty.
TEST_F(GenerateLegacyScript, TemplateFailureLeavesNoFolder) {
    auto result = generate_legacy_script(one_rule_task({}, {organize("{YYYY}")}, "bad"), data());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "模板变量 {YYYY} 无法映射到脚本，请手工改写 into 后重试");
    EXPECT_EQ(everything_under(root_), std::vector<fs::path>{});
}

// data()/tasks is a regular file, so creating the task folder beneath it must fail. The error has
// a fixed prefix followed by a non-empty system detail.
TEST_F(GenerateLegacyScript, FolderThatCannotBeCreatedIsReported) {
    fs::create_directories(data());
    test::write_text(data() / "tasks", "not a folder");
    auto result = generate_legacy_script(one_rule_task({}, {organize("a")}, "x"), data());
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), StartsWith("创建任务目录失败: "));
    EXPECT_GT(result.error().size(), std::string_view("创建任务目录失败: ").size());
}

// --- what the generated scripts do -------------------------------------------

const fs::path kCorpus = FERROWIN_CORPUS_DIR;

// Builds the FileInfo that run_on_file receives. The extension loses its dot and is lower-cased
// byte by byte. Every path passed here has an extension, because substr(1) on an empty extension
// would throw.
FileInfo file_info(const fs::path& path) {
    FileInfo info;
    info.path = path.string();
    info.name = path.filename().string();
    info.stem = path.stem().string();
    info.ext = path.extension().string().substr(1);
    for (char& c : info.ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    info.size = fs::file_size(path);
    return info;
}

// The expected save for an organize with a folder; name stays absent, as in every save these
// scripts produce.
Save save_into(std::string dir) { return Save{std::move(dir), std::nullopt}; }
// The Operation a generated script should return for convert(format, quality, max_kb).
Convert convert_op(OutputFormat format, std::uint8_t quality, std::optional<std::uint64_t> max_kb = {}) {
    return Convert{format, quality, max_kb};
}

// Each match_* helper sets a single condition and leaves the rest absent, so a case tests that
// condition alone.
LegacyMatch match_ext(std::vector<std::string> ext) {
    LegacyMatch match;
    match.ext = std::move(ext);
    return match;
}
LegacyMatch match_width(std::uint32_t width) {
    LegacyMatch match;
    match.min_width = width;
    return match;
}
LegacyMatch match_height(std::uint32_t height) {
    LegacyMatch match;
    match.min_height = height;
    return match;
}
LegacyMatch match_megapixels(float megapixels) {
    LegacyMatch match;
    match.min_megapixels = megapixels;
    return match;
}
LegacyMatch match_exif(bool has_exif) {
    LegacyMatch match;
    match.has_exif = has_exif;
    return match;
}

// Each case generates a script, validates it, runs it on a corpus photo and compares the
// operations it returns. The nikon photo is 640 x 480, or 307,200 pixels, which is 0.3072 MP: a
// limit of 0.3 passes and 0.31 fails. The canon photo is stored as 2048 x 1536 with orientation 6,
// so it displays as 1536 x 2048, portrait, with {h} = 2048. min_width, however, compares the
// stored 2048.
TEST(GeneratedScripts, DoWhatTheLegacyRuleMeant) {
    // DSCN0010.jpg: 640 x 480, orientation 1, NIKON / COOLPIX P6000, taken 2008-10-22.
    // canon_hdr_NO.jpg: 2048 x 1536 stored, orientation 6, Canon / Canon PowerShot SX60 HS, 2015-02-09.
    // The orientation set: 1800 x 1200 stored, no camera.
    const fs::path nikon = kCorpus / "photos" / "DSCN0010.jpg";
    const fs::path canon = kCorpus / "photos" / "canon_hdr_NO.jpg";
    const fs::path portrait6 = kCorpus / "orientation" / "Portrait_6.jpg";
    const fs::path landscape1 = kCorpus / "orientation" / "Landscape_1.jpg";
    const fs::path landscape8 = kCorpus / "orientation" / "Landscape_8.jpg";
    const auto webp80 = convert(OutputFormat::Webp, 80);

    struct Case {
        const char* what;
        LegacyMatch match;
        std::vector<LegacyAction> actions;
        fs::path photo;
        std::vector<Operation> expected;
    };
    // The expected camera folders show maker and model joined, with runs of spaces and slashes
    // collapsed into single dashes. A photo with no camera falls back to "unknown".
    const std::vector<Case> cases = {
        {"no action", {}, {}, nikon, {}},
        {"plain save", {}, {organize(std::nullopt)}, nikon, {Save{}}},
        {"convert only", {}, {webp80}, nikon, {convert_op(OutputFormat::Webp, 80), Save{}}},
        {"convert with size target",
         {},
         {convert(OutputFormat::Avif, 60, 200)},
         nikon,
         {convert_op(OutputFormat::Avif, 60, 200), Save{}}},
        {"year and month", {}, {organize("{yyyy}/{MM}")}, nikon, {save_into("2008/10")}},
        {"full date with a literal",
         {},
         {webp80, organize(R"(shots\{yyyy}-{MM}-{dd})")},
         nikon,
         {convert_op(OutputFormat::Webp, 80), save_into("shots/2008-10-22")}},
        {"percent beside a date", {}, {organize("100%_{dd}")}, nikon, {save_into("100%_22")}},
        {"camera and year", {}, {organize("{camera}/{yyyy}")}, nikon, {save_into("NIKON-COOLPIX-P6000/2008")}},
        {"camera of another maker", {}, {organize("{camera}")}, canon, {save_into("Canon-Canon-PowerShot-SX60-HS")}},
        {"no camera", {}, {organize("{camera}")}, landscape1, {save_into("unknown")}},
        {"sideways photo is portrait",
         {},
         {organize("{orientation}/{w}x{h}")},
         portrait6,
         {save_into("portrait/1200x1800")}},
        {"upright landscape", {}, {organize("{orientation}/{w}x{h}")}, landscape1, {save_into("landscape/1800x1200")}},
        {"orientation 8 swaps the stored 1200 x 1800", {}, {organize("{w}x{h}")}, landscape8, {save_into("1800x1200")}},
        {"camera photo turned by its orientation",
         {},
         {organize("{orientation}-{h}")},
         canon,
         {save_into("portrait-2048")}},
        {"own extension", {}, {organize("{ext}")}, nikon, {save_into("jpg")}},
        {"converted extension",
         {},
         {convert(OutputFormat::Avif, 50), organize("{ext}")},
         nikon,
         {convert_op(OutputFormat::Avif, 50), save_into("avif")}},
        {"extension listed", match_ext({"PNG", "JPG"}), {webp80}, nikon, {convert_op(OutputFormat::Webp, 80), Save{}}},
        {"extension not listed", match_ext({"png", "tif"}), {webp80}, nikon, {}},
        {"empty extension list filters nothing", match_ext({}), {organize("a")}, nikon, {save_into("a")}},
        {"wide enough", match_width(640), {organize("a")}, nikon, {save_into("a")}},
        {"too narrow", match_width(641), {organize("a")}, nikon, {}},
        {"high enough", match_height(480), {organize("a")}, nikon, {save_into("a")}},
        {"too low", match_height(481), {organize("a")}, nikon, {}},
        {"stored size, not displayed, for min_width", match_width(2048), {organize("a")}, canon, {save_into("a")}},
        {"enough megapixels", match_megapixels(0.3f), {organize("a")}, nikon, {save_into("a")}},
        {"too few megapixels", match_megapixels(0.31f), {organize("a")}, nikon, {}},
        {"must carry EXIF", match_exif(true), {organize("a")}, nikon, {save_into("a")}},
        {"must not carry EXIF", match_exif(false), {organize("a")}, nikon, {}},
    };
    // On canon, every condition holds: the lower-cased jpg matches "JPG", 2048 and 1536 are both
    // at least 1000, and 3,145,728 pixels is about 3.15 MP, above 3.0. {w} gives the displayed
    // 1536, and {ext} gives webp after the convert.
    LegacyMatch everything = match_ext({"JPG"});
    everything.min_width = 1000;
    everything.min_height = 1000;
    everything.min_megapixels = 3.0f;
    everything.has_exif = true;
    std::vector<Case> all = cases;
    all.push_back({"every condition and variable",
                   everything,
                   {convert(OutputFormat::Webp, 90, 800), organize("{camera}/{orientation}/{yyyy}{MM}{dd}_{w}.{ext}")},
                   canon,
                   {convert_op(OutputFormat::Webp, 90, 800),
                    save_into("Canon-Canon-PowerShot-SX60-HS/portrait/20150209_1536.webp")}});
    // On nikon, the same conditions fail at min_width because 640 < 1000, so the script returns
    // nothing.
    all.push_back({"every condition, one failing", everything, {webp80}, nikon, {}});

    // ASSERT stops at the first invalid script and prints its full text for diagnosis.
    for (const Case& c : all) {
        const std::string script = script_of(one_rule_task(c.match, c.actions));
        auto valid = validate_script(script);
        ASSERT_TRUE(valid.has_value()) << c.what << ": " << fmt::format("{:#}", valid.error()) << "\n" << script;
        auto operations = run_on_file(script, file_info(c.photo));
        ASSERT_TRUE(operations.has_value()) << c.what << ": " << fmt::format("{:#}", operations.error());
        EXPECT_EQ(*operations, c.expected) << c.what << "\n" << script;
    }
}

// A text file named .jpg makes the probe return nil, and the error raised by the script comes back
// as run_on_file's error.
TEST(GeneratedScripts, UnreadableFileRaisesTheScriptError) {
    const test::TempDir dir;
    const fs::path text = dir.path() / "not-an-image.jpg";
    test::write_text(text, "plain text");
    const std::string script = script_of(one_rule_task({}, {convert(OutputFormat::Webp, 80)}));
    auto operations = run_on_file(script, file_info(text));
    ASSERT_FALSE(operations.has_value());
    EXPECT_THAT(fmt::format("{:#}", operations.error()), HasSubstr("无法读取图片"));
}

// Quality 0 is written into the script unchanged and compiles, but running it yields an error, not
// operations.
TEST(GeneratedScripts, QualityZeroCompilesButFailsTheOperationCheck) {
    const std::string script = script_of(one_rule_task({}, {convert(OutputFormat::Webp, 0)}));
    ASSERT_TRUE(validate_script(script).has_value());
    EXPECT_FALSE(run_on_file(script, file_info(kCorpus / "photos" / "DSCN0010.jpg")).has_value());
}

}  // namespace
}  // namespace ferrowin::core
