#include "commands/ai_commands.hpp"

#include <fmt/format.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"
#include "llm/ai_settings.hpp"
#include "llm/chat_client.hpp"

namespace ferrowin::app::commands {

namespace fs = std::filesystem;

namespace {

using TextResult = std::expected<std::string, std::string>;

constexpr std::uint64_t kProbeTimeoutSecs = 10;
constexpr std::uint64_t kGenerateTimeoutSecs = 60;

// The folder of a named task: the name as given must be valid, and the folder
// must exist.
std::expected<fs::path, std::string> task_dir(const fs::path& data_dir, const std::string& name) {
    if (auto valid = core::validate_task_name(name); !valid) return std::unexpected(valid.error().full());
    fs::path folder = data_dir / "tasks" / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::unexpected(fmt::format("任务不存在: {}", name));
    return folder;
}

TextResult read_task_script(const fs::path& data_dir, const std::string& name) {
    auto folder = task_dir(data_dir, name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto text = core::read_utf8_file(*folder / "script.lua");
    if (!text) return std::unexpected(fmt::format("读取 script.lua 失败: {}", text.error()));
    return std::move(*text);
}

// A task without a readable AI_PROMPT.md still gets the built-in text.
TextResult read_ai_prompt(const fs::path& data_dir, const std::string& name) {
    auto folder = task_dir(data_dir, name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto text = core::read_utf8_file(*folder / "AI_PROMPT.md");
    if (!text) return std::string(core::builtin_ai_prompt_text());
    return std::move(*text);
}

CommandAnswer answer_text(TextResult text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return nlohmann::ordered_json(std::move(*text));
}

// The record `s` of save_ai_settings_cmd: absent members take their default,
// anything else that is no string refuses the whole call.
std::expected<llm::AiSettings, std::string> settings_argument(const nlohmann::ordered_json& args) {
    const auto refused = std::unexpected(argument_error("save_ai_settings_cmd", "s", "struct AiSettings"));
    if (!args.is_object()) return refused;
    const auto s = args.find("s");
    if (s == args.end() || !s->is_object()) return refused;
    llm::AiSettings settings = llm::default_ai_settings();
    for (auto [key, field] : {std::pair{"api_base", &settings.api_base}, std::pair{"api_key", &settings.api_key},
                              std::pair{"model", &settings.model}}) {
        const auto member = s->find(key);
        if (member == s->end()) continue;
        if (!member->is_string()) return refused;
        *field = member->get<std::string>();
    }
    return settings;
}

}  // namespace

CommandAnswer get_ai_settings(const fs::path& data_dir) {
    const llm::AiSettings settings = llm::read_ai_settings(data_dir);
    return nlohmann::ordered_json{
        {"api_base", settings.api_base}, {"api_key", settings.api_key}, {"model", settings.model}};
}

CommandAnswer save_ai_settings_cmd(const fs::path& data_dir, const nlohmann::ordered_json& args) {
    auto settings = settings_argument(args);
    if (!settings) return std::unexpected(std::move(settings.error()));
    if (auto saved = llm::save_ai_settings(data_dir, *settings); !saved) return std::unexpected(saved.error().full());
    return nullptr;
}

CommandAnswer test_ai_connection(const fs::path& data_dir) {
    llm::AiSettings settings = llm::read_ai_settings(data_dir);
    return answer_text(llm::chat_completion({
        .api_base = std::move(settings.api_base),
        .api_key = std::move(settings.api_key),
        .model = std::move(settings.model),
        .system_prompt = "你是回声服务器",
        .user_prompt = "ping",
        .timeout_secs = kProbeTimeoutSecs,
    }));
}

CommandAnswer ai_generate_script(const fs::path& data_dir, const nlohmann::ordered_json& args) {
    auto name = text_argument(args, "ai_generate_script", "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto request = text_argument(args, "ai_generate_script", "request");
    if (!request) return std::unexpected(std::move(request.error()));

    llm::AiSettings settings = llm::read_ai_settings(data_dir);
    // Before anything else, so that no task lookup and no traffic happens
    // without a key.
    if (trim_white_space(settings.api_key).empty()) return std::unexpected(std::string("请先在设置中配置 API 密钥"));

    auto prompt = read_ai_prompt(data_dir, *name);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    const std::string script = read_task_script(data_dir, *name).value_or(std::string());

    auto reply = llm::chat_completion({
        .api_base = std::move(settings.api_base),
        .api_key = std::move(settings.api_key),
        .model = std::move(settings.model),
        .system_prompt =
            fmt::format("{}\n\n额外要求：只输出 Lua 代码本身，不要 markdown 围栏，不要解释文字。", *prompt),
        .user_prompt = fmt::format("【当前脚本】\n{}\n\n【需求】\n{}", script, *request),
        .timeout_secs = kGenerateTimeoutSecs,
    });
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (auto valid = core::validate_script(*reply); !valid) {
        return std::unexpected(fmt::format("生成内容未通过校验: {:#}\n---生成内容---\n{}", valid.error(), *reply));
    }
    return nlohmann::ordered_json(std::move(*reply));
}

}  // namespace ferrowin::app::commands
