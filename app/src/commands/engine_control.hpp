// The engine as the desktop program controls it: at most one engine thread,
// started and stopped by the page and the tray, and the status the page shows.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/command.hpp"

namespace ferrowin::app::commands {

// A mutex around the handle of the engine this process started. Empty before
// the first start and after every stop.
class EngineState {
public:
    EngineState();
    ~EngineState();  // stops a held engine
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // "running", or the one text of a failed start: the lock held by another
    // process, or the engine's own start-up error.
    std::expected<void, std::string> start_engine(const std::filesystem::path& config_path);
    // Sends the stop signal and waits for the engine thread; nothing without an engine.
    void stop_engine();
    void set_paused(bool paused);
    bool is_paused();
    // Flips the running engine's paused flag and answers the new value; false
    // without an engine.
    bool toggle_paused();
    // "running", "stopped" or "external" for the data folder.
    std::string engine_status(const std::filesystem::path& data_dir);

private:
    struct Handle;
    // Clears a handle whose engine ended by itself; the caller holds mutex_.
    void reap_ended_engine();

    std::mutex mutex_;
    std::unique_ptr<Handle> handle_;
};

CommandResult get_status(CommandContext& context);
CommandResult start_engine(CommandContext& context);
CommandResult stop_engine(CommandContext& context);
CommandResult set_paused(CommandContext& context, bool paused);

}  // namespace ferrowin::app::commands
