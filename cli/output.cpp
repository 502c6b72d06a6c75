/*
 * Renders command results as JSON or as plain text, depending on context().json. In JSON mode,
 * tables become an array of objects keyed by header, records become one object, and both go
 * through print_json with two-space indentation. In text mode, every cell and record value passes
 * through shown, which hands it to printable, before widths are measured, so the padding matches
 * what is printed. when and event_json convert stored times and events for output, and
 * user_condition builds an SQL match on a user name.
 */
#include <algorithm>
#include <ctime>
#include <iostream>

#include "cli/cli.h"
#include "platform/text.h"
#include "torvale/event.h"

namespace cli {

void print_json(const Json::Value &value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    std::cout << Json::writeString(builder, value) << "\n";
}

std::string shown(const std::string &text) {
    return torvale::platform::printable(text);
}

void print(const Table &table) {
    if (context().json) {
        Json::Value rows(Json::arrayValue);
        for (const auto &row : table.rows) {
            Json::Value obj(Json::objectValue);
            // A row shorter than the headers leaves the missing keys out of its object, and cells
            // beyond the last header are dropped.
            for (size_t i = 0; i < table.headers.size() && i < row.size(); ++i)
                obj[table.headers[i]] = row[i];
            rows.append(obj);
        }
        print_json(rows);
        return;
    }
    // Cells hold names, titles and addresses that anybody may have chosen: a line break
    // or an escape sequence in one must not forge a row or reach the terminal.
    std::vector<std::vector<std::string>> rows;
    for (const auto &row : table.rows) {
        rows.emplace_back();
        for (const std::string &cell : row)
            rows.back().push_back(shown(cell));
    }
    // Each column is as wide as its longest header or cleaned cell: for header "id" with cells "7"
    // and "1234" the width is 4, so "7" is followed by 4-1+2=5 spaces. The last column is never
    // padded, so lines carry no trailing blanks.
    std::vector<size_t> width(table.headers.size());
    for (size_t i = 0; i < width.size(); ++i)
        width[i] = table.headers[i].size();
    for (const auto &row : rows)
        for (size_t i = 0; i < width.size() && i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < width.size(); ++i) {
            const std::string cell = i < cells.size() ? cells[i] : "";
            out += cell;
            if (i + 1 < width.size())
                out += std::string(width[i] - cell.size() + 2, ' ');
        }
        std::cout << out << "\n";
    };
    line(table.headers);
    for (const auto &row : rows)
        line(row);
}

void print_record(const std::vector<std::pair<std::string, Json::Value>> &fields) {
    if (context().json) {
        Json::Value obj(Json::objectValue);
        for (const auto &[name, value] : fields)
            obj[name] = value;
        print_json(obj);
        return;
    }
    size_t width = 0;
    for (const auto &field : fields)
        width = std::max(width, field.first.size());
    for (const auto &[name, value] : fields)
        std::cout << name << std::string(width - name.size() + 2, ' ') << shown(value.asString())
                  << "\n";
}

// Zero or negative times give an empty string; any other time is printed in UTC, for example 86400
// gives "1970-01-02 00:00:00".
std::string when(long long t) {
    if (t <= 0)
        return "";
    std::time_t time = static_cast<std::time_t>(t);
    std::tm tm{};
    char out[32] = "";
    if (gmtime_r(&time, &tm) != nullptr)
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

Json::Value event_json(const DownloadEvent &e) {
    Json::Value v;
    v["id"] = Json::Int64(e.id);
    v["at"] = Json::Int64(e.at);
    v["user"] = e.username;
    v["kind"] = e.kind;
    v["task_id"] = e.task_id;
    v["title"] = e.title;
    v["detail"] = e.detail;
    return v;
}

// Single quotes are doubled so the name stays one SQL string literal: a'b gives
// lower(username)=lower('a''b'), which matches regardless of letter case.
std::string user_condition(const std::string &user) {
    std::string literal = "'";
    for (char c : user) {
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    return "lower(username)=lower(" + literal + "')";
}

} // namespace cli
