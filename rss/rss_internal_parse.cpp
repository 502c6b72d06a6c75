// Fetching a feed into a file of its own and parsing it with libxml2.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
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
#include "platform/text.h"
#include "rss/rss_fetch.h"
#include "rss/rss_internal.h"
#include "torvale/rss.h"

namespace {

constexpr char kLogUnit[] = "rss_internal";

constexpr char kTempName[] = "%s/%d.%ld.rss";
constexpr int kTempNameBytes = 256;
constexpr int kClashTries = 100;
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

constexpr long kSingleIdleSeconds = 5;
constexpr char kFetchSecondsKey[] = "download_rss_fetch_seconds";
constexpr char kFetchBytesKey[] = "download_rss_fetch_max_bytes";
constexpr unsigned long long kFetchSeconds = 60;
constexpr unsigned long long kFetchBytes = 16ULL * 1024 * 1024;
constexpr unsigned long long kMaxSeconds = 7 * 24 * 3600;
constexpr unsigned long long kMaxBytes = 1ULL << 40;

using torvale::platform::Fd;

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

// Removes the fetched file however the parse ends.
struct Unlink {
    const std::string &path;
    ~Unlink() { unlink(path.c_str()); }
};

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

constexpr unsigned long long kExact = 1ULL << 53; // doubles hold every integer below

// `text` as a number of at most 15 digits and nothing else.
bool whole_number(const std::string &text, unsigned long long &n) {
    if (text.empty() || text.size() > 15)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
}

std::string real_size(const std::string &number, const std::string &unit) {
    if (number.empty() || unit.empty())
        return "";
    unsigned long long factor = 0;
    if (unit == "B" || unit == "b")
        factor = 1;
    else if (unit == "KB" || unit == "kb")
        factor = 1024;
    else if (unit == "MB" || unit == "mb")
        factor = 1048576;
    else if (unit == "GB" || unit == "gb")
        factor = 1073741824;
    char out[64];
    unsigned long long whole = 0;
    if (whole_number(number, whole) && (factor == 0 || whole < kExact / factor)) {
        // printf's "%f" of a whole number below 2^53 is its digits and ".000000"; its
        // float path would cost a feed of 1500 items a tenth of its parse.
        char *end = std::to_chars(out, out + sizeof out - 8, whole * factor).ptr;
        std::memcpy(end, ".000000", 7);
        return std::string(out, end + 7);
    }
    std::snprintf(out, sizeof out, "%f", std::strtod(number.c_str(), nullptr) * factor);
    return out;
}

bool is_byte(char c) {
    return c == 'B' || c == 'b';
}

// The torrent's address of a details page on one of the sites, into `out`.
void convert_link(const std::string &link, std::string &out) {
    for (const Site &site : kSites) {
        size_t prefix = std::strlen(site.details);
        if (link.compare(0, prefix, site.details) != 0)
            continue;
        // Exactly the prefix: no identifier to take, so the link stays as it is.
        if (link.size() <= prefix)
            break;
        size_t id = prefix + 1;
        size_t id_end = site.up_to_slash ? std::min(link.find('/', id), link.size()) : link.size();
        out.assign(site.download).append(link, id, id_end - id).append(site.tail);
        return;
    }
    out.assign(link);
}

// The elements of an item that give its members.
enum class Member { kNone, kTitle, kLink, kEnclosure, kDescription, kPubDate, kDate, kGuid };

// The member an element of `name` (its local name: any namespace) gives.
Member member(const xmlChar *local_name) {
    const char *name = reinterpret_cast<const char *>(local_name);
    auto is = [name](const char *word) { return std::strcmp(name, word) == 0; };
    switch (name[0]) {
    case 't':
        return is("title") ? Member::kTitle : Member::kNone;
    case 'l':
        return is("link") ? Member::kLink : Member::kNone;
    case 'e':
        return is("enclosure") ? Member::kEnclosure : Member::kNone;
    case 'd':
        return is("description") ? Member::kDescription
               : is("date")      ? Member::kDate
                                 : Member::kNone;
    case 'p':
        return is("pubDate") ? Member::kPubDate : Member::kNone;
    case 'g':
        return is("guid") ? Member::kGuid : Member::kNone;
    default:
        return Member::kNone;
    }
}

// The bytes of an element's text that the item's rules can use: a title or date is cut
// to kTitleBytes, a description is read for its size up to kDescriptionBytes, and a link
// or guid one byte past kLinkBytes is enough to refuse the item. One more byte than a
// cut keeps tells where a UTF-8 sequence ends.
size_t kept_bytes(Member m) {
    switch (m) {
    case Member::kLink:
    case Member::kGuid:
        return torvale::rss::kLinkBytes + 1;
    case Member::kDescription:
        return torvale::rss::kDescriptionBytes;
    default:
        return torvale::rss::kTitleBytes + 1;
    }
}

// A guid is a permalink unless its isPermaLink attribute says "false".
bool permalink(const std::string *flag) {
    return flag == nullptr || strcasecmp(flag->c_str(), "false") != 0;
}

// The six members of an item, every one a string from the start, and its guid when it
// has one ("guid" and "guidIsPermaLink" are added then). The rules are applied element
// by element in document order, however the document is read. One Item serves every
// item of a document, so that its texts are copied into memory it already holds.
class Item {
  public:
    // Whether the element's text is used: a description only while no size is known.
    bool wants(Member m) const {
        return m != Member::kNone && (m != Member::kDescription || size.empty());
    }

