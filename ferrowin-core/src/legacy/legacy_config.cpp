/*
 * Reads the legacy TOML configuration into LegacyConfig, and splits an organize `into` template
 * into literal and variable pieces. Each Value specialization reads one record type, pulling its
 * fields by key through a chained TableReader and ending with finish, which returns the built
 * value. parse_legacy_config starts at the document root, and the readers for nested types are
 * reached through the `general` and `tasks` fields. split_into_template runs separately from
 * parsing and only walks the text it is given.
 */
#include "ferrowin/core/legacy_config.hpp"

#include "tasks/general_record.hpp"
#include "tasks/toml_record.hpp"

namespace ferrowin::core {

namespace toml_record {

template <>
struct Value<imaging::OutputFormat> {
    static Result<imaging::OutputFormat> read(const toml::node& node, std::string_view path) {
        static constexpr Choice<imaging::OutputFormat> formats[] = {{"webp", imaging::OutputFormat::Webp},
                                                                    {"avif", imaging::OutputFormat::Avif}};
        // Only the texts "webp" and "avif" map to a format.
        return read_choice<imaging::OutputFormat>(node, path, "enum LegacyFormat", formats);
    }
};

template <>
struct Value<LegacyMatch> {
    static Result<LegacyMatch> read(const toml::node& node, std::string_view path) {
        return read_record(node, path, "struct LegacyMatch", [](TableReader& r) {
            LegacyMatch match;
            return r.optional("ext", match.ext)
                .optional("min_width", match.min_width)
                .optional("min_height", match.min_height)
                .optional("min_megapixels", match.min_megapixels)
                .optional("has_exif", match.has_exif)
                .finish(std::move(match));
        });
    }
};

template <>
struct Value<LegacyAction> {
    static Result<LegacyAction> read(const toml::node& node, std::string_view path) {
        // The variant is chosen by the value of the `type` key. "convert" needs `format` and
        // `quality`. "organize" reads only an optional `into`.
        static constexpr TaggedVariant<LegacyAction> variants[] = {
            {"convert", "struct variant LegacyAction::Convert",
             [](TableReader& r) -> Result<LegacyAction> {
                 LegacyConvert convert;
                 return r.required("format", convert.format)
                     .required("quality", convert.quality)
                     .optional("max_kb", convert.max_kb)
                     .finish(convert);
             }},
            {"organize", "struct variant LegacyAction::Organize",
             [](TableReader& r) -> Result<LegacyAction> {
                 LegacyOrganize organize;
                 return r.optional("into", organize.into).finish(std::move(organize));
             }},
        };
        return read_tagged<LegacyAction>(node, path, "internally tagged enum LegacyAction", "type", variants);
    }
};

template <>
struct Value<LegacyRule> {
    static Result<LegacyRule> read(const toml::node& node, std::string_view path) {
        return read_record(node, path, "struct LegacyRule", [](TableReader& r) {
            LegacyRule rule;
            return r.defaulted("match", rule.match).defaulted("actions", rule.actions).finish(std::move(rule));
        });
    }
};

template <>
struct Value<LegacyTask> {
    static Result<LegacyTask> read(const toml::node& node, std::string_view path) {
        return read_record(node, path, "struct LegacyTask", [](TableReader& r) {
            LegacyTask task;
            return r.required("name", task.name)
                .required("watch", task.watch)
                .defaulted("enabled", task.enabled)
                .optional("notify", task.notify)
                .defaulted("rules", task.rules)
                .finish(std::move(task));
        });
    }
};

}  // namespace toml_record

Result<LegacyConfig> parse_legacy_config(std::string_view config_text) {
    auto document = TRY(toml_record::parse_document(config_text));
    // The root table is read with an empty path, so the paths of nested fields start at their own
    // keys.
    toml_record::TableReader reader(document, "");
    LegacyConfig config;
    return reader.defaulted("general", config.general).defaulted("tasks", config.tasks).finish(std::move(config));
}

namespace {

bool is_variable_name(std::string_view text) {
    // An empty name is rejected, so "{}" stays literal text.
    if (text.empty()) return false;
    for (const char c : text) {
        // Only ASCII letters and digits are accepted. An underscore, a dash or any byte at or
        // above 0x80 makes the whole brace group literal.
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ascii_alnum) return false;
    }
    return true;
}

void add_literal(std::vector<TemplatePiece>& pieces, std::string_view text) {
    // Empty runs are dropped, so two adjacent variables such as "{a}{b}" give no empty piece
    // between them.
    if (!text.empty()) pieces.push_back({TemplatePiece::Kind::Literal, std::string(text)});
}

}  // namespace

std::vector<TemplatePiece> split_into_template(std::string_view into) {
    std::vector<TemplatePiece> pieces;
    std::string_view rest = into;
    // Example: for "a/{yyyy}/{x-y}" the loop gives Literal "a/", Variable "yyyy", Literal "/",
    // then Literal "{x-y}". Adjacent literals are not merged.
    while (!rest.empty()) {
        const std::size_t open = rest.find('{');
        if (open == std::string_view::npos) {
            add_literal(pieces, rest);
            break;
        }
        add_literal(pieces, rest.substr(0, open));
        const std::size_t close = rest.find('}', open + 1);
        if (close == std::string_view::npos) {
            // With no closing brace, the rest from the "{" on stays literal, so "a{b" gives "a"
            // and then "{b".
            add_literal(pieces, rest.substr(open));
            break;
        }
        const std::string_view inside = rest.substr(open + 1, close - open - 1);
        if (is_variable_name(inside)) {
            pieces.push_back({TemplatePiece::Kind::Variable, std::string(inside)});
        } else {
            // "{}", "{a_b}", "{{x}": literal text, braces included.
            add_literal(pieces, rest.substr(open, close - open + 1));
        }
        // Scanning resumes after the "}", so a "}" that comes without an opening brace is passed
        // along as literal text.
        rest = rest.substr(close + 1);
    }
    return pieces;
}

}  // namespace ferrowin::core
