// The download daemon under faults, against real loopback servers: the database restarted
// under it, a certificate nobody signed, redirects that loop or leave for the host's
// files, a destination a user turned into a link, servers that stall or drip. Each ends
// with a reason a person can read or with the served bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/daemon/fixture.h"

namespace {

// The sha256 of a file, as `sha256sum` prints it ("" when it cannot be read).
std::string sha256_of(const std::string &path) {
    std::string out = path + ".sha256";
    if (run_shell("sha256sum < '" + path + "' | cut -d' ' -f1 > '" + out + "'") != 0)
        return "";
    std::string sum = slurp(out);
    unlink(out.c_str());
    return sum;
}

class DaemonFaults : public Daemon {
  protected:
    // Keeps the served body beside the share, to compare the finished file's sum with.
    std::string served_sum(const std::string &body) {
        std::string path = root() + "/served.bin";
        std::ofstream(path, std::ios::binary) << body;
        return sha256_of(path);
    }
    // Files in the share (below it too) that root owns.
    int root_owned_in_share() {
        std::string out = root() + "/rootfiles";
        run_shell("find '" + share_ + "' -mindepth 1 -user root > '" + out + "'");
        std::string found = slurp(out);
        if (!found.empty())
            ADD_FAILURE() << "root owns in the user's folder:\n" << found;
        return static_cast<int>(std::count(found.begin(), found.end(), '\n'));
    }
    int connections(const std::string &path) {
        return static_cast<int>(server_.ranges(path).size());
    }
};

// An HTTPS server of Python's ssl module on loopback with a certificate it signed itself.
// Each connection it accepts is counted in `count_file`.
class SelfSignedServer {
  public:
    explicit SelfSignedServer(const std::string &dir) : count_file_(dir + "/tls.count") {
        std::string cert = dir + "/tls.crt", key = dir + "/tls.key", port = dir + "/tls.port";
        ok_ = run_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        key + "' -out '" + cert + "' 2>/dev/null") == 0;
        std::string script = dir + "/tls.py";
        std::ofstream(script) << "import socket, ssl, sys\n"
                                 "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                                 "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
                                 "s = socket.socket()\n"
                                 "s.bind(('127.0.0.1', 0))\n"
                                 "s.listen(8)\n"
                                 "open(sys.argv[3], 'w').write(str(s.getsockname()[1]))\n"
                                 "n = 0\n"
                                 "while True:\n"
                                 "    c, _ = s.accept()\n"
                                 "    n += 1\n"
                                 "    open(sys.argv[4], 'w').write(str(n))\n"
                                 "    try:\n"
                                 "        t = ctx.wrap_socket(c, server_side=True)\n"
                                 "        t.recv(4096)\n"
                                 "        t.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2"
                                 "\\r\\nConnection: close\\r\\n\\r\\nok')\n"
                                 "        t.close()\n"
                                 "    except Exception:\n"
                                 "        c.close()\n";
        pid_ = fork();
        if (pid_ == 0) {
            execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(),
                  port.c_str(), count_file_.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && slurp(port).empty(); ++i)
            usleep(20000);
        port_ = slurp(port);
    }
    ~SelfSignedServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_ && !port_.empty(); }
    std::string url(const std::string &path) const { return "https://127.0.0.1:" + port_ + path; }
    int accepted() const {
        std::string n = slurp(count_file_);
        return n.empty() ? 0 : std::stoi(n);
    }

  private:
    std::string count_file_, port_;
    bool ok_ = false;
    pid_t pid_ = -1;
};

} // namespace

