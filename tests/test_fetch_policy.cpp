// Where fetches may go, against servers on loopback: TLS verified, http and https on
// every hop, at most 5 redirects, no HTTP/0.9, the address checked as the connection is
// made, a feed address's password shown nowhere, and a shared directory held by another.
#include <arpa/inet.h>
#include <csignal>
#include <curl/curl.h>
#include <dirent.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text.h"
#include "rss/fetch_policy.h"
#include "tests/feed_server.h"
#include "tests/platform_layout.h"
#include "tests/test_platform_support.h"
#include "torvale/rss.h"
#include "torvale/utils.h"

namespace {

using torvale::fetch::AddressKind;
using torvale::fetch::AddressPolicy;

struct Address {
    sockaddr_storage storage{};
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

Address address(const std::string &ip, int port) {
    Address a;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a.storage);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a.storage);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string feed_xml(const std::string &name, int items) {
    std::string xml = "<rss version=\"2.0\"><channel><title>" + name + "</title>";
    for (int i = 0; i < items; ++i)
        xml += "<item><title>" + name + " " + std::to_string(i) +
               "</title><guid isPermaLink=\"false\">g" + std::to_string(i) +
               "</guid><link>http://i.example/" + name + "/" + std::to_string(i) + "</link></item>";
    return xml + "</channel></rss>";
}

// A loopback port nobody listens on (just now).
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// A server program run for the test in `dir`, listening on 127.0.0.1:`port`; ended with
// the test.
class ServerProgram {
  public:
    ServerProgram(const std::string &dir, std::vector<std::string> argv, int port) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            std::vector<char *> args;
            for (std::string &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execvp(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 100 && !listening(port); ++i)
            usleep(50000);
        EXPECT_TRUE(listening(port)) << argv[0] << " listens on " << port;
    }
    ~ServerProgram() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    static bool listening(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return up;
    }
    pid_t pid_ = -1;
};

size_t into_string(char *data, size_t size, size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
}

// The body at `url` fetched with TLS verification off: the server does serve it.
std::string fetch_unverified(const std::string &url) {
    std::string body;
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, into_string);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    return body;
}

class FetchPolicy : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        exec("INSERT INTO sysconf VALUES (1, '', 1, 2, 3)");
        make_dirs(root() + "/tmp");
    }
    int subscribe(const std::string &url) {
        exec("INSERT INTO rss_feed (url, username) VALUES ('" + url + "', 'k')");
        int id = std::stoi(value("SELECT max(id) FROM rss_feed"));
        exec("INSERT INTO rss_filter (feed_id, name, match, not_match, destination) VALUES (" +
             std::to_string(id) + ", 'all', '', '', '/volume1/d')");
        return id;
    }
    std::string outcome(int id) {
        return value("SELECT last_outcome FROM rss_feed WHERE id=" + std::to_string(id));
    }
    std::string error(int id) {
        return value("SELECT last_error FROM rss_feed WHERE id=" + std::to_string(id));
    }
    static int update_all() { return DownloadRssFeedUpdateAllParallel(4, nullptr, nullptr); }
    // The single fetch of RssFeedDownloadToTemp; its file is removed.
    static int fetch(const std::string &url) {
        std::string path;
        int rc = RssFeedDownloadToTemp(url.c_str(), path);
        if (rc == 0)
            unlink(path.c_str());
        return rc;
    }
    bool logged_part(const std::string &part) const {
        for (const std::string &line : logs())
            if (has(line, part))
                return true;
        return false;
    }
};

} // namespace

