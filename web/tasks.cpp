// The console's page of the queue.
#include "web/tasks.h"

#include <cstring>
#include <vector>

#include "cli/cli.h"

namespace torvale::web {

namespace {

// Progress and time left are computed rather than stored, so each has its own opener; any other
// sort goes through as a column name and must be one of the listing's columns.
DownloadQueueHandle *open_page(const TaskQuery &q, const std::string &condition) {
    // An empty condition is passed as null rather than as an empty text.
    const char *where = condition.empty() ? nullptr : condition.c_str();
    int asc = q.ascending ? 1 : 0;
    // One row past the page tells whether another page follows.
    if (q.sort == "progress")
        return DownloadQueueOpenProgress(where, q.limit + 1, q.offset, asc);
    if (q.sort == "time_left")
        return DownloadQueueOpenTimeLeft(where, q.limit + 1, q.offset, asc);
    return DownloadQueueOpenCondition(where, q.limit + 1, q.offset, q.sort.c_str(), asc);
}

// Each task's note, and the queue's reason for those that wait, as "note" and "why".
void add_reasons(Json::Value &tasks) {
    std::vector<int> ids;
    for (const Json::Value &t : tasks)
        ids.push_back(t["id"].asInt());
    // One fixed slot of TASK_REASON_SIZE bytes per task id, in the order of `tasks`, plus one byte
    // so the buffer is never empty.
    std::vector<char> waits(ids.size() * TASK_REASON_SIZE + 1, '\0');
    // With no ids, or when the call fails (-1), every slot is zeroed, so each task's queue reason
    // reads as empty.
    if (ids.empty() || DownloadTaskWaitReasons(ids.data(), static_cast<int>(ids.size()),
                                               waits.data(), TASK_REASON_SIZE) == -1)
        waits.assign(waits.size(), '\0');
    for (Json::ArrayIndex i = 0; i < tasks.size(); ++i) {
        Json::Value &t = tasks[i];
        char state[DOWNLOAD_NOTE_SIZE] = "", reason[DOWNLOAD_NOTE_SIZE] = "",
             error[DOWNLOAD_NOTE_SIZE] = "";
        DownloadTaskNoteGet(ids[i], state, reason, error, DOWNLOAD_NOTE_SIZE);
        // The slot of task i starts at i * TASK_REASON_SIZE; strnlen keeps a slot that fills its
        // whole size from running into the next.
        std::string wait(&waits[i * TASK_REASON_SIZE],
                         strnlen(&waits[i * TASK_REASON_SIZE], TASK_REASON_SIZE));
        t["note"]["state"] = state;
        t["note"]["reason"] = reason;
        t["note"]["error"] = error;
        int status = t["status"].asInt();
        std::string why;
        // Failed tasks show their error note, or "failed" without one; waiting tasks show their
        // own reason, else the queue's; every other status gets an empty "why".
        if (status >= TASK_STATUS_ERROR)
            why = *error != '\0' ? error : "failed";
        else if (status == TASK_STATUS_WAITING)
            why = *reason != '\0' ? reason : wait;
        t["why"] = why;
    }
}

} // namespace

Json::Value task_json(const DownloadTaskInfo &t) {
    Json::Value v;
    v["id"] = t.task_id;
    v["user"] = t.username != nullptr ? t.username : "";
    v["url"] = t.url != nullptr ? t.url : "";
    v["filename"] = t.filename != nullptr ? t.filename : "";
    v["status"] = t.status;
    v["state"] = cli::status_name(t.status);
    v["total_size"] = Json::Int64(t.total_size);
    v["current_size"] = Json::Int64(t.current_size);
    v["rate"] = t.current_rate;
    // For example, 250 of 1000 bytes gives 25.0; an unknown (zero) size gives 0 instead of
    // dividing by zero.
    v["progress"] = t.total_size > 0 ? 100.0 * static_cast<double>(t.current_size) /
                                           static_cast<double>(t.total_size)
                                     : 0.0;
    // Only a downloading task with a size and a rate has an estimate: 1000 bytes total, 400 done,
    // 200 per second gives 3 s, truncated. Any other task gets -1.
    bool known = t.status == TASK_STATUS_DOWNLOADING && t.total_size > 0 && t.current_rate > 0;
    v["time_left"] =
        known ? Json::Int64((t.total_size - t.current_size) / t.current_rate) : Json::Int64(-1);
    v["created"] = t.created_time;
    return v;
}

Json::Value task_page(const TaskQuery &query) {
    Json::Value out;
    out["tasks"] = Json::Value(Json::arrayValue);
    DownloadQueueHandle *h = open_page(query, task_condition(query));
    // A listing that cannot be opened yields null, not an empty page.
    if (h == nullptr)
        return Json::Value();
    while (const DownloadTaskInfo *t = DownloadQueueGet(h))
        out["tasks"].append(task_json(*t));
    DownloadQueueClose(h);
    // For example, with limit 50 and 51 rows read, "more" is true and the extra row is cut before
    // the reasons are fetched.
    out["more"] = out["tasks"].size() > static_cast<Json::ArrayIndex>(query.limit);
    if (out["more"].asBool())
        out["tasks"].resize(static_cast<Json::ArrayIndex>(query.limit));
    add_reasons(out["tasks"]);
    return out;
}

} // namespace torvale::web