    // An element other than an enclosure: `read` whether it held any text, `text` that
    // text; `flag` a guid's isPermaLink attribute (null without one).
    void element(Member m, bool read, const std::string &text, const std::string *flag) {
        if (m == Member::kDescription) {
            size = torvale::rss::description_size(read ? text.substr(0, kept_bytes(m))
                                                       : std::string());
            return;
        }
        if (!read)
            return;
        switch (m) {
        case Member::kTitle:
            name = text;
            torvale::rss::cut_text(name, torvale::rss::kTitleBytes);
            break;
        case Member::kLink:
            convert_link(text, url);
            link = text;
            break;
        case Member::kPubDate:
            pub_date = text;
            torvale::rss::cut_text(pub_date, torvale::rss::kTitleBytes);
            break;
        case Member::kDate:
            dc_date = text;
            torvale::rss::cut_text(dc_date, torvale::rss::kTitleBytes);
            break;
        case Member::kGuid:
            has_guid = true;
            guid = text;
            is_permalink = permalink(flag);
            break;
        default:
            break;
        }
    }

    // An enclosure, with its attributes url and length (null when missing).
    void enclosure(const std::string *address, const std::string *length) {
        if (address != nullptr)
            convert_link(*address, url);
        if (length != nullptr)
            size = *length;
    }

    // Ready for the next item, keeping the memory of the texts.
    void clear() {
        for (std::string *text : {&name, &url, &link, &size, &pub_date, &dc_date, &guid})
            text->clear();
        has_guid = is_permalink = false;
    }

    Json::Value json() {
        // An item without a link whose guid is a permalink is found at its guid, as feed
        // readers have it.
        if (link.empty() && has_guid && is_permalink && !guid.empty()) {
            link = guid;
            if (url.empty())
                convert_link(guid, url);
        }
        static const torvale::rss::Shape kPlain{"name", "url", "link", "size", "pubDate", "dcDate"},
            kGuided{"name", "url", "link", "size", "pubDate", "dcDate", "guid", "guidIsPermaLink"};
        Json::Value values[] = {Json::Value(name), Json::Value(url),      Json::Value(link),
                                Json::Value(size), Json::Value(pub_date), Json::Value(dc_date),
                                Json::Value(),     Json::Value()};
        if (!has_guid)
            return kPlain.make(values);
        values[6] = guid;
        values[7] = is_permalink;
        return kGuided.make(values);
    }

