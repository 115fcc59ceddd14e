// The self-updater end to end: a loopback feed, packages signed with the real
// minisign tool, and a small stand-in program that is replaced and restarted.
#include "update/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"
#include "support/loopback_http.hpp"
#include "support/minisign_tool.hpp"
#include "update/minisign.hpp"
#include "update/program_file.hpp"
#include "update/semantic_version.hpp"

namespace ferrowin::app::update {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::KeyPair;
using test::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a fresh temporary folder holding a copy of the old program at bin/ondravel, the
// new program's bytes on disk as "package" for signing, and a loopback server. `package_` is what
// the server actually sends. The two routes read `manifest_` and `package_` when a request
// arrives, so a test can change either one after setup and the next request sees the change.
class Updater : public ::testing::Test {
protected:
    // The package file on disk is what gets signed. `package_` starts as the same bytes, so a test
    // can make the served bytes differ from the signed ones by changing `package_` alone.
    void SetUp() override {
        keys_ = make_keys("release");
        fs::create_directories(root_ / "bin");
        fs::copy_file(UPDATE_STUB_OLD, program_);
        old_bytes_ = test::read_bytes(program_);
        new_bytes_ = test::read_bytes(UPDATE_STUB_NEW);
        test::write_bytes(root_ / "package", new_bytes_);
        package_ = new_bytes_;
        server_.routes().Get("/updates/ondravel/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest_, "application/json");
        });
        server_.routes().Get("/package", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(package_.begin(), package_.end()), "application/octet-stream");
        });
    }

    KeyPair make_keys(std::string_view name) { return test::make_keys(root_.path(), name); }

    std::string sign(const KeyPair& pair, const fs::path& file, bool legacy = false) {
        return test::sign(pair, file, legacy);
    }

    // The manifest has exactly one platform entry, pointing at /package. The default key is this
    // build's platform, so passing any other key produces a manifest that lacks this platform.
    void publish(std::string_view version, std::string_view signature, std::string_view platform = platform_key()) {
        manifest_ = json{{"version", version},
                         {"notes", "修复若干问题"},
                         {"pub_date", "2026-12-01T08:00:00Z"},
                         {"platforms", {{platform, {{"url", server_.url("/package")}, {"signature", signature}}}}}}
                        .dump();
    }

    UpdateSettings settings() const { return {.base = server_.url(), .public_key = keys_.public_setting()}; }

    // `check_for_update` yields an expected holding an optional. The first test is for success,
    // the second for an offer. On either failure the test is marked failed, and a
    // default-constructed offer is returned so the calling test can go on and report its own
    // failures.
    UpdateOffer offered() {
        auto offer = check_for_update(settings(), "0.5.0");
        // The message is "no update offered" when the check succeeded with nothing to offer, and
        // the error's text otherwise.
        EXPECT_TRUE(offer && *offer) << (offer ? "no update offered" : offer.error().full());
        return offer && *offer ? **offer : UpdateOffer{};
    }

    // The program file is exactly the old one, and nothing was left beside it.
    void expect_program_untouched() {
        EXPECT_EQ(test::read_bytes(program_), old_bytes_);
        EXPECT_FALSE(fs::exists(program_.string() + ".ferrowin-tmp"));
    }

    // `root_` must be declared before `program_`, whose initializer uses it; members are
    // constructed in declaration order.
    test::TempDir root_{"ferrowin-updater"};
    fs::path program_ = root_ / "bin" / "ondravel";
    KeyPair keys_;
    std::vector<std::uint8_t> old_bytes_, new_bytes_, package_;
    std::string manifest_;
    // Declared last, so the server is destroyed before `manifest_` and `package_`, which its
    // handlers read.
    LoopbackServer server_;
};

