// The daemon's BitTorrent process against sessions of the test on loopback: torrents
// made here, no tracker, no DHT or discovery; the daemon's session is told the seeder's
// address. Also the engine's checks of hostile torrents, called directly.
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "daemon/torrent/torrent_files.h"
#include "daemon/torrent_link.h"
#include "tests/daemon/bytes.h"
#include "tests/platform_layout.h"
#include "tests/shm_segments.h"
#include "torvale/btconf.h"
#include "torvale/torvale.h"

namespace lt = libtorrent;
using namespace torvale::daemon;

namespace {

using Clock = std::chrono::steady_clock;

// The files are compared by their hex SHA-256, so a failure prints two short digests rather than
// megabytes of data.
std::string sha256(const std::string &bytes) {
    lt::hasher256 h(bytes.data(), static_cast<int>(bytes.size()));
    return lt::aux::to_hex(h.final());
}

// The temporary stream is closed and flushed at the end of the statement, so the file is complete
// before the next line reads it.
void put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A free loopback TCP port, for the daemon's session to listen on.
int free_port() {
    // Binding port 0 lets the kernel choose a port. getsockname reads it back, and the socket is
    // closed so the daemon can bind the port itself.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A bare session of the test on loopback, by TCP only.
std::unique_ptr<lt::session> loopback_session() {
    // DHT, local discovery, UPnP, NAT-PMP and uTP are off, so peers meet only through an explicit
    // connect over TCP. Several connections per IP are allowed because the daemon, the seeder and
    // the leechers all share 127.0.0.1.
    lt::settings_pack s;
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    for (auto name :
         {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
          lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp,
          lt::settings_pack::enable_outgoing_utp, lt::settings_pack::enable_incoming_utp})
        s.set_bool(name, false);
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status);
    auto session = std::make_unique<lt::session>(lt::session_params(std::move(s)));
    // Rate limits hold for loopback peers as well.
    lt::ip_filter f;
    // The mask is a bitmask of peer classes: it puts every IPv4 peer in the global class, the one
    // that upload_rate_limit applies to.
    f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
               1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    session->set_peer_class_filter(f);
    return session;
}

// The bencoded torrent of `path` (a file or a folder), 16 KiB pieces.
std::string make_torrent(const std::string &path) {
    // The file storage names start with the last component of path, so the piece hashes are read
    // relative to its parent. For example, seeds_/pack is hashed under seeds_ as pack/a.bin.
    lt::file_storage fs;
    lt::add_files(fs, path);
    lt::create_torrent ct(fs, 16 * 1024);
    lt::set_piece_hashes(ct, path.substr(0, path.rfind('/')));
    std::string out;
    lt::bencode(std::back_inserter(out), ct.generate());
    return out;
}

// Polls every 20 ms until done() holds or time runs out, then checks once more. A condition that
// turns true during the last sleep still counts. For example, 1.0 becomes a 1000 ms deadline.
bool wait_for(const std::function<bool()> &done, double seconds) {
    auto until = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    while (Clock::now() < until) {
        if (done())
            return true;
        usleep(20000);
    }
    return done();
}

// The fixture builds a volume with an @download directory and a share "video" owned by uid 65534,
// which is tied to user nobody. It starts a seeder session, then stores BT settings with port_ and
// every other field set to 1. The daemon is started by each test through start(), and TearDown
// kills it.
class Torrent : public Layout {
  protected:
    void SetUp() override {
        Layout::SetUp();
        // The torvale system account is created only if it is missing, with a no-login shell.
        ASSERT_EQ(run_shell("id torvale >/dev/null 2>&1 || useradd --system --no-create-home "
                            "--shell /usr/sbin/nologin torvale"),
                  0);
        chmod(root().c_str(), 0755);
        tmp_ = volume_dir("volume1") + "/@download";
        make_dirs(tmp_);
        link_download_dir(tmp_);
        mounts({"/dev/sdb1 " + volume_dir("volume1") + " ext4 rw 0 0"});
        share_ = volume_dir("volume1") + "/video";
        make_dirs(share_);
        // This uid matches the one given to nobody in user_setting below, which lets the test
        // check the owner of downloaded files.
        chown(share_.c_str(), 65534, 65534);
        chmod(share_.c_str(), 0755);
        shares({"video\t" + share_ + "\t0"});
        exec("INSERT INTO user_setting(username, uid, share_folder) VALUES ('nobody', 65534, "
             "'video')");
        seeds_ = root() + "/seeds";
        make_dirs(seeds_);
        seeder_ = loopback_session();
        port_ = free_port();
        DownloadBtConf bt{port_, 1, 1, 1, 1, 1};
        ASSERT_EQ(DownloadBtConfSet(&bt), 0);
        // The variable is set before start() forks, so the daemon inherits the seeder's address
        // and can connect to it.
        setenv("TORVALE_BT_PEER", ("127.0.0.1:" + std::to_string(seeder_->listen_port())).c_str(),
               1);
        conf(0, 0);
    }
    void TearDown() override {
        // The daemon is killed with SIGKILL and reaped. The seeder goes before the layout is
        // removed, since it may still hold files under seeds_.
        if (daemon_ > 0) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
        seeder_.reset();
        Layout::TearDown();
    }

