/*
 * Runs update checks and downloads on a one-thread lane and hands results back through the lane's
 * post function. check keeps the last offer; start_download needs that offer and the program path,
 * starts one numbered run and answers with its id. The page then polls next_events with that id:
 * deliver queues progress events, end marks the run finished, and answer_waiting sends what is
 * queued to the one waiting reply and drops the run after its last answer.
 */
#include "shell/update_bridge.hpp"

#include <fmt/format.h>

#include "update/update_settings.hpp"

namespace ferrowin::app::shell {

namespace {

// One thread: the page checks and downloads one at a time, and a check never
// has to overtake a download.
constexpr std::size_t kUpdateThreads = 1;

}  // namespace

UpdateBridge::UpdateBridge(Result<std::filesystem::path> program, commands::AsyncLane::Post post)
    : program_(std::move(program)), lane_(kUpdateThreads, std::move(post)) {}

void UpdateBridge::check(Reply reply) {
    lane_.submit([this, reply = std::move(reply)]() mutable {
        auto checked = update::check_for_update(update::update_settings(), update::program_version());
        lane_.post([this, reply = std::move(reply), checked = std::move(checked)]() mutable {
            if (!checked) {
                reply(std::unexpected(checked.error().full()));
                return;
            }
            offer_ = std::move(*checked);
            reply(commands::Json(update::update_offer_json(offer_)));
        });
    });
}

void UpdateBridge::start_download(Reply reply) {
    // A run is busy until its end has been posted; an ended run whose final answer is still unsent
    // does not block a new download and is replaced.
    if (run_ && !run_->ended) {
        reply(std::unexpected(std::string("更新正在下载中")));
        return;
    }
    if (!offer_) {
        reply(std::unexpected(std::string("没有可安装的更新，请先检查更新")));
        return;
    }
    if (!program_) {
        reply(std::unexpected(program_.error().full()));
        return;
    }
    // Each run gets a fresh id, so events and ends posted by a replaced run are dropped by the id
    // checks in deliver and end.
    const std::uint64_t id = next_id_++;
    run_.emplace();
    run_->id = id;
    lane_.submit([this, id, offer = *offer_, program = *program_] {
        const Status installed =
            update::download_and_install(offer, program, [this, id](const update::DownloadEvent& e) {
                lane_.post([this, id, event = commands::Json(update::download_event_json(e))]() mutable {
                    deliver(id, std::move(event));
                });
            });
        std::optional<std::string> error;
        if (!installed) error = installed.error().full();
        lane_.post([this, id, error = std::move(error)]() mutable { end(id, std::move(error)); });
    });
    reply(commands::Json{{"download", id}});
}

void UpdateBridge::next_events(std::uint64_t download, Reply reply) {
    if (!run_ || run_->id != download) {
        reply(std::unexpected(fmt::format("没有编号为 {} 的下载", download)));
        return;
    }
    if (run_->waiting) {
        reply(std::unexpected(std::string("已有一个请求在等待下载进度")));
        return;
    }
    run_->waiting = std::move(reply);
    if (!run_->events.empty() || run_->ended) answer_waiting();
}

void UpdateBridge::deliver(std::uint64_t id, commands::Json event) {
    if (!run_ || run_->id != id) return;
    run_->events.push_back(std::move(event));
    answer_waiting();
}

void UpdateBridge::end(std::uint64_t id, std::optional<std::string> error) {
    if (!run_ || run_->id != id) return;
    run_->ended = true;
    run_->error = std::move(error);
    answer_waiting();
}

void UpdateBridge::answer_waiting() {
    if (!run_->waiting) return;
    // Queued events are sent and the queue reset; two queued events and an ended run without error
    // give {"events":[e1,e2],"installed":true}, after which the run is gone and next_events for
    // its id fails.
    commands::Json answer{{"events", std::exchange(run_->events, commands::Json::array())}};
    const bool last = run_->ended;
    if (last) {
        if (run_->error) {
            answer["error"] = *run_->error;
        } else {
            answer["installed"] = true;
        }
    }
    Reply reply = std::exchange(run_->waiting, nullptr);
    if (last) run_.reset();
    reply(std::move(answer));
}

}  // namespace ferrowin::app::shell
