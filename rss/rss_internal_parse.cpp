// Fetching a feed with the package's wget and parsing it with libxml2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/navocore.h"
#include "platform/paths.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_internal";

constexpr char kTempName[] = "%s/%d.%ld.rss";
constexpr int kTempNameBytes = 256;
constexpr int kClashTries = 100;
constexpr char kUserAgent[] =
    "--user-agent=Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535 (KHTML, like Gecko) Chrome/14 "
    "Safari/535";
constexpr char kSed[] = "/bin/sed";
// In the XML declaration, the encoding after a version attribute becomes UTF-8.
constexpr char kEncodingRepair[] =
    "s,\\(xml\\s\\+version=\"[^\"]\\+\"\\s\\+encoding=\"\\)[^\"]\\+\",\\1UTF-8\",";
constexpr int kUnsupportedEncoding = 32;

// Nothing beyond the one file: no network, no DTD, no external entities, no XInclude,
// no entity substitution into the tree; libxml2's own limits stop entity expansion bombs.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

struct Site {
    const char *details; // compared with the start of the link
    const char *download;
    const char *tail; // after the identifier
    bool up_to_slash; // the identifier ends at the next '/'
};

// Four torrent index sites: a details page's address and its torrent's. The copied part
// starts one character past the details prefix, as the feeds of these sites expect.
constexpr Site kSites[] = {
    {"http://www.torrentreactor.net/torrents/", "http://dl.torrentreactor.net/download.php?id=", "",
     true},
    {"http://www.btjunkie.org/torrent/", "http://dl.btjunkie.org/torrent/", "/download.torrent",
     false},
    {"http://www.monova.org/details/", "http://www.monova.org/download/", "", false},
    {"http://www.torrentbit.net/files/details/", "http://www.torrentbit.net/files/download/HTTP/",
     "", false},
};

struct DocFree {
    void operator()(xmlDoc *doc) const noexcept { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

struct XmlFree {
    void operator()(xmlChar *text) const noexcept { xmlFree(text); }
};
using XmlText = std::unique_ptr<xmlChar, XmlFree>;

// Removes the fetched file however the parse ends.
struct Unlink {
    const std::string &path;
    ~Unlink() { unlink(path.c_str()); }
};

bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// An element's text with entities replaced; false for an element without content.
bool text_of(xmlDoc *doc, const xmlNode *node, std::string &out) {
    const xmlNode *only = node->children;
    // Nearly every element holds one text or CDATA node: its content is the text.
    if (only != nullptr && only->next == nullptr &&
        (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE) &&
        only->content != nullptr) {
        out.assign(reinterpret_cast<const char *>(only->content));
        return true;
    }
    XmlText text(xmlNodeListGetString(doc, node->children, 1));
    if (text == nullptr)
        return false;
    out = reinterpret_cast<const char *>(text.get());
    return true;
}

bool attribute(const xmlNode *node, const char *name, std::string &out) {
    XmlText value(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
    if (value == nullptr)
        return false;
    out = reinterpret_cast<const char *>(value.get());
    return true;
}

// The six members of an item, every one a string from the start.
struct Item {
    std::string name, url, link, size, pub_date, dc_date;

    Json::Value json() const {
        Json::Value out(Json::objectValue);
        out["name"] = name;
        out["url"] = url;
        out["link"] = link;
        out["size"] = size;
        out["pubDate"] = pub_date;
        out["dcDate"] = dc_date;
        return out;
    }
};

// The rules are applied child by child, each rule whose element name matches.
Json::Value parse_item(xmlDoc *doc, const xmlNode *node) {
    Item item;
    std::string text;
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (named(child, "title") && text_of(doc, child, text))
            item.name = text;
        if (named(child, "link") && text_of(doc, child, text)) {
            item.url = ConvertTorrentLink(text);
            item.link = text;
        }
        if (named(child, "enclosure")) {
            if (attribute(child, "url", text))
                item.url = ConvertTorrentLink(text);
            if (attribute(child, "length", text))
                item.size = text;
        }
        if (named(child, "description") && item.size.empty()) {
            if (!text_of(doc, child, text))
                text.clear();
            item.size = torvale::rss::description_size(text);
        }
        if (named(child, "pubDate") && text_of(doc, child, text))
            item.pub_date = text;
        if (named(child, "date") && text_of(doc, child, text))
            item.dc_date = text;
    }
    return item.json();
}

// The document, repairing once an encoding declaration that libxml2 does not support.
Doc read_document(const std::string &path) {
    xmlResetLastError();
    Doc doc(xmlReadFile(path.c_str(), nullptr, kParseOptions));
    if (doc == nullptr) {
        const xmlError *error = xmlGetLastError();
        if (error != nullptr && error->code == kUnsupportedEncoding) {
            char expression[1024];
            std::snprintf(expression, sizeof expression, "%s", kEncodingRepair);
            NLIBCExec(kSed, "-i", expression, path.c_str(), nullptr);
            xmlResetLastError();
            doc.reset(xmlReadFile(path.c_str(), nullptr, kParseOptions));
        }
    }
    if (doc == nullptr) {
        const xmlError *error = xmlGetLastError();
        TV_LOG("%s:%d Failed to parse RSS file (%s). code=%d, %s", path.c_str(),
               error != nullptr ? error->code : 0,
               error != nullptr && error->message != nullptr ? error->message : "");
    }
    return doc;
}

int parse(const std::string &path, Json::Value &out) {
    Unlink remove{path};
    Doc doc = read_document(path);
    if (doc == nullptr)
        return -1;
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || !named(root, "rss"))
        return -1;
    Json::Value parsed(Json::objectValue);
    parsed["title"] = "";
    Json::Value items(Json::arrayValue);
    std::string text;
    for (const xmlNode *channel = root->children; channel != nullptr; channel = channel->next) {
        if (!named(channel, "channel"))
            continue;
        for (const xmlNode *child = channel->children; child != nullptr; child = child->next) {
            if (named(child, "title") && text_of(doc.get(), child, text))
                parsed["title"] = text;
            else if (named(child, "item"))
                items.append(parse_item(doc.get(), child));
        }
    }
    int result = -1;
    if (!items.empty()) {
        parsed["total"] = Json::UInt(items.size());
        parsed["items"] = std::move(items);
        result = 1;
    }
    out.swap(parsed);
    return result;
}

// A new file of this process in the shared directory: created here, exclusively, so
// that no file or link that another user planted is written through. The name is the
// usual one, with a suffix only when this process already used it within the second.
bool create_temp(const std::string &dir, std::string &path) {
    char base[kTempNameBytes];
    std::snprintf(base, sizeof base, kTempName, dir.c_str(), static_cast<int>(getpid()),
                  static_cast<long>(std::time(nullptr)));
    for (int clash = 0; clash < kClashTries; ++clash) {
        path = clash == 0 ? base : std::string(base) + "." + std::to_string(clash);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    TV_LOG("%s:%d Failed to create a file in [%s] %m", dir.c_str());
    return false;
}

// The shared directory; made, with the sticky bit, when it is missing.
bool temp_dir(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT) {
        TV_LOG("%s:%d Failed to stat [%s] %m", dir.c_str());
        return false;
    }
    // Sticky, so that users cannot remove or replace each other's files.
    if ((mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) || chmod(dir.c_str(), 01777) != 0) {
        TV_LOG("%s:%d Failed to mkdir [%s] %m", dir.c_str());
        return false;
    }
    return true;
}

int download(const char *url, std::string &path) {
    std::string dir = torvale::paths::under_root(torvale::paths::kRssTempDir);
    std::string file;
    if (!temp_dir(dir) || !create_temp(dir, file))
        return -1;
    std::string wget = torvale::paths::under_root(torvale::paths::kWget);
    const char *argv[] = {wget.c_str(),
                          "-O",
                          file.c_str(),
                          "--timeout=5",
                          kUserAgent,
                          "--tries=1",
                          "--no-check-certificate",
                          url,
                          nullptr};
    if (NLIBCExecv(wget.c_str(), argv, 1) != 0) {
        unlink(file.c_str());
        return -1;
    }
    path = file;
    return 0;
}

std::string real_size(const std::string &number, const std::string &unit) {
    if (number.empty() || unit.empty())
        return "";
    double factor = 0;
    if (unit == "B" || unit == "b")
        factor = 1;
    else if (unit == "KB" || unit == "kb")
        factor = 1024;
    else if (unit == "MB" || unit == "mb")
        factor = 1048576;
    else if (unit == "GB" || unit == "gb")
        factor = 1073741824;
    char out[64];
    std::snprintf(out, sizeof out, "%f", std::strtod(number.c_str(), nullptr) * factor);
    return out;
}

bool is_byte(char c) {
    return c == 'B' || c == 'b';
}

std::string convert_link(const std::string &link) {
    for (const Site &site : kSites) {
        size_t prefix = std::strlen(site.details);
        if (link.compare(0, prefix, site.details) != 0)
            continue;
        // Exactly the prefix: no identifier to take, so the link stays as it is.
        if (link.size() <= prefix)
            return link;
        std::string id = link.substr(prefix + 1);
        if (site.up_to_slash)
            id = id.substr(0, id.find('/'));
        return site.download + id + site.tail;
    }
    return link;
}

} // namespace