  private:
    std::string name, url, link, size, pub_date, dc_date, guid;
    bool has_guid = false, is_permalink = false;
};

// An element of an item read from the document's tree, by the item's rules.
void read_member(TextReader &reader, const xmlNode *child, Item &item, std::string &text) {
    if (child->type != XML_ELEMENT_NODE)
        return;
    Member m = member(child->name);
    if (!item.wants(m))
        return;
    if (m == Member::kEnclosure) {
        std::string length;
        bool has_url = reader.attribute(child, "url", text);
        bool has_length = reader.attribute(child, "length", length);
        item.enclosure(has_url ? &text : nullptr, has_length ? &length : nullptr);
        return;
    }
    std::string flag;
    bool read = reader.element(child, text);
    bool has_flag = m == Member::kGuid && read && reader.attribute(child, "isPermaLink", flag);
    item.element(m, read, text, has_flag ? &flag : nullptr);
}

// What a reading keeps of a document: its channel title and at most kItemsPerDocument
// items, each within the bounds of an item; what it passed over is counted and said
// once, so that a document of millions of items costs what it keeps.
class Kept {
  public:
    bool full() const { return items_.size() >= torvale::rss::kItemsPerDocument; }
    // An item past the first kItemsPerDocument, counted and never built.
    void ignore() { ++ignored_; }
    void add(Json::Value item) {
        if (!torvale::rss::oversized(item).empty())
            ++refused_;
        else
            items_.append(std::move(item));
    }
    void title(std::string text) {
        torvale::rss::cut_text(text, torvale::rss::kTitleBytes);
        title_ = std::move(text);
    }
    // The parsed document (RssFeedParse's result: 1 with items, else -1), after the
    // lines that say what was left out.
    int result(const std::string &label, Json::Value &out) {
        if (ignored_ > 0)
            TV_LOG("%s:%d RSS file (%s): %zu items past the first %zu ignored", label.c_str(),
                   ignored_, torvale::rss::kItemsPerDocument);
        if (refused_ > 0)
            TV_LOG("%s:%d RSS file (%s): %zu items refused: a link, address or guid longer than "
                   "%zu bytes",
                   label.c_str(), refused_, torvale::rss::kLinkBytes);
        Json::Value parsed(Json::objectValue);
        parsed["title"] = title_;
        int result = -1;
        if (!items_.empty()) {
            parsed["total"] = Json::UInt(items_.size());
            parsed["items"] = std::move(items_);
            result = 1;
        }
        out.swap(parsed);
        return result;
    }

  private:
    Json::Value title_ = "";
    Json::Value items_{Json::arrayValue};
    size_t ignored_ = 0, refused_ = 0;
};

// Depths of the elements read: the root, its channels, their titles and items, and the
// items' elements.
enum { kRoot = 1, kChannel, kChannelChild, kItemChild };

// Reads a document through its tree, one element under a channel at a time: the tree
// is built by libxml2's own handlers, but only of the elements the reading uses (the
// root, its channels, their titles and items, the items' member elements), each read as
// it ends and then freed, and only of the text that is read. The tree thus holds one
// item at most, however many elements the document has.
class Pruner {
  public:
    Pruner(xmlParserCtxt *ctxt, const std::string &label) : ctxt_(ctxt), label_(label) {
        xmlSAXHandler *sax = ctxt->sax;
        start_ = sax->startElementNs;
        end_ = sax->endElementNs;
        characters_ = sax->characters;
        cdata_ = sax->cdataBlock;
        reference_ = sax->reference;
        sax->startElementNs = start;
        sax->endElementNs = end;
        sax->characters = characters;
        sax->ignorableWhitespace = characters;
        sax->cdataBlock = cdata;
        sax->reference = reference;
        sax->comment = nullptr;
        sax->processingInstruction = nullptr;
        ctxt->_private = this;
    }
    Pruner(const Pruner &) = delete;
    Pruner &operator=(const Pruner &) = delete;

    // The document read; throws what a handler could not.
    int result(Json::Value &out) {
        if (failure_ != nullptr)
            std::rethrow_exception(failure_);
        if (!rss_)
            return -1;
        if (reader_ != nullptr && reader_->over()) {
            TV_LOG("%s:%d Refused RSS file (%s): its entities expand past %d bytes", label_.c_str(),
                   static_cast<int>(kExpansionBytes));
            return -1;
        }
        return kept_.result(label_, out);
    }

