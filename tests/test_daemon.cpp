// The download daemon against loopback servers: a real `torvale daemon` process, its
// transfer process, the database and a scratch host layout.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/daemon/fixture.h"
#include "torvale/torvale.h"

namespace {

using Clock = std::chrono::steady_clock;
// A file the user already has at share_/film.mkv takes the plain name, so the finished download
// must land as film1.mkv and leave the user's file as it was. The rest checks the owner, the mode,
// the queue row, the single finished event, the removed temporary directory and the shared-memory
// segments after stop().
TEST_F(Daemon, FinishesIntoTheShareAsTheUserWithTheNextFreeName) {
    std::string body = bytes_of(300 * 1024, 1);
    server_.put("/dir/film.mkv", HttpServer::plain(body));
    // Written before start(), so the name is already taken when the daemon first looks for a free
    // one.
    std::ofstream(share_ + "/film.mkv") << "the user's own";
    start();
    int id = add(server_.url("/dir/film.mkv"));
    // On failure the daemon's stderr log is printed beside the message.
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED)) << slurp(root() + "/daemon.err");
    std::string got = share_ + "/film1.mkv";
    EXPECT_EQ(slurp(got), body);
    EXPECT_EQ(slurp(share_ + "/film.mkv"), "the user's own");
    struct stat st {};
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    // The finished file must belong to uid 65534 and carry mode 0644, with no other permission
    // bits set.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The row holds the name actually chosen, film1.mkv, not the name taken from the URL.
    EXPECT_EQ(value("SELECT filename FROM download_queue WHERE task_id=" + std::to_string(id)),
              "film1.mkv");
    // total_size is kept as text in the row; here it is 300 * 1024 = 307200.
    EXPECT_EQ(value("SELECT total_size FROM download_queue WHERE task_id=" + std::to_string(id)),
              std::to_string(body.size()));
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='finished' AND task_id=" +
                    std::to_string(id)),
              1);
    // file_size gives -1 for a path that does not exist, so this shows the per-task directory
    // tmp_/.transfer/<id> is gone.
    EXPECT_EQ(file_size(tmp_ + "/.transfer/" + std::to_string(id)), -1) << "temp dir removed";
    EXPECT_EQ(stop(), 0);
    // shmget without IPC_CREAT returns -1 when no segment exists for the key, so these two calls
    // show the trigger and progress segments did not outlive the daemon.
    EXPECT_EQ(shmget(DOWNLOAD_SHM_TRIGGER_KEY, 4, 0666), -1) << "segments removed on exit";
    EXPECT_EQ(shmget(DOWNLOAD_SHM_PROGRESS_KEY, 8, 0666), -1);
}

// Three links fail, each with its own text: a plain 404, a redirect to a file: link, and a row
// whose URL was rewritten by SQL. A fourth link gets two 503 answers and must still finish.
TEST_F(Daemon, FailuresEndInAnErrorWithAReadableReason) {
    HttpServer::File to_file;
    to_file.location = "file:///etc/passwd";
    server_.put("/redirect", to_file);
    HttpServer::File busy = HttpServer::plain(bytes_of(1000, 2));
    busy.fail_status = 503;
    // Only the first two requests to /busy get 503; the third serves the body.
    busy.fail_times = 2;
    busy.retry_after = 0;
    server_.put("/busy", busy);
    // A row stored before links were checked: the daemon must not hand it to a fetcher.
    int stored = add(server_.url("/busy"));
    // Plain SQL sets the URL, so the file: link skips every check that add() makes; only the
    // daemon's own check can refuse it.
    exec("UPDATE download_queue SET url='file:///etc/passwd' WHERE task_id=" +
         std::to_string(stored));
    start();
    int missing = add(server_.url("/missing"));
    int redirect = add(server_.url("/redirect"));
    int retried = add(server_.url("/busy"));
    ASSERT_TRUE(wait_status(missing, TASK_STATUS_ERROR));
    EXPECT_EQ(error_of(missing), "the server answered 404");
    // cli_show prints the console's JSON view, which must carry the same error text as the row.
    std::string shown = cli_show(missing);
    EXPECT_NE(shown.find("\"error\" : \"the server answered 404\""), std::string::npos) << shown;
    ASSERT_TRUE(wait_status(redirect, TASK_STATUS_ERROR));
    EXPECT_EQ(error_of(redirect),
              "the link or a redirect uses a protocol other than http, https or ftp");
    ASSERT_TRUE(wait_status(stored, TASK_STATUS_ERROR));
    EXPECT_EQ(error_of(stored), "the link is refused: a file: link names a file of the host");
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='failed' AND task_id=" +
                    std::to_string(missing)),
              1);
    // Transient answers are retried; the file then arrives whole.
    ASSERT_TRUE(wait_status(retried, TASK_STATUS_FINISHED, 30));
    // With no extension in the URL, the share file takes the bare last path segment, "busy".
    EXPECT_EQ(slurp(share_ + "/busy"), busy.body);
    EXPECT_EQ(stop(), 0);
}

