// The console's shared API pieces.
#include "web/api.h"

#include <climits>
#include <cstdlib>

#include "torvale/torvale.h"
#include "web/request.h"

namespace torvale::web {

// A function-local static, so every caller gets the same mutex, built once on first use.
std::mutex &library_turn() {
    static std::mutex turn;
    return turn;
}

std::string compact(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole value on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

void reply(Response &res, const Json::Value &value, int status) {
    res.status = status;
    res.set_content(compact(value), "application/json");
}

void fail(Response &res, int status, const std::string &message) {
    Json::Value error;
    error["error"] = message;
    reply(res, error, status);
}

bool body_object(const Request &req, Response &res, Json::Value &out) {
    if (parse_object(req.body, out))
        return true;
    fail(res, 400, "the body is not a JSON object");
    return false;
}

std::string text_member(const Json::Value &object, const char *name) {
    const Json::Value &v = object[name];
    // An absent member reads as null, so it also gives "": callers cannot tell missing from empty.
    return v.isString() ? v.asString() : "";
}

int number(const Request &req, const char *name, int fallback, int low, int high) {
    if (!req.has_param(name))
        return fallback;
    std::string text = req.get_param_value(name);
    char *end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // A text like "12x" leaves `end` on 'x', and an empty value or one outside [low, high] also
    // gives -1. The routes pass `low` of 0 or more, so -1 never collides with a valid number.
    if (text.empty() || *end != '\0' || n < low || n > high)
        return -1;
    return static_cast<int>(n);
}

int path_id(const Request &req) {
    std::string digits = req.matches.size() > 1 ? req.matches[1] : "";
    // At most 10 digits always fit a long long, so strtoll cannot overflow. "3000000000" passes
    // here but fails the INT_MAX test, and 11 or more digits give 0.
    long long id = digits.size() <= 10 ? std::strtoll(digits.c_str(), nullptr, 10) : 0;
    return id <= INT_MAX ? static_cast<int>(id) : 0;
}

int own_feed(int id, Response &res, const Session &s) {
    Json::Value list;
    // An ordinary user lists only their own feeds, so another user's id is never found and ends in
    // the 404 below.
    if (id > 0 && DownloadRssFeedList(list, 0, 0, s.admin ? nullptr : s.user.c_str()) == 0)
        for (const Json::Value &feed : list["items"])
            if (feed["id"].asInt() == id)
                return id;
    fail(res, 404, "no such feed");
    return 0;
}

std::string text_refusal(const Json::Value &body, const char *name, size_t max, bool required) {
    const Json::Value &v = body[name];
    std::string what = std::string("\"") + name + "\"";
    // An absent member is accepted unless it is required.
    if (v.isNull())
        return required ? what + " is required" : "";
    if (!v.isString())
        return what + " is not a text";
    std::string text = v.asString();
    if (required && text.empty())
        return what + " is empty";
    if (text.size() > max)
        return what + " is at most " + std::to_string(max) + " bytes";
    // Bytes read as unsigned, so UTF-8 bytes of 0x80 and above pass; only C0 controls and DEL are
    // refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return what + " is one line of printable text";
    return "";
}

bool administrator(Response &res, const Session &s) {
    if (s.admin)
        return true;
    fail(res, 403, "only administrators may do this");
    return false;
}

bool may_change(Response &res, const Session &s) {
    // The disabled state is looked up by user name on each call.
    if (!user_disabled(s.user))
        return true;
    fail(res, 403, "your account is disabled");
    return false;
}

} // namespace torvale::web
