// The watcher over Linux inotify. One inotify instance and one thread per
// watcher; an eventfd wakes the thread for shutdown.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/paths.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/file_watcher.hpp"

namespace ferrowin::core::platform {
namespace {

namespace fs = std::filesystem;

// The change kinds every watch reports. The two _SELF bits tell when a watched folder itself is
// deleted or moved.
constexpr std::uint32_t kChangeMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Added only with report_access; opens, reads and closes without writing all map to Access.
constexpr std::uint32_t kAccessMask = IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE;

// One entry per watch descriptor, keyed in entries_. Sub-folder entries are non-root, and
// forget_sub_tree_locked can drop them.
struct WatchEntry {
    fs::path path;
    bool recursive = false;
    bool root = false;  // asked for by the caller, not added for a sub-folder
};

// A mask can carry several bits, and the first one in this order decides the kind. A mask with
// none of them, such as IN_IGNORED alone, gives nothing.
std::optional<WatchEventKind> kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return WatchEventKind::Create;
    if (mask & IN_MODIFY) return WatchEventKind::Modify;
    if (mask & IN_CLOSE_WRITE) return WatchEventKind::CloseWrite;
    if (mask & IN_MOVED_FROM) return WatchEventKind::MovedFrom;
    if (mask & IN_MOVED_TO) return WatchEventKind::MovedTo;
    if (mask & IN_DELETE) return WatchEventKind::Delete;
    if (mask & IN_ATTRIB) return WatchEventKind::Attrib;
    if (mask & kAccessMask) return WatchEventKind::Access;
    return std::nullopt;
}

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd, WatchCallback callback, WatcherOptions options)
        : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {
        // Set here and only read afterwards, both by watch and by the thread.
        mask_ = kChangeMask | (options.report_access ? kAccessMask : 0);
    }

    ~InotifyWatcher() override {
        if (thread_.joinable()) {
            // Writing to the eventfd makes poll in run() return with the wake descriptor ready,
            // which ends the loop so join can finish.
            const std::uint64_t one = 1;
            // The eventfd counter cannot overflow from one write; a failure here
            // would leave the thread running, so it is checked.
            while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            // The thread is joined before the descriptors are closed, so it never polls or reads a
            // closed descriptor.
            thread_.join();
        }
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    Status start() {
        try {
            // std::thread reports a failure to start by throwing std::system_error, which becomes
            // a Status here.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return fail(Error::from_os(e.code()).context("无法启动文件监听线程"));
        }
        return {};
    }

    Status watch(const fs::path& path, bool recursive) override {
        // Made absolute before the watch is added, so entry paths, and with them all event paths,
        // are absolute.
        const fs::path absolute = absolute_path(path);
        // The lock is taken before inotify_add_watch. Otherwise handle on the thread, which also
        // locks, could see an event for the new descriptor before its entry exists.
        std::lock_guard lock(mutex_);
        const int wd = ::inotify_add_watch(inotify_fd_, absolute.c_str(), mask_);
        if (wd < 0) return fail(Error::from_os(errno).context(fmt::format("无法监听 {}", path_text(absolute))));
        // inotify answers the existing descriptor for a folder already watched, so a repeated
        // watch reuses the entry: it becomes a root, and recursive is only ever widened.
        WatchEntry& entry = entries_[wd];
        entry.path = absolute;
        entry.root = true;
        entry.recursive = entry.recursive || recursive;
        // No event list is passed, so folders and files already present are not reported as
        // created.
        if (recursive) return add_sub_folders_locked(absolute, nullptr);
        return {};
    }

private:
    // Adds watches for every folder below `folder`; when `found` is given,
    // collects what is already there so that creations racing the new watches
    // are still reported.
    Status add_sub_folders_locked(const fs::path& folder, std::vector<WatchEvent>* found) {
        std::error_code error;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
        // An unreadable start folder ends the walk without an error, and so does any later
        // iteration error.
        if (error) return {};
        for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
            if (error) return {};
            // symlink_status means a link to a folder is neither descended into nor watched,
            // matching IN_DONT_FOLLOW.
            const bool is_dir = it->symlink_status(error).type() == fs::file_type::directory;
            // Files and folders alike are collected as Create events.
            if (found) found->push_back(WatchEvent{WatchEventKind::Create, {it->path()}});
            if (!is_dir) continue;
            // IN_ONLYDIR makes the add fail with ENOTDIR if the name was replaced by a non-folder
            // after the walk saw it.
            const int wd = ::inotify_add_watch(inotify_fd_, it->path().c_str(), mask_ | IN_ONLYDIR | IN_DONT_FOLLOW);
            if (wd < 0) {
                // A folder that vanished or is closed to us is no reason to give up
                // on the others; running out of watches is.
                if (errno == ENOENT || errno == EACCES || errno == ENOTDIR) continue;
                return fail(Error::from_os(errno).context(fmt::format("无法监听 {}", path_text(it->path()))));
            }
            WatchEntry& entry = entries_[wd];
            entry.path = it->path();
            // root stays false, which marks this as a sub-folder entry.
            entry.recursive = true;
        }
        return {};
    }

    void forget_sub_tree_locked(const fs::path& folder) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            // The prefix test compares whole components, so the folder itself and everything below
            // it are removed while root watches remain.
            if (!it->second.root && starts_with_components(it->second.path, folder)) {
                ::inotify_rm_watch(inotify_fd_, it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        // Aligned for inotify_event so that records can be read in place.
        alignas(inotify_event) char buffer[64 * 1024];
        bool readable = true;
        for (;;) {
            // Once the inotify descriptor is broken, only the wake descriptor is polled, and poll
            // waits without a timeout.
            pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, static_cast<short>(readable ? POLLIN : 0), 0}};
            const int ready = ::poll(fds, readable ? 2 : 1, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                callback_(fail(Error::from_os(errno).context("文件监听等待失败")));
                return;
            }
            // Shutdown is checked before reading, so events still pending are dropped once the
            // destructor wakes the thread.
            if (fds[0].revents != 0) return;
            if (!readable || fds[1].revents == 0) continue;
            const ssize_t length = ::read(inotify_fd_, buffer, sizeof buffer);
            if (length < 0) {
                // The descriptor is non-blocking, so EAGAIN only means nothing was left to read.
                if (errno == EINTR || errno == EAGAIN) continue;
                // The instance is broken; report once and wait only for the shutdown.
                callback_(fail(Error::from_os(errno).context("读取文件事件失败")));
                readable = false;
                continue;
            }
            std::size_t offset = 0;
            // Each record is a fixed header followed by len name bytes. With a 16-byte header and
            // len 16, offset moves by 32.
            while (offset + sizeof(inotify_event) <= static_cast<std::size_t>(length)) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += sizeof(inotify_event) + event->len;
                // A record cut off at the end of the read data is not handled.
                if (offset > static_cast<std::size_t>(length)) break;
                handle(*event);
            }
        }
    }

    void handle(const inotify_event& raw) {
        // An overflow record belongs to no watch, so it is reported as an error before any lookup.
        if (raw.mask & IN_Q_OVERFLOW) {
            callback_(fail("文件事件过多，部分事件已丢失"));
            return;
        }
        std::vector<WatchEvent> events;
        std::optional<Error> sub_folder_error;
        {
            std::lock_guard lock(mutex_);
            const auto found = entries_.find(raw.wd);
            // Events for descriptors already forgotten are dropped.
            if (found == entries_.end()) return;
            // Copied because entries_ may change further down.
            const WatchEntry entry = found->second;
            // The kernel sends IN_IGNORED once a watch is gone, whether it was removed or its
            // folder was deleted.
            if (raw.mask & IN_IGNORED) {
                entries_.erase(found);
                return;
            }
            const bool is_dir = (raw.mask & IN_ISDIR) != 0;
            if (raw.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                // A sub-folder's own end is reported by its parent already.
                if (entry.root) {
                    const auto kind = (raw.mask & IN_DELETE_SELF) ? WatchEventKind::Delete : WatchEventKind::MovedFrom;
                    events.push_back(WatchEvent{kind, {entry.path}});
                }
            } else if (const auto kind = kind_of(raw.mask)) {
                // The name is NUL-padded up to len, so strnlen finds its real length; an event on
                // the watched folder itself has no name.
                const std::size_t name_length = raw.len > 0 ? ::strnlen(raw.name, raw.len) : 0;
                fs::path path = entry.path;
                if (name_length > 0) path /= std::string_view(raw.name, name_length);
                events.push_back(WatchEvent{*kind, {path}});
                // A folder created in, or moved into, a recursive watch gets its own watch. Its
                // contents, which may have appeared before that watch existed, are reported as
                // Create events.
                if (entry.recursive && is_dir && (raw.mask & (IN_CREATE | IN_MOVED_TO))) {
                    const int wd = ::inotify_add_watch(inotify_fd_, path.c_str(), mask_ | IN_ONLYDIR | IN_DONT_FOLLOW);
                    // A folder already gone again before the add is skipped silently.
                    if (wd >= 0) {
                        WatchEntry& added = entries_[wd];
                        added.path = path;
                        added.recursive = true;
                        if (auto status = add_sub_folders_locked(path, &events); !status) {
                            sub_folder_error = std::move(status.error());
                        }
                    }
                }
                // When a folder is moved out, its watches and those below it are dropped; moving
                // it back in rewatches it through IN_MOVED_TO.
                if (entry.recursive && is_dir && (raw.mask & IN_MOVED_FROM)) forget_sub_tree_locked(path);
            }
        }
        // Callbacks run only after the lock is released, so a callback can call watch() without
        // deadlocking on mutex_.
        for (const auto& event : events) callback_(event);
        // A failed sub-folder walk is reported after the events it had already collected.
        if (sub_folder_error) callback_(fail(std::move(*sub_folder_error)));
    }

    const int inotify_fd_;
    const int wake_fd_;
    const WatchCallback callback_;
    std::uint32_t mask_ = kChangeMask;
    std::mutex mutex_;  // entries_ and every inotify_add_watch
    std::map<int, WatchEntry> entries_;
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher(WatchCallback callback, WatcherOptions options) {
    // Non-blocking, so a read after poll never stalls the thread.
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return fail(Error::from_os(errno).context("无法创建 inotify 实例"));
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd < 0) {
        // errno is saved because close may change it.
        const int saved = errno;
        ::close(inotify_fd);
        return fail(Error::from_os(saved).context("无法创建 eventfd"));
    }
    auto watcher = std::make_unique<InotifyWatcher>(inotify_fd, wake_fd, std::move(callback), options);
    // If the thread fails to start, the watcher is destroyed with no thread to join, and its
    // destructor closes both descriptors.
    TRY(watcher->start());
    return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace ferrowin::core::platform
