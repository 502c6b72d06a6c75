// Fetching a feed with the package's wget and parsing it with libxml2.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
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
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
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

// Nothing beyond the one file: no network, no DTD loading, no external entities, no
// XInclude, no entity substitution into the tree (with substitution on, libxml2 2.9
// loads file:// external entities). libxml2's limits bound what the parse itself
// expands; what reading the text expands afterwards is bounded by kExpansionBytes.
constexpr int kParseOptions =
    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

// Declared entities may add at most this much text to a whole document: without a bound
// a 130 KB document of nested entities reads as gigabytes. Text written out in the
// document is bounded by the fetch's size limit instead.
constexpr size_t kExpansionBytes = 4 * 1024 * 1024;
// libxml2 itself refuses entities nested deeper than this.
constexpr int kEntityDepth = 40;

constexpr char kFetchSecondsKey[] = "download_rss_fetch_seconds";
constexpr char kFetchBytesKey[] = "download_rss_fetch_max_bytes";
constexpr unsigned long long kFetchSeconds = 60;
constexpr unsigned long long kFetchBytes = 16ULL * 1024 * 1024;
constexpr unsigned long long kMaxSeconds = 7 * 24 * 3600;
constexpr unsigned long long kMaxBytes = 1ULL << 40;

using torvale::platform::Fd;
using torvale::platform::RunEnd;
using torvale::platform::RunLimits;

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

// Removes the fetched file however the parse ends.
struct Unlink {
    const std::string &path;
    ~Unlink() { unlink(path.c_str()); }
};

bool named(const xmlNode *node, const char *name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Reads the text of elements and attributes as libxml2's xmlNodeListGetString and
// xmlGetProp do, entities replaced, but counts what the replacing adds: past
// kExpansionBytes for the document the reader stops, and the document is refused.
class TextReader {
  public:
    explicit TextReader(xmlDoc *doc) : doc_(doc) {}

    // An element's text; false for an element without content.
    bool element(const xmlNode *node, std::string &out) {
        const xmlNode *only = node->children;
        // Nearly every element holds one text or CDATA node: its content is the text.
        if (only != nullptr && only->next == nullptr &&
            (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE) &&
            only->content != nullptr) {
            out.assign(reinterpret_cast<const char *>(only->content));
            return true;
        }
        out.clear();
        return append(node->children, out, 0) && !over_;
    }

    // An attribute's value; false when the element has no such attribute.
    bool attribute(const xmlNode *node, const char *name, std::string &out) {
        const xmlAttr *attr = xmlHasProp(node, reinterpret_cast<const xmlChar *>(name));
        out.clear();
        if (attr == nullptr)
            return false;
        if (attr->type == XML_ATTRIBUTE_DECL) { // a default from the internal subset
            const xmlChar *value = reinterpret_cast<const xmlAttribute *>(attr)->defaultValue;
            if (value != nullptr)
                out.assign(reinterpret_cast<const char *>(value));
            return value != nullptr;
        }
        append(attr->children, out, 0);
        return !over_;
    }

    // Whether the document's entities expanded past the bound.
    bool over() const { return over_; }

  private:
    // Appends the text of `list`; true when it held any.
    bool append(const xmlNode *list, std::string &out, int depth) {
        bool any = false;
        for (const xmlNode *n = list; n != nullptr && !over_; n = n->next) {
            if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
                if (n->content != nullptr)
                    any = add(out, n->content, depth) || any;
            } else if (n->type == XML_ENTITY_REF_NODE) {
                const xmlEntity *entity = xmlGetDocEntity(doc_, n->name);
                if (entity == nullptr)
                    any = (n->content != nullptr && add(out, n->content, depth + 1)) || any;
                else if (depth < kEntityDepth)
                    any = append(entity->children, out, depth + 1) || any;
                else
                    over_ = true;
            }
        }
        return any;
    }
    bool add(std::string &out, const xmlChar *text, int depth) {
        size_t length = std::strlen(reinterpret_cast<const char *>(text));
        if (depth > 0) {
            if (length > kExpansionBytes - expanded_) {
                over_ = true;
                return false;
            }
            expanded_ += length;
        }
        out.append(reinterpret_cast<const char *>(text), length);
        return true;
    }

    xmlDoc *doc_;
    size_t expanded_ = 0;
    bool over_ = false;
};

