// The per-file pipeline: the task's script decides, convert and save run in
// order on disk, and the source moves into `_originals` when the result is
// another file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The files the runs of one job wrote: a retry may replace its own earlier
// convert results, never a file someone else put there.
struct WrittenFiles {
    std::vector<std::filesystem::path> paths;
    bool contains(const std::filesystem::path& path) const;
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
