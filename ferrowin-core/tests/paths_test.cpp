/*
 * Checks the path helpers that compare folders. path_components turns a Windows or POSIX path into
 * keys: a lower-cased root key, "#abs" when rooted, then lower-cased components with . and ..
 * dropped and either separator folded. paths_overlap compares two such lists, and absolute_path
 * and starts_with_components are tested on their own.
 */
#include "engine/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrowin::core {
namespace {

using Keys = std::vector<std::string>;

struct ComponentsCase {
    std::string path;
    Keys keys;
};

class PathComponentsTest : public testing::TestWithParam<ComponentsCase> {};

TEST_P(PathComponentsTest, GivesTheKeysOfTheWindowsGrammar) {
    EXPECT_EQ(path_components(GetParam().path), GetParam().keys) << GetParam().path;
}

// Only ASCII letters are lower-cased (Ä stays), UNC and device roots become one key that keeps its
// slashes, a drive without a separator is not absolute, .. is dropped without removing its parent,
// and {date} is kept verbatim.
INSTANTIATE_TEST_SUITE_P(Cases, PathComponentsTest,
                         testing::Values(ComponentsCase{R"(C:\Photos\..\In)", {"c:", "#abs", "photos", "in"}},
                                         ComponentsCase{"C:/Photos/In", {"c:", "#abs", "photos", "in"}},
                                         ComponentsCase{R"(C:\\Photos//In\)", {"c:", "#abs", "photos", "in"}},
                                         ComponentsCase{"c:relative", {"c:", "relative"}},
                                         ComponentsCase{R"(\\Server\Share\Dir)", {R"(\\server\share)", "#abs", "dir"}},
                                         ComponentsCase{R"(\\Server\Share)", {R"(\\server\share)", "#abs"}},
                                         ComponentsCase{"//server/share/x", {"//server/share", "#abs", "x"}},
                                         ComponentsCase{R"(\\?\C:\Data\In)", {R"(\\?\c:)", "#abs", "data", "in"}},
                                         ComponentsCase{R"(\\?\UNC\Srv\Sh\A)", {R"(\\?\unc\srv\sh)", "#abs", "a"}},
                                         ComponentsCase{R"(\\.\PIPE\x)", {R"(\\.\pipe)", "#abs", "x"}},
                                         ComponentsCase{"/home/User/./In", {"#abs", "home", "user", "in"}},
                                         ComponentsCase{"out", {"out"}}, ComponentsCase{"./a/../b", {"a", "b"}},
                                         ComponentsCase{"", {}}, ComponentsCase{"Ünïcode/ÄB", {"Ünïcode", "Äb"}},
                                         ComponentsCase{"E:\\{date}\\x", {"e:", "#abs", "{date}", "x"}}));

TEST(PathComponents, ReplacesBytesThatAreNotUtf8) {
    // The lone 0xFF byte comes back as EF BF BD, the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(path_components(std::string("/a\xff")), (Keys{"#abs", "a\xEF\xBF\xBD"}));
}

struct OverlapCase {
    std::string a;
    std::string b;
    bool overlap;
};

class PathsOverlapTest : public testing::TestWithParam<OverlapCase> {};

// Each pair is checked both ways round, so the result must not depend on argument order.
TEST_P(PathsOverlapTest, ComparesOverTheShorterList) {
    const auto& c = GetParam();
    EXPECT_EQ(paths_overlap(path_components(c.a), path_components(c.b)), c.overlap) << c.a << " / " << c.b;
    EXPECT_EQ(paths_overlap(path_components(c.b), path_components(c.a)), c.overlap) << c.b << " / " << c.a;
}

// Lists overlap when the shorter is a prefix of the longer by whole keys, so D:\Photo does not
// cover D:\Photos; {date} matches any one key, an empty list overlaps nothing, and a relative path
// never meets a drive path.
INSTANTIATE_TEST_SUITE_P(Cases, PathsOverlapTest,
                         testing::Values(OverlapCase{R"(D:\Out)", R"(D:\Out\Sub)", true},
                                         OverlapCase{R"(D:\)", R"(D:\Out\Sub)", true},
                                         OverlapCase{R"(D:\Photos)", R"(d:\photos\2024)", true},
                                         OverlapCase{R"(D:\Photos)", R"(D:\Photo)", false},
                                         OverlapCase{R"(E:\{date})", R"(E:\Cam\Raw)", true},
                                         OverlapCase{R"(E:\{date}\x)", R"(E:\Cam\Raw)", false},
                                         OverlapCase{"out", R"(C:\out)", false}, OverlapCase{"", R"(C:\out)", false},
                                         OverlapCase{"", "", false}, OverlapCase{"/srv/in", "/srv/in", true}));

TEST(AbsolutePath, KeepsAbsolutePathsAndJoinsRelativeOnesWithoutResolving) {
    // Absolute input comes back as is and relative input is joined to the working directory, with
    // .. kept in both.
    EXPECT_EQ(absolute_path("/x/../y"), std::filesystem::path("/x/../y"));
    EXPECT_EQ(absolute_path("a/../b"), std::filesystem::current_path() / "a/../b");
}

TEST(StartsWithComponents, IgnoresRepeatedSeparatorsAndDotsButNotCase) {
    // Comparison is by component: repeated separators, . and a trailing separator are ignored, but
    // case and .. are not, tasks2 does not start with tasks, and a path shorter than the prefix
    // never matches.
    EXPECT_TRUE(starts_with_components("/a//b/./c/", "/a/b/c"));
    EXPECT_FALSE(starts_with_components("/a/B", "/a/b"));
    EXPECT_FALSE(starts_with_components("/a/b/..", "/a/b/c"));
    EXPECT_TRUE(starts_with_components("/data/tasks/t1/script.lua", "/data//tasks/"));
    EXPECT_TRUE(starts_with_components("/data/tasks", "/data/tasks"));
    EXPECT_FALSE(starts_with_components("/data/tasks2/x", "/data/tasks"));
    EXPECT_FALSE(starts_with_components("/data", "/data/tasks"));
}

}  // namespace
}  // namespace ferrowin::core
