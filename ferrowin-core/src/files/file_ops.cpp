#include "ferrowin/core/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {
namespace fs = std::filesystem;

namespace {

using platform::File;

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
Result<std::optional<File>> open_locked_temp(const fs::path& temp, bool wait) {
    for (;;) {
        auto file = platform::open_file(temp, O_WRONLY | O_CREAT | O_NOFOLLOW);
        if (!file) return os_failure(file.error());
        const auto locked = platform::lock_exclusive(*file, wait);
        if (!locked) return os_failure(locked.error());
        if (!*locked) return std::optional<File>();
        // The writer that held the lock before us may have renamed this very
        // file into place; the name then belongs to another file, or to none.
        const auto held = platform::identity(*file);
        if (!held) return os_failure(held.error());
        const auto named = platform::identity_of(temp);
        if (!named || *named != *held) continue;
        if (auto truncated = platform::truncate_file(*file); !truncated) {
            // Held under our lock, the file is ours to take away again.
            (void)platform::unlink_file(temp);
            return os_failure(truncated.error());
        }
        return std::optional<File>(std::move(*file));
    }
}

Status write_all(const File& file, std::span<const std::uint8_t> bytes) {
    auto written = platform::write_all(file, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!written) return os_failure(written.error());
    return {};
}

Status copy_all(const File& from, const File& to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const auto got = platform::read_some(from, buffer);
        if (!got) return os_failure(got.error());
        if (*got == 0) return {};
        auto written = platform::write_all(to, {buffer.data(), *got});
        if (!written) return os_failure(written.error());
    }
}

// Fills the locked temporary file and makes it durable before it is named.
using Filler = std::function<Status(const File& file)>;

Status fill_and_sync(const File& file, const Filler& fill) {
    TRY(fill(file));
    if (auto synced = platform::sync_file(file); !synced) return os_failure(synced.error());
    return {};
}

// 0, or the errno of the failure; EEXIST when `to` is taken.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    const auto renamed = platform::rename_no_replace(from, to);
    if (renamed) return 0;
    int error = renamed.error();
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
    // The filesystem knows no RENAME_NOREPLACE; a hard link refuses to
    // replace just the same.
    const auto linked = platform::link_file(from, to);
    if (linked) {
        const auto unlinked = platform::unlink_file(from);
        if (unlinked) return 0;
        // A file must never end up under two names: the link goes again.
        (void)platform::unlink_file(to);
        return unlinked.error();
    }
    error = linked.error();
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) return error;
    // Neither (FAT and the like): look, then rename; the best such a
    // filesystem offers.
    if (entry_exists(to)) return EEXIST;
    const auto renamed_over = platform::rename_replace(from, to);
    return renamed_over ? 0 : renamed_over.error();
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
    // The system would test the path cut at the NUL, and every number would
    // find the same file: no test here could ever succeed.
    if (holds_nul(folder.native()) || holds_nul(name)) return {folder / std::string(name), kOverflow};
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
        const File file = std::move(*locked);
        if (auto filled = fill_and_sync(file, fill); !filled) {
            (void)platform::unlink_file(temp);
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

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string with_visible_nul(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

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

std::expected<void, AtomicWriteError> replace_file_atomically(const fs::path& destination,
                                                              std::span<const std::uint8_t> bytes) {
    const auto write_failure = [](Error error) {
        return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Write, std::move(error)});
    };
    const auto name = file_name_of(destination);
    if (!name) return write_failure(Error("无文件名"));
    const fs::path temp = with_temp_suffix(destination, *name);
    auto locked = open_locked_temp(temp, true);
    if (!locked) return write_failure(std::move(locked.error()));
    // Waiting for the lock always ends holding it.
    const File file = std::move(**locked);
    if (auto filled = fill_and_sync(file, [&](const File& out) { return write_all(out, bytes); }); !filled) {
        (void)platform::unlink_file(temp);
        return write_failure(std::move(filled.error()));
    }
    if (auto renamed = platform::rename_replace(temp, destination); !renamed) {
        return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Rename, Error::from_os(renamed.error())});
    }
    return {};
}

Status write_atomic(const fs::path& destination, std::span<const std::uint8_t> bytes) {
    auto written = replace_file_atomically(destination, bytes);
    if (!written) return fail(std::move(written.error().error));
    return {};
}

Status write_atomic(const fs::path& destination, std::string_view bytes) {
    return write_atomic(destination, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

Result<fs::path> write_atomic_new(const fs::path& folder, std::string_view name, std::span<const std::uint8_t> bytes) {
    return place_new_file(folder, name, [&](const File& out) { return write_all(out, bytes); });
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
    const auto source = platform::open_file(file, O_RDONLY);
    if (!source) return fail(Error(fmt::format("复制到 {} 失败", path_text(folder)), Error::from_os(source.error())));
    auto copied = place_new_file(folder, name, [&](const File& out) { return copy_all(*source, out); });
    if (!copied) return fail(Error(fmt::format("复制到 {} 失败", path_text(folder)), std::move(copied.error())));
    if (auto removed = platform::unlink_file(file); !removed) {
        return fail(Error(fmt::format("移除已复制的源文件失败: {}", path_text(file)), Error::from_os(removed.error())));
    }
    return *copied;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a.native()) == components(b.native()); }

bool same_path(const fs::path& a, const fs::path& b) {
    return same_components(a, b) || to_lower_full(path_text(a)) == to_lower_full(path_text(b));
}

std::optional<std::vector<fs::path>> sorted_folder_entries(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> paths;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        paths.push_back(entries->path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

Status write_settings_file(const fs::path& destination, std::string_view text) {
    auto written =
        replace_file_atomically(destination, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (written) return {};
    if (written.error().step == AtomicWriteError::Step::Write) {
        fs::path temporary = destination;
        temporary += kTempSuffix;
        return fail(std::move(written.error().error).context(fmt::format("写入 {} 失败", path_text(temporary))));
    }
    return fail(std::move(written.error().error).context(fmt::format("落盘 {} 失败", path_text(destination))));
}

}  // namespace ferrowin::core
