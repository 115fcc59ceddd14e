/*
 * Tests chat_completion against local HTTP servers. One is a raw socket server that records the
 * exact request bytes and can stall, drip, cut the connection or send huge bodies; the other is a
 * routed server that sets per-case statuses and redirects. Each test builds a ChatRequest, calls
 * chat_completion once, and checks either the returned text or the error string, whose prefix
 * names the stage that failed. The last tests check strip_code_fence and extract_reply_content
 * directly, the steps that turn a reply's JSON into the returned text.
 */
#include "llm/chat_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ferrowin/testing/polling.hpp"
#include "llm/reply_text.hpp"
#include "support/loopback_http.hpp"

namespace ferrowin::app::llm {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RawHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This is the smallest success body, with the text at choices[0].message.content, the path
// chat_completion reads.
std::string reply_with_content(std::string_view content) {
    return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// The default time-out is 10 seconds; tests that must end quickly pass 1.
ChatRequest request_to(std::string api_base, std::uint64_t timeout_secs = 10) {
    return {.api_base = std::move(api_base),
            .api_key = "sk-test",
            .model = "gpt-4o-mini",
            .system_prompt = "系统",
            .user_prompt = "用户",
            .timeout_secs = timeout_secs};
}

// Content-Length is the body's byte count, so multibyte text is measured in bytes, not characters.
std::string response(std::string_view status_line, std::string_view body) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status_line, body.size(), body);
}

// Answers every request with one fixed response.
RawHttpServer fixed_server(std::string reply) {
    // The handler ignores the stop flag, since it writes one response and returns.
    return RawHttpServer(
        [reply = std::move(reply)](int socket, const std::atomic<bool>&) { RawHttpServer::send_text(socket, reply); });
}

// Trailing slashes on the base collapse, so the path is exactly /v1/chat/completions. The JSON
// body has its keys in sorted order and keeps non-ASCII text raw; only newlines, tabs, quotes and
// backslashes are escaped. The headers come in a fixed order, with nothing extra.
TEST(ChatCompletion, SendsExactlyTheRequestOnTheWire) {
    RawHttpServer server = fixed_server(response("200 OK", reply_with_content("好的")));
    ChatRequest request{.api_base = server.url("/v1///"),
                        .api_key = "sk-密钥",
                        .model = "模型-1",
                        .system_prompt = "第一行\n\"引号\"\t与 \\ 斜杠",
                        .user_prompt = "ping 😀",
                        .timeout_secs = 10};

    ASSERT_EQ(chat_completion(request), "好的");

    const std::string body =
        "{\"messages\":[{\"content\":\"第一行\\n\\\"引号\\\"\\t与 \\\\ 斜杠\",\"role\":\"system\"},"
        "{\"content\":\"ping 😀\",\"role\":\"user\"}],\"model\":\"模型-1\"}";
    const std::string expected = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\n"
        "Host: 127.0.0.1:{}\r\n"
        "Accept: */*\r\n"
        "Authorization: Bearer sk-密钥\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: {}\r\n"
        "\r\n{}",
        server.port(), body.size(), body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], expected);
}

// With a 2 MiB prompt, the request must carry no Expect header, and the whole prompt must appear
// in the recorded request.
TEST(ChatCompletion, LargeBodiesGoWithoutExpectContinue) {
    RawHttpServer server = fixed_server(response("200 OK", reply_with_content("x")));
    ChatRequest request = request_to(server.url("/v1"));
    request.user_prompt = std::string(2 * 1024 * 1024, 'a');
    ASSERT_EQ(chat_completion(request), "x");
    EXPECT_THAT(server.requests().at(0), Not(HasSubstr("Expect:")));
    EXPECT_THAT(server.requests().at(0), HasSubstr(request.user_prompt));
}

// An empty key is still sent, as a header with nothing after the word Bearer.
TEST(ChatCompletion, EmptyKeySendsABareBearer) {
    RawHttpServer server = fixed_server(response("200 OK", reply_with_content("x")));
    ChatRequest request = request_to(server.url());
    request.api_key.clear();
    ASSERT_EQ(chat_completion(request), "x");
    EXPECT_THAT(server.requests().at(0), HasSubstr("\r\nAuthorization: Bearer \r\n"));
}

