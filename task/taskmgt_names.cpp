// The names of new tasks, taken from their links and paths.
#include <algorithm>
#include <cstring>
#include <string>

#include "task/taskmgt.h"

namespace {

constexpr char kDnParam[] = "&dn=";
constexpr char kEmptyDnParam[] = "&dn=&";
constexpr char kInfoHash[] = "urn:btih:";

} // namespace

namespace torvale::task {

// "dir/file" gives "file". "dir/" gives the whole "dir/", because nothing follows the slash. Text
// without any '/' comes back as it is.
const char *base_name(const char *text) noexcept {
    const char *slash = std::strrchr(text, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : text;
}

std::string magnet_name(const std::string &link) {
    size_t start = std::string::npos;
    size_t dn = link.find(kDnParam);
    size_t hash = link.find(kInfoHash);
    // If "&dn=&" appears anywhere, dn counts as empty and the info hash is used instead. For
    // example, "magnet:?xt=urn:btih:AB&dn=foo&tr=x" gives "foo", while a trailing dn with no '&'
    // after it returns the whole link.
    if (dn != std::string::npos && link.find(kEmptyDnParam) == std::string::npos)
        start = dn + sizeof kDnParam - 1;
    else if (hash != std::string::npos)
        start = hash + sizeof kInfoHash - 1;
    size_t end = start != std::string::npos ? link.find('&', start) : std::string::npos;
    if (end == std::string::npos)
        return link;
    return link.substr(start, end - start);
}

std::string clean_name(std::string name) {
    for (char &c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '_';
    // The replacement keeps the length, with at least one character: ".." becomes "__" and an
    // empty name becomes "_".
    if (name.empty() || name == "." || name == "..")
        name.replace(0, name.size(), std::max<size_t>(name.size(), 1), '_');
    return name;
}

} // namespace torvale::task
