// What holds a waiting task back: its user's running tasks, its host's, the free space
// of its volume and its user's quota there.
#include <cerrno>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/statvfs.h>

#include "host/file.h"
#include "platform/navosdk.h"
#include "platform/paths.h"
#include "schedule/schedule.h"

namespace torvale::schedule {

namespace {

// Mount points that start with either prefix count as external volumes, whose quota is never read.
// The match is on the prefix only, so "/volumeUSB1" counts too.
constexpr char kUsbPrefix[] = "/volumeUSB";
constexpr char kSataPrefix[] = "/volumeSATA";

using Bytes = unsigned long long;
constexpr Bytes kMaxBytes = ~0ULL;

// Saturating sum: a = kMaxBytes - 5 and b = 10 give kMaxBytes instead of wrapping to 4, so a huge
// total can only make a task wait.
Bytes add(Bytes a, Bytes b) {
    return a > kMaxBytes - b ? kMaxBytes : a + b;
}

// Computes n * percent / 100 without forming n * percent, which could overflow. Whole hundreds and
// the remainder are scaled apart: n = 1050 at 10 percent gives 10 * 10 + 50 * 10 / 100 = 105.
// Callers keep percent within 0..100, so the first term never exceeds n.
Bytes percent_of(Bytes n, int percent) {
    return n / 100 * static_cast<Bytes>(percent) + n % 100 * static_cast<Bytes>(percent) / 100;
}

// What a task still has to write: its size less what it has, or `unknown` when the
// size is not known yet.
Bytes rest_of(const Task &task, Bytes unknown) {
    // A size of 0 or less means the size is not known yet.
    if (task.total <= 0)
        return unknown;
    // Negative progress counts as nothing written, and progress at or past the size leaves 0 to
    // write. A total of 100 with current 30 gives 70.
    long long have = task.current < 0 ? 0 : task.current;
    return have >= task.total ? 0 : static_cast<Bytes>(task.total - have);
}

bool external(const std::string &mount) {
    return mount.compare(0, sizeof kUsbPrefix - 1, kUsbPrefix) == 0 ||
           mount.compare(0, sizeof kSataPrefix - 1, kSataPrefix) == 0;
}

// The first component of an absolute path ("/volume1" of "/volume1/video/tv").
std::string top_of(const std::string &path) {
    // An empty, "/" or relative path gives "", which volume_of treats as no volume.
    if (path.size() < 2 || path[0] != '/')
        return "";
    // With no second slash, find returns npos and substr keeps the whole path, so "/volume1" stays
    // "/volume1".
    size_t slash = path.find('/', 1);
    return path.substr(0, slash);
}

// Where a destination is: an absolute data path, or a share name with a folder.
std::string data_path(const std::string &where) {
    if (where.empty() || where[0] == '/')
        return where;
    // Only the share name before the first '/' is looked up. The folder after it is dropped, which
    // is enough because only the first path component is used.
    std::string share = where.substr(0, where.find('/'));
    NAVOSHARE *found = nullptr;
    // A share that cannot be found gives "", so the task gets no volume and waits.
    if (NAVOShareGet(share.c_str(), &found) != 0)
        return "";
    std::string path = found->path;
    NAVOShareFree(found);
    return path;
}

// The kernel's quota of `user` on `device`. Quotas switched off, or none for the user,
// limit nothing; a user the host does not know cannot be checked.
Quota host_quota(const std::string &user, const std::string &device, const std::string &) {
    Quota quota;
    char buf[4096];
    passwd pw{}, *found = nullptr;
    // A nonzero return and a null `found` both mean the user is unknown, so the result is Failed
    // and holds the user's tasks on that volume.
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
        quota.state = Quota::Failed;
        return quota;
    }
    dqblk dq{};
    if (quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(pw.pw_uid),
                 reinterpret_cast<caddr_t>(&dq)) != 0) {
        // These errors mean quotas are off or not kept on the device, so the result is None. Any
        // other error, EPERM for one, is Failed.
        bool off = errno == ESRCH || errno == ENOSYS || errno == ENOTSUP || errno == ENOENT ||
                   errno == ENOTBLK || errno == ENODEV;
        quota.state = off ? Quota::None : Quota::Failed;
        return quota;
    }
    quota.state = Quota::Known;
    quota.used = dq.dqb_curspace;
    // The hard limit is taken in 1024-byte units and clamped so the product cannot wrap. A hard
    // limit of 0 stays 0, which hold reads as no limit.
    quota.limit = dq.dqb_bhardlimit > kMaxBytes / 1024 ? kMaxBytes : dq.dqb_bhardlimit * 1024;
    return quota;
}

