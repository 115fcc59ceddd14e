#include "platform/key_protection.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "ferrowin/core/text_file.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::app::platform {

namespace fs = std::filesystem;

namespace {

using SecretKey = std::array<std::uint8_t, crypto_secretbox_KEYBYTES>;

constexpr std::string_view kKeyFolder = "ondravel";
constexpr std::string_view kKeyFile = "ai_secret.key";

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// $XDG_CONFIG_HOME (ignored when relative, by the XDG rules), else ~/.config.
std::optional<fs::path> config_folder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return fs::path(home) / ".config";
    return std::nullopt;
}

std::unexpected<Error> os_failure(std::string context) {
    return fail(Error::from_os(errno).context(std::move(context)));
}

// The key file's 32 bytes; none when it is missing, unreadable or of
// another size.
std::optional<SecretKey> read_key(const fs::path& file) {
    auto bytes = core::read_whole_file(file);
    if (!bytes || bytes->size() != crypto_secretbox_KEYBYTES) {
        if (bytes) sodium_memzero(bytes->data(), bytes->size());
        return std::nullopt;
    }
    SecretKey key{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), key.size(), key.begin());
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

// Creates each missing folder of the path with mode 0700, as the XDG rules
// ask for the configuration folder, and tightens our own folder to 0700.
Status make_private_folder(const fs::path& folder) {
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return os_failure(fmt::format("创建目录 {} 失败", path_text(built)));
        }
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return os_failure(fmt::format("读取目录 {} 失败", path_text(folder)));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} 不是目录", path_text(folder)));
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return os_failure(fmt::format("设置目录 {} 的权限失败", path_text(folder)));
    }
    return {};
}

// A new key is written whole under a temporary name and linked into place,
// so a reader never sees half a key and two first saves at once agree on one.
Result<SecretKey> create_key(const fs::path& folder, const fs::path& file) {
    if (auto made = make_private_folder(folder); !made) return fail(std::move(made.error()));
    std::string temp = (folder / (std::string(kKeyFile) + ".XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return os_failure(fmt::format("创建密钥文件 {} 失败", path_text(file)));
    // mkstemp gives 0600 already; fchmod says so whatever the umask.
    SecretKey key{};
    randombytes_buf(key.data(), key.size());
    const bool written =
        ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == std::ssize(key) && ::fsync(fd) == 0;
    const int write_errno = errno;
    ::close(fd);
    std::optional<SecretKey> result;
    int link_errno = 0;
    if (written) {
        if (::link(temp.c_str(), file.c_str()) == 0) {
            result = key;
        } else if (errno == EEXIST) {
            result = read_key(file);  // another save made it first
        } else {
            link_errno = errno;
        }
    }
    sodium_memzero(key.data(), key.size());
    ::unlink(temp.c_str());
    if (!written) {
        errno = write_errno;
        return os_failure(fmt::format("写入密钥文件 {} 失败", path_text(file)));
    }
    if (!result) {
        if (link_errno == 0) return fail(fmt::format("密钥文件 {} 已损坏", path_text(file)));
        errno = link_errno;
        return os_failure(fmt::format("创建密钥文件 {} 失败", path_text(file)));
    }
    return *result;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect_for_current_user(std::string_view plain) {
    if (!sodium_ready()) return fail("libsodium 初始化失败");
    const auto folder = config_folder();
    if (!folder) return fail("无法确定用户配置目录（XDG_CONFIG_HOME 与 HOME 均未设置）");
    const fs::path key_folder = *folder / kKeyFolder;
    const fs::path key_file = key_folder / kKeyFile;

    std::optional<SecretKey> key = read_key(key_file);
    if (!key) {
        struct stat info {};
        if (::lstat(key_file.c_str(), &info) == 0) {
            // Another save may have linked it in since the read; a key file
            // only ever appears whole, so a second read settles it. Replacing
            // a damaged one would make every value sealed with it unreadable.
            key = read_key(key_file);
            if (!key) return fail(fmt::format("密钥文件 {} 已损坏", path_text(key_file)));
        } else {
            auto created = create_key(key_folder, key_file);
            if (!created) return fail(std::move(created.error()));
            key = *created;
        }
    }

    std::vector<std::uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), blob.data(), key->data());
    sodium_memzero(key->data(), key->size());
    return blob;
}

std::optional<std::string> unprotect_for_current_user(std::span<const std::uint8_t> blob) {
    if (!sodium_ready() || blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    const auto folder = config_folder();
    if (!folder) return std::nullopt;
    std::optional<SecretKey> key = read_key(*folder / kKeyFolder / kKeyFile);
    if (!key) return std::nullopt;
    std::string plain(blob.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const bool opened = crypto_secretbox_open_easy(
                            reinterpret_cast<unsigned char*>(plain.data()), blob.data() + crypto_secretbox_NONCEBYTES,
                            blob.size() - crypto_secretbox_NONCEBYTES, blob.data(), key->data()) == 0;
    sodium_memzero(key->data(), key->size());
    if (!opened) return std::nullopt;
    return plain;
}

}  // namespace ferrowin::app::platform
