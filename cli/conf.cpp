// torvale conf: the system download configuration.
#include <cstring>
#include <optional>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

struct SetArgs {
    std::optional<std::string> when;
    std::optional<int> order, ratio, interval;
    std::optional<int> per_user, per_host, margin;
    std::optional<int> max_active, rate, alt_rate;
};

void show(const DownloadConf &conf, const DownloadConfRules &rules,
          const DownloadDaemonConf &daemon) {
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
                       {"alt_rate_limit_kib", daemon.alt_rate_limit_kib}});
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
    show(conf, rules, daemon);
}

void keep(int &field, const std::optional<int> &given) {
    field = given.value_or(field);
}

// A stored record read, changed where options were given, and stored again.
template <typename Record, typename Get, typename Put, typename Change>
void update(const std::string &what, Get get, Put put, Change change) {
    Record record{};
    if (get(&record) == -1)
        cli::fail("the " + what + " could not be read");
    change(record);
    if (put(&record) == -1)
        cli::fail("storing the " + what + " failed");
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
    get();
}

void setup() {
    CLI::App &conf = cli::family("conf", "The system download configuration");
    conf.add_subcommand("get", "Show the configuration")->callback(get);
    auto args = std::make_shared<SetArgs>();
    CLI::App *cmd = conf.add_subcommand("set", "Store the configuration, then show it");
    cmd->add_option("--when", args->when, "Download schedule text (at most 11 characters)");
    cmd->add_option("--order", args->order, "Download order");
    cmd->add_option("--seeding-ratio", args->ratio, "Default seeding ratio of new tasks");
    cmd->add_option("--seeding-interval", args->interval, "Default seeding time of new tasks");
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
    cmd->callback([args] { set(*args); });
}

cli::Registration reg(setup);

} // namespace