// The six members of an item, every one a string from the start, and its guid when it
// has one ("guid" and "guidIsPermaLink" are added then).
struct Item {
    std::string name, url, link, size, pub_date, dc_date;
    bool has_guid = false, permalink = false;
    std::string guid;

    Json::Value json() const {
        // Member names that are never copied: a feed of 1500 items has 9000 of them.
        static const Json::StaticString kName("name"), kUrl("url"), kLink("link"), kSize("size"),
            kPubDate("pubDate"), kDcDate("dcDate"), kGuid("guid"), kPermaLink("guidIsPermaLink");
        Json::Value out(Json::objectValue);
        out[kName] = name;
        out[kUrl] = url;
        out[kLink] = link;
        out[kSize] = size;
        out[kPubDate] = pub_date;
        out[kDcDate] = dc_date;
        if (has_guid) {
            out[kGuid] = guid;
            out[kPermaLink] = permalink;
        }
        return out;
    }
};

// A guid is a permalink unless its isPermaLink attribute says "false".
bool permalink(TextReader &reader, const xmlNode *guid) {
    std::string flag;
    return !reader.attribute(guid, "isPermaLink", flag) || strcasecmp(flag.c_str(), "false") != 0;
}

// The rules are applied child by child, each rule whose element name matches.
Json::Value parse_item(TextReader &reader, const xmlNode *node) {
    Item item;
    std::string text;
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (named(child, "title") && reader.element(child, text))
            item.name = text;
        if (named(child, "link") && reader.element(child, text)) {
            item.url = ConvertTorrentLink(text);
            item.link = text;
        }
        if (named(child, "enclosure")) {
            if (reader.attribute(child, "url", text))
                item.url = ConvertTorrentLink(text);
            if (reader.attribute(child, "length", text))
                item.size = text;
        }
        if (named(child, "description") && item.size.empty()) {
            if (!reader.element(child, text))
                text.clear();
            item.size = torvale::rss::description_size(text);
        }
        if (named(child, "pubDate") && reader.element(child, text))
            item.pub_date = text;
        if (named(child, "date") && reader.element(child, text))
            item.dc_date = text;
        if (named(child, "guid") && reader.element(child, text)) {
            item.has_guid = true;
            item.guid = text;
            item.permalink = permalink(reader, child);
        }
    }
    // An item without a link whose guid is a permalink is found at its guid, as feed
    // readers have it.
    if (item.link.empty() && item.has_guid && item.permalink && !item.guid.empty()) {
        item.link = item.guid;
        if (item.url.empty())
            item.url = ConvertTorrentLink(item.guid);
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

// Whether `text` at `at` holds a blank or more, past which `at` is moved.
bool blanks(const std::string &text, size_t &at) {
    size_t start = at;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return at > start;
}

// Whether `text` at `at` holds `word` and then a quoted value of one character or more,
// past which `at` is moved; `value` is where the value starts.
bool quoted(const std::string &text, size_t &at, const char *word, size_t &value) {
    size_t n = std::strlen(word);
    if (text.compare(at, n, word) != 0)
        return false;
    value = at + n;
    size_t close = text.find('"', value);
    if (close == std::string::npos || close == value)
        return false;
    at = close + 1;
    return true;
}

// `text` with the encoding of an XML declaration that names its version first set to
// UTF-8, as the sed expression does to a file.
std::string utf8_declared(const std::string &text) {
    size_t end = std::min(text.find('\n'), text.size());
    for (size_t xml = text.find("xml"); xml < end; xml = text.find("xml", xml + 1)) {
        size_t at = xml + 3, version = 0, encoding = 0;
        if (blanks(text, at) && quoted(text, at, "version=\"", version) && blanks(text, at) &&
            quoted(text, at, "encoding=\"", encoding))
            return text.substr(0, encoding) + "UTF-8" + text.substr(at - 1);
    }
    return text;
}

// A fetched answer as a document, repairing an unsupported encoding declaration in it as
// read_document does in a file.
Doc read_text(const std::string &text, const std::string &label) {
    xmlResetLastError();
    int size = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
    Doc doc(xmlReadMemory(text.data(), size, nullptr, nullptr, kParseOptions));
    if (doc == nullptr) {
        const xmlError *error = xmlGetLastError();
        if (error != nullptr && error->code == kUnsupportedEncoding) {
            std::string repaired = utf8_declared(text);
            xmlResetLastError();
            size = repaired.size() > INT_MAX ? INT_MAX : static_cast<int>(repaired.size());
            doc.reset(xmlReadMemory(repaired.data(), size, nullptr, nullptr, kParseOptions));
        }
    }
    if (doc == nullptr) {
        const xmlError *error = xmlGetLastError();
        TV_LOG("%s:%d Failed to parse RSS file (%s). code=%d, %s", label.c_str(),
               error != nullptr ? error->code : 0,
               error != nullptr && error->message != nullptr ? error->message : "");
    }
    return doc;
}

// The document's channel title and items; `label` names it in the lines.
int parse_doc(xmlDoc *doc, const std::string &label, Json::Value &out) {
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr || !named(root, "rss"))
        return -1;
    Json::Value parsed(Json::objectValue);
    parsed["title"] = "";
    Json::Value items(Json::arrayValue);
    TextReader reader(doc);
    std::string text;
    for (const xmlNode *channel = root->children; channel != nullptr; channel = channel->next) {
        if (!named(channel, "channel"))
            continue;
        for (const xmlNode *child = channel->children; child != nullptr; child = child->next) {
            if (named(child, "title") && reader.element(child, text))
                parsed["title"] = text;
            else if (named(child, "item"))
                items.append(parse_item(reader, child));
        }
    }
    if (reader.over()) {
        TV_LOG("%s:%d Refused RSS file (%s): its entities expand past %d bytes", label.c_str(),
               static_cast<int>(kExpansionBytes));
        return -1;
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

int parse(const std::string &path, Json::Value &out) {
    Unlink remove{path};
    Doc doc = read_document(path);
    return doc == nullptr ? -1 : parse_doc(doc.get(), path, out);
}

// The shared directory, opened. It is made (sticky) when missing; an existing one is
// used only when it is a real directory of the caller's: a link, or a directory of
// another user, could hand the fetched file to whoever controls it. One of the caller's
// that others may write is made sticky first, so that nobody else can remove or replace
// the caller's files in it.
bool temp_dir(const std::string &dir, Fd &fd) {
    if (mkdir(dir.c_str(), 0777) == 0) {
        if (chmod(dir.c_str(), 01777) != 0) {
            TV_LOG("%s:%d Failed to mkdir [%s] %m", dir.c_str());
            return false;
        }
    } else if (errno != EEXIST) {
        TV_LOG("%s:%d Failed to mkdir [%s] %m", dir.c_str());
        return false;
    }
    fd.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            TV_LOG("%s:%d Refused [%s]: not a directory (a link or a file)", dir.c_str());
        else
            TV_LOG("%s:%d Failed to stat [%s] %m", dir.c_str());
        return false;
    }
    if (st.st_uid != geteuid()) {
        TV_LOG("%s:%d Refused [%s]: owned by uid %d, not by this process (uid %d)", dir.c_str(),
               static_cast<int>(st.st_uid), static_cast<int>(geteuid()));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0 &&
        fchmod(fd.fd, (st.st_mode & 07777) | S_ISVTX) != 0) {
        TV_LOG("%s:%d Refused [%s]: writable by others and cannot be made sticky %m", dir.c_str());
        return false;
    }
    return true;
}

// A new file of this process in the directory, created here exclusively and never
// through a link. The directory is the caller's and sticky (or closed to others), so
// nobody else can replace the file before the fetcher opens it by name. The name is the
// usual one, with a suffix only when this process already used it within the second.
bool create_temp(const std::string &dir, int dir_fd, std::string &path) {
    char base[kTempNameBytes];
    std::snprintf(base, sizeof base, kTempName, "", static_cast<int>(getpid()),
                  static_cast<long>(std::time(nullptr)));
    for (int clash = 0; clash < kClashTries; ++clash) {
        std::string name = (clash == 0 ? base : std::string(base) + "." + std::to_string(clash));
        name.erase(0, 1); // the "/" of the empty directory
        Fd file{openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600)};
        if (file.fd >= 0) {
            path = dir + "/" + name;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    TV_LOG("%s:%d Failed to create a file in [%s] %m", dir.c_str());
    return false;
}

// Whether the fetch stayed within its limits; the lines name the one it passed.
bool within_limits(const char *url, const std::string &file, const RunLimits &limits,
                   const RunEnd &end) {
    struct stat st {};
    bool too_large =
        end.too_large || (stat(file.c_str(), &st) == 0 &&
                          static_cast<unsigned long long>(st.st_size) > limits.max_file_bytes);
    if (end.timed_out)
        TV_LOG("%s:%d Fetch of [%s] ended at its deadline of %d s", url, limits.seconds);
    else if (too_large)
        TV_LOG("%s:%d Fetch of [%s] ended at its limit of %llu bytes", url, limits.max_file_bytes);
    return !end.timed_out && !too_large;
}

// What wget's exit status says went wrong.
const char *fetch_failure(int status) {
    switch (status) {
    case 4:
        return "network failure (no connection, refused, timed out)";
    case 5:
        return "TLS failure";
    case 6:
        return "authentication refused";
    case 7:
        return "protocol error";
    case 8:
        return "the server answered with an error (4xx or 5xx)";
    default:
        return "the fetcher failed";
    }
}

int download(const char *url, std::string &path) {
    if (!torvale::rss::feed_address(url)) {
        TV_LOG("%s:%d Refused feed address [%s]: not http:// or https:// with a host", url);
        return -1;
    }
    std::string dir = torvale::paths::under_root(torvale::paths::kRssTempDir);
    std::string file;
    Fd dir_fd;
    if (!temp_dir(dir, dir_fd) || !create_temp(dir, dir_fd.fd, file))
        return -1;
    std::string wget = torvale::paths::under_root(torvale::paths::kWget);
    // "--": the address is never read as an option, whatever it holds.
    const char *argv[] = {wget.c_str(),
                          "-O",
                          file.c_str(),
                          "--timeout=5",
                          kUserAgent,
                          "--tries=1",
                          "--no-check-certificate",
                          "--",
                          url,
                          nullptr};
    RunLimits limits;
    limits.seconds = static_cast<int>(
        torvale::rss::package_setting(kFetchSecondsKey, kFetchSeconds, kMaxSeconds));
    limits.max_file_bytes = torvale::rss::package_setting(kFetchBytesKey, kFetchBytes, kMaxBytes);
    RunEnd end = torvale::platform::run(wget.c_str(), argv, limits);
    bool within = within_limits(url, file, limits, end);
    if (within && end.status != 0)
        TV_LOG("%s:%d Fetch of [%s] failed: %s (wget exit status %d)", url,
               fetch_failure(end.status), end.status);
    if (!within || end.status != 0) {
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

FetchSettings fetch_settings() {
    return {static_cast<int>(package_setting(kFetchSecondsKey, kFetchSeconds, kMaxSeconds)),
            package_setting(kFetchBytesKey, kFetchBytes, kMaxBytes)};
}

int parse_text(const std::string &text, const std::string &label, Json::Value &doc) {
    Doc parsed = read_text(text, label);
    return parsed == nullptr ? -1 : parse_doc(parsed.get(), label, doc);
}

unsigned long long package_setting(const char *key, unsigned long long fallback,
                                   unsigned long long max) {
    std::string file = torvale::paths::under_root(torvale::paths::kSettingsFile);
    char value[64] = {};
    if (NLIBCFileGetKeyValue(file.c_str(), key, value, sizeof value, 0) != 1)
        return fallback;
    unsigned long long n = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return fallback;
        n = n * 10 + static_cast<unsigned long long>(*p - '0');
        if (n > max)
            return fallback;
    }
    return n > 0 ? n : fallback;
}

bool feed_address(const char *url) noexcept {
    if (url == nullptr)
        return false;
    const char *rest = nullptr;
    if (strncasecmp(url, "http://", 7) == 0)
        rest = url + 7;
    else if (strncasecmp(url, "https://", 8) == 0)
        rest = url + 8;
    else
        return false;
    // No blank or control byte anywhere: fetchers and logs read those as separators.
    for (const char *p = url; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f)
            return false;
    size_t authority = std::strcspn(rest, "/?#");
    std::string host(rest, authority);
    if (size_t at = host.rfind('@'); at != std::string::npos)
        host.erase(0, at + 1);
    if (!host.empty() && host[0] == '[') { // an IPv6 literal
        size_t close = host.find(']');
        return close != std::string::npos && close > 1;
    }
    return !host.empty() && host[0] != ':';
}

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
