/*
 * Exercises run_operations, which applies a list of Convert and Save operations to one source file
 * in a task's watch folder and reports the source, the final output, its size and any warning.
 * PipelineTest builds a task whose watch folder W exists and whose output folder O does not, so
 * tests can see when a run creates it. The expectations cover the files left in W and O, archiving
 * under _originals, free names on collision, refused saves, and cleanup after injected system-call
 * faults. written_ carries what earlier runs wrote and is reset wherever a case must start fresh.
 */
#include "engine/pipeline.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/engine_test_support.hpp"
#include "support/fault_hook.hpp"
#include "support/test_log.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

using imaging::OutputFormat;

// A real camera JPEG, for cases that need a decodable image.
const fs::path kPhoto = fs::path(FERROWIN_CORPUS_DIR) / "cameras" / "Canon_40D.jpg";

using test::read_text;
using test::write_text;

// Every file under the folder, as paths relative to it.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> files;
    // A folder that was never made reads as empty, so tests can expect {} for O; generic_string
    // keeps / as the separator on every platform.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return files;
}

// A grey picture in the binary PPM format, the smallest image a test can write by hand.
std::string ppm(std::uint32_t width, std::uint32_t height) {
    // std::size_t{width} widens before multiplying so large sizes do not overflow 32 bits;
    // ppm(16'384, 1) is the header plus 49152 bytes of 0x80.
    return fmt::format("P6\n{} {}\n255\n", width, height) + std::string(std::size_t{width} * height * 3, '\x80');
}

// Defaults: quality 80 and no size limit for convert, neither dir nor name for save.
Convert convert(OutputFormat format, std::uint8_t quality = 80, std::optional<std::uint64_t> max_kb = {}) {
    return Convert{format, quality, max_kb};
}
Save save(std::optional<std::string> dir = {}, std::optional<std::string> name = {}) { return Save{dir, name}; }

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installs the log file that tests later search through installed_log_text.
        test::installed_log_file();
        task_.name = "t";
        task_.dir = root_ / "tasks" / "t";
        task_.watch = root_ / "W";
        task_.output = root_ / "O";
        fs::create_directories(task_.watch);
    }

    fs::path W(const std::string& name = "") const { return name.empty() ? task_.watch : task_.watch / name; }
    fs::path O(const std::string& name = "") const { return name.empty() ? task_.output : task_.output / name; }

    // Copies the corpus photo into W and gives the copy owner read and write rights whatever the
    // corpus file's mode, so the run can archive it and the test can delete it.
    fs::path place_photo(const std::string& name = "photo.jpg") {
        fs::copy_file(kPhoto, W(name));
        fs::permissions(W(name), fs::perms::owner_read | fs::perms::owner_write);
        return W(name);
    }

    Result<PipelineResult> run(std::vector<Operation> operations, const fs::path& source) {
        // The size is measured here, before the run moves or archives the source.
        return run_operations(task_, std::move(operations), source, fs::file_size(source), written_);
    }

    // temp_ is declared before root_, and members initialise in declaration order, so root_ reads
    // an existing temporary folder.
    test::TempDir temp_{"pipeline-test"};
    fs::path root_ = temp_.path();
    Task task_;
    // Shared by every run in one test; ARetryRecognisesTheFreeNameItsFirstRunTook depends on it
    // outliving a failed run.
    WrittenFiles written_;
};

// Which files result for the usual answers.
TEST_F(PipelineTest, TheUsualAnswersLeaveTheseFiles) {
    // answer only labels the trace; output is the expected result path relative to O.
    struct Case {
        const char* answer;
        std::vector<Operation> operations;
        std::set<std::string> watch_files;
        std::set<std::string> output_files;
        const char* output;
    };
    const Case cases[] = {
        {"save", {save()}, {"_originals/photo.jpg"}, {"photo.jpg"}, "photo.jpg"},
        {"convert webp", {convert(OutputFormat::Webp)}, {"_originals/photo.jpg"}, {"photo.webp"}, "photo.webp"},
        {"save, convert webp",
         {save(), convert(OutputFormat::Webp)},
         {"_originals/photo.jpg"},
         {"photo.jpg", "photo.webp"},
         "photo.webp"},
        {"convert webp, convert avif",
         {convert(OutputFormat::Webp), convert(OutputFormat::Avif)},
         {"_originals/photo.jpg"},
         {"photo.avif"},
         "photo.avif"},
        {"convert webp, save, save dir b",
         {convert(OutputFormat::Webp), save(), save("b")},
         {"_originals/photo.jpg"},
         {"photo.webp", "b/photo.webp"},
         "b/photo.webp"},
    };
    // Each case starts from an empty W and O and a cleared written_, so names from a previous case
    // cannot force a free name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        fs::remove_all(W());
        fs::remove_all(O());
        fs::create_directories(W());
        written_ = {};
        const fs::path source = place_photo();
        const auto result = run(c.operations, source);
        ASSERT_TRUE(result) << result.error().full();
        // The source always ends archived in W; two converts leave only the last result, and the
        // output is the last file written.
        EXPECT_EQ(tree(W()), c.watch_files);
        EXPECT_EQ(tree(O()), c.output_files);
        EXPECT_EQ(result->source, source);
        EXPECT_EQ(result->output, O(c.output));
        EXPECT_EQ(result->result_bytes, fs::file_size(O(c.output)));
    }
    // The last case's archive must still be byte-identical to the corpus photo.
    EXPECT_EQ(read_text(W("_originals/photo.jpg")), read_text(kPhoto));
}

