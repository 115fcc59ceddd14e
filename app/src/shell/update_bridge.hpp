// The updater as the page sees it: the check, and the download-and-install
// whose progress events the page collects by asking for them. Plain C++ over
// JSON like the commands: the network work runs on a thread of its own, and
// every answer and every state change happens on the thread that calls in
// (the shell's main loop), through `post`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/async_lane.hpp"
#include "commands/command.hpp"
#include "ferrowin/error.hpp"
#include "update/updater.hpp"

namespace ferrowin::app::shell {

class UpdateBridge {
public:
    using Reply = std::function<void(commands::CommandResult)>;

    // `program` is the file an installed update replaces, taken once at
    // start-up (afterwards the process's own link names the replaced file).
    UpdateBridge(Result<std::filesystem::path> program, commands::AsyncLane::Post post);

    // Answers null or {version, notes, date}, and keeps the offer for
    // start_download; or the check's error text.
    void check(Reply reply);
    // Starts installing the last offer and answers {"download": id} at once.
    void start_download(Reply reply);
    // Answers {"events": [...]} with the events since the last call, waiting
    // for one when there is none yet; the last answer adds "installed": true
    // or "error": text. Events come in the order the download made them.
    void next_events(std::uint64_t download, Reply reply);

private:
    struct Run {
        std::uint64_t id = 0;
        commands::Json events = commands::Json::array();
        bool ended = false;
        std::optional<std::string> error;
        Reply waiting;
    };
    void deliver(std::uint64_t id, commands::Json event);
    void end(std::uint64_t id, std::optional<std::string> error);
    void answer_waiting();

    Result<std::filesystem::path> program_;
    std::optional<update::UpdateOffer> offer_;
    std::optional<Run> run_;
    std::uint64_t next_id_ = 1;
    commands::AsyncLane lane_;  // last: joined before the state it posts to goes
};

}  // namespace ferrowin::app::shell
