// The console's HTTP server: the page, the JSON API and the event stream.
//
// Every request is checked before it is routed: the Host header must name this server
// (a page elsewhere cannot reach a loopback console through a name it points at
// 127.0.0.1), and every answer forbids inline script and other origins. A change needs
// the session's CSRF token in X-CSRF-Token; a user reaches only their own tasks, feeds
// and events, members of "administrators" everybody's.
#include "web/console.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/cli.h"
#include "platform/text.h"
#include "torvale/torvale.h"
#include "web/access.h"
#include "web/api.h"
#include "web/bencode.h"
#include "web/page.h"
#include "web/request.h"
#include "web/routes.h"
#include "web/server.h"
#include "web/stream.h"
#include "web/tasks.h"
#include "web/throttle.h"

namespace torvale::web {

namespace {

constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "img-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";
constexpr int kPageSize = 50;
constexpr int kMaxPage = 500;
// The most items one page of a filter preview decides.
constexpr int kPreviewPage = 200;

// Changes and the routes of the other files take turns here (an added task is named by
// the user's newest one). The feed reads and the filter preview take no turn: the
// library gives each thread its own database session, so one user's long preview never
// holds another user's request.
std::mutex &g_library = library_turn();

std::string cookie(const Request &req, const std::string &name) {
    return only_cookie(req.get_header_value("Cookie"), name);
}

// The newest tasks `user` sees (an administrator: everybody's), as the live stream sends them.
Json::Value newest_tasks(const std::string &user, bool admin) {
    TaskQuery query;
    query.user = admin ? "" : user;
    query.limit = kPageSize;
    return task_page(query);
}

// `address` as the host part of a URL: an IPv6 address in brackets.
std::string url_host(const std::string &address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Whether `host` (a Host header, port removed) is an IP address written out, which no
// page elsewhere can point at this server (only names can be rebound).
bool ip_literal(const std::string &host) {
    unsigned char bytes[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
    return inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

// Whether `path` is `pattern`, each '#' of which stands for one or more digits and a
// final '*' for the rest of the path (one or more bytes); the whole path and then the
// captured parts go to `captures`.
bool match_path(const char *pattern, const std::string &path, std::vector<std::string> &captures) {
    captures = {path};
    size_t at = 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p == '*') {
            if (at >= path.size())
                return false;
            captures.push_back(path.substr(at));
            return true;
        }
        if (*p != '#') {
            if (at >= path.size() || path[at++] != *p)
                return false;
            continue;
        }
        size_t start = at;
        while (at < path.size() && path[at] >= '0' && path[at] <= '9')
            ++at;
        if (at == start)
            return false;
        captures.push_back(path.substr(start, at - start));
    }
    return at == path.size();
}

// A change of the session (logout) or a small JSON body: the torrent upload is the only
// large one.
constexpr size_t kSmallBody = 64 << 10;

class Console {
  public:
    explicit Console(const Options &o)
        : options_(o), cookie_(session_cookie_name(o.secure_cookie)),
          sessions_(o.pam_service, std::chrono::seconds(o.session_seconds)),
          hub_(g_library, newest_tasks) {
        port_ = ":" + std::to_string(o.port);
        wildcard_ = o.address == "0.0.0.0" || o.address == "::";
        add_host(url_host(o.address));
        if (o.address == "127.0.0.1" || o.address == "::1" || o.address == "localhost")
            for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
                add_host(name);
        for (const std::string &name : o.server_names) {
            hosts_.push_back(lower(name));
            add_host(name);
        }
    }
    int serve();

  private:
    using Handler = void (Console::*)(const Request &, Response &, const Session &);
    enum class Kind { kSession, kLogin, kStream };
    struct Route {
        const char *method;
        const char *pattern; // '#': one or more digits
        Handler handler;
        Kind kind;
        size_t body_limit;
        Action action = nullptr; // a route of its own file, in place of `handler`
    };
    class EventStream;

    // `name` with the port, and bare when the port is the scheme's default.
    void add_host(const std::string &name) {
        hosts_.push_back(lower(name + port_));
        if (options_.port == 80)
            hosts_.push_back(lower(name));
    }
    void route(const char *method, const char *pattern, Handler handler, Kind kind = Kind::kSession,
               size_t body_limit = kSmallBody);
    void route(const char *method, const char *pattern, Action action) {
        routes_.push_back(Route{method, pattern, nullptr, Kind::kSession, kSmallBody, action});
    }
    bool host_allowed(const std::string &host) const;
    Decision gate(const Request &req);
    Decision stream_or_refusal(const Request &req, const Session &s);
    void release_stream(const std::string &token, const std::string &user);

    void login(const Request &req, Response &res);
    void logout(const Request &req, Response &res, const Session &s);
    void session(const Request &req, Response &res, const Session &s);
    void list_tasks(const Request &req, Response &res, const Session &s);
    void add_task(const Request &req, Response &res, const Session &s);
    void show_task(const Request &req, Response &res, const Session &s);
    void pause_task(const Request &req, Response &res, const Session &s);
    void resume_task(const Request &req, Response &res, const Session &s);
    void delete_task(const Request &req, Response &res, const Session &s);
    void feeds(const Request &req, Response &res, const Session &s);
    void feed_items(const Request &req, Response &res, const Session &s);
    void feed_filters(const Request &req, Response &res, const Session &s);
    void feed_preview(const Request &req, Response &res, const Session &s);
    void events(const Request &req, Response &res, const Session &s);

    // The id in the path when that task is the caller's (or the caller administers);
    // 0 after a 404: another user's task is as absent as a missing one.
    int own_task(const Request &req, Response &res, const Session &s);
    void change_task(const Request &req, Response &res, const Session &s, int (*change)(int),
                     const char *done);

    Options options_;
    std::string port_;
    bool wildcard_ = false;
    std::string cookie_;
    std::vector<std::string> hosts_;
    Sessions sessions_;
    Throttle throttle_;
    Hub hub_;
    std::vector<Route> routes_;
    std::mutex streams_mutex_;
    std::map<std::string, int> streams_of_user_, streams_of_session_;
};

// One client's event stream: its place in the hub and in the counts, given back when
// the connection ends.
class Console::EventStream : public StreamSource {
  public:
    EventStream(Console &console, std::string token, std::string user, bool admin)
        : console_(console), token_(std::move(token)), user_(std::move(user)),
          subscriber_(console.hub_.subscribe(user_, admin)) {}
    ~EventStream() override {
        console_.hub_.unsubscribe(subscriber_);
        console_.release_stream(token_, user_);
    }
    std::string take() override { return subscriber_->take(0); }
    bool valid() override { return console_.sessions_.find(token_, false).has_value(); }
    void on_ready(std::function<void()> wake) override { subscriber_->on_push(std::move(wake)); }

  private:
    Console &console_;
    std::string token_, user_;
    std::shared_ptr<Subscriber> subscriber_;
};

bool Console::host_allowed(const std::string &header) const {
    std::string host = lower(header);
    for (const std::string &h : hosts_)
        if (host == h)
            return true;
    if (!wildcard_)
        return false;
    // Listening on every address: whichever of the host's addresses a browser used.
    if (options_.port == 80 && ip_literal(host))
        return true;
    return host.size() > port_.size() &&
           host.compare(host.size() - port_.size(), port_.size(), port_) == 0 &&
           ip_literal(host.substr(0, host.size() - port_.size()));
}

void Console::route(const char *method, const char *pattern, Handler handler, Kind kind,
                    size_t body_limit) {
    routes_.push_back(Route{method, pattern, handler, kind, body_limit, nullptr});
}

// Everything that can be known from the head is decided here, before a byte of the
// body is read: the name the server is reached by, the method, the route, the
// session, the CSRF token and the size.
Decision Console::gate(const Request &req) {
    Decision d;
    size_t hosts = req.header_count("Host");
    if (hosts > 1) {
        fail(d.answer, 400, "more than one Host header");
        return d;
    }
    if (hosts == 0 || !host_allowed(req.get_header_value("Host"))) {
        fail(d.answer, 403, "this server is not reached by that name (Host header)");
        return d;
    }
    bool read = req.method == "GET" || req.method == "HEAD";
    if (!read && req.method != "POST" && req.method != "DELETE" && req.method != "PATCH") {
        fail(d.answer, 405, "method not allowed");
        return d;
    }
    // The page's files are answered whole: a Range is not honoured.
    auto file = page_files().find(req.path);
    if (file != page_files().end()) {
        if (read)
            d.answer.set_content(file->second.body, file->second.type);
        else
            fail(d.answer, 405, "method not allowed");
        return d;
    }
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route *found = nullptr;
    bool path_known = false;
    for (const Route &r : routes_) {
        std::vector<std::string> m;
        if (!match_path(r.pattern, req.path, m))
            continue;
        path_known = true;
        if (method != r.method)
            continue;
        found = &r;
        d.matches = std::move(m);
        break;
    }
    if (found == nullptr) {
        fail(d.answer, path_known ? 405 : 404,
             path_known ? "method not allowed" : "no such resource");
        return d;
    }
    d.body_limit = found->body_limit;
    d.kind = Decision::kHandle;
    if (found->kind == Kind::kLogin) {
        d.handle = [this](const Request &r, Response &res) { login(r, res); };
        return d;
    }
    std::string token = cookie(req, cookie_);
    std::optional<Session> s = sessions_.find(token);
    if (!s) {
        d.kind = Decision::kAnswer;
        fail(d.answer, 401, "log in first");
        return d;
    }
    if (std::string why = read ? ""
                               : cross_site_refusal(req.get_header_value("Origin"),
                                                    req.get_header_value("Sec-Fetch-Site"),
                                                    req.get_header_value("Host"));
        !why.empty()) {
        d.kind = Decision::kAnswer;
        fail(d.answer, 403, why);
        return d;
    }
    if (!read && !same_secret(req.get_header_value("X-CSRF-Token"), s->csrf)) {
        d.kind = Decision::kAnswer;
        fail(d.answer, 403, "missing or wrong X-CSRF-Token");
        return d;
    }
    if (found->kind == Kind::kStream)
        return stream_or_refusal(req, *s);
    if (Action action = found->action) {
        d.handle = [action, session = *s](const Request &r, Response &res) {
            action(r, res, session);
        };
        return d;
    }
    Handler handler = found->handler;
    d.handle = [this, handler, session = *s](const Request &r, Response &res) {
        (this->*handler)(r, res, session);
    };
    return d;
}
void Console::login(const Request &req, Response &res) {
    if (std::string why =
            login_refusal(req.get_header_value("Content-Type"), req.get_header_value("Origin"),
                          req.get_header_value("Sec-Fetch-Site"), req.get_header_value("Host"));
        !why.empty())
        return fail(res, 403, why);
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    std::string user = text_member(body, "user"), password = text_member(body, "password");
    Throttle::Attempt attempt = throttle_.reserve(
        user, client_address(req.remote_addr, req.get_header_value("X-Forwarded-For"),
                             options_.trusted_proxy));
    if (long wait = attempt.wait) {
        res.set_header("Retry-After", std::to_string(wait));
        return fail(res, 429, "too many failed logins: wait " + std::to_string(wait) + " s");
    }
    std::optional<Account> account;
    if (pam_login(options_.pam_service, user, password))
        account = current_account(options_.pam_service, user);
    if (!account)
        return fail(res, 401, "wrong user name or password");
    throttle_.succeeded(attempt);
    std::string token = sessions_.open(*account);
    if (token.empty())
        return fail(res, 500, "no session could be made");
    res.set_header("Set-Cookie", cookie_ + "=" + token +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(options_.session_seconds) +
                                     (options_.secure_cookie ? "; Secure" : ""));
    Json::Value out;
    out["user"] = account->user;
    out["admin"] = account->admin;
    out["csrf"] = sessions_.find(token)->csrf;
    reply(res, out);
}

void Console::logout(const Request &req, Response &res, const Session &) {
    sessions_.close(cookie(req, cookie_));
    res.set_header("Set-Cookie", cookie_ + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                     (options_.secure_cookie ? "; Secure" : ""));
    reply(res, Json::Value(Json::objectValue));
}

void Console::session(const Request &, Response &res, const Session &s) {
    Json::Value out;
    out["user"] = s.user;
    out["admin"] = s.admin;
    out["csrf"] = s.csrf;
    reply(res, out);
}

// A page of the queue: ?limit, ?offset, ?sort (a column, "progress" or "time_left"),
// ?order=asc, ?state and ?q (part of the name or link); an administrator's ?user.
void Console::list_tasks(const Request &req, Response &res, const Session &s) {
    TaskQuery query;
    query.limit = number(req, "limit", kPageSize, 1, kMaxPage);
    query.offset = number(req, "offset", 0, 0, 1 << 30);
    if (query.limit == -1 || query.offset == -1)
        return fail(res, 400, "limit is 1 to 500, offset 0 or more");
    std::string only = req.has_param("user") ? req.get_param_value("user") : "";
    query.user = s.admin ? only : s.user;
    if (req.has_param("sort"))
        query.sort = req.get_param_value("sort");
    query.ascending = req.get_param_value("order") == "asc";
    query.state = req.get_param_value("state");
    query.words = req.get_param_value("q");
    if (std::string why = task_query_refusal(query); !why.empty())
        return fail(res, 400, why);
    std::lock_guard<std::mutex> hold(g_library);
    Json::Value out = task_page(query);
    if (out.isNull())
        return fail(res, 500, "the tasks could not be read");
    reply(res, out);
}

// A link or magnet ({"url"}), or a torrent file ({"torrent": base64, "name"}).
void Console::add_task(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    std::string url = text_member(body, "url"), torrent = text_member(body, "torrent");
    if (url.empty() == torrent.empty())
        return fail(res, 400, "give either \"url\" or \"torrent\"");
    if (url.find_first_of("\r\n") != std::string::npos || url.find('\0') != std::string::npos)
        return fail(res, 400, "a link is one line");
    int id = -1;
    std::lock_guard<std::mutex> hold(g_library);
    // Creation answers 0, not the id: the user's newest task is it, since this process
    // adds one task at a time (another process adding for the same user at the same
    // instant could be named instead).
    if (!url.empty()) {
        if (DownloadTaskAdd(s.user.c_str(), url.c_str()) == 0)
            id = DownloadLastTaskIDGet(s.user.c_str());
    } else {
        std::string bytes;
        if (!base64_decode(torrent, bytes) || bytes.empty())
            return fail(res, 400, "\"torrent\" is not base64");
        if (std::string why = torrent_refusal(bytes); !why.empty())
            return fail(res, 400, why);
        std::string name = upload_name(text_member(body, "name"));
        DLFileSet content{reinterpret_cast<unsigned char *>(bytes.data()), bytes.size()};
        if (DownloadTaskAddDLFileSet(s.user.c_str(), name.c_str(), &content, 0) == 0)
            id = DownloadLastTaskIDGet(s.user.c_str());
    }
    if (id <= 0)
        return fail(res, 400,
                    "the task could not be added (is the link valid and are your "
                    "download settings made?)");
    NAVODownloadTrigger(); // the daemon looks at the queue now
    Json::Value out;
    out["id"] = id;
    reply(res, out, 201);
}

int Console::own_task(const Request &req, Response &res, const Session &s) {
    int id = path_id(req);
    char owner[512] = "";
    if (id <= 0 || DownloadTaskUserGet(id, owner, sizeof owner) == -1 ||
        (!s.admin && !same_user(owner, s.user))) {
        fail(res, 404, "no such task");
        return 0;
    }
    return id;
}

void Console::show_task(const Request &req, Response &res, const Session &s) {
    int id = own_task(req, res, s);
    if (id == 0)
        return;
    std::string condition = "task_id = " + std::to_string(id);
    DownloadQueueHandle *h = DownloadQueueOpen(condition.c_str());
    const DownloadTaskInfo *t = h != nullptr ? DownloadQueueGet(h) : nullptr;
    if (t == nullptr)
        fail(res, 404, "no such task");
    else
        reply(res, task_json(*t));
    DownloadQueueClose(h);
}

void Console::change_task(const Request &req, Response &res, const Session &s, int (*change)(int),
                          const char *done) {
    std::lock_guard<std::mutex> hold(g_library);
    if (!may_change(res, s))
        return;
    int id = own_task(req, res, s);
    if (id == 0)
        return;
    if (change(id) == -1)
        return fail(res, 500, std::string("the task could not be ") + done);
    Json::Value out;
    out["id"] = id;
    out["done"] = done;
    reply(res, out);
}

void Console::pause_task(const Request &req, Response &res, const Session &s) {
    change_task(req, res, s, DownloadTaskPause, "paused");
}
void Console::resume_task(const Request &req, Response &res, const Session &s) {
    change_task(req, res, s, DownloadTaskContinue, "resumed");
}
void Console::delete_task(const Request &req, Response &res, const Session &s) {
    change_task(req, res, s, DownloadTaskDelete, "deleted");
}

void Console::feeds(const Request &req, Response &res, const Session &s) {
    int limit = number(req, "limit", kMaxPage, 1, kMaxPage);
    int offset = number(req, "offset", 0, 0, 1 << 30);
    if (limit == -1 || offset == -1)
        return fail(res, 400, "limit is 1 to 500, offset 0 or more");
    Json::Value list, outcomes;
    const char *user = s.admin ? nullptr : s.user.c_str();
    if (DownloadRssFeedList(list, offset, limit, user) == -1 ||
        DownloadRssFeedOutcomeList(outcomes, user) == -1)
        return fail(res, 500, "the feeds could not be read");
    std::map<int, Json::Value> outcome_of;
    for (const Json::Value &o : outcomes["items"])
        outcome_of[o["id"].asInt()] = o;
    Json::Value out;
    out["feeds"] = Json::Value(Json::arrayValue);
    for (Json::Value feed : list["items"]) {
        const Json::Value &o = outcome_of[feed["id"].asInt()];
        for (const char *name : {"last_outcome", "last_error", "next_try"})
            feed[name] = o[name];
        feed["url"] = torvale::platform::masked_address(feed["url"].asString());
        out["feeds"].append(feed);
    }
    reply(res, out);
}

void Console::feed_items(const Request &req, Response &res, const Session &s) {
    int limit = number(req, "limit", kPageSize, 1, kMaxPage);
    int offset = number(req, "offset", 0, 0, 1 << 30);
    if (limit == -1 || offset == -1)
        return fail(res, 400, "limit is 1 to 500, offset 0 or more");
    int id = own_feed(path_id(req), res, s);
    Json::Value out;
    if (id == 0)
        return;
    if (DownloadRssItemDecisionList(id, offset, limit, nullptr, out) == -1)
        return fail(res, 500, "the items could not be read");
    reply(res, out);
}

void Console::feed_filters(const Request &req, Response &res, const Session &s) {
    int limit = number(req, "limit", kMaxPage, 1, kMaxPage);
    int offset = number(req, "offset", 0, 0, 1 << 30);
    if (limit == -1 || offset == -1)
        return fail(res, 400, "limit is 1 to 500, offset 0 or more");
    int id = own_feed(path_id(req), res, s);
    Json::Value out;
    if (id == 0)
        return;
    if (DownloadRssFilterList(out, id, offset, limit) == -1)
        return fail(res, 500, "the filters could not be read");
    reply(res, out);
}

// What a filter with ?match=..&not_match=.. would take of the feed's items: the
// counts of the whole feed and the decisions of one page (?limit, ?offset), so that a
// feed of any size costs a page.
void Console::feed_preview(const Request &req, Response &res, const Session &s) {
    DownloadRssFilterInfo info{};
    std::string match = req.get_param_value("match"), not_match = req.get_param_value("not_match");
    if (match.size() >= sizeof info.match || not_match.size() >= sizeof info.not_match)
        return fail(res, 400, "match and not_match are at most 255 bytes");
    int limit = number(req, "limit", kPageSize, 1, kPreviewPage);
    int offset = number(req, "offset", 0, 0, 1 << 30);
    if (limit == -1 || offset == -1)
        return fail(res, 400, "limit is 1 to 200, offset 0 or more");
    std::memcpy(info.match, match.c_str(), match.size() + 1);
    std::memcpy(info.not_match, not_match.c_str(), not_match.size() + 1);
    int id = own_feed(path_id(req), res, s);
    if (id == 0)
        return;
    Json::Value out;
    if (DownloadRssFilterTestPage(id, &info, offset, limit, out) == -1)
        return fail(res, 500, "the preview failed");
    reply(res, out);
}

void Console::events(const Request &req, Response &res, const Session &s) {
    int limit = number(req, "limit", 100, 1, 1000);
    std::string after_text = req.has_param("after") ? req.get_param_value("after") : "0";
    char *end = nullptr;
    errno = 0;
    long long after = std::strtoll(after_text.c_str(), &end, 10);
    if (limit == -1 || after_text.empty() || *end != '\0' || errno != 0 || after < 0)
        return fail(res, 400, "limit is 1 to 1000, after an event id");
    std::string only = req.has_param("user") ? req.get_param_value("user") : "";
    std::string who = s.admin ? only : s.user;
    Json::Value out;
    out["events"] = Json::Value(Json::arrayValue);
    DownloadEventHandle *h =
        DownloadEventOpen(who.empty() ? nullptr : who.c_str(), after, 0, limit);
    if (h == nullptr)
        return fail(res, 500, "the events could not be read");
    while (const DownloadEvent *e = DownloadEventNext(h))
        if (who.empty() || same_user(e->username != nullptr ? e->username : "", who))
            out["events"].append(cli::event_json(*e));
    DownloadEventClose(h);
    reply(res, out);
}

// Server-sent events: "journal" for each new event of the user, "tasks" with the task
// list when progress changed; a comment every 15 s keeps proxies from closing it. At
// most --max-streams-per-user of a user, and as many of one session; each ends when
// its session does.
Decision Console::stream_or_refusal(const Request &req, const Session &s) {
    Decision d;
    d.answer.set_header("Cache-Control", "no-store");
    d.answer.set_header("X-Accel-Buffering", "no");
    d.answer.type = "text/event-stream";
    if (req.method == "HEAD")
        return d; // the head alone: nothing is held for it
    std::string token = cookie(req, cookie_);
    {
        std::lock_guard<std::mutex> hold(streams_mutex_);
        int &of_user = streams_of_user_[s.user], &of_session = streams_of_session_[token];
        if (of_user >= options_.max_streams_per_user ||
            of_session >= options_.max_streams_per_user) {
            Decision refused;
            fail(refused.answer, 429, "too many event streams open");
            return refused;
        }
        ++of_user;
        ++of_session;
    }
    d.kind = Decision::kStream;
    d.stream = std::make_shared<EventStream>(*this, token, s.user, s.admin);
    return d;
}

void Console::release_stream(const std::string &token, const std::string &user) {
    std::lock_guard<std::mutex> hold(streams_mutex_);
    for (auto [counts, key] :
         {std::make_pair(&streams_of_user_, &user), std::make_pair(&streams_of_session_, &token)}) {
        auto it = counts->find(*key);
        if (it != counts->end() && --it->second <= 0)
            counts->erase(it);
    }
}

int Console::serve() {
    route("POST", "/api/login", nullptr, Kind::kLogin);
    route("POST", "/api/logout", &Console::logout);
    route("GET", "/api/session", &Console::session);
    route("GET", "/api/tasks", &Console::list_tasks);
    route("POST", "/api/tasks", &Console::add_task, Kind::kSession, options_.max_body);
    route("GET", "/api/tasks/#", &Console::show_task);
    route("POST", "/api/tasks/#/pause", &Console::pause_task);
    route("POST", "/api/tasks/#/resume", &Console::resume_task);
    route("DELETE", "/api/tasks/#", &Console::delete_task);
    route("GET", "/api/feeds", &Console::feeds);
    route("GET", "/api/feeds/#/items", &Console::feed_items);
    route("GET", "/api/feeds/#/filters", &Console::feed_filters);
    route("GET", "/api/feeds/#/preview", &Console::feed_preview);
    route("POST", "/api/feeds", add_feed);
    route("PATCH", "/api/feeds/#", rename_feed);
    route("DELETE", "/api/feeds/#", remove_feed);
    route("POST", "/api/feeds/#/filters", add_filter);
    route("PATCH", "/api/filters/#", change_filter);
    route("DELETE", "/api/filters/#", remove_filter);
    route("GET", "/api/history", history);
    route("DELETE", "/api/history/*", forget_history);
    route("GET", "/api/settings", settings);
    route("PATCH", "/api/settings", change_settings);
    route("GET", "/api/rules", rules);
    route("PATCH", "/api/rules", change_rules);
    route("GET", "/api/events", &Console::events);
    route("GET", "/api/stream", nullptr, Kind::kStream);
    ServerOptions so;
    so.address = options_.address;
    so.port = options_.port;
    so.max_connections = options_.max_clients;
    so.max_per_address = options_.max_clients_per_address;
    HttpServer server(
        so, [this](const Request &req) { return gate(req); },
        [](int status, const std::string &message) {
            Response res;
            fail(res, status, message);
            return res;
        },
        [](const Request &req, Response &res) {
            res.set_header("Content-Security-Policy", kPolicy);
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Referrer-Policy", "no-referrer");
            if (req.path.rfind("/api/", 0) == 0)
                res.set_header("Cache-Control", "no-store");
        });
    if (!server.bind()) {
        std::cerr << "torvale web: cannot listen on " << url_host(options_.address) << port_
                  << "\n";
        return 1;
    }
    std::cout << "torvale web: http://" << url_host(options_.address) << port_ << "/" << std::endl;
    server.run();
    return 0;
}

} // namespace

int serve(const Options &options) {
    Console console(options);
    return console.serve();
}

} // namespace torvale::web