// Every quota_of lookup calls this reader, and set_quota_reader swaps it.
QuotaReader g_reader = host_quota;

} // namespace

QuotaReader set_quota_reader(QuotaReader reader) noexcept {
    QuotaReader old = g_reader;
    // A null reader restores the kernel reader instead of leaving none. The previous reader is
    // returned so a test can put it back.
    g_reader = reader != nullptr ? reader : host_quota;
    return old;
}

// Only ASCII A-Z are lowered and all other bytes are kept, so "Ann" and "ANN" share one count.
std::string folded(const std::string &user) {
    std::string out = user;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One mounted volume, shared by every destination on it. `usable` is set only when both the mount
// table and statvfs know the volume. `reserved` is what the running tasks on it still have to
// write.
struct Gate::Volume {
    bool usable = false;
    std::string mount, device;
    Bytes free = 0, size = 0, reserved = 0;
};

Gate::Gate(const DownloadConfRules &rules, int ftp_limit) : rules_(rules), ftp_limit_(ftp_limit) {}

Gate::~Gate() = default;

// Slot counts are taken even with the space rule off, so the caps still work. Space is reserved
// only under the same margin test that hold applies.
void Gate::add_running(const Task &task) {
    std::string user = folded(task.user);
    ++per_user_[user];
    if (!task.host.empty()) {
        ++per_host_[task.host];
        if (task.ftp)
            ++ftp_per_host_[task.host];
    }
    if (rules_.free_space_margin <= 0)
        return;
    if (Volume *volume = volume_of(task); volume != nullptr && volume->usable) {
        // A running task of unknown size reserves nothing.
        Bytes rest = rest_of(task, 0);
        volume->reserved = add(volume->reserved, rest);
        Bytes &mine = user_reserved_[{user, volume->mount}];
        mine = add(mine, rest);
    }
}

int Gate::running_of(const std::string &user) const {
    auto it = per_user_.find(folded(user));
    return it == per_user_.end() ? 0 : it->second;
}

// The volume a task writes to, looked up once per destination. Null when the
// destination names no volume that is mounted: such a task waits.
Gate::Volume *Gate::volume_of(const Task &task) {
    // The destination is used, and share_folder only when the destination is empty.
    const std::string &where = task.destination.empty() ? task.share_folder : task.destination;
    auto known = volumes_.find(where);
    // Null results are cached too, so a destination with no volume is resolved once per gate.
    if (known != volumes_.end())
        return known->second;
    Volume *volume = nullptr;
    std::string mount = top_of(data_path(where));
    if (!mount.empty()) {
        // Volumes are keyed by mount point, so two destinations on one volume share its
        // reservation. std::map keeps the pointers held in volumes_ valid as more mounts are
        // added.
        auto [it, added] = mounts_.try_emplace(mount);
        volume = &it->second;
        if (added) {
            volume->mount = mount;
            // The mount table is read at most once per gate, on the first new mount.
            if (!table_read_) {
                table_read_ = true;
                host::ReadMountTable([this](const char *dir, const char *device, const char *) {
                    mount_table_.emplace(dir, device);
                    return true;
                });
            }
            auto device = mount_table_.find(mount);
            struct statvfs st {};
            // A volume without a mount table entry, or whose statvfs fails, stays unusable but
            // cached, and its tasks get TASK_REASON_NO_VOLUME.
            if (device != mount_table_.end() &&
                statvfs(paths::under_root(mount.c_str()).c_str(), &st) == 0) {
                volume->usable = true;
                volume->device = device->second;
                volume->free = static_cast<Bytes>(st.f_bavail) * st.f_frsize;
                volume->size = static_cast<Bytes>(st.f_blocks) * st.f_frsize;
            }
        }
    }
    volumes_.emplace(where, volume);
    return volume;
}

const Quota &Gate::quota_of(const std::string &user, const Volume &volume) {
    // The cache key uses the folded name, while the reader is given the name as passed.
    auto key = std::make_pair(folded(user), volume.mount);
    auto it = quotas_.find(key);
    if (it == quotas_.end()) {
        Quota quota;
        // External volumes keep the default Quota, whose state is None.
        if (!external(volume.mount))
            quota = g_reader(user, volume.device, volume.mount);
        // A Failed result is cached as well, so one failed read holds back that user's tasks on
        // that volume for the life of the gate.
        it = quotas_.emplace(key, quota).first;
    }
    return it->second;
}

// The checks run in a fixed order and the first one that holds wins: user cap, host slots, FTP
// slots, then volume, quota and free space when a margin is set. hold changes no counts, so a task
// that is started must go through add_running for later candidates to see it.
const char *Gate::hold(const Task &task) {
    if (rules_.max_per_user > 0 && running_of(task.user) >= rules_.max_per_user)
        return TASK_REASON_USER_CAP;
    if (!task.host.empty()) {
        auto count = [&task](const std::map<std::string, int> &counts) {
            auto it = counts.find(task.host);
            return it == counts.end() ? 0 : it->second;
        };
        if (rules_.max_per_host > 0 && count(per_host_) >= rules_.max_per_host)
            return TASK_REASON_HOST_BUSY;
        // FTP tasks are counted apart from the host cap, but hitting the FTP limit reports the
        // same reason.
        if (task.ftp && ftp_limit_ > 0 && count(ftp_per_host_) >= ftp_limit_)
            return TASK_REASON_HOST_BUSY;
    }
    // A margin above 100 is taken as 100, which keeps percent_of within range.
    int margin = rules_.free_space_margin > 100 ? 100 : rules_.free_space_margin;
    if (margin <= 0)
        return nullptr;
    const Volume *volume = volume_of(task);
    if (volume == nullptr || !volume->usable)
        return TASK_REASON_NO_VOLUME;
    const Quota &quota = quota_of(task.user, *volume);
    if (quota.state == Quota::Failed)
        return TASK_REASON_QUOTA;
    if (quota.state == Quota::Known && quota.limit > 0) {
        // A task of unknown size is assumed to need margin percent of the limit: 1 GiB for a 10
        // GiB limit at margin 10.
        Bytes need = rest_of(task, percent_of(quota.limit, margin));
        auto mine = user_reserved_.find({folded(task.user), volume->mount});
        Bytes used = add(quota.used, mine == user_reserved_.end() ? 0 : mine->second);
        // For example, 8 GiB used plus 0.5 GiB reserved plus 1 GiB needed is 9.5 GiB, which fits a
        // 10 GiB limit, so the task goes on to the free space check.
        if (add(used, need) > quota.limit)
            return TASK_REASON_QUOTA;
    }
    // Free space must cover the reservations, this task's rest and margin percent of the volume.
    // With a 1000 GB volume at margin 5, 20 GB reserved and a 10 GB rest need 80 GB, so 70 GB free
    // reports the volume full.
    Bytes wanted = add(add(volume->reserved, rest_of(task, 0)), percent_of(volume->size, margin));
    return wanted > volume->free ? TASK_REASON_VOLUME_FULL : nullptr;
}

} // namespace torvale::schedule