// A CR LF in the key would split the header. The call must fail with a request error and root
// cause before connecting, so the server records nothing.
TEST(ChatCompletion, KeyThatCannotBeAHeaderIsRefusedBeforeAnyTraffic) {
    RawHttpServer server = fixed_server(response("200 OK", reply_with_content("x")));
    ChatRequest request = request_to(server.url());
    request.api_key = "sk\r\nX-Injected: 1";
    auto reply = chat_completion(request);
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("请求失败: "));
    EXPECT_THAT(reply.error(), HasSubstr("（根因: "));
    EXPECT_TRUE(server.requests().empty());
}

// An empty base and one made only of slashes both leave no host. The error carries the
// request-failure prefix and ends with the root cause in full-width parentheses.
TEST(ChatCompletion, AddressWithoutHostIsARequestFailure) {
    for (const std::string& base : {std::string(), std::string("///")}) {
        auto reply = chat_completion(request_to(base));
        ASSERT_FALSE(reply) << base;
        EXPECT_THAT(reply.error(), StartsWith("请求失败: ")) << base;
        EXPECT_THAT(reply.error(), HasSubstr("（根因: ")) << base;
        EXPECT_TRUE(reply.error().ends_with("）")) << base;
    }
}

struct ReplyCase {
    std::string name;
    int status;
    std::string body;
    std::string expected;  // the reply, or the error text when `fails`
    bool fails;
};

// The two characters alternate and are 3 bytes each in UTF-8, so 600 characters are 1800 bytes.
// The cut to 500 must count characters, not bytes.
std::string chinese_text(std::size_t characters) {
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) text += i % 2 == 0 ? "汉" : "字";
    return text;
}

// Success replies come back trimmed and without a code fence, and 201 counts as success. Other
// statuses give the HTTP prefix plus the body, cut to 500 characters. Missing or non-string
// content gives one fixed message. Whitespace-only content, including U+3000, is its own error.
TEST(ChatCompletion, RepliesAndErrorsOfTheService) {
    const std::string error_body =
        R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
    const std::vector<ReplyCase> cases = {
        {"fenced lua", 200, reply_with_content("```lua\nlocal a = 1\nreturn a\n```"), "local a = 1\nreturn a", false},
        {"plain", 200, reply_with_content("  -- 脚本\n"), "-- 脚本", false},
        {"201 is success", 201, reply_with_content("ok"), "ok", false},
        {"401 with JSON error", 401, error_body, "API 返回错误（HTTP 401）: " + error_body, true},
        {"600 Chinese characters cut at 500", 500, chinese_text(600), "API 返回错误（HTTP 500）: " + chinese_text(500),
         true},
        {"short body kept whole", 404, " not found \n", "API 返回错误（HTTP 404）:  not found \n", true},
        {"empty choices", 200, R"({"choices":[]})", "响应缺少 choices[0].message.content 字段", true},
        {"null content", 200, R"({"choices":[{"message":{"content":null}}]})",
         "响应缺少 choices[0].message.content 字段", true},
        {"no message", 200, R"({"choices":[{"text":"x"}]})", "响应缺少 choices[0].message.content 字段", true},
        {"root is an array", 200, R"([1,2])", "响应缺少 choices[0].message.content 字段", true},
        {"blank content", 200, reply_with_content(" \n\t\u3000 \r\n"), "模型返回内容为空", true},
    };
    LoopbackServer server;
    // The route reads the row through this pointer on each request, so it is set before each call.
    const ReplyCase* current = nullptr;
    server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.status = current->status;
        res.set_content(current->body, "application/json");
    });
    for (const ReplyCase& c : cases) {
        current = &c;
        auto reply = chat_completion(request_to(server.url("/v1/")));
        if (c.fails) {
            ASSERT_FALSE(reply) << c.name;
            EXPECT_EQ(reply.error(), c.expected) << c.name;
        } else {
            ASSERT_TRUE(reply) << c.name << ": " << reply.error();
            EXPECT_EQ(*reply, c.expected) << c.name;
        }
    }
}

// A zero-length 200 body is a parse error with the parser's own message appended, so the text is
// longer than the prefix.
TEST(ChatCompletion, EmptyBodyIsAJsonError) {
    RawHttpServer server = fixed_server(response("200 OK", ""));
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("响应 JSON 解析失败: "));
    EXPECT_GT(reply.error().size(), std::string("响应 JSON 解析失败: ").size());
}

