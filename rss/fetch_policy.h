// Where and how the library's libcurl transfers may go: one policy for every fetch of an
// address a user gave (the feeds today, the download daemon's transfers next).
//
// Every transfer speaks http or https only, on every hop; follows at most 5 redirects;
// verifies TLS; refuses HTTP/0.9; and each connection, redirects included, is checked on
// the address it is about to connect to, after name resolution. Loopback, link-local,
// multicast, unspecified and reserved addresses (IPv4, IPv6, IPv4-mapped IPv6) are
// refused unless the operator allows the host in the package setting
// download_fetch_allow_hosts; private and unique-local addresses are allowed unless
// download_fetch_block_private is "1".
#pragma once

#include <curl/curl.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace torvale::fetch {

inline constexpr char kAllowHostsKey[] = "download_fetch_allow_hosts";
inline constexpr char kBlockPrivateKey[] = "download_fetch_block_private";
// What a person is told about an address that was refused or did not answer; the
// precise reason goes to syslog only, so that the text says nothing about the host.
inline constexpr char kNotFetched[] = "could not be fetched";
inline constexpr long kMaxRedirects = 5;

enum class AddressKind {
    kPublic,
    kPrivate, // 10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7, fec0::/10
    kLoopback,
    kLinkLocal,
    kMulticast,
    kUnspecified,
    kReserved, // 240/4 and the broadcast address; any family but IPv4 and IPv6
};

// The host of an address in lower case, without a trailing dot ("[::1]" for an IPv6
// literal); "" when the address has none.
std::string url_host(const std::string &url);

// The kind of `addr` (an IPv4-mapped IPv6 address counts as its IPv4 address).
AddressKind classify(const sockaddr *addr);

// The words for a kind in log lines ("loopback", ...).
const char *kind_words(AddressKind kind);

struct AddressPolicy {
    // Lower case, each "host" or "host:port" ("[v6]:port" for an IPv6 literal).
    std::vector<std::string> allow_hosts;
    bool block_private = false;

    // The policy the package settings file holds now.
    static AddressPolicy from_settings();

    // "" when a connection to `addr` for `host` (the address's host name as the request
    // names it, "" when not known) is allowed; else why it is refused. An allowed host
    // matches by its name or by the address, each alone or with the port.
    std::string refusal(const std::string &host, const sockaddr *addr) const;
};

// The policy installed on one easy handle. It must outlive the handle's transfer, and
// is not shared between handles.
class TransferPolicy {
  public:
    explicit TransferPolicy(AddressPolicy policy) : policy_(std::move(policy)) {}
    TransferPolicy(const TransferPolicy &) = delete;
    TransferPolicy &operator=(const TransferPolicy &) = delete;

    // Sets the protocol, redirect, TLS and HTTP/0.9 options and the connect-time check
    // on `easy`. False when this libcurl refuses one of them: the handle must not be
    // used then.
    bool install(CURL *easy);

    // Why the last connection was refused ("" when none was).
    const std::string &refused() const { return refused_; }

  private:
    static curl_socket_t open_socket(void *self, curlsocktype purpose, curl_sockaddr *address);
    AddressPolicy policy_;
    CURL *easy_ = nullptr;
    std::string refused_;
};

} // namespace torvale::fetch
