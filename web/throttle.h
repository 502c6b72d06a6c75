// The slow-down of failed logins, counted per account and per network, and the address
// a login is counted against.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace torvale::web {

// The network `address` is counted in: "a.b.c.0/24" for IPv4 (an IPv4-mapped IPv6
// address too), the first 64 bits for IPv6 ("2001:db8:1:2::/64"), "loopback" for the
// whole loopback range; a text that is no address stands for itself (cut to 64 bytes).
std::string network_of(const std::string &address);

// Whether `text` is an IPv4 or IPv6 address.
bool is_address(const std::string &text);

// The client's address: the last address of `forwarded_for` (X-Forwarded-For) when the
// peer is `trusted_proxy` and that entry is an address (a port after it, as in
// "192.0.2.1:5678" or "[2001:db8::1]:443", is dropped), else the peer itself. An empty
// `trusted_proxy` trusts nobody.
std::string client_address(const std::string &peer, const std::string &forwarded_for,
                           const std::string &trusted_proxy);

// Failed logins, each forgotten an hour after it happened. An account that failed n
// times waits 2^(n-1) s (at most 5 minutes) after its last failure, but only from
// networks that have failed themselves, so that guesses from elsewhere cannot lock its
// owner out. A network (where many users may share one address) has a few failures
// free, then waits likewise. An attempt is counted as a failure from the moment it is
// let through, so guesses sent at once are counted before any is answered; a success
// takes its own attempt back and clears only its account.
class Throttle {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kNetworkFree = 4;

    struct Attempt {
        long wait = 0; // seconds still to wait; nothing was reserved when not 0
        std::string account, network;
        Clock::time_point at;
    };

    // Lets an attempt of `account` from `address` through (wait 0, counted) or not.
    Attempt reserve(const std::string &account, const std::string &address,
                    Clock::time_point now = Clock::now());
    // The reserved attempt succeeded.
    void succeeded(const Attempt &attempt);

    // The seconds an account (or a network) waits after `failures` failures in the hour.
    static long account_delay(size_t failures);
    static long network_delay(size_t failures);

  private:
    using Failures = std::deque<Clock::time_point>; // oldest first
    static void forget_old(Failures &f, Clock::time_point now);
    static long wait_of(const Failures &f, long delay, Clock::time_point now);
    static Failures &entry(std::map<std::string, Failures> &m, const std::string &key,
                           Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Failures> accounts_, networks_;
};

} // namespace torvale::web