    // The seeding defaults of new tasks: ratio in percent, interval in minutes.
    static void conf(int ratio, int interval) {
        // memset zeroes every field this function does not set.
        DownloadConf c;
        std::memset(&c, 0, sizeof c);
        c.seeding_ratio = ratio;
        c.seeding_interval = interval;
        ASSERT_EQ(DownloadConfSet(&c), 0);
    }

    void start(const char *stall = "600") {
        // stdio is flushed before fork, so buffered output is not written a second time by the
        // child.
        std::fflush(nullptr);
        daemon_ = fork();
        if (daemon_ == 0) {
            // stderr is appended to daemon.err, so a restart in the same test keeps the earlier
            // log. _exit(127) ends the child if execl fails.
            int err = open((root() + "/daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 2);
            execl(TORVALE_CLI, "torvale", "daemon", "--foreground", "--bt-stall", stall, nullptr);
            _exit(127);
        }
        // Waits up to 200 × 20 ms = 4 s for the daemon's trigger shared-memory segment as a sign
        // that it is ready. The test goes on even if the segment never appears.
        for (int i = 0; i < 200 && shmget(DOWNLOAD_SHM_TRIGGER_KEY, 4, 0666) == -1; ++i)
            usleep(20000);
    }

    // Seeds `path` (under seeds_) from the test's seeder; returns the torrent's bytes.
    std::string seed(const std::string &path) {
        std::string bytes = make_torrent(path);
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        p.save_path = seeds_;
        // seed_mode makes the seeder take the files as complete without checking them. save_path
        // is seeds_ because the torrent's names start at path's last component.
        p.flags |= lt::torrent_flags::seed_mode;
        seeder_->add_torrent(std::move(p));
        return bytes;
    }

    int add_torrent(const std::string &bytes) {
        std::string file = root() + "/task.torrent";
        put(file, bytes);
        // The task belongs to user nobody and downloads into the share "video".
        EXPECT_EQ(DownloadTaskAddTorrent("nobody", file.c_str(), "video", nullptr, nullptr), 0);
        return last_added();
    }
    int add_link(const std::string &link) {
        EXPECT_EQ(DownloadTaskAddWithDst("nobody", link.c_str(), "video"), 0);
        return last_added();
    }
    static int last_added() {
        int id = DownloadLastTaskIDGet("nobody");
        // The task id is read first, and then the daemon is triggered from a separate process so
        // it picks up the new task.
        in_fresh_process([] { NAVODownloadTrigger(); });
        return id;
    }
    int status(int id) {
        std::string v =
            value("SELECT status FROM download_queue WHERE task_id=" + std::to_string(id));
        return v == "<none>" ? -1 : std::stoi(v);
    }
    bool wait_status(int id, int want, double seconds = 20) {
        return wait_for([&] { return status(id) == want; }, seconds);
    }
    std::string field(int id, const std::string &column) {
        return value("SELECT " + column +
                     " FROM download_queue WHERE task_id=" + std::to_string(id));
    }
    std::string log() { return slurp(root() + "/daemon.err"); }
    std::string state(int id) {
        // A one-line summary of the task plus the whole daemon log, printed when an assertion
        // fails.
        return "status " + std::to_string(status(id)) + ", error " +
               value("SELECT error FROM download_task_note WHERE task_id=" + std::to_string(id)) +
               ", size " + field(id, "current_size") + ", uploaded " + field(id, "total_upload") +
               ", ratio " + field(id, "seeding_ratio") + "; " + log();
    }
    // Progress rows are written while somebody asks for them.
    static void want_progress() {
        in_fresh_process([] { DownloadTriggerProgress(); });
    }

    std::string tmp_, share_, seeds_;
    DaemonSegments segments_;
    std::unique_ptr<lt::session> seeder_;
    int port_ = 0;
    pid_t daemon_ = -1;
};

TEST_F(Torrent, TorrentFileAndMagnetDownloadIntoTheShareAsTheUser) {
    // A folder torrent with nested files whose sizes are not piece-aligned, for example 300 KiB +
    // 5 bytes, and a magnet for a single file. The magnet is built from the best info hash in hex
    // plus a display name.
    make_dirs(seeds_ + "/pack/sub");
    std::string a = bytes_of(700 * 1024, 1), b = bytes_of(300 * 1024 + 5, 2),
                one = bytes_of(500 * 1024 + 77, 3);
    put(seeds_ + "/pack/a.bin", a);
    put(seeds_ + "/pack/sub/b.bin", b);
    put(seeds_ + "/one.bin", one);
    std::string pack = seed(seeds_ + "/pack");
    std::string single = seed(seeds_ + "/one.bin");
    lt::torrent_info single_info(single, lt::from_span);
    std::string magnet =
        "magnet:?xt=urn:btih:" + lt::aux::to_hex(single_info.info_hashes().get_best()) +
        "&dn=one.bin";
    start();
    int file_task = add_torrent(pack);
    int magnet_task = add_link(magnet);
    ASSERT_TRUE(wait_status(file_task, TASK_STATUS_FINISHED)) << state(file_task);
    ASSERT_TRUE(wait_status(magnet_task, TASK_STATUS_FINISHED)) << state(magnet_task);
    EXPECT_EQ(sha256(slurp(share_ + "/pack/a.bin")), sha256(a));
    EXPECT_EQ(sha256(slurp(share_ + "/pack/sub/b.bin")), sha256(b));
    EXPECT_EQ(sha256(slurp(share_ + "/one.bin")), sha256(one));
    struct stat st {};
    for (const char *p : {"/pack", "/pack/sub", "/pack/sub/b.bin", "/one.bin"}) {
        // lstat does not follow symlinks, so the uid checked is that of the entry itself.
        ASSERT_EQ(lstat((share_ + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 65534u) << p;
    }
    // The magnet's name and size come from its metadata.
    EXPECT_EQ(field(magnet_task, "filename"), "one.bin");
    EXPECT_EQ(field(magnet_task, "total_size"), std::to_string(one.size()));
    // The folder torrent's size is the sum of its files: 716800 + 307205 = 1024005 bytes.
    EXPECT_EQ(field(file_task, "total_size"), std::to_string(a.size() + b.size()));
    for (int id : {file_task, magnet_task}) {
        EXPECT_EQ(count("SELECT 1 FROM download_event WHERE kind='finished' AND task_id=" +
                        std::to_string(id)),
                  1);
        // A finished task leaves no directory under .transfer.
        EXPECT_NE(lstat((tmp_ + "/.transfer/" + std::to_string(id)).c_str(), &st), 0);
    }
}

TEST_F(Torrent, SeedsFromTheShareUntilTheRatioThenFinishes) {
    // With a ratio of 100 percent, seeding ends once 1 MiB has been uploaded. The share already
    // holds a film.mkv, so the download must take another name.
    conf(100, 0); // once the size uploaded
    std::string body = bytes_of(1024 * 1024, 4);
    put(seeds_ + "/film.mkv", body);
    std::ofstream(share_ + "/film.mkv") << "the user's own";
    std::string bytes = seed(seeds_ + "/film.mkv");
    start();
    want_progress();
    int id = add_torrent(bytes);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SEEDING)) << state(id);
    // The test's seeder goes; a leecher gets everything from the daemon.
    seeder_.reset();
    // The user's own film.mkv stays untouched, and the download is stored as film1.mkv.
    EXPECT_EQ(slurp(share_ + "/film1.mkv"), body);
    EXPECT_EQ(slurp(share_ + "/film.mkv"), "the user's own");
    EXPECT_EQ(field(id, "filename"), "film1.mkv");
    auto leecher = loopback_session();
    std::string got = root() + "/leech";
    make_dirs(got);
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
    p.save_path = got;
    lt::torrent_handle h = leecher->add_torrent(std::move(p));
    // With the test's seeder gone, the daemon on port_ is the only source the leecher can reach.
    h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), port_));
    ASSERT_TRUE(wait_for([&] { return h.status().is_seeding; }, 20)) << state(id);
    EXPECT_EQ(sha256(slurp(got + "/film.mkv")), sha256(body));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 10)) << state(id);
    EXPECT_GE(std::stoll(field(id, "total_upload")), static_cast<long long>(body.size()));
    // Seeding stopped: a second leecher gets nothing from the daemon.
    auto second = loopback_session();
    std::string again = root() + "/again";
    make_dirs(again);
    lt::add_torrent_params q;
    q.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
    q.save_path = again;
    lt::torrent_handle h2 = second->add_torrent(std::move(q));
    // After 1.5 s the second leecher has not received a single byte.
    h2.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), port_));
    usleep(1500000);
    EXPECT_EQ(h2.status().total_wanted_done, 0);
    EXPECT_EQ(slurp(share_ + "/film1.mkv"), body) << "seeding kept the file";
}

