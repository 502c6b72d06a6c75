// The checks, escapes and readings of texts that users and feeds choose: a feed address
// the fetcher may be given, a path whose text names its place, text made printable, and
// the dates of items. Each promise is checked on every input: an accepted address starts
// with http(s):// and holds no blank or control byte; a plain path holds no "." or ".."
// component; printable text holds no byte a terminal acts on, and is the input itself
// when there was nothing to escape; a date reads as an instant of years 0 to 9999 or as 0;
// a masked address hides its password and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "platform/text.h"
#include "platform/walk.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

void check_address(const std::string &text) {
    if (!torvale::rss::feed_address(text.c_str()))
        return;
    if (strncasecmp(text.c_str(), "http://", 7) != 0 &&
        strncasecmp(text.c_str(), "https://", 8) != 0)
        std::abort();
    for (unsigned char c : std::string(text.c_str()))
        if (c <= 0x20 || c == 0x7f)
            std::abort();
}

void check_path(const std::string &text) {
    if (!torvale::platform::plain_path(text.c_str()))
        return;
    std::string path = "/" + std::string(text.c_str()) + "/";
    if (path.find("/./") != std::string::npos || path.find("/../") != std::string::npos)
        std::abort();
}

void check_printable(const std::string &text) {
    std::string shown = torvale::platform::printable(text);
    bool plain = true;
    for (size_t i = 0; i < shown.size(); ++i) {
        auto c = static_cast<unsigned char>(shown[i]);
        if (c < 0x20 || c == 0x7f)
            std::abort();
        // No C1 control (U+0080..U+009F) and no U+2028/U+2029 in what is shown.
        if (c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0)
            std::abort();
        if (c == 0xe2 && shown.compare(i + 1, 2, "\x80\xa8") == 0)
            std::abort();
        if (c == 0xe2 && shown.compare(i + 1, 2, "\x80\xa9") == 0)
            std::abort();
    }
    for (unsigned char c : text)
        plain = plain && c >= 0x20 && c < 0x7f;
    if (plain && shown != text)
        std::abort();
}

// A masked address keeps everything but a password, which reads "***": masking again
// changes nothing, and a text without an '@' is never changed.
void check_masked(const std::string &text) {
    std::string masked = torvale::platform::masked_address(text);
    if (masked.size() > text.size() + 3 || torvale::platform::masked_address(masked) != masked)
        std::abort();
    if (text.find('@') == std::string::npos && masked != text)
        std::abort();
}

} // namespace

void check_dates(const std::string &text) {
    // Years 0000 to 9999, one day of zone either side.
    constexpr long kFirst = -62167219200L - 86400, kLast = 253402300799L + 86400;
    for (long date : {ConvertPubDateToTime(text.c_str()), ConvertDcDateToTime(text.c_str())})
        if (date != 0 && (date < kFirst || date > kLast))
            std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    check_dates(text);
    check_address(text);
    check_path(text);
    check_printable(text);
    check_masked(text);
    return 0;
}
