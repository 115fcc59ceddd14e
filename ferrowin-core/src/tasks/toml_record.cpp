/*
 * Implements the non-template half of the TOML record layer: parsing with positioned errors,
 * building key paths, and the message texts for wrong types, wrong values, missing fields and
 * unknown variants. Every error passes through position_prefix. It adds line and column when
 * toml++ recorded a position, and the key path when one is given. describe renders the offending
 * value for these messages, using quoted and float_text. The scalar Value readers and
 * read_unsigned are the leaves that the header's templates call.
 */
#include "tasks/toml_record.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace ferrowin::core::toml_record {
namespace {

std::string position_prefix(const toml::source_region& where, std::string_view path) {
    std::string text = "TOML parse error";
    // Tables that only exist implicitly (the `a` of a `[a.b]` header) carry no position.
    if (where.begin.line != 0) text += fmt::format(" at line {}, column {}", where.begin.line, where.begin.column);
    // With an empty path, as parse_document passes, no key part is added.
    if (!path.empty()) text += fmt::format(", key `{}`", path);
    return text;
}

// The text as a quoted literal the way the messages show strings: quotes,
// backslashes and control characters escaped, everything else as it is.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", byte);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Always with a decimal point, so that 2.0 does not read like an integer.
std::string float_text(double value) {
    // NaN gets this capitalized spelling instead of fmt's lowercase one.
    if (std::isnan(value)) return "NaN";
    std::string text = fmt::format("{}", value);
    // The letters catch exponents and the inf spelling. For example, 2.0 formats as "2" and
    // becomes "2.0", while 1e+20 stays as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Result<toml::table> parse_document(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        // The path is empty because a syntax error has a position but no key.
        return fail(fmt::format("{}: {}", position_prefix(error.source(), ""), error.description()));
    }
}

std::string member_path(std::string_view parent, std::string_view key) {
    // At the root the key stands alone: ("", "watch") gives "watch", while ("general", "workers")
    // gives "general.workers".
    if (parent.empty()) return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

// For example, ("a", 2) gives "a[2]".
std::string element_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

Error error_at(const toml::node& node, std::string_view path, std::string_view message) {
    return Error(fmt::format("{}: {}", position_prefix(node.source(), path), message));
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
        // Only strings are quoted; numbers and booleans appear in backticks, as in integer `5`.
        case toml::node_type::string: return "string " + quoted(node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table: return "map";
        case toml::node_type::array: return "sequence";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        // none, and any type not listed, fall through to the generic word "value".
        case toml::node_type::none: break;
    }
    return "value";
}

Error invalid_type(const toml::node& node, std::string_view path, std::string_view expected) {
    return error_at(node, path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Error invalid_value(const toml::node& node, std::string_view path, std::string_view expected) {
    return error_at(node, path, fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

std::string expected_list(std::span<const std::string_view> names) {
    switch (names.size()) {
        // An empty list reads as "expected nothing".
        case 0: return "nothing";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: break;
    }
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

std::string unknown_variant_message(std::string_view value, std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", value, expected_list(names));
}

Result<bool> Value<bool>::read(const toml::node& node, std::string_view path) {
    // Only a TOML boolean is accepted; a string such as "true" fails as an invalid type.
    if (const auto* value = node.as_boolean()) return value->get();
    return fail(invalid_type(node, path, "a boolean"));
}

Result<std::string> Value<std::string>::read(const toml::node& node, std::string_view path) {
    if (const auto* value = node.as_string()) return value->get();
    return fail(invalid_type(node, path, "a string"));
}

Result<float> Value<float>::read(const toml::node& node, std::string_view path) {
    // Integers are numbers too: `min_megapixels = 2` means 2.0.
    if (const auto* value = node.as_floating_point()) return static_cast<float>(value->get());
    // Integers beyond float precision are rounded by the cast; for example, 16777217 becomes
    // 16777216.
    if (const auto* value = node.as_integer()) return static_cast<float>(value->get());
    return fail(invalid_type(node, path, "f32"));
}

Result<std::uint64_t> read_unsigned(const toml::node& node, std::string_view path, std::uint64_t max,
                                    std::string_view type_name) {
    const auto* value = node.as_integer();
    if (value == nullptr) return fail(invalid_type(node, path, type_name));
    const std::int64_t number = value->get();
    // A negative or too-large integer is an invalid value rather than an invalid type. For
    // example, 300 read as u8 gives "invalid value: integer `300`, expected u8".
    if (number < 0 || static_cast<std::uint64_t>(number) > max) return fail(invalid_value(node, path, type_name));
    return static_cast<std::uint64_t>(number);
}

Error TableReader::missing_field(std::string_view key) const {
    // The error is placed at the table itself, since a missing key has no node of its own; an
    // implicit table adds no line or column.
    return error_at(table_, path_, fmt::format("missing field `{}`", key));
}

}  // namespace ferrowin::core::toml_record
