/*
 * Reads and writes the `general` table of the main configuration file. read_general parses the
 * whole TOML text but decodes only `general`. It falls back to the values of a default-constructed
 * General when the table is absent, and for each key that is missing. write_general_config writes
 * text that holds only that table; if the file cannot be opened, the error gains a context line
 * naming the path. rewrite_config_error adds a similar context to any failed Status.
 */
#include "ferrowin/core/general_config.hpp"

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"
#include "tasks/general_record.hpp"

namespace ferrowin::core {

namespace toml_record {

Result<General> Value<General>::read(const toml::node& node, std::string_view path) {
    return read_record(node, path, "struct General", [](TableReader& r) {
        General general;
        // defaulted leaves the value already in general when the key is absent, so a missing
        // workers or notify_default keeps General's default.
        return r.defaulted("workers", general.workers)
            .defaulted("notify_default", general.notify_default)
            .finish(general);
    });
}

}  // namespace toml_record

Result<General> read_general(std::string_view config_text) {
    auto document = TRY(toml_record::parse_document(config_text));
    // Everything but `general` (the legacy tasks included) is not looked at.
    const toml::node* general = document.get("general");
    // A document with no `general` table at all yields all defaults rather than an error.
    if (general == nullptr) return General{};
    return toml_record::Value<General>::read(*general, "general");
}

Status write_general_config(const std::filesystem::path& config_path, const General& general) {
    const std::string text =
        fmt::format("[general]\nworkers = {}\nnotify_default = {}\n", general.workers, general.notify_default);
    auto written = platform::write_whole_file(config_path, text);
    if (written) return {};
    // Only a failure to open gets the path context; failures at other steps return the underlying
    // error unchanged.
    if (written.error().step == platform::WriteError::Step::Open) {
        return fail(std::move(written.error().error).context(fmt::format("写入配置失败: {}", path_text(config_path))));
    }
    return fail(std::move(written.error().error));
}

Status rewrite_config_error(Status result, const std::filesystem::path& config_path) {
    // A successful status passes through untouched.
    if (result) return result;
    return fail(std::move(result.error()).context(fmt::format("重写配置失败: {}", path_text(config_path))));
}

}  // namespace ferrowin::core
