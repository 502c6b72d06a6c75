// The one rule on the links a task may carry (see task/link_policy.h).
#include "task/link_policy.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace torvale::task {

namespace {

// Schemes that the fetchers take, each followed by "://" and a host.
constexpr const char *kNetworkSchemes[] = {"http", "https", "ftp", "ftps", "sftp"};
// Magnet links carry no host, so they are matched by this prefix, in any letter case, before the
// scheme rules run.
constexpr char kMagnet[] = "magnet:?";
constexpr size_t kShownBytes = 256;

// Bytes of 0x80 and above are not control bytes, so they pass.
bool control_byte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The scheme's length: letters, digits, '+', '-', '.' after a letter, up to ':'; 0 when
// the link does not start with one.
size_t scheme_length(const char *link) {
    size_t n = 0;
    if (!std::isalpha(static_cast<unsigned char>(link[0])))
        return 0;
    while (std::isalnum(static_cast<unsigned char>(link[n])) || link[n] == '+' || link[n] == '-' ||
           link[n] == '.')
        ++n;
    return link[n] == ':' ? n : 0;
}

// The lengths are compared first so that a longer scheme such as "httpx" does not match "http".
bool network_scheme(const char *link, size_t n) {
    for (const char *scheme : kNetworkSchemes)
        if (std::strlen(scheme) == n && strncasecmp(link, scheme, n) == 0)
            return true;
    return false;
}

} // namespace

std::string link_refusal(const char *link) noexcept {
    if (link == nullptr || link[0] == '\0')
        return "an empty link";
    // The byte scan runs before any scheme test, so even a magnet link holding a CR or LF is
    // refused.
    for (const char *p = link; *p != '\0'; ++p)
        if (control_byte(static_cast<unsigned char>(*p)))
            return "it holds a control byte";
    if (strncasecmp(link, kMagnet, sizeof kMagnet - 1) == 0)
        return "";
    size_t n = scheme_length(link);
    if (n == 0)
        return "it names no scheme (a local path is no link)";
    // "file" is checked on its own to give its own reason; network_scheme would refuse it anyway.
    if (n == 4 && strncasecmp(link, "file", 4) == 0)
        return "a file: link names a file of the host";
    if (!network_scheme(link, n))
        return "its scheme is not http, https, ftp, ftps, sftp or magnet";
    const char *rest = link + n + 1;
    if (std::strncmp(rest, "//", 2) != 0 || rest[2] == '\0' || rest[2] == '/')
        return "it names no host";
    return "";
}

std::string shown_link(const std::string &link) {
    std::string shown;
    size_t end = link.size() < kShownBytes ? link.size() : kShownBytes;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(link[i]);
        // '\' is escaped too, so a literal "\x0A" in a link cannot pass for an escaped byte.
        if (control_byte(c) || c == '\\') {
            char hex[8];
            // "\xNN" plus its terminator is 5 bytes, which fits in 8.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    // The cut is made at 256 input bytes, before escaping: a 300-byte link shows its first 256
    // bytes, then "... (300 bytes)".
    if (end < link.size())
        shown += "... (" + std::to_string(link.size()) + " bytes)";
    return shown;
}

} // namespace torvale::task