// A Content-Disposition name that climbs out with ../ and holds a control byte must come down to
// evil.txt in the share. A 1000-character URL name must be cut to 255 characters.
TEST_F(Daemon, HostileServerNamesAreCleaned) {
    HttpServer::File named = HttpServer::plain(bytes_of(5000, 3));
    // The expected result keeps only the last path component and drops the \x01 byte:
    // "ev\x01il.txt" becomes "evil.txt".
    named.disposition = "attachment; filename=\"../../../etc/ev\x01il.txt\"";
    server_.put("/get", named);
    server_.put("/" + std::string(1000, 'n'), HttpServer::plain(bytes_of(10, 4)));
    start();
    int id = add(server_.url("/get"));
    int longer = add(server_.url("/" + std::string(1000, 'n')));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED));
    EXPECT_EQ(slurp(share_ + "/evil.txt"), named.body);
    // Nothing appears where the ../ components would point inside the scratch root.
    EXPECT_EQ(file_size(root() + "/etc/evil.txt"), -1);
    ASSERT_TRUE(wait_status(longer, TASK_STATUS_FINISHED));
    // 255 is the usual limit for one file-name component; the 10-byte body proves the cut name
    // holds the right file.
    EXPECT_EQ(file_size(share_ + "/" + std::string(255, 'n')), 10);
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, PauseKeepsThePartialDataAndContinueResumesIt) {
    std::string body = bytes_of(4 * 1024 * 1024, 5);
    // paced() slows the body so the test can act while the transfer is still running.
    server_.put("/big", paced(body));
    start();
    int id = add(server_.url("/big"));
    ASSERT_TRUE(wait_partial(id, 512 * 1024));
    auto paused_at = Clock::now();
    ASSERT_EQ(DownloadTaskPause(id), 0);
    // trigger() follows each state change in these tests, so the daemon acts on it without waiting
    // for a tick.
    trigger();
    // Within a second no more bytes arrive.
    long long before = -2, after = -1;
    while (Clock::now() - paused_at < std::chrono::seconds(3)) {
        before = file_size(partial(id));
        usleep(300000);
        after = file_size(partial(id));
        if (before == after)
            break;
    }
    EXPECT_EQ(before, after);
    // Growth must stop within 1.5 s of the pause call.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - paused_at).count(), 1.5);
    usleep(500000);
    // Another half second with no change shows a true pause, not a gap between packets.
    EXPECT_EQ(file_size(partial(id)), after) << "nothing arrives while paused";
    long long sent_before = server_.sent("/big");
    ASSERT_EQ(DownloadTaskContinue(id), 0);
    trigger();
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 30));
    EXPECT_EQ(slurp(share_ + "/big"), body);
    std::vector<std::string> ranges = server_.ranges("/big");
    // Exactly two requests: the first fetch and one resume.
    ASSERT_EQ(ranges.size(), 2u);
    // The resume asks from the first missing byte; if 600000 bytes were kept, the header is
    // "bytes=600000-".
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(after) + "-");
    // Only what was missing came again.
    EXPECT_EQ(server_.sent("/big") - sent_before, static_cast<long long>(body.size()) - after);
    EXPECT_EQ(stop(), 0);
}

