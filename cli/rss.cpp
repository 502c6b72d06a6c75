// torvale rss: feeds, items and filters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <unistd.h>

#include "cli/cli.h"
#include "platform/text.h"
#include "torvale/torvale.h"

namespace {

// Options of `rss parse`, held through a shared_ptr so that CLI11 writes into them while parsing
// and the subcommand's callback reads them afterwards.
struct ParseArgs {
    std::string source;
    bool keep = false;
};

// The target is truncated first, and the result is true only when neither stream reports an error
// once the copy is done.
bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

// The parser removes the file it reads: a local file is parsed from a copy.
std::string local_copy(const std::string &file) {
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file. The descriptor is
    // closed at once because copy_file reopens the file by name. If the copy fails, the temporary
    // file is unlinked before the error is reported.
    char tmpl[] = "/tmp/torvale-rss.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        cli::fail("no temporary file for the copy of " + file);
    close(fd);
    if (!copy_file(file, tmpl)) {
        unlink(tmpl);
        cli::fail("cannot read " + file);
    }
    return tmpl;
}

// With --keep, the fetched file is also copied into the working directory under the last part of
// its temporary path. For a path with no '/', rfind gives npos, and npos+1 wraps to 0, so the
// whole path is used. The temporary path itself is what gets parsed.
std::string fetch(const ParseArgs &args) {
    std::string path;
    if (RssFeedDownloadToTemp(args.source.c_str(), path) != 0)
        cli::fail("fetching " + torvale::platform::masked_address(args.source) + " failed");
    if (args.keep) {
        std::string kept = path.substr(path.rfind('/') + 1);
        if (!copy_file(path, kept))
            cli::fail("cannot keep the fetched file as " + kept);
        std::cerr << "torvale: the fetched file is kept as " << kept << "\n";
    }
    return path;
}

void parse(const ParseArgs &args) {
    bool remote = args.source.find("://") != std::string::npos;
    std::string path = remote ? fetch(args) : local_copy(args.source);
    Json::Value doc;
    int found = RssFeedParse(path, doc);
    if (cli::context().json) {
        cli::print_json(doc);
    } else {
        // Items without a pubDate show their dcDate in the date column instead.
        cli::Table table{{"name", "size", "date", "url"}, {}};
        for (const Json::Value &item : doc["items"]) {
            std::string date = item["pubDate"].asString();
            table.rows.push_back({item["name"].asString(), item["size"].asString(),
                                  date.empty() ? item["dcDate"].asString() : date,
                                  item["url"].asString()});
        }
        std::cout << "title  " << cli::shown(doc["title"].asString()) << "\n";
        cli::print(table);
    }
    // The parse result is printed before this check, so a parse that did not return 1 still shows
    // what was read and then exits with status 1.
    if (found != 1)
        throw CLI::RuntimeError("", 1);
}

// One instance serves every feed, item, filter and history subcommand. The has_* flags are set by
// each() callbacks when an option is actually given, which separates "not given" from "given
// empty". filter_record and the listing calls depend on that distinction.
struct FeedArgs {
    std::string url, user, dest, text, keyword, match, not_match, name;
    int id = 0, offset = 0, limit = 0;
    bool download_all = false, has_user = false, has_dest = false, has_keyword = false;
    bool has_match = false, has_not_match = false, has_name = false, why = false, all = false;
    bool now = false;
    int filter = 0;
};

// The two codes tested here have their own words; any other code, 0 included, gives "failed".
std::string error_text(int code) {
    if (code == 0x0B00)
        return "not fetched";
    if (code == 0x4000)
        return "not parsed";
    return "failed";
}

void feed_add(const FeedArgs &a) {
    // The error code is cleared first, so that a failed add reports the code it set itself and not
    // one left over from earlier.
    NLIBCErrSet(0);
    if (DownloadRssFeedAdd(a.url.c_str(), a.user.c_str(), a.download_all ? 1 : 0,
                           a.has_dest ? a.dest.c_str() : nullptr) != 0)
        cli::fail("adding " + torvale::platform::masked_address(a.url) +
                  " failed: " + error_text(NLIBCErrGet()));
    // The new feed is found again by its URL and user, and its stored title is shown alongside the
    // given options.
    int id = DownloadRssFeedGetIdByURLAndUser(a.url.c_str(), a.user.c_str());
    Json::Value feed;
    DownloadRssFeedGet(id, feed);
    cli::print_record({{"id", id},
                       {"title", feed["title"]},
                       {"url", torvale::platform::masked_address(a.url)},
                       {"user", a.user},
                       {"download_all", a.download_all}});
}

// The outcome of each feed's last update, by id.
std::map<int, Json::Value> outcomes(const char *user) {
    // Keyed by feed id. A lookup of an id with no outcome through operator[] inserts a null value,
    // whose fields read as empty or 0, so that feed's next_try prints as empty.
    Json::Value list;
    if (DownloadRssFeedOutcomeList(list, user) != 0)
        cli::fail("reading how the feeds' updates went failed");
    std::map<int, Json::Value> by_id;
    for (const Json::Value &o : list["items"])
        by_id[o["id"].asInt()] = o;
    return by_id;
}

using cli::when;

void feed_list(const FeedArgs &a) {
    const char *user = a.has_user ? a.user.c_str() : nullptr;
    Json::Value list;
    if (DownloadRssFeedList(list, a.offset, a.limit, user) != 0)
        cli::fail("listing the feeds failed");
    std::map<int, Json::Value> how = outcomes(user);
    // Each listed feed takes on the outcome fields of the same id. Its URL is masked before either
    // output form, so JSON carries the masked address too.
    for (Json::Value &f : list["items"]) {
        for (const char *key : {"last_outcome", "last_error", "failures", "next_try"})
            f[key] = how[f["id"].asInt()][key];
        f["url"] = torvale::platform::masked_address(f["url"].asString());
    }
    if (cli::context().json) {
        cli::print_json(list);
        return;
    }
    cli::Table table{
        {"id", "user", "updating", "last_update", "outcome", "next_try", "title", "url"}, {}};
    for (const Json::Value &f : list["items"])
        table.rows.push_back({f["id"].asString(), f["username"].asString(),
                              f["is_updating"].asInt() != 0 ? "yes" : "no",
                              f["last_update"].asString(), f["last_outcome"].asString(),
                              when(f["next_try"].asInt()), f["title"].asString(),
                              f["url"].asString()});
    cli::print(table);
    std::cout << list["total"].asInt() << " feeds\n";
}

void feed_show(const FeedArgs &a) {
    Json::Value feed;
    if (DownloadRssFeedGet(a.id, feed) != 0)
        cli::fail("no feed " + std::to_string(a.id));
    std::vector<std::pair<std::string, Json::Value>> fields;
    // The URL is replaced with its masked form before the fields are copied, so the record never
    // holds the stored address.
    feed["url"] = torvale::platform::masked_address(feed["url"].asString());
    for (const char *key : {"id", "title", "url", "last_update", "is_updating"})
        fields.emplace_back(key, feed[key]);
    Json::Value how = outcomes(nullptr)[a.id];
    for (const char *key : {"last_outcome", "last_error", "failures"})
        fields.emplace_back(key, how[key]);
    fields.emplace_back("next_try", when(how["next_try"].asInt()));
    cli::print_record(fields);
}

void feed_update(const FeedArgs &a) {
    NLIBCErrSet(0);
    if (DownloadRssFeedUpdate(a.id) != 0)
        cli::fail("updating feed " + std::to_string(a.id) +
                  " failed: " + error_text(NLIBCErrGet()));
    feed_show(a);
}

// `rss update FEED`: as `feed update`, but a feed whose last update failed waits for its
// next try unless --now is given.
void update(const FeedArgs &a) {
    // With --now this check is skipped. Without it, a feed whose next_try lies in the future is
    // left alone: with next_try equal to now+600, the record reports updated false and the time of
    // the next try.
    if (!a.now) {
        Json::Value how = outcomes(nullptr)[a.id];
        long long next = how["next_try"].asInt();
        if (next > static_cast<long long>(std::time(nullptr))) {
            cli::print_record({{"id", a.id},
                               {"updated", false},
                               {"next_try", when(next) + " UTC"},
                               {"failures", how["failures"]},
                               {"last_error", how["last_error"]}});
            // The hint is written only in text mode, so JSON output stays a single record.
            if (!cli::context().json)
                std::cout << "the feed waits after its failures; --now updates it now\n";
            return;
        }
    }
    feed_update(a);
}

void feed_title(const FeedArgs &a) {
    if (DownloadRssFeedTitleSet(a.id, a.text.c_str()) != 0)
        cli::fail("setting the title failed");
    feed_show(a);
}

void feed_remove(const FeedArgs &a) {
    // A negative result means failure, while 0 is printed as is, as the count of what was removed.
    int removed = DownloadRssFeedRemove(a.id);
    if (removed < 0)
        cli::fail("removing feed " + std::to_string(a.id) + " failed");
    cli::print_record({{"id", a.id}, {"removed", removed}});
}

void feed_clear(const FeedArgs &a) {
    if (DownloadRssFeedClear(a.id) != 0)
        cli::fail("clearing feed " + std::to_string(a.id) + " failed");
    cli::print_record({{"id", a.id}, {"cleared", true}});
}

void items(const FeedArgs &a) {
    Json::Value list;
    const char *keyword = a.has_keyword ? a.keyword.c_str() : nullptr;
    // With --why, the decision list is read instead of the plain item list, and the table switches
    // to outcome and reason columns.
    if ((a.why ? DownloadRssItemDecisionList(a.id, a.offset, a.limit, keyword, list)
               : DownloadRssItemList(a.id, a.offset, a.limit, keyword, list)) != 0)
        cli::fail("listing the items failed");
    if (cli::context().json) {
        cli::print_json(list);
        return;
    }
    cli::Table table{{"id", "new", "date", "size", "title", "url"}, {}};
    if (a.why)
        table.headers = {"id", "new", "outcome", "reason", "title"};
    for (const Json::Value &i : list["items"]) {
        std::string is_new = i["is_new"].asInt() != 0 ? "yes" : "no";
        if (a.why)
            table.rows.push_back({i["id"].asString(), is_new, i["outcome"].asString(),
                                  i["reason"].asString(), i["title"].asString()});
        else
            table.rows.push_back({i["id"].asString(), is_new, i["date"].asString(),
                                  std::to_string(i["size"].asLargestInt()), i["title"].asString(),
                                  i["url"].asString()});
    }
    cli::print(table);
    std::cout << list["total"].asInt() << " items\n";
}

void history(const FeedArgs &a) {
    Json::Value list;
    // Without --user, a null user is passed, which asks for the history of no single user.
    if (DownloadRssHistoryList(list, a.has_user ? a.user.c_str() : nullptr, a.offset, a.limit) != 0)
        cli::fail("listing the history failed");
    if (cli::context().json) {
        cli::print_json(list);
        return;
    }
    cli::Table table{{"user", "first_queued", "task", "feed", "key", "title"}, {}};
    for (const Json::Value &h : list["items"]) {
        std::string key = h["key"].asString();
        // When an entry has a scope, it is appended to the key, as in "KEY (in SCOPE)".
        if (!h["scope"].asString().empty())
            key += " (in " + h["scope"].asString() + ")";
        table.rows.push_back({h["username"].asString(), h["first_queued"].asString(),
                              h["task_id"].asString(), h["feed_id"].asString(), key,
                              h["title"].asString()});
    }
    cli::print(table);
    std::cout << list["total"].asInt() << " keys\n";
}

void forget(const FeedArgs &a) {
    // Exactly one of KEY and --all must be given: both (true == true) or neither (false == false)
    // is rejected.
    if (a.all == !a.text.empty())
        throw CLI::ValidationError("history forget", "give either KEY or --all");
    int removed = DownloadRssHistoryForget(a.user.c_str(), a.all ? nullptr : a.text.c_str());
    if (removed < 0)
        cli::fail("forgetting failed");
    // Removing nothing is an error only for a single KEY; with --all, a user without history gives
    // 0 and succeeds.
    if (removed == 0 && !a.all)
        cli::fail("no history entry of user [" + a.user + "] matches [" + a.text + "]");
    cli::print_record({{"user", a.user}, {"removed", removed}});
}

// Fills a filter record from the options; on a change, from the stored filter first.
DownloadRssFilterInfo filter_record(const FeedArgs &a, const Json::Value *stored) {
    // The record is zeroed first, so every byte after each copied string is 0.
    DownloadRssFilterInfo info;
    std::memset(&info, 0, sizeof info);
    // Text must be shorter than the field so that its terminating NUL fits: a field of 64 bytes
    // takes at most 63.
    auto put = [](char *field, size_t size, const std::string &text, const char *what) {
        if (text.size() >= size)
            cli::fail(std::string(what) + " holds at most " + std::to_string(size - 1) + " bytes");
        std::memcpy(field, text.c_str(), text.size() + 1);
    };
    // An option that was given wins. Otherwise the stored filter's value is kept when there is
    // one, and when there is none, the option's empty default is used.
    auto pick = [&](bool given, const std::string &text, const char *key) {
        return given || stored == nullptr ? text : (*stored)[key].asString();
    };
    // feed_id is always the ID or FEED argument, even when the other fields come from a stored
    // filter.
    info.feed_id = a.id;
    put(info.name, sizeof info.name, pick(a.has_name, a.name, "name"), "the name");
    put(info.match, sizeof info.match, pick(a.has_match, a.match, "match"), "--match");
    put(info.not_match, sizeof info.not_match, pick(a.has_not_match, a.not_match, "not_match"),
        "--not-match");
    put(info.destination, sizeof info.destination, pick(a.has_dest, a.dest, "destination"),
        "--dest");
    return info;
}

void print_filter(int id) {
    Json::Value f;
    if (DownloadRssFilterGet(id, f) != 0)
        cli::fail("no filter " + std::to_string(id));
    std::vector<std::pair<std::string, Json::Value>> fields;
    for (const char *key : {"id", "feed_id", "name", "match", "not_match", "destination", "enable"})
        fields.emplace_back(key, f[key]);
    cli::print_record(fields);
}

void filter_add(const FeedArgs &a) {
    // The record is built before the feed is looked up, so an over-long field is reported first.
    DownloadRssFilterInfo info = filter_record(a, nullptr);
    // A filter of no feed would be stored and never used.
    Json::Value feed;
    if (DownloadRssFeedGet(a.id, feed) != 0)
        cli::fail("no feed " + std::to_string(a.id));
    if (DownloadRssFilterAdd(&info) != 0)
        cli::fail("adding the filter failed");
    // The new filter's id is taken as the largest id among FEED's filters named NAME. When none
    // matches, id stays 0 and print_filter reports "no filter 0".
    Json::Value list;
    DownloadRssFilterList(list, a.id, 0, 0);
    int id = 0;
    for (const Json::Value &f : list["items"])
        if (f["name"].asString() == a.name)
            id = std::max(id, f["id"].asInt());
    print_filter(id);
}

void filter_set(const FeedArgs &a) {
    Json::Value stored;
    if (DownloadRssFilterGet(a.id, stored) != 0)
        cli::fail("no filter " + std::to_string(a.id));
    // Options left out keep their stored values, because filter_record reads the stored filter for
    // them.
    DownloadRssFilterInfo info = filter_record(a, &stored);
    if (DownloadRssFilterSet(a.id, &info) != 0)
        cli::fail("changing the filter failed");
    print_filter(a.id);
}

void filter_remove(const FeedArgs &a) {
    int removed = DownloadRssFilterRemove(a.id);
    if (removed < 0)
        cli::fail("removing filter " + std::to_string(a.id) + " failed");
    cli::print_record({{"id", a.id}, {"removed", removed}});
}

void filter_list(const FeedArgs &a) {
    Json::Value list;
    if (DownloadRssFilterList(list, a.id, a.offset, a.limit) != 0)
        cli::fail("listing the filters failed");
    if (cli::context().json) {
        cli::print_json(list);
        return;
    }
    cli::Table table{{"id", "name", "match", "not_match", "enabled", "destination"}, {}};
    for (const Json::Value &f : list["items"])
        table.rows.push_back({f["id"].asString(), f["name"].asString(), f["match"].asString(),
                              f["not_match"].asString(), f["enable"].asInt() != 0 ? "yes" : "no",
                              f["destination"].asString()});
    cli::print(table);
    std::cout << list["total"].asInt() << " filters\n";
}

// What a filter would do with the feed's stored items: a stored filter, or one given by
// the options of `filter add`.
void filter_test(const FeedArgs &a) {
    DownloadRssFilterInfo info;
    // A stored filter given with --filter is the base, and any --match or --not-match overrides
    // its fields. Without --filter, at least one of those two options must be given, and it is
    // tested alone.
    if (a.filter > 0) {
        Json::Value stored;
        if (DownloadRssFilterGet(a.filter, stored) != 0)
            cli::fail("no filter " + std::to_string(a.filter));
        info = filter_record(a, &stored);
    } else if (a.has_match || a.has_not_match) {
        info = filter_record(a, nullptr);
    } else {
        throw CLI::ValidationError("filter test",
                                   "give --filter ID, or --match and/or --not-match");
    }
    Json::Value preview;
    if (DownloadRssFilterTest(a.id, &info, preview) != 0)
        cli::fail("testing the filter failed");
    if (cli::context().json) {
        cli::print_json(preview);
        return;
    }
    cli::Table table{{"id", "take", "outcome", "reason", "title"}, {}};
    for (const Json::Value &i : preview["items"])
        table.rows.push_back({i["id"].asString(), i["take"].asBool() ? "yes" : "no",
                              i["outcome"].asString(), i["reason"].asString(),
                              i["title"].asString()});
    cli::print(table);
    std::cout << preview["take"].asInt() << " of " << preview["total"].asInt()
              << " items would be queued\n";
}

// What `rss update-all` gathers as the feeds are updated.
struct UpdateRun {
    // Counts and times summed over the per-feed reports of `rss update-all`. In JSON mode, lines
    // also keeps each feed's report so that it can be printed once at the end.
    bool live = false; // a terminal: show progress as it goes
    int feeds = 0, failed = 0, new_items = 0, new_tasks = 0;
    int queued = 0, duplicates = 0, unmatched = 0, failed_items = 0, not_modified = 0;
    double fetch_ms = 0, parse_ms = 0, merge_ms = 0, filter_ms = 0;
    Json::Value lines{Json::arrayValue};
};

// Called by the parallel updater with each report. Reports with "progress" only redraw the
// progress line, when on a terminal: "\r\033[K" returns to the start of the line and erases it.
// Reports with "index" are skipped. Every other report is one feed's result and is added to the
// totals.
void observe(const Json::Value &reported, void *context) {
    auto &run = *static_cast<UpdateRun *>(context);
    Json::Value entry = reported;
    if (entry.isMember("url"))
        entry["url"] = torvale::platform::masked_address(entry["url"].asString());
    if (entry.isMember("progress")) {
        if (run.live)
            std::cerr << "\r\033[K" << entry["done"].asInt() << " feeds done, "
                      << entry["running"].asInt() << " running, " << entry["waiting"].asInt()
                      << " waiting" << std::flush;
        return;
    }
    if (entry.isMember("index"))
        return;
    ++run.feeds;
    // asBool adds 1 or 0, and a nonzero result counts as one failure.
    run.not_modified += entry["not_modified"].asBool();
    run.failed += entry["result"].asInt() != 0;
    run.new_items += entry["new_items"].asInt();
    run.new_tasks += entry["new_tasks"].asInt();
    run.queued += entry["queued"].asInt();
    run.duplicates += entry["duplicates"].asInt();
    run.unmatched += entry["unmatched"].asInt();
    run.failed_items += entry["failed_items"].asInt();
    run.fetch_ms += entry["fetch_ms"].asDouble();
    run.parse_ms += entry["parse_ms"].asDouble();
    run.merge_ms += entry["merge_ms"].asDouble();
    run.filter_ms += entry["filter_ms"].asDouble();
    if (cli::context().json) {
        run.lines.append(entry);
        return;
    }
    // The progress line is erased before the feed's own line is written. std::endl flushes that
    // line so it appears while the run goes on.
    if (run.live)
        std::cerr << "\r\033[K";
    std::string outcome = entry["result"].asInt() != 0     ? error_text(entry["error"].asInt())
                          : entry["not_modified"].asBool() ? "not modified"
                                                           : "ok";
    std::cout << "feed " << entry["id"].asInt() << "  " << outcome << "  "
              << entry["new_items"].asInt() << " new items, " << entry["new_tasks"].asInt()
              << " new tasks  " << cli::shown(entry["url"].asString()) << std::endl;
}

// Feeds fetched at once: --jobs, else download_rss_update_jobs of the package settings,
// else 8.
int jobs_of(int given) {
    // A positive --jobs wins. Otherwise the setting is read, with "8" as its default. A value
    // outside 1 to 256 falls back to 8: "0", "300" or "abc" (atoi gives 0) all give 8, while "12"
    // gives 12.
    if (given > 0)
        return given;
    char value[32] = "";
    SettingsGetKeyValue("download_rss_update_jobs", "8", value, sizeof value);
    int jobs = std::atoi(value);
    return jobs > 0 && jobs <= 256 ? jobs : 8;
}

void update_all(int jobs) {
    UpdateRun run;
    run.live = !cli::context().json && isatty(STDERR_FILENO) == 1;
    // Marks left by updaters that died are cleared before the run, and the count of cleared marks
    // is shown at the end.
    int recovered = DownloadRssFeedRecover();
    int waiting = 0;
    // Feeds still waiting for a next try are counted before the run, from each feed's stored
    // outcome.
    for (const auto &entry : outcomes(nullptr))
        waiting += entry.second["next_try"].asInt() > std::time(nullptr);
    // The total time is measured on the steady clock, so changes to the wall clock do not affect
    // it.
    auto start = std::chrono::steady_clock::now();
    int rc = DownloadRssFeedUpdateAllParallel(jobs_of(jobs), observe, &run);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The progress line is erased before any result or error is written.
    if (run.live)
        std::cerr << "\r\033[K";
    if (rc != 0)
        cli::fail("the feeds could not be listed or marked");
    if (cli::context().json) {
        Json::Value out(Json::objectValue);
        out["feeds"] = run.lines;
        out["updated"] = run.feeds;
        out["failed"] = run.failed;
        out["not_modified"] = run.not_modified;
        out["new_items"] = run.new_items;
        out["new_tasks"] = run.new_tasks;
        out["queued"] = run.queued;
        out["duplicates"] = run.duplicates;
        out["unmatched"] = run.unmatched;
        out["failed_items"] = run.failed_items;
        out["recovered"] = recovered;
        out["waiting"] = waiting;
        out["seconds"] = seconds;
        out["fetch_ms"] = run.fetch_ms;
        out["parse_ms"] = run.parse_ms;
        out["merge_ms"] = run.merge_ms;
        out["filter_ms"] = run.filter_ms;
        cli::print_json(out);
    } else {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%d feeds updated, %d failed, %d not modified, %d new items, %d new tasks "
                      "in %.2f s (fetch %.0f ms, parse %.0f ms, merge %.0f ms, filters %.0f ms)",
                      run.feeds, run.failed, run.not_modified, run.new_items, run.new_tasks,
                      seconds, run.fetch_ms, run.parse_ms, run.merge_ms, run.filter_ms);
        std::cout << line << "\n";
        std::cout << "items decided: " << run.queued << " queued, " << run.duplicates
                  << " duplicates, " << run.unmatched << " unmatched, " << run.failed_items
                  << " failed\n";
        if (waiting > 0)
            std::cout << waiting << " feeds wait for their next try after failures\n";
        if (recovered > 0)
            std::cout << recovered << " marks of updaters that had died were cleared first\n";
    }
    // The summary is printed first, then any failed feed makes the command exit with status 1.
    if (run.failed > 0)
        throw CLI::RuntimeError("", 1);
}