  private:
    // The reading of the document itself: an entity's content is parsed in a context of
    // its own, whose tree stays libxml2's alone.
    static Pruner *of(void *context) {
        auto *ctxt = static_cast<xmlParserCtxt *>(context);
        auto *self = static_cast<Pruner *>(ctxt->_private);
        return self != nullptr && self->ctxt_ == ctxt ? self : nullptr;
    }
    static void start(void *context, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri,
                      int namespaces, const xmlChar **namespace_list, int attribute_count,
                      int defaulted, const xmlChar **attributes) {
        Pruner *self = of(context);
        if (self != nullptr &&
            !self->started(prefix != nullptr && uri == nullptr ? BAD_CAST "" : name))
            return;
        (self != nullptr ? self->start_ : xmlSAX2StartElementNs)(
            context, name, prefix, uri, namespaces, namespace_list, attribute_count, defaulted,
            attributes);
    }
    static void end(void *context, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri) {
        Pruner *self = of(context);
        if (self == nullptr) {
            xmlSAX2EndElementNs(context, name, prefix, uri);
            return;
        }
        xmlNode *node = self->skip_from_ == 0 ? self->ctxt_->node : nullptr;
        if (node != nullptr)
            self->end_(context, name, prefix, uri);
        self->ended(node);
    }
    static void characters(void *context, const xmlChar *text, int length) {
        Pruner *self = of(context);
        if (self == nullptr)
            xmlSAX2Characters(context, text, length);
        else if (self->text_wanted())
            self->characters_(context, text, length);
    }
    static void cdata(void *context, const xmlChar *text, int length) {
        Pruner *self = of(context);
        if (self == nullptr)
            xmlSAX2CDataBlock(context, text, length);
        else if (self->text_wanted())
            self->cdata_(context, text, length);
    }
    static void reference(void *context, const xmlChar *name) {
        Pruner *self = of(context);
        if (self == nullptr)
            xmlSAX2Reference(context, name);
        else if (self->text_wanted())
            self->reference_(context, name);
    }

    // Text is read from a channel's title and an item's member elements only.
    bool text_wanted() const {
        return skip_from_ == 0 && channel_ &&
               ((depth_ == kChannelChild && !in_item_) || (depth_ == kItemChild && in_item_));
    }

    // Whether the element that starts is built; one that is not is skipped whole.
    bool started(const xmlChar *name) {
        ++depth_;
        if (skip_from_ != 0)
            return false;
        bool built = true;
        if (depth_ == kRoot) {
            rss_ = xmlStrEqual(name, BAD_CAST "rss");
        } else if (depth_ == kChannel) {
            built = channel_ = rss_ && xmlStrEqual(name, BAD_CAST "channel");
        } else if (depth_ == kChannelChild) {
            bool item = xmlStrEqual(name, BAD_CAST "item");
            in_item_ = item && !kept_.full();
            ignored_item_ = item && !in_item_;
            built = in_item_ || xmlStrEqual(name, BAD_CAST "title");
            if (in_item_)
                item_.clear();
        } else {
            built = depth_ == kItemChild && in_item_ && member(name) != Member::kNone;
        }
        if (!built)
            skip_from_ = depth_;
        return built;
    }

    // An element that ends: read and freed when it was built (the root is kept).
    void ended(xmlNode *node) {
        int depth = depth_--;
        if (skip_from_ != 0) {
            if (depth == skip_from_) {
                skip_from_ = 0;
                if (depth == kChannelChild && ignored_item_)
                    kept_.ignore();
            }
            return;
        }
        if (node == nullptr || depth == kRoot)
            return;
        if (failure_ == nullptr)
            guard([&] { read(node, depth); });
        if (depth == kChannel)
            channel_ = false;
        if (depth == kChannelChild)
            in_item_ = false;
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }

    void read(const xmlNode *node, int depth) {
        if (reader_ == nullptr)
            reader_ = std::make_unique<TextReader>(ctxt_->myDoc);
        if (depth == kItemChild)
            read_member(*reader_, node, item_, text_);
        else if (depth == kChannelChild && in_item_)
            kept_.add(item_.json());
        else if (depth == kChannelChild && reader_->element(node, text_))
            kept_.title(text_);
    }

    template <typename Work> void guard(Work work) {
        try {
            work();
        } catch (...) {
            failure_ = std::current_exception();
            xmlStopParser(ctxt_);
        }
    }

