/*
 * Tests dispatch_file, the worker that drains a JobQueue of FileJobs, runs each job's Lua script
 * on its file and reports the outcome through history rows, log lines and notifications.
 * WorkerTest points FERRO_WIN_DATA_DIR at a temporary data folder, opens a history store there and
 * builds a task watching root/W and writing to root/O. dispatch queues jobs, closes the queue and
 * runs one worker until it is drained, so each test checks a finished run. Log lines come from the
 * shared test log after the size recorded in SetUp, which leaves out earlier tests' lines;
 * RecordingNotifier captures notifications and can throw once.
 */
#include "engine/worker.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/engine_test_support.hpp"
#include "support/fault_hook.hpp"
#include "support/test_log.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

// Folder of sample images, fixed at build time through a macro.
const fs::path kCorpus = FERROWIN_CORPUS_DIR;

using test::read_text;
using test::write_text;

class RecordingNotifier : public Notifier {
public:
    // When armed, the next call throws instead of recording and disarms itself, so exactly one
    // notification fails.
    void show_notification(std::string_view title, std::string_view body) override {
        const std::lock_guard lock(mutex_);
        if (throw_next_) {
            throw_next_ = false;
            throw std::runtime_error("a fault inside one job");
        }
        shown_.emplace_back(title, body);
    }
    // Returns a copy taken under the lock.
    std::vector<std::pair<std::string, std::string>> shown() {
        const std::lock_guard lock(mutex_);
        return shown_;
    }
    void throw_next() { throw_next_ = true; }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> shown_;
    bool throw_next_ = false;
};

// One-op scripts: save the file as it is, convert to webp at quality 70, or answer nil for nothing
// to do.
const char* const kSave = "function on_file(file) return { { op = 'save' } } end";
const char* const kWebp = "function on_file(file) return { { op = 'convert', format = 'webp', quality = 70 } } end";
const char* const kNil = "function on_file(file) return nil end";

class WorkerTest : public ::testing::Test {
protected:
    // The log offset is taken first so only this test's lines count. The output folder is not
    // created, so tests can see whether the worker made it.
    void SetUp() override {
        log_offset_ = test::log_size();
        data_ = root_ / "data";
        setenv("FERRO_WIN_DATA_DIR", data_.c_str(), 1);
        history_ = *open_history_store(data_ / "history.db");
        task_.name = "photos";
        task_.dir = data_ / "tasks" / "photos";
        task_.watch = root_ / "W";
        task_.output = root_ / "O";
        task_.notify = true;
        fs::create_directories(task_.watch);
    }
    // Unset rather than restored, since SetUp set it.
    void TearDown() override { unsetenv("FERRO_WIN_DATA_DIR"); }

    fs::path W(const std::string& name) const { return task_.watch / name; }
    fs::path O(const std::string& name) const { return task_.output / name; }

    // Copies a corpus file into the watch folder and sets the copy to owner read and write only,
    // whatever the corpus file's mode.
    fs::path place(const fs::path& from, const std::string& name) {
        fs::copy_file(from, W(name));
        fs::permissions(W(name), fs::perms::owner_read | fs::perms::owner_write);
        return W(name);
    }

    // Queues the jobs, closes the queue and runs one worker until it is drained.
    void dispatch(const std::vector<std::pair<fs::path, std::string>>& jobs, bool notify_default = true) {
        auto queue = std::make_shared<JobQueue>();
        // task_ is copied here, so a test must change it before calling dispatch; every job shares
        // that copy and its own script.
        auto task = std::make_shared<const Task>(task_);
        for (const auto& [path, script] : jobs) {
            ASSERT_TRUE(queue->try_send(FileJob{path, task, std::make_shared<const std::string>(script)}));
        }
        // The queue is closed before the worker runs, matching the promise that dispatch returns
        // once every queued job is done.
        queue->close();
        dispatch_file(queue, history_, notifier_, notify_default);
    }

    // Up to 1000 rows with no filter.
    std::vector<HistoryRow> rows() { return list_history(1000, std::nullopt).value(); }
    std::vector<std::string> log() const { return test::log_lines_since(log_offset_); }

    test::TempDir temp_{"worker-test"};
    fs::path root_ = temp_.path();
    fs::path data_;
    Task task_;
    std::shared_ptr<HistoryStore> history_;
    std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
    std::size_t log_offset_ = 0;
};

