// What the console reads of a request itself: the session cookie, a JSON body, the
// base64 of an upload and the query. The rest of HTTP is the server library's parser.
#pragma once

#include <json/json.h>
#include <string>
#include <utility>
#include <vector>

namespace torvale::web {

// The value of cookie `name` in a Cookie header ("" when absent).
std::string cookie_value(const std::string &header, const std::string &name);

// `body` as a JSON object (nesting at most 32 deep); false when it is not one.
bool parse_object(const std::string &body, Json::Value &out);

// Standard base64 (padding optional, no line breaks); false for any other byte.
bool base64_decode(const std::string &text, std::string &out);

// `text` with %XX escapes decoded (and '+' as a space when `plus` is set); a '%' not
// followed by two hexadecimal digits stays as it is.
std::string percent_decode(const std::string &text, bool plus);

// A query ("a=1&b=x+y") as its decoded names and values, in order; a name without '='
// has the value "".
std::vector<std::pair<std::string, std::string>> parse_query(const std::string &query);

} // namespace torvale::web
