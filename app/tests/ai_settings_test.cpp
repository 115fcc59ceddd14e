// The AI settings file and the key's protection. The key's secret lives under
// XDG_CONFIG_HOME, which every test points at a folder of its own.
#include "llm/ai_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/ai_commands.hpp"
#include "ferrowin/testing/files.hpp"
#include "platform/key_protection.hpp"

namespace ferrowin::app::llm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class AiSettingsFile : public ::testing::Test {
protected:
    // Every test starts as the same user. use_user only resets the variable, and the key
    // protection consults it on each call, as the user-switching test shows.
    void SetUp() override { use_user(config_ / "alice"); }
    // Unsetting the variable keeps later tests in this process from inheriting a path under this
    // test's temporary root.
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    void use_user(const fs::path& config_home) { ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1); }
    void write_settings(std::string_view text) const { test::write_text(data_ / "ai_settings.toml", text); }
    std::string settings_text() const { return test::read_text(data_ / "ai_settings.toml"); }
    // This path is fixed to the first user's config folder, so after use_user switches to another
    // folder it no longer names the secret in use.
    fs::path key_file() const { return config_ / "alice" / "ondravel" / "ai_secret.key"; }

    // root_ must stay declared first: members initialise in declaration order, and data_ and
    // config_ are built from it.
    test::TempDir root_{"ferrowin-ai-settings"};
    fs::path data_ = root_ / "data";
    fs::path config_ = root_ / "config";
};

// One row of the tolerant-read table: the file text written before reading, and the settings it
// must produce.
struct ReadCase {
    std::string name;
    std::string file;
    AiSettings expected;
};

// Reading never fails. Any syntax error, wrong value type, duplicate key or non-UTF-8 byte gives
// the defaults for the whole file. A valid file fills only the keys it has, and blank strings are
// kept as written rather than trimmed. For example, "only model" keeps the default base and empty
// key and takes qwen-max.
TEST_F(AiSettingsFile, ReadsTolerantly) {
    const AiSettings defaults = default_ai_settings();
    EXPECT_EQ(defaults, (AiSettings{"https://api.openai.com/v1", "", "gpt-4o-mini"}));
    const std::vector<ReadCase> cases = {
        {"only model", "model = \"qwen-max\"\n", {defaults.api_base, "", "qwen-max"}},
        {"syntax error", "api_base = \"x\nmodel = 1\n", defaults},
        {"api_key a number", "api_base = \"http://x\"\napi_key = 5\n", defaults},
        {"model a table", "[model]\nname = \"m\"\n", defaults},
        {"duplicate key", "model = \"a\"\nmodel = \"b\"\n", defaults},
        {"not UTF-8", "model = \"\xff\"\n", defaults},
        {"empty base stays empty", "api_base = \"\"\n", {"", "", "gpt-4o-mini"}},
        {"blank values kept", "api_base = \"  \"\nmodel = \" \"\n", {"  ", "", " "}},
        {"legacy plain key", "api_key = \"sk-old\"\n", {defaults.api_base, "sk-old", "gpt-4o-mini"}},
        {"empty protected falls back to plain",
         "api_key_protected = \"\"\napi_key = \"sk-old\"\n",
         {defaults.api_base, "sk-old", "gpt-4o-mini"}},
        {"damaged protected value",
         "api_key_protected = \"!!not base64!!\"\nmodel = \"m\"\n",
         {defaults.api_base, "", "m"}},
        {"unknown keys ignored", "api_base = \"b\"\nextra = 1\n[table]\nx = 2\n", {"b", "", "gpt-4o-mini"}},
    };
    // This is checked before the loop writes anything, so the settings file does not exist yet.
    EXPECT_EQ(read_ai_settings(data_), defaults) << "no file";
    for (const ReadCase& c : cases) {
        // Each row overwrites the same file, so no row depends on the one before it.
        write_settings(c.file);
        EXPECT_EQ(read_ai_settings(data_), c.expected) << c.name;
    }
}

// Non-ASCII text, quotes and backslashes must round-trip. The key itself never appears in the
// file, only its protected form. No temporary file is left after a successful save.
TEST_F(AiSettingsFile, SaveProtectsTheKeyAndReadsItBack) {
    const AiSettings settings{"https://例子.cn/v1", "sk-秘密-\"quoted\"-123", "model \\ 1"};
    ASSERT_TRUE(save_ai_settings(data_, settings));
    const std::string text = settings_text();
    EXPECT_THAT(text, StartsWith("api_base = \"https://例子.cn/v1\"\napi_key_protected = \""));
    // The single backslash in the model name is written escaped, as two backslashes inside the
    // string.
    EXPECT_TRUE(text.ends_with("\"\nmodel = \"model \\\\ 1\"\n")) << text;
    EXPECT_THAT(text, Not(HasSubstr("sk-")));
    EXPECT_THAT(text, Not(HasSubstr("秘密")));
    EXPECT_EQ(read_ai_settings(data_), settings);
    EXPECT_FALSE(fs::exists(data_ / "ai_settings.toml.ferrowin-tmp"));
}

