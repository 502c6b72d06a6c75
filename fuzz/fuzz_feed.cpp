// The feed parser on arbitrary bytes: whatever the file holds, the parse ends cleanly,
// removes the file, and an accepted feed has items whose six members are all strings.
// Both readings of a document, from the parser's events and through its tree, give the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "rss/rss_internal.h"
#include "torvale/rss.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/torvale-fuzz-feed." + std::to_string(getpid());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Json::Value doc;
    int rc = RssFeedParse(path, doc);
    if (access(path.c_str(), F_OK) == 0)
        std::abort(); // the file must be gone whatever the outcome
    if (rc == 1) {
        const Json::Value &items = doc["items"];
        if (!items.isArray() || items.empty() || doc["total"].asUInt() != items.size() ||
            !doc["title"].isString())
            std::abort();
        // What a document may cost: its first items only, each within its bounds.
        if (items.size() > torvale::rss::kItemsPerDocument ||
            doc["title"].asString().size() > torvale::rss::kTitleBytes)
            std::abort();
        for (const Json::Value &item : items) {
            for (const char *key : {"name", "url", "link", "size", "pubDate", "dcDate"})
                if (!item[key].isString())
                    std::abort();
            if (item["name"].asString().size() > torvale::rss::kTitleBytes ||
                !torvale::rss::oversized(item).empty())
                std::abort();
        }
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    Json::Value events, tree;
    if (torvale::rss::parse_text(text, "events", events) !=
            torvale::rss::parse_text(text, "tree", tree, true) ||
        events != tree)
        std::abort();
    return 0;
}
