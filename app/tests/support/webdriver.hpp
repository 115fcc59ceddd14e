// The real `ondravel` in a desktop of its own, driven through WebKitWebDriver
// with plain W3C WebDriver requests over HTTP. Texts are sent as they are,
// not \u-escaped, so that XPath literals hold the characters themselves.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "encoding/base64.hpp"
#include "support/desktop_session.hpp"

namespace ferrowin::test {

using Json = nlohmann::json;

// A loopback port nobody listens on right now.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// WebDriver's Enter key, U+E007, in UTF-8.
inline constexpr std::string_view kEnterKey = "\xee\x80\x87";

class WebDriver {
public:
    explicit WebDriver(int port) : client_("127.0.0.1", port) {
        client_.set_read_timeout(60, 0);
        client_.set_connection_timeout(5, 0);
    }

    bool ready() {
        auto response = client_.Get("/status");
        return response && response->status == 200;
    }

    // The answer's "value", or null after a failed request.
    Json post(const std::string& path, const Json& body) {
        auto response = client_.Post(path, body.dump(-1, ' ', false), "application/json");
        if (!response) return Json();
        return Json::parse(response->body, nullptr, false).value("value", Json());
    }
    Json get(const std::string& path) {
        auto response = client_.Get(path);
        if (!response) return Json();
        return Json::parse(response->body, nullptr, false).value("value", Json());
    }
    void remove(const std::string& path) { client_.Delete(path); }

private:
    httplib::Client client_;
};

// WebKitWebDriver on the session's display, with one automation session of
// the program, which the driver starts with the driver's own environment:
// `env` (data folder, configuration) goes on the driver process.
class DrivenProgram {
public:
    // `program` is the build's ondravel unless a test runs a copy of it.
    DrivenProgram(DesktopSession& session, std::vector<std::string> env, std::string program = ONDRAVEL_PROGRAM) {
        const int port = free_port();
        env.push_back("ONDRAVEL_AUTOMATION=1");
        // The web view's caches and stores stay in the session's folder.
        for (const char* kind : {"CONFIG", "DATA", "CACHE"}) {
            env.push_back(fmt::format("XDG_{}_HOME={}", kind, (session.dir() / "xdg" / kind).string()));
        }
        driver_process_ = session.spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env);
        driver_ = std::make_unique<WebDriver>(port);
        if (!eventually([&] { return driver_->ready(); })) {
            ADD_FAILURE() << "WebKitWebDriver not answering: " << driver_process_->out();
            return;
        }
        const Json session_answer = driver_->post(
            "/session",
            {{"capabilities",
              {{"alwaysMatch",
                {{"webkitgtk:browserOptions", {{"binary", program}, {"args", Json::array()}}}}}}}});
        if (!session_answer.contains("sessionId")) {
            ADD_FAILURE() << "no session: " << session_answer.dump() << driver_process_->out();
            return;
        }
        base_ = "/session/" + session_answer["sessionId"].get<std::string>();
    }
    ~DrivenProgram() {
        if (started() && !ended_) driver_->remove(base_);
    }
    DrivenProgram(const DrivenProgram&) = delete;
    DrivenProgram& operator=(const DrivenProgram&) = delete;

    bool started() const { return !base_.empty(); }
    // The program ended on its own: there is no session left to close.
    void ended() { ended_ = true; }
    WebDriver& driver() { return *driver_; }
    std::string driver_output() const { return driver_process_->out(); }

    Json get(const std::string& path) { return driver_->get(base_ + path); }
    Json post(const std::string& path, const Json& body = Json::object()) { return driver_->post(base_ + path, body); }

