// A user's own settings in the console, and the administrators' queue rules. A user
// reads and changes only their own settings; an administrator any user's (?user=NAME),
// and only an administrator the rules, checked on every call.
#include <cstdio>
#include <cstring>
#include <vector>

#include "torvale/torvale.h"
#include "web/routes.h"

namespace torvale::web {

namespace {

// The size of the text buffers that the library fills with a share name or a watch folder.
constexpr int kText = 4096;

// Whose settings the request is about: the caller's, or for an administrator ?user's.
std::string settings_user(const Request &req, const Session &s) {
    // A non-administrator's ?user is ignored, so a user can only ever reach their own settings.
    return s.admin && req.has_param("user") ? req.get_param_value("user") : s.user;
}

Json::Value settings_of(const std::string &user) {
    Json::Value out;
    char share[kText] = "", folder[kText] = "";
    // A state of 2 marks the user as disabled. A state of -1, or a failed watch read, gives a null
    // value, which the routes turn into a 500.
    int state = DownloadUserShareGet(user.c_str(), share, sizeof share);
    int enabled = 0, delete_torrent = 0;
    if (state == -1 || DownloadUserWatchInfoGet(user.c_str(), &enabled, &delete_torrent, folder,
                                                sizeof folder) == -1)
        return Json::Value();
    out["user"] = user;
    out["share"] = share;
    out["disabled"] = state == 2;
    out["watch"]["enabled"] = enabled == 1;
    out["watch"]["delete_torrent"] = delete_torrent == 1;
    out["watch"]["folder"] = folder;
    out["weight"] = DownloadUserWeightGet(user.c_str());
    return out;
}

// A share's name: one step, no "." or "..".
bool share_name(const std::string &name) {
    // A share is a single name: "media" passes, while "media/tv", "." and ".." do not.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

std::string change_share(const Json::Value &body, const std::string &user) {
    if (!body.isMember("share"))
        return "";
    // When present, "share" must be text of at most 255 bytes.
    if (std::string why = text_refusal(body, "share", 255, true); !why.empty())
        return why;
    if (!share_name(body["share"].asString()))
        return "\"share\" is the name of a share";
    if (DownloadUserShareSet(user.c_str(), body["share"].asCString()) == -1)
        return "the share could not be set";
    return "";
}

std::string change_watch(const Json::Value &body, const std::string &user) {
    if (!body.isMember("watch"))
        return "";
    const Json::Value &watch = body["watch"];
    // "enabled" is required and must be a bool; "delete_torrent" may be left out, and then reads
    // as false.
    if (!watch.isObject() || !watch["enabled"].isBool() ||
        (watch.isMember("delete_torrent") && !watch["delete_torrent"].isBool()))
        return "\"watch\" is {\"enabled\": true or false, \"folder\", \"delete_torrent\"}";
    bool on = watch["enabled"].asBool();
    // A folder is required only when watching is switched on; when it is switched off, the folder
    // is not needed and null is passed to the library.
    if (std::string why = text_refusal(watch, "folder", kText - 1, on); !why.empty())
        return "watch: " + why;
    std::string folder = on ? watch["folder"].asString() : "";
    if (on && folder.front() != '/')
        return "the watch folder is an absolute path";
    // The library reports whether this user may claim the folder; any answer but 1 is taken to
    // mean another user watches it.
    if (on && DownloadCheckWatchfolder(user.c_str(), folder.c_str()) != 1)
        return "another user watches that folder";
    if (DownloadUserWatchInfoSet(user.c_str(), on ? 1 : 0, watch["delete_torrent"].asBool(),
                                 on ? folder.c_str() : nullptr) == -1)
        return "the watch folder is refused: it must exist, in your home or in a share "
               "you may write";
    return "";
}

// A rule of `body` into `field` when present: a whole number from 0 to `high`.
std::string rule(const Json::Value &body, const char *name, int high, int &field) {
    if (!body.isMember(name))
        return "";
    const Json::Value &v = body[name];
    // Only a whole number from 0 to `high` is accepted. With a `high` of 100, the values 101 and
    // -1 are both refused, and `field` keeps its stored value.
    if (!v.isInt() || v.asInt() < 0 || v.asInt() > high)
        return std::string("\"") + name + "\" is a whole number from 0 to " + std::to_string(high);
    field = v.asInt();
    return "";
}

std::string weights_refusal(const Json::Value &weights) {
    // A weights object may hold at most 100 users, each name 1 to 127 bytes, each weight from 1 to
    // 1000.
    if (!weights.isObject() || weights.size() > 100)
        return "\"weights\" is an object of at most 100 users and weights";
    for (const std::string &user : weights.getMemberNames()) {
        const Json::Value &w = weights[user];
        if (user.empty() || user.size() > 127 || !w.isInt() || w.asInt() < 1 || w.asInt() > 1000)
            return "a weight is a whole number from 1 to 1000 for a user";
    }
    return "";
}

// The queue's rules and the daemon's limits, read and written together.
struct Limits {
    DownloadConfRules rules{};
    DownloadDaemonConf daemon{};
    // Ties a body member name to its upper bound and to the struct member it writes.
    struct Field {
        const char *name;
        int high;
        int *value;
    };
    // The pointers aim into this object's own members, so the list is valid only while this Limits
    // lives; it is rebuilt on every call.
    std::vector<Field> fields() {
        return {{"max_per_user", 1000, &rules.max_per_user},
                {"max_per_host", 1000, &rules.max_per_host},
                {"free_space_margin", 100, &rules.free_space_margin},
                {"max_active", 1000, &daemon.max_active},
                {"rate_limit_kib", 2000000000, &daemon.rate_limit_kib},
                {"alt_rate_limit_kib", 2000000000, &daemon.alt_rate_limit_kib}};
    }
    // Both the rules and the daemon limits must read for the result to count.
    bool read() { return DownloadConfRulesGet(&rules) == 0 && DownloadDaemonConfGet(&daemon) == 0; }
    // The rules are stored first; if the daemon limits then fail, the stored rules stay written.
    bool store() const {
        return DownloadConfRulesSet(&rules) == 0 && DownloadDaemonConfSet(&daemon) == 0;
    }
    Json::Value json() {
        Json::Value out;
        for (const Field &f : fields())
            out[f.name] = *f.value;
        return out;
    }
};

} // namespace

void settings(const Request &req, Response &res, const Session &s) {
    std::lock_guard<std::mutex> hold(library_turn());
    // A null result means the user's settings could not be read.
    Json::Value out = settings_of(settings_user(req, s));
    if (out.isNull())
        return fail(res, 500, "the settings could not be read");
    reply(res, out);
}

void change_settings(const Request &req, Response &res, const Session &s) {
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    // The lock is taken after the body is parsed, and may_change is checked inside it.
    std::string user = settings_user(req, s);
    std::lock_guard<std::mutex> hold(library_turn());
    if (!may_change(res, s))
        return;
    // The share is applied before the watch folder, so a refused watch leaves a share that was
    // already set in place.
    for (auto change : {change_share, change_watch})
        if (std::string why = change(body, user); !why.empty())
            return fail(res, 400, why);
    Json::Value out = settings_of(user);
    if (out.isNull())
        return fail(res, 500, "the settings could not be read");
    reply(res, out);
}

void rules(const Request &, Response &res, const Session &s) {
    // The administrator check comes before the lock, so a refused caller never waits on it.
    if (!administrator(res, s))
        return;
    Limits limits;
    std::lock_guard<std::mutex> hold(library_turn());
    if (!limits.read())
        return fail(res, 500, "the rules could not be read");
    reply(res, limits.json());
}

void change_rules(const Request &req, Response &res, const Session &s) {
    if (!administrator(res, s))
        return;
    Json::Value body;
    if (!body_object(req, res, body))
        return;
    // Weights are validated in shape before the lock; whether each user exists is checked later,
    // under the lock.
    if (body.isMember("weights"))
        if (std::string why = weights_refusal(body["weights"]); !why.empty())
            return fail(res, 400, why);
    std::lock_guard<std::mutex> hold(library_turn());
    Limits limits;
    // The current values are read first, so any member the body leaves out is stored unchanged.
    if (!limits.read())
        return fail(res, 500, "the rules could not be read");
    // Every limit is checked before anything is stored; one bad value refuses the whole change.
    for (const Limits::Field &f : limits.fields())
        if (std::string why = rule(body, f.name, f.high, *f.value); !why.empty())
            return fail(res, 400, why);
    // When the body has no "weights", this is a null value with no member names, so both weight
    // loops below are skipped.
    const Json::Value &weights = body["weights"];
    // Every user named is checked before anything is stored.
    for (const std::string &user : weights.getMemberNames())
        if (DownloadUserWeightGet(user.c_str()) == -1)
            return fail(res, 400, "no settings of user " + user + " to weigh");
    if (!limits.store())
        return fail(res, 500, "the rules could not be stored");
    // Weights are written after the limits; a failure partway leaves the earlier weights and the
    // limits stored.
    for (const std::string &user : weights.getMemberNames())
        if (DownloadUserWeightSet(user.c_str(), weights[user].asInt()) == -1)
            return fail(res, 500, "the weight of " + user + " could not be stored");
    reply(res, limits.json());
}

} // namespace torvale::web