// The server of the tests restarts while a transfer runs: the daemon keeps the bytes
// coming, records the finish once the server is back, and takes work added afterwards.
TEST_F(DaemonFaults, DatabaseRestartedMidTransferAndTheTaskStillFinishes) {
    const char *pgdir = std::getenv("TORVALE_TEST_PGDIR");
    if (pgdir == nullptr || *pgdir == '\0')
        GTEST_SKIP() << "TORVALE_TEST_PGDIR names no cluster to restart";
    std::string body = bytes_of(4 * 1024 * 1024, 21);
    HttpServer::File slow = paced(body);
    slow.pause_ms = 25; // about 1.3 MiB/s: the restart falls inside the transfer
    server_.put("/during", slow);
    std::string after_body = bytes_of(200 * 1024, 22);
    server_.put("/after", HttpServer::plain(after_body));
    start();
    int during = add(server_.url("/during"));
    ASSERT_TRUE(wait_partial(during, 256 * 1024));
    ASSERT_EQ(run_shell(std::string(TORVALE_SOURCE_DIR) + "/scripts/pg.sh restart '" + pgdir +
                        "' --immediate"),
              0);
    PQreset(raw_);
    EXPECT_LT(file_size(partial(during)), static_cast<long long>(body.size()))
        << "the restart came while bytes were still arriving";
    int after = add(server_.url("/after"));
    ASSERT_TRUE(wait_status(during, TASK_STATUS_FINISHED, 40)) << slurp(root() + "/daemon.err");
    ASSERT_TRUE(wait_status(after, TASK_STATUS_FINISHED, 20));
    EXPECT_EQ(sha256_of(share_ + "/during"), served_sum(body));
    EXPECT_EQ(slurp(share_ + "/after"), after_body);
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='finished' AND task_id=" +
                    std::to_string(during)),
              1);
    EXPECT_EQ(stop(), 0);
}

// The server is away while the transfer ends: the complete file waits in the task's
// directory, and the finish is recorded once the server is back.
TEST_F(DaemonFaults, DatabaseAwayWhenTheTransferEndsLosesNothing) {
    const char *pgdir = std::getenv("TORVALE_TEST_PGDIR");
    if (pgdir == nullptr || *pgdir == '\0')
        GTEST_SKIP() << "TORVALE_TEST_PGDIR names no cluster to stop";
    std::string pg = std::string(TORVALE_SOURCE_DIR) + "/scripts/pg.sh ";
    struct Restart {
        std::string start;
        ~Restart() { run_shell(start); }
    } restart{pg + "start '" + pgdir + "' >/dev/null"};
    std::string body = bytes_of(4 * 1024 * 1024, 26);
    HttpServer::File slow = paced(body);
    slow.pause_ms = 25; // about 1.3 MiB/s: the server is down well before the end
    server_.put("/ends", slow);
    start();
    int id = add(server_.url("/ends"));
    ASSERT_TRUE(wait_partial(id, 128 * 1024));
    ASSERT_EQ(run_shell(pg + "stop '" + pgdir + "'"), 0);
    std::string complete = tmp_ + "/.transfer/" + std::to_string(id) + "/complete";
    for (int i = 0; i < 1000 && file_size(complete) < 0; ++i)
        usleep(10000);
    ASSERT_EQ(file_size(complete), static_cast<long long>(body.size()))
        << "partial: " << file_size(partial(id)) << "\n"
        << slurp(root() + "/daemon.err");
    // The daemon's first try at the finish comes at once; the file must outlive it.
    for (int i = 0; i < 100 && file_size(complete) >= 0; ++i)
        usleep(10000);
    EXPECT_EQ(file_size(complete), static_cast<long long>(body.size()))
        << "the complete file waits while the database is away";
    ASSERT_EQ(run_shell(restart.start), 0);
    PQreset(raw_);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(sha256_of(share_ + "/ends"), served_sum(body));
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='finished' AND task_id=" +
                    std::to_string(id)),
              1);
    EXPECT_EQ(stop(), 0);
}

