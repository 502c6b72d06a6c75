// The daemon's root part: one loop woken by the change flag, the journal's
// notifications, the transfer process's messages, signals and a 1 s tick.
#include "daemon/daemon.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "daemon/finish.h"
#include "daemon/names.h"
#include "daemon/protocol.h"
#include "daemon/schedule.h"
#include "daemon/segments.h"
#include "daemon/torrent_link.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "task/link_policy.h"
#include "torvale/torvale.h"

namespace torvale::daemon {

namespace {

constexpr char kLogUnit[] = "daemon";
constexpr char kLockFile[] = "/run/torvale-daemon.lock";
constexpr char kTransferDir[] = ".transfer";
constexpr int kProgressWindow = 30;
constexpr int kPollMs = 250;
constexpr double kScanSeconds = 1.0;
constexpr double kStopSeconds = 4.0;
constexpr double kRoomRetrySeconds = 10.0;

// The single-instance lock. Its descriptor is inherited by the transfer process, so a
// new daemon cannot start while a transfer process of the old one still writes.
int take_lock() {
    std::string path = paths::under_root(kLockFile);
    mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    // A daemon killed a moment ago may still be going away with its transfer process.
    for (int i = 0; i < 20; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        usleep(100000);
    }
    close(fd);
    return -1;
}

struct Task {
    std::string username, url, destination, filename;
    int status = 0, flags = 0, has_torrent = 0;
};

enum class Read { found, missing, failed };

// One task's row; `failed` when the database could not say (it is away a while).
Read read_task(int id, Task &task) {
    DownloadQueueHandle *h = DownloadQueueOpen(("task_id=" + std::to_string(id)).c_str());
    if (h == nullptr)
        return Read::failed;
    const DownloadTaskInfo *t = DownloadQueueGet(h);
    bool found = t != nullptr;
    if (found) {
        task.username = t->username != nullptr ? t->username : "";
        task.url = t->url != nullptr ? t->url : "";
        task.filename = t->filename != nullptr ? t->filename : "";
        task.status = t->status;
        task.flags = t->task_flags;
        task.has_torrent = t->has_torrent;
    }
    DownloadQueueClose(h);
    char dest[4096] = "";
    if (found && DownloadTaskDestinationGet(id, dest, sizeof dest) < 0)
        return Read::failed;
    task.destination = dest;
    return found ? Read::found : Read::missing;
}

// The ids of the tasks matching `condition`, with their status or their pid; `failed`
// set when the database could not say (an empty answer is then no answer).
std::map<int, int> listed(const std::string &condition, bool pid, bool *failed = nullptr) {
    std::map<int, int> out;
    DownloadQueueHandle *h = DownloadQueueOpen(condition.c_str());
    if (failed != nullptr)
        *failed = h == nullptr;
    if (h == nullptr)
        return out;
    while (const DownloadTaskInfo *t = DownloadQueueGet(h))
        out[t->task_id] = pid ? t->pid : t->status;
    DownloadQueueClose(h);
    return out;
}

std::map<int, int> statuses(const std::string &condition, bool *failed = nullptr) {
    return listed(condition, false, failed);
}

bool noted_transfer(int id) {
    char state[DOWNLOAD_NOTE_SIZE] = "";
    return DownloadTaskNoteGet(id, state, nullptr, nullptr, sizeof state) == 1 &&
           std::strcmp(state, DOWNLOAD_NOTE_TRANSFER) == 0;
}

void continue_task(int id) {
    DownloadTaskNoteSet(id, "", "", "");
    DownloadTaskClearDURate(id);
    DownloadTaskPidStatusSet(id, -1, TASK_STATUS_WAITING);
}

// Links the transfer process takes; the rest waits for an engine.
bool has_engine(const Task &task) {
    if (is_torrent(task.url, task.has_torrent, task.flags))
        return true;
    if (task.has_torrent != 0 || DownloadUtilsIsMagnetLink(task.url.c_str()) == 1)
        return false;
    for (const char *scheme : {"http://", "https://", "ftp://"})
        if (strncasecmp(task.url.c_str(), scheme, std::strlen(scheme)) == 0)
            return true;
    return false;
}

struct Running {
    std::string username, url;
    bool stopping = false;
    bool remove_after = false;  // deleted: its temporary files go once it stopped
    bool restart_after = false; // continued before it had stopped
    long long bytes = 0, total = 0;
    int rate = 0;
    int limit_kib = 0;         // the task's own rate limit, as last sent
    bool torrent = false;      // the BitTorrent process holds it
    bool seeding = false;      // its files are in their final place
    bool finish_after = false; // stopped at its seeding limit: finished once stopped
    int engine_status = 0;
    DownloadTaskSetting limits{0, 0};
};

class Daemon {
  public:
    Daemon(const Options &options, const char *self) : options_(options), self_(self) {}

