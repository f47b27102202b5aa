#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace zelk::app::testing {

/// Child processes of the test, each killed and reaped at the end.
class ChildProcesses {
public:
    ChildProcesses() = default;
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    ~ChildProcesses() {
        // A child already reaped is not signalled: its pid may belong to another process by now.
        for (const auto& [pid, status] : children_) {
            if (status != -1) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    /// Starts `arguments` (the first an absolute path) and waits until it runs its own executable.
    pid_t spawn(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        children_[pid] = -1;
        // Running once its executable shows; before that it is still this test's copy.
        EXPECT_TRUE(testsupport::eventually([&] {
            std::error_code error;
            return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) ==
                   std::filesystem::canonical(argv[0]);
        }));
        return pid;
    }
    /// The child's end: its status once it has ended, else -1; reaped once.
    int reap(pid_t pid) {
        auto& status = children_[pid];
        if (status == -1 && ::waitpid(pid, &status, WNOHANG) != pid) status = -1;
        return status;
    }
    bool killedBySigkill(pid_t pid) {
        return testsupport::eventually([&] {
            const int status = reap(pid);
            return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        });
    }
    bool running(pid_t pid) { return reap(pid) == -1 && ::kill(pid, 0) == 0; }

private:
    std::map<pid_t, int> children_;
};

}  // namespace zelk::app::testing
