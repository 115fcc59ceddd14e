// The per-file pipeline: the task's script decides, convert and save run in
// order on disk, and the source moves into `_originals` when the result is
// another file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrowin/core/script.hpp"
#include "ferrowin/core/task_store.hpp"
#include "ferrowin/error.hpp"

namespace ferrowin::core {

struct PipelineResult {
    std::filesystem::path source;
    std::filesystem::path output;  // the current buffer after the last operation
    std::optional<std::string> warning;
    std::uint64_t result_bytes = 0;
};

// The files the runs of one job wrote, each under the name its operation
// aimed at and where it landed (a free name when that one was taken). A retry
// replaces its own earlier convert results, never a file someone else put
// there. While it lives, the engine takes none of them for an arrival.
class WrittenFiles {
public:
    WrittenFiles() = default;
    WrittenFiles(WrittenFiles&& other) noexcept : files_(std::exchange(other.files_, {})) {}
    WrittenFiles& operator=(WrittenFiles&& other) noexcept;
    WrittenFiles(const WrittenFiles&) = delete;
    WrittenFiles& operator=(const WrittenFiles&) = delete;
    ~WrittenFiles();

    void add(std::filesystem::path intended, std::filesystem::path placed);
    // Where an earlier write aimed at `intended` landed, if one did.
    const std::filesystem::path* placed_for(const std::filesystem::path& intended) const;
    std::size_t size() const { return files_.size(); }
    const std::filesystem::path& placed(std::size_t index) const { return files_[index].placed; }

private:
    struct Entry {
        std::filesystem::path intended;
        std::filesystem::path placed;
    };
    void drop_all();
    std::vector<Entry> files_;
};

// Nothing when the script asked for nothing (the file is skipped).
Result<std::optional<PipelineResult>> transcode_and_save(const Task& task, std::string_view script,
                                                         const FileInfo& file, const std::filesystem::path& source,
                                                         std::uint64_t orig_bytes, WrittenFiles& written);

// The operations of a script's answer (not empty), then the archiving.
Result<PipelineResult> run_operations(const Task& task, std::vector<Operation> operations,
                                      const std::filesystem::path& source, std::uint64_t orig_bytes,
                                      WrittenFiles& written);

}  // namespace ferrowin::core