    xmlParserCtxt *ctxt_;
    const std::string &label_;
    startElementNsSAX2Func start_;
    endElementNsSAX2Func end_;
    charactersSAXFunc characters_;
    cdataBlockSAXFunc cdata_;
    referenceSAXFunc reference_;
    int depth_ = 0;
    int skip_from_ = 0; // the depth of the element skipped, with all it holds
    bool rss_ = false, channel_ = false, in_item_ = false, ignored_item_ = false;
    std::unique_ptr<TextReader> reader_;
    Item item_;
    std::string text_;
    Kept kept_;
    std::exception_ptr failure_;
};

// Reads a document's channel title and items from the parser's events, building no tree:
// a tree costs libxml2 about a third of its parse. Only for documents without a DTD:
// without one the only references are the predefined ones and characters, which the
// parser hands over as text. A DTD (declared entities, defaulted attributes) stops the
// reading, and the document is read through its tree instead.
class Events {
  public:
    // Takes the parser's element and text events; the others stay libxml2's.
    Events(xmlParserCtxt *ctxt, const std::string &label) : ctxt_(ctxt), label_(label) {
        xmlSAXHandler *sax = ctxt->sax;
        sax->startElementNs = start;
        sax->endElementNs = end;
        sax->characters = characters;
        sax->cdataBlock = characters;
        sax->ignorableWhitespace = characters;
        sax->internalSubset = subset;
        sax->reference = nullptr;
        sax->comment = nullptr;
        sax->processingInstruction = nullptr;
        ctxt->_private = this;
    }
    Events(const Events &) = delete;
    Events &operator=(const Events &) = delete;

    bool saw_dtd() const { return dtd_; }

    // What the reading through the tree gives for the same document; throws what a
    // handler could not.
    int result(Json::Value &out) {
        if (failure_ != nullptr)
            std::rethrow_exception(failure_);
        if (!rss_)
            return -1;
        return kept_.result(label_, out);
    }

  private:
    static Events &of(void *context) {
        return *static_cast<Events *>(static_cast<xmlParserCtxt *>(context)->_private);
    }

    // Nothing may be thrown through libxml2: a failure stops the parse, and result()
    // throws it.
    template <typename Work> void guard(Work work) {
        if (failure_ != nullptr)
            return;
        try {
            work();
        } catch (...) {
            failure_ = std::current_exception();
            xmlStopParser(ctxt_);
        }
    }

    static void start(void *context, const xmlChar *name, const xmlChar *prefix, const xmlChar *uri,
                      int, const xmlChar **, int attribute_count, int, const xmlChar **attributes) {
        Events &self = of(context);
        // A prefix that names no namespace stays in the tree's name ("x:item"), which
        // then matches none of the names read.
        if (prefix != nullptr && uri == nullptr)
            name = BAD_CAST "";
        self.guard([&] { self.started(name, attribute_count, attributes); });
    }
    static void end(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
        Events &self = of(context);
        self.guard([&] { self.ended(); });
    }
    static void characters(void *context, const xmlChar *text, int length) {
        Events &self = of(context);
        // Only what the item's rules can use is kept of a text: a title of megabytes
        // costs its first kilobyte.
        if (self.depth_ == self.text_depth_)
            self.guard([&] {
                size_t room = self.text_limit_ - std::min(self.text_.size(), self.text_limit_);
                self.text_.append(reinterpret_cast<const char *>(text),
                                  std::min(room, static_cast<size_t>(length)));
                self.has_text_ = true;
            });
    }
    static void subset(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
        Events &self = of(context);
        self.dtd_ = true;
        xmlStopParser(self.ctxt_);
    }

    void started(const xmlChar *name, int attribute_count, const xmlChar **attributes) {
        ++depth_;
        bool title = false;
        if (depth_ == kRoot) {
            rss_ = xmlStrEqual(name, BAD_CAST "rss");
        } else if (depth_ == kChannel) {
            channel_ = rss_ && xmlStrEqual(name, BAD_CAST "channel");
        } else if (depth_ == kChannelChild && channel_) {
            bool item = xmlStrEqual(name, BAD_CAST "item");
            in_item_ = item && !kept_.full();
            ignored_item_ = item && !in_item_;
            title = !item && xmlStrEqual(name, BAD_CAST "title");
            text_limit_ = torvale::rss::kTitleBytes + 1;
            if (in_item_)
                item_.clear();
        } else if (depth_ == kItemChild && in_item_) {
            member_ = member(name);
            if (!item_.wants(member_)) {
                member_ = Member::kNone;
            } else if (member_ == Member::kEnclosure) {
                bool has_url = attribute(attribute_count, attributes, "url", text_);
                bool has_length = attribute(attribute_count, attributes, "length", length_);
                item_.enclosure(has_url ? &text_ : nullptr, has_length ? &length_ : nullptr);
                member_ = Member::kNone;
            } else if (member_ == Member::kGuid) {
                has_flag_ = attribute(attribute_count, attributes, "isPermaLink", flag_);
            }
            title = member_ != Member::kNone;
            text_limit_ = kept_bytes(member_);
        }
        if (title) { // this element's own text is read
            text_depth_ = depth_;
            text_.clear();
            has_text_ = false;
        }
    }