TEST_F(Torrent, PauseAndDeleteActWithinASecond) {
    // 4 MiB at 512 KiB/s takes about 8 s, so the download is still running when it is paused and
    // deleted.
    std::string body = bytes_of(4 * 1024 * 1024, 5);
    put(seeds_ + "/slow.bin", body);
    lt::settings_pack s;
    s.set_int(lt::settings_pack::upload_rate_limit, 512 * 1024);
    seeder_->apply_settings(s);
    std::string bytes = seed(seeds_ + "/slow.bin");
    start();
    want_progress();
    int id = add_torrent(bytes);
    // want_progress earlier makes the daemon write current_size, which this waits on.
    ASSERT_TRUE(wait_for([&] { return std::stoll(field(id, "current_size")) > 0; }, 20))
        << state(id);
    ASSERT_EQ(DownloadTaskPause(id), 0);
    in_fresh_process([] { NAVODownloadTrigger(); });
    std::string task_dir = tmp_ + "/.transfer/" + std::to_string(id);
    auto paused_at = Clock::now();
    // Paused: the engine wrote its resume data and the torrent is gone from it.
    ASSERT_TRUE(wait_for([&] { return field(id, "pid") == "-1"; }, 1.0)) << state(id);
    EXPECT_LT(Clock::now() - paused_at, std::chrono::seconds(1));
    struct stat st {};
    EXPECT_EQ(stat((task_dir + "/resume").c_str(), &st), 0);
    ASSERT_EQ(DownloadTaskContinue(id), 0);
    in_fresh_process([] { NAVODownloadTrigger(); });
    ASSERT_TRUE(wait_status(id, TASK_STATUS_DOWNLOADING, 5)) << state(id);
    ASSERT_EQ(DownloadTaskDelete(id), 0);
    in_fresh_process([] { NAVODownloadTrigger(); });
    auto deleted_at = Clock::now();
    // Deleting removes the task's .transfer directory, which must be gone within 1 s.
    ASSERT_TRUE(wait_for([&] { return lstat(task_dir.c_str(), &st) != 0; }, 1.0)) << state(id);
    EXPECT_LT(Clock::now() - deleted_at, std::chrono::seconds(1));
}

