// The daemon's BitTorrent process beside two bare sessions: the same torrent from a
// seeder of this process over loopback TCP, into a bare session, resp. into the engine
// (`torvale-torrent`, driven over its socket as the daemon drives it). Both read off one
// run: bytes_per_second of each, and their ratio.
//   torvale_torrent_bench --benchmark_filter=Torrent   (the size in MiB is the argument)
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "daemon/protocol.h"

namespace lt = libtorrent;

namespace {

// Measures how fast one torrent moves over loopback TCP from a seeder session in this process,
// first into a second in-process session and then into the separate engine process. Material
// writes the seeded file and its torrent once per benchmark. Each iteration starts a fresh seeder
// through seed and stops the clock once the receiving side has everything. The engine is forked
// with one end of a socketpair, told to start task 1, and counted finished when it reports
// "done\t1". Cleanup runs with timing paused, and the bytes processed come from the argument in
// MiB.
std::unique_ptr<lt::session> loopback_session() {
    lt::settings_pack s;
    s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
    // With DHT, local discovery, port mapping and uTP off, a peer can reach the seeder only
    // through an explicit address, and only over TCP.
    for (auto name :
         {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd,
          lt::settings_pack::enable_upnp, lt::settings_pack::enable_natpmp,
          lt::settings_pack::enable_outgoing_utp, lt::settings_pack::enable_incoming_utp})
        s.set_bool(name, false);
    s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    return std::make_unique<lt::session>(lt::session_params(std::move(s)));
}

// A scratch folder with one file of `mib` MiB and its torrent.
struct Material {
    std::string dir, torrent;
    explicit Material(int mib) {
        // mkdtemp rewrites the XXXXXX of tmpl in place, and dir copies the result.
        char tmpl[] = "/tmp/torvale-bench-bt.XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/seed").c_str(), 0755);
        std::ofstream out(dir + "/seed/data.bin", std::ios::binary);
        // The fixed seed means every run writes, hashes and transfers the same bytes.
        std::mt19937_64 gen(1);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < mib; ++i) {
            // Each 64-bit draw fills 8 bytes, so one 1 MiB block takes 131072 draws.
            for (size_t j = 0; j < block.size(); j += 8) {
                uint64_t v = gen();
                std::memcpy(&block[j], &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();
        lt::file_storage fs;
        lt::add_files(fs, dir + "/seed/data.bin");
        // With 1 MiB pieces, the argument 1024 gives 1024 pieces.
        lt::create_torrent ct(fs, 1 << 20);
        lt::set_piece_hashes(ct, dir + "/seed");
        lt::bencode(std::back_inserter(torrent), ct.generate());
    }
    ~Material() { std::system(("rm -rf " + dir).c_str()); }
};

lt::torrent_handle seed(lt::session &s, const Material &m) {
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(m.torrent, lt::from_span);
    p.save_path = m.dir + "/seed";
    // Seed mode skips the initial hash check, so starting the seeder inside the timed loop stays
    // cheap.
    p.flags |= lt::torrent_flags::seed_mode;
    return s.add_torrent(std::move(p));
}

void BM_TorrentBareSessions(benchmark::State &state) {
    Material m(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto seeder = loopback_session();
        seed(*seeder, m);
        auto leecher = loopback_session();
        std::string into = m.dir + "/bare";
        mkdir(into.c_str(), 0755);
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(m.torrent, lt::from_span);
        p.save_path = into;
        lt::torrent_handle h = leecher->add_torrent(std::move(p));
        // Nothing discovers peers, so the leecher is pointed at the seeder's port, which the
        // system chose for ":0".
        h.connect_peer(lt::tcp::endpoint(lt::make_address("127.0.0.1"), seeder->listen_port()));
        // The loop polls every 5 ms and has no timeout; it ends only once every piece has arrived
        // and passed its hash check.
        while (!h.status().is_seeding)
            usleep(5000);
        // The download folder is removed with the clock stopped, so the next iteration starts from
        // an empty folder.
        state.PauseTiming();
        std::system(("rm -rf " + into).c_str());
        state.ResumeTiming();
    }
    // For example, 1 iteration × 1024 × 1048576 gives 1 GiB processed.
    state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}

void BM_TorrentEngine(benchmark::State &state) {
    Material m(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto seeder = loopback_session();
        seed(*seeder, m);
        std::string base = m.dir + "/engine";
        mkdir(base.c_str(), 0755);
        // The folder name "1" matches the task id in the "start\t1\t" message.
        mkdir((base + "/1").c_str(), 0700);
        std::ofstream(base + "/1/task.torrent", std::ios::binary) << m.torrent;
        int pair[2];
        // SOCK_SEQPACKET keeps each message's boundaries intact.
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair);
        std::string peer = "127.0.0.1:" + std::to_string(seeder->listen_port());
        pid_t pid = fork();
        if (pid == 0) {
            close(pair[0]);
            setenv("TORVALE_ROOT", m.dir.c_str(), 1); // loopback only
            setenv("TORVALE_BT_PEER", peer.c_str(), 1);
            std::string fd = std::to_string(pair[1]);
            execl(TORVALE_ENGINE, "torvale-torrent", fd.c_str(), base.c_str(), "600", "0", "-",
                  nullptr);
            // This exit code is reached only when execl fails.
            _exit(127);
        }
        // The parent closes the child's end, so it sees end-of-stream once the engine exits.
        close(pair[1]);
        torvale::daemon::send_message(pair[0], "start\t1\t");
        bool done = false;
        while (!done) {
            pollfd fd{pair[0], POLLIN, 0};
            // Sixty seconds of silence, or a poll error, ends the wait with done still false.
            if (poll(&fd, 1, 60000) <= 0)
                break;
            if (!torvale::daemon::receive_each(pair[0], [&](const std::string &message) {
                    // Only a message beginning with "done\t1" counts; every other message is
                    // ignored.
                    done = done || message.rfind("done\t1", 0) == 0;
                }))
                break;
        }
        state.PauseTiming();
        if (!done)
            state.SkipWithError("the engine did not finish the torrent");
        close(pair[0]);
        // The engine is stopped and reaped before its folder is removed.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::system(("rm -rf " + base).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}

BENCHMARK(BM_TorrentBareSessions)
    ->Arg(1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TorrentEngine)->Arg(1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
