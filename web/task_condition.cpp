// The queue page's conditions: what a user asks for, in the listing's condition language,
// every text of theirs inside a literal.
#include <vector>

#include "web/access.h"
#include "web/tasks.h"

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

} // namespace

std::string task_condition(const TaskQuery &q) {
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

std::string own_tasks_condition(const std::string &user) {
    std::string literal;
    for (char c : user) {
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    return "username='" + literal + "'";
}

} // namespace torvale::web