TEST_F(Torrent, AfterKillNineItContinuesFromItsVerifiedPieces) {
    // 3 MiB at 512 KiB/s takes about 6 s, which leaves time to kill the daemon partway through.
    std::string body = bytes_of(3 * 1024 * 1024, 6);
    put(seeds_ + "/big.bin", body);
    lt::settings_pack s;
    s.set_int(lt::settings_pack::upload_rate_limit, 512 * 1024);
    seeder_->apply_settings(s);
    std::string bytes = seed(seeds_ + "/big.bin");
    lt::torrent_handle from = seeder_->get_torrents().at(0);
    start();
    int id = add_torrent(bytes);
    std::string resume = tmp_ + "/.transfer/" + std::to_string(id) + "/resume";
    // Killed once resume data listing some pieces is on disk.
    ASSERT_TRUE(wait_for(
        [&] {
            lt::error_code ec;
            std::string r = slurp(resume);
            if (r.empty())
                return false;
            lt::add_torrent_params p = lt::read_resume_data(r, ec);
            int have = 0;
            for (bool b : p.have_pieces)
                have += b ? 1 : 0;
            // 32 pieces × 16 KiB = 512 KiB recorded as held in the resume data.
            return !ec && have >= 32; // 512 KiB
        },
        15))
        << state(id);
    // SIGKILL gives the daemon no chance to save more. start() again appends to the same log.
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    long long before = from.status().total_payload_upload;
    start();
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FINISHED, 20)) << state(id);
    EXPECT_EQ(sha256(slurp(share_ + "/big.bin")), sha256(body));
    long long sent = from.status().total_payload_upload;
    // A download from zero would need the whole file again after the kill.
    EXPECT_LT(sent - before, static_cast<long long>(body.size()) - 512 * 1024 + 64 * 1024)
        << "sent before the kill " << before << ", in all " << sent;
    EXPECT_LE(sent, static_cast<long long>(body.size()) + 1024 * 1024);
}

