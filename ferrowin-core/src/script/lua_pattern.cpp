#include "script/lua_pattern.hpp"

#include <array>
#include <cstdio>
#include <cstring>

// The pattern is read as the match reaches it, not parsed ahead: like the
// stock library, a fault in a part of the pattern that is never reached is
// never reported, and a script sees the same errors with either.

namespace ferrowin::core::lua_pattern {
namespace {

// Nested items that each hold a frame; the stock library refuses the same depth.
constexpr int kMaxDepth = 200;

enum ClassBit : std::uint16_t {
    kAlpha = 1 << 0,
    kControl = 1 << 1,
    kDigit = 1 << 2,
    kGraphic = 1 << 3,
    kLower = 1 << 4,
    kPunctuation = 1 << 5,
    kSpace = 1 << 6,
    kUpper = 1 << 7,
    kHex = 1 << 8,
};

// The C locale's classes, fixed here so that no process-wide locale changes
// what a script's pattern means.
constexpr std::array<std::uint16_t, 256> kClasses = [] {
    std::array<std::uint16_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        std::uint16_t bits = 0;
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        const bool digit = c >= '0' && c <= '9';
        if (upper) bits |= kUpper | kAlpha;
        if (lower) bits |= kLower | kAlpha;
        if (digit) bits |= kDigit;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kHex;
        if (c < 32 || c == 127) bits |= kControl;
        if (c == ' ' || (c >= '\t' && c <= '\r')) bits |= kSpace;
        if (c > 32 && c < 127) {
            bits |= kGraphic;
            if (!upper && !lower && !digit) bits |= kPunctuation;
        }
        table[c] = bits;
    }
    return table;
}();

unsigned char byte(char c) { return static_cast<unsigned char>(c); }

// `%` followed by `letter`: a class, its complement in upper case, or else
// the letter itself.
bool class_matches(unsigned char c, unsigned char letter) {
    if ((kClasses[letter] & kAlpha) == 0) return letter == c;
    std::uint16_t bits = 0;
    switch (letter | 0x20) {
        case 'a': bits = kAlpha; break;
        case 'c': bits = kControl; break;
        case 'd': bits = kDigit; break;
        case 'g': bits = kGraphic; break;
        case 'l': bits = kLower; break;
        case 'p': bits = kPunctuation; break;
        case 's': bits = kSpace; break;
        case 'u': bits = kUpper; break;
        case 'w': bits = kAlpha | kDigit; break;
        case 'x': bits = kHex; break;
        case 'z': return (c == 0) == (letter == 'z');  // still understood by the stock library: the zero byte
        default: return letter == c;
    }
    const bool member = (kClasses[c] & bits) != 0;
    return (kClasses[letter] & kUpper) != 0 ? !member : member;
}

// `p` is the '[' of a set whose ']' is at `close`.
bool set_matches(unsigned char c, const char* p, const char* close) {
    ++p;
    bool negated = false;
    if (*p == '^') {
        negated = true;
        ++p;
    }
    while (p < close) {
        if (*p == '%') {
            if (class_matches(c, byte(p[1]))) return !negated;
            p += 2;
        } else if (p[1] == '-' && p + 2 < close) {
            if (byte(p[0]) <= c && c <= byte(p[2])) return !negated;
            p += 3;
        } else {
            if (byte(*p) == c) return !negated;
            ++p;
        }
    }
    return negated;
}

}  // namespace

Matcher::Matcher(std::string_view subject, std::string_view pattern)
    : subject_(subject.data()),
      subject_end_(subject.data() + subject.size()),
      pattern_(pattern.data()),
      pattern_end_(pattern.data() + pattern.size()) {}

Outcome Matcher::match(std::size_t start, std::int64_t& steps) {
    level_ = 0;
    depth_ = 0;
    steps_ = steps;
    halted_ = Outcome::Matched;
    const char* found = match_here(subject_ + start, pattern_);
    steps = steps_;
    if (found != nullptr) {
        end_ = static_cast<std::size_t>(found - subject_);
        return Outcome::Matched;
    }
    return halted_ == Outcome::Matched ? Outcome::NoMatch : halted_;
}

bool Matcher::spend(std::int64_t steps) {
    steps_ -= steps;
    if (steps_ >= 0) return true;
    halted_ = Outcome::OutOfSteps;
    return false;
}

const char* Matcher::fail(const char* text) {
    error_ = text;
    halted_ = Outcome::Malformed;
    return nullptr;
}

const char* Matcher::match_here(const char* s, const char* p) {
    if (depth_ == kMaxDepth) return fail("pattern too complex");
    ++depth_;
    const char* found = match_items(s, p);
    --depth_;
    return found;
}

