#include "ferrowin/core/legacy_migration.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "ferrowin/core/task_store.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExistsText = "同名任务目录已存在，不覆盖";
constexpr std::string_view kOrientationExpr = R"((dw > dh and "landscape" or (dw < dh and "portrait" or "square")))";
constexpr std::string_view kCameraExpr = R"(sanitize_camera(m.camera or "unknown"))";

std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from) {
            out += to;
        } else {
            out += c;
        }
    }
    return out;
}

// The body of a double-quoted Lua string whose value is `text`. Callers have
// already turned every backslash into "/", so the only escapes needed are the
// double quote and the control bytes: a raw line break inside a short string
// would not even compile, and \ddd keeps the value byte for byte.
std::string lua_string_body(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\{:03d}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// The shortest digits that read back as the same float, laid out without an
// exponent: 2 -> "2", 1.5 -> "1.5", 1e-7 -> "0.0000001", 3e10 -> "30000000000".
// Lua has no literal for NaN or infinity; these expressions compare the same.
std::string lua_float(float value) {
    if (std::isnan(value)) return "(0/0)";
    if (std::isinf(value)) return value > 0 ? "math.huge" : "-math.huge";
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc{}) return "0";  // cannot happen: 64 bytes hold any float
    const std::string_view text(buffer, end);
    const std::size_t e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    int exponent = 0;
    std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), end, exponent);

    std::string sign;
    if (mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // The decimal point sits after `point` digits of `digits`.
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (point >= count) return sign + digits + std::string(static_cast<std::size_t>(point - count), '0');
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

// What the script must compute before `return {`.
struct FolderNeeds {
    bool camera = false;
    bool displayed_size = false;
};

// Builds the save's `dir` expression from the template, group by group: runs
// of literal text and date slots become one string (a string.format call when
// the run holds a date), every other variable stands on its own.
class FolderExpression {
public:
    explicit FolderExpression(const LegacyConvert* conversion) : conversion_(conversion) {}

    std::expected<void, std::string> add(const TemplatePiece& piece) {
        if (piece.kind == TemplatePiece::Kind::Literal) {
            group_.push_back({piece.text, false});
            return {};
        }
        const std::string& name = piece.text;
        if (name == "yyyy") return add_date_slot("%04d", "m.date.y");
        if (name == "MM") return add_date_slot("%02d", "m.date.m");
        if (name == "dd") return add_date_slot("%02d", "m.date.d");
        if (name == "w") return add_own("tostring(dw)", &FolderNeeds::displayed_size);
        if (name == "h") return add_own("tostring(dh)", &FolderNeeds::displayed_size);
        if (name == "orientation") return add_own(std::string(kOrientationExpr), &FolderNeeds::displayed_size);
        if (name == "camera") return add_own(std::string(kCameraExpr), &FolderNeeds::camera);
        if (name == "ext") {
            close_group();
            outputs_.push_back(conversion_ != nullptr ? fmt::format("\"{}\"", imaging::format_name(conversion_->format))
                                                      : std::string("file.ext"));
            return {};
        }
        return std::unexpected("模板变量 {" + name + "} 无法映射到脚本，请手工改写 into 后重试");
    }

    // The whole expression; empty when the template produced nothing.
    std::string finish() {
        close_group();
        return fmt::format("{}", fmt::join(outputs_, " .. "));
    }

    const FolderNeeds& needs() const { return needs_; }

private:
    struct Part {
        std::string text;
        bool date_slot;
    };

    std::expected<void, std::string> add_date_slot(std::string_view slot, std::string_view argument) {
        group_.push_back({std::string(slot), true});
        date_arguments_.emplace_back(argument);
        return {};
    }

    std::expected<void, std::string> add_own(std::string expression, bool FolderNeeds::*need) {
        close_group();
        outputs_.push_back(std::move(expression));
        needs_.*need = true;
        return {};
    }

    void close_group() {
        if (group_.empty()) return;
        const bool has_dates = !date_arguments_.empty();
        std::string text;
        for (const Part& part : group_) {
            if (part.date_slot) {
                text += part.text;
                continue;
            }
            std::string literal = replace_all(part.text, '\\', "/");
            // Only a format text gives "%" a meaning; a plain string keeps it single.
            if (has_dates) literal = replace_all(literal, '%', "%%");
            text += lua_string_body(literal);
        }
        if (has_dates) {
            outputs_.push_back(fmt::format("string.format(\"{}\", {})", text, fmt::join(date_arguments_, ", ")));
        } else {
            outputs_.push_back("\"" + text + "\"");
        }
        group_.clear();
        date_arguments_.clear();
    }

    const LegacyConvert* conversion_;
    std::vector<Part> group_;
    std::vector<std::string> date_arguments_;
    std::vector<std::string> outputs_;
    FolderNeeds needs_;
};

void add_line(std::string& script, std::string_view line) {
    script += line;
    script += '\n';
}

std::string header(const std::string& name) {
    std::string text;
    add_line(text, fmt::format("-- 由 `ferrowin migrate` 从 ferro_win.toml 任务 \"{}\" 自动生成。", name));
    add_line(text, fmt::format("-- 可自由编辑；改完用 `ferrowin task validate {}` 自查。", name));
    add_line(text, "-- 宿主 API 与操作说明见同目录 AI_PROMPT.md。");
    add_line(text, "");
    return text;
}

// An empty `ext` list restricts nothing, like an absent condition: a filter
// that refuses every file would leave a task that never does anything.
std::string ext_filter_line(const std::vector<std::string>& extensions) {
    std::vector<std::string> comparisons;
    comparisons.reserve(extensions.size());
    for (const std::string& ext : extensions) {
        const std::string lowered = replace_all(to_lower_full(ext), '\\', "/");
        comparisons.push_back(fmt::format("file.ext ~= \"{}\"", lua_string_body(lowered)));
    }
    return fmt::format("  if {} then return nil end  -- 旧规则 ext 过滤", fmt::join(comparisons, " and "));
}

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

}  // namespace

