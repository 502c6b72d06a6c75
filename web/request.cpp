// The console's readers of request input.
#include "web/request.h"

#include <memory>

namespace torvale::web {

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
    builder["stackLimit"] = 32;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char *begin = body.data();
    // Nesting past the limit is thrown, not returned.
    try {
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
    size_t end = text.find_last_not_of('=');
    if (end != std::string::npos && text.size() - end - 1 > 2)
        return false;
    for (size_t i = 0; end != std::string::npos && i <= end; ++i) {
        size_t v = alphabet.find(text[i]);
        if (v == std::string::npos)
            return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return true;
}

} // namespace torvale::web
