// Maps TOML documents onto the program's records.
//
// toml++ parses; this layer walks the tables and builds records, failing with
// messages in the wording users of TOML tools know ("missing field `output`",
// "invalid type: string \"x\", expected a boolean"), each led by the place in
// the text: "TOML parse error at line 3, column 11, key `general.workers`: ...".
//
// A record type gets a `Value<T>` specialization whose `read` turns a node
// into the record, usually through `read_record` and a `TableReader`.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <toml++/toml.h>

#include "ferrowin/error.hpp"

namespace ferrowin::core::toml_record {

// Parses a whole document; a syntax error (invalid UTF-8 included) comes back
// with its position.
Result<toml::table> parse_document(std::string_view text);

// The key path of a member or an element below `parent`.
std::string member_path(std::string_view parent, std::string_view key);
std::string element_path(std::string_view parent, std::size_t index);

// An error about `node`, led by its position and key path.
Error error_at(const toml::node& node, std::string_view path, std::string_view message);
// What a value is, as the messages name it: "integer `5`", "string \"x\"", "map" ...
std::string describe(const toml::node& node);
// "invalid type: <describe(node)>, expected <expected>".
Error invalid_type(const toml::node& node, std::string_view path, std::string_view expected);
// "invalid value: <describe(node)>, expected <expected>".
Error invalid_value(const toml::node& node, std::string_view path, std::string_view expected);
// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for more, "`a`" for one.
std::string expected_list(std::span<const std::string_view> names);
// "unknown variant `x`, expected <expected_list(names)>".
std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names);

// How a node becomes a T. Specialized below for the scalar types and lists,
// and by each module for its own records.
template <class T>
struct Value;

template <>
struct Value<bool> {
    static Result<bool> read(const toml::node& node, std::string_view path);
};
template <>
struct Value<std::string> {
    static Result<std::string> read(const toml::node& node, std::string_view path);
};
template <>
struct Value<float> {
    static Result<float> read(const toml::node& node, std::string_view path);
};

// An integer within 0..max; `type_name` ("u8", "u32", "u64") names the target.
Result<std::uint64_t> read_unsigned(const toml::node& node, std::string_view path, std::uint64_t max,
                                    std::string_view type_name);

// Rust-style names of the unsigned types, as the messages show them.
template <class U>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(U) == 1) return "u8";
    if constexpr (sizeof(U) == 2) return "u16";
    if constexpr (sizeof(U) == 4) return "u32";
    return "u64";
}

template <class U>
requires std::is_unsigned_v<U> &&(!std::is_same_v<U, bool>)struct Value<U> {
    static Result<U> read(const toml::node& node, std::string_view path) {
        auto value = TRY(read_unsigned(node, path, std::numeric_limits<U>::max(), unsigned_name<U>()));
        return static_cast<U>(value);
    }
};

template <class T>
struct Value<std::vector<T>> {
    static Result<std::vector<T>> read(const toml::node& node, std::string_view path) {
        const toml::array* array = node.as_array();
        if (array == nullptr) return fail(invalid_type(node, path, "a sequence"));
        std::vector<T> items;
        items.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            auto item = TRY(Value<T>::read(*array->get(i), element_path(path, i)));
            items.push_back(std::move(item));
        }
        return items;
    }
};

// The members of one table. Keys the record does not ask for are ignored.
//
// Two styles: `required<T>(key)` and `optional<T>(key)` answer at once; the
// forms with an output argument read into a record's member and keep the
// first problem for `finish`, so that a record reads in a few plain lines.
// Like the usual TOML readers, a present but wrong value is reported before a
// missing key, and of several wrong values the first in the text.
class TableReader {
public:
    TableReader(const toml::table& table, std::string path) : table_(table), path_(std::move(path)) {}

    // "missing field `key`" when absent.
    template <class T>
    Result<T> required(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return fail(missing_field(key));
        return Value<T>::read(*node, member_path(path_, key));
    }

