// The torvale command line: `torvale <family> <verb>`.
//
// Each cli/*.cpp adds the verbs of one family through a static Registration, using
// only the library's public headers. Output is a table for people, or JSON with --json.
// Exit status: 0 success, 1 failure, 2 usage.
#pragma once

#include <CLI/CLI.hpp>
#include <json/json.h>
#include <string>
#include <vector>

#include "torvale/event.h"

namespace cli {

struct Context {
    bool json = false;
};

// The shared context of the running command (flags given to the root apply to all).
Context &context();

// The family sub-command `name` of the root (created on first use).
CLI::App &family(const char *name, const char *description);

// A command of its own at the root, without verbs (`torvale events`, `torvale web`).
CLI::App &command(const char *name, const char *description);

// Adds a family's verbs; runs before the command line is parsed.
struct Registration {
    explicit Registration(void (*setup)());
};

// Ends the command with exit status 1 after printing `message` to stderr.
[[noreturn]] void fail(const std::string &message);

struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};

// `text` as a terminal may show it: control bytes, C1 controls and line separators
// written out visibly (JSON output needs none of this: its writer escapes them).
std::string shown(const std::string &text);

// Prints aligned columns, or the rows as an array of objects keyed by header with --json.
// Cells and record values are shown() on a terminal.
void print(const Table &table);
// Prints fields as "name  value" lines, or one JSON object with --json.
void print_record(const std::vector<std::pair<std::string, Json::Value>> &fields);
void print_json(const Json::Value &value);
// A time of the database (seconds since the epoch) as "YYYY-MM-DD HH:MM:SS" UTC; "" for 0.
std::string when(long long t);
// An event of the journal as scripts and the console's API read it: {"id", "at",
// "user", "kind", "task_id", "title", "detail"}.
Json::Value event_json(const DownloadEvent &e);
// A task status in words ("downloading", "error(104)").
std::string status_name(int status);
// The condition "the task's user is `user`" (any letter case) in the library's condition
// language, where a quote in a literal doubles.
std::string user_condition(const std::string &user);

} // namespace cli
