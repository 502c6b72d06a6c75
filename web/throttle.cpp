// The login slow-down and the networks it counts.
#include "web/throttle.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <optional>

namespace torvale::web {

namespace {

// Failures are forgotten an hour after they happen, and no wait is longer than 300 s.
constexpr auto kMemory = std::chrono::hours(1);
constexpr long kLongestWait = 300;
// Failures kept per key: past this many the wait is the longest anyway.
constexpr size_t kKept = 16;
// Keys kept per map: more (a flood of names or networks) evicts the stalest.
constexpr size_t kMaxKeys = 65536;

// An IPv4 address fills the first 4 bytes and leaves the other 12 zero, so two parsed addresses
// compare equal on all 16 bytes.
struct Parsed {
    bool v6 = false;
    unsigned char bytes[16] = {};
};

std::optional<Parsed> parse_address(const std::string &text) {
    Parsed p;
    if (inet_pton(AF_INET, text.c_str(), p.bytes) == 1)
        return p;
    if (inet_pton(AF_INET6, text.c_str(), p.bytes) != 1)
        return std::nullopt;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes, mapped, sizeof mapped) == 0) {
        std::memmove(p.bytes, p.bytes + 12, 4);
        std::memset(p.bytes + 4, 0, 12);
        return p;
    }
    p.v6 = true;
    return p;
}

bool same_address(const Parsed &a, const Parsed &b) {
    return a.v6 == b.v6 && std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

std::string trim(const std::string &s) {
    size_t begin = s.find_first_not_of(" \t"), end = s.find_last_not_of(" \t");
    // A text made only of spaces and tabs becomes "".
    return begin == std::string::npos ? "" : s.substr(begin, end - begin + 1);
}

// An entry of X-Forwarded-For without the port a proxy may add ("192.0.2.1:5678",
// "[2001:db8::1]:443", "[2001:db8::1]"); a bare IPv6 address keeps its colons. "" when a
// port is there but is not one.
std::string without_port(const std::string &entry) {
    // A bracketed entry may end in ":port"; an entry with exactly one colon is host:port; one with
    // no colon, or with several (bare IPv6), is returned as it is.
    size_t colon = std::string::npos;
    std::string host = entry;
    if (!entry.empty() && entry.front() == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos)
            return "";
        host = entry.substr(1, close - 1);
        if (close + 1 == entry.size())
            return host;
        if (entry[close + 1] != ':')
            return "";
        colon = close + 1;
    } else if (entry.find(':') != std::string::npos && entry.find(':') == entry.rfind(':')) {
        colon = entry.find(':');
        host = entry.substr(0, colon);
    } else {
        return entry;
    }
    std::string port = entry.substr(colon + 1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  port.find_first_not_of("0123456789") == std::string::npos;
    // The port must be 1 to 5 digits and at most 65535, so "99999" yields ""; five digits cannot
    // overflow stol.
    return digits && std::stol(port) <= 65535 ? host : "";
}

} // namespace

std::string network_of(const std::string &address) {
    std::optional<Parsed> p = parse_address(address);
    // The cut bounds the key size when the text is no address.
    if (!p)
        return address.substr(0, 64);
    const unsigned char *b = p->bytes;
    if (!p->v6) {
        // Every address in 127/8 counts as one network.
        if (b[0] == 127)
            return "loopback";
        char text[32];
        std::snprintf(text, sizeof text, "%u.%u.%u.0/24", b[0], b[1], b[2]);
        return text;
    }
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, one, 16) == 0)
        return "loopback";
    // Only the first 8 bytes are kept: 2001:db8:1:2:aa::1 becomes 2001:db8:1:2::/64.
    unsigned char prefix[16] = {};
    std::memcpy(prefix, b, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, prefix, text, sizeof text);
    return std::string(text) + "/64";
}

bool is_address(const std::string &text) {
    return parse_address(text).has_value();
}

