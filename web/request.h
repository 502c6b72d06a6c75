// What the console reads of a request itself: the session cookie, a JSON body and the
// base64 of an upload. Everything else of HTTP is the server library's.
#pragma once

#include <json/json.h>
#include <string>

namespace torvale::web {

// The value of cookie `name` in a Cookie header ("" when absent).
std::string cookie_value(const std::string &header, const std::string &name);

// `body` as a JSON object (nesting at most 32 deep); false when it is not one.
bool parse_object(const std::string &body, Json::Value &out);

// Standard base64 (padding optional, no line breaks); false for any other byte.
bool base64_decode(const std::string &text, std::string &out);

} // namespace torvale::web
