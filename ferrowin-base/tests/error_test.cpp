/*
 * Checks the error chain from outside: the plain and "#" formats, the order of links after
 * repeated context calls, and the separator between empty links. It also covers with_context on
 * success and on failure, and that from_os carries the system's text for an errno value.
 */
#include "ferrowin/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace ferrowin {
namespace {

TEST(Error, PlainFormatShowsOnlyTheOutermostMessage) {
    // The outer message itself holds ": ", so only the "#" format shows that a cause follows.
    Error error = Error("not a PNG file").context("解码失败: a.png");
    EXPECT_EQ(fmt::format("{}", error), "解码失败: a.png");
    EXPECT_EQ(fmt::format("{:#}", error), "解码失败: a.png: not a PNG file");
}

TEST(Error, ChainKeepsEveryLinkOutermostFirst) {
    Error error = Error("c").context("b").context("a");
    EXPECT_EQ(error.chain(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(error.full(), "a: b: c");
    EXPECT_TRUE(error.has_cause());
    EXPECT_FALSE(Error("x").has_cause());
}

TEST(Error, EmptyLinksStillJoinWithTheSeparator) { EXPECT_EQ(Error("", Error("cause")).full(), ": cause"); }

TEST(Error, WithContextWrapsFailuresAndPassesSuccess) {
    Result<int> ok = 3;
    EXPECT_EQ(with_context(ok, "outer").value(), 3);
    Result<int> bad = fail("inner");
    auto wrapped = with_context(bad, "outer");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().full(), "outer: inner");
}

TEST(Error, OsErrorsCarryTheSystemText) {
    EXPECT_EQ(Error::from_os(ENOENT).message(), std::string(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace ferrowin
