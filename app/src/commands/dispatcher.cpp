/*
 * Maps each command name of the page to a row holding its lane and a runner that extracts typed
 * arguments from the call's JSON and then calls the body. The table is built once, on first use,
 * and searched by a linear scan of names. dispatch_command runs calling-thread rows at once,
 * answering before it returns; asynchronous rows run on the AsyncLane, and their result is handed
 * back through post so that the reply runs on the main loop. The AI rows skip argument extraction
 * and receive the raw arguments together with the data folder.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "commands/ai_commands.hpp"
#include "commands/arguments.hpp"
#include "commands/dry_run.hpp"
#include "commands/engine_control.hpp"
#include "commands/history_log_commands.hpp"
#include "commands/migrate_legacy_tasks.hpp"
#include "commands/task_commands.hpp"
#include "ferrowin/core/task_store.hpp"

namespace ferrowin::app::commands {
namespace {

// Two lane threads: the AI commands are the only users, and one slow request
// should not hold up the other.
constexpr std::size_t kLaneThreads = 2;

// The lane decides only where a command runs; its answer is the same either way.
enum class Lane { CallingThread, Asynchronous };

using Runner = std::function<CommandResult(CommandContext&, const Json& args, std::string_view name)>;

struct CommandRow {
    std::string_view name;
    Lane lane;
    Runner run;
};

// Extracts the body's arguments in the row's order; the first failure
// answers and the body does not run.
template <class... A, std::size_t... I>
CommandResult call_body(CommandResult (*body)(CommandContext&, A...),
                        const std::array<std::string_view, sizeof...(A)>& keys, CommandContext& context,
                        const Json& args, std::string_view name, std::index_sequence<I...>) {
    // Each argument sits in an optional so that the tuple exists before any value is extracted,
    // even for types without a default constructor.
    std::tuple<std::optional<A>...> values;
    std::optional<std::string> error;
    // The fold below calls take for each index in order, and after one extraction fails the later
    // ones are skipped, so the error names the first bad key. Example: set_task_enabled with a
    // missing "name" reports "name" even when "enabled" is also wrong.
    [[maybe_unused]] auto take = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        if (error) return;
        using T = std::tuple_element_t<J, std::tuple<A...>>;
        auto value = extract(ArgumentSource{args, name, keys[J]}, std::type_identity<T>{});
        if (value) {
            std::get<J>(values).emplace(std::move(*value));
        } else {
            error = std::move(value.error());
        }
    };
    (take(std::integral_constant<std::size_t, I>{}), ...);
    if (error) return std::unexpected(std::move(*error));
    // Every optional is engaged here, because any failed extraction has already returned above.
    return body(context, std::move(*std::get<I>(values))...);
}

template <class... A, class... Keys>
CommandRow command(std::string_view name, Lane lane, CommandResult (*body)(CommandContext&, A...), Keys... keys) {
    // Keys pair with the body's parameters by position, so a row lists them in the body's
    // parameter order.
    static_assert(sizeof...(A) == sizeof...(Keys), "one key per argument");
    const std::array<std::string_view, sizeof...(A)> key_list{std::string_view(keys)...};
    // The body pointer and the key array are captured by value, so the row holds everything it
    // needs; `called` is the row's own name and appears in error texts.
    return {name, lane, [body, key_list](CommandContext& context, const Json& args, std::string_view called) {
                return call_body(body, key_list, context, args, called, std::index_sequence_for<A...>{});
            }};
}

template <class... A, class... Keys>
CommandRow sync(std::string_view name, CommandResult (*body)(CommandContext&, A...), Keys... keys) {
    return command(name, Lane::CallingThread, body, keys...);
}

template <class... A, class... Keys>
CommandRow async(std::string_view name, CommandResult (*body)(CommandContext&, A...), Keys... keys) {
    return command(name, Lane::Asynchronous, body, keys...);
}

// The AI commands take the call's arguments themselves, on the lane thread,
// and read the data folder afresh like every other command.
CommandRow with_data_dir(std::string_view name, Lane lane,
                         CommandResult (*body)(const std::filesystem::path& data_dir, const Json& args)) {
    // The data folder is looked up on each call rather than captured, like the commands that read
    // it afresh.
    return {name, lane,
            [body](CommandContext&, const Json& args, std::string_view) { return body(core::data_dir(), args); }};
}

CommandResult migrate_legacy_tasks_command(CommandContext&) {
    auto report = migrate_legacy_tasks();
    if (!report) return std::unexpected(report.error().full());
    return Json{{"migrated", report->migrated}, {"skipped", report->skipped}};
}

const std::vector<CommandRow>& command_table() {
    // A function-local static: built on the first call, with initialization that C++ makes
    // thread-safe.
    static const std::vector<CommandRow> table = {
        sync("get_status", get_status),
        sync("start_engine", start_engine),
        sync("stop_engine", stop_engine),
        sync("set_paused", set_paused, "paused"),
        sync("list_tasks", list_tasks),
        sync("create_task", create_task, "name", "watch", "output"),
        sync("remove_task", remove_task, "name"),
        sync("set_task_enabled", set_task_enabled, "name", "enabled"),
        sync("get_script", get_script, "name"),
        sync("save_script", save_script, "name", "source"),
        sync("get_ai_prompt", get_ai_prompt, "name"),
        sync("list_history", list_history, "limit", "task"),
        sync("get_logs", get_logs, "lines"),
        sync("migrate_legacy_tasks", migrate_legacy_tasks_command),
        sync("dry_run_script", dry_run_script, "name", "source"),
        with_data_dir("get_ai_settings", Lane::CallingThread,
                      [](const std::filesystem::path& data_dir, const Json&) { return get_ai_settings(data_dir); }),
        with_data_dir("save_ai_settings_cmd", Lane::CallingThread, save_ai_settings_cmd),
        with_data_dir("test_ai_connection", Lane::Asynchronous,
                      [](const std::filesystem::path& data_dir, const Json&) { return test_ai_connection(data_dir); }),
        with_data_dir("ai_generate_script", Lane::Asynchronous, ai_generate_script),
    };
    return table;
}

const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : command_table()) {
        // Names are compared exactly; with a duplicate name, only the first row would ever be
        // reached.
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace

Dispatcher::Dispatcher(CommandContext context, AsyncLane::Post post_to_main)
    : context_(std::move(context)), lane_(kLaneThreads, std::move(post_to_main)) {}

void Dispatcher::dispatch_command(std::string_view name, const Json& args, Reply reply) {
    const CommandRow* row = find_command(name);
    if (row == nullptr) {
        reply(std::unexpected(fmt::format("未知命令: {}", name)));
        return;
    }
    if (row->lane == Lane::CallingThread) {
        reply(row->run(context_, args, row->name));
        return;
    }
    // The lambda holds this and a pointer into the static table, which outlives it; lane_ is
    // declared after context_, so its threads are joined before context_ is destroyed. args is
    // copied because the caller's JSON may be gone by the time the lane runs.
    lane_.submit([this, row, args, reply = std::move(reply)]() mutable {
        CommandResult result = row->run(context_, args, row->name);
        // The result goes back through post so that reply is called only on the main loop, never
        // on a lane thread.
        lane_.post([reply = std::move(reply), result = std::move(result)]() mutable { reply(std::move(result)); });
    });
}

}  // namespace ferrowin::app::commands