void recover() {
    int cleared = DownloadRssFeedRecover();
    if (cleared < 0)
        cli::fail("recovery failed");
    cli::print_record({{"cleared", cleared}});
}

void setup() {
    CLI::App &rss = cli::family("rss", "RSS feeds, items and filters");
    // parse has its own argument holder because it reads a source, not feed ids.
    auto args = std::make_shared<ParseArgs>();
    CLI::App *cmd = rss.add_subcommand("parse", "Fetch (for a URL) and parse a feed");
    cmd->add_option("SOURCE", args->source, "A feed file, or a URL to fetch")->required();
    cmd->add_flag("--keep", args->keep, "Keep the fetched file in the working directory");
    cmd->callback([args] { parse(*args); });

    // Every callback captures a, the shared_ptr, by value, so the arguments outlive setup. The
    // helpers verb and paging capture a by reference and run only inside setup.
    auto a = std::make_shared<FeedArgs>();
    auto verb = [&a](CLI::App &parent, const char *name, const char *help,
                     void (*run)(const FeedArgs &)) {
        CLI::App *c = parent.add_subcommand(name, help);
        c->callback([a, run] { run(*a); });
        return c;
    };
    // Both options reject negative values; a --limit of 0 means all.
    auto paging = [&a](CLI::App *c) {
        c->add_option("--offset", a->offset, "Skip this many")->check(CLI::NonNegativeNumber);
        c->add_option("--limit", a->limit, "At most this many (0: all)")
            ->check(CLI::NonNegativeNumber);
    };
    CLI::App &feed = *rss.add_subcommand("feed", "Feeds");
    feed.require_subcommand(1);
    CLI::App *c = verb(feed, "add", "Subscribe a user to a feed, and update it", feed_add);
    c->add_option("URL", a->url)->required();
    c->add_option("--user", a->user, "The subscriber")->required();
    c->add_flag("--download-all", a->download_all, "Download every item (a filter \"all\")");
    // has_dest decides whether a destination is passed at all: without --dest, a null destination
    // goes to the add call.
    c->add_option("--dest", a->dest, "Where --download-all saves (default: the user's share)")
        ->each([a](const std::string &) { a->has_dest = true; });
    c = verb(feed, "list", "The feeds, by title", feed_list);
    c->add_option("--user", a->user)->each([a](const std::string &) { a->has_user = true; });
    paging(c);
    c = verb(feed, "show", "One feed", feed_show);
    c->add_option("ID", a->id)->required();
    c = verb(feed, "update", "Fetch and merge one feed, and run its filters", feed_update);
    c->add_option("ID", a->id)->required();
    c = verb(feed, "title", "Set a feed's title", feed_title);
    c->add_option("ID", a->id)->required();
    c->add_option("TEXT", a->text)->required();
    c = verb(feed, "remove", "Remove a feed", feed_remove);
    c->add_option("ID", a->id)->required();
    c = verb(feed, "clear", "Remove a feed's items", feed_clear);
    c->add_option("ID", a->id)->required();

    c = verb(rss, "items", "A feed's items, newest first", items);
    c->add_option("FEED", a->id)->required();
    c->add_flag("--why", a->why, "Show what the filters decided on each item, and why");
    c->add_option("--keyword", a->keyword, "Titles containing this (letter case ignored)")
        ->each([a](const std::string &) { a->has_keyword = true; });
    paging(c);

    CLI::App &filter = *rss.add_subcommand("filter", "Filters of a feed");
    filter.require_subcommand(1);
    c = verb(filter, "add", "Add a filter to FEED", filter_add);
    c->add_option("FEED", a->id)->required();
    c->add_option("NAME", a->name)->required()->each([a](const std::string &) {
        a->has_name = true;
    });
    c->add_option("--match", a->match, "Titles must contain this")->each([a](const std::string &) {
        a->has_match = true;
    });
    c->add_option("--not-match", a->not_match, "Titles must not contain this")
        ->each([a](const std::string &) { a->has_not_match = true; });
    // A new filter needs a destination, so --dest is required here, unlike for `filter set`.
    c->add_option("--dest", a->dest, "Where the downloads go")
        ->required()
        ->each([a](const std::string &) { a->has_dest = true; });
    c = verb(filter, "set", "Change a filter (what is not given stays)", filter_set);
    c->add_option("ID", a->id)->required();
    c->add_option("--name", a->name)->each([a](const std::string &) { a->has_name = true; });
    c->add_option("--match", a->match)->each([a](const std::string &) { a->has_match = true; });
    c->add_option("--not-match", a->not_match)->each([a](const std::string &) {
        a->has_not_match = true;
    });
    c->add_option("--dest", a->dest)->each([a](const std::string &) { a->has_dest = true; });
    c = verb(filter, "remove", "Remove a filter", filter_remove);
    c->add_option("ID", a->id)->required();
    c = verb(filter, "show", "One filter", [](const FeedArgs &f) { print_filter(f.id); });
    c->add_option("ID", a->id)->required();
    c = verb(filter, "list", "A feed's filters, by name", filter_list);
    c->add_option("FEED", a->id)->required();
    paging(c);
    c = verb(filter, "test", "What a filter would take of FEED's items (nothing is changed)",
             filter_test);
    c->add_option("FEED", a->id)->required();
    c->add_option("--filter", a->filter, "A stored filter")->check(CLI::PositiveNumber);
    c->add_option("--match", a->match)->each([a](const std::string &) { a->has_match = true; });
    c->add_option("--not-match", a->not_match)->each([a](const std::string &) {
        a->has_not_match = true;
    });

    CLI::App *hist = rss.add_subcommand("history", "What each user's filters queued");
    hist->add_option("--user", a->user)->each([a](const std::string &) { a->has_user = true; });
    paging(hist);
    CLI::App *forget_cmd = verb(*hist, "forget", "Let the filters queue a download again", forget);
    forget_cmd->add_option("KEY", a->text, "A key of `rss history`");
    forget_cmd->add_flag("--all", a->all, "Every key of the user");
    forget_cmd->add_option("--user", a->user)->required();
    // `rss history` lists only when no subcommand follows, so `rss history forget` does not also
    // print the history.
    hist->callback([a, hist] {
        if (hist->get_subcommands().empty())
            history(*a);
    });

    c = verb(rss, "update", "Update a feed, unless it waits after failures", update);
    c->add_option("FEED", a->id)->required();
    c->add_flag("--now", a->now, "Update it even when it waits");
    // The job count has its own shared holder, and 0 means "not given", which jobs_of resolves
    // from the settings.
    auto jobs = std::make_shared<int>(0);
    c = rss.add_subcommand("update-all", "Update every feed: what a timer runs");
    c->add_option("--jobs", *jobs, "Feeds fetched at once (default 8)")->check(CLI::Range(1, 256));
    c->callback([jobs] { update_all(*jobs); });
    rss.add_subcommand("recover", "Clear the marks of updaters that died")->callback(recover);
}

// A namespace-scope object, so setup is handed to cli::Registration during static initialization,
// before main runs.
cli::Registration reg(setup);

} // namespace
