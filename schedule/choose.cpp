// The next task under the queue rules, the choice that also starts it, and the reasons
// of the tasks that wait.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/access.h"
#include "platform/log.h"
#include "schedule/schedule.h"
#include "task/taskmgt.h"
#include "torvale/task.h"

namespace torvale::schedule {

namespace {

constexpr char kLogUnit[] = "schedule";

using db::escape;
using db::field_int;
using db::field_text;
using db::format;

constexpr char kRules[] =
    "SELECT max_per_user, max_per_host, free_space_margin FROM download_rules LIMIT 1";
// The running tasks, with what the rules need of each; the user's share only for a task
// without destination, looked up by the index.
constexpr char kRunning[] =
    "SELECT q.task_id, q.username, q.host, q.url ILIKE 'ftp://%%' AS ftp, q.total_size, "
    "q.current_size, q.destination, CASE WHEN coalesce(q.destination, '') = '' THEN (SELECT "
    "s.share_folder FROM user_setting s WHERE lower(s.username)=lower(q.username)) END AS "
    "share_folder FROM download_queue q WHERE q.status IN (%d, %d)";

// The first waiting task of each user that may have one more, in the order of the fair
// share (the function is in the schema).
constexpr char kFair[] = "SELECT * FROM download_fair_candidates(%d, %d, %d, '{%s}', %d)";

// What leaves out the waiting links of hosts that have their running tasks.
constexpr char kBusyHost[] =
    " AND (host IS NULL OR host <> ALL (ARRAY(SELECT host FROM download_queue WHERE status IN "
    "(%d, %d) AND host IS NOT NULL GROUP BY host HAVING count(*) >= %d)))";
constexpr char kBusyFtpHost[] =
    " AND NOT coalesce(url ILIKE 'ftp://%%' AND host = ANY (ARRAY(SELECT host FROM download_queue "
    "WHERE status IN (%d, %d) AND url ILIKE 'ftp://%%' AND host IS NOT NULL GROUP BY host HAVING "
    "count(*) >= %d)), false)";

// One task as the rules see it, by id.
constexpr char kTask[] =
    "SELECT q.task_id, q.username, q.host, q.url ILIKE 'ftp://%%' AS ftp, q.total_size, "
    "q.current_size, q.destination, s.share_folder, q.status, q.pid FROM download_queue q LEFT "
    "JOIN user_setting s ON lower(s.username)=lower(q.username) WHERE q.task_id IN (%s)";

// Each user's first waiting task, users in the fair order: what --explain shows.
constexpr char kHeads[] =
    "WITH running AS (SELECT lower(username) AS u, count(*) AS n FROM download_queue WHERE "
    "status IN (%d, %d) GROUP BY 1) SELECT t.task_id, t.username, t.host, t.ftp, t.total_size, "
    "t.current_size, t.destination, u.share_folder FROM (SELECT s.username, s.share_folder, "
    "coalesce(r.n, 0)::float8 / greatest(1, least(s.weight, 1000)) AS share, s.last_turn, "
    "lower(s.username) AS lu "
    "FROM user_setting s LEFT JOIN running r ON r.u = lower(s.username) WHERE "
    "s.user_disabled != 't' ORDER BY share, s.last_turn, lu) u CROSS JOIN "
    "LATERAL (SELECT task_id, username, host, url ILIKE 'ftp://%%' AS ftp, total_size, "
    "current_size, destination FROM download_queue q WHERE lower(q.username) = "
    "lower(u.username) AND q.status = %d AND q.pid = -1 ORDER BY task_id LIMIT 1) t ORDER BY "
    "u.share, u.last_turn, u.lu LIMIT %d";

constexpr char kTurn[] = "UPDATE user_setting SET last_turn = nextval('download_turn_seq') WHERE "
                         "lower(username) = lower('%s')";
constexpr char kClaim[] = "UPDATE download_queue SET status=%d, pid=%d WHERE task_id=%d AND "
                          "status=%d AND pid=-1";

// Every starter of tasks takes turns on this lock while it chooses and marks.
constexpr int kLockClass = 0x54565153;

// Candidates fetched at once in the fair order, and how many rounds of them one call
// looks at before it gives up: a bound on the work of a call whose every candidate
// waits for space.
constexpr int kBatch = 16;
constexpr int kRounds = 8;
constexpr int kClaimAttempts = 3;

constexpr db::Words kWords{"%s:%d Failed to connect to database", "%s:%d Failed to exec [%s] (%s)"};

// The rules as last read, for a second: the selection reads them once a second rather
// than on every call, which would double the round trips of the default path. A change
// made by DownloadConfRulesSet in this process counts at once, one made elsewhere within
// the second.
struct RulesCache {
    std::mutex lock;
    DownloadConfRules rules{0, 0, 0};
    std::chrono::steady_clock::time_point until{};
    bool valid = false;
};
RulesCache g_rules;
constexpr std::chrono::seconds kRulesFresh{1};

int any_on(const DownloadConfRules &r) {
    return r.max_per_user > 0 || r.max_per_host > 0 || r.free_space_margin > 0 ? 1 : 0;
}

bool recent_rules(DownloadConfRules &rules) {
    std::lock_guard<std::mutex> hold(g_rules.lock);
    if (!g_rules.valid || std::chrono::steady_clock::now() >= g_rules.until)
        return false;
    rules = g_rules.rules;
    return true;
}

Task task_of(DBResult_tag *result, unsigned row) {
    Task t;
    t.id = static_cast<int>(field_int(result, row, "task_id"));
    t.user = field_text(result, row, "username");
    t.host = field_text(result, row, "host");
    t.ftp = field_text(result, row, "ftp")[0] == 't';
    t.total = field_int(result, row, "total_size");
    t.current = field_int(result, row, "current_size");
    t.destination = field_text(result, row, "destination");
    t.share_folder = field_text(result, row, "share_folder");
    return t;
}

std::vector<Task> tasks_of(DBResult_tag *result) {
    std::vector<Task> tasks;
    unsigned row = 0;
    while (NAVODBFetchRow(result, &row) != -1)
        tasks.push_back(task_of(result, row));
    return tasks;
}

std::string id_list(const std::vector<int> &ids) {
    std::string out;
    for (int id : ids)
        out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// The clause that leaves out the waiting links of busy hosts and the tasks already
// passed over in this call. The busy hosts are counted by the statement itself, once.
std::string held_clause(const Gate &gate, const std::vector<int> &passed) {
    std::string clause;
    if (gate.rules().max_per_host > 0)
        clause += format(kBusyHost, TASK_STATUS_DOWNLOADING, TASK_STATUS_DOWNLOAD_AUX,
                         gate.rules().max_per_host);
    if (gate.ftp_limit() > 0)
        clause += format(kBusyFtpHost, TASK_STATUS_DOWNLOADING, TASK_STATUS_DOWNLOAD_AUX,
                         gate.ftp_limit());
    if (!passed.empty())
        clause += " AND task_id NOT IN (" + id_list(passed) + ")";
    return clause;
}

constexpr char kJournalWaiting[] =
    "SELECT download_event_waiting(t, r) FROM unnest('{%s}'::integer[], ARRAY[%s]) AS x(t, r)";

struct Choice {
    int id = 0;
    std::string user;
    std::vector<DownloadTaskPassed> passed;
};

void note_passed(Choice &choice, const Task &task, const char *reason) {
    DownloadTaskPassed p{};
    p.task_id = task.id;
    db::copy_text(p.username, sizeof p.username, task.user.c_str());
    db::copy_text(p.reason, sizeof p.reason, reason);
    choice.passed.push_back(p);
}

// Takes the first of `candidates` that no rule holds back.
bool take_first(Gate &gate, const std::vector<Task> &candidates, Choice &choice,
                std::vector<int> &passed) {
    for (const Task &task : candidates) {
        const char *reason = gate.hold(task);
        if (reason == nullptr) {
            choice.id = task.id;
            choice.user = task.user;
            return true;
        }
        note_passed(choice, task, reason);
        passed.push_back(task.id);
    }
    return false;
}

// One round of the fair order. -1 after a failing statement.
int fair_round(Gate &gate, std::vector<int> &passed, Choice &choice) {
    const DownloadConfRules &rules = gate.rules();
    db::Result result = db::query(TV_SITE, kWords,
                                  format(kFair, rules.max_per_user, rules.max_per_host,
                                         gate.ftp_limit(), id_list(passed).c_str(), kBatch));
    if (result == nullptr)
        return -1;
    std::vector<Task> candidates = tasks_of(result.get());
    if (take_first(gate, candidates, choice, passed))
        return 1;
    return candidates.size() < static_cast<size_t>(kBatch) ? 0 : 2;
}

// One round of the specified order (oldest, or users in turn) with the held tasks left
// out. The cursor moves as the specified order moves it.
int specified_round(Gate &gate, int order, std::vector<int> &passed, Choice &choice) {
    int id = task::next_waiting(order, held_clause(gate, passed).c_str());
    if (id <= 0)
        return id;
    db::Result result = db::query(TV_SITE, kWords, format(kTask, std::to_string(id).c_str()));
    if (result == nullptr)
        return -1;
    return take_first(gate, tasks_of(result.get()), choice, passed) ? 1 : 2;
}

int choose(Gate &gate, int order, Choice &choice) {
    std::vector<int> passed;
    bool fair = gate.rules().max_per_user > 0;
    for (int round = 0; round < (fair ? kRounds : kRounds * kBatch); ++round) {
        int got =
            fair ? fair_round(gate, passed, choice) : specified_round(gate, order, passed, choice);
        if (got != 2)
            return got == -1 ? -1 : choice.id;
    }
    return 0;
}

// The heads of the users' queues that the choice passed over, with what held each.
void explain_heads(Gate &gate, Choice &choice, int max) {
    db::Result result = db::query(TV_SITE, kWords,
                                  format(kHeads, TASK_STATUS_DOWNLOADING, TASK_STATUS_DOWNLOAD_AUX,
                                         TASK_STATUS_WAITING, max));
    if (result == nullptr)
        return;
    for (const Task &head : tasks_of(result.get())) {
        bool seen = head.id == choice.id;
        for (const DownloadTaskPassed &p : choice.passed)
            seen = seen || p.task_id == head.id;
        if (const char *reason = seen ? nullptr : gate.hold(head))
            note_passed(choice, head, reason);
    }
}

void record_turn(const std::string &user) {
    db::write(TV_SITE, db::kExecFailed, format(kTurn, escape(user.c_str()).c_str()));
}

// Restores the rotation cursor of a call that must leave it alone.
class CursorKeeper {
  public:
    explicit CursorKeeper(bool keep)
        : keep_(keep), saved_(keep && gszLastUser != nullptr ? strdup(gszLastUser) : nullptr) {}
    ~CursorKeeper() {
        if (!keep_)
            return;
        std::free(gszLastUser);
        gszLastUser = saved_;
    }
    CursorKeeper(const CursorKeeper &) = delete;
    CursorKeeper &operator=(const CursorKeeper &) = delete;

  private:
    bool keep_;
    char *saved_;
};

// The tasks held back for space or quota go into their users' journals (once per reason:
// the server leaves out a repeat). Caps and busy hosts pass quickly and say nothing.
void journal_waiting(const Choice &choice) {
    std::string ids, reasons;
    for (const DownloadTaskPassed &p : choice.passed) {
        if (std::strcmp(p.reason, TASK_REASON_QUOTA) != 0 &&
            std::strcmp(p.reason, TASK_REASON_VOLUME_FULL) != 0 &&
            std::strcmp(p.reason, TASK_REASON_NO_VOLUME) != 0)
            continue;
        ids += (ids.empty() ? "" : ",") + std::to_string(p.task_id);
        reasons += (reasons.empty() ? "'" : ",'") + std::string(p.reason) + "'";
    }
    if (!ids.empty())
        db::query(TV_SITE, kWords, format(kJournalWaiting, ids.c_str(), reasons.c_str()));
}

int next_ex(int order, int ftp_limit, int flags, DownloadTaskPassed *passed, int max_passed,
            int *passed_count) {
    if (passed_count != nullptr)
        *passed_count = 0;
    std::unique_ptr<Gate> gate;
    int on = open_gate(ftp_limit, max_passed > 0, gate);
    if (on == -1)
        return -1;
    CursorKeeper keeper((flags & TASK_NEXT_DRY_RUN) != 0);
    if (on == 0)
        return task::next_specified(order, ftp_limit);
    Choice choice;
    int id = choose(*gate, order, choice);
    if (id == -1)
        return -1;
    if ((flags & TASK_NEXT_DRY_RUN) == 0)
        journal_waiting(choice);
    if (max_passed > 0)
        explain_heads(*gate, choice, max_passed);
    if (id > 0 && (flags & TASK_NEXT_DRY_RUN) == 0 && gate->rules().max_per_user > 0)
        record_turn(choice.user);
    int n = 0;
    for (const DownloadTaskPassed &p : choice.passed)
        if (n < max_passed)
            passed[n++] = p;
    if (passed_count != nullptr)
        *passed_count = n;
    return id;
}

int start_next(int order, int ftp_limit, int pid) {
    db::SessionLock lock(TV_SITE, kLockClass, "0", true);
    if (!lock.held())
        return -1;
    // A caller that marks tasks without this lock (DownloadTaskGetNext's) may take the
    // chosen one first: choose again then.
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        int id = next_ex(order, ftp_limit, 0, nullptr, 0, nullptr);
        if (id <= 0)
            return id;
        if (lock.lost()) {
            TV_LOG("%s:%d Lost the database session while choosing task(%d): not started", id);
            return -1;
        }
        int changed =
            db::write(TV_SITE, db::kExecFailed,
                      format(kClaim, TASK_STATUS_DOWNLOADING, pid, id, TASK_STATUS_WAITING));
        if (changed != 0)
            return changed == 1 ? id : -1;
    }
    return 0;
}

int wait_reasons(const int *ids, int count, char *reasons, int size) {
    std::memset(reasons, 0, static_cast<size_t>(count) * static_cast<size_t>(size));
    std::unique_ptr<Gate> gate;
    int on = open_gate(0, true, gate);
    if (on <= 0 || count == 0)
        return on;
    std::vector<int> list(ids, ids + count);
    db::Result result = db::query(TV_SITE, kWords, format(kTask, id_list(list).c_str()));
    if (result == nullptr)
        return -1;
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1) {
        if (field_int(result.get(), row, "status") != TASK_STATUS_WAITING ||
            field_int(result.get(), row, "pid") != -1)
            continue;
        Task task = task_of(result.get(), row);
        const char *reason = gate->hold(task);
        for (int i = 0; i < count && reason != nullptr; ++i)
            if (ids[i] == task.id)
                db::copy_text(reasons + static_cast<size_t>(i) * static_cast<size_t>(size),
                              static_cast<size_t>(size), reason);
    }
    return 0;
}

} // namespace