    Json run_script(const std::string& script, const Json& args = Json::array()) {
        return post("/execute/sync", {{"script", script}, {"args", args}});
    }
    // Runs a script in the page that ends by calling its last argument.
    Json run_async_script(const std::string& script, const Json& args = Json::array()) {
        return post("/execute/async", {{"script", script}, {"args", args}});
    }
    // Runs `ondravel.invoke(name, args)` in the page: {"ok": answer} or {"error": text}.
    Json invoke(const std::string& name, const Json& args = Json::object()) {
        const std::string script =
            "const done = arguments[arguments.length - 1];"
            "window.ondravel.invoke(arguments[0], arguments[1])"
            ".then((answer) => done({ok: answer}), (error) => done({error: String(error)}));";
        return run_async_script(script, {name, args});
    }

    // The ids of the elements an XPath finds, in document order.
    std::vector<std::string> find_all(const std::string& xpath) {
        std::vector<std::string> ids;
        const Json found = post("/elements", {{"using", "xpath"}, {"value", xpath}});
        if (!found.is_array()) return ids;
        for (const Json& element : found) {
            if (element.is_object() && !element.empty()) ids.push_back(element.begin().value().get<std::string>());
        }
        return ids;
    }
    // The first element an XPath finds once it is there; empty after the deadline.
    std::string find(const std::string& xpath, std::chrono::milliseconds limit = 30s) {
        std::vector<std::string> ids;
        eventually([&] { return !(ids = find_all(xpath)).empty(); }, limit);
        return ids.empty() ? std::string() : ids.front();
    }

    std::string text_of_element(const std::string& id) {
        const Json text = get("/element/" + id + "/text");
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    // The rendered text of the first element an XPath finds now; empty when none.
    std::string text(const std::string& xpath) {
        const std::vector<std::string> ids = find_all(xpath);
        return ids.empty() ? std::string() : text_of_element(ids.front());
    }
    // Waits until the first element an XPath finds shows exactly `expected`;
    // answers what it showed last.
    std::string wait_for_text(const std::string& xpath, const std::string& expected,
                              std::chrono::milliseconds limit = 30s) {
        std::string shown;
        eventually([&] { return (shown = text(xpath)) == expected; }, limit);
        return shown;
    }
    std::string property(const std::string& id, const std::string& name) {
        const Json value = get("/element/" + id + "/property/" + name);
        return value.is_string() ? value.get<std::string>() : value.dump();
    }

    bool click(const std::string& xpath) {
        const std::string id = find(xpath);
        return !id.empty() && post("/element/" + id + "/click").is_null();
    }
    // Replaces an input's or text area's content by typing `text` into it;
    // a line break is typed as the Enter key (U+E007), as a user would.
    bool type(const std::string& xpath, const std::string& text) {
        const std::string id = find(xpath);
        if (id.empty()) return false;
        post("/element/" + id + "/clear");
        std::string keys;
        for (char c : text) keys += c == '\n' ? std::string(kEnterKey) : std::string(1, c);
        return post("/element/" + id + "/value", {{"text", keys}}).is_null();
    }

    // The confirmation dialog's question once it is open, then OK or Cancel.
    std::string dialog_text() {
        Json text;
        eventually([&] { return (text = get("/alert/text")).is_string(); });
        return text.is_string() ? text.get<std::string>() : std::string();
    }
    void answer_dialog(bool accept) { post(accept ? "/alert/accept" : "/alert/dismiss"); }

    // The window's content as a PNG file.
    void screenshot(const fs::path& file) {
        // The page's latest state drawn first: two frames, so that the
        // compositor has painted what the last one laid out.
        post("/execute/async",
             {{"script",
               "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"},
              {"args", Json::array()}});
        const Json shot = get("/screenshot");
        if (!shot.is_string()) {
            ADD_FAILURE() << "no screenshot: " << shot.dump();
            return;
        }
        const auto png = app::base64_decode(shot.get<std::string>());
        if (!png) {
            ADD_FAILURE() << "the screenshot is no Base64";
            return;
        }
        fs::create_directories(file.parent_path());
        write_text(file, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
    }

private:
    std::unique_ptr<ChildProcess> driver_process_;
    std::unique_ptr<WebDriver> driver_;
    std::string base_;
    bool ended_ = false;
};

}  // namespace ferrowin::test
