// The four AI commands over their JSON arguments, against loopback services.
#include "commands/ai_commands.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ferrowin/core/builtin_texts.hpp"
#include "ferrowin/testing/files.hpp"
#include "llm/ai_settings.hpp"
#include "support/loopback_http.hpp"

namespace ferrowin::app::commands {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::RawHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A script that defines on_file. The generate tests use it as a reply that passes validation and
// as an existing task script.
constexpr std::string_view kValidScript = "function on_file(file)\n  return nil\nend";

// Wraps content as choices[0].message.content in a closed HTTP/1.1 200 response, the reply shape
// the commands read in these tests.
std::string chat_reply(std::string_view content) {
    const std::string body = nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
}

// The JSON body of a captured request.
nlohmann::json body_of(const std::string& request) {
    // Captured requests are raw HTTP text, so the body starts after the first blank line.
    return nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
}

class AiCommands : public ::testing::Test {
protected:
    // Points XDG_CONFIG_HOME into the temporary root so that any lookup there stays inside the
    // test's folder. TearDown removes the variable again.
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1); }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    // A service answering every request with `content` as the model's reply.
    void serve(std::string content) {
        // The reply is built once and captured, and every request on any socket gets that same
        // text.
        server_ = std::make_unique<RawHttpServer>([reply = chat_reply(content)](int socket, const std::atomic<bool>&) {
            RawHttpServer::send_text(socket, reply);
        });
    }
    void configure(std::string key) {
        // Without a server, the base points at a loopback address on which no test service
        // listens.
        ASSERT_TRUE(
            llm::save_ai_settings(data_, {server_ ? server_->url("/v1") : "http://127.0.0.1:9/v1", key, "m-1"}));
    }
    fs::path make_task(std::string_view name, std::optional<std::string_view> script,
                       std::optional<std::string_view> prompt) {
        const fs::path folder = data_ / "tasks" / name;
        fs::create_directories(folder);
        if (script) test::write_text(folder / "script.lua", *script);
        if (prompt) test::write_text(folder / "AI_PROMPT.md", *prompt);
        return folder;
    }
    // Answers an empty list when no server was started, so tests that expect no request hold
    // either way.
    std::vector<std::string> requests() const { return server_ ? server_->requests() : std::vector<std::string>(); }

    test::TempDir root_{"ferrowin-ai-commands"};
    fs::path data_ = root_ / "data";
    std::unique_ptr<RawHttpServer> server_;
};