// After a pause, each server answers the resume in its own wrong way: one ignores Range, one
// serves from 1000 bytes off, one swaps the content and the ETag. Every finished file must still
// equal what the server serves now.
TEST_F(Daemon, ServersThatLieAboutRangesGiveTheRightBytes) {
    std::string body = bytes_of(3 * 1024 * 1024, 6);
    server_.put("/whole", paced(body));
    server_.put("/shifted", paced(body));
    server_.put("/changed", paced(body));
    start();
    int whole = add(server_.url("/whole"));
    int shifted = add(server_.url("/shifted"));
    int changed = add(server_.url("/changed"));
    for (int id : {whole, shifted, changed})
        ASSERT_TRUE(wait_partial(id, 256 * 1024));
    int ids[] = {whole, shifted, changed};
    // All three are paused with a single call that takes the id array and its length.
    ASSERT_EQ(DownloadTaskMultiPause(ids, 3), 0);
    trigger();
    for (int id : ids)
        ASSERT_TRUE(wait_status(id, TASK_STATUS_PAUSED));
    usleep(1200000);
    server_.change("/whole", [](HttpServer::File &f) { f.ignore_range = true; });
    server_.change("/shifted", [](HttpServer::File &f) { f.range_shift = 1000; });
    // The new content is as long as the old, so the size gives nothing away and only the ETag
    // shows the change.
    std::string other = bytes_of(body.size(), 7);
    server_.change("/changed", [&](HttpServer::File &f) {
        f.body = other;
        f.etag = "\"v2\"";
    });
    ASSERT_EQ(DownloadTaskMultiContinue(ids, 3), 0);
    trigger();
    for (int id : ids)
        ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 40)) << id;
    EXPECT_EQ(slurp(share_ + "/whole"), body) << "a 200 to a range starts over";
    EXPECT_EQ(slurp(share_ + "/shifted"), body) << "another range starts over";
    EXPECT_EQ(slurp(share_ + "/changed"), other) << "a changed file starts over";
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, DeleteStopsTheTransferAndRemovesItsFiles) {
    server_.put("/big", paced(bytes_of(4 * 1024 * 1024, 8)));
    start();
    int id = add(server_.url("/big"));
    ASSERT_TRUE(wait_partial(id, 256 * 1024));
    ASSERT_EQ(DownloadTaskDelete(id), 0);
    trigger();
    std::string dir = tmp_ + "/.transfer/" + std::to_string(id);
    // Polls up to 100 times at 20 ms, about 2 s, for the task directory to vanish.
    for (int i = 0; i < 100 && file_size(dir) != -1; ++i)
        usleep(20000);
    EXPECT_EQ(file_size(dir), -1);
    long long sent = server_.sent("/big");
    // If the server's counter does not move for half a second, the transfer process is no longer
    // reading.
    usleep(500000);
    EXPECT_EQ(server_.sent("/big"), sent) << "the transfer stopped";
    EXPECT_EQ(stop(), 0);
}

