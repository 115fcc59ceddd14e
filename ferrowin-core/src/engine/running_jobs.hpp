// What the workers of this process are busy with: which of them are in the
// middle of a file, and the files their jobs wrote beside the sources. Shared
// by every engine of the process, so that the workers an old engine left
// finishing their last files are seen by a new one too.
#pragma once

#include <filesystem>
#include <optional>

namespace ferrowin::core {

// A worker busy with one file, from before its first step to after its
// history row; released on destruction.
class JobInProgress {
public:
    JobInProgress(JobInProgress&& other) noexcept;
    JobInProgress& operator=(JobInProgress&&) = delete;
    JobInProgress(const JobInProgress&) = delete;
    JobInProgress& operator=(const JobInProgress&) = delete;
    ~JobInProgress();

private:
    friend std::optional<JobInProgress> begin_job();
    JobInProgress() = default;
    bool held_ = true;
};

// Nothing once the process waits for its running jobs at exit: from then on
// no worker starts a file.
std::optional<JobInProgress> begin_job();

// The intermediate files of running jobs: a file the engine wrote itself is
// never an arrival. Registered once per writer; a path two writers
// registered stays until both have dropped it.
void register_intermediate(const std::filesystem::path& path);
void drop_intermediate(const std::filesystem::path& path);
bool is_intermediate_of_running_job(const std::filesystem::path& path);

}  // namespace ferrowin::core