    int run() {
        lock_ = take_lock();
        if (lock_ < 0) {
            std::fprintf(stderr, "torvale: another download daemon is running\n");
            return 1;
        }
        if (!options_.foreground && !detach())
            return 0; // the parent: the daemon goes on in the child
        if (!start())
            return 1;
        loop();
        shut_down();
        return 0;
    }

  private:
    // Goes into the background: true in the child, which keeps the lock.
    static bool detach() {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid != 0)
            return false;
        setsid();
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd < 3 && null >= 0; ++fd)
            dup2(null, fd);
        return true;
    }

    bool start() {
        if (DownloadDBConnect() == nullptr) {
            std::fprintf(stderr, "torvale: the database cannot be reached\n");
            return false;
        }
        if (!prepare_base())
            return false;
        segments_ = std::make_unique<Segments>();
        if (!segments_->ok()) {
            std::fprintf(stderr, "torvale: the shared-memory segments cannot be made: %s\n",
                         std::strerror(errno));
            return false;
        }
        signals_ = signal_descriptor({SIGTERM, SIGINT, SIGCHLD});
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        DownloadEventListen();
        listener_ = std::thread([this] { listen(); });
        if (!spawn_transfer() || !spawn_engine())
            return false;
        recover();
        return true;
    }

    // The transfer directory: root's, so no user can plant anything in it; each task's
    // directory inside belongs to the transfer account alone.
    bool prepare_base() {
        char tmp[4096] = "";
        if (GetTmpDownloadDir(tmp, sizeof tmp) != 0) {
            std::fprintf(stderr, "torvale: there is no temporary download directory\n");
            return false;
        }
        base_ = std::string(tmp) + "/" + kTransferDir;
        mkdir(base_.c_str(), 0755);
        struct stat st {};
        if (lstat(base_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            std::fprintf(stderr, "torvale: %s is not a directory of the daemon's own\n",
                         base_.c_str());
            return false;
        }
        chmod(base_.c_str(), 0755);
        if (geteuid() == 0) {
            passwd *pw = getpwnam(options_.account.c_str());
            if (pw == nullptr) {
                std::fprintf(stderr, "torvale: the account %s is missing (useradd --system %s)\n",
                             options_.account.c_str(), options_.account.c_str());
                return false;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        } else {
            uid_ = geteuid();
            gid_ = getegid();
        }
        return true;
    }

    std::string task_dir(int id) const { return base_ + "/" + std::to_string(id); }

    bool make_task_dir(int id) {
        std::string dir = task_dir(id);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        return lchown(dir.c_str(), uid_, gid_) == 0 || geteuid() != 0;
    }

    void remove_task_dir(int id) {
        std::string dir = task_dir(id);
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0)
            RemoveTaskTemp(dir.c_str(), 0);
    }

    // The transfer process: forked, without privileges, then the same program again.
    bool spawn_transfer() { return spawn(false, worker_, sock_); }
    bool spawn_engine() { return spawn(true, engine_, engine_sock_); }

    bool spawn(bool engine, pid_t &child, int &child_sock) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        std::string program = engine ? engine_program() : "";
        DownloadBtConf bt{6881, 1, 1, 1, 1, 1};
        if (engine)
            DownloadBtConfGet(&bt);
        std::fflush(nullptr);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0)
            become_transfer(pair[1], parent, program, bt);
        close(pair[1]);
        if (child_sock >= 0)
            close(child_sock);
        child_sock = pair[0];
        child = pid;
        rate_ = 0; // a new transfer process starts without a limit
        return true;
    }

    [[noreturn]] void become_transfer(int sock, pid_t parent, const std::string &program,
                                      const DownloadBtConf &bt) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)) {
            std::fprintf(stderr, "torvale: the transfer process cannot drop privileges\n");
            _exit(1);
        }
        // Set after the change of account, which clears it: the transfer process never
        // outlives the root part (the single-instance lock goes with both).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        int fd = dup(sock); // without close-on-exec: the one descriptor handed on
        if (!program.empty()) {
            std::string text = std::to_string(fd),
                        stall = std::to_string(options_.bt_stall_seconds),
                        port = std::to_string(bt.port), switches = engine_switches(bt);
            const char *args[] = {kEngineProgram, text.c_str(),     base_.c_str(), stall.c_str(),
                                  port.c_str(),   switches.c_str(), nullptr};
            execv(program.c_str(), const_cast<char *const *>(args));
            _exit(127);
        }
        std::string fd_text = std::to_string(fd),
                    stall = std::to_string(options_.limits.stall_seconds),
                    tries = std::to_string(options_.limits.attempts);
        const char *argv[] = {self_,           "daemon",         "--transfer-fd",
                              fd_text.c_str(), "--transfer-dir", base_.c_str(),
                              "--stall",       stall.c_str(),    "--attempts",
                              tries.c_str(),   nullptr};
        execv("/proc/self/exe", const_cast<char *const *>(argv));
        _exit(127);
    }

    // Tasks whose worker vanished: the library's count marks them failed; the ones a
    // transfer process of this daemon held go on from their partial data.
    // A transfer process of an earlier daemon is gone even while it is still a zombie
    // (which answers the null signal): it held the lock this daemon holds now.
    void recover() {
        for (const auto &[id, pid] : listed("status=2 or status=6 or status=7 or status=8", true))
            if (pid != worker_ && pid != engine_ && noted_transfer(id))
                continue_task(id);
        DownloadTaskDownloadingCount();
        for (const auto &entry : statuses("status>=101"))
            if (noted_transfer(entry.first))
                continue_task(entry.first);
        dirty_ = true;
    }

    void listen() {
        while (!stopping_.load()) {
            int got = DownloadEventWait(500);
            if (got < 0) {
                usleep(1000000);
                DownloadEventListen();
            } else if ((got & DOWNLOAD_EVENT_NEW) != 0) {
                uint64_t one = 1;
                (void)!write(wake_, &one, sizeof one);
            }
        }
    }

    void loop() {
        double last_scan = 0;
        while (!stop_) {
            pollfd fds[4] = {{signals_, POLLIN, 0},
                             {sock_, POLLIN, 0},
                             {wake_, POLLIN, 0},
                             {engine_sock_, POLLIN, 0}};
            poll(fds, 4, kPollMs);
            if (fds[0].revents != 0)
                take_signals();
            if (fds[1].revents != 0)
                read_messages(sock_);
            if (fds[3].revents != 0)
                read_messages(engine_sock_);
            if (fds[2].revents != 0) {
                uint64_t n = 0;
                (void)!read(wake_, &n, sizeof n);
                dirty_ = true;
            }
            if (segments_->take_change())
                dirty_ = true;
            if (!stop_ && (dirty_ || now() - last_scan >= kScanSeconds)) {
                dirty_ = false;
                last_scan = now();
                scan();
            }
        }
    }

    void take_signals() {
        signalfd_siginfo info{};
        while (read(signals_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT)
                stop_ = true;
        }
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == worker_)
                transfer_gone();
            else if (pid == engine_)
                engine_gone();
        }
    }

    // Forgets the tasks one process held.
    void forget(bool torrent) {
        for (auto it = running_.begin(); it != running_.end();)
            it = it->second.torrent == torrent ? running_.erase(it) : std::next(it);
    }

    void engine_gone() {
        engine_ = -1;
        forget(true);
        if (stop_)
            return;
        TV_LOG("%s (%d) The BitTorrent process ended; its torrents go on from their resume data.");
        usleep(200000);
        spawn_engine();
        recover();
    }

    void transfer_gone() {
        worker_ = -1;
        forget(false);
        if (stop_)
            return;
        TV_LOG("%s (%d) The transfer process ended; its tasks go on from their partial data.");
        usleep(200000); // a process that dies at once must not spin
        spawn_transfer();
        recover();
    }

    void read_messages(int from) {
        char buf[65536];
        while (true) {
            ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                return; // a hang-up shows as the process's end
            handle(std::string(buf, static_cast<size_t>(n)));
        }
    }

    void handle(const std::string &message) {
        std::vector<std::string> f = fields(message, 5);
        int id = f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
        auto it = running_.find(id);
        if (it == running_.end())
            return;
        if (it->second.torrent && handle_torrent(id, it->second, message))
            return;
        if (f[0] == "progress" && f.size() == 5) {
            Running &r = it->second;
            long long total = std::atoll(f[3].c_str());
            if (total != r.total && total > 0)
                DownloadTaskTotalSizeSet(id, total);
            r.total = total;
            r.bytes = std::atoll(f[2].c_str());
            r.rate = std::atoi(f[4].c_str());
            if (!r.stopping && segments_->progress_wanted(kProgressWindow))
                DownloadTaskProgressSet(id, r.bytes, r.rate, 0, 0, 0, 0, 0, 1);
        } else if (f[0] == "done" && f.size() >= 3) {
            running_.erase(it);
            finish(id);
        } else if (f[0] == "fail" && f.size() >= 3) {
            std::string url = it->second.url;
            running_.erase(it);
            TV_LOG("%s (%d) Task %d (%s) failed: %s", id, redacted(url).c_str(), f[2].c_str());
            fail(id, f[2]);
        } else if (f[0] == "full" && f.size() >= 3) {
            running_.erase(it);
            wait_for_room(id, f[2] == "quota");
        } else if (f[0] == "stopped") {
            bool remove = it->second.remove_after, again = it->second.restart_after;
            bool finished = it->second.finish_after;
            running_.erase(it);
            if (remove || finished)
                remove_task_dir(id);
            if (finished)
                seeding_done(id);
            if (again)
                launch(id);
            dirty_ = true;
        }
    }

    // A full volume or quota: the task keeps its data and waits; it is offered to the
    // queue again from time to time, whose space rules then decide.
    void wait_for_room(int id, bool quota) {
        park(id, DOWNLOAD_NOTE_FULL, quota ? TASK_REASON_QUOTA : TASK_REASON_VOLUME_FULL);
    }

    // The task waits, passed over by the choice (pid 0) until it is offered again.
    void park(int id, const char *note, const char *reason) {
        TV_LOG("%s (%d) Task %d waits: %s", id, reason);
        DownloadTaskClearDURate(id);
        DownloadTaskNoteSet(id, note, reason, "");
        DownloadTaskPidStatusSet(id, 0, TASK_STATUS_WAITING);
        dirty_ = true;
    }

    void offer_waiting_for_room() {
        bool room = now() - last_room_ >= kRoomRetrySeconds;
        bool peers = now() - last_peers_ >= options_.bt_stall_seconds;
        if (!room && !peers)
            return;
        last_room_ = room ? now() : last_room_;
        last_peers_ = peers ? now() : last_peers_;
        for (const auto &entry : listed("status=1 and pid=0", true)) {
            char state[DOWNLOAD_NOTE_SIZE] = "";
            if (DownloadTaskNoteGet(entry.first, state, nullptr, nullptr, sizeof state) == 1 &&
                ((room && std::strcmp(state, DOWNLOAD_NOTE_FULL) == 0) ||
                 (peers && std::strcmp(state, kNoteNoPeers) == 0))) {
                DownloadTaskNoteSet(entry.first, "", "", "");
                DownloadTaskPidSet(entry.first, -1);
            }
        }
    }

    void fail(int id, const std::string &reason) {
        settle([id, reason] {
            DownloadTaskClearDURate(id);
            return DownloadTaskNoteSet(id, DOWNLOAD_NOTE_FAILED, "", reason.c_str()) >= 0 &&
                   DownloadTaskPidStatusSet(id, -1, TASK_STATUS_ERROR) >= 0;
        });
        dirty_ = true;
    }

    // A record of what happened that the database must hold: written now, or, while the
    // database is away, again at each scan until it is (the data stays where it is).
    void settle(const std::function<bool()> &write) {
        if (!write())
            pending_.push_back(write);
    }

    void retry_pending() {
        std::vector<std::function<bool()>> again;
        again.swap(pending_);
        for (const auto &write : again)
            settle(write);
    }

    std::string stored_name(int id, const Task &task) {
        std::string name;
        FILE *in = std::fopen((task_dir(id) + "/" + kNameFile).c_str(), "re");
        if (in != nullptr) {
            char buf[1024] = "";
            if (std::fgets(buf, sizeof buf, in) != nullptr)
                name = buf;
            std::fclose(in);
        }
        return clean_name(name.empty() ? task.filename : name, "download-" + std::to_string(id));
    }

    void finish(int id) {
        settle([this, id] { return finish_now(id); });
    }

    // False while the database is away: the complete file waits in the task's directory.
    bool finish_now(int id) {
        Task task;
        Read read = read_task(id, task);
        if (read == Read::failed)
            return false;
        if (read == Read::missing) {
            remove_task_dir(id);
            return true;
        }
        std::string dir, why, final_path;
        std::string name = stored_name(id, task);
        if (!destination_dir(task.username, task.destination, dir, why) ||
            !finish_file(task_dir(id), dir, name, task.username, id, final_path, why)) {
            TV_LOG("%s (%d) Task %d could not be finished: %s", id, why.c_str());
            fail(id, "the finish failed: " + why);
            return true;
        }
        remove_task_dir(id);
        settle([this, id, final_path, user = task.username] {
            return record_finished(id, final_path, user);
        });
        return true;
    }

    // The finished file in the task's row; the mail and the indexing once it is there.
    bool record_finished(int id, const std::string &final_path, const std::string &user) {
        std::string final_name = final_path.substr(final_path.rfind('/') + 1);
        if (DownloadTaskFilenameSet(id, final_name.c_str()) < 0)
            return false;
        struct stat st {};
        if (stat(final_path.c_str(), &st) == 0) {
            DownloadTaskTotalSizeSet(id, st.st_size);
            DownloadTaskProgressSet(id, st.st_size, 0, 0, 0, 0, 0, 0, 1);
        }
        DownloadTaskClearDURate(id);
        DownloadTaskNoteSet(id, "", "", "");
        if (DownloadTaskPidStatusSet(id, -1, TASK_STATUS_FINISHED) < 0)
            return false;
        DownloadUtilsSendEmail(user.c_str(), final_name.c_str(), final_path.c_str(), "Torvale");
        DownloadUtilsNotifyIndexing(final_path.c_str());
        dirty_ = true;
        return true;
    }

    // Stops what was paused or deleted, then starts while slots are free.
    void scan() {
        retry_pending();
        control();
        offer_waiting_for_room();
        DownloadDaemonConf conf{3, 0, 0};
        DownloadDaemonConfGet(&conf);
        DownloadConf sys;
        std::memset(&sys, 0, sizeof sys);
        if (DownloadConfGet(&sys) != 0 || sys.enabled == 0 || worker_ <= 0)
            return;
        Allowance allowance = allowance_now(conf, sys.download_when);
        // Both engines hear the rate; until both have it, it is sent again at the next scan.
        if (allowance.rate != rate_ &&
            send_message(sock_, "rate\t" + std::to_string(allowance.rate)) &&
            send_message(engine_sock_, "rate\t" + std::to_string(allowance.rate)))
            rate_ = allowance.rate;
        if (!schedule_allows(allowance.slot))
            return;
        int order = sys.download_order == 1 ? 1 : 0;
        while (conf.max_active == 0 || active() < conf.max_active) {
            int id = DownloadTaskStartNext(order, 0, worker_);
            if (id <= 0)
                break;
            launch(id);
        }
        send_task_limits();
    }

    // Outside the schedule nothing starts and what runs waits; once a slot opens, what
    // it held becomes a candidate again (also what an earlier daemon held).
    bool schedule_allows(Slot slot) {
        bool open = slot != Slot::off;
        if (open && schedule_open_ != true)
            release_schedule_holds();
        schedule_open_ = open;
        if (open)
            return true;
        for (auto &[id, r] : running_) {
            if (r.stopping)
                continue;
            r.stopping = true;
            send_message(r.torrent ? engine_sock_ : sock_, "stop\t" + std::to_string(id));
            hold_for_schedule(id, r.bytes);
        }
        return false;
    }

    void send_task_limits() {
        for (auto &[id, r] : running_)
            if (!r.stopping && !r.torrent) // the torrent engine has no per-task limit yet
                send_task_limit(id, r);
    }

    void send_task_limit(int id, Running &r) {
        int kib = DownloadTaskRateLimitGet(id);
        if (kib >= 0 && kib != r.limit_kib &&
            send_message(sock_, "limit\t" + std::to_string(id) + "\t" +
                                    std::to_string(static_cast<long long>(kib) * 1024)))
            r.limit_kib = kib;
    }

    int active() const {
        int n = 0;
        for (const auto &entry : running_)
            n += entry.second.stopping || entry.second.seeding ? 0 : 1;
        return n;
    }

    void control() {
        if (running_.empty())
            return;
        std::string ids;
        for (const auto &entry : running_)
            ids += (ids.empty() ? "" : ",") + std::to_string(entry.first);
        bool failed = false;
        std::map<int, int> now_status = statuses("task_id IN (" + ids + ")", &failed);
        if (failed)
            return; // the database is away: nothing was paused or deleted that we know of
        for (auto &[id, r] : running_) {
            if (r.stopping)
                continue;
            auto found = now_status.find(id);
            bool gone = found == now_status.end();
            if (!gone && (found->second == TASK_STATUS_DOWNLOADING ||
                          found->second == TASK_STATUS_DOWNLOAD_AUX ||
                          (r.torrent && (found->second == TASK_STATUS_SEEDING ||
                                         found->second == TASK_STATUS_SEED_AUX))))
                continue;
            r.stopping = true;
            r.remove_after = gone;
            // A deleted torrent needs no resume data: it goes at once.
            send_message(r.torrent ? engine_sock_ : sock_,
                         (r.torrent && gone ? "delete\t" : "stop\t") + std::to_string(id));
            if (gone)
                continue;
            // No worker holds it now: continuing it makes it a candidate again.
            DownloadTaskProgressSet(id, r.bytes, 0, 0, 0, 0, 0, 0, 1);
            DownloadTaskClearDURate(id);
            DownloadTaskPidSet(id, -1);
            DownloadTaskNoteSet(id, "", "", "");
        }
    }

    void launch(int id) {
        auto stopping = running_.find(id);
        if (stopping != running_.end()) {
            // Its transfer still winds down; it starts again once it has.
            stopping->second.restart_after = true;
            return;
        }
        Task task;
        if (read_task(id, task) != Read::found)
            return;
        // A row written before links were checked may still hold one no fetcher may take.
        // A task of stored file bytes has the file's name in place of a link.
        if (std::string why =
                task.has_torrent != 0 ? "" : torvale::task::link_refusal(task.url.c_str());
            !why.empty()) {
            fail(id, "the link is refused: " + why);
            return;
        }
        if (!has_engine(task)) {
            DownloadTaskNoteSet(id, DOWNLOAD_NOTE_NO_ENGINE, TASK_REASON_NO_ENGINE, "");
            // No worker holds it and the choice passes it over: it waits, never fails.
            DownloadTaskPidStatusSet(id, 0, TASK_STATUS_WAITING);
            return;
        }
        if (!make_task_dir(id)) {
            fail(id, "the temporary directory could not be made");
            return;
        }
        DownloadTaskNoteSet(id, DOWNLOAD_NOTE_TRANSFER, "", "");
        DownloadTaskStartedTimeSet(id, static_cast<long>(time(nullptr)));
        Running r;
        r.username = task.username;
        r.url = task.url;
        if (is_torrent(task.url, task.has_torrent, task.flags)) {
            launch_torrent(id, task, r);
            return;
        }
        running_[id] = r;
        struct stat st {};
        if (stat((task_dir(id) + "/" + kCompleteFile).c_str(), &st) == 0) {
            running_.erase(id);
            finish(id); // fetched before; only its finish failed
            return;
        }
        send_task_limit(id, running_[id]); // first, so that the start is held to it
        if (!send_message(sock_, "start\t" + std::to_string(id) + "\t" + task.url)) {
            running_.erase(id);
            return;
        }
        // A state change is always reported: where a resumed task starts from.
        long long on_disk =
            stat((task_dir(id) + "/" + kDataFile).c_str(), &st) == 0 ? st.st_size : 0;
        running_[id].bytes = on_disk;
        DownloadTaskProgressSet(id, on_disk, 0, 0, 0, 0, 0, 0, 1);
    }

    // A torrent goes to the BitTorrent process, which becomes the task's worker; a stored
    // torrent file is written out as the task's own file first.
    void launch_torrent(int id, const Task &task, Running &r) {
        r.torrent = true;
        DownloadTaskSettingGet(id, &r.limits);
        bool magnet = DownloadUtilsIsMagnetLink(task.url.c_str()) == 1;
        std::string file = task_dir(id) + "/" + kTorrentName;
        if (!magnet && (DownloadTaskDLFileSetToFile(id, 0, file.c_str(), nullptr, 0) != 0 ||
                        lchown(file.c_str(), uid_, gid_) != 0)) {
            fail(id, "the torrent file could not be written out");
            return;
        }
        if (engine_ <= 0 || !send_message(engine_sock_, "start\t" + std::to_string(id) + "\t" +
                                                            (magnet ? task.url : std::string()))) {
            continue_task(id);
            return;
        }
        running_[id] = r;
        DownloadTaskPidSet(id, engine_);
    }

    // The BitTorrent process's messages; false for those shared with the transfer
    // process.
    bool handle_torrent(int id, Running &r, const std::string &message) {
        std::vector<std::string> f = fields(message, message.rfind("progress", 0) == 0 ? 14 : 4);
        if (f[0] == "progress") {
            torrent_progress(id, r, f);
        } else if (f[0] == "meta" && f.size() == 4) {
            long long size = std::atoll(f[2].c_str());
            if (size > 0)
                DownloadTaskTotalSizeSet(id, size);
            r.total = size;
            DownloadTaskFilenameSet(id, clean_name(f[3], "torrent-" + std::to_string(id)).c_str());
        } else if (f[0] == "done" && f.size() >= 3) {
            finish_torrent(id, r, f[2]);
        } else if (f[0] == "stalled") {
            running_.erase(id);
            park(id, kNoteNoPeers, kReasonNoPeers);
        } else {
            return false;
        }
        return true;
    }

    void torrent_progress(int id, Running &r, const std::vector<std::string> &f) {
        DownloadProgressInfo info{};
        long long total = 0;
        int status = 0;
        if (r.stopping || !parse_progress(f, info, total, status))
            return;
        bool changed = status != r.engine_status;
        if (changed && status >= TASK_STATUS_DOWNLOADING && status <= TASK_STATUS_SEEDING)
            DownloadTaskStatusSet(id, status);
        r.engine_status = status;
        r.seeding = status == TASK_STATUS_SEEDING || status == TASK_STATUS_SEED_AUX;
        if (total > 0 && total != r.total && !r.seeding)
            DownloadTaskTotalSizeSet(id, total);
        r.total = total > 0 ? total : r.total;
        r.bytes = info.current_size;
        if (changed || segments_->progress_wanted(kProgressWindow))
            DownloadTaskProgressSet2(id, &info, changed ? 1 : 0);
        if (r.seeding &&
            seeding_limit_reached(r.limits, r.total, info.total_upload, info.seeding_elapsed)) {
            TV_LOG("%s (%d) Task %d reached its seeding limit", id);
            DownloadTaskProgressSet2(id, &info, 1);
            r.stopping = r.finish_after = true;
            send_message(engine_sock_, "stop\t" + std::to_string(id));
        }
    }

    // The download is complete and its torrent paused: the files go to the user, then
    // it seeds on from there (or, without seeding limits, the task is finished).
    void finish_torrent(int id, Running &r, const std::string &name) {
        Task task;
        std::string dir, why, final_path;
        std::string files = task_dir(id) + "/" + kFilesDir;
        if (read_task(id, task) != Read::found ||
            !destination_dir(task.username, task.destination, dir, why) ||
            !finish_entry(files, name.c_str(), dir,
                          clean_name(name, "torrent-" + std::to_string(id)), task.username, id,
                          final_path, why)) {
            running_.erase(id);
            TV_LOG("%s (%d) Task %d could not be finished: %s", id, why.c_str());
            fail(id, "the finish failed: " + why);
            return;
        }
        std::string final_name = final_path.substr(final_path.rfind('/') + 1);
        DownloadTaskFilenameSet(id, final_name.c_str());
        DownloadUtilsSendEmail(task.username.c_str(), final_name.c_str(), final_path.c_str(),
                               "Torvale");
        DownloadUtilsNotifyIndexing(final_path.c_str());
        if (r.limits.seeding_ratio == 0 && r.limits.seeding_interval == 0) {
            running_.erase(id);
            remove_task_dir(id);
            seeding_done(id);
            return;
        }
        r.seeding = true;
        r.engine_status = TASK_STATUS_SEEDING;
        DownloadTaskStatusSet(id, TASK_STATUS_SEEDING);
        send_message(engine_sock_, "seed\t" + std::to_string(id) + "\t" +
                                       final_path.substr(0, final_path.rfind('/')) + "\t" +
                                       final_name);
    }

    void seeding_done(int id) {
        DownloadTaskClearDURate(id);
        DownloadTaskNoteSet(id, "", "", "");
        DownloadTaskPidStatusSet(id, -1, TASK_STATUS_FINISHED);
        dirty_ = true;
    }

    // SIGTERM: the transfer process checkpoints and ends; what ran waits to go on.
    void shut_down() {
        stopping_ = true;
        for (pid_t child : {worker_, engine_})
            if (child > 0)
                kill(child, SIGTERM);
        double until = now() + kStopSeconds;
        for (pid_t child : {worker_, engine_}) {
            if (child <= 0)
                continue;
            int status = 0;
            while (now() < until && waitpid(child, &status, WNOHANG) == 0)
                usleep(20000);
            if (waitpid(child, &status, WNOHANG) == 0) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
            }
        }
        for (const auto &entry : running_)
            continue_task(entry.first);
        if (listener_.joinable())
            listener_.join();
        DownloadEventUnlisten();
        segments_->remove();
    }

    Options options_;
    const char *self_;
    int lock_ = -1, signals_ = -1, wake_ = -1, sock_ = -1, engine_sock_ = -1;
    pid_t worker_ = -1, engine_ = -1;
    long long rate_ = 0; // the limit the transfer process was given, bytes per second
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string base_;
    std::unique_ptr<Segments> segments_;
    std::map<int, Running> running_;
    std::vector<std::function<bool()>> pending_; // records the database did not take yet
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    bool stop_ = false, dirty_ = true;
    double last_room_ = 0, last_peers_ = 0;
    std::optional<bool> schedule_open_; // unknown at start: holds are released once open
};

} // namespace

int run(const Options &options, const char *self) {
    Daemon daemon(options, self);
    return daemon.run();
}

} // namespace torvale::daemon
