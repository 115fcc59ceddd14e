// Runs the `ferrowin` executable as a child process with its own data folder,
// its output in files, and lets the test signal it and wait with a deadline.
#pragma once

#include <filesystem>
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

}  // namespace ferrowin::test
