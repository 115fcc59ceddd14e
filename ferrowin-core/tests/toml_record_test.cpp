/*
 * Tests the toml_record reader by defining sample types and the Value specialisations that map
 * TOML onto them, then checking both the values read and the exact error wording. parse_document
 * turns text into a document, and Value<T>::read walks it with a path string that grows with keys
 * and indexes, such as tools[1].kind, so each error names where it happened. Enums go through
 * read_choice, structs through read_record and a TableReader, and the variant through read_tagged,
 * which picks the alternative from a tag key. Failures carry line, column, key path and what was
 * expected, in a single message with no cause.
 */
#include "tasks/toml_record.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

using namespace ferrowin;
using namespace ferrowin::core::toml_record;

namespace {

enum class Shade { Light, Dark };

struct Paint {
    Shade shade = Shade::Light;
};
struct Brush {
    // Read with optional(), so an absent width stays nullopt.
    std::optional<std::string> width;
};
using Tool = std::variant<Paint, Brush>;

struct Inner {
    float ratio = 0;
};

// Covers each member kind the reader handles: a required string, a defaulted bool, optional
// unsigned integers of three widths, an optional list, an optional nested record and a defaulted
// list of tagged variants.
struct Sample {
    std::string title;
    bool flag = true;
    // Each width is range-checked on read: 256 fails for u8, -1 and 4294967296 fail for u32, and
    // -1 fails for u64.
    std::optional<std::uint8_t> small;
    std::optional<std::uint32_t> medium;
    std::optional<std::uint64_t> large;
    std::optional<std::vector<std::string>> words;
    std::optional<Inner> inner;
    std::vector<Tool> tools;
};

}  // namespace

namespace ferrowin::core::toml_record {

template <>
struct Value<Shade> {
    static Result<Shade> read(const toml::node& node, std::string_view path) {
        // Matching is case-sensitive, so DARK fails, and the listed strings become the expected
        // list in the unknown-variant message.
        static constexpr Choice<Shade> choices[] = {{"light", Shade::Light}, {"dark", Shade::Dark}};
        return read_choice<Shade>(node, path, "enum Shade", choices);
    }
};

template <>
struct Value<Inner> {
    static Result<Inner> read(const toml::node& node, std::string_view path) {
        // A non-table node fails with 'expected struct Inner'; a missing ratio is reported at the
        // table's own position, such as its [inner] header line.
        return read_record(node, path, "struct Inner", [](TableReader& r) -> Result<Inner> {
            // An integer is accepted for a float, so ratio = 2 reads as 2.0f.
            auto ratio = r.required<float>("ratio");
            if (!ratio) return fail(ratio.error());
            return Inner{*ratio};
        });
    }
};

template <>
struct Value<Tool> {
    // read_tagged reads the kind key, matches it case-sensitively against the tags and runs that
    // variant's lambda on the same table, whose other keys are left to the lambda, so unknown keys
    // are ignored. A missing kind, a kind that is not a string and an unknown tag each fail with
    // their own message.
    static Result<Tool> read(const toml::node& node, std::string_view path) {
        static constexpr TaggedVariant<Tool> variants[] = {
            {"paint", "struct variant Tool::Paint",
             [](TableReader& r) -> Result<Tool> {
                 auto shade = r.required<Shade>("shade");
                 if (!shade) return fail(shade.error());
                 return Paint{*shade};
             }},
            {"brush", "struct variant Tool::Brush",
             [](TableReader& r) -> Result<Tool> {
                 // optional<std::string> yields the optional itself, so an absent width gives a
                 // Brush holding nullopt.
                 auto width = r.optional<std::string>("width");
                 if (!width) return fail(width.error());
                 return Brush{*width};
             }},
        };
        return read_tagged<Tool>(node, path, "internally tagged enum Tool", "kind", variants);
    }
};

template <>
struct Value<Sample> {
    static Result<Sample> read(const toml::node& node, std::string_view path) {
        // Each chained call reads one key into a member of s; defaulted keeps the member's initial
        // value when the key is absent (flag true, tools empty), and finish yields either the
        // filled Sample or the failure met along the chain.
        return read_record(node, path, "struct Sample", [](TableReader& r) {
            Sample s;
            return r.required("title", s.title)
                .defaulted("flag", s.flag)
                .optional("small", s.small)
                .optional("medium", s.medium)
                .optional("large", s.large)
                .optional("words", s.words)
                .optional("inner", s.inner)
                .defaulted("tools", s.tools)
                .finish(std::move(s));
        });
    }
};

}  // namespace ferrowin::core::toml_record

