// What the stress tests share: worker processes, and the figures they report.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Prints a figure of the run ("figure: name = value") and records it in the test's XML.
inline void figure(const std::string &name, const std::string &value) {
    std::cout << "figure: " << name << " = " << value << std::endl;
    ::testing::Test::RecordProperty(name, value);
}

// Runs `body(index)` in `count` forked processes at once (each its own connection); the
// parent runs `after_fork` once all are started. Returns the sum of what the bodies
// returned (their failure counts), or a large number when a worker died.
inline int run_workers(
    int count, const std::function<int(int)> &body,
    const std::function<void()> &after_fork = [] {}) {
    std::vector<pid_t> pids;
    for (int w = 0; w < count; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            int failures = body(w);
            _exit(failures > 250 ? 250 : failures);
        }
        pids.push_back(pid);
    }
    after_fork();
    int total = 0;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        total += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }
    return total;
}