// SIGKILL on the transfer process allows no final save, so the daemon must start a new transfer
// from the last checkpoint. The test also checks that the transfer runs in its own process as user
// torvale.
TEST_F(Daemon, KilledTransferProcessCostsAtMostTheLastCheckpoint) {
    std::string body = bytes_of(6 * 1024 * 1024, 9);
    server_.put("/big", paced(body));
    start();
    int id = add(server_.url("/big"));
    ASSERT_TRUE(wait_partial(id, 1024 * 1024));
    // The queue row's pid column holds the transfer process, not the daemon.
    int worker =
        std::stoi(value("SELECT pid FROM download_queue WHERE task_id=" + std::to_string(id)));
    ASSERT_GT(worker, 0);
    ASSERT_NE(worker, daemon_) << "the transfer runs in a process of its own";
    std::string owner = root() + "/owner";
    // stat -c %U on /proc/<pid> prints the name of the user that owns the process.
    run_shell("stat -c %U /proc/" + std::to_string(worker) + " > " + owner);
    EXPECT_EQ(slurp(owner), "torvale\n") << "no byte is handled by root";
    kill(worker, SIGKILL);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 40)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(slurp(share_ + "/big"), body);
    // Everything served beyond one copy of the body was fetched twice.
    long long again = server_.sent("/big") - static_cast<long long>(body.size());
    std::printf("bytes fetched again after kill -9 of the transfer process: %lld\n", again);
    // A checkpoint every 4 s at about 2.5 MiB/s.
    EXPECT_LT(again, 12LL * 1024 * 1024);
    EXPECT_EQ(stop(), 0);
}

// The daemon itself is killed while two transfers run. The new daemon must finish each of them
// exactly once, with no failed events.
TEST_F(Daemon, RestartAfterKillContinuesEveryTaskOnce) {
    std::string body = bytes_of(5 * 1024 * 1024, 10);
    server_.put("/a", paced(body));
    server_.put("/b", paced(body));
    start();
    int a = add(server_.url("/a"));
    int b = add(server_.url("/b"));
    ASSERT_TRUE(wait_partial(a, 512 * 1024));
    ASSERT_TRUE(wait_partial(b, 512 * 1024));
    kill(daemon_, SIGKILL);
    // The old daemon is reaped before start() launches the next one.
    waitpid(daemon_, nullptr, 0);
    start();
    ASSERT_TRUE(wait_status(a, TASK_STATUS_FINISHED, 40)) << slurp(root() + "/daemon.err");
    ASSERT_TRUE(wait_status(b, TASK_STATUS_FINISHED, 40));
    EXPECT_EQ(slurp(share_ + "/a"), body);
    EXPECT_EQ(slurp(share_ + "/b"), body);
    // A second finish would take the next free name, a1, so its absence shows a single finish.
    EXPECT_EQ(file_size(share_ + "/a1"), -1) << "finished once";
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='failed'"), 0) << "none failed";
    EXPECT_EQ(stop(), 0);
}

TEST_F(Daemon, SecondDaemonRefusesAndTermIsQuick) {
    server_.put("/big", paced(bytes_of(8 * 1024 * 1024, 11)));
    start();
    int id = add(server_.url("/big"));
    ASSERT_TRUE(wait_partial(id, 256 * 1024));
    std::string err = root() + "/second.err";
    // The second instance exits with status 1; its stderr goes to a file for the exact message.
    EXPECT_EQ(run_shell(std::string(TORVALE_CLI) + " daemon --foreground 2> " + err), 1);
    EXPECT_EQ(slurp(err), "torvale: another download daemon is running\n");
    auto asked = Clock::now();
    EXPECT_EQ(stop(), 0);
    // stop() must return within 5 s even though a paced transfer is still running.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 5.0);
    // What ran waits to go on, its partial data kept.
    EXPECT_EQ(status(id), TASK_STATUS_WAITING);
    EXPECT_GT(file_size(partial(id)), 0);
}

