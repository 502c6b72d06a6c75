// torvale rss parse-name, torvale rss series: release names and the series filters.
#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "torvale/rss.h"

namespace {

// Builds the rss parse-name command and the rss series add, list, show and remove commands, each a
// thin wrapper over one DownloadRss library call whose failure ends in cli::fail. One shared
// SeriesArgs receives the options of whichever series verb was given, and its callback reads them
// after parsing. parse-name, list and show print the library's JSON unchanged in JSON mode,
// otherwise a record or table. text() flattens values for those cells: null becomes an empty
// string and an array is comma-joined, so ["720p","1080p"] reads 720p,1080p.
std::string text(const Json::Value &v) {
    if (v.isNull())
        return "";
    if (v.isArray()) {
        std::string out;
        for (const Json::Value &e : v)
            out += (out.empty() ? "" : ",") + e.asString();
        return out;
    }
    return v.asString();
}

void parse_name(const std::string &name) {
    Json::Value v;
    if (DownloadRssReleaseNameParse(name.c_str(), v) != 0)
        cli::fail("reading the name failed");
    if (cli::context().json) {
        cli::print_json(v);
        return;
    }
    std::vector<std::pair<std::string, Json::Value>> fields;
    // The fields keep this fixed order, and any that is null or an empty array is dropped, so a
    // name with no season gets no season line.
    for (const char *k : {"show", "year", "country", "season", "episodes", "pack", "date",
                          "absolute", "resolution", "source", "codec", "revision", "reason"})
        if (!v[k].isNull() && !(v[k].isArray() && v[k].empty()))
            fields.emplace_back(k, text(v[k]));
    cli::print_record(fields);
}

// One instance holds the options of whichever series verb ran; feed 0 means no --feed, and
// has_user records that --user was given to list, since an explicitly empty name would look the
// same as an absent one.
struct SeriesArgs {
    std::string user, name, quality, cutoff, from;
    int feed = 0, wait = 0;
    bool all_feeds = false, packs = false, has_user = false;
};

void series_add(const SeriesArgs &a) {
    // Exactly one scope must be chosen: --feed 3 alone or --all-feeds alone passes, while both or
    // neither make the two sides equal. The feed_id 0 stored below then stands for all feeds, as
    // feeds_of reads it back.
    if ((a.feed > 0) == a.all_feeds)
        cli::fail("give either --feed ID or --all-feeds");
    Json::Value s(Json::objectValue);
    s["user"] = a.user;
    s["name"] = a.name;
    s["feed_id"] = a.feed;
    s["qualities"] = a.quality;
    s["cutoff"] = a.cutoff;
    s["wait_minutes"] = a.wait;
    s["packs"] = a.packs;
    s["from"] = a.from;
    // A return of -2 means this user already follows this name and is tested first for its own
    // message; any other negative value is a general failure.
    int id = DownloadRssSeriesAdd(s);
    if (id == -2)
        cli::fail("user " + a.user + " follows " + a.name + " already");
    if (id < 0)
        cli::fail("adding the series failed");
    cli::print_record({{"id", id}, {"name", a.name}, {"user", a.user}});
}

// A stored feed_id of 0 is an all-feeds series, so the column shows "all" rather than 0.
std::string feeds_of(const Json::Value &s) {
    return s["feed_id"].asInt() == 0 ? "all" : s["feed_id"].asString();
}

void series_list(const SeriesArgs &a) {
    Json::Value list;
    // Without --user a null pointer is passed instead of a user name.
    if (DownloadRssSeriesList(list, a.has_user ? a.user.c_str() : nullptr) != 0)
        cli::fail("listing the series failed");
    if (cli::context().json) {
        cli::print_json(list);
        return;
    }
    cli::Table table{
        {"id", "user", "name", "feeds", "qualities", "cutoff", "wait", "packs", "from"}, {}};
    for (const Json::Value &s : list["items"])
        table.rows.push_back({s["id"].asString(), s["user"].asString(), s["name"].asString(),
                              feeds_of(s), text(s["qualities"]), s["cutoff"].asString(),
                              s["wait_minutes"].asString(), s["packs"].asBool() ? "yes" : "no",
                              s["from"].asString()});
    cli::print(table);
}

void series_show(const SeriesArgs &a) {
    Json::Value v;
    if (DownloadRssSeriesShow(a.user.c_str(), a.name.c_str(), v) != 0)
        cli::fail("no series " + a.name + " of user " + a.user);
    if (cli::context().json) {
        cli::print_json(v);
        return;
    }
    cli::Table table{{"episode", "state", "quality", "revision", "upgrades", "task"}, {}};
    for (const Json::Value &e : v["episodes"])
        table.rows.push_back({e["episode"].asString(), e["state"].asString(),
                              e["quality"].asString(), e["revision"].asString(),
                              e["upgrades"].asString(), e["task_id"].asString()});
    cli::print(table);
    // Printed after the table: "none" when the missing list is empty, else its entries
    // comma-joined by text().
    std::cout << "missing: " << (v["missing"].empty() ? "none" : text(v["missing"])) << "\n";
}

void series_remove(const SeriesArgs &a) {
    // The return is a count: negative is an error and 0 means no series matched this user and
    // name, so both are checked before reporting success.
    int removed = DownloadRssSeriesRemove(a.user.c_str(), a.name.c_str());
    if (removed < 0)
        cli::fail("removing the series failed");
    if (removed == 0)
        cli::fail("no series " + a.name + " of user " + a.user);
    cli::print_record({{"name", a.name}, {"removed", true}});
}

void setup() {
    CLI::App &rss = cli::family("rss", "RSS feeds, items and filters");
    // The parser writes into the option target after setup returns, so it lives in a shared_ptr
    // that the callback keeps alive.
    auto name = std::make_shared<std::string>();
    CLI::App *c = rss.add_subcommand("parse-name", "What a release name reads as");
    c->add_option("TEXT", *name, "A release name")->required();
    c->callback([name] { parse_name(*name); });

    auto a = std::make_shared<SeriesArgs>();
    CLI::App &series = *rss.add_subcommand("series", "Shows followed episode by episode");
    series.require_subcommand(1);
    // Adds one verb under series whose callback runs the given function on the shared arguments;
    // series is captured by reference and used only while setup runs.
    auto verb = [&series, a](const char *verb_name, const char *help,
                             void (*run)(const SeriesArgs &)) {
        CLI::App *v = series.add_subcommand(verb_name, help);
        v->callback([a, run] { run(*a); });
        return v;
    };
    c = verb("add", "Follow a show in the user's feeds", series_add);
    c->add_option("NAME", a->name, "The show")->required();
    c->add_option("--user", a->user, "Whose")->required();
    c->add_option("--feed", a->feed, "Only this feed of theirs")->check(CLI::PositiveNumber);
    c->add_flag("--all-feeds", a->all_feeds, "All their feeds");
    c->add_option("--quality", a->quality, "Wanted qualities: 720p,1080p WEB-DL (default: any)");
    c->add_option("--cutoff", a->cutoff, "Upgrade until this quality (default: no upgrades)");
    c->add_option("--wait", a->wait, "Minutes to wait after a first release for the best")
        ->check(CLI::Range(0, 10080));
    c->add_flag("--packs", a->packs, "Take season packs for missing episodes");
    c->add_option("--from", a->from, "The first episode taken: S01E05");
    c = verb("list", "The series followed", series_list);
    // each() runs once per --user given, which is how series_list learns the option was present.
    c->add_option("--user", a->user)->each([a](const std::string &) { a->has_user = true; });
    c = verb("show", "What a series has, and what it misses", series_show);
    c->add_option("NAME", a->name)->required();
    c->add_option("--user", a->user)->required();
    c = verb("remove", "Stop following a show", series_remove);
    c->add_option("NAME", a->name)->required();
    c->add_option("--user", a->user)->required();
}

cli::Registration reg(setup);

} // namespace
