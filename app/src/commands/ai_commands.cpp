/*
 * Implements the AI assistant's commands over the settings kept in the data folder. Each call
 * reads those settings afresh through llm::read_ai_settings, and the two network commands pass
 * them, with a prompt and a timeout, to llm::chat_completion. Errors travel as plain texts in
 * CommandResult, and a library error is flattened with full() where one comes back.
 * ai_generate_script joins the task's AI prompt, its current script and the user's request into
 * one chat request, then runs the reply through core::validate_script before returning it. Only
 * save_ai_settings_cmd writes anything.
 */
#include "commands/ai_commands.hpp"

#include <fmt/format.h>

#include "commands/arguments.hpp"
#include "commands/task_commands.hpp"
#include "ferrowin/core/script.hpp"
#include "ferrowin/unicode.hpp"
#include "llm/ai_settings.hpp"
#include "llm/chat_client.hpp"

namespace ferrowin::app::commands {

namespace fs = std::filesystem;

namespace {

using TextResult = std::expected<std::string, std::string>;

// The connection probe waits at most 10 seconds; generation waits up to 60 because the reply is a
// whole script.
constexpr std::uint64_t kProbeTimeoutSecs = 10;
constexpr std::uint64_t kGenerateTimeoutSecs = 60;

CommandResult answer_text(TextResult text) {
    if (!text) return std::unexpected(std::move(text.error()));
    return Json(std::move(*text));
}

// The record `s` of save_ai_settings_cmd: absent members take their default,
// anything else that is no string refuses the whole call.
std::expected<llm::AiSettings, std::string> settings_argument(const Json& args) {
    // Built once and returned for every kind of bad input, so the page sees the same text whether
    // `s` is missing, is not an object, or holds a member that is not a string.
    const auto refused = std::unexpected(argument_error("save_ai_settings_cmd", "s", "struct AiSettings"));
    if (!args.is_object()) return refused;
    const auto s = args.find("s");
    if (s == args.end() || !s->is_object()) return refused;
    llm::AiSettings settings = llm::default_ai_settings();
    // Example: {"s": {"model": "x"}} keeps the default api_base and api_key and sets only model,
    // while {"s": {"model": 3}} refuses the call and nothing is saved. Members other than these
    // three are ignored.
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

CommandResult get_ai_settings(const fs::path& data_dir) {
    const llm::AiSettings settings = llm::read_ai_settings(data_dir);
    return Json{{"api_base", settings.api_base}, {"api_key", settings.api_key}, {"model", settings.model}};
}

CommandResult save_ai_settings_cmd(const fs::path& data_dir, const Json& args) {
    auto settings = settings_argument(args);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Reached only when the whole record parsed, so a refused record never overwrites the stored
    // settings.
    if (auto saved = llm::save_ai_settings(data_dir, *settings); !saved) return std::unexpected(saved.error().full());
    return nullptr;
}

CommandResult test_ai_connection(const fs::path& data_dir) {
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

CommandResult ai_generate_script(const fs::path& data_dir, const Json& args) {
    auto name = extract(ArgumentSource{args, "ai_generate_script", "name"}, std::type_identity<std::string>{});
    if (!name) return std::unexpected(std::move(name.error()));
    auto request = extract(ArgumentSource{args, "ai_generate_script", "request"}, std::type_identity<std::string>{});
    if (!request) return std::unexpected(std::move(request.error()));

    llm::AiSettings settings = llm::read_ai_settings(data_dir);
    // Before anything else, so that no task lookup and no traffic happens
    // without a key.
    if (trim_white_space(settings.api_key).empty()) return std::unexpected(std::string("请先在设置中配置 API 密钥"));

    auto prompt = read_ai_prompt(data_dir, *name);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    // A task whose script cannot be read still gets a request, with an empty current script in the
    // prompt.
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
    // The reply is validated but not stored; on failure the error carries the full generated text
    // so the user sees what the model wrote.
    if (auto valid = core::validate_script(*reply); !valid) {
        return std::unexpected(fmt::format("生成内容未通过校验: {:#}\n---生成内容---\n{}", valid.error(), *reply));
    }
    return Json(std::move(*reply));
}

}  // namespace ferrowin::app::commands