    void ended() {
        if (depth_ == text_depth_) {
            text_depth_ = 0;
            if (depth_ == kItemChild)
                item_.element(member_, has_text_, text_,
                              member_ == Member::kGuid && has_flag_ ? &flag_ : nullptr);
            else if (has_text_)
                kept_.title(text_);
        } else if (depth_ == kChannelChild && in_item_) {
            kept_.add(item_.json());
            in_item_ = false;
        } else if (depth_ == kChannelChild && ignored_item_) {
            kept_.ignore();
            ignored_item_ = false;
        } else if (depth_ == kChannel) {
            channel_ = false;
        }
        --depth_;
    }

    // The first attribute of the local name `name`, as libxml2 builds it into a tree:
    // without a DTD the only reference left in a value is "&#38;", an ampersand.
    static bool attribute(int count, const xmlChar **attributes, const char *name,
                          std::string &value) {
        value.clear();
        for (int i = 0; i < count; ++i, attributes += 5) {
            bool qualified = attributes[1] != nullptr && attributes[2] == nullptr; // as above
            if (qualified || !xmlStrEqual(attributes[0], BAD_CAST name))
                continue;
            const char *from = reinterpret_cast<const char *>(attributes[3]);
            const char *to = reinterpret_cast<const char *>(attributes[4]);
            for (const char *p = from; p < to; ++p) {
                value.push_back(*p);
                if (*p == '&' && to - p >= 5 && std::memcmp(p, "&#38;", 5) == 0)
                    p += 4;
            }
            return true;
        }
        return false;
    }

    xmlParserCtxt *ctxt_;
    const std::string &label_;
    int depth_ = 0;
    bool rss_ = false, channel_ = false, in_item_ = false, ignored_item_ = false, dtd_ = false;
    size_t text_limit_ = 0; // the bytes kept of the text read
    int text_depth_ = -1;   // the depth of the element whose text is read
    std::string text_;
    bool has_text_ = false;
    Member member_ = Member::kNone;
    std::string flag_, length_;
    bool has_flag_ = false;
    Item item_;
    Kept kept_;
    std::exception_ptr failure_;
};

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

// A document's bytes: a file, or a fetched answer held in memory.
class Input {
  public:
    static Input file(const std::string &path) { return Input(&path, nullptr); }
    static Input text(const std::string &text) { return Input(nullptr, &text); }

    // A new parser of the bytes with the parse options set; null when the bytes cannot
    // be read (the reason is libxml2's last error).
    xmlParserCtxt *context() const {
        if (path_ != nullptr)
            return xmlCreateURLParserCtxt(path_->c_str(), kParseOptions);
        const std::string &bytes = repaired_.empty() ? *text_ : repaired_;
        int size = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
        xmlParserCtxt *ctxt = xmlCreateMemoryParserCtxt(bytes.data(), size);
        if (ctxt != nullptr)
            xmlCtxtUseOptions(ctxt, kParseOptions);
        return ctxt;
    }

    // Sets to UTF-8 an encoding of the XML declaration that libxml2 does not support: a
    // file in place with the package's sed, a text in a copy.
    void repair() {
        if (path_ != nullptr) {
            char expression[1024];
            std::snprintf(expression, sizeof expression, "%s", kEncodingRepair);
            NLIBCExec(kSed, "-i", expression, path_->c_str(), nullptr);
        } else {
            repaired_ = utf8_declared(*text_);
        }
    }

