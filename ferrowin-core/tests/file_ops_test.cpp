/*
 * Tests the helpers that split and number file names, compare paths, write files through a
 * temporary sibling and move sources into reserved folders. Most cases run in a fresh TempDir and
 * compare the sorted listing of the folder afterwards, so a leftover temporary file or an extra
 * name makes the test fail. FaultHook returns chosen errno values for selected system calls, which
 * makes the fallback path without RENAME_NOREPLACE run on any system. One case needs a second
 * filesystem under /dev/shm and skips itself when there is none.
 */
#include "ferrowin/core/file_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/engine_test_support.hpp"
#include "support/fault_hook.hpp"

namespace ferrowin::core {
namespace {
namespace fs = std::filesystem;

using test::read_text;
using test::TempDir;
using test::write_text;

// Sorted so that listings compare equal to literal vectors whatever order the directory iteration
// gives.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Views the bytes of the text without copying them. The span is valid only while the text lives,
// so callers pass literals or strings that outlive the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SplitFileName, SplitsAtTheLastDotUnlessItIsTheFirstCharacter) {
    struct Case {
        const char* name;
        const char* stem;
        std::optional<std::string> extension;
    };
    // ".cfg" has its only dot first, so it has no extension (nullopt). "photo." gives an empty
    // extension, which differs from none. "..x" splits at the last dot and leaves the stem ".".
    const Case cases[] = {
        {"photo.jpg", "photo", "jpg"},      {"a.b.png", "a.b", "png"}, {".cfg", ".cfg", std::nullopt},
        {"README", "README", std::nullopt}, {"photo.", "photo", ""},   {"..x", ".", "x"},
    };
    for (const auto& c : cases) {
        const NameParts parts = split_file_name(c.name);
        EXPECT_EQ(parts.stem, c.stem) << c.name;
        EXPECT_EQ(parts.extension, c.extension) << c.name;
    }
}

TEST(FreeFileName, NumbersTakenNamesAndFallsBackToOverflow) {
    TempDir dir;
    const fs::path& d = dir.path();
    EXPECT_EQ(free_file_name(d, "photo.jpg"), d / "photo.jpg");
    write_text(d / "photo.jpg", "x");
    // Numbering starts at 1 and puts "-N" before the extension: when photo.jpg is taken the result
    // is photo-1.jpg, then photo-2.jpg.
    EXPECT_EQ(free_file_name(d, "photo.jpg"), d / "photo-1.jpg");
    write_text(d / "photo-1.jpg", "x");
    EXPECT_EQ(free_file_name(d, "photo.jpg"), d / "photo-2.jpg");

    write_text(d / "README", "x");
    // With no extension, including an all-stem name like ".cfg", the number goes at the end.
    EXPECT_EQ(free_file_name(d, "README"), d / "README-1");
    write_text(d / ".cfg", "x");
    EXPECT_EQ(free_file_name(d, ".cfg"), d / ".cfg-1");

    // With every number taken the overflow name comes back untested.
    write_text(d / "photo-2.jpg", "x");
    // The last two arguments bound the numbers tried, here 1 to 2. Both are taken, so the
    // "-overflow" name is returned.
    EXPECT_EQ(free_file_name(d, "photo.jpg", 1, 2), d / "photo-overflow.jpg");
    write_text(d / "photo-overflow.jpg", "x");
    // An overflow name that already exists is still returned as it is, so a caller cannot assume
    // it is free.
    EXPECT_EQ(free_file_name(d, "photo.jpg", 1, 2), d / "photo-overflow.jpg");
}

// The system tests the path cut at the NUL, so every number would find the
// same existing file: four billion tests that cannot succeed.
TEST(FreeFileName, ANameWithANulEndsAtOnceAndNothingIsWrittenUnderIt) {
    TempDir dir;
    const fs::path& d = dir.path();
    write_text(d / "photo", "the file the cut path names");
    // The length 10 keeps the embedded NUL in the std::string. Built from the literal alone, the
    // string would stop at the NUL.
    const std::string name("photo\0.jpg", 10);
    // The name comes back unnumbered at once instead of looping through every number.
    EXPECT_EQ(free_file_name(d, name), d / name);
    // Writing under the name fails with EINVAL. The checks below show the cut-off "photo" was
    // neither replaced nor joined by a new file.
    const auto written = write_atomic_new(d, name, bytes_of("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), std::system_category().message(EINVAL));
    EXPECT_FALSE(write_atomic(d / name, bytes_of("new")));
    EXPECT_EQ(names_in(d), std::vector<std::string>{"photo"});
    EXPECT_EQ(read_text(d / "photo"), "the file the cut path names");
}

TEST(SamePath, ComparesComponentsOrLowerCasedTexts) {
    struct Case {
        const char* a;
        const char* b;
        bool components;
        bool same;
    };
    // The component comparison ignores repeated separators, "." and trailing separators, and reads
    // a backslash as a slash, but keeps ".." and the root. same_path also accepts lower-cased
    // texts that are equal as whole strings, so a differing separator still fails. Lower-casing
    // maps one character at a time, so STRASSE never matches straße.
    const Case cases[] = {
        {"W/photo.jpg", "W/photo.jpg", true, true},
        {"W/photo.jpg", "W\\photo.jpg", true, true},
        {"W//sub///photo.jpg", "W/sub/photo.jpg", true, true},
        {"W/./photo.jpg", "W/photo.jpg", true, true},
        {"W/sub/", "W/sub", true, true},
        {"/W/photo.jpg", "W/photo.jpg", false, false},
        {"\\W\\photo.jpg", "/W/photo.jpg", true, true},
        {"W/sub/../photo.jpg", "W/photo.jpg", false, false},
        {"W/Photo.JPG", "W/photo.jpg", false, true},
        {"W/Photo.JPG", "w\\photo.jpg", false, false},
        {"W/İ.jpg", "W/i\u0307.jpg", false, true},
        {"W/STRASSE.jpg", "W/straße.jpg", false, false},
        {"W/photo.jpg", "W/photo.webp", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_components(c.a, c.b), c.components) << c.a << " | " << c.b;
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " | " << c.b;
        // Checked in both orders because the comparison must be symmetric.
        EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(WriteAtomic, WritesAndReplacesThroughTheTemporarySibling) {
    TempDir dir;
    const fs::path target = dir.path() / "out.webp";
    ASSERT_TRUE(write_atomic(target, std::string_view("first")));
    EXPECT_EQ(read_text(target), "first");
    // A temporary file left by an earlier crash is simply reused.
    write_text(dir.path() / "out.webp.ferrowin-tmp", "stale content that is longer");
    ASSERT_TRUE(write_atomic(target, std::string_view("second")));
    EXPECT_EQ(read_text(target), "second");
    // Only the target remains: the temporary sibling replaced it and is not left behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.webp"});
}

TEST(WriteAtomic, ReportsTheSystemErrorWithoutContext) {
    TempDir dir;
    const auto no_name = write_atomic(dir.path() / "..", std::string_view("x"));
    ASSERT_FALSE(no_name);
    // The alternate {:#} form prints the whole error chain. Here it equals the bare message, so no
    // context is layered on top.
    EXPECT_EQ(fmt::format("{:#}", no_name.error()), "无文件名");

    const auto missing = write_atomic(dir.path() / "missing" / "out.webp", std::string_view("x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt::format("{:#}", missing.error()), std::system_category().message(ENOENT));
}

TEST(WriteAtomic, NeverFollowsALinkPlantedAsTheTemporaryFile) {
    TempDir dir;
    write_text(dir.path() / "victim", "keep");
    // The temporary name is planted as a symlink to victim. The write must fail rather than write
    // through the link, and victim keeps its text.
    fs::create_symlink(dir.path() / "victim", dir.path() / "out.webp.ferrowin-tmp");
    EXPECT_FALSE(write_atomic(dir.path() / "out.webp", std::string_view("x")));
    EXPECT_EQ(read_text(dir.path() / "victim"), "keep");
}

TEST(WriteAtomicNew, TakesTheNextFreeNameInsteadOfReplacing) {
    TempDir dir;
    write_text(dir.path() / "photo.jpg", "mine");
    const auto placed = write_atomic_new(dir.path(), "photo.jpg", bytes_of("new"));
    ASSERT_TRUE(placed) << placed.error().full();
    // The name is taken, so the new file lands at photo-1.jpg and the existing file is untouched.
    EXPECT_EQ(*placed, dir.path() / "photo-1.jpg");
    EXPECT_EQ(read_text(dir.path() / "photo.jpg"), "mine");
    EXPECT_EQ(read_text(*placed), "new");
}

TEST(WriteAtomicNew, TwoWritersOfOneNameAtOnceLoseNothing) {
    TempDir dir;
    constexpr int kRounds = 150;
    // Both threads meet at the barrier every round, so their calls overlap and race for the same
    // free names.
    std::barrier start(2);
    std::vector<fs::path> placed[2];
    bool failed[2] = {false, false};
    auto writer = [&](int who) {
        for (int round = 0; round < kRounds; ++round) {
            // 4096 bytes of a letter unique to each writer make each write large, so a torn or
            // shared file shows up when it is read back.
            const std::string content = fmt::format("writer {} round {} {}", who, round, std::string(4096, 'a' + who));
            start.arrive_and_wait();
            auto path = write_atomic_new(dir.path(), "photo.jpg", bytes_of(content));
            if (!path || read_text(*path) != content) failed[who] = true;
            if (path) placed[who].push_back(*path);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_FALSE(failed[0]);
    EXPECT_FALSE(failed[1]);

    std::set<fs::path> distinct(placed[0].begin(), placed[0].end());
    distinct.insert(placed[1].begin(), placed[1].end());
    // 150 rounds by two writers must give 300 distinct paths, meaning no two writes ended at one
    // name.
    EXPECT_EQ(distinct.size(), 2u * kRounds);
    // Every file still holds what its writer wrote, and nothing is left over.
    for (int who = 0; who < 2; ++who) {
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(read_text(placed[who][round]),
                      fmt::format("writer {} round {} {}", who, round, std::string(4096, 'a' + who)));
        }
    }
    // Exactly 300 entries means no temporary sibling was left over.
    EXPECT_EQ(names_in(dir.path()).size(), 2u * kRounds);
}

// Without RENAME_NOREPLACE the file is linked under its name and unlinked
// under the temporary one; when that unlink fails, the link goes again, so
// no file ever stands under two names.
TEST(WriteAtomicNew, ALinkThatCannotDropItsTemporaryNameIsUndone) {
    TempDir dir;
    const fs::path& d = dir.path();
    test::FaultHook hook([&](test::Call call, const fs::path& path) {
        // Failing RENAME_NOREPLACE with EINVAL forces the link-and-unlink fallback. Failing the
        // unlink of the temporary name then forces the undo.
        if (call == test::Call::RenameNoReplace) return EINVAL;
        if (call == test::Call::Unlink && path.filename() == "a.txt.ferrowin-tmp") return EACCES;
        return 0;
    });
    const auto written = write_atomic_new(d, "a.txt", bytes_of("text"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), std::system_category().message(EACCES));
    // Only the temporary file remains: the link under a.txt was removed again, and the EACCES from
    // the unlink is what is reported.
    EXPECT_EQ(names_in(d), std::vector<std::string>{"a.txt.ferrowin-tmp"});
}

TEST(WriteAtomicNew, WithoutNoReplaceRenameTheLinkPlacesTheFile) {
    TempDir dir;
    const fs::path& d = dir.path();
    write_text(d / "a.txt", "taken");
    test::FaultHook hook(
        [](test::Call call, const fs::path&) { return call == test::Call::RenameNoReplace ? EINVAL : 0; });
    const auto written = write_atomic_new(d, "a.txt", bytes_of("text"));
    ASSERT_TRUE(written) << written.error().full();
    EXPECT_EQ(*written, d / "a-1.txt");
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a-1.txt", "a.txt"}));
    EXPECT_EQ(read_text(d / "a-1.txt"), "text");
}

TEST(MoveToReservedFolder, RenamesUnderAFreeName) {
    TempDir dir;
    const fs::path watch = dir.path();
    write_text(watch / "photo.jpg", "first");
    // The reserved folder is created under the watch folder when needed, and the file is moved in
    // under its own name.
    const auto first = move_to_reserved_folder(watch, "_ferrowin_failed", watch / "photo.jpg");
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(*first, watch / "_ferrowin_failed" / "photo.jpg");

    write_text(watch / "photo.jpg", "second");
    const auto second = move_to_reserved_folder(watch, "_ferrowin_failed", watch / "photo.jpg");
    ASSERT_TRUE(second);
    // The second move finds photo.jpg taken and numbers the file, leaving both moved files intact.
    EXPECT_EQ(*second, watch / "_ferrowin_failed" / "photo-1.jpg");
    EXPECT_EQ(read_text(*first), "first");
    EXPECT_EQ(read_text(*second), "second");
    EXPECT_FALSE(fs::exists(watch / "photo.jpg"));
}

TEST(MoveToReservedFolder, CopiesAndDeletesWhenTheRenameFails) {
    // A reserved folder on another filesystem makes the rename fail (EXDEV).
    TempDir dir;
    std::string pattern = "/dev/shm/file_ops_test_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = pattern;
    struct stat a {
    }, b{};
    // An equal st_dev means the same filesystem, where the rename would succeed and the copy path
    // would never run.
    if (::stat(other.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        fs::remove_all(other);
        GTEST_SKIP() << "no second filesystem";
    }
    // The reserved folder is a symlink into the other filesystem, so a move into it crosses
    // devices.
    fs::create_symlink(other, dir.path() / "_originals");
    write_text(other / "photo.jpg", "taken");
    write_text(dir.path() / "photo.jpg", "source");

    const auto moved = move_to_reserved_folder(dir.path(), "_originals", dir.path() / "photo.jpg");
    ASSERT_TRUE(moved) << moved.error().full();
    // The copy also avoids the taken name, and the source is gone after the copy.
    EXPECT_EQ(*moved, dir.path() / "_originals" / "photo-1.jpg");
    EXPECT_EQ(read_text(other / "photo-1.jpg"), "source");
    EXPECT_EQ(read_text(other / "photo.jpg"), "taken");
    EXPECT_FALSE(fs::exists(dir.path() / "photo.jpg"));
    fs::remove_all(other);
}

TEST(MoveToReservedFolder, ReportsTheFolderAndTheCopy) {
    TempDir dir;
    write_text(dir.path() / "blocker", "a file where the folder should be");
    // The watch path is a regular file, so creating the reserved folder under it fails. The
    // message names the folder path and keeps the system error as its cause.
    const auto no_folder = move_to_reserved_folder(dir.path() / "blocker", "_originals", dir.path() / "x.jpg");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message(),
              fmt::format("创建保留目录失败: {}", (dir.path() / "blocker" / "_originals").string()));
    EXPECT_TRUE(no_folder.error().has_cause());

    // A missing source is reported as a failed copy into the reserved folder, followed by ENOENT.
    const auto vanished = move_to_reserved_folder(dir.path(), "_originals", dir.path() / "gone.jpg");
    ASSERT_FALSE(vanished);
    EXPECT_EQ(fmt::format("{:#}", vanished.error()),
              fmt::format("复制到 {} 失败: {}", (dir.path() / "_originals").string(),
                          std::system_category().message(ENOENT)));
}

}  // namespace
}  // namespace ferrowin::core