// Files under _originals or _ferrowin_failed at any depth, files with the exact .ferrowin-tmp
// suffix, vanished paths, folders, symlinks and FIFOs are dropped silently: no log line, row or
// notification, and the output folder is not even created.
TEST_F(WorkerTest, ReservedFilesVanishedFilesAndNonFilesLeaveNoTrace) {
    write_text(W("_originals/photo.jpg"), "x");
    write_text(W("sub/_ferrowin_failed/photo.jpg"), "x");
    write_text(W("photo.webp.ferrowin-tmp"), "x");
    fs::create_directories(W("folder.jpg"));
    write_text(W("target.jpg"), "x");
    fs::create_symlink(W("target.jpg"), W("link.jpg"));
    ASSERT_EQ(mkfifo(W("pipe.jpg").c_str(), 0600), 0);
    dispatch({{W("_originals/photo.jpg"), kSave},
              {W("sub/_ferrowin_failed/photo.jpg"), kSave},
              {W("photo.webp.ferrowin-tmp"), kSave},
              {W("gone.jpg"), kSave},
              {W("folder.jpg"), kSave},
              {W("link.jpg"), kSave},
              {W("pipe.jpg"), kSave}});
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notifier_->shown().empty());
    EXPECT_FALSE(fs::exists(task_.output));
}

// The suffix check is case-sensitive, so an uppercase suffix is an ordinary file and gets saved.
TEST_F(WorkerTest, TheTemporarySuffixIsMatchedExactly) {
    write_text(W("photo.webp.FERROWIN-TMP"), "x");
    dispatch({{W("photo.webp.FERROWIN-TMP"), kSave}});
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_TRUE(fs::exists(O("photo.webp.FERROWIN-TMP")));
}

// Both a nil answer and an empty op list mean no work: the source stays and nothing is recorded.
TEST_F(WorkerTest, ANilAnswerLeavesNothingAnywhere) {
    const fs::path source = place(kCorpus / "cameras" / "Canon_40D.jpg", "photo.jpg");
    dispatch({{source, kNil}, {source, "function on_file(file) return {} end"}});
    EXPECT_TRUE(log().empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(notifier_->shown().empty());
    EXPECT_TRUE(fs::exists(source));
}

// A done file is archived to _originals, its output written under O and recorded in one ok row
// with both sizes, and notified once with a body that the done log line repeats. The saving is
// (orig - result) / 1024 in whole KB, so 10000 bytes saved reads as 9 KB.
TEST_F(WorkerTest, ADoneFileIsRecordedNotifiedAndLogged) {
    const fs::path source = place(kCorpus / "photos" / "DSCN0010.jpg", "photo.jpg");
    const std::uint64_t orig = fs::file_size(source);
    dispatch({{source, kWebp}});

    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    const HistoryRow& row = history[0];
    EXPECT_EQ(row.task, "photos");
    EXPECT_EQ(row.src, source.string());
    EXPECT_EQ(row.result, O("photo.webp").string());
    EXPECT_EQ(row.orig_bytes, orig);
    EXPECT_EQ(row.result_bytes, fs::file_size(O("photo.webp")));
    EXPECT_EQ(row.status, "ok");
    EXPECT_EQ(row.error, "");

    const std::string body = fmt::format("{} → {}（节省 {} KB）", source.string(), O("photo.webp").string(),
                                         (orig - row.result_bytes) / 1024);
    EXPECT_EQ(notifier_->shown(), (std::vector<std::pair<std::string, std::string>>{{"Ondravel 处理完成", body}}));
    EXPECT_EQ(log(), (std::vector<std::string>{"[INFO] 原图归档: " + W("_originals/photo.jpg").string(),
                                               "[INFO] 处理完成: " + body}));
}

// A plain save gives an output the same size as the source, and the saving prints as 0.
TEST_F(WorkerTest, AnOutputNoSmallerThanTheSourceSavesZero) {
    const fs::path source = place(kCorpus / "cameras" / "Canon_40D.jpg", "photo.jpg");
    dispatch({{source, kSave}});
    ASSERT_EQ(notifier_->shown().size(), 1u);
    EXPECT_EQ(notifier_->shown()[0].second,
              fmt::format("{} → {}（节省 0 KB）", source.string(), O("photo.jpg").string()));
}

// max_kb = 1 cannot be met, so quality is lowered to 40 and a warning is logged; it lands between
// the archive line and the done line, three lines in all.
TEST_F(WorkerTest, TheWarningComesBetweenTheArchiveAndTheDoneLine) {
    const fs::path source = place(kCorpus / "photos" / "DSCN0010.jpg", "photo.jpg");
    dispatch(
        {{source, "function on_file(f) return { { op = 'convert', format = 'webp', quality = 90, max_kb = 1 } } end"}});
    const auto lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "[WARN] " + source.string() + ": 未能达到目标体积，质量已降至 40");
    EXPECT_TRUE(lines[2].starts_with("[INFO] 处理完成: ")) << lines[2];
}