// The save copies bytes without decoding, so even text works; 17 is the length of "not even an
// image", and the archive takes photo-1.jpg because _originals already holds photo.jpg, which
// stays as it was.
TEST_F(PipelineTest, ASaveCopiesTheSourceByteForByteAndArchivesIt) {
    const fs::path source = W("photo.jpg");
    write_text(source, "not even an image");
    write_text(W("_originals/photo.jpg"), "an earlier original");
    const auto result = run({save()}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(read_text(O("photo.jpg")), "not even an image");
    EXPECT_EQ(result->result_bytes, 17u);
    EXPECT_EQ(read_text(W("_originals/photo-1.jpg")), "not even an image");
    EXPECT_EQ(read_text(W("_originals/photo.jpg")), "an earlier original");
    EXPECT_NE(test::installed_log_text().find("[INFO] 原图归档: " + W("_originals/photo-1.jpg").string()),
              std::string::npos);
}

// With output equal to watch the result is the source itself with its 5 bytes, and nothing is
// archived.
TEST_F(PipelineTest, ASaveIntoTheWatchFolderItselfWritesNothing) {
    task_.output = task_.watch;
    const fs::path source = W("photo.jpg");
    write_text(source, "12345");
    const auto result = run({save()}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->output, source);
    EXPECT_EQ(result->result_bytes, 5u);
    EXPECT_EQ(tree(W()), std::set<std::string>{"photo.jpg"});
}

// photo.webp and photo-1.webp are taken, so the save counts up to photo-2.webp; later the name
// supplies only the stem cover, the extension comes from the current file, and x\y becomes nested
// folders.
TEST_F(PipelineTest, ASaveTakesAFreeNameAndTheNamesStemOnly) {
    const fs::path source = W("photo.webp");
    write_text(source, "new");
    write_text(O("photo.webp"), "old");
    write_text(O("photo-1.webp"), "older");
    auto result = run({save()}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->output, O("photo-2.webp"));
    EXPECT_EQ(read_text(O("photo.webp")), "old");

    write_text(source, "again");
    result = run({save("x\\y", "cover.png")}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->output, O("x/y/cover.webp"));
    EXPECT_EQ(read_text(O("x/y/cover.webp")), "again");
}

// output_created tells whether O exists after the refusal: dir checks refuse before O is made,
// name checks after. The source still exists after every refusal.
TEST_F(PipelineTest, ABadSaveIsRefusedWithItsMessage) {
    struct Case {
        Save save;
        const char* message;
        bool output_created;
    };
    const Case cases[] = {
        {save("/abs"), "save.dir 必须是相对路径，得到绝对路径 \"/abs\"", false},
        {save("\\abs"), "save.dir 必须是相对路径，得到绝对路径 \"\\abs\"", false},
        {save("C:abs"), "save.dir 必须是相对路径，得到绝对路径 \"C:abs\"", false},
        // The second character, not the second byte ("中" is three bytes).
        {save("中:abs"), "save.dir 必须是相对路径，得到绝对路径 \"中:abs\"", false},
        // The system would create the folder cut at the NUL.
        {save(std::string("a\0b", 3)), "save.dir 不得含 NUL 字符: \"a\\0b\"", false},
        {save({}, std::string("x\0.jpg", 6)), "save.name 不得含 NUL 字符: \"x\\0.jpg\"", true},
        {save("a/../b"), "save.dir 不得包含 \"..\": \"a/../b\"", false},
        {save("_originals"), "save.dir 不得进入保留目录 \"_originals\": \"_originals\"", false},
        {save("x\\_ferrowin_failed"), "save.dir 不得进入保留目录 \"_ferrowin_failed\": \"x\\_ferrowin_failed\"", false},
        {save({}, ""), "save.name 非法（不得为空、\".\" 或 \"..\"）: \"\"", true},
        {save({}, ".."), "save.name 非法（不得为空、\".\" 或 \"..\"）: \"..\"", true},
        {save({}, "x/y"), "save.name 非法（不得含路径分隔符或相对上溯）: \"x/y\"", true},
        {save({}, "x\\y"), "save.name 非法（不得含路径分隔符或相对上溯）: \"x\\y\"", true},
        {save({}, "C:x"), "save.name 非法（不得含路径分隔符或相对上溯）: \"C:x\"", true},
    };
    const fs::path source = W("photo.jpg");
    write_text(source, "x");
    for (const auto& c : cases) {
        fs::remove_all(O());
        const auto result = run({c.save}, source);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(fmt::format("{:#}", result.error()), c.message);
        EXPECT_EQ(fs::exists(O()), c.output_created) << c.message;
        EXPECT_TRUE(fs::exists(source));
    }
    // Case matters for the reserved names, and an empty dir is no dir; a
    // colon that is not the second character names no drive.
    ASSERT_TRUE(run({save("_Originals"), save(""), save("中中:")}, source));
    EXPECT_EQ(tree(O()), (std::set<std::string>{"_Originals/photo.jpg", "photo.jpg", "中中:/photo.jpg"}));
}

// Without an extension no output name can be formed, so the save fails and the source is not
// archived.
TEST_F(PipelineTest, ASourceWithoutExtensionCannotBeSaved) {
    const fs::path source = W("README");
    write_text(source, "x");
    const auto result = run({save()}, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{:#}", result.error()), "当前缓冲无扩展名，无法确定输出文件名");
    EXPECT_EQ(tree(W()), std::set<std::string>{"README"});
}

// A file standing where O's parent should be makes folder creation fail; the message names the
// folder and keeps the system error as its cause.
TEST_F(PipelineTest, AnOutputFolderThatCannotBeMadeFailsTheSave) {
    write_text(root_ / "blocker", "a file where the output folder should be");
    task_.output = root_ / "blocker" / "O";
    const fs::path source = W("photo.jpg");
    write_text(source, "x");
    const auto result = run({save()}, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "创建输出目录失败: " + task_.output.string());
    EXPECT_TRUE(result.error().has_cause());
}

// A file named _originals blocks the archive folder; the run still succeeds with its output, the
// source stays in place, and the error is only logged.
TEST_F(PipelineTest, AFailedArchiveIsLoggedAndTheOutcomeStaysDone) {
    write_text(W("_originals"), "a file where the folder should be");
    const fs::path source = W("photo.jpg");
    write_text(source, "x");
    const auto result = run({save()}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->output, O("photo.jpg"));
    EXPECT_TRUE(fs::exists(source));
    EXPECT_NE(test::installed_log_text().find(fmt::format(
                  "[ERROR] 原图归档失败（{} 留在原位，可能被重复处理）: 创建保留目录失败: {}: ", source.string(),
                  W("_originals").string())),
              std::string::npos);
}

// A WebP target beside a WebP source would be the source itself.
TEST_F(PipelineTest, AConvertOfAWebpSourceNeverReplacesIt) {
    struct Case {
        OutputFormat format;
        const char* output;
    };
    // The first run makes a real WebP; moving it into W and clearing _originals and written_ makes
    // it an ordinary source. A WebP target then takes photo-1.webp, while AVIF keeps the plain
    // name.
    for (const Case c : {Case{OutputFormat::Webp, "photo-1.webp"}, Case{OutputFormat::Avif, "photo.avif"}}) {
        fs::remove_all(W());
        fs::remove_all(O());
        fs::create_directories(W());
        written_ = {};
        ASSERT_TRUE(run({convert(OutputFormat::Webp), save()}, place_photo()));
        fs::rename(O("photo.webp"), W("photo.webp"));
        fs::remove_all(O());
        fs::remove_all(W("_originals"));
        written_ = {};

        const auto result = run({convert(c.format)}, W("photo.webp"));
        ASSERT_TRUE(result) << result.error().full();
        EXPECT_EQ(result->output, O(c.output));
        EXPECT_EQ(tree(W()), std::set<std::string>{"_originals/photo.webp"});
        EXPECT_EQ(tree(O()), std::set<std::string>{c.output});
    }
}

// The user's photo.webp in W is not in written_, so the convert leaves it and takes photo-1.webp,
// the name the output then keeps.
TEST_F(PipelineTest, AConvertNeverReplacesAFileItDidNotWrite) {
    const fs::path source = place_photo();
    write_text(W("photo.webp"), "the user's own file");
    const auto result = run({convert(OutputFormat::Webp)}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(read_text(W("photo.webp")), "the user's own file");
    EXPECT_EQ(result->output, O("photo-1.webp"));
    EXPECT_EQ(tree(W()), (std::set<std::string>{"_originals/photo.jpg", "photo.webp"}));
}

// A failed run takes its convert result back out of the watch folder; the
// retry writes it again under the same name.
TEST_F(PipelineTest, AFailedRunRemovesItsConvertResultAndTheRetryWritesItAgain) {
    const fs::path source = place_photo();
    const fs::path output = task_.output;
    // Blocking O makes the save fail after the convert has written into W.
    write_text(root_ / "blocker", "a file where the output folder should be");
    task_.output = root_ / "blocker" / "O";
    ASSERT_FALSE(run({convert(OutputFormat::Webp), save()}, source));
    // Only the source remains: the convert result was removed and nothing archived.
    EXPECT_EQ(tree(W()), std::set<std::string>{"photo.jpg"});

    task_.output = output;
    const auto retry = run({convert(OutputFormat::Webp), save()}, source);
    ASSERT_TRUE(retry) << retry.error().full();
    EXPECT_EQ(tree(W()), std::set<std::string>{"_originals/photo.jpg"});
    EXPECT_EQ(tree(O()), std::set<std::string>{"photo.webp"});
}

// The first run's file went to a free name, because the user's photo.webp lay
// there, and stayed when its removal failed: the retry replaces that file
// instead of taking a third name.
TEST_F(PipelineTest, ARetryRecognisesTheFreeNameItsFirstRunTook) {
    const fs::path source = place_photo();
    write_text(W("photo.webp"), "the user's own file");
    const fs::path output = task_.output;
    write_text(root_ / "blocker", "a file where the output folder should be");
    task_.output = root_ / "blocker" / "O";
    {
        // The hook refuses only the first unlink of photo-1.webp with EPERM, so the failed run's
        // cleanup leaves it behind; the braces remove the hook before the retry.
        bool refused = false;
        test::FaultHook hook([&](test::Call call, const fs::path& path) {
            if (call != test::Call::Unlink || path != W("photo-1.webp") || refused) return 0;
            refused = true;
            return EPERM;
        });
        ASSERT_FALSE(run({convert(OutputFormat::Webp), save()}, source));
    }
    EXPECT_EQ(tree(W()), (std::set<std::string>{"photo-1.webp", "photo.jpg", "photo.webp"}));

    task_.output = output;
    // written_ still lists photo-1.webp, so the retry overwrites it instead of taking
    // photo-2.webp, and the user's photo.webp is untouched.
    const auto retry = run({convert(OutputFormat::Webp), save()}, source);
    ASSERT_TRUE(retry) << retry.error().full();
    EXPECT_EQ(tree(W()), (std::set<std::string>{"_originals/photo.jpg", "photo.webp"}));
    EXPECT_EQ(read_text(W("photo.webp")), "the user's own file");
    EXPECT_EQ(tree(O()), std::set<std::string>{"photo-1.webp"});
}

// A disk that fails a write, an fsync or the rename that names the file: the
// run fails with the system's error, nothing appears under a final name,
// the source stays unarchived and the watch folder keeps nothing of the run.
TEST_F(PipelineTest, InjectedWriteSyncAndRenameFailuresFailTheRunCleanly) {
    struct Case {
        const char* name;
        test::Call call;
        int error;
        bool convert;                        // {convert webp} instead of {save}
        std::set<std::string> output_files;  // what the failed run leaves in O
        std::set<std::string> watch_files;   // and in W
    };
    const Case cases[] = {
        {"save write", test::Call::Write, ENOSPC, false, {}, {"photo.jpg"}},
        {"save truncate", test::Call::Truncate, EIO, false, {}, {"photo.jpg"}},
        {"save fsync", test::Call::Sync, EIO, false, {}, {"photo.jpg"}},
        // A temporary file whose rename failed stays, under its temporary name.
        {"save rename", test::Call::RenameNoReplace, EIO, false, {"photo.jpg.ferrowin-tmp"}, {"photo.jpg"}},
        {"convert write", test::Call::Write, ENOSPC, true, {}, {"photo.jpg"}},
        {"convert fsync", test::Call::Sync, EIO, true, {}, {"photo.jpg"}},
        {"convert rename", test::Call::RenameNoReplace, EIO, true, {}, {"photo.jpg", "photo.webp.ferrowin-tmp"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(W());
        fs::remove_all(O());
        fs::create_directories(W());
        written_ = {};
        const fs::path source = place_photo();
        // Convert writes beside the source in W and save writes into O, so faults aim at files
        // whose parent is that folder.
        const fs::path failing_folder = c.convert ? W() : O();
        // Declared outside the braces so the hook ends before the checks; the initial failure is
        // replaced by the run.
        Result<PipelineResult> result = fail("not run");
        {
            // Writes and fsyncs go to the temporary file, the rename to the final name.
            test::FaultHook hook([&](test::Call call, const fs::path& path) {
                return call == c.call && path.parent_path() == failing_folder ? c.error : 0;
            });
            result = run({c.convert ? Operation{convert(OutputFormat::Webp)} : Operation{save()}}, source);
        }
        ASSERT_FALSE(result) << c.name;
        // The whole error text is the system's message for the injected code, with nothing added.
        EXPECT_EQ(result.error().full(), std::system_category().message(c.error)) << c.name;
        EXPECT_EQ(tree(O()), c.output_files) << c.name;
        EXPECT_EQ(tree(W()), c.watch_files) << c.name;
        // Nothing was lost: the same run succeeds once the disk behaves.
        const auto again = run({c.convert ? Operation{convert(OutputFormat::Webp)} : Operation{save()}}, source);
        ASSERT_TRUE(again) << c.name << ": " << again.error().full();
        // The retry's archive shows the failed run left the source in place.
        EXPECT_TRUE(fs::exists(W("_originals/photo.jpg"))) << c.name;
    }
}

// The second convert cannot read the AVIF the first one wrote, so the run fails with the metadata
// message; the full error holds the cause.
TEST_F(PipelineTest, AnAvifCannotBeConvertedAgain) {
    const fs::path source = place_photo();
    const auto result = run({convert(OutputFormat::Avif), convert(OutputFormat::Webp)}, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "读取图片元数据失败") << result.error().full();
    // The AVIF it wrote goes again with the failed run.
    EXPECT_EQ(tree(W()), std::set<std::string>{"photo.jpg"});
    EXPECT_FALSE(fs::exists(O()));
}

TEST_F(PipelineTest, TheLastLoweredQualityIsTheWarning) {
    // A real photo under the name the archive will use, so each later round can restore it from
    // _originals.
    const fs::path source = W("photo.jpg");
    fs::copy_file(fs::path(FERROWIN_CORPUS_DIR) / "photos" / "DSCN0010.jpg", source);
    // A limit of 1 KiB cannot be met by a photo: the quality goes down to 40.
    // The later convert without a limit keeps that warning.
    auto result = run({convert(OutputFormat::Webp, 90, 1), convert(OutputFormat::Webp, 80)}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->warning, "未能达到目标体积，质量已降至 40");

    // Moving the archived source back and clearing O resets the folders for the next round.
    fs::rename(W("_originals/photo.jpg"), source);
    fs::remove_all(O());
    // Here both converts miss their limits, and the warning again reports 40.
    result = run({convert(OutputFormat::Webp, 90, 1), convert(OutputFormat::Webp, 95, 2)}, source);
    ASSERT_TRUE(result) << result.error().full();
    EXPECT_EQ(result->warning, "未能达到目标体积，质量已降至 40");

    fs::rename(W("_originals/photo.jpg"), source);
    fs::remove_all(O());
    result = run({convert(OutputFormat::Webp, 80)}, source);
    ASSERT_TRUE(result);
    // A run that lowers no quality has no warning at all.
    EXPECT_FALSE(result->warning);
}

TEST_F(PipelineTest, AnImageTooWideForWebpFailsAsAnOrdinaryError) {
    const fs::path source = W("wide.ppm");
    // 16'384 pixels is one more than WebP's maximum width of 16383.
    write_text(source, ppm(16'384, 1));
    const auto result = run({convert(OutputFormat::Webp)}, source);
    ASSERT_FALSE(result);
    // The encoder's refusal is an ordinary error: the source stays and O is never made.
    EXPECT_EQ(result.error().message(), "webp 编码失败");
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(O()));
}

// Text under a .jpg name fails at the probe, before anything is archived or written.
TEST_F(PipelineTest, AnUnreadableImageFailsTheConvertWithTheProbeContext) {
    const fs::path source = W("photo.jpg");
    write_text(source, "not an image at all");
    const auto result = run({convert(OutputFormat::Webp)}, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "读取图片元数据失败");
    EXPECT_EQ(tree(W()), std::set<std::string>{"photo.jpg"});
}

}  // namespace
}  // namespace ferrowin::core
