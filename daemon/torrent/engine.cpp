// The daemon's BitTorrent process (`torvale-torrent`): one session for every torrent of
// the daemon, run by the root part as its second unprivileged child on a SOCK_SEQPACKET
// socket. It writes only into the tasks' directories under the transfer directory and
// reads the finished files where the root part put them, to seed them from there.
//
//   root -> engine:  start ID LINK (a magnet, or "" for the task's torrent file) |
//                    stop ID | delete ID | seed ID DIR NAME | rate BYTES_PER_SECOND
//   engine -> root:  progress ID DONE TOTAL DOWN UP PEERS CONNECTED PIECES HAVE AVAILABLE
//                    UPLOADED SEEDING_SECONDS STATUS | meta ID SIZE NAME | done ID NAME |
//                    fail ID REASON | full ID volume | stopped ID
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "daemon/protocol.h"
#include "daemon/torrent/torrent_files.h"

namespace lt = libtorrent;

namespace torvale::daemon {

namespace {

// The tick runs at least once a second, even with no commands or alerts.
constexpr int kTickMs = 1000;
constexpr int kResumeSeconds = 60;
constexpr int kPieceSaveSeconds = 2;

// What waits for a torrent's resume data to be on disk.
enum class After { nothing, stop, full, done, stall };

// The engine's record of one task's torrent, keyed by task id in torrents_.
struct Torrent {
    int id = 0;
    lt::torrent_handle handle;
    bool seeding_place = false; // its files are in their final place
    bool meta_sent = false;
    // Set by stop(). saved() acts on it once the resume data has been written or has failed.
    After after = After::nothing;
    double saved_at = 0;
    double peer_seen = 0; // the last time it had a peer (or was checked)
};

std::string read_all(const std::string &path, size_t max) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char buf[65536];
    // The read stops once more than max bytes are held, so the result can exceed max by less than
    // one buffer. A file that is missing or unreadable gives "".
    while (in && out.size() <= max) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    return out;
}

// Temporary name, fsync, rename: a crash leaves the old resume data or the new one.
bool write_atomically(const std::string &path, const std::vector<char> &bytes) {
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // Every step runs even after an earlier one fails, so the descriptor is always closed.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    // Syncing the directory makes the rename itself survive a crash. A failure here is ignored
    // because the data is already in place.
    std::string dir = path.substr(0, path.rfind('/'));
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool test_mode() {
    return getenv("TORVALE_ROOT") != nullptr;
}

// A test's setting, read only in a scratch layout.
const char *test_setting(const char *name) {
    return test_mode() ? getenv(name) : nullptr;
}

// Turns the session state into the STATUS number of the progress message. Checking splits on
// is_finished, and every state not listed gives 2.
int status_of(const lt::torrent_status &st) {
    switch (st.state) {
    case lt::torrent_status::checking_files:
    case lt::torrent_status::checking_resume_data:
        return st.is_finished ? 7 : 6;
    case lt::torrent_status::finished:
    case lt::torrent_status::seeding:
        return 8;
    default:
        return 2;
    }
}

class Engine {
  public:
    // The switch list is wrapped in commas so on() matches whole names only: "dht,lsd" becomes
    // ",dht,lsd,", and on("ht") is false.
    Engine(int sock, std::string base, int stall_seconds, int port, std::string switches)
        : sock_(sock), base_(std::move(base)), stall_seconds_(stall_seconds), port_(port),
          switches_("," + switches + ",") {}

    int run(int signals) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        session_ = std::make_unique<lt::session>(params());
        apply_peer_classes();
        // The notify callback runs on the session's own thread, so it only bumps the eventfd,
        // which wakes the poll below.
        session_->set_alert_notify([this] {
            uint64_t one = 1;
            (void)!write(wake_, &one, sizeof one);
        });
        double last_tick = 0;
        while (true) {
            pollfd fds[3] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}, {signals, POLLIN, 0}};
            poll(fds, 3, kTickMs);
            // A signal, or the root part hanging up, ends the loop. Resume data is then saved for
            // every torrent.
            if (fds[2].revents != 0 || (fds[0].revents != 0 && !read_commands()))
                break;
            if (fds[1].revents != 0) {
                // Draining the eventfd counter lets the next poll block again.
                uint64_t n = 0;
                (void)!read(wake_, &n, sizeof n);
            }
            take_alerts();
            // Frequent alert wake-ups still give at most one tick per second.
            if (now() - last_tick >= kTickMs / 1000.0) {
                last_tick = now();
                tick();
            }
        }
        save_all();
        return 0;
    }

  private:
    lt::session_params params() {
        lt::settings_pack s;
        // In a scratch layout nothing but loopback is reached.
        bool offline = test_mode();
        std::string p = std::to_string(port_);
        s.set_str(lt::settings_pack::listen_interfaces,
                  offline ? "127.0.0.1:" + p : "0.0.0.0:" + p + ",[::]:" + p);
        s.set_bool(lt::settings_pack::enable_dht, !offline && on("dht"));
        s.set_bool(lt::settings_pack::enable_lsd, !offline && on("lsd"));
        s.set_bool(lt::settings_pack::enable_upnp, !offline && on("upnp"));
        s.set_bool(lt::settings_pack::enable_natpmp, !offline && on("natpmp"));
        // Encryption is offered in both directions but not required; pe_both accepts plaintext and
        // RC4 alike.
        s.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_enabled);
        s.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_enabled);
        s.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_both);
        s.set_bool(lt::settings_pack::prefer_rc4, false);
        // uTP is slow over loopback; on loopback the test's peers are reached by TCP.
        s.set_bool(lt::settings_pack::enable_outgoing_utp, !offline && on("utp"));
        s.set_bool(lt::settings_pack::enable_incoming_utp, !offline && on("utp"));
        s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, offline);
        // Only alerts of these categories reach on_alert. Resume-data, finish, error and state
        // alerts are among them.
        s.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                     lt::alert_category::error |
                                                     lt::alert_category::storage);
        s.set_str(lt::settings_pack::user_agent, "Torvale");
        return lt::session_params(std::move(s));
    }

    bool on(const char *name) const {
        return switches_.find("," + std::string(name) + ",") != std::string::npos;
    }

    // The rate limits hold for every peer, local ones included (by default the local
    // peer class is left unlimited).
    void apply_peer_classes() {
        lt::ip_filter f;
        // Every IPv4 and IPv6 address goes into the global peer class, so the session rate limit
        // also binds loopback and LAN peers.
        std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
        f.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
        f.add_rule(lt::make_address("::"),
                   lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
        session_->set_peer_class_filter(f);
    }

    std::string dir_of(int id) const { return base_ + "/" + std::to_string(id); }
    std::string resume_path(int id) const { return dir_of(id) + "/" + kResumeName; }

    void send(const std::string &m) { send_message(sock_, m); }
    void fail(int id, const std::string &why) { send("fail\t" + std::to_string(id) + "\t" + why); }

    bool read_commands() {
        return receive_each(sock_, [this](const std::string &message) {
            // At most four fields are split off, so a seed's NAME, the last field, keeps any tabs
            // it contains. An id that is missing or not a number becomes 0.
            std::vector<std::string> f = fields(message, 4);
            int id = f.size() > 1 ? std::atoi(f[1].c_str()) : 0;
            if (f[0] == "start" && f.size() >= 3)
                start(id, f[2]);
            else if (f[0] == "stop")
                stop(id, After::stop);
            else if (f[0] == "delete") {
                // A delete removes the torrent at once without saving resume data, and it answers
                // "stopped" even for an unknown id.
                drop(id);
                send("stopped\t" + std::to_string(id));
            } else if (f[0] == "seed" && f.size() == 4)
                seed(id, f[2], f[3]);
            else if (f[0] == "rate" && f.size() >= 2)
                rate(std::atoi(f[1].c_str()));
        });
    }

    void rate(int bytes) {
        lt::settings_pack s;
        // Only the download rate is limited here; 0 lifts the limit.
        s.set_int(lt::settings_pack::download_rate_limit, bytes);
        session_->apply_settings(std::move(s));
    }

    // What a start adds: the resume data of an earlier run, else the magnet or the
    // torrent file. False, with `why`, when it cannot be used.
    bool params_for(int id, const std::string &link, lt::add_torrent_params &p, std::string &why) {
        lt::error_code ec;
        std::string resume = read_all(resume_path(id), kMaxTorrentBytes);
        // Resume data from an earlier run takes precedence over the link. With metadata it must
        // still pass check_files; without metadata (a magnet not yet resolved) it is taken as it
        // is. Its save path is the one stored in it. If the resume data cannot be parsed, the link
        // is used instead.
        if (!resume.empty()) {
            p = lt::read_resume_data(resume, ec, limits());
            if (!ec)
                return p.ti == nullptr || check_files(*p.ti, why);
        }
        if (!link.empty()) {
            p = lt::parse_magnet_uri(link, ec);
            if (ec) {
                why = "the magnet link is not valid: " + ec.message();
                return false;
            }
        } else {
            std::string bytes = read_all(dir_of(id) + "/" + kTorrentName, kMaxTorrentBytes);
            if (!load_torrent(bytes, p, why))
                return false;
        }
        p.save_path = dir_of(id) + "/" + kFilesDir;
        // The result of mkdir is ignored: the folder already exists on a restart.
        mkdir(p.save_path.c_str(), 0755);
        return true;
    }

    void start(int id, const std::string &link) {
        // A start for a task that is already running is ignored.
        if (torrents_.count(id) != 0)
            return;
        lt::add_torrent_params p;
        std::string why;
        if (!params_for(id, link, p, why)) {
            fail(id, why);
            return;
        }
        // The torrent starts at once and stays out of the session's own queueing. Without
        // duplicate_is_error, adding an info-hash that is already present gives back the existing
        // handle instead of an error.
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                     lt::torrent_flags::duplicate_is_error);
        add(id, std::move(p));
    }

    void add(int id, lt::add_torrent_params p) {
        const char *peer = test_setting("TORVALE_BT_PEER");
        // The files count as being in their final place whenever the save path is not the task's
        // files folder, as after seed().
        bool place = p.save_path != dir_of(id) + "/" + kFilesDir;
        lt::error_code ec;
        lt::torrent_handle h = session_->add_torrent(std::move(p), ec);
        if (ec) {
            fail(id, "the torrent could not be added: " + ec.message());
            return;
        }
        Torrent &t = torrents_[id];
        t.id = id;
        t.handle = h;
        t.seeding_place = place;
        t.saved_at = t.peer_seen = now();
        // Alerts carry handles, not task ids, so the best info-hash maps back to the id. drop()
        // must erase this entry together with torrents_.
        by_hash_[h.info_hashes().get_best()] = id;
        // In a scratch layout, TORVALE_BT_PEER ("HOST:PORT") names one peer to dial directly. The
        // split is at the last ':'.
        if (peer != nullptr) {
            std::string s = peer;
            size_t colon = s.rfind(':');
            lt::error_code aec;
            lt::address a = lt::make_address(s.substr(0, colon), aec);
            if (!aec && colon != std::string::npos)
                h.connect_peer(lt::tcp::endpoint(
                    a, static_cast<unsigned short>(std::atoi(s.c_str() + colon + 1))));
        }
        // When the metadata is already known (from a torrent file or from resume data), meta is
        // sent at once. A magnet waits for metadata_received_alert instead.
        if (h.torrent_file() != nullptr && !place)
            meta(t, *h.torrent_file());
    }

    // Pauses the torrent and has its resume data written; `after` says what follows.
    void stop(int id, After after) {
        auto it = torrents_.find(id);
        // For an unknown id, only a plain stop answers "stopped"; the other reasons end silently.
        if (it == torrents_.end()) {
            if (after == After::stop)
                send("stopped\t" + std::to_string(id));
            return;
        }
        it->second.after = after;
        it->second.handle.pause();
        // The cache is flushed so that the pieces listed are on disk. The info dictionary is saved
        // so that seed() can rebuild the torrent from the resume file alone.
        it->second.handle.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                           lt::torrent_handle::save_info_dict);
    }

    // The root part moved the files to DIR (as NAME): seeding goes on from there.
    void seed(int id, const std::string &dir, const std::string &name) {
        lt::error_code ec;
        std::string resume = read_all(resume_path(id), kMaxTorrentBytes);
        lt::add_torrent_params p = lt::read_resume_data(resume, ec, limits());
        if (ec || p.ti == nullptr) {
            fail(id, "the resume data of the finished torrent is missing");
            return;
        }
        const lt::file_storage &fs = p.ti->files();
        std::string old_name = fs.name();
        // The root folder name is replaced in every file path. For example, "Show/ep1.mkv" moved
        // as "Show (1)" becomes "Show (1)/ep1.mkv", and a single-file torrent's path becomes NAME
        // itself.
        if (name != old_name) {
            for (lt::file_index_t i : fs.file_range()) {
                std::string path = fs.file_path(i);
                p.renamed_files[i] = name + path.substr(old_name.size());
            }
        }
        p.save_path = dir;
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        add(id, std::move(p));
    }

    void meta(Torrent &t, const lt::torrent_info &ti) {
        // Each torrent's files are checked and announced only once.
        if (t.meta_sent)
            return;
        t.meta_sent = true;
        std::string why;
        if (!check_files(ti, why)) {
            // The id is copied because drop() erases the record t refers to.
            int id = t.id;
            drop(id);
            fail(id, why);
            return;
        }
        send("meta\t" + std::to_string(t.id) + "\t" + std::to_string(ti.total_size()) + "\t" +
             ti.files().name());
    }

    void drop(int id) {
        auto it = torrents_.find(id);
        if (it == torrents_.end())
            return;
        by_hash_.erase(it->second.handle.info_hashes().get_best());
        // Alerts the removal still produces find no entry in by_hash_, so on_alert ignores them.
        session_->remove_torrent(it->second.handle);
        torrents_.erase(it);
    }

    Torrent *find(const lt::torrent_handle &h) {
        auto it = by_hash_.find(h.info_hashes().get_best());
        if (it == by_hash_.end())
            return nullptr;
        auto t = torrents_.find(it->second);
        return t == torrents_.end() ? nullptr : &t->second;
    }

    void take_alerts() {
        std::vector<lt::alert *> alerts;
        // The alert pointers stay valid only until the next pop_alerts, so each is handled before
        // returning.
        session_->pop_alerts(&alerts);
        for (lt::alert *a : alerts)
            on_alert(a);
    }

    void on_alert(lt::alert *a) {
        auto *ta = dynamic_cast<lt::torrent_alert *>(a);
        // Alerts that are not about a torrent, or are about one already dropped, are ignored.
        Torrent *t = ta != nullptr ? find(ta->handle) : nullptr;
        if (t == nullptr)
            return;
        if (auto *r = lt::alert_cast<lt::save_resume_data_alert>(a)) {
            // A failed write is not reported; saved_at advances and what waited proceeds anyway.
            write_atomically(resume_path(t->id), lt::write_resume_data_buf(r->params));
            t->saved_at = now();
            saved(*t);
        } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
            // A failed save still lets the pending stop, full, done or stall go ahead.
            saved(*t);
        } else if (auto *m = lt::alert_cast<lt::metadata_received_alert>(a)) {
            if (auto ti = m->handle.torrent_file())
                meta(*t, *ti);
        } else if (lt::alert_cast<lt::torrent_finished_alert>(a)) {
            // Only a download still in the task's folder, with nothing pending, finishes. Its
            // "done" is sent by saved() once the resume data is on disk.
            if (!t->seeding_place && t->after == After::nothing)
                stop(t->id, After::done);
        } else if (auto *e = lt::alert_cast<lt::file_error_alert>(a)) {
            // A full volume pauses the torrent and keeps its data for a later start. Any other
            // file error drops the torrent and reports it.
            if (volume_full(*t, e->error))
                stop(t->id, After::full);
            else {
                int id = t->id;
                std::string why = "a file of the torrent failed: " + e->error.message();
                drop(id);
                fail(id, why);
            }
        } else if (auto *te = lt::alert_cast<lt::torrent_error_alert>(a)) {
            if (volume_full(*t, te->error)) {
                stop(t->id, After::full);
                return;
            }
            int id = t->id;
            std::string why = "the torrent failed: " + te->error.message();
            drop(id);
            fail(id, why);
        } else if (lt::alert_cast<lt::state_changed_alert>(a)) {
            // Each state change requests resume data without flushing and sends progress. Because
            // `after` is untouched, saved() returns early for it.
            t->handle.save_resume_data(lt::torrent_handle::save_info_dict);
            progress(*t);
        }
    }

    // A write that failed for want of room. Writes through a mapping of the file show
    // a full volume as a bad address, so the room left decides there.
    static bool volume_full(Torrent &t, const lt::error_code &ec) {
        if (ec == boost::system::errc::no_space_on_device)
            return true;
        if (ec != boost::system::errc::bad_address)
            return false;
        lt::torrent_status st = t.handle.status(lt::torrent_handle::query_save_path);
        struct statvfs vfs {};
        if (statvfs(st.save_path.c_str(), &vfs) != 0)
            return false;
        unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
        // For example, with 1 GiB wanted and 600 MiB done, the volume counts as full when less
        // than 400 MiB is free under the save path.
        return room < static_cast<unsigned long long>(st.total_wanted - st.total_wanted_done);
    }

    // Resume data is on disk: what waited for it follows.
    void saved(Torrent &t) {
        int id = t.id;
        After after = t.after;
        std::string name;
        // The name is read before drop() removes the handle.
        if (auto ti = t.handle.torrent_file())
            name = ti->files().name();
        if (after == After::nothing)
            return;
        // A finished download sends one last progress message before its "done".
        if (after == After::done)
            progress(t);
        drop(id);
        if (after == After::stop)
            send("stopped\t" + std::to_string(id));
        else if (after == After::full)
            send("full\t" + std::to_string(id) + "\tvolume");
        else if (after == After::stall)
            send("stalled\t" + std::to_string(id));
        else
            send("done\t" + std::to_string(id) + "\t" + name);
    }

    void progress(Torrent &t) {
        lt::torrent_status st = t.handle.status();
        int pieces = 0, available = 0;
        if (auto ti = t.handle.torrent_file()) {
            pieces = ti->num_pieces();
            // Unknown (-1) while the torrent is a seed or has no peers.
            available = st.distributed_copies < 0
                            ? (st.is_seeding ? pieces : st.num_pieces)
                            : std::min(pieces, static_cast<int>(st.distributed_copies * pieces));
        }
        long long total = st.total_wanted;
        // Complete but not yet in its final place: still the download, to the queue.
        int status = status_of(st);
        // A torrent that is complete but not yet in its final place reports 8 as 2 and 7 as 6.
        if (!t.seeding_place)
            status = status == 8 ? 2 : status == 7 ? 6 : status;
        std::string m = "progress\t" + std::to_string(t.id);
        // The values follow the order of the progress message: list_peers is every known peer, and
        // num_peers is the connected ones.
        for (long long v :
             {static_cast<long long>(st.total_wanted_done), total,
              static_cast<long long>(st.download_payload_rate),
              static_cast<long long>(st.upload_payload_rate), static_cast<long long>(st.list_peers),
              static_cast<long long>(st.num_peers), static_cast<long long>(pieces),
              static_cast<long long>(st.num_pieces), static_cast<long long>(available),
              static_cast<long long>(st.all_time_upload),
              static_cast<long long>(st.seeding_duration.count()), static_cast<long long>(status)})
            m += "\t" + std::to_string(v);
        send(m);
    }

    void tick() {
        double t = now();
        for (auto &entry : torrents_) {
            Torrent &tor = entry.second;
            // Torrents waiting for their resume data get no progress, no stall check and no
            // further save.
            if (tor.after != After::nothing)
                continue;
            progress(tor);
            if (stalled(tor, t)) {
                stop(tor.id, After::stall);
                continue;
            }
            // Pieces completed since the last save are kept within seconds; nothing
            // else is written more than once a minute.
            bool due =
                t - tor.saved_at >= kResumeSeconds ||
                (t - tor.saved_at >= kPieceSaveSeconds && tor.handle.need_save_resume_data());
            if (due) {
                // saved_at is set when the request is made, so later ticks do not request again
                // while this one is pending.
                tor.saved_at = t;
                // Flushed first: the pieces it lists are on disk after a power loss too.
                tor.handle.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                            lt::torrent_handle::save_info_dict);
            }
        }
    }

    // A download without a peer for the stall time (checking counts as busy).
    bool stalled(Torrent &tor, double t) {
        // A torrent seeding from its final place never stalls, and a stall time of 0 or less turns
        // the check off.
        if (tor.seeding_place || stall_seconds_ <= 0)
            return false;
        lt::torrent_status st = tor.handle.status();
        // peer_seen is refreshed while the torrent has peers, is finished or is checking. With 600
        // seconds and no peer since t = 1000, the torrent stalls at t = 1600.
        if (st.num_peers > 0 || st.is_finished || st.state == lt::torrent_status::checking_files ||
            st.state == lt::torrent_status::checking_resume_data)
            tor.peer_seen = t;
        return t - tor.peer_seen >= stall_seconds_;
    }

    // SIGTERM: every torrent's resume data written before the end.
    void save_all() {
        int pending = 0;
        for (auto &entry : torrents_) {
            entry.second.handle.pause();
            entry.second.handle.save_resume_data(lt::torrent_handle::flush_disk_cache |
                                                 lt::torrent_handle::save_info_dict);
            // Each requested save counts once, and it is paid off by either its success or its
            // failure alert.
            ++pending;
        }
        // Saving waits at most 3 seconds; torrents that have not answered by then keep their last
        // resume file.
        double until = now() + 3;
        while (pending > 0 && now() < until) {
            session_->wait_for_alert(lt::milliseconds(200));
            std::vector<lt::alert *> alerts;
            session_->pop_alerts(&alerts);
            for (lt::alert *a : alerts) {
                auto *r = lt::alert_cast<lt::save_resume_data_alert>(a);
                // Only resume data of known torrents is written. Every other alert is discarded,
                // while the torrents stay in the map so find() still works.
                Torrent *t = r != nullptr ? find(r->handle) : nullptr;
                if (t != nullptr) {
                    write_atomically(resume_path(t->id), lt::write_resume_data_buf(r->params));
                    --pending;
                } else if (lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
                    --pending;
                }
            }
        }
    }

    int sock_;
    std::string base_;
    int stall_seconds_, port_;
    std::string switches_;
    int wake_ = -1;
    std::unique_ptr<lt::session> session_;
    std::map<int, Torrent> torrents_;
    // Keyed by best info-hash and kept in step with torrents_ by add() and drop().
    std::map<lt::sha1_hash, int> by_hash_;
};

} // namespace

} // namespace torvale::daemon

int main(int argc, char **argv) {
    // The arguments are the socket to the root part, the directory holding the task folders, the
    // stall seconds, the listening port and the comma-separated switches.
    if (argc != 6) {
        std::fprintf(stderr, "usage: torvale-torrent FD DIR STALL_SECONDS PORT SWITCHES (started "
                             "by torvale daemon)\n");
        return 2;
    }
    // The signals are blocked before the session starts its threads, so SIGTERM and SIGINT arrive
    // only through the descriptor.
    int signals = torvale::daemon::signal_descriptor({SIGTERM, SIGINT});
    // With umask 022, the 0755 files folders keep their mode and no created file becomes group- or
    // world-writable.
    umask(022);
    torvale::daemon::Engine engine(std::atoi(argv[1]), argv[2], std::atoi(argv[3]),
                                   std::atoi(argv[4]), argv[5]);
    return engine.run(signals);
}