TEST(FetchPolicyAddress, KindsOfIpv4Ipv6AndMappedAddresses) {
    const std::pair<const char *, AddressKind> cases[] = {
        {"93.184.216.34", AddressKind::kPublic},
        {"127.0.0.1", AddressKind::kLoopback},
        {"127.254.3.4", AddressKind::kLoopback},
        {"0.0.0.0", AddressKind::kUnspecified},
        {"0.1.2.3", AddressKind::kUnspecified},
        {"169.254.169.254", AddressKind::kLinkLocal},
        {"224.0.0.1", AddressKind::kMulticast},
        {"239.255.255.250", AddressKind::kMulticast},
        {"255.255.255.255", AddressKind::kReserved},
        {"10.1.2.3", AddressKind::kPrivate},
        {"172.16.0.1", AddressKind::kPrivate},
        {"172.31.255.255", AddressKind::kPrivate},
        {"172.32.0.1", AddressKind::kPublic},
        {"192.168.1.1", AddressKind::kPrivate},
        {"192.169.0.1", AddressKind::kPublic},
        {"100.64.0.1", AddressKind::kPrivate},
        {"::1", AddressKind::kLoopback},
        {"::", AddressKind::kUnspecified},
        {"fe80::1", AddressKind::kLinkLocal},
        {"febf::1", AddressKind::kLinkLocal},
        {"ff02::1", AddressKind::kMulticast},
        {"fd12:3456::1", AddressKind::kPrivate},
        {"fc00::1", AddressKind::kPrivate},
        {"2001:db8::1", AddressKind::kPublic},
        {"::ffff:127.0.0.1", AddressKind::kLoopback},
        {"::ffff:169.254.1.1", AddressKind::kLinkLocal},
        {"::ffff:10.0.0.1", AddressKind::kPrivate},
        {"::ffff:0.0.0.0", AddressKind::kUnspecified},
        {"::ffff:93.184.216.34", AddressKind::kPublic},
    };
    for (const auto &[ip, kind] : cases)
        EXPECT_EQ(torvale::fetch::classify(address(ip, 80).get()), kind) << ip;
}

TEST(FetchPolicyAddress, AllowedHostsMatchByNameOrAddressWithOrWithoutPort) {
    Address lo = address("127.0.0.1", 9117), lo_other = address("127.0.0.1", 9118);
    AddressPolicy policy;
    EXPECT_EQ(policy.refusal("localhost", lo.get()), "a loopback address");
    EXPECT_EQ(policy.refusal("", address("::ffff:127.0.0.1", 80).get()), "a loopback address");
    EXPECT_EQ(policy.refusal("h", address("169.254.169.254", 80).get()), "a link-local address");
    EXPECT_EQ(policy.refusal("h", address("::", 80).get()), "a unspecified address");
    EXPECT_EQ(policy.refusal("h", address("93.184.216.34", 80).get()), "");
    policy.allow_hosts = {"127.0.0.1:9117"};
    EXPECT_EQ(policy.refusal("indexer", lo.get()), "") << "by the address and its port";
    EXPECT_EQ(policy.refusal("indexer", lo_other.get()), "a loopback address");
    policy.allow_hosts = {"localhost"};
    EXPECT_EQ(policy.refusal("localhost", lo_other.get()), "") << "by the name, any port";
    EXPECT_EQ(policy.refusal("rebound.example", lo.get()), "a loopback address")
        << "another name that resolves to loopback is not the allowed one";
    policy.allow_hosts = {"[::1]:8080"};
    EXPECT_EQ(policy.refusal("[::1]", address("::1", 8080).get()), "");
    EXPECT_EQ(policy.refusal("[::1]", address("::1", 8081).get()), "a loopback address");
    policy.allow_hosts = {"::1"};
    EXPECT_EQ(policy.refusal("", address("::1", 1).get()), "");
    // The LAN: reachable unless the operator closes it, and then only what is allowed.
    policy.allow_hosts = {"192.168.1.10"};
    EXPECT_EQ(policy.refusal("nas", address("192.168.1.20", 80).get()), "");
    policy.block_private = true;
    EXPECT_EQ(policy.refusal("nas", address("192.168.1.20", 80).get()), "a private address");
    EXPECT_EQ(policy.refusal("nas", address("fd00::1", 80).get()), "a private address");
    EXPECT_EQ(policy.refusal("nas", address("192.168.1.10", 80).get()), "");
    EXPECT_EQ(policy.refusal("h", address("93.184.216.34", 80).get()), "");
}

TEST(FetchPolicyText, PasswordsInAddressesAreMasked) {
    using torvale::platform::masked_address;
    EXPECT_EQ(masked_address("http://u:secret@h.example/x"), "http://u:***@h.example/x");
    EXPECT_EQ(masked_address("HTTPS://u:p@ss@h.example:8443/f?a=b@c#d@e"),
              "HTTPS://u:***@h.example:8443/f?a=b@c#d@e");
    EXPECT_EQ(masked_address("http://:pw@h.example/"), "http://:***@h.example/");
    EXPECT_EQ(masked_address("http://u:pw@h.example"), "http://u:***@h.example");
    // Addresses inside a statement or an error text, as a failed statement's line shows them.
    EXPECT_EQ(torvale::platform::masked_addresses(
                  "INSERT INTO rss_feed (url) VALUES ('http://u:pw@a.example/f'), "
                  "('https://b.example/g'),('ftp://x:y@c.example')"),
              "INSERT INTO rss_feed (url) VALUES ('http://u:***@a.example/f'), "
              "('https://b.example/g'),('ftp://x:***@c.example')");
    EXPECT_EQ(torvale::platform::masked_addresses("Key (url)=(http://u:p@h/x) exists; ://:a@"),
              "Key (url)=(http://u:***@h/x) exists; ://:***@");
    for (const char *kept :
         {"http://u@h.example/x", "http://h.example/x@y:z", "http://h.example/?u:p@x",
          "http://h.example:80/", "not an address", "mailto:u:p@h.example", ""})
        EXPECT_EQ(masked_address(kept), kept);
}

