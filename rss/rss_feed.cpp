// RSS feed operations.
#include <cstdlib>
#include <memory>
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_feed";

constexpr char kTitleUpdate[] = "UPDATE rss_feed SET title='%s' WHERE id=%d AND title=''";

} // namespace

TORVALE_API int DownloadRssFeedTitleUpdate(int feed_id, const char *title) noexcept {
    if (title == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    if (title[0] == '\0')
        return 0;
    char *escaped = nullptr;
    if (EscapeString(title, &escaped) == -1)
        return -1;
    std::unique_ptr<char, decltype(&std::free)> owned(escaped, &std::free);
    return torvale::guarded(TV_SITE, -1, [&] {
        std::string sql = torvale::db::format(kTitleUpdate, escaped, feed_id);
        return torvale::db::write(TV_SITE, "%s:%d Failed to exec [%s]", sql) == -1 ? -1 : 0;
    });
}
