// Names of finished downloads, and links as log lines may show them.
#include "daemon/names.h"

#include <cctype>
#include <strings.h>

namespace torvale::daemon {

namespace {

constexpr size_t kMaxName = 255;

// The value of one hexadecimal digit in either case ('A' and 'a' both give 10), or -1 for any
// other byte.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Each "%XY" whose X and Y are both hex digits becomes the single byte XY, for instance "a%20b"
// gives "a b"; a '%' without two valid digits after it is copied unchanged. The decoded byte may
// be anything, '/' or a control byte included, and nothing here rejects it.
std::string percent_decoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int hi = 0, lo = 0;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
            (lo = hex_value(text[i + 2])) >= 0) {
            // The condition requires i + 2 < size, so both digits exist before they are read.
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits that were just consumed; the loop's ++i then moves past the
            // escape.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of parameter `key` in a header value's parameters (case ignored), unquoted.
std::string parameter(const std::string &value, const char *key) {
    // Each parameter begins after a ';'. The value ahead of the first ';' (such as "attachment")
    // is never taken for a key.
    size_t at = 0, key_len = std::char_traits<char>::length(key);
    while ((at = value.find(';', at)) != std::string::npos) {
        size_t start = value.find_first_not_of(" \t", at + 1);
        // The next search starts past this ';' before any continue, so no ';' is examined twice.
        at += 1;
        // At least one byte must follow the key. The match is a prefix match, so "filename" also
        // matches the start of "filename*"; the next non-blank is then '*' rather than '=', and
        // the check below skips it.
        if (start == std::string::npos || value.size() - start <= key_len ||
            strncasecmp(value.c_str() + start, key, key_len) != 0)
            continue;
        size_t eq = value.find_first_not_of(" \t", start + key_len);
        if (eq == std::string::npos || value[eq] != '=')
            continue;
        size_t v = value.find_first_not_of(" \t", eq + 1);
        if (v == std::string::npos)
            return "";
        // An unquoted value runs up to the next ';', space or tab. When there is none, npos - v
        // makes substr take the rest of the header.
        if (value[v] != '"')
            return value.substr(v, value.find_first_of("; \t", v) - v);
        std::string out;
        // Inside quotes a backslash takes the following byte literally. An unclosed quote takes
        // everything to the end of the header.
        for (size_t i = v + 1; i < value.size() && value[i] != '"'; ++i)
            out += value[i] == '\\' && i + 1 < value.size() ? value[++i] : value[i];
        return out;
    }
    return "";
}

// Cuts `name` to at most kMaxName bytes without splitting a UTF-8 sequence.
std::string cut(std::string name) {
    if (name.size() <= kMaxName)
        return name;
    size_t end = kMaxName;
    // If the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx), end steps back to
    // that character's lead byte, and the whole character is dropped. For example, with a two-byte
    // character at bytes 254–255, end becomes 254.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end);
}

} // namespace

std::string disposition_name(const std::string &value) {
    // Only the text after "''" is decoded (for example "UTF-8''caf%C3%A9" gives "café"), and the
    // charset before it is not checked. A filename* without "''" falls back to the plain filename.
    std::string extended = parameter(value, "filename*");
    size_t quote = extended.find("''");
    if (quote != std::string::npos)
        return percent_decoded(extended.substr(quote + 2));
    return parameter(value, "filename");
}

std::string url_name(const std::string &url) {
    size_t scheme = url.find("://");
    size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos)
        return "";
    std::string rest = url.substr(path, url.find_first_of("?#", path) - path);
    return percent_decoded(rest.substr(rest.rfind('/') + 1));
}

std::string clean_name(const std::string &name, const std::string &fallback) {
    // When there is no separator, npos + 1 wraps to 0 and the whole name is kept.
    std::string last = name.substr(name.find_last_of("/\\") + 1);
    std::string out;
    for (char c : last) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL are dropped. Bytes of 0x80 and above are kept, so UTF-8 names
        // survive.
        if (u >= 0x20 && u != 0x7F)
            out += c;
    }
    // Removing leading dots, dashes and spaces turns "." and ".." into "" (and so the fallback),
    // and "-rf" into "rf".
    size_t lead = out.find_first_not_of(".- ");
    out = lead == std::string::npos ? "" : out.substr(lead);
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // The name is cut after trimming, so the 255-byte limit applies to the final text.
    out = cut(out);
    return out.empty() ? fallback : out;
}

std::string redacted(const std::string &url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t host = scheme + 3;
    size_t end = url.find_first_of("/?#", host);
    size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < host)
        return url;
    return url.substr(0, host) + "***@" + url.substr(at + 1);
}

} // namespace torvale::daemon
