/*
 * Implements the buffered file reader, the window and memory readers, and the exact and rest reads
 * built on the virtual read. FileReader's buffer begins at file offset buffer_start_ and holds
 * buffer_len_ valid bytes, of which buffer_pos_ are consumed, so tell is start plus pos.
 * FileReader reads with pread at explicit offsets, so a seek only changes these fields.
 */
#include "byte_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ferrowin::imaging {

Status ByteReader::read_exact(std::span<std::uint8_t> out) {
    auto got = TRY(read(out));
    // A short count means the data ended first; the bytes already read stay in out and the
    // position has moved past them.
    if (got != out.size()) return fail("unexpected end of file");
    return {};
}

Result<std::vector<std::uint8_t>> ByteReader::read_rest(std::uint64_t limit) {
    auto total = TRY(size());
    std::uint64_t here = tell();
    // Clamped to both the end and the limit: total 100, here 30, limit 50 gives 50; a position
    // past the end gives 0.
    std::uint64_t wanted = total > here ? std::min(total - here, limit) : 0;
    std::vector<std::uint8_t> bytes(wanted);
    auto got = TRY(read(bytes));
    // Shrinks to what was actually read if the data ended sooner.
    bytes.resize(got);
    return bytes;
}

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
    // The system would open the path cut at the NUL, another file.
    if (path.native().find('\0') != std::string::npos) return fail(Error::from_os(EINVAL));
    // Without O_NONBLOCK a FIFO waits here for a writer, for ever if none
    // comes; a regular file reads the same either way.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(Error::from_os(errno));
    // Built before fstat so that its destructor closes fd on the failure paths below.
    FileReader reader(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(Error::from_os(errno));
    // A folder fails at its first read like any unreadable file; pipes,
    // devices and sockets are no image files and are never read at all.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return fail("不是普通文件");
    return reader;
}

FileReader::FileReader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)) {}

// The source is left with fd -1, so only one destructor closes the descriptor.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_start_(other.buffer_start_),
      buffer_pos_(other.buffer_pos_),
      buffer_len_(other.buffer_len_) {}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

Status FileReader::refill() {
    // Moves the buffer's start past the consumed bytes, so tell stays the same across a refill.
    buffer_start_ += buffer_pos_;
    buffer_pos_ = 0;
    buffer_len_ = 0;
    for (;;) {
        ssize_t n = ::pread(fd_, buffer_.get(), kBufferSize, static_cast<off_t>(buffer_start_));
        if (n >= 0) {
            buffer_len_ = static_cast<std::size_t>(n);
            return {};
        }
        // Interrupted reads are retried; a zero count means end of file and leaves buffer_len_ at
        // 0.
        if (errno != EINTR) return fail(Error::from_os(errno));
    }
}

Result<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (buffer_pos_ == buffer_len_) {
            // Large requests go straight into the caller's memory.
            std::size_t left = out.size() - done;
            // Only reached with the buffer drained, so skipping it loses no buffered bytes.
            if (left >= kBufferSize) {
                buffer_start_ += buffer_pos_;
                buffer_pos_ = buffer_len_ = 0;
                ssize_t n = ::pread(fd_, out.data() + done, left, static_cast<off_t>(buffer_start_));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return fail(Error::from_os(errno));
                }
                if (n == 0) break;
                buffer_start_ += static_cast<std::uint64_t>(n);
                done += static_cast<std::size_t>(n);
                continue;
            }
            TRY(refill());
            if (buffer_len_ == 0) break;
        }
        std::size_t n = std::min(out.size() - done, buffer_len_ - buffer_pos_);
        std::memcpy(out.data() + done, buffer_.get() + buffer_pos_, n);
        buffer_pos_ += n;
        done += n;
    }
    return done;
}

Status FileReader::seek(std::uint64_t position) {
    // A target inside the buffer or at its end keeps the bytes: start 8192, length 8192, target
    // 10000 sets buffer_pos_ to 1808.
    if (position >= buffer_start_ && position <= buffer_start_ + buffer_len_) {
        buffer_pos_ = static_cast<std::size_t>(position - buffer_start_);
        return {};
    }
    // The offset is later cast to off_t for pread.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return fail("seek beyond the largest file offset");
    buffer_start_ = position;
    buffer_pos_ = buffer_len_ = 0;
    return {};
}

Result<std::uint64_t> FileReader::size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(Error::from_os(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> WindowReader::read(std::span<std::uint8_t> out) {
    if (position_ >= length_) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(out.size(), length_ - position_);
    // The inner reader is positioned again on every read, since other users may move it between
    // calls.
    TRY(inner_.seek(offset_ + position_));
    auto got = inner_.read(out.first(n));
    if (got) position_ += *got;
    return got;
}

Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> out) {
    if (position_ >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - position_);
    std::memcpy(out.data(), data_.data() + position_, n);
    position_ += n;
    return n;
}

}  // namespace ferrowin::imaging
