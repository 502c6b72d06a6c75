/*
 * Gates libcurl transfers by the address each connection is about to reach.
 * TransferPolicy::install sets protocol, redirect and TLS options on an easy handle and registers
 * open_socket as the socket callback, with the TransferPolicy itself as its data, so libcurl calls
 * back into it for every socket it opens. For a connection socket, open_socket takes the host from
 * the handle's effective URL and asks AddressPolicy::refusal. It then either records the reason
 * and returns CURL_SOCKET_BAD, or opens the socket. refusal classifies the resolved address by
 * prefix and, for kinds not let through by default, looks for the host or address, with or without
 * the port, in the allow list that from_settings reads from the package settings.
 */
#include "rss/fetch_policy.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>

#include "platform/log.h"
#include "torvale/utils.h"

namespace {

constexpr char kLogUnit[] = "fetch_policy";
// Each setting value is read into a buffer of this many bytes.
constexpr size_t kSettingBytes = 4096;

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes host byte order. A prefix of 0 bits would shift by 32, which is undefined for a 32-bit
// value, so it gets an all-zero mask instead. For bits 12 the mask is 0xfff00000, and 0xac140101
// masks to 0xac100000, inside 172.16/12.
bool in_v4(uint32_t a, uint32_t net, int bits) {
    uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (a & mask) == (net & mask);
}

// The tested prefixes do not overlap, so the first match is the only match; 100.64/10 is grouped
// with the private blocks.
torvale::fetch::AddressKind classify_v4(uint32_t a) {
    using torvale::fetch::AddressKind;
    if (in_v4(a, 0x00000000, 8))
        return AddressKind::kUnspecified; // "this network", 0.0.0.0 among it
    if (in_v4(a, 0x7f000000, 8))
        return AddressKind::kLoopback;
    if (in_v4(a, 0xa9fe0000, 16))
        return AddressKind::kLinkLocal;
    if (in_v4(a, 0xe0000000, 4))
        return AddressKind::kMulticast;
    if (in_v4(a, 0xf0000000, 4))
        return AddressKind::kReserved; // the broadcast address among it
    if (in_v4(a, 0x0a000000, 8) || in_v4(a, 0xac100000, 12) || in_v4(a, 0xc0a80000, 16) ||
        in_v4(a, 0x64400000, 10))
        return AddressKind::kPrivate;
    return AddressKind::kPublic;
}

torvale::fetch::AddressKind classify_v6(const in6_addr &a) {
    using torvale::fetch::AddressKind;
    const uint8_t *b = a.s6_addr;
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its last four bytes under the IPv4
    // rules, so a mapped loopback address counts as loopback, not public.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) |
                      uint32_t{b[15]};
        return classify_v4(v4);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&a))
        return AddressKind::kUnspecified;
    if (IN6_IS_ADDR_LOOPBACK(&a))
        return AddressKind::kLoopback;
    // fe80::/10: first byte 0xfe and the top two bits of the second byte are 10.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return AddressKind::kLinkLocal;
    if (b[0] == 0xff)
        return AddressKind::kMulticast;
    // fc00::/7 (first byte 0xfc or 0xfd) and fec0::/10 (0xfe, top bits 11) count as private, so
    // block_private decides them.
    if ((b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0))
        return AddressKind::kPrivate;
    return AddressKind::kPublic;
}

// The address as text and its port.
std::pair<std::string, int> address_text(const sockaddr *addr) {
    // Any family but IPv4 and IPv6 yields empty text and port 0; ports are converted from network
    // order.
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return {text, ntohs(in->sin_port)};
    }
    if (addr->sa_family == AF_INET6) {
        const auto *in = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        return {text, ntohs(in->sin6_port)};
    }
    return {"", 0};
}

// The host part of the address a transfer is on now ("" when none can be read).
std::string current_host(CURL *easy) {
    // CURLINFO_EFFECTIVE_URL follows redirects, so the host is that of the hop being connected,
    // not of the first request.
    char *url = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK ||
        url == nullptr)
        return "";
    return torvale::fetch::url_host(url);
}

} // namespace

namespace torvale::fetch {

// A null handle from curl_url or any parse failure leaves host empty, and part and the handle are
// released in every case. Lower-casing and dropping trailing dots let a name written in upper case
// or with a final dot match the lower-cased allow-list entries.
std::string url_host(const std::string &url) {
    std::string host;
    CURLU *u = curl_url();
    char *part = nullptr;
    if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK)
        host = part;
    curl_free(part);
    curl_url_cleanup(u);
    host = lower(host);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    return host;
}

