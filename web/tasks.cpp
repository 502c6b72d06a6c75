// The console's page of the queue.
#include "web/tasks.h"

#include <cstring>
#include <vector>

#include "cli/cli.h"
#include "web/access.h"

namespace torvale::web {

namespace {

// The orders a user may ask for: the listing's columns, and the two computed ones.
constexpr const char *kSorts[] = {"task_id",    "created_time", "filename", "status",
                                  "total_size", "current_rate", "progress", "time_left"};

struct StateCondition {
    const char *name;
    const char *condition;
};
constexpr StateCondition kStates[] = {
    {"active", "status=2 or status=6 or status=7 or status=8"},
    {"waiting", "status=1"},
    {"paused", "status=3"},
    {"finished", "status=5"},
    {"error", "status>=100"},
};

const char *state_condition(const std::string &state) {
    for (const StateCondition &s : kStates)
        if (state == s.name)
            return s.condition;
    return nullptr;
}

// `text` as the inside of a quoted LIKE pattern that matches it literally.
std::string like_literal(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out += '\'';
        else if (c == '%' || c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string condition_of(const TaskQuery &q) {
    std::vector<std::string> parts;
    if (!q.user.empty())
        parts.push_back(own_tasks_condition(q.user));
    if (const char *state = state_condition(q.state))
        parts.push_back(std::string("(") + state + ")");
    if (!q.words.empty()) {
        std::string pattern = "'%" + like_literal(q.words) + "%'";
        parts.push_back("(filename ILIKE " + pattern + " or url ILIKE " + pattern + ")");
    }
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : " and ") + p;
    return out;
}

DownloadQueueHandle *open_page(const TaskQuery &q, const std::string &condition) {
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
    std::vector<char> waits(ids.size() * TASK_REASON_SIZE + 1, '\0');
    if (ids.empty() || DownloadTaskWaitReasons(ids.data(), static_cast<int>(ids.size()),
                                               waits.data(), TASK_REASON_SIZE) == -1)
        waits.assign(waits.size(), '\0');
    for (Json::ArrayIndex i = 0; i < tasks.size(); ++i) {
        Json::Value &t = tasks[i];
        char state[DOWNLOAD_NOTE_SIZE] = "", reason[DOWNLOAD_NOTE_SIZE] = "",
             error[DOWNLOAD_NOTE_SIZE] = "";
        DownloadTaskNoteGet(ids[i], state, reason, error, DOWNLOAD_NOTE_SIZE);
        std::string wait(&waits[i * TASK_REASON_SIZE],
                         strnlen(&waits[i * TASK_REASON_SIZE], TASK_REASON_SIZE));
        t["note"]["state"] = state;
        t["note"]["reason"] = reason;
        t["note"]["error"] = error;
        int status = t["status"].asInt();
        std::string why;
        if (status >= TASK_STATUS_ERROR)
            why = *error != '\0' ? error : "failed";
        else if (status == TASK_STATUS_WAITING)
            why = *reason != '\0' ? reason : wait;
        t["why"] = why;
    }
}

} // namespace

std::string task_query_refusal(const TaskQuery &q) {
    bool sort_known = false;
    for (const char *s : kSorts)
        sort_known = sort_known || q.sort == s;
    if (!sort_known)
        return "sort is one of task_id, created_time, filename, status, total_size, "
               "current_rate, progress, time_left";
    if (!q.state.empty() && state_condition(q.state) == nullptr)
        return "state is one of active, waiting, paused, finished, error";
    if (q.words.size() > 200)
        return "the search is at most 200 bytes";
    for (unsigned char c : q.words)
        if (c < 0x20 || c == 0x7f)
            return "the search is one line of printable text";
    return "";
}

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
    v["progress"] = t.total_size > 0 ? 100.0 * static_cast<double>(t.current_size) /
                                           static_cast<double>(t.total_size)
                                     : 0.0;
    bool known = t.status == TASK_STATUS_DOWNLOADING && t.total_size > 0 && t.current_rate > 0;
    v["time_left"] =
        known ? Json::Int64((t.total_size - t.current_size) / t.current_rate) : Json::Int64(-1);
    v["created"] = t.created_time;
    return v;
}

Json::Value task_page(const TaskQuery &query) {
    Json::Value out;
    out["tasks"] = Json::Value(Json::arrayValue);
    DownloadQueueHandle *h = open_page(query, condition_of(query));
    if (h == nullptr)
        return Json::Value();
    while (const DownloadTaskInfo *t = DownloadQueueGet(h))
        out["tasks"].append(task_json(*t));
    DownloadQueueClose(h);
    out["more"] = out["tasks"].size() > static_cast<Json::ArrayIndex>(query.limit);
    if (out["more"].asBool())
        out["tasks"].resize(static_cast<Json::ArrayIndex>(query.limit));
    add_reasons(out["tasks"]);
    return out;
}

} // namespace torvale::web
