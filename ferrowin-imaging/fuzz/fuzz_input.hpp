// The public entry points take paths, so each input is written to a file of
// this process first. The name ends in .tga: content with a signature is
// still recognised by it, and content without one reaches the TGA reader.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ferrowin::fuzz {

inline const std::filesystem::path& input_path() {
    static const std::filesystem::path path = [] {
        const char* base = std::getenv("FERROWIN_FUZZ_TMP");
        auto dir = std::filesystem::path(base && *base ? base : "/tmp") / ("ferrowin-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        return dir / "input.tga";
    }();
    return path;
}

inline bool write_input(const std::uint8_t* data, std::size_t size) {
    int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace ferrowin::fuzz
