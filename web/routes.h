// The console's routes kept in files of their own: feeds, filters and the download
// history (routes_feeds.cpp), a user's settings and the administrators' queue rules
// (routes_settings.cpp). Each is an Action: the gate has checked the session, the Host,
// the Origin and the CSRF token before it runs, and each checks whose the thing is.
#pragma once

#include "web/api.h"

namespace torvale::web {

// POST /api/feeds {"url", "download_all"}: subscribes and fetches once.
void add_feed(const Request &req, Response &res, const Session &s);
// PATCH /api/feeds/ID {"title"}
void rename_feed(const Request &req, Response &res, const Session &s);
// DELETE /api/feeds/ID: the feed with its filters and items.
void remove_feed(const Request &req, Response &res, const Session &s);
// POST /api/feeds/ID/filters {"name", "match", "not_match", "destination", "enable"}
void add_filter(const Request &req, Response &res, const Session &s);
// PATCH /api/filters/ID: any of the members of add_filter.
void change_filter(const Request &req, Response &res, const Session &s);
// DELETE /api/filters/ID
void remove_filter(const Request &req, Response &res, const Session &s);
// GET /api/history (?limit, ?offset; an administrator's ?user)
void history(const Request &req, Response &res, const Session &s);
// DELETE /api/history/KEY
void forget_history(const Request &req, Response &res, const Session &s);

// GET /api/settings (an administrator's ?user=NAME: that user's)
void settings(const Request &req, Response &res, const Session &s);
// PATCH /api/settings {"share", "watch": {"enabled", "folder", "delete_torrent"}}
void change_settings(const Request &req, Response &res, const Session &s);
// GET /api/rules: the queue rules and the daemon's limits (administrators only)
void rules(const Request &req, Response &res, const Session &s);
// PATCH /api/rules {"max_per_user", "max_per_host", "free_space_margin", "max_active",
// "rate_limit_kib", "alt_rate_limit_kib", "weights": {"USER": 1..1000}}
void change_rules(const Request &req, Response &res, const Session &s);

} // namespace torvale::web
