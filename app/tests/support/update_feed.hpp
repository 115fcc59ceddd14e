// A loopback update feed for the window tests: a release key made by the real
// minisign, the new stand-in program as the package, and a manifest the test
// publishes. The package can be held back part way so that a test sees the
// download in progress.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http.hpp"
#include "support/minisign_tool.hpp"

namespace ferrowin::test {

using Json = nlohmann::json;

// A copy of the build's program in `dir`, for the updater to replace: the
// build's own program is never touched.
inline fs::path copy_of_program(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path program = dir / "ondravel";
    fs::copy_file(ONDRAVEL_PROGRAM, program);
    return program;
}

class UpdateFeed {
public:
    // Keys and the package file go in `dir`.
    explicit UpdateFeed(const fs::path& dir)
        : package_file_(dir / "package"), package_(read_bytes(UPDATE_STUB_NEW)), keys_(make_keys(dir, "release")) {
        write_bytes(package_file_, package_);
        server_.routes().Get("/updates/ondravel/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(manifest_, "application/json");
        });
        server_.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(package_.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         return send_package(offset, length, sink);
                                     });
        });
    }
    ~UpdateFeed() { release(); }
    UpdateFeed(const UpdateFeed&) = delete;
    UpdateFeed& operator=(const UpdateFeed&) = delete;

    // The program's settings that point it at this feed.
    std::vector<std::string> environment() const {
        return {"ONDRAVEL_UPDATE_BASE=" + server_.url(), "ONDRAVEL_UPDATE_PUBKEY=" + keys_.public_setting()};
    }
    const std::vector<std::uint8_t>& package() const { return package_; }
    const fs::path& package_file() const { return package_file_; }
    const KeyPair& keys() const { return keys_; }
    // The Base64 signature of the package with the release key.
    std::string package_signature() const { return sign(keys_, package_file_); }

    void publish(std::string_view version, std::string_view signature) {
        std::lock_guard lock(mutex_);
        manifest_ =
            Json{{"version", version},
                 {"notes", "修复若干问题"},
                 {"pub_date", "2026-12-01T08:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", server_.url("/package")}, {"signature", signature}}}}}}
                .dump();
    }

    // From now on the package stops after its first `bytes` until release().
    void hold_after(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        held_after_ = bytes;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_after_ = SIZE_MAX;
        }
        released_.notify_all();
    }

private:
    bool send_package(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::unique_lock lock(mutex_);
        // Bounded, so that a test that never releases cannot hang the server.
        if (offset >= held_after_) {
            released_.wait_for(lock, std::chrono::seconds(120), [&] { return offset < held_after_; });
        }
        std::size_t end = std::min(offset + length, package_.size());
        if (held_after_ > offset) end = std::min(end, held_after_);
        lock.unlock();
        return sink.write(reinterpret_cast<const char*>(package_.data()) + offset, end - offset);
    }

    fs::path package_file_;
    std::vector<std::uint8_t> package_;
    KeyPair keys_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::string manifest_ = "{}";
    std::size_t held_after_ = SIZE_MAX;
    LoopbackServer server_;  // last: it stops before what its handlers use
};

}  // namespace ferrowin::test
