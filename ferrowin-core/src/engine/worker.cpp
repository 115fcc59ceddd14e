/*
 * The body of each worker thread. It takes queued files one at a time and drops the ones in
 * reserved folders, temporary files, other jobs' intermediates and anything that is no longer a
 * plain file. Each remaining file goes through the task's pipeline, with one retry that shares the
 * first run's list of written files. The outcome goes to the history store, the log and, when the
 * task or default allows, a notification. A file that fails both runs is moved into the watch
 * folder's failed folder. Each job runs under begin_job's guard and inside the single catch-all.
 */
#include "engine/worker.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ferrowin/core/file_info.hpp"
#include "engine/pipeline.hpp"
#include "engine/running_jobs.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/unicode.hpp"

namespace ferrowin::core {
namespace fs = std::filesystem;

namespace {

// Titles of the notifications for the done and failed reports.
constexpr std::string_view kDoneTitle = "Ondravel 处理完成";
constexpr std::string_view kFailedTitle = "Ondravel 处理失败";

// Temporary files made by the atomic writers in file_ops carry this suffix. Skipping them keeps
// half-written output from being taken up as input.
bool ends_with_temp_suffix(const fs::path& path) { return path_text(path.filename()).ends_with(kTempSuffix); }

// Any component counts, at any depth, and the match is exact and case-sensitive. This keeps files
// already moved aside, such as failures moved into kFailedFolder by report_failed, from being
// processed again.
bool inside_reserved_folder(const fs::path& path) {
    for (const auto& component : path) {
        const std::string text = path_text(component);
        if (text == kOriginalsFolder || text == kFailedFolder) return true;
    }
    return false;
}

// Files the engine must not touch, files another job is writing or has just
// written, and files gone or not plain files by now, leave no trace at all.
bool skipped_silently(const fs::path& path) {
    if (inside_reserved_folder(path) || ends_with_temp_suffix(path)) return true;
    if (is_intermediate_of_running_job(path)) return true;
    struct stat info {};
    // lstat does not follow links, so a symbolic link is skipped even when it points at a regular
    // file. A file that has vanished fails here and is skipped too.
    if (::lstat(path.c_str(), &info) != 0) return true;
    return !S_ISREG(info.st_mode);
}

// 0 stands for an unknown size, for example when the file vanished after the checks.
std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void report_done(const FileJob& job, const PipelineResult& result, std::uint64_t orig_bytes, HistoryStore& history,
                 Notifier& notifier, bool notify) {
    // Rounded down, and growth counts as no saving. Example: 10,000 bytes down to 7,000 gives
    // 3,000 / 1024 = 2 KB, while 10,000 up to 12,000 gives 0.
    const std::uint64_t saved_kib = result.result_bytes >= orig_bytes ? 0 : (orig_bytes - result.result_bytes) / 1024;
    const std::string body =
        fmt::format("{} → {}（节省 {} KB）", path_text(result.source), path_text(result.output), saved_kib);
    insert_history_row(history, {.task = job.task->name,
                                 .src = path_text(result.source),
                                 .result = path_text(result.output),
                                 .orig_bytes = orig_bytes,
                                 .result_bytes = result.result_bytes,
                                 .status = "ok"});
    if (result.warning) write_log(LogLevel::Warn, fmt::format("{}: {}", path_text(result.source), *result.warning));
    if (notify) notifier.show_notification(kDoneTitle, body);
    write_log(LogLevel::Info, fmt::format("处理完成: {}", body));
}

void report_failed(const FileJob& job, const Error& error, std::uint64_t orig_bytes, HistoryStore& history,
                   Notifier& notifier, bool notify) {
    const std::string error_text = error.full();
    // A failed move leaves the file where it was. The message then says so, and the failure is
    // still logged and recorded.
    const auto quarantined = move_to_reserved_folder(job.task->watch, kFailedFolder, job.path);
    const std::string quarantine_text = quarantined
                                            ? fmt::format("已隔离到 _ferrowin_failed: {}", path_text(*quarantined))
                                            : fmt::format("隔离失败（文件仍留在原位）: {:#}", quarantined.error());
    write_log(LogLevel::Error, fmt::format("处理失败（{}）: {}", quarantine_text, error_text));
    insert_history_row(history, {.task = job.task->name,
                                 .src = path_text(job.path),
                                 .orig_bytes = orig_bytes,
                                 .status = "fail",
                                 .error = error_text});
    if (notify) {
        notifier.show_notification(kFailedTitle,
                                   fmt::format("{} {}：{}", path_text(job.path), quarantine_text, error_text));
    }
}

// Nothing is recorded for a skipped file. A file that cannot be read, or that has no name, is only
// logged as a warning.
void handle_job(const FileJob& job, HistoryStore& history, Notifier& notifier, bool notify_default) {
    if (skipped_silently(job.path)) return;
    const std::uint64_t orig_bytes = file_size_or_zero(job.path);
    const auto file = file_info_from_path(job.path);
    if (!file) {
        write_log(LogLevel::Warn, fmt::format("文件不可读或缺少文件名，跳过: {}", path_text(job.path)));
        return;
    }

    // Both runs share what they wrote: the retry may replace its own convert
    // results, nothing else.
    WrittenFiles written;
    auto outcome = transcode_and_save(*job.task, *job.script, *file, job.path, orig_bytes, written);
    if (!outcome) {
        write_log(LogLevel::Warn, fmt::format("首次处理失败将重试: {}: {:#}", path_text(job.path), outcome.error()));
        const Error first = std::move(outcome.error());
        // The same WrittenFiles goes to the retry, so the retry may overwrite only what the first
        // run wrote.
        outcome = transcode_and_save(*job.task, *job.script, *file, job.path, orig_bytes, written);
        // When both runs fail, the reported error names the retry's failure first and the first
        // run's second.
        if (!outcome) outcome = fail(combine_retry_error(first, outcome.error()));
    }

    // The task's own notify setting wins. The engine-wide default is used only when the task
    // leaves it unset.
    const bool notify = job.task->notify.value_or(notify_default);
    if (!outcome) {
        report_failed(job, outcome.error(), orig_bytes, history, notifier, notify);
    } else if (*outcome) {
        report_done(job, **outcome, orig_bytes, history, notifier, notify);
    }
}

}  // namespace

void dispatch_file(std::shared_ptr<JobQueue> jobs, std::shared_ptr<HistoryStore> history,
                   std::shared_ptr<Notifier> notifier, bool notify_default) {
    // recv comes back empty only once the queue is closed and drained, which ends the thread.
    while (auto job = jobs->recv()) {
        // At process exit, the files still queued stay where they are.
        const auto in_progress = begin_job();
        // Once the guard is refused, the jobs still queued are left unhandled and their files stay
        // in place.
        if (!in_progress) return;
        // The one catch-all of the program: a fault in one file's handling
        // (an encoder's, an allocation's) ends that job alone, and the file
        // stays where it is.
        try {
            handle_job(*job, *history, *notifier, notify_default);
        } catch (...) {
            write_log(LogLevel::Error, "处理任务时发生 panic，该文件未完成处理");
        }
    }
}

Error combine_retry_error(const Error& first, const Error& second) {
    // {:#} flattens each error's whole chain into the text, so the new Error has no cause of its
    // own.
    return Error(fmt::format("{:#}（首次错误: {:#}）", second, first));
}

}  // namespace ferrowin::core
