// A bencode reader that only checks the form of a document.
#include "web/bencode.h"

#include <cctype>
#include <string_view>

namespace torvale::web {

namespace {

constexpr int kMaxDepth = 64;

// Reads one value at `at`, leaving `at` after it; false when there is none well formed.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    bool value(int depth);
    // The string at `at` (its length prefix and bytes); false when there is none.
    bool string(std::string_view &out);
    bool at_end() const { return at_ == text_.size(); }
    bool too_deep = false;
    // Set when the top-level dictionary had a dictionary under "info".
    bool has_info = false;

  private:
    bool integer();
    bool list(int depth);
    bool dictionary(int depth);
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    std::string_view text_;
    size_t at_ = 0;
};

bool digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool Reader::string(std::string_view &out) {
    size_t start = at_;
    size_t length = 0;
    while (digit(peek())) {
        // A length past the input is refused before it can overflow.
        if (length > text_.size())
            return false;
        length = length * 10 + static_cast<size_t>(peek() - '0');
        ++at_;
    }
    if (at_ == start || (text_[start] == '0' && at_ - start > 1) || peek() != ':')
        return false;
    ++at_;
    if (length > text_.size() - at_)
        return false;
    out = text_.substr(at_, length);
    at_ += length;
    return true;
}

// "i" [-] digits "e", without leading zeros or "-0".
bool Reader::integer() {
    ++at_;
    if (peek() == '-')
        ++at_;
    size_t start = at_;
    while (digit(peek()))
        ++at_;
    size_t count = at_ - start;
    if (count == 0 || (text_[start] == '0' && (count > 1 || text_[start - 1] == '-')))
        return false;
    if (peek() != 'e')
        return false;
    ++at_;
    return true;
}

bool Reader::list(int depth) {
    ++at_;
    while (peek() != 'e')
        if (!value(depth + 1))
            return false;
    ++at_;
    return true;
}

bool Reader::dictionary(int depth) {
    ++at_;
    while (peek() != 'e') {
        std::string_view key;
        if (!string(key))
            return false;
        bool info = depth == 0 && key == "info" && peek() == 'd';
        if (!value(depth + 1))
            return false;
        has_info = has_info || info;
    }
    ++at_;
    return true;
}

bool Reader::value(int depth) {
    if (depth >= kMaxDepth) {
        too_deep = true;
        return false;
    }
    std::string_view ignored;
    switch (peek()) {
    case 'i':
        return integer();
    case 'l':
        return list(depth);
    case 'd':
        return dictionary(depth);
    default:
        return string(ignored);
    }
}

} // namespace

std::string torrent_refusal(const std::string &bytes) {
    if (bytes.empty() || bytes[0] != 'd')
        return "the torrent is not a bencoded dictionary";
    Reader reader(bytes);
    if (!reader.value(0))
        return reader.too_deep ? "the torrent nests too deep" : "the torrent is not bencoded";
    if (!reader.at_end())
        return "the torrent has bytes after its end";
    if (!reader.has_info)
        return "the torrent has no \"info\" dictionary";
    return "";
}

} // namespace torvale::web
