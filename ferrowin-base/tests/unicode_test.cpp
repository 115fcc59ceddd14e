#include "ferrowin/unicode.hpp"

#include <gtest/gtest.h>

namespace ferrowin {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space("  Canon \t"), "Canon");
    // U+3000 and U+00A0 both have the White_Space property, so both ends are removed.
    EXPECT_EQ(trim_white_space("\u3000名字\u00A0"), "名字");
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("a b"), "a b");
    // Zero-width space is not White_Space.
    EXPECT_EQ(trim_white_space("\u200Bx"), "\u200Bx");
}

TEST(Unicode, LowerCasingIsFullUnicode) {
    EXPECT_EQ(to_lower_full("JPG"), "jpg");
    EXPECT_EQ(to_lower_full("ÄÖÜ"), "äöü");
    EXPECT_EQ(to_lower_full("İ"), "i\u0307");
}

TEST(Unicode, InvalidSequencesBecomeReplacementCharacters) {
    // The literal is split so that the hex escape \xFF does not take the following b as another
    // hex digit.
    EXPECT_FALSE(
        is_valid_utf8("a\xFF"
                      "b"));
    EXPECT_TRUE(is_valid_utf8("汉字"));
    EXPECT_EQ(to_utf8_lossy("a\xFF"
                            "b"),
              "a\uFFFD"
              "b");
}

}  // namespace
}  // namespace ferrowin