    // Absent stays absent; a present value must read as T.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const toml::node* node = table_.get(key);
        if (node == nullptr) return std::optional<T>{};
        auto value = TRY(Value<T>::read(*node, member_path(path_, key)));
        return std::optional<T>(std::move(value));
    }

    // Reads a required member into `out`.
    template <class T>
    TableReader& required(std::string_view key, T& out) {
        const toml::node* node = table_.get(key);
        if (node == nullptr) {
            if (!missing_) missing_ = missing_field(key);
            return *this;
        }
        read_into(*node, key, out);
        return *this;
    }

    // Reads an optional member into `out`; absent leaves it absent.
    template <class T>
    TableReader& optional(std::string_view key, std::optional<T>& out) {
        if (const toml::node* node = table_.get(key)) {
            T value{};
            if (read_into(*node, key, value)) out = std::move(value);
        }
        return *this;
    }

    // Reads a member into `out`; absent keeps the value `out` already holds.
    template <class T>
    TableReader& defaulted(std::string_view key, T& out) {
        if (const toml::node* node = table_.get(key)) read_into(*node, key, out);
        return *this;
    }

    // The record, or the first problem met by the forms above.
    template <class T>
    Result<T> finish(T record) {
        if (wrong_) return fail(std::move(*wrong_));
        if (missing_) return fail(std::move(*missing_));
        return record;
    }

    Error missing_field(std::string_view key) const;

private:
    template <class T>
    bool read_into(const toml::node& node, std::string_view key, T& out) {
        auto value = Value<T>::read(node, member_path(path_, key));
        if (value) {
            out = std::move(*value);
            return true;
        }
        const toml::source_position at = node.source().begin;
        if (!wrong_ || at < wrong_at_) {
            wrong_ = std::move(value.error());
            wrong_at_ = at;
        }
        return false;
    }

    const toml::table& table_;
    std::string path_;
    std::optional<Error> wrong_;
    toml::source_position wrong_at_{};
    std::optional<Error> missing_;
};

// Reads `node` as the record named `expected` ("struct General"): anything
// but a table fails with the type error, a table goes to `read`.
template <class Read>
auto read_record(const toml::node& node, std::string_view path, std::string_view expected, Read&& read)
    -> decltype(read(std::declval<TableReader&>())) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return fail(invalid_type(node, path, expected));
    TableReader reader(*table, std::string(path));
    return read(reader);
}

// One text value of a plain enumeration.
template <class E>
struct Choice {
    std::string_view name;
    E value;
};

// A text naming one of `choices`, exactly as written (case-sensitive).
template <class E>
Result<E> read_choice(const toml::node& node, std::string_view path, std::string_view expected,
                      std::span<const Choice<E>> choices) {
    const auto* text = node.as_string();
    if (text == nullptr) return fail(invalid_type(node, path, expected));
    for (const auto& choice : choices) {
        if (text->get() == choice.name) return choice.value;
    }
    std::vector<std::string_view> names;
    for (const auto& choice : choices) names.push_back(choice.name);
    return fail(error_at(node, path, unknown_variant_message(text->get(), names)));
}

// One variant of a tagged enumeration: its tag text and the reader of its
// fields (the tag key itself is among them and ignored by the reader).
template <class T>
struct TaggedVariant {
    std::string_view tag;
    std::string_view expected;  // "struct variant Action::Convert"
    Result<T> (*read)(TableReader&);
};

// A table whose `tag_key` member picks the variant, the other members being
// that variant's fields.
template <class T>
Result<T> read_tagged(const toml::node& node, std::string_view path, std::string_view expected,
                      std::string_view tag_key, std::span<const TaggedVariant<T>> variants) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return fail(invalid_type(node, path, expected));
    const TableReader reader(*table, std::string(path));
    const toml::node* tag = table->get(tag_key);
    if (tag == nullptr) return fail(reader.missing_field(tag_key));
    const std::string tag_path = member_path(path, tag_key);
    const auto* tag_text = tag->as_string();
    if (tag_text == nullptr) return fail(invalid_type(*tag, tag_path, "variant identifier"));
    for (const auto& variant : variants) {
        if (tag_text->get() == variant.tag) return read_record(node, path, variant.expected, variant.read);
    }
    std::vector<std::string_view> names;
    for (const auto& variant : variants) names.push_back(variant.tag);
    return fail(error_at(*tag, tag_path, unknown_variant_message(tag_text->get(), names)));
}

}  // namespace ferrowin::core::toml_record