// Without a saved file, the command answers the defaults with the key empty. The keys come in the
// fixed order api_base, api_key, model.
TEST_F(AiCommands, GetAnswersTheThreeFieldsInOrder) {
    EXPECT_EQ(get_ai_settings(data_)->dump(),
              R"({"api_base":"https://api.openai.com/v1","api_key":"","model":"gpt-4o-mini"})");
    ASSERT_TRUE(
        save_ai_settings_cmd(data_, json{{"s", {{"api_base", "http://b"}, {"api_key", "sk-1"}, {"model", "x"}}}}));
    EXPECT_EQ(get_ai_settings(data_)->dump(), R"({"api_base":"http://b","api_key":"sk-1","model":"x"})");
}

TEST_F(AiCommands, SaveAnswersNullAndTakesDefaultsForMissingMembers) {
    // Only api_key is given, and the other two members take their defaults. A successful save
    // answers JSON null.
    auto saved = save_ai_settings_cmd(data_, json{{"s", {{"api_key", "sk-only"}}}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->is_null());
    EXPECT_EQ(get_ai_settings(data_)->dump(),
              R"({"api_base":"https://api.openai.com/v1","api_key":"sk-only","model":"gpt-4o-mini"})");
    // The key is saved, yet its text is not in ai_settings.toml, while get still answers it.
    EXPECT_THAT(test::read_text(data_ / "ai_settings.toml"), ::testing::Not(HasSubstr("sk-only")));
}

TEST_F(AiCommands, SaveRefusesAnythingButTheRecord) {
    // One fixed message covers a missing s and a null, text, number or array s. It also covers a
    // record with a wrongly typed member and arguments that are not an object.
    const std::string refused = "命令 save_ai_settings_cmd 的参数 s 无效：需要struct AiSettings";
    for (const json& args :
         {json::object(), json{{"s", nullptr}}, json{{"s", "text"}}, json{{"s", 5}}, json{{"s", json::array()}},
          json{{"s", {{"api_key", 5}}}}, json{{"s", {{"model", nullptr}}}}, json("not an object")}) {
        EXPECT_EQ(save_ai_settings_cmd(data_, args), std::unexpected(refused)) << args.dump();
    }
    // A refused save writes no settings file.
    EXPECT_FALSE(fs::exists(data_ / "ai_settings.toml"));
}

TEST_F(AiCommands, SaveFailureIsTheWholeChain) {
    // A plain file at the data folder's path makes folder creation fail with ENOTDIR. The error
    // joins the context, the path and the system's message.
    test::write_text(data_, "a file where the data folder should be");
    auto saved = save_ai_settings_cmd(data_, json{{"s", json::object()}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "创建数据目录失败: " + data_.string() + ": " + std::strerror(ENOTDIR));
}

// An empty key is still sent, leaving "Bearer " with nothing after it. The probe is a fixed system
// message and the user text "ping", with the configured model.
TEST_F(AiCommands, ConnectionTestSendsTheProbeWithTheKeyAsItIs) {
    serve("pong");
    configure("");
    EXPECT_EQ(test_ai_connection(data_), json("pong"));
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_THAT(requests()[0], HasSubstr("\r\nAuthorization: Bearer \r\n"));
    // The expected body lists keys alphabetically: content before role, messages before model.
    EXPECT_THAT(requests()[0], ::testing::EndsWith(R"({"messages":[{"content":"你是回声服务器","role":"system"},)"
                                                   R"({"content":"ping","role":"user"}],"model":"m-1"})"));
}

TEST_F(AiCommands, ConnectionTestPassesTheServiceRefusalOn) {
    // The service refuses with 401 and a body. The command's error carries both the status and
    // that body.
    server_ = std::make_unique<RawHttpServer>([](int socket, const std::atomic<bool>&) {
        RawHttpServer::send_text(socket, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nno key given");
    });
    configure("");
    EXPECT_EQ(test_ai_connection(data_), std::unexpected(std::string("API 返回错误（HTTP 401）: no key given")));
}

TEST_F(AiCommands, GenerateWithoutAKeyAsksForOneBeforeAnythingElse) {
    serve("unused");
    // A key of spaces, a tab and an ideographic space counts as no key. This check comes before
    // the task lookup, because the task "nope" does not exist and no error about it appears.
    configure(" \t\u3000");
    EXPECT_EQ(ai_generate_script(data_, json{{"name", "nope"}, {"request", "x"}}),
              std::unexpected(std::string("请先在设置中配置 API 密钥")));
    EXPECT_TRUE(requests().empty());
}

TEST_F(AiCommands, GenerateArgumentsAreTexts) {
    // No key is configured here, so argument types are checked before the key: a missing name and
    // a numeric request each get their own message.
    EXPECT_EQ(ai_generate_script(data_, json{{"request", "x"}}),
              std::unexpected(std::string("命令 ai_generate_script 的参数 name 无效：需要文本")));
    EXPECT_EQ(ai_generate_script(data_, json{{"name", "a"}, {"request", 1}}),
              std::unexpected(std::string("命令 ai_generate_script 的参数 request 无效：需要文本")));
}

TEST_F(AiCommands, GenerateForAMissingOrInvalidTask) {
    serve("unused");
    configure("sk-1");
    // An unknown task and a blank name fail with different messages, and neither sends a request.
    EXPECT_EQ(ai_generate_script(data_, json{{"name", "ghost"}, {"request", "x"}}),
              std::unexpected(std::string("任务不存在: ghost")));
    EXPECT_EQ(ai_generate_script(data_, json{{"name", " "}, {"request", "x"}}),
              std::unexpected(std::string("任务名不能为空")));
    EXPECT_TRUE(requests().empty());
}

TEST_F(AiCommands, GenerateSendsPromptScriptAndRequestAndStoresNothing) {
    // The model's reply is wrapped in a lua fence, and the command answers only the bare script.
    serve(fmt::format("```lua\n{}\n```", kValidScript));
    configure("sk-1");
    const fs::path task = make_task("照片", "-- 旧脚本\nfunction on_file(f) end\n", "提示文本");
    const std::string request = "  把 PNG 转为 WebP \n";

    // The request text reaches the model unchanged, including its leading spaces and trailing
    // newline.
    EXPECT_EQ(ai_generate_script(data_, json{{"name", "照片"}, {"request", request}}), json(kValidScript));

    ASSERT_EQ(requests().size(), 1u);
    const nlohmann::json body = body_of(requests()[0]);
    // The system message is the task's prompt file plus a fixed instruction. The user message
    // holds the current script and the request under two headers.
    EXPECT_EQ(body["messages"][0]["content"],
              "提示文本\n\n额外要求：只输出 Lua 代码本身，不要 markdown 围栏，不要解释文字。");
    EXPECT_EQ(body["messages"][1]["content"],
              "【当前脚本】\n-- 旧脚本\nfunction on_file(f) end\n\n\n【需求】\n" + request);
    EXPECT_EQ(body["model"], "m-1");
    // Generation only answers the script and leaves the task's script.lua as it was.
    EXPECT_EQ(test::read_text(task / "script.lua"), "-- 旧脚本\nfunction on_file(f) end\n");
}

TEST_F(AiCommands, GenerateWithoutScriptOrPromptFileStillAsks) {
    serve(std::string(kValidScript));
    configure("sk-1");
    make_task("bare", std::nullopt, std::nullopt);
    ASSERT_TRUE(ai_generate_script(data_, json{{"name", "bare"}, {"request", "r"}}));
    const nlohmann::json body = body_of(requests().at(0));
    // Without AI_PROMPT.md, the built-in prompt text is used. Without script.lua, the
    // current-script section is empty.
    EXPECT_EQ(body["messages"][0]["content"],
              std::string(core::builtin_ai_prompt_text()) +
                  "\n\n额外要求：只输出 Lua 代码本身，不要 markdown 围栏，不要解释文字。");
    EXPECT_EQ(body["messages"][1]["content"], "【当前脚本】\n\n\n【需求】\nr");
}

TEST_F(AiCommands, GeneratedScriptThatFailsValidationComesWithItsText) {
    // Three replies that fail validation: unfinished syntax, an empty fenced block, and a script
    // with no on_file.
    for (const std::string_view reply : {"function on_file(", "```\n```", "local x = 1"}) {
        serve(std::string(reply));
        // Each loop starts a new server, so the settings are saved again with its address.
        configure("sk-1");
        make_task("t", kValidScript, "p");
        auto answer = ai_generate_script(data_, json{{"name", "t"}, {"request", "r"}});
        ASSERT_FALSE(answer) << reply;
        EXPECT_THAT(answer.error(), StartsWith("生成内容未通过校验: ")) << reply;
        // The error appends the generated text after the fences are stripped, so the empty fenced
        // block shows as empty text.
        const std::string shown(reply == "```\n```" ? "" : reply);
        EXPECT_TRUE(answer.error().ends_with("\n---生成内容---\n" + shown)) << answer.error();
        // A rejected generation leaves the existing script untouched.
        EXPECT_EQ(test::read_text(data_ / "tasks" / "t" / "script.lua"), kValidScript);
    }
}

}  // namespace
}  // namespace ferrowin::app::commands