TEST_F(Torrent, AStalledTorrentWaitsForPeersAndIsRetried) {
    put(seeds_ + "/lonely.bin", bytes_of(64 * 1024, 7));
    // No session seeds this torrent, so it can only stall.
    std::string bytes = make_torrent(seeds_ + "/lonely.bin"); // nobody seeds it
    // "2" is passed as --bt-stall.
    start("2");
    int id = add_torrent(bytes);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_DOWNLOADING, 5)) << state(id);
    // Having started downloading, the task must move to waiting, with the reason shown by task
    // show.
    ASSERT_TRUE(wait_for([&] { return status(id) == TASK_STATUS_WAITING; }, 6)) << state(id);
    std::string out = root() + "/show.json";
    run_shell(std::string(TORVALE_CLI) + " --json task show " + std::to_string(id) + " > " + out);
    EXPECT_NE(slurp(out).find("\"reason\" : \"waiting: no peers\""), std::string::npos)
        << slurp(out);
    // Offered again after the stall time.
    EXPECT_TRUE(wait_status(id, TASK_STATUS_DOWNLOADING, 6)) << state(id);
}

TEST_F(Torrent, AFullVolumePausesItWithItsReason) {
    // A 1 MiB tmpfs as the temporary download directory, in the test's own namespace.
    if (run_shell("mount -t tmpfs -o size=1m tmpfs " + tmp_) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    std::string body = bytes_of(3 * 1024 * 1024, 8);
    put(seeds_ + "/huge.bin", body);
    std::string bytes = seed(seeds_ + "/huge.bin");
    start();
    int id = add_torrent(bytes);
    bool waited = wait_for(
        [&] {
            return value("SELECT reason FROM download_task_note WHERE task_id=" +
                         std::to_string(id)) == "waiting: volume full";
        },
        20);
    // The daemon is killed and the tmpfs lazily unmounted before the assertion, so a failure still
    // leaves neither behind. daemon_ = -1 keeps TearDown from killing it again.
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    run_shell("umount -l " + tmp_);
    ASSERT_TRUE(waited) << state(id);
}

TEST_F(Torrent, AHostileTorrentEndsInAReadableError) {
    start();
    // Each piece hash in "pieces" is 20 bytes, so 3 bytes cannot hold one.
    int id = add_torrent("d4:infod6:lengthi5e4:name3:abc12:piece lengthi16384e6:pieces3:xyzee");
    ASSERT_TRUE(wait_status(id, TASK_STATUS_ERROR, 10)) << state(id);
    EXPECT_NE(value("SELECT error FROM download_task_note WHERE task_id=" + std::to_string(id))
                  .find("the torrent file is not valid"),
              std::string::npos);
}

TEST_F(Torrent, SettingsAreStoredAndShown) {
    std::string out = root() + "/conf.json";
    // Switch values are read without case ("OFF"). Switches not named keep the 1 set by SetUp.
    ASSERT_EQ(run_shell(std::string(TORVALE_CLI) +
                        " --json conf set --bt-port 7001 --bt-dht off --bt-utp OFF > " + out),
              0);
    std::string shown = slurp(out);
    for (const char *want : {"\"bt_port\" : 7001", "\"bt_dht\" : 0", "\"bt_utp\" : 0",
                             "\"bt_lsd\" : 1", "\"bt_upnp\" : 1", "\"bt_natpmp\" : 1"})
        EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;
    // A switch value other than on or off, and a port above 65535, make the command fail.
    EXPECT_NE(run_shell(std::string(TORVALE_CLI) + " conf set --bt-dht maybe 2>/dev/null"), 0);
    EXPECT_NE(run_shell(std::string(TORVALE_CLI) + " conf set --bt-port 70000 2>/dev/null"), 0);
    DownloadBtConf bt{};
    ASSERT_EQ(DownloadBtConfGet(&bt), 0);
    EXPECT_EQ(bt.port, 7001);
    EXPECT_EQ(bt.dht, 0);
    EXPECT_EQ(bt.utp, 0);
    // DownloadBtConfSet refuses a field set to 2 and a null pointer.
    DownloadBtConf bad{6881, 2, 1, 1, 1, 1};
    EXPECT_EQ(DownloadBtConfSet(&bad), -1);
    EXPECT_EQ(DownloadBtConfSet(nullptr), -1);
    DownloadBtConf none{1, 0, 0, 0, 0, 0};
    // engine_switches gives "-" when no switch is on, and otherwise the names of the switches that
    // are on, joined by commas.
    EXPECT_EQ(engine_switches(none), "-");
    EXPECT_EQ(engine_switches(DownloadBtConf{1, 1, 0, 1, 0, 1}), "dht,upnp,utp");
}

// A torrent's info dictionary with the given files and piece length.
std::string torrent_of(const std::vector<std::string> &paths, long long piece_length) {
    // Each file has length 1, so the total size equals the number of files. Each path is split on
    // '/' into its components; the last one is taken with npos as the length.
    lt::entry info;
    info["name"] = "t";
    info["piece length"] = piece_length;
    lt::entry::list_type files;
    for (const std::string &p : paths) {
        lt::entry f;
        f["length"] = 1;
        lt::entry::list_type parts;
        size_t at = 0;
        while (true) {
            size_t slash = p.find('/', at);
            parts.emplace_back(p.substr(at, slash == std::string::npos ? slash : slash - at));
            if (slash == std::string::npos)
                break;
            at = slash + 1;
        }
        f["path"] = parts;
        files.push_back(f);
    }
    info["files"] = files;
    long long total = static_cast<long long>(paths.size());
    // The piece count is the total divided by the piece length, rounded up: 2 files with 16384
    // give 1 piece, written as 20 bytes of 'x'. A piece length of 0 or less still gives 1 piece.
    long long pieces = piece_length > 0 ? (total + piece_length - 1) / piece_length : 1;
    info["pieces"] = std::string(static_cast<size_t>(pieces) * 20, 'x');
    lt::entry top;
    top["info"] = info;
    std::string out;
    lt::bencode(std::back_inserter(out), top);
    return out;
}

// Each hostile torrent is refused, or loaded with names that stay in its folder.
TEST(TorrentChecks, HostileTorrentsAreRefusedOrStayInTheirFolder) {
    std::string why;
    lt::add_torrent_params p;
    // load_torrent refuses input that is not bencode, a good torrent cut in half, a 1 GiB piece
    // length and 100000 files. Input over 8 MiB is refused before it is parsed, with the reason
    // checked exactly.
    EXPECT_FALSE(load_torrent("not bencoded at all", p, why));
    std::string good = torrent_of({"a", "b/c"}, 16384);
    ASSERT_TRUE(load_torrent(good, p, why)) << why;
    EXPECT_FALSE(load_torrent(good.substr(0, good.size() / 2), p, why));
    why.clear();
    EXPECT_FALSE(load_torrent(torrent_of({"a"}, 1LL << 30), p, why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(load_torrent(std::string(9 << 20, 'd'), p, why));
    EXPECT_EQ(why, "the torrent file is larger than 8 MiB");
    std::vector<std::string> many;
    for (int i = 0; i < 100000; ++i)
        many.push_back("f" + std::to_string(i));
    EXPECT_FALSE(load_torrent(torrent_of(many, 1 << 20), p, why));
    // Each hostile path set must either be refused with a reason, or load with every path passing
    // safe_path and no two paths alike. The duplicate pair "x", "x" shows why uniqueness is
    // checked.
    for (const auto &paths : std::vector<std::vector<std::string>>{
             {"../../etc/passwd"}, {"/etc/passwd"}, {"a/../../b"}, {"x", "x"}, {"a\\..\\b"}}) {
        lt::add_torrent_params q;
        std::string reason;
        if (!load_torrent(torrent_of(paths, 16384), q, reason)) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        std::set<std::string> seen;
        const lt::file_storage &fs = q.ti->files();
        for (lt::file_index_t i : fs.file_range()) {
            EXPECT_TRUE(safe_path(fs.file_path(i))) << fs.file_path(i);
            EXPECT_TRUE(seen.insert(fs.file_path(i)).second) << fs.file_path(i);
        }
    }
    // safe_path refuses an empty path, an absolute one, "." and ".." components, empty components
    // and control characters.
    for (const char *bad : {"", "/a", "a/../b", "..", "a//b", "a/./b", "a\tb/\x01"})
        EXPECT_FALSE(safe_path(bad)) << bad;
    EXPECT_TRUE(safe_path("dir/sub/file.bin"));
}

TEST(TorrentChecks, SeedingLimitsInPercentAndMinutes) {
    // The setting holds a ratio in percent and an interval in minutes; 0 turns a limit off. Then
    // come the size, bytes uploaded and seconds seeded. Ratio 150 on 1000 bytes is reached at 1500
    // uploaded, and 2 minutes at 120 s.
    DownloadTaskSetting ratio{150, 0}, interval{0, 2}, both{100, 1}, none{0, 0};
    EXPECT_FALSE(seeding_limit_reached(ratio, 1000, 1499, 99999));
    EXPECT_TRUE(seeding_limit_reached(ratio, 1000, 1500, 0));
    EXPECT_FALSE(seeding_limit_reached(interval, 1000, 999999, 119));
    EXPECT_TRUE(seeding_limit_reached(interval, 1000, 0, 120));
    EXPECT_TRUE(seeding_limit_reached(both, 1000, 0, 60)) << "whichever comes first";
    EXPECT_TRUE(seeding_limit_reached(both, 1000, 1000, 0));
    EXPECT_FALSE(seeding_limit_reached(none, 1000, 1LL << 40, 1 << 30));
    // Past 2^53 bytes uploaded the comparison still holds.
    EXPECT_FALSE(seeding_limit_reached(ratio, 1LL << 60, (1LL << 60) + 1, 0));
}

// The message has 14 fields after "progress". By the checks, field 2 is the current size, 3 the
// total, 5 the upload rate, 7 the peers, 9 the pieces, 11 the upload, 12 the seeding time and 13
// the status. Trailing junk ("4x"), a negative number and a missing field each make the whole
// message fail.
TEST(TorrentChecks, ProgressMessagesAreParsedStrictly) {
    DownloadProgressInfo info{};
    long long total = 0;
    int status = 0;
    std::vector<std::string> f = {"progress", "7",  "100", "200", "30",  "40", "5",
                                  "3",        "12", "6",   "12",  "999", "61", "8"};
    ASSERT_TRUE(parse_progress(f, info, total, status));
    EXPECT_EQ(info.current_size, 100);
    EXPECT_EQ(total, 200);
    EXPECT_EQ(info.upload_rate, 40);
    EXPECT_EQ(info.connected_peers, 3);
    EXPECT_EQ(info.downloaded_pieces, 6);
    EXPECT_EQ(info.total_upload, 999);
    EXPECT_EQ(info.seeding_elapsed, 61);
    EXPECT_EQ(status, 8);
    f[5] = "4x";
    EXPECT_FALSE(parse_progress(f, info, total, status));
    f[5] = "-1";
    EXPECT_FALSE(parse_progress(f, info, total, status));
    f.pop_back();
    EXPECT_FALSE(parse_progress(f, info, total, status));
}

} // namespace
