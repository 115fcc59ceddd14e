/*
 * Runs a script's on_file function for one file and turns the table it returns into a list of
 * Operation values, or into an error naming the faulty operation and field. run_on_file makes a
 * protected call to call_on_file, which builds the file table, calls the script and leaves its
 * answer and the field keys at fixed stack slots. OperationReader then walks that answer outside
 * the protected call, using only raw reads, and dispatches each element through kOperations to
 * read_convert or read_save. Converted operations are charged against what is left of
 * kScriptMemoryLimit after the script ran.
 */
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ferrowin/core/script.hpp"
#include "ferrowin/unicode.hpp"
#include "script/sandbox.hpp"

namespace ferrowin::core {
namespace {

// Keys the host reads from operation tables. They are interned while the
// call is still protected, so reading the answer afterwards allocates nothing
// inside Lua and therefore cannot raise.
constexpr const char* kFieldKeys[] = {"op", "format", "quality", "max_kb", "dir", "name"};
constexpr int kFieldCount = static_cast<int>(std::size(kFieldKeys));
// The enumerators must keep the order of kFieldKeys: a key's value is both its offset from
// kFirstKeySlot and its index into kFieldKeys for error texts, so kMaxKb (3) reads slot 6 and
// names "max_kb".
enum FieldKey { kOp, kFormat, kQuality, kMaxKb, kDir, kName };

// Stack layout after a successful call: the handler, the answer, the keys.
constexpr int kHandlerSlot = 1;
constexpr int kAnswerSlot = 2;
// These hold because run_on_file empties the stack and pushes the handler first; the protected
// call's results then start at slot 2, and the six keys fill slots 3 to 8.
constexpr int kFirstKeySlot = 3;

// The protected call's light userdata argument: the file to describe and the registry reference of
// the script's on_file function.
struct OnFileCall {
    const FileInfo* file;
    int on_file;
};

// Sets `key` on the table just below the pushed string; inside call_on_file any allocation failure
// raises into the protected call.
void set_string(lua_State* state, const char* key, const std::string& value) {
    lua_pushlstring(state, value.data(), value.size());
    lua_setfield(state, -2, key);
}

// Protected: builds `file`, calls on_file(file) and leaves its first result
// followed by the interned keys.
int call_on_file(lua_State* state) {
    const auto* call = static_cast<const OnFileCall*>(lua_touserdata(state, 1));
    lua_rawgeti(state, LUA_REGISTRYINDEX, call->on_file);
    // Five hash slots, one for each of path, name, stem, ext and size set below.
    lua_createtable(state, 0, 5);
    set_string(state, "path", call->file->path);
    set_string(state, "name", call->file->name);
    set_string(state, "stem", call->file->stem);
    set_string(state, "ext", call->file->ext);
    // Sizes above the largest Lua integer saturate, so 2^63 bytes arrives as 2^63 - 1 rather than
    // wrapping negative.
    constexpr auto kMaxInteger = static_cast<std::uint64_t>(std::numeric_limits<lua_Integer>::max());
    lua_pushinteger(state, static_cast<lua_Integer>(std::min(call->file->size, kMaxInteger)));
    lua_setfield(state, -2, "size");
    // Unprotected here; an error in on_file unwinds to the lua_pcall in protected_call, which runs
    // the handler at kHandlerSlot. Only one result is kept, so extra return values are dropped and
    // a missing one becomes nil.
    lua_call(state, 1, 1);
    for (const char* key : kFieldKeys) lua_pushstring(state, key);
    // The returned count takes the answer and the six keys from the top, leaving the userdata
    // argument behind.
    return 1 + kFieldCount;
}

enum class Kind { Nil, String, Integer, Other };

// Kind::Other covers both wrong types and numbers with a fraction or no finite value; the required
// and optional accessors turn it into an error.
struct Field {
    Kind kind = Kind::Nil;
    std::string text;
    std::int64_t integer = 0;
};

// A finite float without fraction counts as an integer, saturated to 64 bits.
std::optional<std::int64_t> integral_value(lua_Number number) {
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // 2^63 is exact as a double, so 1e19 saturates to the int64 maximum, while -2^63 itself passes
    // the second test and converts exactly; 3.5 and NaN give no value.
    constexpr lua_Number kTwoTo63 = 9223372036854775808.0;
    if (number >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (number < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Everything the reader calls is a raw access that neither allocates nor
// raises, and strings are never converted into numbers or back.
class OperationReader {
public:
    OperationReader(lua_State* state, std::size_t memory_left) : state_(state), memory_left_(memory_left) {}

    Result<std::vector<Operation>> read_answer();

    Result<Operation> read_convert(lua_Integer number, int table);
    Result<Operation> read_save(lua_Integer number, int table);

private:
    Result<Operation> read_operation(lua_Integer number, int table);
    Field read_field(int table, FieldKey key);
    Result<std::string> required_string(lua_Integer number, int table, FieldKey key);
    Result<std::optional<std::string>> optional_string(lua_Integer number, int table, FieldKey key);
    Result<std::int64_t> required_integer(lua_Integer number, int table, FieldKey key);
    Result<std::optional<std::int64_t>> optional_integer(lua_Integer number, int table, FieldKey key);
    // The converted operations count against the same cap as the script.
    bool charge(std::size_t bytes);

    lua_State* state_;
    std::size_t memory_left_;
};

bool OperationReader::charge(std::size_t bytes) {
    if (bytes > memory_left_) return false;
    memory_left_ -= bytes;
    return true;
}

Field OperationReader::read_field(int table, FieldKey key) {
    Field field;
    // The interned key is copied to the top; lua_rawget swaps it for the value, which is popped at
    // the end so every read leaves the stack as it found it.
    lua_pushvalue(state_, kFirstKeySlot + key);
    switch (lua_rawget(state_, table)) {
        case LUA_TNIL: break;
        case LUA_TSTRING: {
            std::size_t length = 0;
            // The value is already a string, so this only reads it; the bytes are copied into C++
            // memory, so the text outlives the pop.
            const char* text = lua_tolstring(state_, -1, &length);
            field.kind = Kind::String;
            field.text.assign(text, length);
            break;
        }
        case LUA_TNUMBER: {
            int is_integer = 0;
            // Floats with an exact integer value in range convert here; only those outside the
            // int64 range or with a fraction fall to integral_value, e.g. 7.0 gives 7 and 2.5
            // gives Kind::Other.
            const lua_Integer integer = lua_tointegerx(state_, -1, &is_integer);
            const auto value =
                is_integer ? std::optional<std::int64_t>(integer) : integral_value(lua_tonumber(state_, -1));
            field.kind = value ? Kind::Integer : Kind::Other;
            field.integer = value.value_or(0);
            break;
        }
        default: field.kind = Kind::Other; break;
    }
    lua_pop(state_, 1);
    return field;
}

Error not_utf8(lua_Integer number, FieldKey key) {
    return Error(fmt::format("操作 #{} 的字段 {} 不是有效的 UTF-8 文本", number, kFieldKeys[key]));
}

Result<std::string> OperationReader::required_string(lua_Integer number, int table, FieldKey key) {
    // Errors are reported in the order missing, wrong type, invalid UTF-8, so a number in a string
    // field is a type error rather than a missing field.
    Field field = read_field(table, key);
    if (field.kind == Kind::Nil) return fail(fmt::format("操作 #{} 缺少字段 {}", number, kFieldKeys[key]));
    if (field.kind != Kind::String)
        return fail(fmt::format("操作 #{} 的字段 {} 必须是字符串", number, kFieldKeys[key]));
    if (!is_valid_utf8(field.text)) return fail(not_utf8(number, key));
    return std::move(field.text);
}

Result<std::optional<std::string>> OperationReader::optional_string(lua_Integer number, int table, FieldKey key) {
    Field field = read_field(table, key);
    if (field.kind == Kind::Nil) return std::nullopt;
    if (field.kind != Kind::String) {
        return fail(fmt::format("操作 #{} 的字段 {} 必须是字符串或空", number, kFieldKeys[key]));
    }
    if (!is_valid_utf8(field.text)) return fail(not_utf8(number, key));
    return std::optional<std::string>(std::move(field.text));
}

Result<std::int64_t> OperationReader::required_integer(lua_Integer number, int table, FieldKey key) {
    const Field field = read_field(table, key);
    if (field.kind == Kind::Nil) return fail(fmt::format("操作 #{} 缺少字段 {}", number, kFieldKeys[key]));
    if (field.kind != Kind::Integer) return fail(fmt::format("操作 #{} 的字段 {} 必须是整数", number, kFieldKeys[key]));
    return field.integer;
}

Result<std::optional<std::int64_t>> OperationReader::optional_integer(lua_Integer number, int table, FieldKey key) {
    const Field field = read_field(table, key);
    if (field.kind == Kind::Nil) return std::nullopt;
    if (field.kind != Kind::Integer) {
        return fail(fmt::format("操作 #{} 的字段 {} 必须是整数或空", number, kFieldKeys[key]));
    }
    return std::optional<std::int64_t>(field.integer);
}

// One row per operation: its op name and the reader of its fields. A new
// operation is a row here, its reader, and its runner in the pipeline.
struct OperationRow {
    std::string_view op;
    Result<Operation> (OperationReader::*read)(lua_Integer number, int table);
};
// read_operation picks the first row whose op matches exactly, so names are case-sensitive.
constexpr OperationRow kOperations[] = {{"convert", &OperationReader::read_convert},
                                        {"save", &OperationReader::read_save}};

Result<Operation> OperationReader::read_operation(lua_Integer number, int table) {
    // The op text is validated as UTF-8 before it can be quoted in the error below.
    const auto op = TRY(required_string(number, table, kOp));
    for (const OperationRow& row : kOperations) {
        if (row.op == op) return (this->*row.read)(number, table);
    }
    return fail(fmt::format("操作 #{} 的 op 非法 \"{}\"（仅支持 convert/save）", number, op));
}

Result<Operation> OperationReader::read_save(lua_Integer number, int table) {
    auto dir = TRY(optional_string(number, table, kDir));
    auto name = TRY(optional_string(number, table, kName));
    return Save{std::move(dir), std::move(name)};
}

Result<Operation> OperationReader::read_convert(lua_Integer number, int table) {
    auto format = TRY(required_string(number, table, kFormat));
    Convert convert;
    const auto named = imaging::output_format_named(format);
    if (!named) return fail(fmt::format("操作 #{}: convert.format 非法 \"{}\"（仅支持 webp/avif）", number, format));
    convert.format = *named;
    // Fields are read in the order format, quality, max_kb, so the first bad one is the one
    // reported.
    const auto quality = required_integer(number, table, kQuality);
    if (!quality) return fail(quality.error());
    // The range check makes the narrowing to uint8 below lossless.
    if (*quality < 1 || *quality > 100) {
        return fail(fmt::format("操作 #{}: convert.quality 须为 1..100 的整数，得到 {}", number, *quality));
    }
    convert.quality = static_cast<std::uint8_t>(*quality);
    const auto max_kb = optional_integer(number, table, kMaxKb);
    if (!max_kb) return fail(max_kb.error());
    if (*max_kb) {
        // Zero and negative sizes are rejected; an absent max_kb leaves the Convert default.
        if (**max_kb < 1) return fail(fmt::format("操作 #{}: convert.max_kb 须为正整数，得到 {}", number, **max_kb));
        convert.max_kb = static_cast<std::uint64_t>(**max_kb);
    }
    return convert;
}

// An estimate of the host memory an operation holds: its own size plus the text of a Save's dir
// and name; a Convert costs sizeof(Operation) alone. A save with dir "out" and no name costs
// sizeof(Operation) + 3.
std::size_t operation_bytes(const Operation& operation) {
    std::size_t bytes = sizeof(Operation);
    if (const auto* save = std::get_if<Save>(&operation)) {
        bytes += save->dir ? save->dir->size() : 0;
        bytes += save->name ? save->name->size() : 0;
    }
    return bytes;
}

Result<std::vector<Operation>> OperationReader::read_answer() {
    const int type = lua_type(state_, kAnswerSlot);
    // nil means the script skips the file.
    if (type == LUA_TNIL) return std::vector<Operation>{};
    if (type != LUA_TTABLE) return fail("on_file 返回值非法：应为操作表数组或 nil");

    const auto count = static_cast<lua_Integer>(lua_rawlen(state_, kAnswerSlot));
    if (count == 0) {
        // A raw length of 0 does not prove the table is empty: { op = 'save' } has only a hash
        // part. lua_next from nil tells the two apart; when it finds an entry, its key and value
        // are popped before the error.
        lua_pushnil(state_);
        if (lua_next(state_, kAnswerSlot) == 0) return std::vector<Operation>{};
        lua_pop(state_, 2);
        return fail("on_file 返回值非法：应为操作表数组（如 { op = 'save' }），或 nil/空表表示跳过");
    }

    // A raw length can claim far more elements than the table holds, so the
    // room reserved up front is bounded by what the cap could pay for.
    std::vector<Operation> operations;
    // With 800 bytes left and a 100-byte Operation, a claimed length of a million reserves only 8
    // slots.
    operations.reserve(static_cast<std::size_t>(
        std::min<lua_Integer>(count, static_cast<lua_Integer>(memory_left_ / sizeof(Operation)))));
    for (lua_Integer number = 1; number <= count; ++number) {
        // A hole inside the raw length reads as nil and fails here like any other non-table
        // element.
        if (lua_rawgeti(state_, kAnswerSlot, number) != LUA_TTABLE) {
            lua_pop(state_, 1);
            return fail(fmt::format("操作 #{} 不是表", number));
        }
        // The absolute index keeps the table addressable while read_field pushes above it.
        auto operation = read_operation(number, lua_gettop(state_));
        lua_pop(state_, 1);
        if (!operation) return fail(std::move(operation.error()));
        // Each accepted operation is paid for before it is stored; the first one that does not fit
        // rejects the whole answer.
        if (!charge(operation_bytes(*operation))) return fail("memory error: not enough memory");
        operations.push_back(std::move(*operation));
    }
    return operations;
}

}  // namespace

Result<std::vector<Operation>> run_on_file(std::string_view script, const FileInfo& file) {
    auto runtime = TRY(build_script_runtime(script));
    lua_State* state = runtime.state.get();

    // Emptying the stack puts the handler at slot 1 and the answer at slot 2, which the slot
    // constants assume.
    lua_settop(state, 0);
    lua_pushcfunction(state, traceback_handler);
    OnFileCall call{&file, runtime.on_file};
    const int status = lua::protected_call(state, call_on_file, &call, 1 + kFieldCount, kHandlerSlot);
    if (status != LUA_OK) return fail(script_error(state, status));

    const std::size_t used = runtime.state.memory_used();
    // When the script already used the whole limit, the reader starts at 0 and the first operation
    // cannot be charged.
    OperationReader reader(state, used < kScriptMemoryLimit ? kScriptMemoryLimit - used : 0);
    return reader.read_answer();
}

}  // namespace ferrowin::core
