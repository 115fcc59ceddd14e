// Runs the `ferrowin` executable as a child process with its own data folder,
// its output in files, and lets the test signal it and wait with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ferrowin/testing/child_process.hpp"
#include "ferrowin/testing/files.hpp"

namespace ferrowin::test {

class CliProcess : public ChildProcess {
public:
    // Environment: this process's, without FERRO_WIN_*, plus the given entries.
    CliProcess(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output_dir)
        : ChildProcess(options(std::move(args), env, output_dir)) {}

private:
    static SpawnOptions options(std::vector<std::string> args, const std::vector<std::string>& env,
                                const fs::path& output_dir) {
        SpawnOptions options;
        args.insert(args.begin(), FERROWIN_CLI);
        options.argv = std::move(args);
        std::erase_if(options.env, [](const std::string& entry) { return entry.starts_with("FERRO_WIN_"); });
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.out = output_dir / ("stdout-" + std::to_string(counter_));
        options.err = output_dir / ("stderr-" + std::to_string(counter_));
        ++counter_;
        return options;
    }

    static inline int counter_ = 0;
};

// What one finished run printed and how it ended; no status when it never
// started (a test failure of its own) or did not end within the deadline.
struct CliRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

inline CliRun run_cli(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output_dir) {
    CliProcess process(std::move(args), env, output_dir);
    if (!process.started()) {
        ADD_FAILURE() << "cannot start " << FERROWIN_CLI << ": " << std::strerror(process.spawn_error());
        return {};
    }
    const std::optional<int> status = process.wait_for_exit();
    return {status, process.out(), process.err()};
}

}  // namespace ferrowin::test
