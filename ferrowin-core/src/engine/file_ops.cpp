#include "ferrowin/core/file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "platform/file_io.hpp"

namespace ferrowin::core {
namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

std::unexpected<Error> os_failure(int errno_value) { return fail(Error::from_os(errno_value)); }

bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

fs::path with_temp_suffix(const fs::path& destination, const std::string& name) {
    return destination.parent_path() / (name + std::string(kTempSuffix));
}

// Opens the temporary file without following links and takes an exclusive
// flock on it, so that two writers aiming at one name never fill one file.
// Without `wait`, a temporary file another writer holds gives nothing.
Result<std::optional<Fd>> open_locked_temp(const fs::path& temp, bool wait) {
    for (;;) {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd) return os_failure(errno);
        int rc;
        do {
            rc = ::flock(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            if (errno == EWOULDBLOCK) return std::optional<Fd>();
            return os_failure(errno);
        }
        // The writer that held the lock before us may have renamed this very
        // file into place; the name then belongs to another file, or to none.
        struct stat held {
        }, named{};
        if (::fstat(fd.get(), &held) != 0) return os_failure(errno);
        if (::lstat(temp.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
        if (::ftruncate(fd.get(), 0) != 0) return os_failure(errno);
        return std::optional<Fd>(std::move(fd));
    }
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    return platform::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

Status copy_all(int from, int to) {
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (got == 0) return {};
        TRY(write_all(to, {buffer.data(), static_cast<std::size_t>(got)}));
    }
}

// Fills the locked temporary file and makes it durable before it is named.
using Filler = std::function<Status(int fd)>;

Status fill_and_sync(int fd, const Filler& fill) {
    TRY(fill(fd));
    if (::fsync(fd) != 0) return os_failure(errno);
    return {};
}

// 0, or the errno of the failure; EEXIST when `to` is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // The filesystem knows no RENAME_NOREPLACE; a hard link refuses to
    // replace just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) return error;
    // Neither (FAT and the like): look, then rename; the best such a
    // filesystem offers.
    if (entry_exists(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A candidate name of free_file_name and its number: 0 for the name itself,
// kOverflow for the last resort.
struct Candidate {
    fs::path path;
    std::uint64_t n = 0;
};
constexpr std::uint64_t kOverflow = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t kLastNumber = 4'294'967'294;

// The first free candidate: the plain name when `try_plain`, then the numbers
// from_n..last_n, then the overflow name (never tested).
Candidate next_free(const fs::path& folder, std::string_view name, bool try_plain, std::uint64_t from_n,
                    std::uint64_t last_n = kLastNumber) {
    if (try_plain) {
        fs::path plain = folder / std::string(name);
        if (!entry_exists(plain)) return {std::move(plain), 0};
    }
    const NameParts parts = split_file_name(name);
    const std::string suffix = parts.extension ? "." + *parts.extension : std::string();
    for (std::uint64_t n = from_n; n <= last_n && n != kOverflow; ++n) {
        fs::path numbered = folder / fmt::format("{}-{}{}", parts.stem, n, suffix);
        if (!entry_exists(numbered)) return {std::move(numbered), n};
    }
    return {folder / fmt::format("{}-overflow{}", parts.stem, suffix), kOverflow};
}

// Writes a new file under the first free name from `name` on and places it
// with a rename that refuses to replace; a name taken meanwhile, or being
// filled by another writer, moves on to the next free one.
Result<fs::path> place_new_file(const fs::path& folder, std::string_view name, const Filler& fill) {
    Candidate candidate = next_free(folder, name, true, 1);
    for (;;) {
        const fs::path temp = with_temp_suffix(candidate.path, candidate.path.filename().native());
        auto locked = TRY(open_locked_temp(temp, false));
        if (!locked) {
            if (candidate.n == kOverflow) return os_failure(EEXIST);
            candidate = next_free(folder, name, false, candidate.n + 1);
            continue;
        }
        const Fd fd = std::move(*locked);
        if (auto filled = fill_and_sync(fd.get(), fill); !filled) {
            ::unlink(temp.c_str());
            return std::unexpected(std::move(filled.error()));
        }
        // The lock stays held until the file has its name, so that nobody
        // truncates it in between.
        for (;;) {
            const int error = rename_no_replace(temp, candidate.path);
            if (error == 0) return candidate.path;
            if (error != EEXIST || candidate.n == kOverflow) return os_failure(error);
            candidate = next_free(folder, name, false, candidate.n + 1);
        }
    }
}

std::vector<std::string_view> components(const std::string& text) {
    std::vector<std::string_view> parts;
    const std::string_view view(text);
    if (!view.empty() && (view.front() == '/' || view.front() == '\\')) parts.push_back("/");
    std::size_t start = 0;
    while (start <= view.size()) {
        std::size_t end = view.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = view.size();
        const std::string_view piece = view.substr(start, end - start);
        if (!piece.empty() && piece != ".") parts.push_back(piece);
        start = end + 1;
    }
    return parts;
}

}  // namespace

NameParts split_file_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::optional<std::string> file_name_of(const fs::path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

Status write_atomic(const fs::path& destination, std::span<const std::uint8_t> bytes) {
    const auto name = file_name_of(destination);
    if (!name) return fail("无文件名");
    const fs::path temp = with_temp_suffix(destination, *name);
    // Waiting for the lock always ends holding it.
    const Fd fd = *TRY(open_locked_temp(temp, true));
    if (auto filled = fill_and_sync(fd.get(), [&](int out) { return write_all(out, bytes); }); !filled) {
        ::unlink(temp.c_str());
        return filled;
    }
    if (::rename(temp.c_str(), destination.c_str()) != 0) return os_failure(errno);
    return {};
}

Status write_atomic(const fs::path& destination, std::string_view bytes) {
    return write_atomic(destination, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Result<fs::path> write_atomic_new(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes) {
    return place_new_file(folder, name, [&](int out) { return write_all(out, bytes); });
}

fs::path free_file_name(const fs::path& folder, std::string_view name, std::uint64_t first_n, std::uint64_t last_n) {
    return next_free(folder, name, true, first_n, last_n).path;
}

Result<fs::path> move_to_reserved_folder(const fs::path& watch_folder, std::string_view reserved,
                                         const fs::path& file) {
    const fs::path folder = watch_folder / std::string(reserved);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error(fmt::format("创建保留目录失败: {}", path_text(folder)), Error::from_os(ec)));

    const std::string name = file_name_of(file).value_or("unnamed");
    Candidate candidate = next_free(folder, name, true, 1);
    for (;;) {
        const int error = rename_no_replace(file, candidate.path);
        if (error == 0) return candidate.path;
        if (error != EEXIST || candidate.n == kOverflow) break;
        candidate = next_free(folder, name, false, candidate.n + 1);
    }

    // The rename failed for another reason (its error tells nothing the copy
    // will not): copy, then remove the original.
    const Fd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return fail(Error(fmt::format("复制到 {} 失败", path_text(folder)), Error::from_os(errno)));
    auto copied = place_new_file(folder, name, [&](int out) { return copy_all(source.get(), out); });
    if (!copied) return fail(Error(fmt::format("复制到 {} 失败", path_text(folder)), std::move(copied.error())));
    if (::unlink(file.c_str()) != 0) {
        return fail(Error(fmt::format("移除已复制的源文件失败: {}", path_text(file)), Error::from_os(errno)));
    }
    return *copied;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

bool same_path(const fs::path& a, const fs::path& b) {
    return same_components(a, b) || to_lower_full(path_text(a)) == to_lower_full(path_text(b));
}

}  // namespace ferrowin::core