  private:
    Input(const std::string *path, const std::string *text) : path_(path), text_(text) {}
    const std::string *path_;
    const std::string *text_;
    std::string repaired_;
};

struct ContextFree {
    void operator()(xmlParserCtxt *ctxt) const noexcept {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
        xmlFreeParserCtxt(ctxt);
    }
};
using Context = std::unique_ptr<xmlParserCtxt, ContextFree>;

// How a document is read: from the parser's events, or through its tree (what a
// document with a DTD takes).
enum class Reading { kEvents, kTree };

// The document's channel title and items, repairing once an encoding declaration that
// libxml2 does not support; `label` names it in the lines.
int read_feed(Input &input, const std::string &label, Json::Value &out, Reading reading) {
    bool repaired = false;
    for (;;) {
        xmlResetLastError();
        Context ctxt(input.context());
        std::unique_ptr<Events> events;
        std::unique_ptr<Pruner> pruner;
        if (ctxt != nullptr) {
            if (reading == Reading::kEvents)
                events = std::make_unique<Events>(ctxt.get(), label);
            else
                pruner = std::make_unique<Pruner>(ctxt.get(), label);
            xmlParseDocument(ctxt.get());
            if (events != nullptr && events->saw_dtd()) {
                reading = Reading::kTree;
                continue;
            }
            if (ctxt->wellFormed)
                return events != nullptr ? events->result(out) : pruner->result(out);
        }
        const xmlError *error = xmlGetLastError();
        if (!repaired && error != nullptr && error->code == kUnsupportedEncoding) {
            input.repair();
            repaired = true;
            continue;
        }
        TV_LOG("%s:%d Failed to parse RSS file (%s). code=%d, %s", label.c_str(),
               error != nullptr ? error->code : 0,
               error != nullptr && error->message != nullptr ? error->message : "");
        return -1;
    }
}

int parse(const std::string &path, Json::Value &out) {
    Unlink remove{path};
    Input input = Input::file(path);
    return read_feed(input, path, out, Reading::kEvents);
}

// The shared directory, opened. It is made (sticky) when missing; an existing one is
// used only when it is a real directory of the caller's: a link, or a directory of
// another user, could hand the fetched file to whoever controls it. One of the caller's
// that others may write is made sticky first, so that nobody else can remove or replace
// the caller's files in it.
enum class Shared { kUsable, kNotOurs, kFailed };

Shared shared_dir(const std::string &dir, Fd &fd, std::string &why) {
    if (mkdir(dir.c_str(), 0777) == 0) {
        if (chmod(dir.c_str(), 01777) != 0) {
            TV_LOG("%s:%d Failed to mkdir [%s] %m", dir.c_str());
            return Shared::kFailed;
        }
    } else if (errno != EEXIST) {
        TV_LOG("%s:%d Failed to mkdir [%s] %m", dir.c_str());
        return Shared::kFailed;
    }
    fd.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            why = "not a directory (a link or a file)";
            return Shared::kNotOurs;
        }
        TV_LOG("%s:%d Failed to stat [%s] %m", dir.c_str());
        return Shared::kFailed;
    }
    if (st.st_uid != geteuid()) {
        why = "owned by uid " + std::to_string(st.st_uid) + ", not by this process (uid " +
              std::to_string(geteuid()) + ")";
        return Shared::kNotOurs;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0 &&
        fchmod(fd.fd, (st.st_mode & 07777) | S_ISVTX) != 0) {
        TV_LOG("%s:%d Refused [%s]: writable by others and cannot be made sticky %m", dir.c_str());
        return Shared::kFailed;
    }
    return Shared::kUsable;
}

// A directory of this process's own beside the shared one, for when somebody else holds
// the shared name: made once (mode 0700, by mkdtemp) and removed when the process ends
// if it is empty then.
class PrivateDir {
  public:
    ~PrivateDir() {
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    // The directory beside `shared`, opened; made again when it has gone (a cleaner of
    // /tmp).
    bool open(const std::string &shared, const std::string &why, Fd &fd) {
        if (shared != shared_) {
            shared_ = shared;
            path_.clear();
            told_ = false;
        }
        if (!path_.empty()) {
            fd.fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd.fd >= 0)
                return true;
        }
        std::string made = shared + ".XXXXXX";
        if (mkdtemp(made.data()) == nullptr) {
            TV_LOG("%s:%d Refused [%s]: %s, and no private directory could be made %m",
                   shared.c_str(), why.c_str());
            return false;
        }
        path_ = made;
        if (!told_) {
            // Once a process, and for syslog only: the fetches go on as usual.
            torvale::LogCapture syslog_only;
            TV_LOG("%s:%d [%s] is not usable: %s; the fetched files go to [%s]", shared.c_str(),
                   why.c_str(), path_.c_str());
            told_ = true;
        }
        fd.fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd.fd >= 0;
    }
    const std::string &path() const { return path_; }

