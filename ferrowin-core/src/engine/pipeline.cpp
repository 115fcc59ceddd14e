/*
 * Runs the operations a task's script chose for one file, on disk, one after another. BufferState
 * follows the file the next operation reads; it starts at the source, and convert and save each
 * write a new file and move it on. Every written file is added to WrittenFiles, which registers it
 * as an intermediate of a running job until the object is destroyed. On failure, this run's files
 * inside the watch folder are removed. On success, the source moves into the originals folder when
 * the result is another file.
 */
#include "engine/pipeline.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "engine/paths.hpp"
#include "engine/running_jobs.hpp"
#include "ferrowin/core/file_ops.hpp"
#include "ferrowin/core/logging.hpp"
#include "ferrowin/core/text_file.hpp"
#include "ferrowin/imaging/decode.hpp"
#include "ferrowin/imaging/encode.hpp"
#include "ferrowin/imaging/probe.hpp"
#include "ferrowin/unicode.hpp"
#include "platform/file_system.hpp"

namespace ferrowin::core {
namespace fs = std::filesystem;

namespace {

// result_bytes starts as the source's size and stays there unless a convert or save sets it.
struct BufferState {
    // It starts at the source and moves to the newest written file after each convert or save.
    fs::path current;    // the file the next operation reads
    // While it is set, the next operation leaves this file on disk instead of deleting it as a
    // stale buffer.
    bool saved = false;  // the current buffer is a save's output
    std::optional<std::string> warning;
    std::uint64_t result_bytes = 0;
};

// Splits on either separator and keeps empty pieces: "a//b/" gives "a", "", "b", "", and "" gives
// one empty piece.
std::vector<std::string_view> split_dir(std::string_view dir) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = dir.find_first_of("/\\", start);
        pieces.push_back(dir.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool is_drive_prefixed(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

// The second character, not the second byte: "中:x" names a drive too.
bool second_character_is_colon(std::string_view text) {
    const std::size_t first = first_character_length(text);
    return first < text.size() && text[first] == ':';
}

// Whether the unlink succeeds is ignored.
void remove_quietly(const fs::path& path) { (void)platform::unlink_file(path); }

// The convert's target: the current buffer with its extension replaced by the
// format's ("photo.jpg" -> "photo.webp", ".cfg" -> ".cfg.webp").
fs::path target_beside(const fs::path& current, std::string_view extension) {
    const NameParts parts = split_file_name(file_name_of(current).value_or(std::string()));
    return current.parent_path() / (parts.stem + "." + std::string(extension));
}

// The buffer is probed, decoded with its orientation and re-encoded. A warning replaces the stored
// one only when the encoder returns one, so an earlier convert's warning survives a later convert
// that has none.
Status run_convert(const Convert& convert, BufferState& state, const fs::path& source, WrittenFiles& written) {
    auto info = imaging::probe_image(state.current);
    if (!info) return fail(std::move(info.error()).context("读取图片元数据失败"));
    auto image = TRY(imaging::decode_image(state.current, info->orientation));
    auto encoded = TRY(imaging::encode_image(image, convert.format, convert.quality, convert.max_kb));
    if (encoded.warning) state.warning = encoded.warning;

    // Taken before state changes, because the removal below must know whether the old buffer was
    // the source.
    const bool current_is_source = same_components(state.current, source);
    const fs::path target = target_beside(state.current, imaging::format_name(convert.format));
    fs::path placed;
    // Placement has three cases: rewrite this job's earlier file for the same target, take a free
    // name when the target is the source itself, or take a free name when anything else already
    // sits at the target.
    if (const fs::path* earlier = written.placed_for(target)) {
        // An earlier run of this job, or an earlier convert of this run, put
        // it there, under this name or a free one: it replaces its own file.
        TRY(write_atomic(*earlier, encoded.bytes));
        placed = *earlier;
    } else if (same_path(target, state.current) && current_is_source) {
        // The encoded file would replace the source: it takes a free name
        // beside it instead.
        if (state.current.empty() || state.current == state.current.root_path()) return fail("无父目录");
        const auto name = file_name_of(state.current);
        if (!name) return fail("无文件名");
        placed = TRY(write_atomic_new(state.current.parent_path(), *name, encoded.bytes));
    } else {
        // Never replace a file this job did not write (a photo.webp lying
        // beside photo.jpg is the user's): a taken name moves on to a free one.
        placed =
            TRY(write_atomic_new(target.parent_path(), file_name_of(target).value_or(std::string()), encoded.bytes));
    }
    // Keyed by the intended target, so a retry converting to the same name finds this file through
    // placed_for.
    written.add(target, placed);

    // Example: photo.jpg converts to photo.webp, then to photo.avif; photo.webp is then deleted,
    // since it is neither the source nor a save's output.
    if (!same_components(state.current, placed) && !current_is_source && !state.saved) remove_quietly(state.current);
    state.current = std::move(placed);
    state.saved = false;
    state.result_bytes = encoded.bytes.size();
    return {};
}

// The stem of the saved file's name; the name's own extension never counts.
Result<std::string> save_stem(const Save& save, const fs::path& current) {
    // Without save.name the stem comes from the current buffer; with one, its extension is dropped
    // ("out.png" gives "out") and the buffer's extension is used instead.
    if (!save.name) {
        const auto name = file_name_of(current);
        if (!name) return fail("缓冲缺少文件名");
        return split_file_name(*name).stem;
    }
    const std::string& name = *save.name;
    if (name.empty() || name == "." || name == "..") {
        return fail(fmt::format("save.name 非法（不得为空、\".\" 或 \"..\"）: \"{}\"", name));
    }
    if (holds_nul(name)) return fail(fmt::format("save.name 不得含 NUL 字符: \"{}\"", with_visible_nul(name)));
    // Separators and a leading ASCII drive such as "C:x" are refused, so the name cannot leave the
    // chosen folder.
    if (name.find_first_of("/\\") != std::string::npos || is_drive_prefixed(name)) {
        return fail(fmt::format("save.name 非法（不得含路径分隔符或相对上溯）: \"{}\"", name));
    }
    std::string stem = split_file_name(name).stem;
    if (stem.empty()) return fail(fmt::format("save.name 主名为空: \"{}\"", name));
    return stem;
}

// The folder is task.output, extended by save.dir once that passes the checks. The folder is
// created even when save.dir is absent, and a folder that already exists is no error.
Result<fs::path> save_folder(const Save& save, const Task& task) {
    fs::path folder = task.output;
    if (save.dir && !save.dir->empty()) {
        const std::string& dir = *save.dir;
        if (holds_nul(dir)) return fail(fmt::format("save.dir 不得含 NUL 字符: \"{}\"", with_visible_nul(dir)));
        // The leading-separator and colon checks catch Windows absolute forms that
        // fs::path::is_absolute does not count as absolute on POSIX.
        if (dir.front() == '/' || dir.front() == '\\' || second_character_is_colon(dir) ||
            fs::path(dir).is_absolute()) {
            return fail(fmt::format("save.dir 必须是相对路径，得到绝对路径 \"{}\"", dir));
        }
        const auto pieces = split_dir(dir);
        // ".." is refused as any piece, not only a leading one: "a/../b" fails.
        if (std::ranges::find(pieces, "..") != pieces.end()) {
            return fail(fmt::format("save.dir 不得包含 \"..\": \"{}\"", dir));
        }
        for (const auto piece : pieces) {
            // Reserved names are refused at any depth of save.dir, not only directly under the
            // output folder.
            if (piece == kOriginalsFolder || piece == kFailedFolder) {
                return fail(fmt::format("save.dir 不得进入保留目录 \"{}\": \"{}\"", piece, dir));
            }
        }
        // Both separators separate here too, so a script written with
        // backslashes makes the same folders everywhere.
        for (const auto piece : pieces) {
            // Empty pieces from doubled or trailing separators are skipped, so "a//b/" gives
            // output/a/b.
            if (!piece.empty()) folder /= std::string(piece);
        }
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error(fmt::format("创建输出目录失败: {}", path_text(folder)), Error::from_os(ec)));
    return folder;
}

Status run_save(const Save& save, BufferState& state, const Task& task, const fs::path& source, WrittenFiles& written) {
    auto folder = TRY(save_folder(save, task));
    auto stem = TRY(save_stem(save, state.current));
    const auto current_name = file_name_of(state.current);
    if (!current_name) return fail("缓冲缺少文件名");
    const auto extension = split_file_name(*current_name).extension;
    if (!extension) return fail("当前缓冲无扩展名，无法确定输出文件名");

    // Example: buffer photo.webp with save.name "out.png" gives out.webp.
    const std::string file_name = stem + "." + *extension;
    fs::path output = folder / file_name;
    // When the output would be the current buffer itself, nothing is copied and the buffer counts
    // as the saved file.
    if (!same_path(output, state.current)) {
        auto bytes = read_whole_file(state.current);
        if (!bytes) {
            return fail(Error(fmt::format("读取当前缓冲失败: {}", path_text(state.current)), std::move(bytes.error())));
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
        // write_atomic_new may land on a free name when file_name is taken; placed is the path
        // actually used.
        auto placed = TRY(write_atomic_new(folder, file_name, std::span(data, bytes->size())));
        // Both intended and placed are the landing path.
        written.add(placed, placed);
        output = std::move(placed);
    } else {
        output = state.current;
    }

    std::error_code ec;
    // If the size cannot be read, result_bytes keeps its earlier value.
    if (const auto size = fs::file_size(output, ec); !ec) state.result_bytes = size;
    // The old buffer is deleted only when it is an intermediate: not the source, not an earlier
    // save's output, and not the file just saved.
    if (!same_components(state.current, source) && !state.saved && !same_components(state.current, output)) {
        remove_quietly(state.current);
    }
    state.current = std::move(output);
    state.saved = true;
    return {};
}

// A failed run takes back what it left in the watch folder, so that nothing
// of it comes back as an arrival; the source and the output folder's files
// stay.
void remove_intermediates(const Task& task, const fs::path& source, const WrittenFiles& written, std::size_t from) {
    for (std::size_t i = from; i < written.size(); ++i) {
        const fs::path& path = written.placed(i);
        // Files outside the watch folder and files inside the output folder are kept, and so is
        // the source.
        if (same_components(path, source) || !starts_with_components(path, task.watch) ||
            starts_with_components(path, task.output)) {
            continue;
        }
        remove_quietly(path);
    }
}

// Overload set built from the lambdas, so std::visit picks the runner by the operation's type.
template <class... Runner>
struct Runners : Runner... {
    using Runner::operator()...;
};

}  // namespace

// Drops this object's own registrations before taking the other's list; the other is left empty,
// so its destructor drops nothing.
WrittenFiles& WrittenFiles::operator=(WrittenFiles&& other) noexcept {
    if (this != &other) {
        drop_all();
        files_ = std::exchange(other.files_, {});
    }
    return *this;
}

// Only unregisters the paths from the running-jobs registry; the files stay on disk.
WrittenFiles::~WrittenFiles() { drop_all(); }

void WrittenFiles::drop_all() {
    for (const Entry& entry : files_) drop_intermediate(entry.placed);
    files_.clear();
}

void WrittenFiles::add(fs::path intended, fs::path placed) {
    // Registered before it is stored, so the engine ignores the file from this point on.
    register_intermediate(placed);
    files_.push_back({std::move(intended), std::move(placed)});
}

// Returns the first entry whose intended path equals the given one by components. The pointer
// points into files_ and is invalidated by a later add.
const fs::path* WrittenFiles::placed_for(const fs::path& intended) const {
    const auto found =
        std::ranges::find_if(files_, [&](const Entry& entry) { return same_components(entry.intended, intended); });
    return found == files_.end() ? nullptr : &found->placed;
}

Result<PipelineResult> run_operations(const Task& task, std::vector<Operation> operations, const fs::path& source,
                                      std::uint64_t orig_bytes, WrittenFiles& written) {
    // A list of converts only, or an empty list, gets a default Save at the end, so the result
    // reaches the output folder: [convert webp] becomes [convert webp, save].
    if (std::ranges::all_of(operations, [](const Operation& op) { return std::holds_alternative<Convert>(op); })) {
        operations.emplace_back(Save{});
    }
    BufferState state{source, false, std::nullopt, orig_bytes};
    // Entries before this index belong to earlier runs of the same job and are left alone on
    // failure.
    const std::size_t written_before = written.size();
    for (const Operation& operation : operations) {
        // One runner per kind of operation; a kind without one does not build.
        const Status status =
            std::visit(Runners{[&](const Convert& op) { return run_convert(op, state, source, written); },
                               [&](const Save& op) { return run_save(op, state, task, source, written); }},
                       operation);
        // The first failing operation stops the run; earlier outputs are taken back and the source
        // is not archived.
        if (!status) {
            remove_intermediates(task, source, written, written_before);
            return fail(status.error());
        }
    }

    // When the run ends on the source, the source stays in place. Example: the output folder is
    // the watch folder and the save has no name, so the save's target is the source itself.
    if (!same_components(state.current, source)) {
        auto archived = move_to_reserved_folder(task.watch, kOriginalsFolder, source);
        if (archived) {
            write_log(LogLevel::Info, fmt::format("原图归档: {}", path_text(*archived)));
        } else {
            // A failed archive is only logged; the run still counts as a success.
            write_log(LogLevel::Error, fmt::format("原图归档失败（{} 留在原位，可能被重复处理）: {:#}",
                                                   path_text(source), archived.error()));
        }
    }
    return PipelineResult{source, std::move(state.current), std::move(state.warning), state.result_bytes};
}

// The script runs against the file's info; an empty answer returns no result and writes nothing.
Result<std::optional<PipelineResult>> transcode_and_save(const Task& task, std::string_view script,
                                                         const FileInfo& file, const fs::path& source,
                                                         std::uint64_t orig_bytes, WrittenFiles& written) {
    auto operations = TRY(run_on_file(script, file));
    if (operations.empty()) return std::optional<PipelineResult>();
    auto result = TRY(run_operations(task, std::move(operations), source, orig_bytes, written));
    return std::optional<PipelineResult>(std::move(result));
}

}  // namespace ferrowin::core
