// The console's checks of who is asking and from where, and of what is uploaded: pure
// functions, so no server and no database.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "web/access.h"
#include "web/bencode.h"
#include "web/throttle.h"

namespace torvale::web {
namespace {

using namespace std::chrono_literals;

// torrent_refusal returns an empty string to accept and a reason to refuse. The second case shows
// that other keys and values are accepted next to "info", among them a negative integer and an
// empty string. Only the top-level "info" counts, and it must hold a dictionary rather than an
// integer.
TEST(WebTorrent, AcceptsOnlyOneDictionaryWithAnInfoDictionary) {
    EXPECT_EQ(torrent_refusal("d4:infod4:name1:xee"), "");
    EXPECT_EQ(torrent_refusal("d8:announce3:url4:infod6:lengthi-3e4:name0:e1:zli0eee"), "");
    const std::string no_info = "the torrent has no \"info\" dictionary";
    EXPECT_EQ(torrent_refusal("de"), no_info);
    EXPECT_EQ(torrent_refusal("d4:infoi1ee"), no_info);
    EXPECT_EQ(torrent_refusal("d1:ad4:infodeee"), no_info) << "an info one level down is not it";
    // After the top dictionary's closing "e" nothing may follow: a digit, a second dictionary and
    // a lone colon are each refused as trailing bytes.
    EXPECT_EQ(torrent_refusal("d4:infodee1"), "the torrent has bytes after its end");
    EXPECT_EQ(torrent_refusal("d4:infodeede"), "the torrent has bytes after its end");
    EXPECT_EQ(torrent_refusal("d4:infodee:"), "the torrent has bytes after its end");
    // Input that is not a dictionary at the top level gets its own reason, apart from malformed
    // bencode. That covers empty input, a list, other file formats, a bare string or integer, and
    // even a single leading space.
    for (const char *other : {"", "l4:infoe", "PK\x03\x04", "4:info", "i3e", " d4:infodee"})
        EXPECT_EQ(torrent_refusal(other), "the torrent is not a bencoded dictionary") << other;
}

// Each input breaks bencode somewhere: it ends early, an integer has a leading zero, is negative
// zero, is empty or holds junk, a string length has a leading zero, lacks its digits, is negative,
// overflows, or is longer than what follows, or a key is not a string.
TEST(WebTorrent, RefusesMalformedBencode) {
    for (const char *bad : {"d", "d4:info", "d4:infod", "d4:infodei01ee", "d4:infodei-0ee",
                            "d4:infodeiee", "d4:infode1:xi1", "d4:infode02:abe", "d3:abce",
                            "di1ei2ee", "d4:infode5:abe", "d4:infode:e", "d-1:xe",
                            "d99999999999999999999999999:xe", "d4:infodei1xee", "d4:infod1:xle"})
        EXPECT_EQ(torrent_refusal(bad), "the torrent is not bencoded") << bad;
    // The value under "a" is 100 nested lists, which is refused. 60 nested lists pass, so the
    // depth limit lies between the two.
    std::string deep = "d4:infode1:a" + std::string(100, 'l') + std::string(100, 'e') + "e";
    EXPECT_EQ(torrent_refusal(deep), "the torrent nests too deep");
    std::string fine = "d4:infode1:a" + std::string(60, 'l') + std::string(60, 'e') + "e";
    EXPECT_EQ(torrent_refusal(fine), "");
}

TEST(WebNetwork, CountsAddressesByNetwork) {
    EXPECT_EQ(network_of("192.0.2.77"), "192.0.2.0/24");
    EXPECT_EQ(network_of("::ffff:192.0.2.9"), "192.0.2.0/24");
    EXPECT_NE(network_of("192.0.3.77"), network_of("192.0.2.77"));
    for (const char *loop : {"127.0.0.1", "127.200.3.4", "::1", "::ffff:127.0.0.2"})
        EXPECT_EQ(network_of(loop), "loopback") << loop;
    // IPv6 keeps the first four groups as a /64. Addresses that differ only in their last 64 bits
    // share a key, and a change in the fourth group makes a new one.
    EXPECT_EQ(network_of("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
    EXPECT_EQ(network_of("2001:db8:1:2::9"), network_of("2001:db8:1:2:ffff::1"));
    EXPECT_NE(network_of("2001:db8:1:3::1"), network_of("2001:db8:1:2::1"));
    // Text that is not an address comes back as its own key, cut to 64 characters: 100 'x' become
    // 64.
    EXPECT_EQ(network_of("not an address"), "not an address");
    EXPECT_EQ(network_of(std::string(100, 'x')).size(), 64u);
}

TEST(WebNetwork, ForwardedForOnlyFromTheTrustedProxy) {
    EXPECT_EQ(client_address("127.0.0.1", "198.51.100.7", ""), "127.0.0.1");
    EXPECT_EQ(client_address("127.0.0.1", "198.51.100.7", "127.0.0.1"), "198.51.100.7");
    EXPECT_EQ(client_address("::ffff:127.0.0.1", "198.51.100.7", "127.0.0.1"), "198.51.100.7");
    EXPECT_EQ(client_address("127.0.0.2", "198.51.100.7", "127.0.0.1"), "127.0.0.2");
    // What the client wrote itself comes first; the proxy's own entry is the last.
    EXPECT_EQ(client_address("127.0.0.1", "203.0.113.1, 198.51.100.7", "127.0.0.1"),
              "198.51.100.7");
    // Spaces around the entry are trimmed before it is parsed.
    EXPECT_EQ(client_address("::1", " 2001:db8::5 ", "::1"), "2001:db8::5");
    // A proxy may name the client's port too: the address is what counts.
    EXPECT_EQ(client_address("127.0.0.1", "198.51.100.7:5678", "127.0.0.1"), "198.51.100.7");
    EXPECT_EQ(client_address("127.0.0.1", "[2001:db8::1]:443", "127.0.0.1"), "2001:db8::1");
    EXPECT_EQ(client_address("127.0.0.1", "10.0.0.1, [2001:db8::1]", "127.0.0.1"), "2001:db8::1");
    // A port that is empty, above 65535 or not a number, or brackets that are unclosed or misused,
    // make the whole header ignored: the result falls back to the peer.
    for (const char *bad : {"198.51.100.7:", "198.51.100.7:65536", "198.51.100.7:x",
                            "[2001:db8::1]x", "[2001:db8::1", "[198.51.100.7]:1:2"})
        EXPECT_EQ(client_address("127.0.0.1", bad, "127.0.0.1"), "127.0.0.1") << bad;
    // An empty header, a last entry that is no address, and a trailing comma leaving an empty last
    // entry each fall back to the peer.
    for (const char *bad : {"", "198.51.100.7, nonsense", "198.51.100.7,"})
        EXPECT_EQ(client_address("127.0.0.1", bad, "127.0.0.1"), "127.0.0.1") << bad;
    // A proxy setting that is not an address matches no peer, so the header is never used.
    EXPECT_EQ(client_address("127.0.0.1", "198.51.100.7", "not an address"), "127.0.0.1");
    EXPECT_TRUE(is_address("::ffff:192.0.2.1"));
    EXPECT_FALSE(is_address("192.0.2.1:8080"));
}

// Every call is timed as a fixed t0 plus an offset, so the test does not depend on the real clock.
// at() keeps only the wait that reserve reports, in whole seconds.
class WebThrottle : public ::testing::Test {
  protected:
    Throttle throttle;
    Throttle::Clock::time_point t0 = Throttle::Clock::now();
    long at(const std::string &account, const std::string &address,
            Throttle::Clock::duration later) {
        return throttle.reserve(account, address, t0 + later).wait;
    }
};

// An attempt counts as a failure as soon as it is reserved, unless succeeded() is called on it. A
// refused attempt is not counted. The delay is 2^(n-1) s after the last failure: at 500 ms, half a
// second is left of the 1 s delay, which reports as 1. Traced: failures at 0, 1 s and 3 s give a
// wait until 7 s, so 3 at 4 s.
TEST_F(WebThrottle, AttemptsAreCountedBeforeTheyAreAnswered) {
    EXPECT_EQ(at("alice", "192.0.2.1", 0s), 0);
    // Sent together: the second is refused before the first is answered.
    EXPECT_EQ(at("alice", "192.0.2.1", 0s), 1);
    EXPECT_EQ(at("alice", "192.0.2.200", 500ms), 1) << "one /24 is one network";
    EXPECT_EQ(at("alice", "192.0.2.1", 1s), 0);
    EXPECT_EQ(at("alice", "192.0.2.1", 2s), 1); // 2 failures: 2 s after the last
    EXPECT_EQ(at("alice", "192.0.2.1", 3s), 0);
    EXPECT_EQ(at("alice", "192.0.2.1", 4s), 3); // 3 failures: 4 s after the last
    // Each failure is forgotten an hour after it happened.
    EXPECT_EQ(at("alice", "192.0.2.1", 1h + 2s), 0);
    EXPECT_EQ(at("alice", "192.0.2.1", 1h + 2s), 2) << "2 failures in the hour, not 5";
    // account_delay doubles per failure and stops at 300 s: 9 failures give 2^8 = 256, and from 10
    // on the result is 300.
    EXPECT_EQ(Throttle::account_delay(9), 256);
    EXPECT_EQ(Throttle::account_delay(10), 300);
    EXPECT_EQ(Throttle::account_delay(1000), 300);
}

// Mallory's attempt at 1 s waits 0 because her single failure at 0 has a 1 s delay. succeeded() on
// that attempt clears her failures only.
TEST_F(WebThrottle, SuccessClearsOnlyItsOwnAccount) {
    EXPECT_EQ(at("mallory", "192.0.2.1", 0s), 0);
    EXPECT_EQ(at("alice", "192.0.2.1", 0s), 0); // failed: alice now waits here
    Throttle::Attempt own = throttle.reserve("mallory", "192.0.2.1", t0 + 1s);
    ASSERT_EQ(own.wait, 0);
    throttle.succeeded(own);
    EXPECT_EQ(at("alice", "192.0.2.1", 1500ms), 0) << "alice's own wait of 1 s is over";
    // Alice's failures at 0 and 1.5 s make her next delay 2 s, which runs until 3.5 s. At 2 s, 1.5
    // s is left, reported as 2.
    EXPECT_EQ(at("alice", "192.0.2.1", 2s), 2) << "mallory's success did not clear alice";
    EXPECT_EQ(at("mallory", "192.0.2.1", 2s), 0) << "mallory has no failure left";
}

TEST_F(WebThrottle, LockedAccountStillLogsInFromANetworkThatHasNotFailed) {
    for (auto later : {0s, 1s, 3s})
        ASSERT_EQ(at("alice", "198.51.100.9", later), 0);
    EXPECT_EQ(at("alice", "198.51.100.9", 4s), 3);
    EXPECT_EQ(at("alice", "2001:db8::1", 4s), 0);
    // Having failed now, that network waits out alice's lock too.
    EXPECT_EQ(at("alice", "2001:db8::2", 4s), 8);
}

// Distinct accounts each fail once from loopback. After kNetworkFree + 1 such failures, the
// network itself makes the next attempt wait 1 s, even for a new account. Another network is
// unaffected, and the wait is over at 1 s.
TEST_F(WebThrottle, NetworkHasAFewFailuresFreeThenWaits) {
    for (int i = 0; i < Throttle::kNetworkFree + 1; ++i)
        ASSERT_EQ(at("user" + std::to_string(i), "127.0.0.1", 0s), 0) << i;
    EXPECT_EQ(at("someone", "127.0.0.9", 0s), 1) << "loopback is one network";
    EXPECT_EQ(at("someone", "192.0.2.1", 0s), 0);
    EXPECT_EQ(at("someone", "127.0.0.9", 1s), 0);
}

// A session used all the time still ends at its absolute lifetime, and an unused one at
// its idle time; ending one leaves the account's others. The account is not looked up
// again here (an hour between looks), so no PAM is asked.
TEST(WebSession, EndsAtItsLifetimeHoweverOftenUsed) {
    using Clock = std::chrono::steady_clock;
    // The busy session is found every 20 ms, so it never goes idle. The loop still has to end once
    // at least 300 ms have passed. The 200-use cap of about 4 s stops the loop if the session
    // never ends.
    Sessions sessions("none", 60s, 1h, 300ms);
    Account ann{"ann", 1000, false, 0};
    std::string busy = sessions.open(ann);
    ASSERT_FALSE(busy.empty());
    auto began = Clock::now();
    int uses = 0;
    while (sessions.find(busy) && uses < 200) {
        ++uses;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_GT(uses, 1);
    EXPECT_LT(uses, 200) << "the session outlived its lifetime";
    std::string fresh = sessions.open(ann);
    EXPECT_TRUE(sessions.find(fresh)) << "a new session of the account has its own lifetime";

    // The used session is found every 250 ms for 1.5 s, so it stays alive. The unused one has been
    // idle longer than 1 s by then and is gone.
    Sessions idle("none", 1s, 1h);
    std::string used = idle.open(ann), unused = idle.open(ann);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(250ms);
        EXPECT_TRUE(idle.find(used)) << i;
    }
    EXPECT_FALSE(idle.find(unused));
    EXPECT_TRUE(idle.find(used));
}

// only_cookie returns a value only when exactly one cookie has that name. Spaces around the name
// and value are trimmed. A second cookie of the same name yields "" rather than either value, and
// a name that merely contains the wanted one does not match.
TEST(WebCookie, OnlyASingleSessionCookieCounts) {
    EXPECT_EQ(only_cookie("tv_session=abc", "tv_session"), "abc");
    EXPECT_EQ(only_cookie("theme=dark;  tv_session = abc ;x=1", "tv_session"), "abc");
    EXPECT_EQ(only_cookie("tv_session=abc; tv_session=planted", "tv_session"), "");
    EXPECT_EQ(only_cookie("xtv_session=abc; tv_session_old=1", "tv_session"), "");
    EXPECT_EQ(only_cookie("", "tv_session"), "");
    // With session_cookie_name(true), the "__Host-" cookie is the one matched, and the plain
    // tv_session beside it is ignored.
    EXPECT_EQ(only_cookie("__Host-tv_session=abc; tv_session=z", session_cookie_name(true)), "abc");
}

// Arguments are the Origin, Sec-Fetch-Site and Host. An absent Origin passes, and so does one
// equal to the host, with the scheme compared without case. Sec-Fetch-Site "same-origin", "none"
// or absent also passes.
TEST(WebCrossSite, OnlyTheConsolesOwnPagesChangeOrLogIn) {
    const std::string host = "127.0.0.1:8080";
    for (const char *origin : {"", "http://127.0.0.1:8080", "HTTPS://127.0.0.1:8080"})
        EXPECT_EQ(cross_site_refusal(origin, "same-origin", host), "") << origin;
    EXPECT_EQ(cross_site_refusal("", "none", host), "");
    EXPECT_EQ(cross_site_refusal("", "", host), "");
    // The Origin must equal the host exactly, port included: another port, a longer host name, a
    // missing port and "null" are all refused.
    for (const char *origin : {"http://evil.example", "null", "http://127.0.0.1:8081",
                               "http://127.0.0.1:8080.evil.example", "http://127.0.0.1"})
        EXPECT_EQ(cross_site_refusal(origin, "", host),
                  "a request from another site is refused (Origin)")
            << origin;
    // Another port of the same host is same-site, not same-origin.
    EXPECT_EQ(cross_site_refusal("", "same-site", host),
              "a request from another site is refused (Sec-Fetch-Site: same-site)");
    // A matching Origin does not outweigh Sec-Fetch-Site: cross-site is still refused.
    EXPECT_NE(cross_site_refusal("http://127.0.0.1:8080", "cross-site", host), "");
    const std::string json = "a login is sent as Content-Type: application/json";
    for (const char *type : {"text/plain", "", "application/x-www-form-urlencoded",
                             "multipart/form-data; boundary=x", "application/jsonx"})
        EXPECT_EQ(login_refusal(type, "", "", host), json) << type;
    EXPECT_EQ(login_refusal("Application/JSON; charset=utf-8", "", "", host), "");
    EXPECT_NE(login_refusal("application/json", "http://evil.example", "", host), "");
}

// upload_name falls back to "upload.torrent" for an empty name, a leading dot, a slash, a control
// character (newline, CR, tab, DEL) or a length of 256 characters.
TEST(WebUpload, NameIsOneLineOfPlainText) {
    EXPECT_EQ(upload_name("show.torrent"), "show.torrent");
    for (const char *bad :
         {"", ".hidden", "a/b.torrent", "a\nb.torrent", "a\rb", "tab\there", "\x7f"})
        EXPECT_EQ(upload_name(bad), "upload.torrent") << bad;
    EXPECT_EQ(upload_name(std::string(256, 'a')), "upload.torrent");
}

} // namespace
} // namespace torvale::web
