// The daemon's test fixture: a real `torvale daemon` process, its transfer process, the
// database and a scratch host layout with one share of the user "nobody".
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/daemon/bytes.h"
#include "tests/http_server.h"
#include "tests/platform_layout.h"
#include "tests/shm_segments.h"
#include "torvale/torvale.h"

using DaemonClock = std::chrono::steady_clock;

inline long long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class Daemon : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        // The transfer process's account, as the package makes it.
        ASSERT_EQ(run_shell("id torvale >/dev/null 2>&1 || useradd --system --no-create-home "
                            "--shell /usr/sbin/nologin torvale"),
                  0);
        chmod(root().c_str(), 0755); // the transfer process walks through it
        tmp_ = volume_dir("volume1") + "/@download";
        make_dirs(tmp_);
        link_download_dir(tmp_);
        mounts({"/dev/sdb1 " + volume_dir("volume1") + " ext4 rw 0 0"});
        share_ = volume_dir("volume1") + "/video";
        make_dirs(share_);
        chown(share_.c_str(), 65534, 65534);
        shares({"video\t" + share_ + "\t0"});
        exec("INSERT INTO user_setting(username, uid, share_folder) VALUES ('nobody', 65534, "
             "'video')");
        DownloadConf conf;
        std::memset(&conf, 0, sizeof conf);
        ASSERT_EQ(DownloadConfSet(&conf), 0);
    }
    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        Layout::TearDown();
    }

    // Starts `torvale daemon --foreground`; its standard error goes to a file.
    pid_t start_daemon() {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int err = open((root() + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            std::vector<const char *> argv = {"torvale", "daemon", "--foreground"};
            for (const std::string &arg : daemon_args_)
                argv.push_back(arg.c_str());
            argv.push_back(nullptr);
            execv(TORVALE_CLI, const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        return pid;
    }
    void start() {
        daemon_ = start_daemon();
        // Ready once it owns the segments.
        for (int i = 0; i < 200 && shmget(DOWNLOAD_SHM_TRIGGER_KEY, 4, 0666) == -1; ++i)
            usleep(20000);
    }
    // SIGTERM; the exit status (-1: still running after 5 s).
    int stop() {
        kill(daemon_, SIGTERM);
        auto until = DaemonClock::now() + std::chrono::seconds(5);
        int status = 0;
        while (DaemonClock::now() < until) {
            if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(20000);
        }
        return -1;
    }

    // Wakes the daemon from a child, so that no attachment of a segment the daemon
    // removes stays cached in the test's process.
    static void trigger() {
        in_fresh_process([] { NAVODownloadTrigger(); });
    }
    int add(const std::string &url) {
        EXPECT_EQ(DownloadTaskAddWithDst("nobody", url.c_str(), "video"), 0);
        int id = DownloadLastTaskIDGet("nobody");
        EXPECT_GT(id, 0);
        trigger();
        return id;
    }
    int status(int id) {
        std::string v =
            value("SELECT status FROM download_queue WHERE task_id=" + std::to_string(id));
        return v == "<none>" ? -1 : std::stoi(v);
    }
    // Waits up to `seconds` for the status; true when it came.
    bool wait_status(int id, int want, double seconds = 20) {
        auto until =
            DaemonClock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (DaemonClock::now() < until) {
            if (status(id) == want)
                return true;
            usleep(20000);
        }
        return false;
    }
    std::string partial(int id) const {
        return tmp_ + "/.transfer/" + std::to_string(id) + "/data";
    }
    // Waits until the task's partial file holds at least `bytes`.
    bool wait_partial(int id, long long bytes) {
        for (int i = 0; i < 1000; ++i) {
            if (file_size(partial(id)) >= bytes)
                return true;
            usleep(10000);
        }
        return false;
    }
    std::string error_of(int id) {
        return value("SELECT error FROM download_task_note WHERE task_id=" + std::to_string(id));
    }
    std::string cli_show(int id) {
        std::string out = root() + "/show.json";
        run_shell(std::string(TORVALE_CLI) + " --json task show " + std::to_string(id) + " > " +
                  out);
        return slurp(out);
    }
    // A file served slowly enough to act on it mid-transfer: about 2.5 MiB/s.
    HttpServer::File paced(const std::string &body) {
        HttpServer::File f;
        f.body = body;
        f.chunk = 32 * 1024;
        f.pause_ms = 12;
        return f;
    }

    // The options after `--foreground`; a test may shorten the limits before start().
    std::vector<std::string> daemon_args_ = {"--stall", "5", "--attempts", "3"};
    HttpServer server_;
    std::string tmp_, share_;
    DaemonSegments segments_;
    pid_t daemon_ = -1;
};
