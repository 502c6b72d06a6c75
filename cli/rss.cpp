// torvale rss: feeds, items and filters.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <unistd.h>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

struct ParseArgs {
    std::string source;
    bool keep = false;
};

bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

// The parser removes the file it reads: a local file is parsed from a copy.
std::string local_copy(const std::string &file) {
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

std::string fetch(const ParseArgs &args) {
    std::string path;
    if (RssFeedDownloadToTemp(args.source.c_str(), path) != 0)
        cli::fail("fetching " + args.source + " failed");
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
        cli::Table table{{"name", "size", "date", "url"}, {}};
        for (const Json::Value &item : doc["items"]) {
            std::string date = item["pubDate"].asString();
            table.rows.push_back({item["name"].asString(), item["size"].asString(),
                                  date.empty() ? item["dcDate"].asString() : date,
                                  item["url"].asString()});
        }
        std::cout << "title  " << doc["title"].asString() << "\n";
        cli::print(table);
    }
    if (found != 1)
        throw CLI::RuntimeError("", 1);
}

void setup() {
    CLI::App &rss = cli::family("rss", "RSS feeds, items and filters");
    auto args = std::make_shared<ParseArgs>();
    CLI::App *cmd = rss.add_subcommand("parse", "Fetch (for a URL) and parse a feed");
    cmd->add_option("SOURCE", args->source, "A feed file, or a URL to fetch")->required();
    cmd->add_flag("--keep", args->keep, "Keep the fetched file in the working directory");
    cmd->callback([args] { parse(*args); });
}

cli::Registration reg(setup);

} // namespace
