// A matcher for Lua 5.4's pattern language that counts its steps, so that a
// script's pattern cannot keep a thread busy beyond the instruction budget.
// It knows nothing of Lua states: the string functions built on it turn its
// outcomes into results, errors and the timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrowin::core::lua_pattern {

inline constexpr int kMaxCaptures = 32;

// Capture lengths that are not lengths.
inline constexpr std::ptrdiff_t kUnfinished = -1;  // its ')' has not been reached
inline constexpr std::ptrdiff_t kPosition = -2;    // a position capture "()"

// Left uninitialised in the matcher: a match writes each capture it counts
// before anyone reads it, and a matcher is built for every library call.
struct Capture {
    std::size_t start;  // offset in the subject
    std::ptrdiff_t length;
};

enum class Outcome { Matched, NoMatch, Malformed, OutOfSteps };

// One subject and one pattern (an anchoring '^' already taken off by the
// caller). Trivially destructible, so it may live in a frame Lua unwinds.
class Matcher {
public:
    Matcher(std::string_view subject, std::string_view pattern);

    // Tries the pattern at subject offset `start`, spending at most `steps`;
    // `steps` is left with what remains.
    Outcome match(std::size_t start, std::int64_t& steps);

    // After Matched: where the match ends, and the captures it made.
    std::size_t end() const { return end_; }
    int capture_count() const { return level_; }
    const Capture& capture(int index) const { return captures_[index]; }

    // After Malformed: the library's text for the fault.
    const char* error() const { return error_; }

private:
    const char* match_here(const char* s, const char* p);
    const char* match_items(const char* s, const char* p);
    const char* max_expand(const char* s, const char* p, const char* item_end);
    const char* min_expand(const char* s, const char* p, const char* item_end);
    const char* open_capture(const char* s, const char* p, std::ptrdiff_t what);
    const char* close_capture(const char* s, const char* p);
    const char* match_balance(const char* s, const char* p);
    const char* match_back_reference(const char* s, char digit);
    const char* item_end(const char* p);
    bool single_match(unsigned char c, const char* p, const char* item_end) const;
    bool spend(std::int64_t steps);
    const char* fail(const char* text);

    const char* subject_;
    const char* subject_end_;
    const char* pattern_;
    const char* pattern_end_;
    std::size_t end_ = 0;
    int level_ = 0;
    int depth_ = 0;
    std::int64_t steps_ = 0;
    Outcome halted_ = Outcome::Matched;  // Matched while running: nothing stopped it
    const char* error_ = "";
    char error_text_[48];
    Capture captures_[kMaxCaptures];
};

// True when the pattern has none of the characters that make it more than a
// literal string, so that a plain search gives the same answer.
bool is_literal(std::string_view pattern);

}  // namespace ferrowin::core::lua_pattern
