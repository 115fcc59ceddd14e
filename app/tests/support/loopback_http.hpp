// HTTP servers on 127.0.0.1 for the tests of the AI client and the updater:
// cpp-httplib for well-formed exchanges, and a raw socket server for the
// exact bytes on the wire and for servers that break the protocol.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace ferrowin::test {

// A cpp-httplib server on a free loopback port, running until destroyed.
class LoopbackServer {
public:
    LoopbackServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& routes() { return server_; }
    int port() const { return port_; }
    std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

private:
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
};

// Accepts connections one after the other, reads each request whole (head,
// then Content-Length bytes of body), keeps its bytes and hands the socket to
// `respond`, which writes whatever it likes; the socket is closed after it.
class RawHttpServer {
public:
    // Called on the server's thread; `stopping` turns true when the test ends.
    using Responder = std::function<void(int socket, const std::atomic<bool>& stopping)>;

    explicit RawHttpServer(Responder respond) : respond_(std::move(respond)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawHttpServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::string url(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    int port() const { return port_; }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Writes the whole text; false once the peer is gone.
    static bool send_text(int socket, std::string_view text) {
        while (!text.empty()) {
            const ssize_t sent = ::send(socket, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request = read_request(client);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
            }
            respond_(client, stopping_);
            ::close(client);
        }
    }

    static std::string read_request(int client) {
        std::string bytes;
        std::size_t wanted = std::string::npos;
        char buffer[65536];
        while (wanted == std::string::npos || bytes.size() < wanted) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
            const std::size_t head_end = bytes.find("\r\n\r\n");
            if (wanted == std::string::npos && head_end != std::string::npos) {
                std::size_t body = 0;
                const std::size_t at = bytes.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) body = std::stoul(bytes.substr(at + 16));
                wanted = head_end + 4 + body;
            }
        }
        return bytes;
    }

    Responder respond_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace ferrowin::test
