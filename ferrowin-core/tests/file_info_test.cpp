/*
 * Checks file_info_from_path against real files made in a temporary folder for each fixture: how
 * the name splits into a stem and a lower-cased extension, the size, names that are not valid
 * UTF-8, and paths that give no result.
 */
#include "ferrowin/core/file_info.hpp"

#include <gtest/gtest.h>

#include "support/engine_test_support.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

class FileInfoTest : public ::testing::Test {
protected:
    // Writes the content under the name in the fixture folder and returns the full path, so each
    // case has a real file with a known size.
    fs::path make(const std::string& name, std::string_view content) {
        test::write_text(dir_ / name, content);
        return dir_ / name;
    }
    test::TempDir temp_{"file-info-test"};
    // Declared after temp_, and members are initialised in declaration order, so the folder exists
    // when its path is read here.
    fs::path dir_ = temp_.path();
};

TEST_F(FileInfoTest, SplitsTheNameAndLowerCasesTheExtension) {
    struct Case {
        const char* name;
        const char* stem;
        const char* ext;
    };
    const Case cases[] = {
        {"Photo.JPG", "Photo", "jpg"}, {"archive.tar.gz", "archive.tar", "gz"},
        {".profile", ".profile", ""},  {"README", "README", ""},
        {"BILD.ÄÖÜ", "BILD", "äöü"},   {"x.İ", "x", "i\u0307"},
        {"trailing.", "trailing", ""},
    };
    for (const auto& c : cases) {
        const fs::path path = make(c.name, "12345");
        const auto info = file_info_from_path(path);
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->path, path.string());
        EXPECT_EQ(info->name, c.name);
        EXPECT_EQ(info->stem, c.stem) << c.name;
        EXPECT_EQ(info->ext, c.ext) << c.name;
        EXPECT_EQ(info->size, 5u);
    }
}

TEST_F(FileInfoTest, NamesThatAreNotUnicodeBecomeReplacementCharacters) {
    // The 0xFF byte is not valid UTF-8. It is expected as U+FFFD in the name and the stem, while
    // the extension is still lower-cased.
    const auto info = file_info_from_path(make("bad\xff.PNG", ""));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "bad\uFFFD.PNG");
    EXPECT_EQ(info->stem, "bad\uFFFD");
    EXPECT_EQ(info->ext, "png");
    EXPECT_EQ(info->size, 0u);
}

TEST_F(FileInfoTest, NothingForAMissingFileOrAPathWithoutName) {
    EXPECT_FALSE(file_info_from_path(dir_ / "missing.jpg"));
    make("a.jpg", "x");
    // A path ending in ".." has no file name, so no info comes back even though the path leads to
    // an existing folder.
    EXPECT_FALSE(file_info_from_path(dir_ / "sub" / ".."));
}

}  // namespace
}  // namespace ferrowin::core