TEST_F(FetchPolicy, TheSettingsFileGivesThePolicy) {
    settings({"download_fetch_allow_hosts=\"LocalHost  127.0.0.1:9117 [::1]:80\"",
              "download_fetch_block_private=\"1\""});
    AddressPolicy policy = AddressPolicy::from_settings();
    EXPECT_EQ(policy.allow_hosts,
              (std::vector<std::string>{"localhost", "127.0.0.1:9117", "[::1]:80"}));
    EXPECT_TRUE(policy.block_private);
    settings({"download_fetch_block_private=\"yes\""});
    policy = AddressPolicy::from_settings();
    EXPECT_TRUE(policy.allow_hosts.empty());
    EXPECT_FALSE(policy.block_private) << "only \"1\" closes the LAN";
}

// A server on 127.0.0.1 is a local service: no request reaches it until it is allowed,
// and what the feed's owner reads says nothing about what listens there.
TEST_F(FetchPolicy, LoopbackFeedsAreRefusedUntilTheOperatorAllowsThem) {
    FeedServer server([](const FeedServer::Request &) {
        FeedServer::Reply reply;
        reply.body = feed_xml("local", 2);
        return reply;
    });
    std::string url = server.url("/feed"),
                closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/feed";
    EXPECT_EQ(fetch(url), -1);
    EXPECT_TRUE(logged("fetch_policy:# Refused a connection to [127.0.0.1] port " +
                       std::to_string(server.port()) +
                       " for host [127.0.0.1]: a loopback address"));
    EXPECT_TRUE(logged("rss_internal:# Fetch of [" + url + "] failed: could not be fetched"));
    int refused = subscribe(url);
    EXPECT_EQ(DownloadRssFeedAdd(server.url("/added").c_str(), "k", 1, "/volume1/d"), -1);
    EXPECT_EQ(NLIBCErrGet(), 0x0B00);
    ASSERT_EQ(update_all(), 0);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(outcome(refused), "not fetched");
    EXPECT_TRUE(has(error(refused), "failed: could not be fetched")) << error(refused);
    std::string a = error(refused);
    // A closed port reads the same as a refused address.
    settings({"download_fetch_allow_hosts=\"127.0.0.1\""});
    int dead = subscribe(closed);
    exec("UPDATE rss_feed SET next_try=0");
    ASSERT_EQ(update_all(), 0);
    std::string b = error(dead);
    ASSERT_TRUE(has(a, "failed:") && has(b, "failed:")) << a << " | " << b;
    EXPECT_EQ(a.substr(a.find("failed:")), b.substr(b.find("failed:")));
    EXPECT_EQ(a.substr(0, a.find(" Fetch")), b.substr(0, b.find(" Fetch"))) << "the same line";
    // Allowed: by the address, or by the name.
    EXPECT_EQ(outcome(refused), "ok");
    EXPECT_EQ(fetch(url), 0);
    settings({"download_fetch_allow_hosts=\"localhost\""});
    EXPECT_EQ(fetch("http://localhost:" + std::to_string(server.port()) + "/feed"), 0);
    EXPECT_EQ(fetch(url), -1) << "127.0.0.1 by its address is not the name allowed";
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "2");
}

