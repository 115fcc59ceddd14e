/*
 * Tests reading the [general] table from configuration text and writing it back. The successful
 * cases fall back to 2 workers with notifications on when keys or the table are missing, accept
 * any unsigned 32-bit worker count, and ignore other keys and tables. The failure cases fix the
 * exact parse-error text with line, column and key. Writing replaces the whole file with three
 * lines. The error tests show how a failure to write is wrapped with the path and how
 * rewrite_config_error adds one more layer.
 */
#include "ferrowin/core/general_config.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ferrowin/testing/files.hpp"

namespace fs = std::filesystem;
using namespace ferrowin;
using namespace ferrowin::core;

namespace {

// One successful read: the name becomes the test name, and expected is compared through the
// equality of General.
struct ReadCase {
    const char* name;
    const char* text;
    General expected;
};

class ReadGeneralTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadGeneralTest, ReadsTheGeneralTable) {
    auto general = read_general(GetParam().text);
    ASSERT_TRUE(general) << general.error().full();
    EXPECT_EQ(*general, GetParam().expected);
}

// The lambda names each instance after its case. The accepted counts 0 and 4294967295 show that
// nothing beyond the u32 range is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadGeneralTest,
    ::testing::Values(
        ReadCase{"Empty", "", General{2, true}},
        ReadCase{"NoGeneral", "other = 1\n[tables]\nx = 2\n", General{2, true}},
        ReadCase{"OnlyNotifyDefault", "[general]\nnotify_default = false\n", General{2, false}},
        ReadCase{"Both", "[general]\nworkers = 4\nnotify_default = false\n", General{4, false}},
        ReadCase{"InlineTable", "general = { workers = 7 }\n", General{7, true}},
        ReadCase{"ZeroAndLargeAccepted", "[general]\nworkers = 0\n", General{0, true}},
        ReadCase{"HundredAccepted", "[general]\nworkers = 100\n", General{100, true}},
        ReadCase{"MaxU32", "[general]\nworkers = 4294967295\n", General{4294967295u, true}},
        ReadCase{"UnknownKeysIgnored", "top = \"x\"\n[general]\nworkers = 3\ncolour = [1, 2]\n", General{3, true}},
        ReadCase{"LegacyTasksNotLookedAt",
                 "[general]\nworkers = 5\n[[tasks]]\nname = 1\nrules = \"nonsense\"\n[[tasks]]\n", General{5, true}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
    const char* name;
    const char* text;
    const char* message;
};

class ReadGeneralFailureTest : public ::testing::TestWithParam<FailCase> {};

// The whole error chain is compared, so any change in the parser's wording breaks these cases.
TEST_P(ReadGeneralFailureTest, FailsWithTheReadersError) {
    auto general = read_general(GetParam().text);
    ASSERT_FALSE(general);
    EXPECT_EQ(general.error().full(), GetParam().message);
}

// Columns point at the value: in "workers = -1" the value starts at column 11. An array of tables
// [[general]] reads as a sequence, not a struct.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadGeneralFailureTest,
    ::testing::Values(
        FailCase{"NegativeWorkers", "[general]\nworkers = -1\n",
                 "TOML parse error at line 2, column 11, key `general.workers`: invalid value: integer `-1`, expected "
                 "u32"},
        FailCase{"TooManyWorkers", "[general]\nworkers = 4294967296\n",
                 "TOML parse error at line 2, column 11, key `general.workers`: invalid value: integer `4294967296`, "
                 "expected u32"},
        FailCase{"FloatWorkers", "[general]\nworkers = 2.5\n",
                 "TOML parse error at line 2, column 11, key `general.workers`: invalid type: floating point `2.5`, "
                 "expected u32"},
        FailCase{"StringWorkers", "[general]\nworkers = \"x\"\n",
                 "TOML parse error at line 2, column 11, key `general.workers`: invalid type: string \"x\", expected "
                 "u32"},
        FailCase{"IntegerNotify", "[general]\nnotify_default = 1\n",
                 "TOML parse error at line 2, column 18, key `general.notify_default`: invalid type: integer `1`, "
                 "expected a boolean"},
        FailCase{"GeneralNumber", "general = 5\n",
                 "TOML parse error at line 1, column 11, key `general`: invalid type: integer `5`, expected struct "
                 "General"},
        FailCase{"GeneralString", "general = \"x\"\n",
                 "TOML parse error at line 1, column 11, key `general`: invalid type: string \"x\", expected struct "
                 "General"},
        FailCase{"GeneralArrayOfTables", "[[general]]\nworkers = 1\n",
                 "TOML parse error at line 1, column 1, key `general`: invalid type: sequence, expected struct "
                 "General"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadGeneralTest, SyntaxErrorsAndBrokenTextFail) {
    for (const char* text :
         {"[general\n", "[general]\nworkers = \n", "\xfe\xff", "[general]\nworkers = 1\nworkers = 2\n"}) {
        auto general = read_general(text);
        ASSERT_FALSE(general) << text;
        EXPECT_TRUE(general.error().message().starts_with("TOML parse error at line ")) << general.error().message();
    }
}

class WriteGeneralTest : public ::testing::Test {
protected:
    test::TempDir temp_{"ferrowin-general"};
    fs::path dir_ = temp_.path();
};

TEST_F(WriteGeneralTest, ReplacesTheWholeFileWithThreeLines) {
    const fs::path path = dir_ / "ferro_win.toml";
    {
        std::ofstream old(path, std::ios::binary);
        // The old file holds a comment, a tasks array and over 4 KB of padding, so a write that
        // did not truncate would leave bytes at the tail.
        old << "# comment\n[general]\nworkers = 9\n\n[[tasks]]\nname = \"a\"\nwatch = \"/in\"\n"
            << std::string(4096, '#') << "\n";
    }
    ASSERT_TRUE(write_general_config(path, General{4, false}));
    EXPECT_EQ(test::read_text(path), "[general]\nworkers = 4\nnotify_default = false\n");

    // A default General writes 2 workers with notifications on, the same values an empty file
    // reads as.
    ASSERT_TRUE(write_general_config(path, General{}));
    EXPECT_EQ(test::read_text(path), "[general]\nworkers = 2\nnotify_default = true\n");

    // The largest u32 survives the trip through writing and reading.
    ASSERT_TRUE(write_general_config(path, General{4294967295u, true}));
    auto back = read_general(test::read_text(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (General{4294967295u, true}));
}

TEST_F(WriteGeneralTest, MissingFolderFailsWithThePathAndTheSystemError) {
    const fs::path path = dir_ / "missing" / "ferro_win.toml";
    auto written = write_general_config(path, General{});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), fmt::format("写入配置失败: {}", path.string()));
    // The chain is the message naming the path, then the system error as its cause.
    ASSERT_EQ(written.error().chain().size(), 2u);
    EXPECT_EQ(written.error().chain()[1], std::system_category().message(ENOENT));

    // rewrite_config_error wraps a failure in one more layer naming the path. full() joins the
    // layers with ": ".
    auto rewritten = rewrite_config_error(written, path);
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().full(), fmt::format("重写配置失败: {}: 写入配置失败: {}: {}", path.string(),
                                                    path.string(), std::system_category().message(ENOENT)));
}

TEST_F(WriteGeneralTest, WriteFailureIsTheSystemErrorAlone) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Writing to /dev/full fails with ENOSPC. That failure comes back as the bare system error
    // with no path layer, unlike the missing folder above.
    auto written = write_general_config("/dev/full", General{});
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().has_cause());
    EXPECT_EQ(written.error().message(), std::system_category().message(ENOSPC));
}

// A successful status passes through unchanged.
TEST(RewriteConfigErrorTest, SuccessPassesThrough) { EXPECT_TRUE(rewrite_config_error(Status{}, "/x/ferro_win.toml")); }

}  // namespace
