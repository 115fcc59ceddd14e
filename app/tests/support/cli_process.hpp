// Runs the `ferrowin` executable as a child process with its own data folder,
// its output in files, and lets the test signal it and wait with a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../ferrowin-core/tests/support/engine_test_support.hpp"

extern char** environ;

namespace ferrowin::test {

class CliProcess {
public:
    // Environment: this process's, without FERRO_WIN_*, plus the given entries.
    CliProcess(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output_dir)
        : out_(output_dir / ("stdout-" + std::to_string(counter_))),
          err_(output_dir / ("stderr-" + std::to_string(counter_))) {
        ++counter_;
        std::vector<std::string> env_texts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "FERRO_WIN_", 10) != 0) env_texts.emplace_back(*entry);
        }
        env_texts.insert(env_texts.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& text : env_texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), FERROWIN_CLI);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, FERROWIN_CLI, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~CliProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(10s);
        }
    }

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }

    // The exit status, or -1 after a signal; nothing when still running at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 20s) {
        if (status_) return status_;
        eventually(
            [&] {
                int raw = 0;
                const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
                if (done == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return done == pid_ || done < 0;
            },
            limit);
        return status_;
    }

    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

private:
    static inline int counter_ = 0;
    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace ferrowin::test
