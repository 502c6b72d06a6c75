// What every route of the console's JSON API shares: the answers, the readers of a
// request's numbers and body, the turn at the library, and whose a feed is.
#pragma once

#include <json/json.h>
#include <mutex>
#include <string>

#include "web/access.h"
#include "web/server.h"

namespace torvale::web {

using Request = HttpRequest;
using Response = HttpResponse;

// A route's handler: it answers `req` for the logged-in session `s` (whose CSRF token,
// Host and Origin the gate has checked already).
using Action = void (*)(const Request &req, Response &res, const Session &s);

// The library's calls do not overlap within a process: the requests take turns here.
std::mutex &library_turn();

std::string compact(const Json::Value &value);
void reply(Response &res, const Json::Value &value, int status = 200);
// {"error": message} with `status`.
void fail(Response &res, int status, const std::string &message);

// The request body as a JSON object; false (and a 400) when it is none.
bool body_object(const Request &req, Response &res, Json::Value &out);
// Member `name` when it is a string, else "".
std::string text_member(const Json::Value &object, const char *name);

// Query parameter `name` as a number in [low, high]; `fallback` when absent, -1 when it
// is not such a number.
int number(const Request &req, const char *name, int fallback, int low, int high);

// The first id in the path (digits, by the route); 0 when it is past any id.
int path_id(const Request &req);

// `id` when that feed is the caller's (or the caller administers); 0 after a 404: another
// user's feed is as absent as a missing one. Call with the library's turn held.
int own_feed(int id, Response &res, const Session &s);

// Why member `name` of `body` is no fit text ("" when it is): a string of at most `max`
// bytes on one line, with no control character (`required`: and not empty).
std::string text_refusal(const Json::Value &body, const char *name, size_t max, bool required);

// Whether the caller is an administrator; false after a 403.
bool administrator(Response &res, const Session &s);

// Whether the caller may change things; false after a 403 for a disabled account.
bool may_change(Response &res, const Session &s);

} // namespace torvale::web
