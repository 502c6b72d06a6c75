// Running outside programs: fork, execv, wait. The one place that starts programs, so
// that every caller gets the same handling of SIGCHLD, descriptors and limits.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/navocore.h"

namespace {

constexpr int kMaxExecArgs = 4;
constexpr long kPollNanos = 10 * 1000 * 1000;

using torvale::platform::Fd;
using torvale::platform::RunEnd;
using torvale::platform::RunLimits;

// What system(3) does around fork and wait, so that the caller's SIGCHLD setup never
// breaks the wait: SIGCHLD is blocked (a reaping handler cannot take our child), and an
// ignored disposition or SA_NOCLDWAIT (under which the kernel reaps children itself) is
// put back to the default until the child has been waited for.
class ChildSignals {
  public:
    ChildSignals() noexcept {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &old_mask_);
        if (sigaction(SIGCHLD, nullptr, &old_action_) != 0)
            return;
        if (old_action_.sa_handler == SIG_IGN || (old_action_.sa_flags & SA_NOCLDWAIT) != 0) {
            struct sigaction waitable = old_action_;
            if (waitable.sa_handler == SIG_IGN)
                waitable.sa_handler = SIG_DFL;
            waitable.sa_flags &= ~SA_NOCLDWAIT;
            restore_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
        }
    }
    ~ChildSignals() {
        if (restore_)
            sigaction(SIGCHLD, &old_action_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    ChildSignals(const ChildSignals &) = delete;
    ChildSignals &operator=(const ChildSignals &) = delete;
    const sigset_t &old_mask() const { return old_mask_; }

  private:
    sigset_t old_mask_{};
    struct sigaction old_action_ {};
    bool restore_ = false;
};

// In the child: only async-signal-safe calls, since the parent may have threads. The
// program starts as from a fresh shell: SIGCHLD at its default, the caller's mask, the
// standard descriptors on /dev/null.
[[noreturn]] void exec_child(const char *program, const char *const argv[], int report_fd,
                             const sigset_t &mask, const RunLimits &limits) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO)
            ::close(null_fd);
    }
    signal(SIGCHLD, SIG_DFL);
    if (limits.dir_fd >= 0 && fchdir(limits.dir_fd) != 0)
        _exit(127);
    if (limits.max_file_bytes > 0) {
        // One byte past the limit: a file that reaches it is known to be too large.
        rlimit fsize{limits.max_file_bytes + 1, limits.max_file_bytes + 1};
        setrlimit(RLIMIT_FSIZE, &fsize);
        signal(SIGXFSZ, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execv(program, const_cast<char *const *>(argv));
    int err = errno;
    if (report_fd >= 0)
        (void)!::write(report_fd, &err, sizeof err);
    _exit(127);
}

// True when the child reported that execv failed (the pipe closes on a good exec).
bool exec_failed(int read_fd) {
    int err = 0;
    ssize_t n;
    do {
        n = ::read(read_fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err);
}

pid_t wait_for(pid_t pid, int &status, int options) {
    pid_t rc;
    do {
        rc = waitpid(pid, &status, options);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits until the child ends or the deadline passes: on a descriptor of the process
// where the kernel has them, else by looking every 10 ms. True when it ended in time.
bool ended_within(pid_t pid, int seconds, int &status) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    Fd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    for (;;) {
        pid_t rc = wait_for(pid, status, WNOHANG);
        if (rc == pid)
            return true;
        // Reaped by someone else (a handler in another thread of the caller): it has
        // ended, and its status is lost.
        if (rc < 0) {
            status = -1;
            return true;
        }
        double left = seconds - seconds_since(start);
        if (left <= 0)
            return false;
        if (pidfd.fd >= 0) {
            pollfd p{pidfd.fd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left * 1000) + 1);
        } else {
            timespec pause{0, kPollNanos};
            nanosleep(&pause, nullptr);
        }
    }
}

RunEnd finish(pid_t pid, const RunLimits &limits) {
    RunEnd end;
    int status = 0;
    if (limits.seconds > 0 && !ended_within(pid, limits.seconds, status)) {
        kill(pid, SIGKILL);
        wait_for(pid, status, 0);
        end.timed_out = true;
        return end;
    }
    if (limits.seconds <= 0 && wait_for(pid, status, 0) != pid)
        return end;
    if (status == -1) // lost to another reaper: not known to have succeeded
        return end;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        end.too_large = true;
    else if (WIFEXITED(status))
        end.status = WEXITSTATUS(status);
    return end;
}

RunEnd run_program(const char *program, const char *const argv[], bool wait,
                   const RunLimits &limits) {
    RunEnd end;
    ChildSignals signals;
    int report[2] = {-1, -1};
    if (wait && pipe2(report, O_CLOEXEC) != 0) {
        NLIBCErrSet(kNavoErrSystem);
        return end;
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(program, argv, report[1], signals.old_mask(), limits);
    Fd read_end{report[0]};
    if (report[1] >= 0)
        ::close(report[1]);
    if (pid < 0) {
        NLIBCErrSet(kNavoErrSystem);
        return end;
    }
    if (!wait) {
        end.status = 0;
        return end;
    }
    bool not_started = exec_failed(read_end.fd);
    end = finish(pid, limits);
    if (not_started)
        end.status = -1;
    if (end.status != 0)
        NLIBCErrSet(kNavoErrChildFailed);
    return end;
}

} // namespace

namespace torvale::platform {

RunEnd run(const char *program, const char *const argv[], const RunLimits &limits) noexcept {
    if (program == nullptr || argv == nullptr || argv[0] == nullptr) {
        NLIBCErrSet(kNavoErrBadParam);
        return RunEnd{};
    }
    return run_program(program, argv, true, limits);
}

} // namespace torvale::platform

int NLIBCExec(const char *program, ...) noexcept {
    const char *argv[kMaxExecArgs + 2] = {program};
    va_list ap;
    va_start(ap, program);
    int n = 1;
    const char *arg = nullptr;
    // A fifth argument means the list was not ended where it should have been.
    for (int i = 0; i <= kMaxExecArgs && (arg = va_arg(ap, const char *)) != nullptr; ++i)
        if (i < kMaxExecArgs)
            argv[n++] = arg;
    va_end(ap);
    if (program == nullptr || arg != nullptr) {
        NLIBCErrSet(kNavoErrBadParam);
        return -1;
    }
    return run_program(program, argv, true, RunLimits{}).status;
}

int NLIBCExecv(const char *program, const char *const argv[], int wait) noexcept {
    if (program == nullptr || argv == nullptr || argv[0] == nullptr) {
        NLIBCErrSet(kNavoErrBadParam);
        return -1;
    }
    return run_program(program, argv, wait != 0, RunLimits{}).status;
}

int NLIBCExecDetached(const char *program, const char *const argv[]) noexcept {
    return torvale::platform::run_detached(program, argv, -1);
}

namespace torvale::platform {

int run_detached(const char *program, const char *const argv[], int dir_fd) noexcept {
    if (program == nullptr || argv == nullptr || argv[0] == nullptr) {
        NLIBCErrSet(kNavoErrBadParam);
        return -1;
    }
    ChildSignals signals;
    RunLimits where;
    where.dir_fd = dir_fd;
    pid_t pid = fork();
    if (pid == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0)
            exec_child(program, argv, -1, signals.old_mask(), where);
        _exit(grandchild > 0 ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || wait_for(pid, status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        NLIBCErrSet(kNavoErrSystem);
        return -1;
    }
    return 0;
}

} // namespace torvale::platform