TEST_F(Updater, ChecksDownloadsVerifiesInstallsAndRestarts) {
    publish("0.6.0", sign(keys_, root_ / "package"));

    const UpdateOffer offer = offered();
    EXPECT_EQ(update_offer_json(offer).dump(),
              R"({"version":"0.6.0","notes":"修复若干问题","date":"2026-12-01T08:00:00Z"})");

    std::vector<DownloadEvent> events;
    auto installed =
        download_and_install(offer, program_, [&](const DownloadEvent& event) { events.push_back(event); });
    ASSERT_TRUE(installed) << installed.error().full();

    // At least three events are needed: Started, one or more Progress, and Finished.
    ASSERT_GE(events.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<DownloadStarted>(events.front()));
    EXPECT_EQ(std::get<DownloadStarted>(events.front()).content_length, new_bytes_.size());
    EXPECT_TRUE(std::holds_alternative<DownloadFinished>(events.back()));
    std::uint64_t received = 0;
    // `std::get` throws if any event between the first and last is not a Progress. The loop
    // therefore checks the order of events as well as their byte total.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) received += std::get<DownloadProgress>(events[i]).chunk_length;
    EXPECT_EQ(received, new_bytes_.size());
    EXPECT_EQ(download_event_json(events.front()).dump(),
              fmt::format(R"({{"event":"Started","data":{{"contentLength":{}}}}})", new_bytes_.size()));

    EXPECT_EQ(test::read_bytes(program_), new_bytes_);
    EXPECT_FALSE(fs::exists(program_.string() + ".ferrowin-tmp"));
    // The installed file must keep the owner-execute bit so the restart can exec it.
    struct stat info {};
    ASSERT_EQ(::stat(program_.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);

    // The restart stops the engine first, then this very process becomes the new program.
    const fs::path marker = root_ / "marker", stopped = root_ / "stopped";
    ::setenv("UPDATE_STUB_MARKER", marker.c_str(), 1);
    // The stop callback writes the child's pid. Exec keeps the pid, and the new program writes
    // "new " plus its own pid to the marker file. For a child with pid 4242, stopped holds "4242"
    // and the marker must read "new 4242\n", which proves the same process was replaced.
    const int exit_code = test::run_in_child([&] {
        // Returns only when exec failed.
        static_cast<void>(restart_program([&] { test::write_text(stopped, std::to_string(::getpid())); }, program_));
        // An exit code of 70 can only come from a failed exec, so it is kept distinct from the new
        // program's exit code 0.
        return 70;
    });
    ::unsetenv("UPDATE_STUB_MARKER");
    EXPECT_EQ(exit_code, 0);
    const std::string stopped_pid = test::read_text(stopped);
    ASSERT_FALSE(stopped_pid.empty());
    EXPECT_EQ(test::read_text(marker), "new " + stopped_pid + "\n");
}

TEST_F(Updater, LegacySignaturesVerifyToo) {
    publish("1.0.0", sign(keys_, root_ / "package", true));
    // The progress callback may be null.
    ASSERT_TRUE(download_and_install(offered(), program_, nullptr));
    EXPECT_EQ(test::read_bytes(program_), new_bytes_);
}

TEST_F(Updater, DownloadWithoutALengthStartsWithoutOne) {
    publish("0.6.0", sign(keys_, root_ / "package"));
    // A chunked reply sends no Content-Length, so the Started event carries no length and its JSON
    // data is an empty object.
    server_.routes().Get("/chunked", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
            sink.write(reinterpret_cast<const char*>(package_.data()), package_.size());
            sink.done();
            return true;
        });
    });
    UpdateOffer offer = offered();
    offer.url = server_.url("/chunked");
    std::vector<DownloadEvent> events;
    ASSERT_TRUE(download_and_install(offer, program_, [&](const DownloadEvent& e) { events.push_back(e); }));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<DownloadStarted>(events.front()).content_length, std::nullopt);
    EXPECT_EQ(download_event_json(events.front()).dump(), R"({"event":"Started","data":{}})");
    // Progress events serialize their chunk length. Finished events have no data key at all.
    EXPECT_EQ(download_event_json(DownloadProgress{7}).dump(), R"({"event":"Progress","data":{"chunkLength":7}})");
    EXPECT_EQ(download_event_json(DownloadFinished{}).dump(), R"({"event":"Finished"})");
}