// Saving writes the file from the three fields alone. A plain api_key line and unknown keys are
// dropped, while the key survives in its protected form.
TEST_F(AiSettingsFile, SaveReplacesALegacyPlainKeyAndDropsOtherKeys) {
    write_settings("api_base = \"http://b\"\napi_key = \"sk-legacy\"\nmodel = \"m\"\nextra = true\n");
    const AiSettings legacy = read_ai_settings(data_);
    ASSERT_EQ(legacy.api_key, "sk-legacy");
    ASSERT_TRUE(save_ai_settings(data_, legacy));
    const std::string text = settings_text();
    EXPECT_THAT(text, Not(HasSubstr("sk-legacy")));
    EXPECT_THAT(text, Not(HasSubstr("api_key =")));
    EXPECT_THAT(text, Not(HasSubstr("extra")));
    EXPECT_THAT(text, HasSubstr("api_key_protected = "));
    EXPECT_EQ(read_ai_settings(data_), legacy);
}

// A plain key appended after a saved protected value is ignored whenever the protected value
// decodes.
TEST_F(AiSettingsFile, ProtectedValueWinsOverPlainKey) {
    ASSERT_TRUE(save_ai_settings(data_, {"b", "sk-new", "m"}));
    write_settings(settings_text() + "api_key = \"sk-plain\"\n");
    EXPECT_EQ(read_ai_settings(data_).api_key, "sk-new");
}

// An empty key writes no protected line and never creates the secret file, so protection runs only
// for a non-empty key.
TEST_F(AiSettingsFile, EmptyKeyWritesTwoLinesAndMakesNoSecret) {
    ASSERT_TRUE(save_ai_settings(data_, {"http://b", "", "m"}));
    EXPECT_EQ(settings_text(), "api_base = \"http://b\"\nmodel = \"m\"\n");
    EXPECT_EQ(read_ai_settings(data_), (AiSettings{"http://b", "", "m"}));
    EXPECT_FALSE(fs::exists(key_file()));
}

// The protected value depends on the secret under the current XDG_CONFIG_HOME. Under another
// folder it does not decode and reads as empty, while base and model still load. The second user's
// save then replaces the protected value, so the first user reads an empty key.
TEST_F(AiSettingsFile, AnotherUsersFileReadsAsAnEmptyKey) {
    ASSERT_TRUE(save_ai_settings(data_, {"http://b", "sk-alice", "m"}));
    use_user(config_ / "bob");
    EXPECT_EQ(read_ai_settings(data_), (AiSettings{"http://b", "", "m"}));
    // Bob saving his own key makes his own secret; Alice's stays hers.
    ASSERT_TRUE(save_ai_settings(data_, {"http://b", "sk-bob", "m"}));
    EXPECT_EQ(read_ai_settings(data_).api_key, "sk-bob");
    use_user(config_ / "alice");
    EXPECT_EQ(read_ai_settings(data_).api_key, "");
}

// With umask 0, new files would be readable by anyone, so the save must set mode 0600 on the
// 32-byte secret and 0700 on its folder itself. umask is process-wide, so it is restored before
// any assertion can return early.
TEST_F(AiSettingsFile, SecretKeyIsPrivateEvenUnderAPermissiveUmask) {
    const mode_t previous = ::umask(0);
    const auto saved = save_ai_settings(data_, {"b", "sk-1", "m"});
    ::umask(previous);
    ASSERT_TRUE(saved) << saved.error().full();
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(key_file().c_str(), &file), 0);
    ASSERT_EQ(::stat(key_file().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_size, 32);
    // The key is made once: later saves reuse it.
    const std::string secret = test::read_text(key_file());
    // A second save with a different key must leave the secret's bytes unchanged.
    ASSERT_TRUE(save_ai_settings(data_, {"b", "sk-2", "m"}));
    EXPECT_EQ(test::read_text(key_file()), secret);
    // Nothing but the key is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

// A secret of the wrong size makes protection fail. The save then reports that and leaves the old
// file byte for byte. That file's protected value no longer decodes, so the key reads empty.
TEST_F(AiSettingsFile, DamagedSecretKeyRefusesTheSaveAndKeepsTheFile) {
    ASSERT_TRUE(save_ai_settings(data_, {"b", "sk-1", "m"}));
    const std::string before = settings_text();
    test::write_text(key_file(), "short");
    auto saved = save_ai_settings(data_, {"b", "sk-2", "m"});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().full(), StartsWith("加密 API 密钥失败，设置未保存: 密钥文件 "));
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(read_ai_settings(data_).api_key, "");
}