TEST_F(Daemon, TasksWithoutAnEngineWaitAndSlotsAreCapped) {
    DownloadDaemonConf conf{1, 0, 0};
    ASSERT_EQ(DownloadDaemonConfSet(&conf), 0);
    server_.put("/a", paced(bytes_of(2 * 1024 * 1024, 12)));
    server_.put("/b", HttpServer::plain(bytes_of(100, 13)));
    start();
    // An NZB file: the BitTorrent process takes magnets and torrent files only.
    std::string nzb = root() + "/show.nzb";
    std::ofstream(nzb) << "<nzb/>";
    // The .nzb file is added as a task of user "nobody"; DownloadLastTaskIDGet reads back its id.
    ASSERT_EQ(DownloadTaskAddFileEX("nobody", nzb.c_str(), "video", nullptr, 1, nullptr), 0);
    int no_engine = DownloadLastTaskIDGet("nobody");
    int a = add(server_.url("/a"));
    int b = add(server_.url("/b"));
    ASSERT_TRUE(wait_partial(a, 128 * 1024));
    // Checked only once a has data, so b waits because a holds the single slot.
    EXPECT_EQ(status(b), TASK_STATUS_WAITING) << "one slot, taken";
    // b can finish only after a gives the slot back.
    ASSERT_TRUE(wait_status(b, TASK_STATUS_FINISHED));
    // The NZB task still waits after b is done, though the slot is free again.
    EXPECT_EQ(status(no_engine), TASK_STATUS_WAITING);
    std::string shown = cli_show(no_engine);
    EXPECT_NE(shown.find("\"reason\" : \"waiting: no engine\""), std::string::npos) << shown;
    EXPECT_EQ(stop(), 0);
}

} // namespace

