// Turning a chat-completions reply into the text the assistant offers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ferrowin::app::llm {

// choices[0].message.content, untrimmed; an error text when the path is
// missing or of another type, or when the content is only white space.
std::expected<std::string, std::string> extract_reply_content(const nlohmann::json& reply);

// The reply without one Markdown code fence around the whole of it, trimmed
// of Unicode white space; any other text comes back trimmed but unchanged.
std::string strip_code_fence(std::string_view text);

}  // namespace ferrowin::app::llm