// A TLS server whose certificate nobody vouches for: refused on both paths.
TEST_F(FetchPolicy, ASelfSignedHttpsFeedIsRefusedOnBothPaths) {
    std::string dir = root() + "/tls";
    make_dirs(dir);
    std::ofstream(dir + "/feed.xml") << feed_xml("forged", 3);
    ASSERT_EQ(run_shell("cd " + dir +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out "
                        "cert.pem -days 1 -subj /CN=127.0.0.1 -addext "
                        "subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"),
              0);
    int port = free_port();
    ServerProgram tls(dir,
                      {"openssl", "s_server", "-quiet", "-accept",
                       "127.0.0.1:" + std::to_string(port), "-cert", "cert.pem", "-key", "key.pem",
                       "-WWW"},
                      port);
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/feed.xml";
    ASSERT_TRUE(has(fetch_unverified(url), "<title>forged 0</title>")) << "the server serves";
    allow_loopback();
    EXPECT_EQ(fetch(url), -1);
    EXPECT_TRUE(logged("rss_internal:# Fetch of [" + url + "] failed: could not be fetched"));
    EXPECT_TRUE(logged_part("(curl code 60)")) << "the precise reason, for syslog";
    int id = subscribe(url);
    EXPECT_EQ(DownloadRssFeedAdd(url.c_str(), "k2", 1, "/volume1/d"), -1);
    ASSERT_EQ(update_all(), 0);
    EXPECT_EQ(outcome(id), "not fetched");
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "0");
}

// Redirects: five are followed, a sixth is not; none leads to another protocol (an FTP
// server that does serve the feed) or to an address that is not allowed.
TEST_F(FetchPolicy, RedirectsStayOnHttpOnAllowedAddressesAndEndAfterFive) {
    std::string ftp_dir = root() + "/ftp";
    make_dirs(ftp_dir);
    std::ofstream(ftp_dir + "/feed.xml") << feed_xml("ftp", 2);
    int ftp_port = free_port();
    ServerProgram ftp(ftp_dir,
                      {"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                       std::to_string(ftp_port), "-d", ftp_dir},
                      ftp_port);
    std::string ftp_url = "ftp://127.0.0.1:" + std::to_string(ftp_port) + "/feed.xml";
    int port = 0;
    FeedServer server(
        [&](const FeedServer::Request &r) {
            FeedServer::Reply reply;
            std::string to;
            if (r.path == "/to-ftp")
                to = ftp_url;
            else if (r.path == "/to-other")
                to = "http://127.0.0.2:" + std::to_string(port) + "/feed";
            else if (r.path.rfind("/hop", 0) == 0 && r.path != "/hop0")
                to = "/hop" + std::to_string(std::stoi(r.path.substr(4)) - 1);
            if (!to.empty()) {
                reply.status = 302;
                reply.headers = "Location: " + to + "\r\n";
            } else {
                reply.body = feed_xml("at" + r.path.substr(1), 1);
            }
            return reply;
        },
        2);
    port = server.port();
    settings({"download_fetch_allow_hosts=\"127.0.0.1:" + std::to_string(port) +
              " 127.0.0.1:" + std::to_string(ftp_port) + "\""});
    EXPECT_EQ(fetch(server.url("/hop5")), 0);
    EXPECT_EQ(fetch(server.url("/hop6")), -1);
    EXPECT_TRUE(logged("rss_internal:# Fetch of [" + server.url("/hop6") +
                       "] failed: more than 5 redirects"));
    EXPECT_EQ(fetch(server.url("/to-ftp")), -1);
    EXPECT_EQ(fetch(server.url("/to-other")), -1);
    EXPECT_TRUE(logged("fetch_policy:# Refused a connection to [127.0.0.2] port " +
                       std::to_string(port) + " for host [127.0.0.2]: a loopback address"));
    std::map<std::string, int> feeds;
    for (const char *path : {"/hop5", "/hop6", "/to-ftp", "/to-other"})
        feeds[path] = subscribe(server.url(path));
    ASSERT_EQ(update_all(), 0);
    EXPECT_EQ(outcome(feeds["/hop5"]), "ok");
    for (const char *path : {"/hop6", "/to-ftp", "/to-other"})
        EXPECT_EQ(outcome(feeds[path]), "not fetched") << path;
    EXPECT_TRUE(has(error(feeds["/to-ftp"]), "failed: could not be fetched"));
    EXPECT_TRUE(has(error(feeds["/to-other"]), "failed: could not be fetched"));
    for (const FeedServer::Request &r : server.log())
        EXPECT_EQ(r.host.rfind("127.0.0.1:", 0), 0u) << "no request reached " << r.host;
    EXPECT_EQ(value("SELECT string_agg(DISTINCT title, ' ') FROM rss_item"), "athop0 0");
}

TEST_F(FetchPolicy, AnAnswerWithoutAStatusLineIsRefused) {
    FeedServer server([](const FeedServer::Request &) {
        FeedServer::Reply reply;
        reply.raw = true;
        reply.body = feed_xml("nine", 2);
        return reply;
    });
    allow_loopback();
    EXPECT_EQ(fetch(server.url("/feed")), -1);
    int id = subscribe(server.url("/feed"));
    ASSERT_EQ(update_all(), 0);
    EXPECT_EQ(outcome(id), "not fetched");
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(value("SELECT count(*) FROM rss_item"), "0");
}

// The password goes to the server, and nowhere a person or a record shows it.
TEST_F(FetchPolicy, AFeedAddressPasswordIsUsedForTheFetchAndShownNowhere) {
    FeedServer server([](const FeedServer::Request &r) {
        FeedServer::Reply reply;
        if (r.path == "/feed")
            reply.body = feed_xml("private", 2);
        else
            reply.status = 404;
        return reply;
    });
    allow_loopback();
    std::string base = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port());
    ASSERT_EQ(DownloadRssFeedAdd((base + "/feed").c_str(), "k", 1, "/volume1/d"), 0);
    EXPECT_EQ(DownloadRssFeedAdd((base + "/gone").c_str(), "k", 1, "/volume1/d"), -1);
    int gone = subscribe(base + "/missing");
    ASSERT_EQ(update_all(), 0);
    ASSERT_GE(server.requests(), 3);
    for (const FeedServer::Request &r : server.log())
        EXPECT_EQ(r.authorization, "Basic dXNlcjpzM2NyZXQ=") << r.path;
    EXPECT_EQ(value("SELECT count(*) FROM download_queue"), "2");
    EXPECT_EQ(value("SELECT count(*) FROM rss_feed WHERE url LIKE '%s3cret%'"), "2")
        << "kept for the fetch";
    for (const std::string &line : logs())
        EXPECT_FALSE(has(line, "s3cret")) << line;
    EXPECT_TRUE(logged_part("user:***@127.0.0.1")) << "the address is still named";
    EXPECT_TRUE(has(error(gone), "[http://user:***@127.0.0.1:")) << error(gone);
    EXPECT_FALSE(has(value("SELECT string_agg(last_error, ' ') FROM rss_feed"), "s3cret"));
    std::string history = value("SELECT string_agg(key || ' ' || scope, ' ') FROM rss_history");
    EXPECT_TRUE(has(history, "guid:g0 http://user:***@127.0.0.1:")) << history;
    EXPECT_FALSE(has(history, "s3cret"));
    EXPECT_EQ(value("SELECT count(*) FROM download_event WHERE title || detail LIKE '%s3cret%'"),
              "0");
}