// The handler holds the connection silently for up to 30 seconds. A 1-second time-out must end the
// call well under 5 seconds, as a request failure with its cause.
TEST(ChatCompletion, ShortTimeOutEndsAServerThatNeverAnswers) {
    RawHttpServer server(
        [](int, const std::atomic<bool>& stopping) { test::eventually([&] { return stopping.load(); }, 30s); });
    const auto start = std::chrono::steady_clock::now();
    auto reply = chat_completion(request_to(server.url(), 1));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("请求失败: Timeout was reached（根因: "));
    EXPECT_LT(took, 5s);
}

// The headers arrive, then one byte every 50 ms. The time-out bounds the whole transfer rather
// than idle time, so the steady drip still ends in a read failure.
TEST(ChatCompletion, SlowDripIsEndedByTheTimeOut) {
    RawHttpServer server([](int socket, const std::atomic<bool>& stopping) {
        if (!RawHttpServer::send_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{")) return;
        while (!stopping && RawHttpServer::send_text(socket, " ")) std::this_thread::sleep_for(50ms);
    });
    const auto start = std::chrono::steady_clock::now();
    auto reply = chat_completion(request_to(server.url(), 1));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "读取响应失败: Timeout was reached");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Closing without sending a byte is a request failure with a fixed text and cause.
TEST(ChatCompletion, ClosedConnectionIsARequestFailure) {
    RawHttpServer server([](int, const std::atomic<bool>&) {});
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "请求失败: Server returned nothing (no headers, no data)（根因: Empty reply from server）");
}

// A body shorter than its Content-Length, followed by a close, is a read failure rather than a
// request failure.
TEST(ChatCompletion, ConnectionClosedInsideTheBodyIsAReadFailure) {
    RawHttpServer server([](int socket, const std::atomic<bool>&) {
        RawHttpServer::send_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"choices\"");
    });
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "读取响应失败: Transferred a partial file");
}

// A 307 is reported as an HTTP error. The other server's counter stays at 0, so the request, with
// its key, never reaches the redirect target.
TEST(ChatCompletion, RedirectIsNotFollowed) {
    LoopbackServer elsewhere;
    int elsewhere_hits = 0;
    elsewhere.routes().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content(reply_with_content("leaked"), "application/json");
    });
    LoopbackServer server;
    server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere.url("/v1/chat/completions"), 307);
    });
    auto reply = chat_completion(request_to(server.url("/v1")));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("API 返回错误（HTTP 307）: "));
    EXPECT_EQ(elsewhere_hits, 0);
}

// A 20 MiB error body is cut to exactly 500 characters.
TEST(ChatCompletion, ManyMegabytesOfErrorBodyAreCutTo500Characters) {
    const std::string body(20 * 1024 * 1024, 'e');
    RawHttpServer server = fixed_server(response("502 Bad Gateway", body));
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "API 返回错误（HTTP 502）: " + std::string(500, 'e'));
}

// The parser's message for a 20 MiB unterminated string stays under 2000 bytes, so it does not
// quote the input whole.
TEST(ChatCompletion, ManyMegabytesOfUnterminatedJsonGiveABoundedError) {
    const std::string body = "{\"choices\":\"" + std::string(20 * 1024 * 1024, 'x');
    RawHttpServer server = fixed_server(response("200 OK", body));
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith("响应 JSON 解析失败: "));
    EXPECT_LT(reply.error().size(), 2000u);
}

