// Next-task selection under the queue rules: per-user cap and fair share, per-host
// slots, and admission by free space and quota.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "torvale/task.h"

namespace torvale::schedule {

// A task as the rules see it.
struct Task {
    int id = 0;
    std::string user; // as stored
    std::string host; // "" when the link has none
    bool ftp = false;
    long long total = 0, current = 0;
    std::string destination, share_folder;
};

// A user's quota on one volume, as the quota reader finds it.
struct Quota {
    enum State { None, Known, Failed } state = None;
    unsigned long long used = 0, limit = 0; // bytes; limit 0: none
};

// Reads `user`'s quota on the volume mounted from `device` at `mount` ("/volume1").
// The host's reader asks the kernel; tests put their own in.
using QuotaReader = Quota (*)(const std::string &user, const std::string &device,
                              const std::string &mount);
QuotaReader set_quota_reader(QuotaReader reader) noexcept;

// What holds the waiting tasks of one call back. Volumes, quotas and counts are looked
// up once per call, never per candidate.
class Gate {
  public:
    Gate(const DownloadConfRules &rules, int ftp_limit);
    ~Gate();
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // A running task: it takes a slot of its user and host, and the rest of its size
    // from its volume and its user's quota.
    void add_running(const Task &task);
    // The reason `task` must wait ("waiting: user cap" ...), or null when it may start.
    const char *hold(const Task &task);

    const DownloadConfRules &rules() const { return rules_; }
    int ftp_limit() const { return ftp_limit_; }
    int running_of(const std::string &user) const;

  private:
    struct Volume;
    Volume *volume_of(const Task &task);
    const Quota &quota_of(const std::string &user, const Volume &volume);

    DownloadConfRules rules_;
    int ftp_limit_;
    std::map<std::string, int> per_user_, per_host_, ftp_per_host_;
    std::map<std::string, Volume *> volumes_; // by share or path
    std::map<std::string, Volume> mounts_;    // by mount point
    std::map<std::string, std::string> mount_table_;
    bool table_read_ = false;
    std::map<std::pair<std::string, std::string>, Quota> quotas_;
    std::map<std::pair<std::string, std::string>, unsigned long long> user_reserved_;
};

// A user's name as the rules compare it.
std::string folded(const std::string &user);

// The stored rules (all 0 when none are), read now. Returns 1 (a rule is on), 0 (all
// off), or -1 after the message.
int read_rules(DownloadConfRules &rules);
// What the selection takes for the rules during the next second; forget_rules makes it
// read them again (tests that change them behind the library's back).
void remember_rules(const DownloadConfRules &rules);
void forget_rules();

// The gate of one call, when any rule is on. The running tasks are read into it when
// the space rule needs them or `counts` asks for them (to tell every reason; the
// choice itself leaves the capped users and the busy hosts out in its statements).
// Returns 1 (rules on, `gate` made), 0 (every rule off) or -1 after the message.
int open_gate(int ftp_limit, bool counts, std::unique_ptr<Gate> &gate);

} // namespace torvale::schedule
