// Sequential readers with seeking over a file (behind an 8 KiB buffer) or a
// block of memory. The image libraries pull their bytes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "ferrowin/error.hpp"

namespace ferrowin::imaging {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to out.size() bytes; fewer only at the end of the data.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
    // A position past the end is allowed; reads there return nothing.
    virtual Status seek(std::uint64_t position) = 0;
    virtual std::uint64_t tell() const = 0;
    virtual Result<std::uint64_t> size() = 0;

    // Exactly out.size() bytes, or an error naming the early end.
    Status read_exact(std::span<std::uint8_t> out);
    Status skip(std::uint64_t count) { return seek(tell() + count); }
    // The bytes from the current position to the end, at most `limit`.
    Result<std::vector<std::uint8_t>> read_rest(std::uint64_t limit);
};

class FileReader final : public ByteReader {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // The OS error alone on failure; callers add their context.
    static Result<FileReader> open(const std::filesystem::path& path);

    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&&) = delete;
    ~FileReader() override;

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Status seek(std::uint64_t position) override;
    std::uint64_t tell() const override { return buffer_start_ + buffer_pos_; }
    Result<std::uint64_t> size() override;

private:
    explicit FileReader(int fd);
    Status refill();

    int fd_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
    std::size_t buffer_pos_ = 0;
    std::size_t buffer_len_ = 0;
};

// A window [offset, offset + length) of another reader, seen from 0.
class WindowReader final : public ByteReader {
public:
    WindowReader(ByteReader& inner, std::uint64_t offset, std::uint64_t length)
        : inner_(inner), offset_(offset), length_(length) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Status seek(std::uint64_t position) override {
        position_ = position;
        return {};
    }
    std::uint64_t tell() const override { return position_; }
    Result<std::uint64_t> size() override { return length_; }

private:
    ByteReader& inner_;
    std::uint64_t offset_;
    std::uint64_t length_;
    std::uint64_t position_ = 0;
};

class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> data) : data_(data) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override;
    Status seek(std::uint64_t position) override {
        position_ = position;
        return {};
    }
    std::uint64_t tell() const override { return position_; }
    Result<std::uint64_t> size() override { return data_.size(); }

private:
    std::span<const std::uint8_t> data_;
    std::uint64_t position_ = 0;
};

}  // namespace ferrowin::imaging