// A certificate nobody vouches for is final at once: one connection, no retries.
TEST_F(DaemonFaults, SelfSignedCertificateFailsOnceWithAReason) {
    SelfSignedServer tls(root());
    ASSERT_TRUE(tls.ok()) << "openssl or python3 could not make the server";
    start();
    int id = add(tls.url("/file.bin"));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_ERROR)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(error_of(id), "the server's certificate was not accepted");
    EXPECT_EQ(tls.accepted(), 1) << "a refused certificate is not retried";
    EXPECT_NE(cli_show(id).find("\"error\" : \"the server's certificate was not accepted\""),
              std::string::npos);
    EXPECT_EQ(file_size(share_ + "/file.bin"), -1);
    EXPECT_EQ(stop(), 0);
}

// A loop of redirects ends after ten; a hop that leaves for file: ends at that hop.
TEST_F(DaemonFaults, RedirectLoopsAndRedirectsToFilesEndWithAReason) {
    HttpServer::File loop;
    loop.location = server_.url("/loop");
    server_.put("/loop", loop);
    HttpServer::File hop, to_file;
    hop.location = server_.url("/to-file");
    to_file.location = "file:///etc/passwd";
    server_.put("/hop", hop);
    server_.put("/to-file", to_file);
    start();
    int looped = add(server_.url("/loop"));
    int left = add(server_.url("/hop"));
    ASSERT_TRUE(wait_status(looped, TASK_STATUS_ERROR)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(error_of(looped), "more than 10 redirects");
    EXPECT_EQ(connections("/loop"), 11) << "the first request and ten redirects, never retried";
    ASSERT_TRUE(wait_status(left, TASK_STATUS_ERROR));
    EXPECT_EQ(error_of(left),
              "the link or a redirect uses a protocol other than http, https or ftp");
    EXPECT_EQ(connections("/to-file"), 1);
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='failed' AND task_id IN (" +
                    std::to_string(looped) + "," + std::to_string(left) + ")"),
              2);
    EXPECT_EQ(file_size(share_ + "/passwd"), -1);
    EXPECT_EQ(stop(), 0);
}