  private:
    std::string shared_, path_;
    bool told_ = false;
};

// The directory the fetched files go to, opened: the shared one when it is the
// caller's own, else the caller's private one.
bool temp_dir(std::string &dir, Fd &fd) {
    dir = torvale::paths::under_root(torvale::paths::kRssTempDir);
    std::string why;
    Shared shared = shared_dir(dir, fd, why);
    if (shared != Shared::kNotOurs)
        return shared == Shared::kUsable;
    fd.reset();
    static PrivateDir own;
    if (!own.open(dir, why, fd))
        return false;
    dir = own.path();
    return true;
}

// A new file of this process in the directory, created here exclusively and never
// through a link, and open for writing. The directory is the caller's and sticky (or
// closed to others), so nobody else can replace the file. The name is the usual one,
// with a suffix only when this process already used it within the second.
bool create_temp(const std::string &dir, int dir_fd, std::string &path, Fd &file) {
    char base[kTempNameBytes];
    std::snprintf(base, sizeof base, kTempName, "", static_cast<int>(getpid()),
                  static_cast<long>(std::time(nullptr)));
    for (int clash = 0; clash < kClashTries; ++clash) {
        std::string name = (clash == 0 ? base : std::string(base) + "." + std::to_string(clash));
        name.erase(0, 1); // the "/" of the empty directory
        file.fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600);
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

// The address fetched as every feed is (one policy, one fetcher), into `file`.
bool fetch_into(const char *url, int file) {
    torvale::rss::FetchSettings settings = torvale::rss::fetch_settings();
    torvale::rss::FetchLimits limits;
    limits.jobs = 1;
    // As the single fetch always was: 5 s to connect, 5 s without a byte, then the
    // deadline of the whole answer.
    limits.connect_seconds = kSingleIdleSeconds;
    limits.idle_seconds = kSingleIdleSeconds;
    limits.total_seconds = settings.seconds;
    limits.max_bytes = settings.max_bytes;
    torvale::rss::FetchResult result;
    torvale::rss::fetch_all(
        {torvale::rss::FetchRequest{0, url, "", ""}}, limits,
        [](const torvale::rss::FetchRequest &) { return true; },
        [&](torvale::rss::FetchResult &r) { result = std::move(r); }, {});
    std::string shown = torvale::platform::masked_address(url);
    if (!result.error.empty()) {
        TV_LOG("%s:%d Fetch of [%s] failed: %s", shown.c_str(), result.error.c_str());
        return false;
    }
    if (!torvale::platform::write_all(file, result.body)) {
        TV_LOG("%s:%d Failed to write the answer of [%s] %m", shown.c_str());
        return false;
    }
    return true;
}

int download(const char *url, std::string &path) {
    if (!torvale::rss::feed_address(url)) {
        TV_LOG("%s:%d Refused feed address [%s]: not http:// or https:// with a host",
               torvale::platform::masked_address(url).c_str());
        return -1;
    }
    std::string dir, name;
    Fd dir_fd, file;
    if (!temp_dir(dir, dir_fd) || !create_temp(dir, dir_fd.fd, name, file))
        return -1;
    if (!fetch_into(url, file.fd)) {
        unlink(name.c_str());
        return -1;
    }
    path = name;
    return 0;
}

} // namespace

namespace torvale::rss {

FetchSettings fetch_settings() {
    return {static_cast<int>(package_setting(kFetchSecondsKey, kFetchSeconds, kMaxSeconds)),
            package_setting(kFetchBytesKey, kFetchBytes, kMaxBytes)};
}

int parse_text(const std::string &text, const std::string &label, Json::Value &doc, bool tree) {
    Input input = Input::text(text);
    return read_feed(input, label, doc, tree ? Reading::kTree : Reading::kEvents);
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
    return real_size(number, unit);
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
    return torvale::guarded(TV_SITE, std::string(), [&] {
        std::string out;
        convert_link(link, out);
        return out;
    });
}
