// The console's readers of request input.
#include "web/request.h"

#include <memory>

namespace torvale::web {

// Walks the header one ';'-separated pair at a time, skipping leading spaces, and returns the rest
// of the first pair that begins with "name=". For "a=1; sid=xy" and the name "sid", the second
// pair begins at "sid=" and yields "xy"; a pair named "xsid" does not match, because the key must
// begin the pair.
std::string cookie_value(const std::string &header, const std::string &name) {
    std::string key = name + "=";
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find(';', at);
        if (end == std::string::npos)
            end = header.size();
        size_t start = header.find_first_not_of(' ', at);
        if (start < end && end - start >= key.size() && header.compare(start, key.size(), key) == 0)
            return header.substr(start + key.size(), end - start - key.size());
        at = end + 1;
    }
    return "";
}

bool parse_object(const std::string &body, Json::Value &out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Caps the nesting depth at 32, so a deeply nested body is refused rather than parsed.
    builder["stackLimit"] = 32;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char *begin = body.data();
    // Nesting past the limit is thrown, not returned.
    try {
        // Valid JSON that is not an object, such as an array or a bare number, also yields false.
        return reader->parse(begin, begin + body.size(), &out, &errors) && out.isObject();
    } catch (const Json::Exception &) {
        return false;
    }
}

bool base64_decode(const std::string &text, std::string &out) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned bits = 0;
    int count = 0;
    // Trailing '=' padding is set aside before decoding. More than two padding characters refuse
    // the text, and a '=' anywhere else fails the alphabet lookup below.
    size_t end = text.find_last_not_of('=');
    if (end != std::string::npos && text.size() - end - 1 > 2)
        return false;
    for (size_t i = 0; end != std::string::npos && i <= end; ++i) {
        size_t v = alphabet.find(text[i]);
        if (v == std::string::npos)
            return false;
        // Each character adds six bits, and a byte is appended whenever eight or more are held.
        // For "TWE=": T, W gives 12 bits and emits 'M'; E gives 10 bits and emits 'a'; the two
        // bits left over are dropped.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return true;
}

std::string percent_decode(const std::string &text, bool plus) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto hex = [](char h) {
            return h >= '0' && h <= '9'   ? h - '0'
                   : h >= 'a' && h <= 'f' ? h - 'a' + 10
                   : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                          : -1;
        };
        // Both digits must be present and hexadecimal, so "%4" at the end or "%zz" is copied as it
        // is. "%41" becomes 'A', and the index then skips past the two digits.
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += plus && c == '+' ? ' ' : c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(const std::string &query) {
    std::vector<std::pair<std::string, std::string>> params;
    // The `<=` lets the last pair be read, whether it follows the final '&' or there is no '&' at
    // all. Empty pairs from "&&" or a trailing '&' are skipped, and an empty query gives no pairs.
    for (size_t at = 0; at <= query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        std::string pair = query.substr(at, end - at);
        size_t eq = pair.find('=');
        if (!pair.empty())
            params.emplace_back(
                percent_decode(pair.substr(0, eq), true),
                eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), true));
        at = end + 1;
    }
    return params;
}

} // namespace torvale::web