// The user turned the destination folder into a link to a folder of root's, and put a
// dangling link where the file's name goes: nothing is written through either, the data
// waits in the temporary directory, and the task finishes once the folder is real.
TEST_F(DaemonFaults, DestinationLinksPlantedByTheUserAreNotFollowed) {
    std::string elsewhere = root() + "/elsewhere";
    make_dirs(elsewhere);
    std::string sub = share_ + "/sub";
    ASSERT_EQ(symlink(elsewhere.c_str(), sub.c_str()), 0);
    ASSERT_EQ(lchown(sub.c_str(), 65534, 65534), 0);
    std::string target = root() + "/target.bin";
    std::string named = share_ + "/named.bin";
    ASSERT_EQ(symlink(target.c_str(), named.c_str()), 0);
    ASSERT_EQ(lchown(named.c_str(), 65534, 65534), 0);
    std::string body = bytes_of(300 * 1024, 23);
    server_.put("/linked.bin", HttpServer::plain(body));
    server_.put("/named.bin", HttpServer::plain(body));
    start();
    ASSERT_EQ(DownloadTaskAddWithDst("nobody", server_.url("/linked.bin").c_str(), "video/sub"), 0);
    int linked = DownloadLastTaskIDGet("nobody");
    int into_name = add(server_.url("/named.bin"));
    ASSERT_TRUE(wait_status(linked, TASK_STATUS_ERROR)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(
        error_of(linked).rfind("the finish failed: the destination folder cannot be used: ", 0), 0u)
        << error_of(linked);
    EXPECT_EQ(file_size(elsewhere + "/linked.bin"), -1) << "nothing written through the link";
    EXPECT_EQ(slurp(tmp_ + "/.transfer/" + std::to_string(linked) + "/complete"), body)
        << "the data waits in the temporary directory";
    ASSERT_TRUE(wait_status(into_name, TASK_STATUS_FINISHED));
    EXPECT_EQ(slurp(share_ + "/named1.bin"), body) << "the link's name is taken: the next one";
    EXPECT_EQ(file_size(target), -1) << "nothing written through the dangling link";
    struct stat st {};
    ASSERT_EQ(lstat(named.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(root_owned_in_share(), 0);
    // The user puts a real folder there; continued, the task finishes from its data.
    ASSERT_EQ(unlink(sub.c_str()), 0);
    make_dirs(sub);
    ASSERT_EQ(chown(sub.c_str(), 65534, 65534), 0);
    long long sent = server_.sent("/linked.bin");
    ASSERT_EQ(DownloadTaskContinue(linked), 0);
    trigger();
    ASSERT_TRUE(wait_status(linked, TASK_STATUS_FINISHED)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(slurp(sub + "/linked.bin"), body);
    EXPECT_EQ(server_.sent("/linked.bin"), sent) << "finished without fetching again";
    EXPECT_EQ(root_owned_in_share(), 0);
    EXPECT_EQ(stop(), 0);
}

// With a stall limit of one second: a server that stops mid-body is asked again from
// where the bytes end; one that drips a byte now and then fails with a reason.
TEST_F(DaemonFaults, StallingAndDrippingServersMeetTheStallLimit) {
    daemon_args_ = {"--stall", "1", "--attempts", "2"};
    std::string body = bytes_of(1024 * 1024, 24);
    HttpServer::File stalls = HttpServer::plain(body);
    stalls.stall_after = 512 * 1024;
    stalls.stall_times = 1;
    server_.put("/stalls", stalls);
    HttpServer::File drips = HttpServer::plain(bytes_of(4096, 25));
    drips.chunk = 1;
    drips.pause_ms = 1500;
    server_.put("/drips", drips);
    start();
    int stalled = add(server_.url("/stalls"));
    int dripped = add(server_.url("/drips"));
    ASSERT_TRUE(wait_status(stalled, TASK_STATUS_FINISHED)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(sha256_of(share_ + "/stalls"), served_sum(body));
    std::vector<std::string> asked = server_.ranges("/stalls");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], "bytes=524288-") << "only the rest is asked for";
    ASSERT_TRUE(wait_status(dripped, TASK_STATUS_ERROR)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(error_of(dripped), "the server sent nothing for too long");
    EXPECT_EQ(connections("/drips"), 2) << "tried as often as --attempts says";
    EXPECT_EQ(file_size(share_ + "/drips"), -1);
    EXPECT_EQ(stop(), 0);
}

// Filters and share settings store a destination as a data path: it names its share by
// its text, and the file goes to that share's folder; a path that names no share fails
// with a reason, its data kept.
TEST_F(DaemonFaults, ADestinationGivenAsADataPathGoesToTheShareItNames) {
    std::string body = bytes_of(100 * 1024, 27);
    server_.put("/by-path.bin", HttpServer::plain(body));
    make_dirs(share_ + "/sub");
    ASSERT_EQ(chown((share_ + "/sub").c_str(), 65534, 65534), 0);
    start();
    ASSERT_EQ(
        DownloadTaskAddWithDst("nobody", server_.url("/by-path.bin").c_str(), "/volume1/video/sub"),
        0);
    int by_path = DownloadLastTaskIDGet("nobody");
    ASSERT_EQ(
        DownloadTaskAddWithDst("nobody", server_.url("/by-path.bin").c_str(), "/volume1/nothing"),
        0);
    int nowhere = DownloadLastTaskIDGet("nobody");
    trigger();
    ASSERT_TRUE(wait_status(by_path, TASK_STATUS_FINISHED)) << error_of(by_path);
    EXPECT_EQ(slurp(share_ + "/sub/by-path.bin"), body);
    ASSERT_TRUE(wait_status(nowhere, TASK_STATUS_ERROR));
    EXPECT_EQ(error_of(nowhere), "the finish failed: the destination share nothing does not exist");
    EXPECT_EQ(stop(), 0);
}
