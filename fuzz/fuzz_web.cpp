// The web console's readers of request input: a Cookie header, a JSON body, an upload's
// base64, a query. Whatever they are given, they end, a decoded upload is never longer
// than three quarters of its text, and nothing decoded is longer than what it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string value = torvale::web::cookie_value(text, "tv_session");
    if (value.size() > text.size())
        std::abort();
    Json::Value body;
    torvale::web::parse_object(text, body);
    std::string bytes;
    if (torvale::web::base64_decode(text, bytes) && bytes.size() > text.size() * 3 / 4)
        std::abort();
    if (torvale::web::percent_decode(text, true).size() > text.size())
        std::abort();
    for (const auto &[name, value] : torvale::web::parse_query(text))
        if (name.size() + value.size() >= text.size() + 1)
            std::abort();
    return 0;
}