namespace {

TEST_F(Daemon, SettingsReadBackAndRefuseNegatives) {
    // Filled with -5 so any field that Get fails to write would show in the checks.
    DownloadDaemonConf conf{-5, -5, -5};
    ASSERT_EQ(DownloadDaemonConfGet(&conf), 0);
    EXPECT_EQ(conf.max_active, 3) << "three until set";
    EXPECT_EQ(conf.rate_limit_kib, 0);
    DownloadDaemonConf set{0, 8192, 1024};
    ASSERT_EQ(DownloadDaemonConfSet(&set), 0);
    // Storing twice keeps the table at one row.
    ASSERT_EQ(DownloadDaemonConfSet(&set), 0) << "one row, stored twice";
    EXPECT_EQ(count("SELECT 1 FROM download_daemon_conf"), 1);
    ASSERT_EQ(DownloadDaemonConfGet(&conf), 0);
    EXPECT_EQ(conf.max_active, 0);
    EXPECT_EQ(conf.rate_limit_kib, 8192);
    EXPECT_EQ(conf.alt_rate_limit_kib, 1024);
    // A negative rate is refused with -1 and a log line naming the bad parameters.
    DownloadDaemonConf bad{1, -1, 0};
    EXPECT_EQ(DownloadDaemonConfSet(&bad), -1);
    EXPECT_TRUE(logged("daemonconf:# Bad parameters"));
    // A note needs its task, and goes with it.
    EXPECT_EQ(DownloadTaskNoteSet(77, "failed", "", "gone"), 0);
    EXPECT_EQ(count("SELECT 1 FROM download_task_note"), 0);
    // This row must get task_id 1 from a fresh table, because the calls below use the literal id
    // 1.
    exec("INSERT INTO download_queue(username, url, status, pid) VALUES ('nobody', 'http://x/y', "
         "3, -1)");
    // The apostrophes check that quoted text reaches the database and comes back unchanged.
    ASSERT_EQ(DownloadTaskNoteSet(1, "failed", "", "it's 'quoted'"), 0);
    char state[DOWNLOAD_NOTE_SIZE], error[DOWNLOAD_NOTE_SIZE];
    // Get returns 1 when a note exists and 0 when none does. It takes a null for the third output
    // and fills the given buffers up to their size.
    ASSERT_EQ(DownloadTaskNoteGet(1, state, nullptr, error, sizeof error), 1);
    EXPECT_STREQ(state, "failed");
    EXPECT_STREQ(error, "it's 'quoted'");
    EXPECT_EQ(DownloadTaskNoteGet(2, state, nullptr, error, sizeof error), 0);
    // When no note is found, the error buffer is still cleared to an empty string.
    EXPECT_STREQ(error, "");
    ASSERT_EQ(DownloadTaskDelete(1), 0);
    EXPECT_EQ(count("SELECT 1 FROM download_task_note"), 0);
}

// An FTP server of Debian's pyftpdlib on loopback, serving `dir` anonymously.
class FtpServer {
  public:
    // Binds port 0 so the kernel picks a free port and reads it back with getsockname. Then it
    // forks pyftpdlib on that port and polls with connect until the server answers.
    explicit FtpServer(const std::string &dir) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        close(s);
        pid_ = fork();
        if (pid_ == 0) {
            // The child's stdout and stderr go to /dev/null to keep the test output clean.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string port = std::to_string(port_);
            execl("/usr/bin/python3", "python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                  port.c_str(), "-d", dir.c_str(), nullptr);
            // _exit(127) runs if execl fails; it skips the forked copy's atexit handlers and
            // destructors.
            _exit(127);
        }
        // addr still holds the port chosen above. The loop tries up to 100 times at 50 ms, about 5
        // s; if the server never answers it simply ends, and the test fails later.
        for (int i = 0; i < 100; ++i) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            bool up = connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
            close(c);
            if (up)
                break;
            usleep(50000);
        }
    }
    // SIGTERM stops the server, and waitpid reaps it so no zombie stays behind.
    ~FtpServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string &name) const {
        return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + name;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(Daemon, FtpFetchesWholeAndResumesWithRest) {
    std::string served = root() + "/ftp";
    make_dirs(served);
    std::string body = bytes_of(2 * 1024 * 1024, 14);
    std::ofstream(served + "/whole.bin", std::ios::binary) << body;
    std::ofstream(served + "/resumed.bin", std::ios::binary) << body;
    // The server must be up before start(), so the daemon finds it at once.
    FtpServer ftp(served);
    int whole = add(ftp.url("whole.bin"));
    int resumed = add(ftp.url("resumed.bin"));
    // A checkpoint left by an earlier run: its first MiB is on disk (marked, so the
    // result shows that only the rest was fetched).
    std::string dir = tmp_ + "/.transfer/" + std::to_string(resumed);
    make_dirs(dir);
    const size_t half = 1024 * 1024;
    std::ofstream(dir + "/data", std::ios::binary) << std::string(half, 'M');
    // The resume record's first line is the kept length, 1048576, followed by three empty lines.
    std::ofstream(dir + "/resume") << half << "\n\n\n";
    ASSERT_EQ(run_shell("chown -R torvale '" + dir + "'"), 0);
    start();
    ASSERT_TRUE(wait_status(whole, TASK_STATUS_FINISHED)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(slurp(share_ + "/whole.bin"), body);
    ASSERT_TRUE(wait_status(resumed, TASK_STATUS_FINISHED));
    // The 'M' bytes survive, and only bytes from offset 1048576 match the served body, so the
    // resumed fetch asked only for the rest.
    EXPECT_EQ(slurp(share_ + "/resumed.bin"), std::string(half, 'M') + body.substr(half));
    EXPECT_EQ(stop(), 0);
}

} // namespace

namespace {

// Progress is written to the queue row only after some process asks for it. Until then
// current_size stays at the value written at the start.
TEST_F(Daemon, ProgressRowsOnlyWhileSomebodyAsks) {
    server_.put("/big", paced(bytes_of(8 * 1024 * 1024, 15)));
    start();
    int id = add(server_.url("/big"));
    ASSERT_TRUE(wait_partial(id, 1024 * 1024));
    std::string size_sql =
        "SELECT current_size FROM download_queue WHERE task_id=" + std::to_string(id);
    usleep(1500000); // progress reports came and went unasked
    EXPECT_EQ(value(size_sql), "0") << "only the start was written";
    // Asked from another process, as the console asks.
    in_fresh_process([] { DownloadTriggerProgress(); });
    long long seen = 0;
    // Polls for up to 150 × 20 ms, about 3 s, until a nonzero size appears.
    for (int i = 0; i < 150 && seen == 0; ++i) {
        usleep(20000);
        seen = std::stoll(value(size_sql));
    }
    // wait_partial already saw over 1 MiB on disk, so the reported size must exceed it.
    EXPECT_GT(seen, 1024 * 1024);
    EXPECT_NE(value("SELECT current_rate FROM download_queue WHERE task_id=" + std::to_string(id)),
              "0");
    EXPECT_EQ(stop(), 0);
}

} // namespace

namespace {

// A full volume: the transfer directory on a 16 MiB tmpfs inside the scratch root.
TEST_F(Daemon, AFullVolumeKeepsTheDataAndTheTaskWaitsForRoom) {
    std::string base = tmp_ + "/.transfer";
    make_dirs(base);
    // The 16 MiB tmpfs covers the transfer base, so the 20 MiB body cannot fit.
    ASSERT_EQ(run_shell("mount -t tmpfs -o size=16m,mode=0755 tmpfs '" + base + "'"), 0);
    // The guard unmounts lazily on every way out of the test, including a failed ASSERT.
    struct Unmount {
        std::string dir;
        ~Unmount() { run_shell("umount -l '" + dir + "'"); }
    } unmount{base};
    std::string body = bytes_of(20 * 1024 * 1024, 16);
    server_.put("/huge", HttpServer::plain(body));
    start();
    int id = add(server_.url("/huge"));
    std::string reason =
        "SELECT reason FROM download_task_note WHERE task_id=" + std::to_string(id);
    // Polls up to 500 × 20 ms, about 10 s, for the volume-full reason to appear in the note.
    for (int i = 0; i < 500 && value(reason) != TASK_REASON_VOLUME_FULL; ++i)
        usleep(20000);
    EXPECT_EQ(value(reason), TASK_REASON_VOLUME_FULL);
    EXPECT_EQ(status(id), TASK_STATUS_WAITING) << "waits, never fails";
    std::string kept = slurp(partial(id));
    // More than half of the 16 MiB volume was filled before writing stopped.
    EXPECT_GT(kept.size(), 8u * 1024 * 1024);
    EXPECT_EQ(kept, body.substr(0, kept.size())) << "what was written stays intact";
    EXPECT_NE(cli_show(id).find("\"reason\" : \"waiting: volume full\""), std::string::npos);
    // Room again: it goes on by itself, and the finish copies across file systems.
    ASSERT_EQ(run_shell("mount -o remount,size=64m '" + base + "'"), 0);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 40)) << slurp(root() + "/daemon.err");
    EXPECT_EQ(slurp(share_ + "/huge"), body);
    EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='failed'"), 0);
    EXPECT_EQ(stop(), 0);
}

} // namespace

