// The console's feeds, filters and download history. A user reaches only the feeds
// they subscribed (an administrator everybody's); a filter is reached through its feed
// and a history entry through its user, so another user's is as absent as a missing one.
#include <cstdio>
#include <cstring>
#include <map>
#include <strings.h>

#include "platform/text.h"
#include "torvale/torvale.h"
#include "web/routes.h"

namespace torvale::web {

namespace {

// The longest feed address accepted, checked before the library sees it.
constexpr size_t kMaxAddress = 2048;
// The most history entries one page may ask for; the refusal message in history repeats this
// bound.
constexpr int kMaxPage = 500;
// Library error codes, read through NLIBCErrGet after a failed subscription, that
// subscribe_failure turns into words.
constexpr int kNotFetched = 0x0B00, kNotParsed = 0x4000;

// Why a subscription failed, in words a person can act on; the precise reason is in
// the log (the fetch says nothing about the host to the page).
std::string subscribe_failure(int error) {
    if (error == kNotFetched)
        return "the feed could not be fetched: the address is refused here or did not answer";
    if (error == kNotParsed)
        return "the address answered, but not with a feed (RSS or Atom)";
    return "the feed could not be subscribed";
}

bool web_address(const std::string &url) {
    for (const char *scheme : {"http://", "https://"}) {
        size_t n = std::strlen(scheme);
        if (url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0 && url[n] != '/')
            return true;
    }
    return false;
}

// A feed as the page lists it, with its last outcome and the address's secrets masked.
Json::Value feed_view(int id) {
    Json::Value feed, outcomes, items;
    // A feed the library cannot read gives a null value, which add_feed treats as a failure.
    if (DownloadRssFeedGet(id, feed) == -1)
        return Json::Value();
    feed["url"] = platform::masked_address(feed["url"].asString());
    // The outcome list covers every feed, so this feed's entry is found by its id; if the list
    // cannot be read, the outcome members are simply left out.
    if (DownloadRssFeedOutcomeList(outcomes, nullptr) == 0)
        for (const Json::Value &o : outcomes["items"])
            if (o["id"].asInt() == id)
                for (const char *name : {"last_outcome", "last_error", "next_try"})
                    feed[name] = o[name];
    // Only the item total is kept, as the count the page shows.
    if (DownloadRssItemList(id, 0, 1, nullptr, items) == 0)
        feed["items"] = items["total"];
    return feed;
}

// The filter in the path when its feed is the caller's; 0 after a 404.
int own_filter(const Request &req, Response &res, const Session &s, Json::Value &filter) {
    int id = path_id(req);
    Response ignored;
    // own_feed writes its refusal into a throwaway response, so that a filter whose feed belongs
    // to another user gets the same 404 as a missing filter.
    if (id <= 0 || DownloadRssFilterGet(id, filter) == -1 ||
        own_feed(filter["feed_id"].asInt(), ignored, s) == 0) {
        fail(res, 404, "no such filter");
        return 0;
    }
    return id;
}

// snprintf truncates to N-1 bytes and always terminates, so the fixed field can never overflow.
// The callers pass text already limited to that size.
template <size_t N> void copy_text(char (&field)[N], const std::string &text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// A destination inside the shares: relative, no "." or ".." step, no empty step.
bool share_path(const std::string &path) {
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    // Each '/'-separated step is checked. "a//b" fails on its empty step, and "a/../b" on its ".."
    // step; the checks above already refuse a leading or trailing '/'.
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string step = path.substr(at, end - at);
        if (step.empty() || step == "." || step == "..")
            return false;
        at = end + 1;
    }
    return true;
}

// The filter's texts from `body` over `info`; "" or why they are refused.
std::string filter_texts(const Json::Value &body, DownloadRssFilterInfo &info, bool adding) {
    // Every text is checked before any is copied, with each limit being its field's size less the
    // terminator. "name" is required only when adding.
    for (auto [name, max] : {std::make_pair("name", sizeof info.name - 1),
                             std::make_pair("match", sizeof info.match - 1),
                             std::make_pair("not_match", sizeof info.not_match - 1),
                             std::make_pair("destination", sizeof info.destination - 1)})
        if (std::string why = text_refusal(body, name, max, adding && name == std::string("name"));
            !why.empty())
            return why;
    if (body.isMember("enable") && !body["enable"].isBool())
        return "\"enable\" is true or false";
    if (body.isMember("name"))
        copy_text(info.name, body["name"].asString());
    if (body.isMember("match"))
        copy_text(info.match, body["match"].asString());
    if (body.isMember("not_match"))
        copy_text(info.not_match, body["not_match"].asString());
    if (body.isMember("destination"))
        copy_text(info.destination, body["destination"].asString());
    // The check runs after copying, so it catches an empty "name" in a change as well as an empty
    // stored name.
    if (info.name[0] == '\0')
        return "\"name\" is empty";
    // Only a destination given in this body is checked; an empty one is left for
    // default_destination to fill.
    if (body.isMember("destination") && info.destination[0] != '\0' &&
        !share_path(info.destination))
        return "\"destination\" is a folder in a share, as \"share/folder\"";
    return "";
}

// The user's default share as a filter's destination when the body names none.
bool default_destination(DownloadRssFilterInfo &info, const std::string &user, Response &res) {
    if (info.destination[0] != '\0')
        return true;
    // A result of 1 or more with a non-empty name counts as a default share; anything else refuses
    // the filter with a 400.
    if (DownloadUserShareGet(user.c_str(), info.destination, sizeof info.destination) >= 1 &&
        info.destination[0] != '\0')
        return true;
    fail(res, 400, "give a \"destination\": you have no default share yet");
    return false;
}

// The newest filter of `feed` named `name`: the one just added.
int added_filter(int feed, const char *name) {
    Json::Value list;
    int id = 0;
    // The library's add gives back no id, so the filter is found again by name. If names repeat
    // within the feed, the highest id, the newest, is taken.
    if (DownloadRssFilterList(list, feed, 0, 0) == 0)
        for (const Json::Value &f : list["items"])
            if (f["name"].asString() == name && f["id"].asInt() > id)
                id = f["id"].asInt();
    return id;
}

} // namespace

// The body is fully validated before the library lock is taken, so a bad request never waits for
// other users' calls.
void add_feed(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    if (std::string why = text_refusal(body, "url", kMaxAddress, true); !why.empty())
        return fail(res, 400, why);
    std::string url = body["url"].asString();
    if (!web_address(url))
        return fail(res, 400, "a feed address begins with http:// or https:// and a host");
    if (body.isMember("download_all") && !body["download_all"].isBool())
        return fail(res, 400, "\"download_all\" is true or false");
    std::lock_guard<std::mutex> hold(library_turn());
    // The right to change is checked under the lock, just before the library is touched.
    if (!may_change(res, s))
        return;
    // An absent "download_all" reads as false.
    bool all = body["download_all"].asBool();
    if (DownloadRssFeedAdd(url.c_str(), s.user.c_str(), all ? 1 : 0, nullptr) == -1)
        return fail(res, 422, subscribe_failure(NLIBCErrGet()));
    // The new feed is looked up by its address and owner, since the add does not report the id.
    int id = DownloadRssFeedGetIdByURLAndUser(url.c_str(), s.user.c_str());
    Json::Value feed = id > 0 ? feed_view(id) : Json::Value();
    if (feed.isNull())
        return fail(res, 500, "the feed was subscribed but cannot be read back");
    reply(res, feed, 201);
}

void rename_feed(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    // A title is required and is at most 255 bytes.
    if (std::string why = text_refusal(body, "title", 255, true); !why.empty())
        return fail(res, 400, why);
    std::lock_guard<std::mutex> hold(library_turn());
    // A missing feed and another user's feed both end here, with own_feed having already written
    // the refusal.
    int id = own_feed(path_id(req), res, s);
    if (id == 0 || !may_change(res, s))
        return;
    if (DownloadRssFeedTitleSet(id, body["title"].asCString()) == -1)
        return fail(res, 500, "the feed could not be renamed");
    reply(res, feed_view(id));
}

void remove_feed(const Request &req, Response &res, const Session &s) {
    std::lock_guard<std::mutex> hold(library_turn());
    int id = own_feed(path_id(req), res, s);
    if (id == 0 || !may_change(res, s))
        return;
    // The feed row alone would leave its filters and items behind, to be taken over by
    // whichever feed gets the id next.
    Json::Value filters;
    // Removal goes filters first, then the feed's items, then the feed row. A failure partway
    // stops there with a 500, and the steps already taken stay done.
    if (DownloadRssFilterList(filters, id, 0, 0) == -1)
        return fail(res, 500, "the feed could not be removed");
    for (const Json::Value &f : filters["items"])
        if (DownloadRssFilterRemove(f["id"].asInt()) == -1)
            return fail(res, 500, "the feed could not be removed");
    if (DownloadRssFeedClear(id) == -1 || DownloadRssFeedRemove(id) == -1)
        return fail(res, 500, "the feed could not be removed");
    Json::Value out;
    out["id"] = id;
    out["done"] = "removed";
    reply(res, out);
}

void add_filter(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    DownloadRssFilterInfo info;
    // Zeroing first leaves every text that the body does not set empty and terminated.
    std::memset(&info, 0, sizeof info);
    if (std::string why = filter_texts(body, info, true); !why.empty())
        return fail(res, 400, why);
    std::lock_guard<std::mutex> hold(library_turn());
    int feed = own_feed(path_id(req), res, s);
    // The default destination is filled only after the feed is known to be the caller's.
    if (feed == 0 || !may_change(res, s) || !default_destination(info, s.user, res))
        return;
    info.feed_id = feed;
    if (DownloadRssFilterAdd(&info) == -1)
        return fail(res, 500, "the filter could not be added");
    int id = added_filter(feed, info.name);
    // Filters are added in the library's default state; only an explicit false needs a second call
    // to disable the new one.
    if (body.isMember("enable") && !body["enable"].asBool())
        DownloadRssFilterEnableSet(id, 0);
    Json::Value filter;
    if (id <= 0 || DownloadRssFilterGet(id, filter) == -1)
        return fail(res, 500, "the filter was added but cannot be read back");
    reply(res, filter, 201);
}

void change_filter(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    std::lock_guard<std::mutex> hold(library_turn());
    Json::Value filter;
    int id = own_filter(req, res, s, filter);
    if (id == 0 || !may_change(res, s))
        return;
    DownloadRssFilterInfo info;
    std::memset(&info, 0, sizeof info);
    // The stored filter seeds the fields, so a PATCH that leaves a member out keeps its current
    // value.
    copy_text(info.name, filter["name"].asString());
    copy_text(info.match, filter["match"].asString());
    copy_text(info.not_match, filter["not_match"].asString());
    copy_text(info.destination, filter["destination"].asString());
    if (std::string why = filter_texts(body, info, false); !why.empty())
        return fail(res, 400, why);
    if (!default_destination(info, s.user, res))
        return;
    // The enable flag is written only when the body names it.
    if (DownloadRssFilterSet(id, &info) == -1 ||
        (body.isMember("enable") && DownloadRssFilterEnableSet(id, body["enable"].asBool()) == -1))
        return fail(res, 500, "the filter could not be changed");
    // The reply is the filter as re-read after the change.
    DownloadRssFilterGet(id, filter);
    reply(res, filter);
}

void remove_filter(const Request &req, Response &res, const Session &s) {
    std::lock_guard<std::mutex> hold(library_turn());
    Json::Value filter;
    int id = own_filter(req, res, s, filter);
    if (id == 0 || !may_change(res, s))
        return;
    if (DownloadRssFilterRemove(id) == -1)
        return fail(res, 500, "the filter could not be removed");
    Json::Value out;
    out["id"] = id;
    out["done"] = "removed";
    reply(res, out);
}

void history(const Request &req, Response &res, const Session &s) {
    // number gives -1 for a value outside its range, so an offset from 0 to 2^30 and a limit from
    // 1 to 500 are accepted.
    int limit = number(req, "limit", 50, 1, kMaxPage);
    int offset = number(req, "offset", 0, 0, 1 << 30);
    if (limit == -1 || offset == -1)
        return fail(res, 400, "limit is 1 to 500, offset 0 or more");
    // Only an administrator's ?user is honoured; anyone else's is ignored, and they see their own
    // history.
    std::string who = s.admin && req.has_param("user") ? req.get_param_value("user") : s.user;
    Json::Value out;
    std::lock_guard<std::mutex> hold(library_turn());
    if (DownloadRssHistoryList(out, who.c_str(), offset, limit) == -1)
        return fail(res, 500, "the history could not be read");
    // The library compares names without letter case; the console by the exact account.
    Json::Value mine(Json::arrayValue);
    for (const Json::Value &entry : out["items"])
        if (same_user(entry["username"].asString(), who))
            mine.append(entry);
    out["items"] = std::move(mine);
    reply(res, out);
}

void forget_history(const Request &req, Response &res, const Session &s) {
    std::string key = req.matches.size() > 1 ? req.matches[1] : "";
    // The key comes from the path capture; it must be non-empty, at most 4096 bytes, and free of
    // NUL, since it is passed on as a C string.
    if (key.empty() || key.size() > 4096 || key.find('\0') != std::string::npos)
        return fail(res, 400, "no such key");
    std::lock_guard<std::mutex> hold(library_turn());
    if (!may_change(res, s))
        return;
    // The library matches the user without letter case: the key must be this exact
    // account's before anything is forgotten.
    Json::Value mine;
    if (DownloadRssHistoryList(mine, s.user.c_str(), 0, 0) == -1)
        return fail(res, 500, "the history could not be read");
    bool known = false;
    // The key counts as known only when an entry has this exact account name and the same key.
    for (const Json::Value &entry : mine["items"])
        known = known ||
                (same_user(entry["username"].asString(), s.user) && entry["key"].asString() == key);
    if (!known)
        return fail(res, 404, "no such key in your history");
    // The reply carries the library's count of what was removed.
    int removed = DownloadRssHistoryForget(s.user.c_str(), key.c_str());
    if (removed == -1)
        return fail(res, 500, "the history could not be changed");
    Json::Value out;
    out["key"] = key;
    out["removed"] = removed;
    reply(res, out);
}

} // namespace torvale::web
