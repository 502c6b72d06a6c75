/*
 * Rewrites untrusted text so it can be shown. printable walks the bytes once: plain ASCII and
 * well-formed UTF-8 are copied, and controls, C1 code points, the two Unicode separators and
 * invalid bytes become escapes through escaped_byte and utf8. masked_address finds the
 * user:password part of one address and replaces the password. masked_addresses scans free text
 * for each "://", cuts out the surrounding word as an address and passes it to masked_address.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdio>

namespace torvale::platform {

namespace {

// Only \n, \r and \t get named escapes; every other byte it is given, such as 0x7f or a stray
// 0x9b, comes out as \xNN ("\x9b").
void escaped_byte(std::string &out, unsigned char c) {
    switch (c) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
}

// The length of the UTF-8 sequence at `s` (of `n` bytes left) and its code point; 0
// when it is not one (overlong forms and surrogates included).
size_t utf8(const unsigned char *s, size_t n, unsigned &cp) {
    // The lead byte sets the length: 0xe2 gives 3, and a continuation byte (0x80..0xbf) gives 0.
    // Leads above 0xf4 would start code points past U+10FFFF.
    size_t len = s[0] >= 0xf0 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc0 ? 2 : 0;
    if (len == 0 || len > n || s[0] > 0xf4)
        return 0;
    // Masks off the length marker bits: for length 3 the mask is 0x0f, so a lead of 0xe2 leaves
    // 0x2.
    cp = s[0] & (0x3f >> (len - 1));
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3f);
    }
    // The smallest code point each length may carry: 0xc0 0x80 decodes to 0, which is below 0x80,
    // so that overlong form is refused.
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

} // namespace

std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        unsigned char c = s[i];
        if (c < 0x20 || c == 0x7f) {
            escaped_byte(out, c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        unsigned cp = 0;
        size_t len = utf8(s + i, n - i, cp);
        // Only the first byte of a bad sequence is escaped, and the scan resumes at the next byte,
        // which may start a valid sequence.
        if (len == 0) {
            escaped_byte(out, c);
            ++i;
        } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
            i += len;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

std::string masked_address(const std::string &address) {
    size_t scheme = address.find("://");
    if (scheme == std::string::npos)
        return address;
    size_t start = scheme + 3;
    size_t end = std::min(address.find_first_of("/?#", start), address.size());
    // The user part ends at the authority's last '@' (a password may hold '@').
    size_t at = address.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start)
        return address;
    size_t colon = address.find(':', start);
    if (colon == std::string::npos || colon > at)
        return address;
    return address.substr(0, colon + 1) + "***" + address.substr(at);
}

std::string masked_addresses(const std::string &text) {
    std::string out;
    size_t done = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        size_t start = text.find_last_of(" \t\r\n'\"(,", scheme);
        start = start == std::string::npos ? 0 : start + 1;
        if (start < done)
            continue;
        size_t end = std::min(text.find_first_of(" \t\r\n'\"),", scheme + 3), text.size());
        out.append(text, done, start - done);
        out += masked_address(text.substr(start, end - start));
        done = end;
        // Set back 3 so that the loop's scheme + 3 resumes the search exactly at end.
        scheme = end > 3 ? end - 3 : end;
    }
    return done == 0 ? text : out + text.substr(done);
}

} // namespace torvale::platform
