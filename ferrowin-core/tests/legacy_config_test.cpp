/*
 * Tests parse_legacy_config, which reads TOML text into a LegacyConfig: general settings, plus
 * tasks whose rules hold match conditions and convert or organize actions. The success tests pin
 * every field and the defaults used when keys or whole sections are absent. The parameterised
 * failure cases compare the complete error text, including line, column and key path, for each
 * wrong type, missing field or out-of-range value. The last suite checks split_into_template,
 * which cuts an organize "into" pattern into literal and variable pieces.
 */
#include "ferrowin/core/legacy_config.hpp"

#include <gtest/gtest.h>

using namespace ferrowin;
using namespace ferrowin::core;

namespace {

Result<LegacyConfig> parse(std::string_view text) { return parse_legacy_config(text); }

// One document touching every field. Unknown keys and the task-level output key are accepted
// without error, and single-quoted strings keep their backslashes. Quality 255 and max_kb at the
// signed 64-bit maximum are accepted at their limits. Actions are read in both the inline-array
// form and the [[tasks.rules.actions]] form.
TEST(LegacyConfigTest, FullExampleReadsEveryField) {
    auto config = parse(R"(
[general]
workers = 3
notify_default = false

[[tasks]]
name = "相册"
watch = 'D:\Photos\In'
output = "ignored"
enabled = false
notify = true

[[tasks.rules]]
unknown = "ignored"
match = { ext = ["JPG", "png"], min_width = 800, min_height = 600, min_megapixels = 1.5, has_exif = true }
actions = [
  { type = "convert", format = "avif", quality = 255, max_kb = 9223372036854775807 },
  { type = "organize", into = "{yyyy}/{MM}" },
]

[[tasks.rules]]

[[tasks]]
name = "second"
watch = "/in"
[[tasks.rules]]
[[tasks.rules.actions]]
type = "convert"
format = "webp"
quality = 0
max_kb = 0
[[tasks.rules.actions]]
type = "organize"
[[tasks.rules.actions]]
type = "organize"
into = ""
)");
    ASSERT_TRUE(config) << config.error().full();
    // The first General member is workers and the second is the notify default, here 3 and false.
    EXPECT_EQ(config->general, (General{3, false}));
    ASSERT_EQ(config->tasks.size(), 2u);

    const LegacyTask& first = config->tasks[0];
    EXPECT_EQ(first.name, "相册");
    EXPECT_EQ(first.watch, "D:\\Photos\\In");
    EXPECT_FALSE(first.enabled);
    EXPECT_EQ(first.notify, true);
    ASSERT_EQ(first.rules.size(), 2u);
    const LegacyMatch& match = first.rules[0].match;
    EXPECT_EQ(match.ext, (std::vector<std::string>{"JPG", "png"}));
    EXPECT_EQ(match.min_width, 800u);
    EXPECT_EQ(match.min_height, 600u);
    EXPECT_EQ(match.min_megapixels, 1.5f);
    EXPECT_EQ(match.has_exif, true);
    ASSERT_EQ(first.rules[0].actions.size(), 2u);
    const auto& convert = std::get<LegacyConvert>(first.rules[0].actions[0]);
    EXPECT_EQ(convert.format, imaging::OutputFormat::Avif);
    EXPECT_EQ(convert.quality, 255);
    EXPECT_EQ(convert.max_kb, 9223372036854775807ull);
    EXPECT_EQ(std::get<LegacyOrganize>(first.rules[0].actions[1]).into, "{yyyy}/{MM}");
    // A rule without keys has no conditions and no actions.
    const LegacyRule& empty_rule = first.rules[1];
    EXPECT_FALSE(empty_rule.match.ext || empty_rule.match.min_width || empty_rule.match.min_height ||
                 empty_rule.match.min_megapixels || empty_rule.match.has_exif);
    EXPECT_TRUE(empty_rule.actions.empty());

    const LegacyTask& second = config->tasks[1];
    EXPECT_TRUE(second.enabled);
    EXPECT_FALSE(second.notify);
    ASSERT_EQ(second.rules.size(), 1u);
    ASSERT_EQ(second.rules[0].actions.size(), 3u);
    // Zero quality and zero max_kb are kept as real values, not treated as missing.
    const auto& zero = std::get<LegacyConvert>(second.rules[0].actions[0]);
    EXPECT_EQ(zero.format, imaging::OutputFormat::Webp);
    EXPECT_EQ(zero.quality, 0);
    EXPECT_EQ(zero.max_kb, 0u);
    // An organize without into leaves it unset, while into = "" is kept as an empty string, so the
    // two stay distinguishable.
    EXPECT_FALSE(std::get<LegacyOrganize>(second.rules[0].actions[1]).into);
    EXPECT_EQ(std::get<LegacyOrganize>(second.rules[0].actions[2]).into, "");
}

// Without [general] the defaults are 2 workers and notify true. Without [[tasks]] the task list is
// empty, and a task without [[tasks.rules]] has no rules. Empty text gives all defaults. An
// integer min_megapixels is widened to the float 2.0.
TEST(LegacyConfigTest, DefaultsForAbsentParts) {
    auto only_general = parse("[general]\nworkers = 6\n");
    ASSERT_TRUE(only_general) << only_general.error().full();
    EXPECT_EQ(only_general->general, (General{6, true}));
    EXPECT_TRUE(only_general->tasks.empty());

    auto only_tasks = parse("[[tasks]]\nname = \"a\"\nwatch = \"/w\"\n");
    ASSERT_TRUE(only_tasks) << only_tasks.error().full();
    EXPECT_EQ(only_tasks->general, (General{2, true}));
    ASSERT_EQ(only_tasks->tasks.size(), 1u);
    EXPECT_TRUE(only_tasks->tasks[0].rules.empty());

    auto empty = parse("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->general, (General{2, true}));
    EXPECT_TRUE(empty->tasks.empty());

    auto integer_megapixels = parse(
        "[[tasks]]\nname = \"a\"\nwatch = \"/w\"\n[[tasks.rules]]\n"
        "match = { min_megapixels = 2 }\n");
    ASSERT_TRUE(integer_megapixels) << integer_megapixels.error().full();
    EXPECT_EQ(integer_megapixels->tasks[0].rules[0].match.min_megapixels, 2.0f);
}

struct FailCase {
    const char* name;
    const char* text;
    const char* message;  // the whole error text
};

class LegacyConfigFailureTest : public ::testing::TestWithParam<FailCase> {};

// Any bad key fails the whole read, so no partial config comes back, and full() must match the
// expected message character for character.
TEST_P(LegacyConfigFailureTest, FailsTheWholeRead) {
    auto config = parse(GetParam().text);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().full(), GetParam().message);
}

#define TASK "[[tasks]]\nname = \"a\"\nwatch = \"/w\"\n"
#define RULE TASK "[[tasks.rules]]\n"

// Columns are 1-based positions of the offending value; e.g. in enabled = "yes" the quote is at
// column 11. Missing fields point at the start of the enclosing header or inline table, e.g.
// column 12 for the brace after "actions = [". A wrong type is reported even when a required key
// is also missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyConfigFailureTest,
    ::testing::Values(
        FailCase{"MissingName", "[[tasks]]\nwatch = \"/w\"\n",
                 "TOML parse error at line 1, column 1, key `tasks[0]`: missing field `name`"},
        FailCase{"MissingWatchInSecondTask", TASK "[[tasks]]\nname = \"b\"\n",
                 "TOML parse error at line 4, column 1, key `tasks[1]`: missing field `watch`"},
        FailCase{"WrongTypeBeforeMissingKey", "[[tasks]]\nenabled = \"yes\"\n",
                 "TOML parse error at line 2, column 11, key `tasks[0].enabled`: invalid type: string \"yes\", "
                 "expected a boolean"},
        FailCase{"TasksNotAnArray", "tasks = \"x\"\n",
                 "TOML parse error at line 1, column 9, key `tasks`: invalid type: string \"x\", expected a sequence"},
        FailCase{"TaskNotATable", "tasks = [1]\n",
                 "TOML parse error at line 1, column 10, key `tasks[0]`: invalid type: integer `1`, expected struct "
                 "LegacyTask"},
        FailCase{"RuleNotATable", TASK "rules = [\"x\"]\n",
                 "TOML parse error at line 4, column 10, key `tasks[0].rules[0]`: invalid type: string \"x\", "
                 "expected struct LegacyRule"},
        FailCase{"MatchNotATable", RULE "match = 5\n",
                 "TOML parse error at line 5, column 9, key `tasks[0].rules[0].match`: invalid type: integer `5`, "
                 "expected struct LegacyMatch"},
        FailCase{"ActionNotATable", RULE "actions = [true]\n",
                 "TOML parse error at line 5, column 12, key `tasks[0].rules[0].actions[0]`: invalid type: boolean "
                 "`true`, expected internally tagged enum LegacyAction"},
        FailCase{"ActionWithoutType", RULE "actions = [{ format = \"webp\", quality = 80 }]\n",
                 "TOML parse error at line 5, column 12, key `tasks[0].rules[0].actions[0]`: missing field `type`"},
        FailCase{"CapitalType", RULE "actions = [{ type = \"Convert\", format = \"webp\", quality = 80 }]\n",
                 "TOML parse error at line 5, column 21, key `tasks[0].rules[0].actions[0].type`: unknown variant "
                 "`Convert`, expected `convert` or `organize`"},
        FailCase{"UpperCaseFormat", RULE "actions = [{ type = \"convert\", format = \"WEBP\", quality = 80 }]\n",
                 "TOML parse error at line 5, column 41, key `tasks[0].rules[0].actions[0].format`: unknown variant "
                 "`WEBP`, expected `webp` or `avif`"},
        FailCase{"MissingFormat", RULE "actions = [{ type = \"convert\", quality = 80 }]\n",
                 "TOML parse error at line 5, column 12, key `tasks[0].rules[0].actions[0]`: missing field `format`"},
        FailCase{"MissingQuality", RULE "actions = [{ type = \"convert\", format = \"avif\" }]\n",
                 "TOML parse error at line 5, column 12, key `tasks[0].rules[0].actions[0]`: missing field "
                 "`quality`"},
        FailCase{"QualityAbove255", RULE "actions = [{ type = \"convert\", format = \"webp\", quality = 256 }]\n",
                 "TOML parse error at line 5, column 59, key `tasks[0].rules[0].actions[0].quality`: invalid value: "
                 "integer `256`, expected u8"},
        FailCase{"QualityBelowZero", RULE "actions = [{ type = \"convert\", format = \"webp\", quality = -1 }]\n",
                 "TOML parse error at line 5, column 59, key `tasks[0].rules[0].actions[0].quality`: invalid value: "
                 "integer `-1`, expected u8"},
        FailCase{"NegativeMaxKb",
                 RULE "actions = [{ type = \"convert\", format = \"webp\", quality = 1, max_kb = -5 }]\n",
                 "TOML parse error at line 5, column 71, key `tasks[0].rules[0].actions[0].max_kb`: invalid value: "
                 "integer `-5`, expected u64"},
        FailCase{"IntoNotText", RULE "actions = [{ type = \"organize\", into = { a = 1 } }]\n",
                 "TOML parse error at line 5, column 40, key `tasks[0].rules[0].actions[0].into`: invalid type: map, "
                 "expected a string"},
        FailCase{"ExtAsSingleText", RULE "match = { ext = \"jpg\" }\n",
                 "TOML parse error at line 5, column 17, key `tasks[0].rules[0].match.ext`: invalid type: string "
                 "\"jpg\", expected a sequence"},
        FailCase{"MinWidthNegative", RULE "match = { min_width = -1 }\n",
                 "TOML parse error at line 5, column 23, key `tasks[0].rules[0].match.min_width`: invalid value: "
                 "integer `-1`, expected u32"},
        FailCase{"GeneralWrongType", "general = 1\n" TASK,
                 "TOML parse error at line 1, column 11, key `general`: invalid type: integer `1`, expected struct "
                 "General"},
        FailCase{"GeneralBadWorkers", "[general]\nworkers = -2\n",
                 "TOML parse error at line 2, column 11, key `general.workers`: invalid value: integer `-2`, expected "
                 "u32"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef RULE
#undef TASK

// An unclosed header, a repeated key, a key of raw escaped bytes and an unclosed array each fail
// with a message beginning with the position.
TEST(LegacyConfigTest, BrokenTextFailsWithThePosition) {
    for (const char* text :
         {"[[tasks]\n", "[[tasks]]\nname = \"a\"\nname = \"b\"\n", "\xc3\x28 = 1\n", "tasks = [\n"}) {
        auto config = parse(text);
        ASSERT_FALSE(config) << text;
        EXPECT_TRUE(config.error().message().starts_with("TOML parse error at line ")) << config.error().message();
    }
}

struct SplitCase {
    const char* into;
    std::vector<TemplatePiece> pieces;
};

TemplatePiece lit(const char* text) { return {TemplatePiece::Kind::Literal, text}; }
TemplatePiece var(const char* name) { return {TemplatePiece::Kind::Variable, name}; }

class SplitTemplateTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTemplateTest, SplitsIntoPieces) { EXPECT_EQ(split_into_template(GetParam().into), GetParam().pieces); }

// A variable is braces around letters and digits only, such as yyyy or year2, and its name is not
// checked against known variables. Braces holding anything else (_, spaces, non-ASCII, nothing)
// stay literal, as does an unclosed { or a stray }. A rejected brace group becomes its own literal
// piece that runs to the first }, e.g. "{ab{cd}" then "ef". Empty input gives no pieces.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTemplateTest,
    ::testing::Values(
        SplitCase{"", {}}, SplitCase{"plain", {lit("plain")}},
        SplitCase{"{yyyy}/{MM}/{dd}", {var("yyyy"), lit("/"), var("MM"), lit("/"), var("dd")}},
        SplitCase{"by-{camera}\\{orientation}", {lit("by-"), var("camera"), lit("\\"), var("orientation")}},
        SplitCase{"{w}x{h}.{ext}", {var("w"), lit("x"), var("h"), lit("."), var("ext")}},
        SplitCase{"{YYYY}", {var("YYYY")}},  // valid syntax, unknown variable
        SplitCase{"{year2}", {var("year2")}}, SplitCase{"{a_b}", {lit("{a_b}")}},
        SplitCase{"x{}y", {lit("x"), lit("{}"), lit("y")}}, SplitCase{"{{yyyy}", {lit("{{yyyy}")}},
        SplitCase{"{ab{cd}ef", {lit("{ab{cd}"), lit("ef")}}, SplitCase{"a{yyyy", {lit("a"), lit("{yyyy")}},
        SplitCase{"a}b{MM}}", {lit("a}b"), var("MM"), lit("}")}}, SplitCase{"{年}", {lit("{年}")}},
        SplitCase{"{ yyyy }", {lit("{ yyyy }")}}, SplitCase{"{", {lit("{")}}, SplitCase{"}", {lit("}")}}));

}  // namespace
