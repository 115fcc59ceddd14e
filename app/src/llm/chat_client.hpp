// The client of an OpenAI-compatible chat-completions service.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace ferrowin::app::llm {

struct ChatRequest {
    std::string api_base;  // trailing '/' removed, then "/chat/completions" appended
    std::string api_key;   // sent as "Bearer {}", also when empty
    std::string model;
    std::string system_prompt;
    std::string user_prompt;
    std::uint64_t timeout_secs = 60;  // the whole exchange, connecting to the last body byte
};

// Sends one system and one user message and answers the model's reply with a
// surrounding code fence removed, or the one error text for the page. Blocks
// the calling thread for the whole exchange; each call has its own
// connection.
std::expected<std::string, std::string> chat_completion(ChatRequest request);

}  // namespace ferrowin::app::llm