// Another user's directory, or a link, at the shared name: the fetches go on in a
// directory of the caller's own, said once.
TEST_F(FetchPolicy, ASquattedSharedDirectoryGivesAPrivateOne) {
    FeedServer server([](const FeedServer::Request &) {
        FeedServer::Reply reply;
        reply.body = "<rss/>";
        return reply;
    });
    allow_loopback();
    HostUser mallory;
    std::string shared = root() + "/tmp/dl_rss";
    make_dirs(shared);
    chmod(shared.c_str(), 0777);
    ASSERT_EQ(chown(shared.c_str(), mallory.entry().pw_uid, 0), 0);
    std::string first, second;
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/a").c_str(), first), 0);
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/b").c_str(), second), 0);
    std::string own = first.substr(0, first.rfind('/'));
    EXPECT_EQ(own.rfind(shared + ".", 0), 0u) << own;
    EXPECT_EQ(second.substr(0, second.rfind('/')), own);
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_all(first), "<rss/>");
    int told = 0;
    for (const std::string &line : logs())
        told += has(line, "[" + shared + "] is not usable: owned by uid " +
                              std::to_string(mallory.entry().pw_uid));
    EXPECT_EQ(told, 1);
    DIR *d = opendir(shared.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "nothing of ours in their directory";
    unlink(first.c_str());
    unlink(second.c_str());
    // A link at the name: the private directory again, the link's target untouched.
    std::string elsewhere = root() + "/elsewhere";
    make_dirs(elsewhere);
    rmdir(shared.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), shared.c_str()), 0);
    ASSERT_EQ(RssFeedDownloadToTemp(server.url("/c").c_str(), first), 0);
    EXPECT_EQ(first.substr(0, first.rfind('/')), own);
    unlink(first.c_str());
    d = opendir(elsewhere.c_str());
    ASSERT_NE(d, nullptr);
    entries = 0;
    while (dirent *e = readdir(d))
        entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0);
}
