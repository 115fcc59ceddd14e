// Other programs and forked bodies as children of the test, with their output
// in files and every wait bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ferrowin/testing/files.hpp"
#include "ferrowin/testing/polling.hpp"

extern char** environ;

namespace ferrowin::test {

// This process's environment as "NAME=value" entries.
inline std::vector<std::string> current_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is looked up in PATH when it holds no '/'
    std::vector<std::string> env = current_environment();
    fs::path out;               // standard output, truncated
    fs::path err;               // standard error; empty: into `out` as well
    int stop_signal = SIGKILL;  // what ends a child still running when the object goes
};

// A started program, ended and reaped whatever way the test ends.
class ChildProcess {
public:
    explicit ChildProcess(SpawnOptions options) : out_(std::move(options.out)), err_(std::move(options.err)) {
        std::vector<char*> argv;
        for (auto& arg : options.argv) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : options.env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        stop_signal_ = options.stop_signal;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err_.empty()) {
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        spawn_error_ =
            argv[0] == nullptr ? EINVAL : ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        if (spawn_error_ != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~ChildProcess() {
        if (!started() || status_) return;
        signal(stop_signal_);
        if (!wait_for_exit(10s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    int spawn_error() const { return spawn_error_; }  // posix_spawn's answer: 0 or an errno value
    pid_t pid() const { return pid_; }
    void signal(int number) const {
        if (started()) ::kill(pid_, number);
    }

    // The exit status, or -1 after a signal; nothing when it never started or
    // still runs at the deadline.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 20s) {
        if (status_ || !started()) return status_;
        eventually(
            [&] {
                int raw = 0;
                const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
                if (done == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                return done == pid_ || (done < 0 && errno != EINTR);
            },
            limit);
        return status_;
    }

    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_.empty() ? out_ : err_); }

private:
    fs::path out_;
    fs::path err_;
    int stop_signal_ = SIGKILL;
    int spawn_error_ = 0;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Runs `body` in a forked child and answers its exit code (128 + the signal
// when one ended it); a child still running at the deadline is killed.
inline int run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit = 60s) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ferrowin::test