TEST_F(Updater, RefusedPackagesLeaveTheProgramAsItWas) {
    const KeyPair stranger = make_keys("stranger");
    test::write_text(root_ / "other", "other bytes");
    struct Case {
        std::string name;
        std::function<void(UpdateOffer&)> spoil;
        std::string error;
    };
    // Each case spoils one thing after a successful check and names the start of the error it must
    // produce.
    const std::vector<Case> cases = {
        {"wrong key id", [&](UpdateOffer& o) { o.signature = sign(stranger, root_ / "package"); },
         "更新包签名无效: 签名密钥与更新公钥不符"},
        {"changed byte", [&](UpdateOffer&) { package_[package_.size() / 2] ^= 0x01; },
         "更新包签名无效: 安装包内容与签名不符"},
        {"signature for other bytes", [&](UpdateOffer& o) { o.signature = sign(keys_, root_ / "other"); },
         "更新包签名无效: 安装包内容与签名不符"},
        {"shorter package", [&](UpdateOffer&) { package_.resize(package_.size() - 1); },
         "更新包签名无效: 安装包内容与签名不符"},
        {"trusted comment changed",
         [&](UpdateOffer& o) {
             // The offer's signature is the Base64 of the whole signature file. This case decodes
             // it, edits the trusted comment, and encodes it again. The replacement text is also
             // 14 characters, and the package bytes are untouched, so only the trusted comment's
             // signature can fail. If `find` returned npos, `replace` would throw
             // `std::out_of_range`.
             auto text = base64_decode(o.signature).value();
             std::string file(text.begin(), text.end());
             file.replace(file.find("ondravel 0.6.0"), 14, "ondravel 9.9.9");
             o.signature = base64_encode(std::vector<std::uint8_t>(file.begin(), file.end()));
         },
         "更新包签名无效: 可信注释的签名不符"},
        {"signature not Base64", [&](UpdateOffer& o) { o.signature = "%%%"; }, "更新包签名格式无效"},
        {"package not found", [&](UpdateOffer& o) { o.url = server_.url("/missing"); }, "下载更新失败: "},
    };
    // Signed once: the package file on disk never changes, only the served `package_`.
    const std::string signature = sign(keys_, root_ / "package");
    for (const Case& c : cases) {
        // The changed-byte and shorter-package cases mutate `package_`, so it is restored before
        // each case.
        package_ = new_bytes_;
        publish("0.6.0", signature);
        UpdateOffer offer = offered();
        // Spoiling happens after `offered()`, so the update check itself succeeds and the failure
        // comes from download or verification.
        c.spoil(offer);
        auto installed = download_and_install(offer, program_, nullptr);
        ASSERT_FALSE(installed) << c.name;
        EXPECT_THAT(installed.error().full(), StartsWith(c.error)) << c.name;
        // A refused package must neither change the program nor leave the temporary file behind.
        expect_program_untouched();
    }
}

TEST_F(Updater, TruncatedDownloadIsRefused) {
    publish("0.6.0", sign(keys_, root_ / "package"));
    // The declared length is the full package, but the first call writes only half of it. Any
    // later call, at a nonzero offset, returns false and ends the reply. For a package of N bytes
    // the client sees N/2 bytes against a Content-Length of N.
    server_.routes().Get("/truncated", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(package_.size(), "application/octet-stream",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drops the connection half-way
                                     sink.write(reinterpret_cast<const char*>(package_.data()), package_.size() / 2);
                                     return true;
                                 });
    });
    UpdateOffer offer = offered();
    offer.url = server_.url("/truncated");
    auto installed = download_and_install(offer, program_, nullptr);
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error().full(), StartsWith("下载更新失败: "));
    expect_program_untouched();
}

// The same version, an older one, and a pre-release of the running version (which ranks below the
// release) all give success with no offer.
TEST_F(Updater, ManifestsThatOfferNothingOrCannotBeRead) {
    const std::string signature = sign(keys_, root_ / "package");
    publish("0.5.0", signature);
    EXPECT_EQ(check_for_update(settings(), "0.5.0").value(), std::nullopt) << "same version";
    publish("0.4.9", signature);
    EXPECT_EQ(check_for_update(settings(), "0.5.0").value(), std::nullopt) << "older version";
    publish("0.5.0-rc.1", signature);
    EXPECT_EQ(check_for_update(settings(), "0.5.0").value(), std::nullopt) << "pre-release of this version";
    EXPECT_TRUE(update_offer_json(std::nullopt).is_null());

    // Success is returned as the text "no error" so that a failed `EXPECT_EQ` shows what happened.
    const auto check_error = [&] {
        auto checked = check_for_update(settings(), "0.5.0");
        return checked ? std::string("no error") : checked.error().full();
    };
    publish("0.6.0", signature, "windows-x86_64");
    EXPECT_EQ(check_error(), fmt::format("更新清单缺少平台 {} 的安装包", platform_key()));
    manifest_ = "<html>not json</html>";
    EXPECT_THAT(check_error(), StartsWith("更新清单不是有效的 JSON: "));
    manifest_ = R"({"version": 6})";
    EXPECT_EQ(check_error(), "更新清单格式无效: 缺少字符串字段 version");
    manifest_ = R"({"version": "six"})";
    EXPECT_EQ(check_error(), "更新清单的版本号无效: six");
    // The feed path lies under the base, so a base of /nowhere asks for a path no route serves.
    EXPECT_THAT(check_for_update({.base = server_.url("/nowhere"), .public_key = keys_.public_setting()}, "0.5.0")
                    .error()
                    .full(),
                StartsWith("获取更新清单失败: "));
    // None of the check failures touches the program file.
    expect_program_untouched();
}

