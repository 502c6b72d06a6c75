// The rule on task links and the history's reading of a key a user gives: never a
// crash; a taken link holds no control byte and starts with a scheme the fetchers take,
// and the shown form of any link holds no control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "rss/rss_history.h"
#include "task/link_policy.h"

namespace {

bool taken_scheme(const std::string &link) {
    for (const char *prefix : {"http://", "https://", "ftp://", "ftps://", "sftp://", "magnet:?"})
        if (strncasecmp(link.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string link(reinterpret_cast<const char *>(data), size);
    link = link.substr(0, link.find('\0'));
    bool taken = torvale::task::link_refusal(link.c_str()).empty();
    for (char c : link)
        if (taken && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f))
            std::abort();
    if (taken && !taken_scheme(link))
        std::abort();
    for (char c : torvale::task::shown_link(link))
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            std::abort();
    if (torvale::rss::forms(link).at(0) != link)
        std::abort();
    return 0;
}
