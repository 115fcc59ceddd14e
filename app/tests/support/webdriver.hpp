// The real window through WebKitWebDriver: the driver started on a desktop of
// the test's own, one session on the program, and plain W3C requests over
// HTTP (texts sent as they are, not \u-escaped).
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_session.hpp"

namespace ferrowin::test {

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

class WebDriver {
public:
    using Json = nlohmann::json;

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

// WebKitWebDriver with one session on `program`, ended with the object.
class WebDriverSession {
public:
    using Json = nlohmann::json;

    // `env` goes to the driver, which hands its environment to the program;
    // automation is always allowed.
    WebDriverSession(DesktopSession& desktop, const std::string& program, std::vector<std::string> env) {
        const int port = free_port();
        env.push_back("ONDRAVEL_AUTOMATION=1");
        process_ = desktop.spawn({"WebKitWebDriver", "--port=" + std::to_string(port)}, env);
        driver_ = std::make_unique<WebDriver>(port);
        if (!eventually([&] { return driver_->ready(); })) {
            ADD_FAILURE() << "no WebDriver: " << process_->out();
            return;
        }
        const Json session = driver_->post(
            "/session",
            {{"capabilities",
              {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", Json::array()}}}}}}}});
        if (!session.contains("sessionId")) {
            ADD_FAILURE() << "no session: " << session.dump() << process_->out();
            return;
        }
        base_ = "/session/" + session["sessionId"].get<std::string>();
    }
    ~WebDriverSession() { end(); }
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    bool open() const { return !base_.empty(); }
    // Ends the session; after the program has ended by itself, only forgets it.
    void end(bool program_gone = false) {
        if (!base_.empty() && !program_gone) driver_->remove(base_);
        base_.clear();
    }

    // Requests within the session: `path` is relative to it ("/url", ...).
    Json post(const std::string& path, const Json& body) { return driver_->post(base_ + path, body); }
    Json get(const std::string& path) { return driver_->get(base_ + path); }

    // Runs a script in the page; it ends by calling its last argument.
    Json execute_async(const std::string& script, const Json& args = Json::array()) {
        return post("/execute/async", {{"script", script}, {"args", args}});
    }
    Json execute(const std::string& script, const Json& args = Json::array()) {
        return post("/execute/sync", {{"script", script}, {"args", args}});
    }

    // Runs `ondravel.invoke(name, args)` in the page: {"ok": answer} or {"error": text}.
    Json invoke(const std::string& name, const Json& args = Json::object()) {
        return execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.ondravel.invoke(arguments[0], arguments[1])"
            ".then((answer) => done({ok: answer}), (error) => done({error: String(error)}));",
            {name, args});
    }

    std::string driver_output() const { return process_ ? process_->out() : std::string(); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::unique_ptr<WebDriver> driver_;
    std::string base_;
};

}  // namespace ferrowin::test