std::expected<std::string, std::string> legacy_script_text(const LegacyTask& task) {
    std::string script = header(task.name);
    if (task.rules.empty() || task.rules.front().actions.empty()) {
        add_line(script, "-- 旧任务未配置任何动作，保持不处理（返回 nil = 跳过，与旧行为一致）。");
        add_line(script, "function on_file(file)");
        add_line(script, "  return nil");
        add_line(script, "end");
        return script;
    }

    const LegacyRule& rule = task.rules.front();
    const LegacyConvert* conversion = nullptr;
    const std::string* into = nullptr;
    for (const LegacyAction& action : rule.actions) {
        if (const auto* convert = std::get_if<LegacyConvert>(&action)) conversion = convert;
        if (const auto* organize = std::get_if<LegacyOrganize>(&action); organize && organize->into) {
            into = &*organize->into;
        }
    }

    FolderExpression folder(conversion);
    if (into != nullptr) {
        for (const TemplatePiece& piece : split_into_template(*into)) {
            TRY(folder.add(piece));
        }
    }
    const std::string folder_expression = folder.finish();

    const LegacyMatch& match = rule.match;
    add_line(script, "function on_file(file)");
    if (match.ext && !match.ext->empty()) add_line(script, ext_filter_line(*match.ext));
    add_line(script, "  local m = ferrowin.probe(file.path)");
    add_line(script, "  if m == nil then error(\"无法读取图片\") end  -- 与旧行为一致：不可读文件进失败通道");
    if (match.min_width)
        add_line(script, fmt::format("  if m.width < {} then return nil end  -- 旧规则 min_width", *match.min_width));
    if (match.min_height) {
        add_line(script,
                 fmt::format("  if m.height < {} then return nil end  -- 旧规则 min_height", *match.min_height));
    }
    if (match.min_megapixels) {
        add_line(script, fmt::format("  if m.width * m.height / 1e6 < {} then return nil end  -- 旧规则 min_megapixels",
                                     lua_float(*match.min_megapixels)));
    }
    if (match.has_exif) {
        add_line(script, fmt::format("  if m.has_exif ~= {} then return nil end  -- 旧规则 has_exif", *match.has_exif));
    }
    if (folder.needs().camera) {
        add_line(script, "  local function sanitize_camera(s)");
        add_line(script, R"(    return (s:gsub("[\\/:*?\"<>|'%s]+", "-"):gsub("^-+", ""):gsub("-+$", "")))");
        add_line(script, "  end");
    }
    if (folder.needs().displayed_size) {
        add_line(script, "  local dw, dh = m.width, m.height");
        add_line(script, "  if m.orientation >= 5 and m.orientation <= 8 then dw, dh = dh, dw end");
    }
    add_line(script, "  return {");
    if (conversion != nullptr) {
        const std::string_view format = imaging::format_name(conversion->format);
        if (conversion->max_kb) {
            add_line(script, fmt::format(R"(    {{ op = "convert", format = "{}", quality = {}, max_kb = {} }},)",
                                         format, conversion->quality, *conversion->max_kb));
        } else {
            add_line(script, fmt::format(R"(    {{ op = "convert", format = "{}", quality = {} }},)", format,
                                         conversion->quality));
        }
    }
    if (folder_expression.empty()) {
        add_line(script, R"(    { op = "save" },)");
    } else {
        add_line(script, fmt::format(R"(    {{ op = "save", dir = {} }},)", folder_expression));
    }
    add_line(script, "  }");
    add_line(script, "end");
    return script;
}

std::expected<void, std::string> generate_legacy_script(const LegacyTask& task, const fs::path& data_dir) {
    if (auto valid = validate_task_name(task.name); !valid) return std::unexpected(valid.error().full());

    const fs::path task_dir = data_dir / "tasks" / utf8_path(task.name);
    // A link or a file at that path counts as taken, whatever it points to.
    std::error_code ec;
    if (fs::symlink_status(task_dir, ec).type() != fs::file_type::not_found && !ec) {
        return std::unexpected(std::string(kExistsText));
    }

    // Everything that can be refused without touching the disk is refused
    // before the folder exists, so such a failure leaves no trace.
    auto script = TRY(legacy_script_text(task));

    fs::create_directories(task_dir.parent_path(), ec);
    if (!ec) {
        // Someone else may have made it since the test above.
        const bool created = fs::create_directory(task_dir, ec);
        if ((!created && !ec) || ec == std::errc::file_exists) return std::unexpected(std::string(kExistsText));
    }
    if (ec) return std::unexpected(fmt::format("创建任务目录失败: {}", Error::from_os(ec).message()));

    Task migrated;
    migrated.name = task.name;
    migrated.dir = task_dir;
    migrated.watch = utf8_path(task.watch);
    migrated.output = migrated.watch;
    migrated.enabled = task.enabled;
    migrated.notify = task.notify;
    if (auto saved = save_task_config(task_dir, migrated); !saved) return std::unexpected(saved.error().full());

    // In place, like any file the user edits afterwards.
    if (auto written = platform::write_whole_file(task_dir / "script.lua", script); !written) {
        return std::unexpected(fmt::format("写入 script.lua 失败: {:#}", written.error().error));
    }
    if (auto written = write_default_ai_prompt(task_dir / "AI_PROMPT.md"); !written) {
        return std::unexpected(fmt::format("写入 AI_PROMPT.md 失败: {:#}", written.error()));
    }
    return {};
}

}  // namespace ferrowin::core