namespace torvale::rss {

std::string description_size(const std::string &description) {
    size_t at = description.find("Size:");
    if (at == std::string::npos)
        return "";
    size_t start = at + 5, p = start;
    while (p < description.size() && description[p] >= '0' && description[p] <= '9')
        ++p;
    std::string number = description.substr(start, p - start);
    std::string unit;
    while (p < description.size() && unit.empty()) {
        char c = description[p];
        char next = p + 1 < description.size() ? description[p + 1] : '\0';
        if (c == '<') {
            size_t close = description.find('>', p);
            if (close == std::string::npos)
                break;
            p = close + 1;
            continue;
        }
        if (is_byte(c))
            unit = "B";
        else if ((c == 'K' || c == 'k') && is_byte(next))
            unit = "KB";
        else if ((c == 'M' || c == 'm') && is_byte(next))
            unit = "MB";
        else if ((c == 'G' || c == 'g') && is_byte(next))
            unit = "GB";
        ++p;
    }
    return number.empty() || unit.empty() ? "" : StringUnitToRealSize(number, unit);
}

} // namespace torvale::rss

TORVALE_API int RssFeedDownloadToTemp(const char *url, std::string &path) noexcept {
    if (url == nullptr) {
        TV_LOG("%s:%d Bad parameter");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] { return download(url, path); });
}

TORVALE_API int RssFeedParse(const std::string &path, Json::Value &doc) noexcept {
    return torvale::guarded(TV_SITE, -1, [&] { return parse(path, doc); });
}

TORVALE_API std::string StringUnitToRealSize(std::string number, std::string unit) noexcept {
    return torvale::guarded(TV_SITE, std::string(), [&] { return real_size(number, unit); });
}

TORVALE_API std::string ConvertTorrentLink(const std::string &link) noexcept {
    return torvale::guarded(TV_SITE, std::string(), [&] { return convert_link(link); });
}
