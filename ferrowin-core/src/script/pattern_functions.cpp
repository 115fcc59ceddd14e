// string.find, match, gmatch and gsub with the stock library's arguments,
// results and error texts, on the matcher that charges its steps to the
// runtime's instruction budget.
//
// These are lua_CFunctions that Lua may unwind at any call that raises: every
// local is trivially destructible.
#include <cstring>
#include <string_view>

#include "script/library_bounds.hpp"
#include "script/lua_pattern.hpp"
#include "script/script_budget.hpp"

namespace ferrowin::core {
namespace {

using lua_pattern::Matcher;
using lua_pattern::Outcome;

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// A 1-based start position, negative from the end, as the zero-based offset
// of the first character to try; beyond the subject when it starts past the end.
std::size_t start_offset(lua_Integer position, std::size_t length) {
    if (position > 0) return static_cast<std::size_t>(position) - 1;
    if (position == 0 || static_cast<lua_Unsigned>(-(position + 1)) >= length) return 0;
    return length - static_cast<std::size_t>(-position);
}

// One match attempt at `start`; raises the pattern's fault or the timeout.
bool attempt(lua_State* state, Matcher& matcher, std::size_t start) {
    switch (matcher.match(start, budget_left(state))) {
        case Outcome::Matched: return true;
        case Outcome::NoMatch: return false;
        case Outcome::Malformed: luaL_error(state, "%s", matcher.error()); break;
        case Outcome::OutOfSteps: raise_timeout(state);
    }
    return false;
}

// Capture `index` of the match [start, end); without captures, index 0 is the whole match.
void push_capture(lua_State* state, const Matcher& matcher, const char* subject, int index, std::size_t start,
                  std::size_t end) {
    if (index >= matcher.capture_count()) {
        if (index != 0) luaL_error(state, "invalid capture index %%%d", index + 1);
        lua_pushlstring(state, subject + start, end - start);
        return;
    }
    const lua_pattern::Capture& capture = matcher.capture(index);
    if (capture.length == lua_pattern::kUnfinished) luaL_error(state, "unfinished capture");
    if (capture.length == lua_pattern::kPosition) {
        lua_pushinteger(state, static_cast<lua_Integer>(capture.start) + 1);
    } else {
        lua_pushlstring(state, subject + capture.start, static_cast<std::size_t>(capture.length));
    }
}

// Pushes the captures, or the whole match when there are none and `whole` is set.
int push_captures(lua_State* state, const Matcher& matcher, const char* subject, std::size_t start, std::size_t end,
                  bool whole) {
    const int count = matcher.capture_count() == 0 && whole ? 1 : matcher.capture_count();
    luaL_checkstack(state, count, "too many captures");
    for (int index = 0; index < count; ++index) push_capture(state, matcher, subject, index, start, end);
    return count;
}

// A leading '^' anchors the pattern; it is taken off here.
bool take_anchor(const char*& pattern, std::size_t& length) {
    if (length == 0 || *pattern != '^') return false;
    ++pattern;
    --length;
    return true;
}

int find_or_match(lua_State* state, bool find) {
    std::size_t subject_length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(state, 1, &subject_length);
    const char* pattern = luaL_checklstring(state, 2, &pattern_length);
    const std::size_t init = start_offset(luaL_optinteger(state, 3, 1), subject_length);
    if (init > subject_length) {
        luaL_pushfail(state);
        return 1;
    }
    if (find && (lua_toboolean(state, 4) || lua_pattern::is_literal({pattern, pattern_length}))) {
        // glibc's memmem is linear in the subject, whatever the needle.
        const void* found = pattern_length == 0
                                ? subject + init
                                : memmem(subject + init, subject_length - init, pattern, pattern_length);
        if (found == nullptr) {
            luaL_pushfail(state);
            return 1;
        }
        const auto at = static_cast<lua_Integer>(static_cast<const char*>(found) - subject);
        lua_pushinteger(state, at + 1);
        lua_pushinteger(state, at + static_cast<lua_Integer>(pattern_length));
        return 2;
    }
    const bool anchored = take_anchor(pattern, pattern_length);
    Matcher matcher({subject, subject_length}, {pattern, pattern_length});
    std::size_t start = init;
    do {
        if (!attempt(state, matcher, start)) continue;
        if (!find) return push_captures(state, matcher, subject, start, matcher.end(), true);
        lua_pushinteger(state, static_cast<lua_Integer>(start) + 1);
        lua_pushinteger(state, static_cast<lua_Integer>(matcher.end()));
        return push_captures(state, matcher, subject, start, matcher.end(), false) + 2;
    } while (start++ < subject_length && !anchored);
    luaL_pushfail(state);
    return 1;
}

int string_find(lua_State* state) { return find_or_match(state, true); }

int string_match(lua_State* state) { return find_or_match(state, false); }

// Where a gmatch iteration goes on, kept in a userdata upvalue.
struct GmatchPosition {
    std::size_t next;
    std::size_t last_end;  // an empty match here would repeat the previous one
};

// Upvalues: the subject, the pattern, the GmatchPosition. No anchor: a '^'
// would end the iteration after one match, so it stands for itself.
int gmatch_step(lua_State* state) {
    std::size_t subject_length = 0;
    std::size_t pattern_length = 0;
    const char* subject = lua_tolstring(state, lua_upvalueindex(1), &subject_length);
    const char* pattern = lua_tolstring(state, lua_upvalueindex(2), &pattern_length);
    auto* position = static_cast<GmatchPosition*>(lua_touserdata(state, lua_upvalueindex(3)));
    Matcher matcher({subject, subject_length}, {pattern, pattern_length});
    for (std::size_t start = position->next; start <= subject_length; ++start) {
        if (!attempt(state, matcher, start) || matcher.end() == position->last_end) continue;
        position->next = position->last_end = matcher.end();
        return push_captures(state, matcher, subject, start, matcher.end(), true);
    }
    return 0;
}

int string_gmatch(lua_State* state) {
    std::size_t subject_length = 0;
    luaL_checklstring(state, 1, &subject_length);
    luaL_checkstring(state, 2);
    std::size_t init = start_offset(luaL_optinteger(state, 3, 1), subject_length);
    if (init > subject_length) init = subject_length + 1;
    lua_settop(state, 2);
    auto* position = static_cast<GmatchPosition*>(lua_newuserdatauv(state, sizeof(GmatchPosition), 0));
    *position = {init, kNoMatch};
    lua_pushcclosure(state, gmatch_step, 3);
    return 1;
}

// A replacement string: "%0" to "%9" stand for captures, "%%" for '%'.
void add_replacement_text(lua_State* state, luaL_Buffer* buffer, const Matcher& matcher, const char* subject,
                          std::size_t start, std::size_t end) {
    std::size_t length = 0;
    const char* text = lua_tolstring(state, 3, &length);
    const char* text_end = text + length;
    while (text != text_end) {
        const auto* escape =
            static_cast<const char*>(std::memchr(text, '%', static_cast<std::size_t>(text_end - text)));
        if (escape == nullptr) {
            luaL_addlstring(buffer, text, static_cast<std::size_t>(text_end - text));
            return;
        }
        luaL_addlstring(buffer, text, static_cast<std::size_t>(escape - text));
        const char next = escape + 1 == text_end ? '\0' : escape[1];
        if (next == '%') {
            luaL_addchar(buffer, '%');
        } else if (next == '0') {
            luaL_addlstring(buffer, subject + start, end - start);
        } else if (next >= '1' && next <= '9') {
            push_capture(state, matcher, subject, next - '1', start, end);
            luaL_tolstring(state, -1, nullptr);
            lua_remove(state, -2);
            luaL_addvalue(buffer);
        } else {
            luaL_error(state, "invalid use of '%c' in replacement string", '%');
        }
        text = escape + 2;
    }
}

// Appends the replacement of the match [start, end) for a replacement of type `type`.
void add_replacement(lua_State* state, luaL_Buffer* buffer, const Matcher& matcher, const char* subject,
                     std::size_t start, std::size_t end, int type) {
    if (type == LUA_TFUNCTION) {
        lua_pushvalue(state, 3);
        const int count = push_captures(state, matcher, subject, start, end, true);
        lua_call(state, count, 1);
    } else if (type == LUA_TTABLE) {
        push_capture(state, matcher, subject, 0, start, end);
        lua_gettable(state, 3);
    } else {
        add_replacement_text(state, buffer, matcher, subject, start, end);
        return;
    }
    // false or nil keeps the match as it is.
    if (!lua_toboolean(state, -1)) {
        lua_pop(state, 1);
        luaL_addlstring(buffer, subject + start, end - start);
    } else if (!lua_isstring(state, -1)) {
        luaL_error(state, "invalid replacement value (a %s)", luaL_typename(state, -1));
    } else {
        luaL_addvalue(buffer);
    }
}

int string_gsub(lua_State* state) {
    std::size_t subject_length = 0;
    std::size_t pattern_length = 0;
    const char* subject = luaL_checklstring(state, 1, &subject_length);
    const char* pattern = luaL_checklstring(state, 2, &pattern_length);
    const int type = lua_type(state, 3);
    const lua_Integer most = luaL_optinteger(state, 4, static_cast<lua_Integer>(subject_length) + 1);
    luaL_argexpected(state, type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE,
                     3, "string/function/table");
    luaL_Buffer buffer;
    luaL_buffinit(state, &buffer);
    const bool anchored = take_anchor(pattern, pattern_length);
    Matcher matcher({subject, subject_length}, {pattern, pattern_length});
    std::size_t position = 0;
    std::size_t last_end = kNoMatch;
    lua_Integer count = 0;
    while (count < most) {
        if (attempt(state, matcher, position) && matcher.end() != last_end) {
            ++count;
            add_replacement(state, &buffer, matcher, subject, position, matcher.end(), type);
            position = last_end = matcher.end();
        } else if (position < subject_length) {
            luaL_addchar(&buffer, subject[position++]);
        } else {
            break;
        }
        if (anchored) break;
    }
    if (count == 0) {
        lua_pushvalue(state, 1);
    } else {
        luaL_addlstring(&buffer, subject + position, subject_length - position);
        luaL_pushresult(&buffer);
    }
    lua_pushinteger(state, count);
    return 2;
}

}  // namespace

int install_bounded_patterns(lua_State* state) {
    const luaL_Reg functions[] = {{"find", string_find},
                                  {"match", string_match},
                                  {"gmatch", string_gmatch},
                                  {"gsub", string_gsub},
                                  {nullptr, nullptr}};
    lua_getglobal(state, LUA_STRLIBNAME);
    luaL_setfuncs(state, functions, 0);
    return 0;
}

}  // namespace ferrowin::core
