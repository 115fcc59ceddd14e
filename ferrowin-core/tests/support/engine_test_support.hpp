// Helpers for the tests that run the real engine: task folders, the corpus
// photos and files arriving in a watch folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/polling.hpp"
#include "ferrowin/testing/text.hpp"

namespace ferrowin::test {

struct TaskSpec {
    std::string name;
    fs::path watch;
    fs::path output;
    std::string script;
    bool enabled = true;
};

inline void write_task(const fs::path& data_dir, const TaskSpec& task) {
    const fs::path folder = data_dir / "tasks" / task.name;
    // Literal TOML strings: temporary paths hold no quote.
    write_text(folder / "task.toml", "watch = '" + task.watch.string() + "'\noutput = '" + task.output.string() +
                                         "'\nenabled = " + (task.enabled ? "true" : "false") + "\nnotify = false\n");
    write_text(folder / "script.lua", task.script);
}

inline const char* const kSaveScript = "function on_file(file)\n  return { { op = \"save\" } }\nend\n";
inline const char* const kWebpScript =
    "function on_file(file)\n  return { { op = \"convert\", format = \"webp\", quality = 60 } }\nend\n";

// A task sorted after every other, watching a folder that does not exist: its
// warning is the last line of every load of the task table, written once all
// other watches are in place. Answers the missing folder.
inline fs::path write_canary_task(const fs::path& data_dir, const fs::path& work) {
    const fs::path canary = work / "canary-missing";
    write_task(data_dir, {"zzzz-canary", canary, work / "canary-out", kSaveScript});
    return canary;
}

// How many loads of the task table a piece of the log shows.
inline std::size_t loads_in(std::string_view log, const fs::path& canary) {
    return count_of(log, "监听失败（目录不存在？）: " + canary.string());
}

inline fs::path corpus_photos() { return fs::path(FERROWIN_CORPUS_DIR) / "photos"; }

inline std::vector<fs::path> photo_files() {
    std::vector<fs::path> photos;
    for (const auto& entry : fs::directory_iterator(corpus_photos())) {
        if (entry.is_regular_file()) photos.push_back(entry.path());
    }
    std::sort(photos.begin(), photos.end());
    return photos;
}

// Copies through a hidden temporary name and renames into place, so that the
// engine sees the file arrive in one piece with a writable mode.
inline void copy_in(const fs::path& source, const fs::path& destination) {
    const fs::path temp = destination.parent_path() / fmt::format(".{}.part", destination.filename().string());
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing);
    fs::permissions(temp,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::rename(temp, destination);
}

inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace ferrowin::test
