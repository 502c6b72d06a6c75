// torvale conf: the system download configuration.
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "cli/cli.h"
#include "torvale/btconf.h"
#include "torvale/torvale.h"

namespace {

struct SetArgs {
    std::optional<std::string> when;
    std::optional<int> order, ratio, interval;
    std::optional<int> per_user, per_host, margin;
    std::optional<int> max_active, rate, alt_rate;
    std::optional<int> bt_port;
    std::optional<bool> bt_dht, bt_lsd, bt_upnp, bt_natpmp, bt_utp;
};

void show(const DownloadConf &conf, const DownloadConfRules &rules,
          const DownloadDaemonConf &daemon, const DownloadBtConf &bt) {
    cli::print_record({{"enabled", conf.enabled},
                       {"download_when", conf.download_when},
                       {"download_order", conf.download_order},
                       {"seeding_ratio", conf.seeding_ratio},
                       {"seeding_interval", conf.seeding_interval},
                       {"max_per_user", rules.max_per_user},
                       {"max_per_host", rules.max_per_host},
                       {"free_space_margin", rules.free_space_margin},
                       {"max_active", daemon.max_active},
                       {"rate_limit_kib", daemon.rate_limit_kib},
                       {"alt_rate_limit_kib", daemon.alt_rate_limit_kib},
                       {"bt_port", bt.port},
                       {"bt_dht", bt.dht},
                       {"bt_lsd", bt.lsd},
                       {"bt_upnp", bt.upnp},
                       {"bt_natpmp", bt.natpmp},
                       {"bt_utp", bt.utp}});
}

void get() {
    DownloadConf conf;
    std::memset(&conf, 0, sizeof conf);
    if (DownloadConfGet(&conf) == -1)
        cli::fail("no configuration could be read");
    DownloadConfRules rules{0, 0, 0};
    if (DownloadConfRulesGet(&rules) == -1)
        cli::fail("the queue rules could not be read");
    DownloadDaemonConf daemon{3, 0, 0};
    if (DownloadDaemonConfGet(&daemon) == -1)
        cli::fail("the daemon's settings could not be read");
    DownloadBtConf bt{6881, 1, 1, 1, 1, 1};
    if (DownloadBtConfGet(&bt) == -1)
        cli::fail("the BitTorrent settings could not be read");
    show(conf, rules, daemon, bt);
}

void set(const SetArgs &args) {
    DownloadConf conf;
    std::memset(&conf, 0, sizeof conf);
    // Fields not given keep their stored values; the first store starts from zero.
    if (DownloadConfGet(&conf) == -1)
        std::memset(&conf, 0, sizeof conf);
    if (args.when) {
        if (args.when->size() >= sizeof conf.download_when)
            cli::fail("--when holds at most 11 characters");
        std::strcpy(conf.download_when, args.when->c_str());
    }
    if (args.order)
        conf.download_order = *args.order;
    if (args.ratio)
        conf.seeding_ratio = *args.ratio;
    if (args.interval)
        conf.seeding_interval = *args.interval;
    if (DownloadConfSet(&conf) == -1)
        cli::fail("storing the configuration failed");
    if (args.per_user || args.per_host || args.margin) {
        DownloadConfRules rules{0, 0, 0};
        if (DownloadConfRulesGet(&rules) == -1)
            cli::fail("the queue rules could not be read");
        rules.max_per_user = args.per_user.value_or(rules.max_per_user);
        rules.max_per_host = args.per_host.value_or(rules.max_per_host);
        rules.free_space_margin = args.margin.value_or(rules.free_space_margin);
        if (DownloadConfRulesSet(&rules) == -1)
            cli::fail("storing the queue rules failed");
    }
    if (args.max_active || args.rate || args.alt_rate) {
        DownloadDaemonConf daemon{3, 0, 0};
        if (DownloadDaemonConfGet(&daemon) == -1)
            cli::fail("the daemon's settings could not be read");
        daemon.max_active = args.max_active.value_or(daemon.max_active);
        daemon.rate_limit_kib = args.rate.value_or(daemon.rate_limit_kib);
        daemon.alt_rate_limit_kib = args.alt_rate.value_or(daemon.alt_rate_limit_kib);
        if (DownloadDaemonConfSet(&daemon) == -1)
            cli::fail("storing the daemon's settings failed");
    }
    if (args.bt_port || args.bt_dht || args.bt_lsd || args.bt_upnp || args.bt_natpmp ||
        args.bt_utp) {
        DownloadBtConf bt{6881, 1, 1, 1, 1, 1};
        if (DownloadBtConfGet(&bt) == -1)
            cli::fail("the BitTorrent settings could not be read");
        bt.port = args.bt_port.value_or(bt.port);
        bt.dht = args.bt_dht.value_or(bt.dht != 0) ? 1 : 0;
        bt.lsd = args.bt_lsd.value_or(bt.lsd != 0) ? 1 : 0;
        bt.upnp = args.bt_upnp.value_or(bt.upnp != 0) ? 1 : 0;
        bt.natpmp = args.bt_natpmp.value_or(bt.natpmp != 0) ? 1 : 0;
        bt.utp = args.bt_utp.value_or(bt.utp != 0) ? 1 : 0;
        if (DownloadBtConfSet(&bt) == -1)
            cli::fail("storing the BitTorrent settings failed");
    }
    get();
}

void setup() {
    CLI::App &conf = cli::family("conf", "The system download configuration");
    conf.add_subcommand("get", "Show the configuration")->callback(get);
    auto args = std::make_shared<SetArgs>();
    CLI::App *cmd = conf.add_subcommand("set", "Store the configuration, then show it");
    cmd->add_option("--when", args->when, "Download schedule text (at most 11 characters)");
    cmd->add_option("--order", args->order, "Download order");
    cmd->add_option("--seeding-ratio", args->ratio,
                    "Default seeding ratio of new tasks: percent of the size uploaded (100: once "
                    "the size), 0: no limit");
    cmd->add_option("--seeding-interval", args->interval,
                    "Default seeding time of new tasks, in minutes (0: no limit); whichever limit "
                    "comes first ends seeding, both 0: none");
    cmd->add_option("--max-per-user", args->per_user, "Running tasks per user (0: no cap)")
        ->check(CLI::Range(0, 1000000));
    cmd->add_option("--max-per-host", args->per_host, "Running tasks per host (0: no cap)")
        ->check(CLI::Range(0, 1000000));
    cmd->add_option("--free-space-margin", args->margin,
                    "Percent of a volume kept free; 5 is a good start (0: no space checks)")
        ->check(CLI::Range(0, 100));
    cmd->add_option("--max-active", args->max_active,
                    "Transfers at once (0: no limit; 3 until set)")
        ->check(CLI::Range(0, 1000000));
    cmd->add_option("--rate-limit", args->rate, "Download rate of all transfers, KiB/s (0: none)")
        ->check(CLI::Range(0, 2000000000));
    cmd->add_option("--alt-rate-limit", args->alt_rate,
                    "The same for the schedule's limited hours, KiB/s (0: none)")
        ->check(CLI::Range(0, 2000000000));
    cmd->add_option("--bt-port", args->bt_port, "BitTorrent listening port (6881 until set)")
        ->check(CLI::Range(1, 65535));
    const std::map<std::string, bool> on_off{{"on", true}, {"off", false}};
    for (auto [name, into, what] :
         {std::tuple{"--bt-dht", &args->bt_dht, "the distributed hash table"},
          std::tuple{"--bt-lsd", &args->bt_lsd, "local peer discovery"},
          std::tuple{"--bt-upnp", &args->bt_upnp, "port mapping by UPnP"},
          std::tuple{"--bt-natpmp", &args->bt_natpmp, "port mapping by NAT-PMP"},
          std::tuple{"--bt-utp", &args->bt_utp, "uTP besides TCP (never for loopback peers)"}})
        cmd->add_option(name, *into,
                        std::string("BitTorrent: ") + what + ", on or off (on until set)")
            ->transform(CLI::CheckedTransformer(on_off, CLI::ignore_case));
    cmd->callback([args] { set(*args); });
}

cli::Registration reg(setup);

} // namespace