// These settings are refused before any request is made: an empty base, an empty key, or Base64
// text that is not a valid key.
TEST_F(Updater, NothingIsCheckedWithoutAddressOrKey) {
    EXPECT_EQ(check_for_update({.base = "", .public_key = keys_.public_setting()}, "0.5.0").error().full(),
              "未配置更新地址，无法检查更新");
    EXPECT_EQ(check_for_update({.base = server_.url(), .public_key = ""}, "0.5.0").error().full(),
              "未配置更新签名公钥，无法检查更新");
    EXPECT_THAT(check_for_update({.base = server_.url(), .public_key = "bm90IGEga2V5"}, "0.5.0").error().full(),
                StartsWith("更新签名公钥无效"));
}

// An empty ONDRAVEL_UPDATE_PUBKEY still counts as set and replaces the built key with an empty
// one. Both variables are removed right after reading so the other tests get the build settings.
TEST_F(Updater, EnvironmentReplacesTheBuildSettings) {
    ::setenv("ONDRAVEL_UPDATE_BASE", "http://127.0.0.1:1", 1);
    ::setenv("ONDRAVEL_UPDATE_PUBKEY", "", 1);
    const UpdateSettings chosen = update_settings();
    ::unsetenv("ONDRAVEL_UPDATE_BASE");
    ::unsetenv("ONDRAVEL_UPDATE_PUBKEY");
    EXPECT_EQ(chosen.base, "http://127.0.0.1:1");
    EXPECT_EQ(chosen.public_key, "");
    // This is the version every other test checks from.
    EXPECT_EQ(program_version(), "0.5.0");
}

// Runs in a child so that dropping privileges and the chmod cannot affect this process. Exit codes
// 10, 11 and 12 tell apart a failed privilege drop, an unexpected success, and the wrong error
// text.
TEST_F(Updater, FolderWeMayNotWriteFailsWithTheSystemsText) {
    const int code = test::run_in_child([&] {
        // Root may write anywhere; an ordinary account may not write here.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        // Removing write permission on bin makes creating the temporary file fail with EACCES. The
        // parent restores 0755 afterwards so the temporary folder can be removed.
        if (::geteuid() != 0) ::chmod(program_.parent_path().c_str(), 0555);
        // The file is written first to the program path plus ".ferrowin-tmp", so the expected
        // message names that path, not the program.
        auto replaced = replace_program_file(program_, new_bytes_);
        if (replaced) return 11;
        const std::string expected =
            fmt::format("写入 {}.ferrowin-tmp 失败: {}", program_.string(), std::strerror(EACCES));
        return replaced.error().full() == expected ? 0 : 12;
    });
    ::chmod(program_.parent_path().c_str(), 0755);
    EXPECT_EQ(code, 0);
    expect_program_untouched();
}

// The list is in strictly ascending precedence. Numeric pre-release parts compare as numbers
// (beta.2 before beta.11), and a pre-release ranks below its release.
TEST(SemanticVersion, PrecedenceAndSyntax) {
    const std::vector<std::string> ascending = {
        "0.9.9",      "1.0.0-0.3.7",  "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",
        "1.0.1",      "1.2.0",        "10.0.0"};
    // Only neighbouring pairs are compared, each in both directions.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto a = parse_semantic_version(ascending[i]), b = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater) << ascending[i + 1];
    }
    // Build metadata after "+" plays no part in precedence.
    EXPECT_EQ(compare_versions(*parse_semantic_version("1.0.0+build.5"), *parse_semantic_version("1.0.0")),
              std::strong_ordering::equal);
    // Rejected forms include missing or extra parts, a prefix, leading zeros, an empty pre-release
    // or build, an empty identifier, a leading blank, and a number too large to hold.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.x",
                            " 1.2.3", "1.2.3-a..b", "99999999999999999999.0.0"}) {
        EXPECT_EQ(parse_semantic_version(bad).has_value(), false) << bad;
    }
}

}  // namespace
}  // namespace ferrowin::app::update
