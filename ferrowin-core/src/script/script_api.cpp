/*
 * Exposes three host functions to scripts as the global table `ferrowin`: probe reads an image's
 * size, orientation, EXIF flag, date and camera, log writes a line to the host log, and now gives
 * the current UTC time. Each function reaches the per-runtime ScriptHost through a pointer kept in
 * the state's extra space, so attach_script_host must run before any of them is called. Probe
 * results are gathered into the host's ProbeFacts first and only then copied into a Lua table.
 */
#include "script/script_api.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/logging.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "ferrowin/unicode.hpp"
#include "logging/utc_time.hpp"

// The lua_CFunctions below may be unwound by Lua at any call that raises, so
// they keep only trivially destructible locals; the C++ work happens in the
// helpers, which return before anything is pushed.

namespace ferrowin::core {
namespace {

// Argument 1 as text: a string, or a number in its text form; anything else,
// and text that is not valid UTF-8, raises an argument error.
const char* check_text_argument(lua_State* state, std::size_t* length) {
    const int type = lua_type(state, 1);
    // luaL_typeerror raises and does not return; numbers pass so that ferrowin.log(42) works.
    if (type != LUA_TSTRING && type != LUA_TNUMBER) luaL_typeerror(state, 1, "string");
    // For a number, lua_tolstring converts stack slot 1 to a string in place, so the pointer stays
    // valid while the argument is on the stack.
    const char* text = lua_tolstring(state, 1, length);
    if (!is_valid_utf8(std::string_view(text, *length))) luaL_argerror(state, 1, "不是有效的 UTF-8 文本");
    return text;
}

void set_integer(lua_State* state, const char* key, lua_Integer value) {
    lua_pushinteger(state, value);
    lua_setfield(state, -2, key);
}

std::chrono::system_clock::time_point modification_time(const std::filesystem::path& path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    // An unreadable modification time falls back to the clock's epoch rather than failing the
    // probe.
    if (error) return std::chrono::system_clock::time_point{};
    // to_sys may yield a different precision, hence the cast to system_clock's own duration.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written));
}

// Fills `facts`; false when the file cannot be read as an image.
bool gather_probe_facts(ProbeFacts& facts, std::string_view path_text) noexcept {
    try {
        // Going through char8_t makes the path's bytes be read as UTF-8, not in the platform's
        // narrow encoding.
        const std::filesystem::path path(
            std::u8string_view(reinterpret_cast<const char8_t*>(path_text.data()), path_text.size()));
        // Read before probing and used only when the image carries no capture date.
        const auto modified = modification_time(path);
        auto info = imaging::probe_image(path);
        if (!info) return false;
        facts.info = std::move(*info);
        if (const auto& date = facts.info.date) {
            facts.year = date->year;
            facts.month = date->month;
            facts.day = date->day;
        } else {
            const UtcTime modified_date = utc_from_time_point(modified);
            facts.year = modified_date.year;
            facts.month = modified_date.month;
            facts.day = modified_date.day;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool write_script_line(std::string_view text) noexcept {
    try {
        write_log(LogLevel::Info, fmt::format("脚本: {}", text));
        return true;
    } catch (...) {
        return false;
    }
}

int raise_out_of_memory(lua_State* state) {
    lua_pushliteral(state, "not enough memory");
    return lua_error(state);
}

int script_probe(lua_State* state) {
    std::size_t length = 0;
    const char* path = check_text_argument(state, &length);
    // Kept in the host so this frame holds only a reference when a push raises.
    ProbeFacts& facts = script_host(state).probe;
    if (!gather_probe_facts(facts, std::string_view(path, length))) {
        lua_pushnil(state);
        return 1;
    }
    // Six fields: width, height, orientation, has_exif, date and, if known, camera.
    lua_createtable(state, 0, 6);
    const imaging::ImageInfo& info = facts.info;
    set_integer(state, "width", info.width);
    set_integer(state, "height", info.height);
    set_integer(state, "orientation", info.orientation);
    lua_pushboolean(state, info.has_exif);
    lua_setfield(state, -2, "has_exif");
    lua_createtable(state, 0, 3);
    set_integer(state, "y", facts.year);
    set_integer(state, "m", facts.month);
    set_integer(state, "d", facts.day);
    lua_setfield(state, -2, "date");
    // Without a camera name the field is absent, so the script reads nil.
    if (info.camera) {
        lua_pushlstring(state, info.camera->data(), info.camera->size());
        lua_setfield(state, -2, "camera");
    }
    return 1;
}

int script_log(lua_State* state) {
    std::size_t length = 0;
    const char* text = check_text_argument(state, &length);
    // A failed log write is reported to the script as a memory error.
    if (!write_script_line(std::string_view(text, length))) return raise_out_of_memory(state);
    return 0;
}

int script_now(lua_State* state) {
    const UtcTime now = utc_now();
    lua_createtable(state, 0, 6);
    set_integer(state, "y", now.year);
    set_integer(state, "m", now.month);
    set_integer(state, "d", now.day);
    set_integer(state, "h", now.hour);
    // The minute is keyed "mi" because "m" already holds the month.
    set_integer(state, "mi", now.minute);
    set_integer(state, "s", now.second);
    return 1;
}

}  // namespace

void attach_script_host(lua_State* state, ScriptHost* host) {
    *static_cast<ScriptHost**>(lua_getextraspace(state)) = host;
}

// Dereferences without a check; a state without an attached host is undefined behaviour here.
ScriptHost& script_host(lua_State* state) { return **static_cast<ScriptHost**>(lua_getextraspace(state)); }

int open_script_api(lua_State* state) {
    lua_createtable(state, 0, 3);
    lua_pushcfunction(state, script_probe);
    lua_setfield(state, -2, "probe");
    lua_pushcfunction(state, script_log);
    lua_setfield(state, -2, "log");
    lua_pushcfunction(state, script_now);
    lua_setfield(state, -2, "now");
    lua_setglobal(state, "ferrowin");
    return 0;
}

}  // namespace ferrowin::core