namespace {

// Reading starts at the root with an empty path, so top-level keys appear in messages without a
// prefix.
Result<Sample> read_sample(std::string_view text) {
    auto document = parse_document(text);
    if (!document) return fail(document.error());
    return Value<Sample>::read(*document, "");
}

// Boundaries are read exactly: 255 for u8, 4294967295 for u32 and 9223372036854775807, the largest
// TOML integer, for u64. The second tool has an extra key and no width and still reads.
TEST(TomlRecordTest, ReadsEveryKindOfMember) {
    auto sample = read_sample(R"(title = "t"
flag = false
small = 255
medium = 4294967295
large = 9223372036854775807
words = ["a", "b"]
inner = { ratio = 2 }
[[tools]]
kind = "paint"
shade = "dark"
[[tools]]
kind = "brush"
unknown = 1
)");
    ASSERT_TRUE(sample) << sample.error().full();
    EXPECT_EQ(sample->title, "t");
    EXPECT_FALSE(sample->flag);
    EXPECT_EQ(sample->small, 255);
    EXPECT_EQ(sample->medium, 4294967295u);
    EXPECT_EQ(sample->large, 9223372036854775807u);
    EXPECT_EQ(sample->words, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(sample->inner);
    EXPECT_EQ(sample->inner->ratio, 2.0f);
    ASSERT_EQ(sample->tools.size(), 2u);
    EXPECT_EQ(std::get<Paint>(sample->tools[0]).shade, Shade::Dark);
    EXPECT_FALSE(std::get<Brush>(sample->tools[1]).width);
}

// Keys that Sample does not have, like other, are ignored at the top level too.
TEST(TomlRecordTest, AbsentOptionalMembersTakeTheirDefaults) {
    auto sample = read_sample("title = \"only\"\nother = [1, 2]\n");
    ASSERT_TRUE(sample) << sample.error().full();
    EXPECT_TRUE(sample->flag);
    EXPECT_FALSE(sample->small);
    EXPECT_FALSE(sample->words);
    EXPECT_FALSE(sample->inner);
    EXPECT_TRUE(sample->tools.empty());
}

struct FailureCase {
    const char* text;
    const char* message;
};

class TomlRecordFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Type and range errors are single messages with no cause, naming the value's line and column, the
// key path and the expected kind.
TEST_P(TomlRecordFailureTest, NamesTheProblemAndItsPlace) {
    auto sample = read_sample(GetParam().text);
    ASSERT_FALSE(sample);
    EXPECT_FALSE(sample.error().has_cause());
    EXPECT_EQ(sample.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TomlRecordFailureTest,
    ::testing::Values(
        FailureCase{"", "TOML parse error at line 1, column 1: missing field `title`"},
        FailureCase{"title = \"t\"\nflag = \"x\"\n",
                    "TOML parse error at line 2, column 8, key `flag`: invalid type: string \"x\", expected a boolean"},
        FailureCase{"title = 5",
                    "TOML parse error at line 1, column 9, key `title`: invalid type: integer `5`, "
                    "expected a string"},
        FailureCase{"title = \"t\"\nflag = 2.5",
                    "TOML parse error at line 2, column 8, key `flag`: invalid type: floating point `2.5`, expected "
                    "a boolean"},
        FailureCase{"title = \"t\"\nflag = 2.0",
                    "TOML parse error at line 2, column 8, key `flag`: invalid type: floating point `2.0`, expected "
                    "a boolean"},
        FailureCase{"title = true",
                    "TOML parse error at line 1, column 9, key `title`: invalid type: boolean `true`, "
                    "expected a string"},
        FailureCase{"title = [1]",
                    "TOML parse error at line 1, column 9, key `title`: invalid type: sequence, "
                    "expected a string"},
        FailureCase{"title = {}",
                    "TOML parse error at line 1, column 9, key `title`: invalid type: map, expected a "
                    "string"},
        FailureCase{"title = 1979-05-27",
                    "TOML parse error at line 1, column 9, key `title`: invalid type: date, "
                    "expected a string"},
        FailureCase{"title = \"t\"\nsmall = 256",
                    "TOML parse error at line 2, column 9, key `small`: invalid value: integer `256`, expected u8"},
        FailureCase{"title = \"t\"\nmedium = -1",
                    "TOML parse error at line 2, column 10, key `medium`: invalid value: integer `-1`, expected u32"},
        FailureCase{"title = \"t\"\nmedium = 4294967296",
                    "TOML parse error at line 2, column 10, key `medium`: invalid value: integer `4294967296`, "
                    "expected u32"},
        FailureCase{"title = \"t\"\nlarge = -1",
                    "TOML parse error at line 2, column 9, key `large`: invalid value: integer `-1`, expected u64"},
        FailureCase{"title = \"t\"\nlarge = \"1\"",
                    "TOML parse error at line 2, column 9, key `large`: invalid type: string \"1\", expected u64"},
        FailureCase{"title = \"t\"\nwords = \"a\"",
                    "TOML parse error at line 2, column 9, key `words`: invalid type: string \"a\", expected a "
                    "sequence"},
        FailureCase{"title = \"t\"\nwords = [\"a\", 3]",
                    "TOML parse error at line 2, column 15, key `words[1]`: invalid type: integer `3`, expected a "
                    "string"},
        FailureCase{"title = \"t\"\ninner = 3",
                    "TOML parse error at line 2, column 9, key `inner`: invalid type: integer `3`, expected struct "
                    "Inner"},
        FailureCase{"title = \"t\"\ninner = { ratio = \"x\" }",
                    "TOML parse error at line 2, column 19, key `inner.ratio`: invalid type: string \"x\", expected "
                    "f32"},
        FailureCase{"title = \"t\"\n[inner]\n",
                    "TOML parse error at line 2, column 1, key `inner`: missing field "
                    "`ratio`"},
        FailureCase{"title = \"t\"\ntools = [1]",
                    "TOML parse error at line 2, column 10, key `tools[0]`: invalid type: integer `1`, expected "
                    "internally tagged enum Tool"},
        FailureCase{"title = \"t\"\n[[tools]]\nshade = \"dark\"\n",
                    "TOML parse error at line 2, column 1, key `tools[0]`: missing field `kind`"},
        FailureCase{"title = \"t\"\n[[tools]]\nkind = \"brush\"\n[[tools]]\nkind = \"Paint\"\n",
                    "TOML parse error at line 5, column 8, key `tools[1].kind`: unknown variant `Paint`, expected "
                    "`paint` or `brush`"},
        FailureCase{"title = \"t\"\n[[tools]]\nkind = 1\n",
                    "TOML parse error at line 3, column 8, key `tools[0].kind`: invalid type: integer `1`, expected "
                    "variant identifier"},
        FailureCase{"title = \"t\"\n[[tools]]\nkind = \"paint\"\n",
                    "TOML parse error at line 2, column 1, key `tools[0]`: missing field `shade`"},
        FailureCase{"title = \"t\"\n[[tools]]\nkind = \"paint\"\nshade = \"DARK\"\n",
                    "TOML parse error at line 4, column 9, key `tools[0].shade`: unknown variant `DARK`, expected "
                    "`light` or `dark`"},
        FailureCase{"title = \"a\\\"b\\n\"\nflag = \"a\\\"b\\n\\u0001\"",
                    "TOML parse error at line 2, column 8, key `flag`: invalid type: string \"a\\\"b\\n\\u{1}\", "
                    "expected a boolean"}));

// Syntax errors from parse_document (a duplicate key, an unclosed array, a bad byte in a key, an
// unclosed table header) use the same wording; only the prefix is fixed here.
TEST(TomlRecordTest, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        const char* text;
        const char* prefix;
    };
    for (const Case& c :
         {Case{"title = \"t\"\ntitle = \"u\"\n", "TOML parse error at line 2, column "},
          Case{"a = [1,\n", "TOML parse error at line "}, Case{"\xff = 1", "TOML parse error at line 1"},
          Case{"[x", "TOML parse error at line 1, column "}}) {
        auto document = parse_document(c.text);
        ASSERT_FALSE(document) << c.text;
        EXPECT_TRUE(document.error().message().starts_with(c.prefix)) << document.error().message();
    }
}

// One name stands alone, two are joined with 'or', and three or more become 'one of' a comma list,
// each in backticks.
TEST(TomlRecordTest, ExpectedListsFollowTheUsualWording) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(expected_list(one), "`a`");
    EXPECT_EQ(expected_list(two), "`a` or `b`");
    EXPECT_EQ(expected_list(three), "one of `a`, `b`, `c`");
}

}  // namespace