void remember_rules(const DownloadConfRules &rules) {
    std::lock_guard<std::mutex> hold(g_rules.lock);
    g_rules.rules = rules;
    g_rules.until = std::chrono::steady_clock::now() + kRulesFresh;
    g_rules.valid = true;
}

void forget_rules() {
    std::lock_guard<std::mutex> hold(g_rules.lock);
    g_rules.valid = false;
}

int read_rules(DownloadConfRules &rules) {
    rules = DownloadConfRules{0, 0, 0};
    db::schema_ready();
    db::Result result = db::query(TV_SITE, kWords, kRules);
    if (result == nullptr)
        return -1;
    unsigned row = 0;
    if (db::first_row(result.get(), row))
        rules = {static_cast<int>(field_int(result.get(), row, "max_per_user")),
                 static_cast<int>(field_int(result.get(), row, "max_per_host")),
                 static_cast<int>(field_int(result.get(), row, "free_space_margin"))};
    remember_rules(rules);
    return any_on(rules);
}

int open_gate(int ftp_limit, bool counts, std::unique_ptr<Gate> &gate) {
    DownloadConfRules rules;
    int on = recent_rules(rules) ? any_on(rules) : read_rules(rules);
    if (on != 1)
        return on;
    gate = std::make_unique<Gate>(rules, ftp_limit);
    if (!counts && rules.free_space_margin <= 0)
        return 1;
    db::Result result;
    result = db::query(TV_SITE, kWords,
                       format(kRunning, TASK_STATUS_DOWNLOADING, TASK_STATUS_DOWNLOAD_AUX));
    if (result == nullptr)
        return -1;
    unsigned row = 0;
    while (NAVODBFetchRow(result.get(), &row) != -1)
        gate->add_running(task_of(result.get(), row));
    return 1;
}

} // namespace torvale::schedule

extern "C" {

TORVALE_API int DownloadTaskNextEx(int order, int ftp_host_limit, int flags,
                                   DownloadTaskPassed *passed, int max_passed,
                                   int *passed_count) noexcept {
    using namespace torvale::schedule;
    if (max_passed < 0 || (max_passed > 0 && passed == nullptr)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        return next_ex(order, ftp_host_limit, flags, passed, max_passed, passed_count);
    });
}

TORVALE_API int DownloadTaskStartNext(int order, int ftp_host_limit, int pid) noexcept {
    using namespace torvale::schedule;
    if (pid <= 0) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return start_next(order, ftp_host_limit, pid); });
}

TORVALE_API int DownloadTaskWaitReasons(const int *task_ids, int count, char *reasons,
                                        int reason_size) noexcept {
    using namespace torvale::schedule;
    if (task_ids == nullptr || reasons == nullptr || count < 0 || reason_size < 1) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1,
                            [&] { return wait_reasons(task_ids, count, reasons, reason_size); });
}

} // extern "C"