namespace {

// The sha256 of a file, as sha256sum prints it.
std::string sha256_of(const std::string &path, const std::string &scratch) {
    // sha256sum reads stdin, and cut keeps the 64 hex digits of the digest, which go to a file in
    // the scratch directory.
    std::string out = scratch + "/sha256.out";
    run_shell("sha256sum < '" + path + "' | cut -c1-64 > '" + out + "'");
    return slurp(out);
}

// memset gives every byte of the schedule grid the same slot value. A failed ASSERT returns only
// from this helper, not from the calling test.
void set_every_slot(unsigned char slot) {
    DownloadSchedule grid;
    std::memset(&grid, slot, sizeof grid);
    ASSERT_EQ(DownloadScheduleSet(&grid), 0);
}

// The slot closes on two transfers: both wait for the schedule with their partial data,
// nothing new starts; one is paused by its user meanwhile. The slot opens: the other goes
// on from where it stopped, the paused one stays paused.
TEST_F(Daemon, AClosedSlotHoldsTransfersAndAnOpenOneContinuesThem) {
    std::string body = bytes_of(4 * 1024 * 1024, 21);
    server_.put("/held", paced(body));
    server_.put("/paused", paced(bytes_of(4 * 1024 * 1024, 22)));
    server_.put("/later", HttpServer::plain(bytes_of(1000, 23)));
    start();
    int held = add(server_.url("/held"));
    int paused = add(server_.url("/paused"));
    ASSERT_TRUE(wait_partial(held, 256 * 1024));
    ASSERT_TRUE(wait_partial(paused, 256 * 1024));
    // Every slot closes, so both running transfers must go back to waiting.
    set_every_slot(DOWNLOAD_SLOT_OFF);
    trigger();
    for (int id : {held, paused}) {
        ASSERT_TRUE(wait_status(id, TASK_STATUS_WAITING, 5)) << id;
        EXPECT_NE(cli_show(id).find("\"reason\" : \"waiting: schedule\""), std::string::npos);
    }
    // Paused by the user while already held by the schedule.
    ASSERT_EQ(DownloadTaskPause(paused), 0);
    int later = add(server_.url("/later"));
    // The stop has reached the transfer process once the partial data stops growing.
    long long kept = -1;
    // kept starts at -1, so the first pass always reads. The loop ends when two reads 200 ms apart
    // match, or after 50 tries, about 10 s.
    for (int i = 0; i < 50 && kept != file_size(partial(held)); ++i) {
        kept = file_size(partial(held));
        usleep(200000);
    }
    long long paused_kept = file_size(partial(paused));
    EXPECT_EQ(status(later), TASK_STATUS_WAITING) << "nothing new starts";
    // No request for /later reached the server at all.
    EXPECT_TRUE(server_.ranges("/later").empty());
    EXPECT_EQ(status(paused), TASK_STATUS_PAUSED);
    set_every_slot(DOWNLOAD_SLOT_FULL);
    trigger();
    ASSERT_TRUE(wait_status(held, TASK_STATUS_FINISHED, 30)) << slurp(root() + "/daemon.err");
    ASSERT_TRUE(wait_status(later, TASK_STATUS_FINISHED, 10));
    // The served body goes to a file so the two 4 MiB contents can be compared by digest.
    std::ofstream(root() + "/served") << body;
    EXPECT_EQ(sha256_of(share_ + "/held", root()), sha256_of(root() + "/served", root()));
    std::vector<std::string> ranges = server_.ranges("/held");
    ASSERT_EQ(ranges.size(), 2u);
    // The second request starts exactly at the size held when the slot closed.
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-") << "goes on from its data";
    EXPECT_EQ(status(paused), TASK_STATUS_PAUSED) << "the user's pause is not the schedule's";
    EXPECT_EQ(file_size(partial(paused)), paused_kept);
    // The paused task made only its first request; opening the slot did not resume it.
    EXPECT_EQ(server_.ranges("/paused").size(), 1u);
    EXPECT_EQ(stop(), 0);
}

// "@SECONDS" in download_when: nothing starts before that time, then it does.
TEST_F(Daemon, DownloadWhenHoldsStartsUntilItsTime) {
    std::string body = bytes_of(2000, 24);
    server_.put("/soon", HttpServer::plain(body));
    // The opening time is two seconds ahead, in whole seconds since the epoch.
    long opens = static_cast<long>(time(nullptr)) + 2;
    DownloadConf conf;
    // Zeroing leaves every other setting at zero.
    std::memset(&conf, 0, sizeof conf);
    std::string when = "@" + std::to_string(opens);
    // The string must leave room for its terminating NUL.
    ASSERT_LT(when.size(), sizeof conf.download_when);
    std::memcpy(conf.download_when, when.c_str(), when.size() + 1);
    ASSERT_EQ(DownloadConfSet(&conf), 0);
    start();
    int id = add(server_.url("/soon"));
    usleep(1200000); // a tick of the daemon, still before the time
    // Checked only if still before the opening time, since a slow machine may already be past it.
    if (time(nullptr) < opens) {
        EXPECT_EQ(status(id), TASK_STATUS_WAITING);
        EXPECT_TRUE(server_.ranges("/soon").empty());
    }
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 10));
    // The finish may not come before the opening time.
    EXPECT_GE(static_cast<long>(time(nullptr)), opens);
    EXPECT_EQ(slurp(share_ + "/soon"), body);
    EXPECT_EQ(stop(), 0);
}

} // namespace