// A regular file where the config folder belongs makes creating the key folder fail. The settings
// file is never written, since protection fails before any write.
TEST_F(AiSettingsFile, KeyFolderThatCannotBeMadeFailsWithItsCause) {
    test::write_text(config_ / "carol", "a file where the configuration folder should be");
    use_user(config_ / "carol");
    auto saved = save_ai_settings(data_, {"b", "sk-1", "m"});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().full(), StartsWith("加密 API 密钥失败，设置未保存: 创建目录 "));
    EXPECT_FALSE(fs::exists(data_ / "ai_settings.toml"));
}

// Flipping one bit at the first, middle or last byte, or keeping only the first 10 bytes, must
// give nullopt rather than some other text.
TEST_F(AiSettingsFile, UnprotectRefusesTamperedBlobs) {
    auto blob = platform::protect_for_current_user("sk-x");
    ASSERT_TRUE(blob);
    EXPECT_EQ(platform::unprotect_for_current_user(*blob), "sk-x");
    for (std::size_t at : {std::size_t{0}, blob->size() / 2, blob->size() - 1}) {
        auto changed = *blob;
        changed[at] ^= 1;
        EXPECT_EQ(platform::unprotect_for_current_user(changed), std::nullopt) << at;
    }
    EXPECT_EQ(platform::unprotect_for_current_user(std::span(*blob).first(10)), std::nullopt);
}

// Eight threads protect at once before any secret exists. Every blob must decode with the one
// secret left in the folder, so simultaneous first use must settle on a single key file.
TEST_F(AiSettingsFile, FirstProtectionsAtOnceAgreeOnOneSecret) {
    // Each slot starts as a failure, so a slot no thread ever filled shows up as a failed
    // assertion.
    std::vector<Result<std::vector<std::uint8_t>>> blobs(8, fail("not run"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        threads.emplace_back([&, i] { blobs[i] = platform::protect_for_current_user(fmt::format("sk-{}", i)); });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        ASSERT_TRUE(blobs[i]) << blobs[i].error().full();
        EXPECT_EQ(platform::unprotect_for_current_user(*blobs[i]), fmt::format("sk-{}", i));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

// Saving creates every missing parent of the data folder, here two levels above it.
TEST_F(AiSettingsFile, SaveCreatesTheDataFolderWithItsParents) {
    const fs::path deep = root_ / "a" / "b" / "data";
    ASSERT_TRUE(save_ai_settings(deep, {"b", "", "m"}));
    EXPECT_TRUE(fs::is_regular_file(deep / "ai_settings.toml"));
}

// Each failing step has its own message: creating the data folder (with a cause attached), writing
// the temporary file, and moving it over the target.
TEST_F(AiSettingsFile, WriteFailuresNameTheirStep) {
    // A file where the data folder should be.
    test::write_text(root_ / "file", "x");
    auto saved = save_ai_settings(root_ / "file", {"b", "", "m"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "创建数据目录失败: " + (root_ / "file").string());
    EXPECT_TRUE(saved.error().has_cause());

    // The temporary file cannot be made: a folder holds its name.
    fs::create_directories(data_ / "ai_settings.toml.ferrowin-tmp");
    saved = save_ai_settings(data_, {"b", "", "m"});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().full(),
              "写入 " + (data_ / "ai_settings.toml.ferrowin-tmp").string() + " 失败: " + std::strerror(EISDIR));
    // The directory is removed so the next save gets past the write and reaches the move.
    fs::remove(data_ / "ai_settings.toml.ferrowin-tmp");

    // The move cannot replace a folder: the temporary file stays behind.
    fs::create_directories(data_ / "ai_settings.toml" / "inside");
    saved = save_ai_settings(data_, {"b", "", "m"});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().full(), StartsWith("落盘 " + (data_ / "ai_settings.toml").string() + " 失败: "));
    EXPECT_TRUE(fs::is_regular_file(data_ / "ai_settings.toml.ferrowin-tmp"));
    EXPECT_TRUE(fs::is_directory(data_ / "ai_settings.toml" / "inside"));
}

}  // namespace
}  // namespace ferrowin::app::llm