// The first run writes photo.webp and fails at its save; the second sees
// that file through the probe and answers a plain save. A failed run takes
// its files back, so keep_marker() makes that removal fail.
std::string retry_script(const fs::path& marker, std::string_view second_answer) {
    // Doubled braces are literal braces for fmt::format; marker and second_answer are pasted in as
    // Lua text, so second_answer must be a Lua expression.
    return fmt::format(
        "function on_file(file)\n"
        "  if ferrowin.probe('{}') then return {} end\n"
        "  return {{ {{ op = 'convert', format = 'webp', quality = 60 }}, {{ op = 'save', name = '..' }} }}\n"
        "end\n",
        marker.string(), second_answer);
}

// Error of the first run's save named '..'; it is quoted again in the final error when both runs
// fail.
constexpr const char* kFirstError = "save.name 非法（不得为空、\".\" 或 \"..\"）: \"..\"";

// Makes only an unlink of marker fail with EPERM; 0 lets every other call through unchanged.
test::FaultHook keep_marker(const fs::path& marker) {
    return test::FaultHook([marker](test::Call call, const fs::path& path) {
        return call == test::Call::Unlink && path == marker ? EPERM : 0;
    });
}

// The first run fails and logs a retry warning; the second sees photo.webp still there and answers
// a plain save, which succeeds and leaves a single ok row for photo.jpg.
TEST_F(WorkerTest, AFirstFailureIsRetriedAtOnce) {
    const fs::path source = place(kCorpus / "cameras" / "Canon_40D.jpg", "photo.jpg");
    const auto kept = keep_marker(W("photo.webp"));
    dispatch({{source, retry_script(W("photo.webp"), "{ { op = 'save' } }")}});
    const auto lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], fmt::format("[WARN] 首次处理失败将重试: {}: {}", source.string(), kFirstError));
    EXPECT_TRUE(lines[2].starts_with("[INFO] 处理完成: ")) << lines[2];
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, "ok");
    EXPECT_EQ(history[0].result, O("photo.jpg").string());
}

TEST_F(WorkerTest, TwoFailuresQuarantineUnderAFreeName) {
    const fs::path source = place(kCorpus / "cameras" / "Canon_40D.jpg", "photo.jpg");
    write_text(W("_ferrowin_failed/photo.jpg"), "an earlier failure");
    const std::uint64_t orig = fs::file_size(source);
    const auto kept = keep_marker(W("photo.webp"));
    dispatch({{source, retry_script(W("photo.webp"), "'not a table'")}});

    const std::string error = fmt::format("on_file 返回值非法：应为操作表数组或 nil（首次错误: {}）", kFirstError);
    const std::string quarantine = "已隔离到 _ferrowin_failed: " + W("_ferrowin_failed/photo-1.jpg").string();
    EXPECT_FALSE(fs::exists(source));
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/photo-1.jpg")));
    EXPECT_EQ(read_text(W("_ferrowin_failed/photo.jpg")), "an earlier failure");

    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], fmt::format("[ERROR] 处理失败（{}）: {}", quarantine, error));
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, "fail");
    EXPECT_EQ(history[0].src, source.string());
    EXPECT_EQ(history[0].result, "");
    EXPECT_EQ(history[0].orig_bytes, orig);
    EXPECT_EQ(history[0].result_bytes, 0u);
    EXPECT_EQ(history[0].error, error);
    EXPECT_EQ(notifier_->shown(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Ondravel 处理失败", fmt::format("{} {}：{}", source.string(), quarantine, error)}}));
}

// Before the fix the worker created the folder up to the NUL and then hung
// in free_file_name; now it is an ordinary failure of both runs.
TEST_F(WorkerTest, ASaveDirWithANulIsAnOrdinaryFailure) {
    // The NUL in save.dir fails both runs with the same message, so it appears twice in the stored
    // error, and nothing is created under O.
    const fs::path source = place(kCorpus / "cameras" / "Canon_40D.jpg", "photo.jpg");
    dispatch({{source, "function on_file(f) return { { op = 'save', dir = 'a\\0b' } } end"}});
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, "fail");
    const std::string message = "save.dir 不得含 NUL 字符: \"a\\0b\"";
    EXPECT_EQ(history[0].error, fmt::format("{}（首次错误: {}）", message, message));
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/photo.jpg")));
    EXPECT_FALSE(fs::exists(O("a")));
}

// With _ferrowin_failed present as a file, quarantine fails: the source stays, the error line says
// so, and a history row is still written.
TEST_F(WorkerTest, AFailedQuarantineLeavesTheFileInPlace) {
    write_text(W("_ferrowin_failed"), "a file where the folder should be");
    write_text(W("photo.jpg"), "x");
    dispatch({{W("photo.jpg"), "function on_file(f) return 42 end"}});
    EXPECT_TRUE(fs::exists(W("photo.jpg")));
    const auto lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with(fmt::format("[ERROR] 处理失败（隔离失败（文件仍留在原位）: 创建保留目录失败: {}: ",
                                                 W("_ferrowin_failed").string())))
        << lines[1];
    EXPECT_EQ(rows().size(), 1u);
}

