#include "llm/chat_client.hpp"

#include <algorithm>
#include <climits>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ferrowin/unicode.hpp"
#include "llm/reply_text.hpp"
#include "net/curl_easy.hpp"

namespace ferrowin::app::llm {

namespace {

// A reply is a few kilobytes of script; a server that sends more than this is
// broken or hostile, and holding it all would only cost memory.
constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;
// How much of a body or of the JSON reader's message an error text carries.
constexpr std::size_t kShownCharacters = 500;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

std::string request_url(std::string_view api_base) {
    const std::size_t kept = api_base.find_last_not_of('/');
    return fmt::format("{}/chat/completions", api_base.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
}

std::string request_body(const ChatRequest& request) {
    // ordered_json keeps the members as inserted: content before role, model last.
    nlohmann::ordered_json body;
    body["messages"] = nlohmann::ordered_json::array({
        {{"content", request.system_prompt}, {"role", "system"}},
        {{"content", request.user_prompt}, {"role", "user"}},
    });
    body["model"] = request.model;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A header value may hold tabs but no other control character; a line break
// in the key would otherwise smuggle headers of its own into the request.
bool is_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

struct Exchange {
    CURL* handle = nullptr;
    std::string body;
    bool head_received = false;  // the final response's head, not a 1xx one
    bool body_too_large = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) exchange->head_received = true;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (exchange->body.size() + length > kMaxBodyBytes) {
        exchange->body_too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    exchange->body.append(data, length);
    return length;
}

// How curl's failure becomes the page's text. Up to the response head the
// failure is the request's: curl_easy_strerror names the result code, and the
// error buffer, when it says more than that, is the root cause (the resolver's
// or the TLS library's own words); with nothing more the same text stands
// twice. After the head, the failure is the body's read.
std::string transfer_failure(CURLcode code, const char* detail, const Exchange& exchange) {
    const std::string_view description = curl_easy_strerror(code);
    if (exchange.body_too_large) {
        return fmt::format("读取响应失败: 响应体超过 {} MiB", kMaxBodyBytes / (1024 * 1024));
    }
    if (exchange.head_received) return fmt::format("读取响应失败: {}", description);
    const std::string_view root = (detail[0] != '\0' && description != detail) ? std::string_view(detail) : description;
    return fmt::format("请求失败: {}（根因: {}）", description, root);
}

}  // namespace

std::expected<std::string, std::string> chat_completion(ChatRequest request) {
    const std::string url = request_url(request.api_base);
    net::CurlEasy handle = net::make_curl_easy();
    if (!handle) return failure("HTTP 客户端初始化失败: curl_easy_init 未能创建句柄");

    const std::string authorization = "Authorization: Bearer " + request.api_key;
    if (!is_header_value(request.api_key)) {
        return failure("请求失败: 无法构造请求头 Authorization（根因: API 密钥含有换行或其他控制字符）");
    }
    net::CurlSlist headers;
    for (const char* line : {authorization.c_str(), "Content-Type: application/json", "Expect:"}) {
        // "Expect:" with no value keeps curl from adding "Expect: 100-continue"
        // to larger bodies, so the wire holds only the two headers we send.
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (grown == nullptr) return failure("HTTP 客户端初始化失败: 内存不足");
        if (!headers) headers.reset(grown);  // later appends answer the same head
    }
    const std::string body = request_body(request);

    Exchange exchange;
    exchange.handle = handle.get();
    char detail[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    // A time-out of 0 would mean "none" to curl; 0 seconds means at once here.
    const auto timeout_ms =
        static_cast<long>(std::clamp<std::uint64_t>(request.timeout_secs, 0, LONG_MAX / 1000) * 1000);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 1L));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

    if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK)
        return failure(transfer_failure(code, detail, exchange));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const std::string text = to_utf8_lossy(exchange.body);
    exchange.body = std::string();
    if (status < 200 || status > 299) {
        return failure(fmt::format("API 返回错误（HTTP {}）: {}", status, first_characters(text, kShownCharacters)));
    }

    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // The reader quotes the token it stopped at, which in a hostile body
        // can be megabytes long.
        return failure(
            fmt::format("响应 JSON 解析失败: {}", first_characters(to_utf8_lossy(error.what()), kShownCharacters)));
    }
    auto content = extract_reply_content(reply);
    if (!content) return failure(std::move(content.error()));
    return strip_code_fence(*content);
}

}  // namespace ferrowin::app::llm
