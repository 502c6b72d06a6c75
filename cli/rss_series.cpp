// torvale rss parse-name, torvale rss series: release names and the series filters.
#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "torvale/rss.h"

namespace {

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
    for (const char *k : {"show", "year", "country", "season", "episodes", "pack", "date",
                          "absolute", "resolution", "source", "codec", "revision", "reason"})
        if (!v[k].isNull() && !(v[k].isArray() && v[k].empty()))
            fields.emplace_back(k, text(v[k]));
    cli::print_record(fields);
}

void setup() {
    CLI::App &rss = cli::family("rss", "RSS feeds, items and filters");
    auto name = std::make_shared<std::string>();
    CLI::App *c = rss.add_subcommand("parse-name", "What a release name reads as");
    c->add_option("TEXT", *name, "A release name")->required();
    c->callback([name] { parse_name(*name); });
}

cli::Registration reg(setup);

} // namespace