// A file in the way of the output folder makes its creation fail, and the job ends in quarantine
// like any other failure.
TEST_F(WorkerTest, AnOutputFolderThatCannotBeMadeEndsInQuarantine) {
    write_text(root_ / "blocker", "a file where the output folder should be");
    task_.output = root_ / "blocker" / "O";
    write_text(W("photo.jpg"), "x");
    dispatch({{W("photo.jpg"), kSave}});
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/photo.jpg")));
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].error.starts_with("创建输出目录失败: ")) << history[0].error;
}

// A task.notify that is set wins over notify_default; only when it is nullopt does the default
// decide. Each case uses a fresh file and compares the count as a difference.
TEST_F(WorkerTest, NotificationsFollowTheTaskElseTheDefault) {
    struct Case {
        std::optional<bool> task_notify;
        bool notify_default;
        bool shown;
    };
    const Case cases[] = {
        {false, true, false}, {true, false, true}, {std::nullopt, true, true}, {std::nullopt, false, false}};
    int n = 0;
    for (const auto& c : cases) {
        task_.notify = c.task_notify;
        const std::string name = fmt::format("photo{}.jpg", n++);
        write_text(W(name), "x");
        const std::size_t before = notifier_->shown().size();
        dispatch({{W(name), kSave}}, c.notify_default);
        EXPECT_EQ(notifier_->shown().size() - before, c.shown ? 1u : 0u) << n;
    }
}

// The notifier throws during a's job; the worker logs the fault as its own error line and still
// processes b. Both jobs keep a history row.
TEST_F(WorkerTest, AFaultEndsOnlyItsOwnJob) {
    write_text(W("a.jpg"), "x");
    write_text(W("b.jpg"), "y");
    notifier_->throw_next();
    dispatch({{W("a.jpg"), kSave}, {W("b.jpg"), kSave}});
    const auto lines = log();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "[ERROR] 处理任务时发生 panic，该文件未完成处理");
    EXPECT_TRUE(lines[3].starts_with("[INFO] 处理完成: " + W("b.jpg").string())) << lines[3];
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(WorkerTest, AnImageTooWideForWebpIsRetriedAndQuarantined) {
    // A 16384 by 1 PPM, a header then 3 bytes per pixel, is wider than WebP's limit of 16383, so
    // encoding fails on both runs and the file is quarantined.
    write_text(W("wide.ppm"), fmt::format("P6\n16384 1\n255\n") + std::string(16384 * 3, '\x80'));
    dispatch({{W("wide.ppm"), kWebp}});
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/wide.ppm")));
    const auto history = rows();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, "fail");
    EXPECT_TRUE(history[0].error.starts_with("webp 编码失败")) << history[0].error;
}

// The engine never stops for one file: each damaged image ends in a history
// row, in _originals or in _ferrowin_failed.
TEST_F(WorkerTest, DamagedImagesEachEndInARowAndAFolder) {
    // Every file of the broken corpus is converted to webp; however each decodes, its source
    // leaves W and lands in the folder that matches its row's status.
    std::vector<std::pair<fs::path, std::string>> jobs;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kCorpus / "broken")) {
        names.push_back(entry.path().filename().string());
        jobs.emplace_back(place(entry.path(), names.back()), kWebp);
    }
    // Damage of our own that no decoder gets past: a header cut short, and a
    // JPEG start followed by noise.
    const std::string photo = read_text(kCorpus / "photos" / "DSCN0010.jpg");
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"cut.jpg", photo.substr(0, 300)},
                                      {"noise.jpg", "\xFF\xD8\xFF" + std::string(5000, '\x5A')}}) {
        write_text(W(name), bytes);
        names.push_back(name);
        jobs.emplace_back(W(name), kWebp);
    }
    dispatch(jobs);
    const auto history = rows();
    ASSERT_EQ(history.size(), names.size());
    std::size_t failed = 0;
    for (const auto& row : history) {
        const std::string name = fs::path(row.src).filename().string();
        if (row.status == "fail") {
            ++failed;
            EXPECT_TRUE(fs::exists(W("_ferrowin_failed/" + name))) << name;
        } else {
            EXPECT_TRUE(fs::exists(W("_originals/" + name))) << name;
        }
        EXPECT_FALSE(fs::exists(W(name))) << name;
    }
    // At least the two hand-made files must fail; corpus files may go either way.
    EXPECT_GE(failed, 2u);
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/cut.jpg")));
    EXPECT_TRUE(fs::exists(W("_ferrowin_failed/noise.jpg")));
}

}  // namespace
}  // namespace ferrowin::core