// Families other than IPv4 and IPv6 count as reserved, which refusal turns away unless allowed;
// the IPv4 address is put into host order for classify_v4.
AddressKind classify(const sockaddr *addr) {
    if (addr->sa_family == AF_INET)
        return classify_v4(ntohl(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr));
    if (addr->sa_family == AF_INET6)
        return classify_v6(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
    return AddressKind::kReserved;
}

// kReserved, and any value outside the listed cases, reaches the final return.
const char *kind_words(AddressKind kind) {
    switch (kind) {
    case AddressKind::kPublic:
        return "public";
    case AddressKind::kPrivate:
        return "private";
    case AddressKind::kLoopback:
        return "loopback";
    case AddressKind::kLinkLocal:
        return "link-local";
    case AddressKind::kMulticast:
        return "multicast";
    case AddressKind::kUnspecified:
        return "unspecified";
    case AddressKind::kReserved:
        break;
    }
    return "reserved";
}

// The allow list is split at whitespace and lower-cased. block_private is set only by the exact
// text "1", so "true" or "yes" leave private addresses allowed.
AddressPolicy AddressPolicy::from_settings() {
    AddressPolicy policy;
    char value[kSettingBytes];
    SettingsGetKeyValue(kAllowHostsKey, "", value, sizeof value);
    std::istringstream words(value);
    for (std::string word; words >> word;)
        policy.allow_hosts.push_back(lower(word));
    SettingsGetKeyValue(kBlockPrivateKey, "", value, sizeof value);
    policy.block_private = std::strcmp(value, "1") == 0;
    return policy;
}

// Public addresses always pass, and private ones pass unless block_private. Every other case is
// looked up in allow_hosts under several spellings. For host "nas" on port 80 these are "nas",
// "nas:80", the address text and the address text with ":80". For host "[::1]" on port 8080 they
// are "::1", "[::1]" and "[::1]:8080", once for the host and once for the address.
std::string AddressPolicy::refusal(const std::string &host, const sockaddr *addr) const {
    AddressKind kind = classify(addr);
    if (kind == AddressKind::kPublic || (kind == AddressKind::kPrivate && !block_private))
        return "";
    auto [ip, port] = address_text(addr);
    std::string bare = host;
    // Brackets of an IPv6 literal are removed so the host and the inet_ntop text are spelled
    // alike; a size of 2 or less is left alone.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    std::string p = ":" + std::to_string(port);
    bool v6 = addr->sa_family == AF_INET6;
    std::vector<std::string> names;
    for (const std::string &name : {bare, ip}) {
        if (name.empty())
            continue;
        names.push_back(name);
        // A colon-bearing IPv6 text gets no bare "name:port" form, since the port could not be
        // told from the address; it is matched bracketed instead.
        if (v6 && name.find(':') != std::string::npos) {
            names.push_back("[" + name + "]");
            names.push_back("[" + name + "]" + p);
        } else {
            names.push_back(name + p);
        }
    }
    // Matching is exact string equality, so an entry must be spelled the way url_host or inet_ntop
    // writes it.
    for (const std::string &allowed : allow_hosts)
        for (const std::string &name : names)
            if (allowed == name)
                return "";
    return std::string("a ") + kind_words(kind) + " address";
}

bool TransferPolicy::install(CURL *easy) {
    // easy_ lets open_socket read the handle's current URL; refused_ starts empty for this
    // transfer.
    easy_ = easy;
    refused_.clear();
    bool ok = true;
    // Every option is still attempted after one fails; ok simply stays false from then on.
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 0L));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TransferPolicy::open_socket));
    set(curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this));
    return ok;
}

curl_socket_t TransferPolicy::open_socket(void *self, curlsocktype purpose,
                                          curl_sockaddr *address) {
    auto *policy = static_cast<TransferPolicy *>(self);
    // Only connection sockets are checked; sockets for other purposes are opened as asked.
    if (purpose == CURLSOCKTYPE_IPCXN) {
        std::string host = current_host(policy->easy_);
        std::string why = policy->policy_.refusal(host, &address->addr);
        if (!why.empty()) {
            auto [ip, port] = address_text(&address->addr);
            // refused_ is cleared only by install, so it keeps this reason even if libcurl goes on
            // to reach another address.
            policy->refused_ = why;
            // For syslog only: the person who gave the address reads kNotFetched.
            LogCapture syslog_only;
            TV_LOG("%s:%d Refused a connection to [%s] port %d for host [%s]: %s", ip.c_str(), port,
                   host.c_str(), why.c_str());
            // CURL_SOCKET_BAD makes libcurl fail this connection attempt instead of connecting.
            return CURL_SOCKET_BAD;
        }
    }
    // SOCK_CLOEXEC keeps the socket from being inherited by programs this process executes.
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace torvale::fetch
