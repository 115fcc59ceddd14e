// The rules between the tasks' folders, over Windows-style paths: the key
// grammar is the same on every platform.
#include <gtest/gtest.h>

#include "engine/task_table.hpp"

namespace ferrowin::core {
namespace {

// Builds a Task with only name, watch, output and enabled set, leaving every other field at its
// default; enabled defaults to true.
Task task(std::string name, std::string watch, std::string output, bool enabled = true) {
    Task t;
    t.name = std::move(name);
    t.watch = watch;
    t.output = output;
    t.enabled = enabled;
    return t;
}

// One table of tasks and the violations check_path_rules must return for it, in order; title only
// labels a failing case.
struct RulesCase {
    std::string title;
    std::vector<Task> tasks;
    // Each holds a message and the names of the tasks it concerns: one name for an output rule,
    // both names for an overlapping pair of watch folders.
    std::vector<PathViolation> expected;
};

class PathRulesTest : public testing::TestWithParam<RulesCase> {};

// The rules run in a fixed order: output in a reserved folder, then output covering another task's
// watch, then overlapping watches. Comparing by index therefore also checks that order.
TEST_P(PathRulesTest, CollectsTheViolationsInRuleOrder) {
    const auto violations = check_path_rules(GetParam().tasks);
    // Sizes are checked first so the indexed loop below stays within both vectors.
    ASSERT_EQ(violations.size(), GetParam().expected.size()) << GetParam().title;
    for (std::size_t i = 0; i < violations.size(); ++i) {
        EXPECT_EQ(violations[i].message, GetParam().expected[i].message) << GetParam().title;
        // Names are compared as whole vectors, so their order counts as well.
        EXPECT_EQ(violations[i].names, GetParam().expected[i].names) << GetParam().title;
    }
}

// The cases show that paths compare without regard to letter case, and that a {...} key in an
// output matches any single key. They also show that disabled tasks still count and that an output
// equal to its own watch is allowed. Empty paths, and a relative output against an absolute watch,
// match nothing, and the reserved-folder rule takes a {...} key in the watch literally. Tests are
// named by index because gtest parameter names allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathRulesTest,
    testing::Values(
        RulesCase{"output in the watch folder's reserved folder",
                  {task("A", R"(C:\In)", R"(C:\IN\_ORIGINALS\Out)")},
                  {{R"(任务[A]: 输出目录不得位于监控目录的保留目录 "_originals" 内: C:\IN\_ORIGINALS\Out)", {"A"}}}},
        RulesCase{"output in the quarantine folder",
                  {task("A", "/srv/in", "/srv/in/_ferrowin_failed")},
                  {{R"(任务[A]: 输出目录不得位于监控目录的保留目录 "_ferrowin_failed" 内: /srv/in/_ferrowin_failed)",
                    {"A"}}}},
        RulesCase{"output equal to its own watch", {task("A", R"(C:\In)", R"(C:\In)")}, {}},
        RulesCase{"output over another watch",
                  {task("A", R"(C:\A)", R"(D:\Out)"), task("B", R"(D:\Out\Sub)", R"(E:\B)")},
                  {{R"(任务[A]: 输出目录 D:\Out 覆盖任务[B]的监控目录 D:\Out\Sub（防递归）)", {"A"}}}},
        RulesCase{"a drive root as output",
                  {task("A", R"(C:\A)", R"(D:\)"), task("B", R"(D:\Out\Sub)", R"(E:\B)")},
                  {{R"(任务[A]: 输出目录 D:\ 覆盖任务[B]的监控目录 D:\Out\Sub（防递归）)", {"A"}}}},
        RulesCase{"overlapping watch folders disable both",
                  {task("A", R"(D:\Photos)", R"(E:\A)"), task("B", R"(d:\photos\2024)", R"(F:\B)")},
                  {{R"(任务[A] 与任务[B] 的监控目录重叠: D:\Photos)", {"A", "B"}}}},
        RulesCase{"a disabled task still takes part",
                  {task("A", R"(D:\Photos)", R"(E:\A)", false), task("B", R"(D:\Photos\x)", R"(F:\B)")},
                  {{R"(任务[A] 与任务[B] 的监控目录重叠: D:\Photos)", {"A", "B"}}}},
        RulesCase{"a wildcard key matches any key",
                  {task("A", R"(C:\A)", R"(E:\{date})"), task("B", R"(E:\Cam\Raw)", R"(F:\B)")},
                  {{R"(任务[A]: 输出目录 E:\{date} 覆盖任务[B]的监控目录 E:\Cam\Raw（防递归）)", {"A"}}}},
        RulesCase{"a wildcard does not hide a differing later key",
                  {task("A", R"(C:\A)", R"(E:\{date}\x)"), task("B", R"(E:\Cam\Raw)", R"(F:\B)")},
                  {}},
        RulesCase{"the reserved-folder rule compares exactly", {task("A", R"(C:\{x})", R"(C:\In\_originals)")}, {}},
        RulesCase{"empty paths overlap nothing", {task("A", "", R"(C:\out)"), task("B", R"(C:\in)", "")}, {}},
        RulesCase{"a relative output against an absolute watch",
                  {task("A", R"(C:\A)", "out"), task("B", R"(C:\out)", R"(F:\B)")},
                  {}},
        RulesCase{"every rule, in rule order",
                  {task("A", R"(C:\In)", R"(C:\In\_originals)"), task("B", R"(C:\In\_originals\x)", R"(D:\B)")},
                  {{R"(任务[A]: 输出目录不得位于监控目录的保留目录 "_originals" 内: C:\In\_originals)", {"A"}},
                   {R"(任务[A]: 输出目录 C:\In\_originals 覆盖任务[B]的监控目录 C:\In\_originals\x（防递归）)", {"A"}},
                   {R"(任务[A] 与任务[B] 的监控目录重叠: C:\In)", {"A", "B"}}}}),
    [](const testing::TestParamInfo<RulesCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace ferrowin::core