// The server announces 100 000 000 bytes and sends up to 100 chunks of 1 MiB. The client must stop
// past its 64 MiB limit with a read error. The loop ends when a send fails or stopping is set.
TEST(ChatCompletion, BodyBeyondTheLimitIsRefused) {
    RawHttpServer server([](int socket, const std::atomic<bool>& stopping) {
        if (!RawHttpServer::send_text(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n")) return;
        const std::string chunk(1 << 20, ' ');
        for (int i = 0; i < 100 && !stopping; ++i) {
            if (!RawHttpServer::send_text(socket, chunk)) return;
        }
    });
    auto reply = chat_completion(request_to(server.url()));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "读取响应失败: 响应体超过 64 MiB");
}

// Each invalid byte, including the lone trailing lead byte 0xC3, becomes U+FFFD, both in error
// bodies and in the reply content.
TEST(ChatCompletion, InvalidUtf8BecomesReplacementCharacters) {
    {
        RawHttpServer server = fixed_server(response("400 Bad Request", "a\xff\xfe b\xc3"));
        auto reply = chat_completion(request_to(server.url()));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "API 返回错误（HTTP 400）: a\uFFFD\uFFFD b\uFFFD");
    }
    {
        RawHttpServer server =
            fixed_server(response("200 OK", "{\"choices\":[{\"message\":{\"content\":\"x\xff y\"}}]}"));
        EXPECT_EQ(chat_completion(request_to(server.url())), "x\uFFFD y");
    }
}

// A million nested arrays, both closed and unclosed, must not crash the client. Either the parse
// error or the missing-field message is accepted.
TEST(ChatCompletion, DeepNestingNeitherCrashesNorAnswers) {
    constexpr std::size_t kDepth = 1'000'000;
    for (const std::string& body : {std::string(kDepth, '[') + std::string(kDepth, ']'), std::string(kDepth, '[')}) {
        RawHttpServer server = fixed_server(response("200 OK", body));
        auto reply = chat_completion(request_to(server.url()));
        ASSERT_FALSE(reply);
        EXPECT_THAT(reply.error(),
                    ::testing::AnyOf(StartsWith("响应 JSON 解析失败: "), "响应缺少 choices[0].message.content 字段"));
    }
}

struct FenceCase {
    std::string name;
    std::string input;
    std::string expected;
};

// A fence is removed only when it wraps the whole trimmed text: the opener alone on the first
// line, with an optional tag of letters and digits, and the closer alone on the last line.
// Otherwise the text comes back trimmed. So Lua54 passes and c++ does not, and in the last row
// only the outer pair goes.
TEST(StripCodeFence, RuleByRule) {
    const std::vector<FenceCase> cases = {
        {"lua fence", "```lua\nlocal a\nreturn a\n```", "local a\nreturn a"},
        {"no language", "```\nlocal a\nreturn a\n```", "local a\nreturn a"},
        {"blank lines around", "\n\n  ```lua\nlocal a\nreturn a\n```  \n\n", "local a\nreturn a"},
        {"CRLF line ends", "```lua\r\nlocal a\r\nreturn a\r\n```\r\n", "local a\r\nreturn a"},
        {"ideographic space around", "\u3000```lua\nx\n```\u3000", "x"},
        {"language with digits", "```Lua54\nx\n```", "x"},
        {"tag with a plus", "```c++\nx\n```", "```c++\nx\n```"},
        {"no closing fence", "```lua\nlocal a\n", "```lua\nlocal a"},
        {"text after closing fence", "```lua\nx\n```\nmore", "```lua\nx\n```\nmore"},
        {"sentence before the fence", "Here:\n```lua\nx\n```", "Here:\n```lua\nx\n```"},
        {"closing fence not on its own line", "```lua\nx```", "```lua\nx```"},
        {"empty fence", "```\n```", ""},
        {"only the opening fence line", "```lua", "```lua"},
        {"shorter than a fence", " `` ", "``"},
        {"plain text", "  return 1  ", "return 1"},
        {"fence in the middle", "a\n```\nb\n```\nc", "a\n```\nb\n```\nc"},
        {"only one fence removed", "```\n```\nx\n```\n```", "```\nx\n```"},
    };
    for (const FenceCase& c : cases) EXPECT_EQ(strip_code_fence(c.input), c.expected) << c.name;
}

// The content comes back as-is, with no trimming. Content that is a number gives the same
// missing-field error as absent content.
TEST(ExtractReplyContent, ReturnsTheContentUntrimmed) {
    EXPECT_EQ(extract_reply_content(nlohmann::json::parse(reply_with_content("  x \n"))), "  x \n");
    EXPECT_EQ(extract_reply_content(nlohmann::json::parse(R"({"choices":[{"message":{"content":5}}]})")).error(),
              "响应缺少 choices[0].message.content 字段");
}

}  // namespace
}  // namespace ferrowin::app::llm
