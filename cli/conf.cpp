// torvale conf: the system download configuration.
#include <cstring>
#include <map>
#include <optional>
#include <tuple>

#include "cli/cli.h"
#include "torvale/btconf.h"
#include "torvale/torvale.h"

namespace {

// Each field stays empty unless its option was given, which is how set tells "leave as stored"
// from a value, including 0.
struct SetArgs {
    std::optional<std::string> when;
    std::optional<int> order, ratio, interval;
    std::optional<int> per_user, per_host, margin;
    std::optional<int> max_active, rate, alt_rate;
    std::optional<int> bt_port;
    std::optional<bool> bt_dht, bt_lsd, bt_upnp, bt_natpmp, bt_utp;
};

// Shows the four stored records as one record, in the order of the set options.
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

// The initial values match the defaults the set help names ("3 until set", "6881 until set", "on
// until set"); any read returning -1 ends the command with exit status 1.
void get() {
    DownloadConf conf;
    // Zeroing gives every field and the schedule text a defined value before the read.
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

// An absent option leaves the field as it was read; --max-active 0 stores 0, not the old value.
void keep(int &field, const std::optional<int> &given) {
    field = given.value_or(field);
}

// A stored record read, changed where options were given, and stored again.
template <typename Record, typename Get, typename Put, typename Change>
void update(const std::string &what, Get get, Put put, Change change) {
    Record record{};
    // Unlike the main configuration in set, a failed read here ends the command rather than
    // starting from zero, and nothing is stored.
    if (get(&record) == -1)
        cli::fail("the " + what + " could not be read");
    change(record);
    if (put(&record) == -1)
        cli::fail("storing the " + what + " failed");
}

// Stores the main configuration on every call, even when none of its options was given, and the
// other three records only when one of their options was given. The last step reads everything
// back through get, so what is shown is what was stored.
void set(const SetArgs &args) {
    DownloadConf conf;
    std::memset(&conf, 0, sizeof conf);
    // Fields not given keep their stored values; the first store starts from zero.
    if (DownloadConfGet(&conf) == -1)
        std::memset(&conf, 0, sizeof conf);
    if (args.when) {
        // The text needs room for its terminating zero byte, so a size equal to the buffer is
        // refused; a --when that is too long fails before anything is stored.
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
    // A failure here stops the command before any of the other records is touched.
    if (DownloadConfSet(&conf) == -1)
        cli::fail("storing the configuration failed");
    // Untouched records are neither read nor stored, so a failing read or store of one cannot end
    // a command that never asked to change it.
    if (args.per_user || args.per_host || args.margin)
        update<DownloadConfRules>("queue rules", DownloadConfRulesGet, DownloadConfRulesSet,
                                  [&](DownloadConfRules &rules) {
                                      keep(rules.max_per_user, args.per_user);
                                      keep(rules.max_per_host, args.per_host);
                                      keep(rules.free_space_margin, args.margin);
                                  });
    if (args.max_active || args.rate || args.alt_rate)
        update<DownloadDaemonConf>("daemon's settings", DownloadDaemonConfGet,
                                   DownloadDaemonConfSet, [&](DownloadDaemonConf &daemon) {
                                       keep(daemon.max_active, args.max_active);
                                       keep(daemon.rate_limit_kib, args.rate);
                                       keep(daemon.alt_rate_limit_kib, args.alt_rate);
                                   });
    if (args.bt_port || args.bt_dht || args.bt_lsd || args.bt_upnp || args.bt_natpmp || args.bt_utp)
        update<DownloadBtConf>(
            "BitTorrent settings", DownloadBtConfGet, DownloadBtConfSet, [&](DownloadBtConf &bt) {
                keep(bt.port, args.bt_port);
                // Runs only when some BitTorrent option was given. A given on/off becomes 1 or 0,
                // and an absent one keeps the field's truth, normalised: a stored 5 is written
                // back as 1.
                for (auto [field, given] :
                     {std::pair{&bt.dht, &args.bt_dht}, std::pair{&bt.lsd, &args.bt_lsd},
                      std::pair{&bt.upnp, &args.bt_upnp}, std::pair{&bt.natpmp, &args.bt_natpmp},
                      std::pair{&bt.utp, &args.bt_utp}})
                    *field = given->value_or(*field != 0) ? 1 : 0;
            });
    get();
}

// cli::family returns the same sub-command on every call, so the schedule verbs register under
// this same conf sub-command.
void setup() {
    CLI::App &conf = cli::family("conf", "The system download configuration");
    conf.add_subcommand("get", "Show the configuration")->callback(get);
    // CLI11 binds options to these members by reference, so the arguments live on the heap and the
    // set callback shares ownership; they outlive setup.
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
    // Count options of one shape, each bound with a Range check from 0 to its max, so a negative
    // or oversized value is a usage error with exit status 2.
    const struct {
        const char *name;
        std::optional<int> &target;
        int max;
        const char *help;
    } counts[] = {
        {"--max-per-user", args->per_user, 1000000, "Running tasks per user (0: no cap)"},
        {"--max-per-host", args->per_host, 1000000, "Running tasks per host (0: no cap)"},
        {"--free-space-margin", args->margin, 100,
         "Percent of a volume kept free; 5 is a good start (0: no space checks)"},
        {"--max-active", args->max_active, 1000000, "Transfers at once (0: no limit; 3 until set)"},
        {"--rate-limit", args->rate, 2000000000, "Download rate of all transfers, KiB/s (0: none)"},
        {"--alt-rate-limit", args->alt_rate, 2000000000,
         "The rate in the schedule's limited hours, KiB/s (0: the --rate-limit)"},
    };
    for (const auto &c : counts)
        cmd->add_option(c.name, c.target, c.help)->check(CLI::Range(0, c.max));
    // Unlike the counts, port 0 is refused.
    cmd->add_option("--bt-port", args->bt_port, "BitTorrent listening port (6881 until set)")
        ->check(CLI::Range(1, 65535));
    // With ignore_case, "ON" or "Off" is accepted too; any other text is rejected while the
    // command line is parsed.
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
    // Runs only after the whole command line has been parsed, so every bound option is already
    // filled in.
    cmd->callback([args] { set(*args); });
}

// A namespace-scope object whose constructor queues setup before main parses the command line.
cli::Registration reg(setup);

} // namespace
