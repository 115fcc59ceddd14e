/*
 * Reads the model's text out of a parsed chat-completions reply and removes one Markdown code
 * fence that wraps all of it. extract_reply_content walks choices[0].message.content and checks
 * the type at each step; strip_code_fence then trims the text and returns the inner body only when
 * the fence has exactly the expected shape.
 */
#include "llm/reply_text.hpp"

#include <algorithm>

#include "ferrowin/unicode.hpp"

namespace ferrowin::app::llm {

namespace {

constexpr std::string_view kFence = "```";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::expected<std::string, std::string> extract_reply_content(const nlohmann::json& reply) {
    // Every shape failure along the path gives this same text, so the caller cannot tell which
    // step was missing.
    const auto missing = std::unexpected(std::string("响应缺少 choices[0].message.content 字段"));
    if (!reply.is_object()) return missing;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return missing;
    const nlohmann::json& first = choices->front();
    if (!first.is_object()) return missing;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return missing;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return missing;
    const std::string& text = content->get_ref<const std::string&>();
    // Content made only of white space counts as no reply, but the text that is returned keeps its
    // own white space.
    if (trim_white_space(text).empty()) return std::unexpected(std::string("模型返回内容为空"));
    return text;
}

std::string strip_code_fence(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (!trimmed.starts_with(kFence)) return std::string(trimmed);
    const std::string_view after_open = trimmed.substr(kFence.size());
    const std::size_t line_end = after_open.find('\n');
    if (line_end == std::string_view::npos) return std::string(trimmed);
    // Only a plain language word: a tag like "c++" means the fence is not
    // ours to take apart.
    const std::string_view language = trim_white_space(after_open.substr(0, line_end));
    // For "```python\nx = 1\n```" the language is "python" and the result is "x = 1". An empty
    // language also passes, because all_of is true on an empty range.
    if (!std::ranges::all_of(language, is_ascii_alnum)) return std::string(trimmed);
    const std::string_view rest = after_open.substr(line_end + 1);
    if (!rest.ends_with(kFence)) return std::string(trimmed);
    const std::size_t body_end = rest.size() - kFence.size();
    // The closing fence must start its own line, so "```\nx```" comes back unchanged. A body_end
    // of 0 is the empty body of "```\n```", which gives "".
    if (body_end != 0 && rest[body_end - 1] != '\n') return std::string(trimmed);
    return std::string(trim_white_space(rest.substr(0, body_end)));
}

}  // namespace ferrowin::app::llm