// Items matched one after the other in a loop; every choice that may have to
// be undone (a repetition, an optional item, a capture) goes one level deeper.
const char* Matcher::match_items(const char* s, const char* p) {
    while (p != pattern_end_) {
        if (!spend(1)) return nullptr;
        switch (*p) {
            case '(':
                if (p + 1 != pattern_end_ && p[1] == ')') return open_capture(s, p + 2, kPosition);
                return open_capture(s, p + 1, kUnfinished);
            case ')': return close_capture(s, p + 1);
            case '$':
                if (p + 1 == pattern_end_) return s == subject_end_ ? s : nullptr;
                break;
            case '%':
                if (p + 1 == pattern_end_) break;
                if (p[1] == 'b') {
                    s = match_balance(s, p + 2);
                    if (s == nullptr) return nullptr;
                    p += 4;
                    continue;
                }
                if (p[1] == 'f') {
                    p += 2;
                    if (p == pattern_end_ || *p != '[') return fail("missing '[' after '%f' in pattern");
                    const char* set_end = item_end(p);
                    if (set_end == nullptr) return nullptr;
                    // The subject's ends count as the zero byte.
                    const unsigned char before = s == subject_ ? 0 : byte(s[-1]);
                    const unsigned char after = s == subject_end_ ? 0 : byte(*s);
                    if (set_matches(before, p, set_end - 1) || !set_matches(after, p, set_end - 1)) return nullptr;
                    p = set_end;
                    continue;
                }
                if (p[1] >= '0' && p[1] <= '9') {
                    s = match_back_reference(s, p[1]);
                    if (s == nullptr) return nullptr;
                    p += 2;
                    continue;
                }
                break;
            default: break;
        }
        const char* end = item_end(p);
        if (end == nullptr) return nullptr;
        const bool matched = s != subject_end_ && single_match(byte(*s), p, end);
        if (end != pattern_end_) {
            switch (*end) {
                case '?':
                    if (matched) {
                        const char* found = match_here(s + 1, end + 1);
                        if (found != nullptr || halted_ != Outcome::Matched) return found;
                    }
                    p = end + 1;
                    continue;
                case '+': return matched ? max_expand(s + 1, p, end) : nullptr;
                case '*': return max_expand(s, p, end);
                case '-': return min_expand(s, p, end);
                default: break;
            }
        }
        if (!matched) return nullptr;
        ++s;
        p = end;
    }
    return s;
}

// The longest run first, then one character fewer at a time.
const char* Matcher::max_expand(const char* s, const char* p, const char* item_end) {
    std::ptrdiff_t count = 0;
    while (s + count != subject_end_ && single_match(byte(s[count]), p, item_end)) ++count;
    if (!spend(count)) return nullptr;
    for (;; --count) {
        const char* found = match_here(s + count, item_end + 1);
        if (found != nullptr || halted_ != Outcome::Matched) return found;
        if (count == 0) return nullptr;
    }
}

// The shortest run first, one character more at a time.
const char* Matcher::min_expand(const char* s, const char* p, const char* item_end) {
    for (;;) {
        const char* found = match_here(s, item_end + 1);
        if (found != nullptr || halted_ != Outcome::Matched) return found;
        if (s == subject_end_ || !single_match(byte(*s), p, item_end)) return nullptr;
        ++s;
    }
}

const char* Matcher::open_capture(const char* s, const char* p, std::ptrdiff_t what) {
    if (level_ == kMaxCaptures) return fail("too many captures");
    captures_[level_] = {static_cast<std::size_t>(s - subject_), what};
    ++level_;
    const char* found = match_here(s, p);
    if (found == nullptr) --level_;
    return found;
}

// Closes the innermost capture still open.
const char* Matcher::close_capture(const char* s, const char* p) {
    int open = level_ - 1;
    while (open >= 0 && captures_[open].length != kUnfinished) --open;
    if (open < 0) return fail("invalid pattern capture");
    Capture& capture = captures_[open];
    capture.length = (s - subject_) - static_cast<std::ptrdiff_t>(capture.start);
    const char* found = match_here(s, p);
    if (found == nullptr) capture.length = kUnfinished;
    return found;
}

// `p` points at the two delimiters after "%b".
const char* Matcher::match_balance(const char* s, const char* p) {
    if (pattern_end_ - p < 2) return fail("malformed pattern (missing arguments to '%b')");
    if (s == subject_end_ || *s != p[0]) return nullptr;
    const char open = p[0];
    const char close = p[1];
    std::ptrdiff_t depth = 1;
    for (const char* c = s + 1; c != subject_end_; ++c) {
        // The closing delimiter is tested first, so "%b''" pairs quotes.
        if (*c == close) {
            if (--depth == 0) return spend(c - s) ? c + 1 : nullptr;
        } else if (*c == open) {
            ++depth;
        }
    }
    spend(subject_end_ - s);
    return nullptr;
}

const char* Matcher::match_back_reference(const char* s, char digit) {
    const int index = digit - '1';
    if (index < 0 || index >= level_ || captures_[index].length == kUnfinished) {
        std::snprintf(error_text_, sizeof error_text_, "invalid capture index %%%d", index + 1);
        return fail(error_text_);
    }
    // A position capture has no text and so never matches again.
    const std::ptrdiff_t length = captures_[index].length;
    if (length < 0 || subject_end_ - s < length) return nullptr;
    if (std::memcmp(subject_ + captures_[index].start, s, static_cast<std::size_t>(length)) != 0) return nullptr;
    // A comparison costs about one step per machine word.
    if (!spend(length / 8)) return nullptr;
    return s + length;
}

// Where the single-character class at `p` ends: after "%x", after a set's
// ']', or after one character.
const char* Matcher::item_end(const char* p) {
    const char c = *p++;
    if (c == '%') {
        if (p == pattern_end_) return fail("malformed pattern (ends with '%')");
        return p + 1;
    }
    if (c != '[') return p;
    if (p != pattern_end_ && *p == '^') ++p;
    // The first member is taken as it is, so "[]]" and "[^]]" hold a ']'.
    for (bool first = true;; first = false) {
        if (p == pattern_end_) return fail("malformed pattern (missing ']')");
        if (!first && *p == ']') return p + 1;
        if (*p++ == '%') {
            if (p == pattern_end_) return fail("malformed pattern (missing ']')");
            ++p;
        }
    }
}

bool Matcher::single_match(unsigned char c, const char* p, const char* item_end) const {
    switch (*p) {
        case '.': return true;
        case '%': return class_matches(c, byte(p[1]));
        case '[': return set_matches(c, p, item_end - 1);
        default: return byte(*p) == c;
    }
}

bool is_literal(std::string_view pattern) { return pattern.find_first_of("^$*+?.([%-") == std::string_view::npos; }

}  // namespace ferrowin::core::lua_pattern