std::string client_address(const std::string &peer, const std::string &forwarded_for,
                           const std::string &trusted_proxy) {
    std::optional<Parsed> from = parse_address(peer), proxy = parse_address(trusted_proxy);
    // An empty or unparsable `trusted_proxy` never matches, so the peer is returned.
    if (!from || !proxy || !same_address(*from, *proxy))
        return peer;
    // The proxy appends the address it was reached from: the last entry is the one it
    // vouches for, whatever the client wrote before it.
    size_t comma = forwarded_for.rfind(',');
    std::string last = without_port(
        trim(comma == std::string::npos ? forwarded_for : forwarded_for.substr(comma + 1)));
    return parse_address(last) ? last : peer;
}

long Throttle::account_delay(size_t failures) {
    if (failures == 0)
        return 0;
    // Each failure doubles the wait: 5 failures wait 16 s; 10 would be 512, capped at 300. Above
    // 10 the cap is returned directly, so the shift cannot overflow.
    return failures > 10 ? kLongestWait : std::min(1L << (failures - 1), kLongestWait);
}

long Throttle::network_delay(size_t failures) {
    // The first kNetworkFree (4) failures cost nothing; the fifth waits account_delay(1) = 1 s.
    return failures <= kNetworkFree ? 0 : account_delay(failures - kNetworkFree);
}

void Throttle::forget_old(Failures &f, Clock::time_point now) {
    // The oldest failure is at the front, so the loop stops at the first one younger than an hour.
    while (!f.empty() && now - f.front() >= kMemory)
        f.pop_front();
}

long Throttle::wait_of(const Failures &f, long delay, Clock::time_point now) {
    if (f.empty() || delay == 0)
        return 0;
    // The wait runs from the latest failure.
    auto until = f.back() + std::chrono::seconds(delay);
    if (until <= now)
        return 0;
    // Rounded up: a client told to wait 0 s would come back too early.
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(until - now).count());
}

Throttle::Failures &Throttle::entry(std::map<std::string, Failures> &m, const std::string &key,
                                    Clock::time_point now) {
    // Only a new key on a full map evicts. Expired entries go first; if the map is still full, the
    // key whose latest failure is oldest goes. Each remaining entry is non-empty, so back() is
    // valid.
    if (m.size() >= kMaxKeys && m.find(key) == m.end()) {
        for (auto it = m.begin(); it != m.end();) {
            forget_old(it->second, now);
            it = it->second.empty() ? m.erase(it) : std::next(it);
        }
        if (m.size() >= kMaxKeys)
            m.erase(std::min_element(m.begin(), m.end(), [](const auto &a, const auto &b) {
                return a.second.back() < b.second.back();
            }));
    }
    Failures &f = m[key];
    forget_old(f, now);
    return f;
}

Throttle::Attempt Throttle::reserve(const std::string &account, const std::string &address,
                                    Clock::time_point now) {
    Attempt a{0, account.substr(0, 256), network_of(address), now};
    std::lock_guard<std::mutex> hold(mutex_);
    Failures &net = entry(networks_, a.network, now);
    Failures &acct = entry(accounts_, a.account, now);
    // The account's wait applies only while this network has failures of its own in the hour.
    long wait = wait_of(net, network_delay(net.size()), now);
    if (!net.empty())
        wait = std::max(wait, wait_of(acct, account_delay(acct.size()), now));
    // A refused attempt records nothing, so waiting does not lengthen the penalty.
    if (wait > 0) {
        a.wait = wait;
        return a;
    }
    // The attempt counts as a failure at once; past kKept entries the oldest is dropped, since the
    // wait is already the longest.
    for (Failures *f : {&net, &acct}) {
        f->push_back(now);
        if (f->size() > kKept)
            f->pop_front();
    }
    return a;
}

void Throttle::succeeded(const Attempt &attempt) {
    if (attempt.wait != 0)
        return;
    std::lock_guard<std::mutex> hold(mutex_);
    accounts_.erase(attempt.account);
    auto net = networks_.find(attempt.network);
    if (net == networks_.end())
        return;
    // Only this attempt's own timestamp is removed, searched from the newest; if it has already
    // been forgotten or evicted, nothing changes and the network's other failures remain.
    auto mine = std::find(net->second.rbegin(), net->second.rend(), attempt.at);
    if (mine != net->second.rend())
        net->second.erase(std::next(mine).base());
    // An empty network entry is erased, so the map keeps no keys without failures.
    if (net->second.empty())
        networks_.erase(net);
}

} // namespace torvale::web
