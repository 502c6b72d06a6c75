// The page's files, embedded by the build from web/page/.
#include "web/page.h"

#include "web_page_files.h"

namespace torvale::web {

const std::map<std::string, PageFile> &page_files() {
    static const std::map<std::string, PageFile> files = {
        {"/", {kIndexHtml, "text/html; charset=utf-8"}},
        {"/app.js", {kAppJs, "text/javascript; charset=utf-8"}},
        {"/style.css", {kStyleCss, "text/css; charset=utf-8"}},
        {"/manifest.webmanifest", {kManifestWebmanifest, "application/manifest+json"}},
    };
    return files;
}

} // namespace torvale::web
