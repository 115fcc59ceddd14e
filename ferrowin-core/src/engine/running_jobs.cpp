#include "engine/running_jobs.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ferrowin/core/engine.hpp"

namespace ferrowin::core {
namespace {

struct RunningJobs {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t busy = 0;
    bool closing = false;
    std::map<std::string, std::size_t> intermediates;  // normalised path -> writers
};

// Never destroyed: detached workers may still finish a file while the
// process runs its exit handlers.
RunningJobs& running() {
    static auto* jobs = new RunningJobs;
    return *jobs;
}

// The pending table and the pipeline build a file's path the same way
// (watch folder joined with its name); normalising spares them a doubled
// separator or a "." component.
std::string key_of(const std::filesystem::path& path) { return path.lexically_normal().native(); }

}  // namespace

JobInProgress::JobInProgress(JobInProgress&& other) noexcept : held_(std::exchange(other.held_, false)) {}

JobInProgress::~JobInProgress() {
    if (!held_) return;
    RunningJobs& jobs = running();
    const std::lock_guard lock(jobs.mutex);
    if (--jobs.busy == 0) jobs.idle.notify_all();
}

std::optional<JobInProgress> begin_job() {
    RunningJobs& jobs = running();
    const std::lock_guard lock(jobs.mutex);
    if (jobs.closing) return std::nullopt;
    ++jobs.busy;
    return JobInProgress();
}

void wait_for_running_jobs() {
    RunningJobs& jobs = running();
    std::unique_lock lock(jobs.mutex);
    jobs.closing = true;
    jobs.idle.wait(lock, [&] { return jobs.busy == 0; });
}

void register_intermediate(const std::filesystem::path& path) {
    RunningJobs& jobs = running();
    const std::lock_guard lock(jobs.mutex);
    ++jobs.intermediates[key_of(path)];
}

void drop_intermediate(const std::filesystem::path& path) {
    RunningJobs& jobs = running();
    const std::lock_guard lock(jobs.mutex);
    const auto found = jobs.intermediates.find(key_of(path));
    if (found != jobs.intermediates.end() && --found->second == 0) jobs.intermediates.erase(found);
}

bool is_intermediate_of_running_job(const std::filesystem::path& path) {
    RunningJobs& jobs = running();
    const std::lock_guard lock(jobs.mutex);
    return jobs.intermediates.contains(key_of(path));
}

}  // namespace ferrowin::core
