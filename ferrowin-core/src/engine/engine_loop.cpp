// The engine loop: ticks that hand settled files to the workers, reloads of
// the task table, and the stop.
#include <random>

#include "engine/engine_runtime.hpp"
#include "ferrowin/core/logging.hpp"

namespace ferrowin::core {
namespace {

using Clock = std::chrono::steady_clock;

enum class Source { Tick, Reload, Stop };

struct LoopState {
    std::optional<Clock::time_point> pending_reload;
};

// Serves a reload that has waited long enough; the error of a failed load
// ends the engine.
Status reload_check(EngineRuntime& engine, LoopState& state) {
    if (!state.pending_reload || Clock::now() - *state.pending_reload < kReloadDelay) return {};
    write_log(LogLevel::Info, "任务表已热重载");
    engine.table.watchers.clear();
    engine.table.tasks.clear();
    auto table = TRY(load_task_table(engine.task_table_sources()));
    engine.table = std::move(table);
    state.pending_reload.reset();
    return {};
}

Status on_tick(EngineRuntime& engine, LoopState& state) {
    if (engine.paused && engine.paused->load(std::memory_order_relaxed)) return {};
    for (auto& job : take_settled_files(*engine.pending)) {
        // Fails only once no worker is left to take it.
        (void)engine.jobs->try_send(std::move(job));
    }
    return reload_check(engine, state);
}

void advance_ticker(EngineRuntime& engine, Clock::time_point now) {
    engine.next_tick += kTickInterval;
    // A late loop does not owe the ticks it missed.
    if (engine.next_tick <= now) engine.next_tick = now + kTickInterval;
}

// Removes the waker from the channels again, whatever way the loop ends.
class WakerRegistration {
public:
    WakerRegistration(std::shared_ptr<Waker> waker, StopChannel& stop, ReloadChannel& reload)
        : waker_(std::move(waker)), stop_(stop), reload_(reload) {
        stop_.add_waker(waker_);
        reload_.add_waker(waker_);
    }
    ~WakerRegistration() {
        stop_.remove_waker(waker_);
        reload_.remove_waker(waker_);
    }
    WakerRegistration(const WakerRegistration&) = delete;
    WakerRegistration& operator=(const WakerRegistration&) = delete;

private:
    std::shared_ptr<Waker> waker_;
    StopChannel& stop_;
    ReloadChannel& reload_;
};

}  // namespace

Status run_engine_loop(EngineRuntime& engine) {
    auto waker = std::make_shared<Waker>();
    // Keeps the channels alive past the teardown that drops the engine's references.
    const auto stop = engine.stop;
    const auto reload = engine.reload;
    WakerRegistration registration(waker, *stop, *reload);
    std::minstd_rand random(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
    LoopState state;

    for (;;) {
        const std::uint64_t seen = waker->generation();
        const auto now = Clock::now();
        Source ready[3];
        std::size_t count = 0;
        if (now >= engine.next_tick) ready[count++] = Source::Tick;
        if (reload->ready()) ready[count++] = Source::Reload;
        if (stop->ready()) ready[count++] = Source::Stop;
        if (count == 0) {
            waker->wait_until(seen, engine.next_tick);
            continue;
        }
        // Like a select over channels: no source can starve the others.
        const Source chosen = ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random)];
        Status step;
        switch (chosen) {
            case Source::Tick:
                advance_ticker(engine, now);
                step = on_tick(engine, state);
                break;
            case Source::Reload:
                (void)reload->try_recv();
                if (!state.pending_reload) state.pending_reload = Clock::now();
                step = reload_check(engine, state);
                break;
            case Source::Stop:
                write_log(LogLevel::Info, "退出信号，引擎停止");
                engine.tear_down();
                return {};
        }
        if (!step) {
            engine.tear_down();
            return step;
        }
    }
}

}  // namespace ferrowin::core
