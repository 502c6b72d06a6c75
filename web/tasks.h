// The console's view of the queue: one page of the tasks a user sees, each with the
// reason it does not move, sorted and filtered by the database.
#pragma once

#include <json/json.h>
#include <string>

#include "torvale/torvale.h"

namespace torvale::web {

// Which page of the queue to list.
struct TaskQuery {
    std::string user; // whose tasks ("": everybody's)
    std::string sort = "task_id";
    bool ascending = false;
    std::string state; // "" (all), "active", "waiting", "paused", "finished", "error"
    std::string words; // part of the name or link, letter case ignored ("": any)
    int limit = 50;
    int offset = 0;
};

// What `query` lacks to be listed ("" when it is sound): a known sort and state, and
// words that are one printable line.
std::string task_query_refusal(const TaskQuery &query);

// `query`'s condition in the listing's condition language ("" for all tasks); every
// text of the query is inside a literal, '%', '_' and '\\' of the words escaped.
// (web/task_condition.cpp)
std::string task_condition(const TaskQuery &query);

// A task as the console shows it (without its reasons: task_page adds them).
Json::Value task_json(const DownloadTaskInfo &t);

// {"tasks": [...], "more": whether a further page exists}; null when the listing failed.
Json::Value task_page(const TaskQuery &query);

} // namespace torvale::web
