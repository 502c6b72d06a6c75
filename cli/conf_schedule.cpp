// torvale conf schedule: the daemon's weekly grid of hour slots.
//
//   torvale conf schedule show [--json]
//   torvale conf schedule set DAY HOUR-HOUR full|limited|off
//
// DAY is mon, tue, wed, thu, fri, sat or sun, a range of them ("mon-fri"; "fri-mon"
// runs over the weekend) or "all". HOUR-HOUR names whole hours from the first up to,
// not including, the second: "8-18" is 08:00 to 17:59, "0-24" the whole day; a span
// over midnight is two commands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

const char *const kDays[DOWNLOAD_SCHEDULE_DAYS] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
const char *const kSlots[] = {"full", "limited", "off"};
const char kLetters[] = "FL-";

struct SetArgs {
    std::string days, hours, slot;
};

int day_index(const std::string &name) {
    for (int i = 0; i < DOWNLOAD_SCHEDULE_DAYS; ++i)
        if (name == kDays[i])
            return i;
    throw CLI::ValidationError("DAY",
                               "expected mon..sun, a range such as mon-fri, or all; got " + name);
}

std::vector<int> parse_days(const std::string &text) {
    if (text == "all")
        return {0, 1, 2, 3, 4, 5, 6};
    size_t dash = text.find('-');
    int first = day_index(text.substr(0, dash));
    int last = dash == std::string::npos ? first : day_index(text.substr(dash + 1));
    std::vector<int> days;
    for (int d = first;; d = (d + 1) % DOWNLOAD_SCHEDULE_DAYS) {
        days.push_back(d);
        if (d == last)
            return days;
    }
}

// A whole number from 0 to 24 with nothing around it, or -1.
int hour_of(const std::string &text) {
    if (text.empty() || text.size() > 2 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    int hour = std::atoi(text.c_str());
    return hour <= DOWNLOAD_SCHEDULE_HOURS ? hour : -1;
}

std::pair<int, int> parse_hours(const std::string &text) {
    size_t dash = text.find('-');
    int from = dash == std::string::npos ? -1 : hour_of(text.substr(0, dash));
    int to = dash == std::string::npos ? -1 : hour_of(text.substr(dash + 1));
    if (from < 0 || to < 0 || from >= to)
        throw CLI::ValidationError("HOUR-HOUR", "expected hours FROM-TO with 0 <= FROM < TO <= "
                                                "24 (a span over midnight is two commands); got " +
                                                    text);
    return {from, to};
}

unsigned char parse_slot(const std::string &text) {
    for (unsigned char i = 0; i < 3; ++i)
        if (text == kSlots[i])
            return i;
    throw CLI::ValidationError("SLOT", "expected full, limited or off; got " + text);
}

DownloadSchedule read_grid() {
    DownloadSchedule grid{};
    if (DownloadScheduleGet(&grid) == -1)
        cli::fail("the schedule could not be read");
    return grid;
}

void print_grid(const DownloadSchedule &grid) {
    if (cli::context().json) {
        Json::Value days(Json::arrayValue);
        for (int d = 0; d < DOWNLOAD_SCHEDULE_DAYS; ++d) {
            Json::Value day;
            day["day"] = kDays[d];
            day["slots"] = Json::Value(Json::arrayValue);
            for (unsigned char slot : grid.slot[d])
                day["slots"].append(kSlots[slot]);
            days.append(day);
        }
        cli::print_json(days);
        return;
    }
    std::printf("day ");
    for (int h = 0; h < DOWNLOAD_SCHEDULE_HOURS; ++h)
        std::printf(" %02d", h);
    std::printf("\n");
    for (int d = 0; d < DOWNLOAD_SCHEDULE_DAYS; ++d) {
        std::printf("%s ", kDays[d]);
        for (unsigned char slot : grid.slot[d])
            std::printf("  %c", kLetters[slot]);
        std::printf("\n");
    }
    std::printf("F full, L limited (--alt-rate-limit), - off\n");
}

void set(const SetArgs &args) {
    std::vector<int> days = parse_days(args.days);
    auto [from, to] = parse_hours(args.hours);
    unsigned char slot = parse_slot(args.slot);
    DownloadSchedule grid = read_grid();
    for (int d : days)
        for (int h = from; h < to; ++h)
            grid.slot[d][h] = slot;
    if (DownloadScheduleSet(&grid) == -1)
        cli::fail("storing the schedule failed");
    // The daemon acts on it at once, not at its next look.
    NAVODownloadTrigger();
    print_grid(grid);
}

void setup() {
    CLI::App &conf = cli::family("conf", "The system download configuration");
    CLI::App &schedule = *conf.add_subcommand("schedule", "The daemon's weekly hour slots");
    schedule.require_subcommand(1);
    schedule.add_subcommand("show", "Show the grid of days and hours")->callback([] {
        print_grid(read_grid());
    });
    auto args = std::make_shared<SetArgs>();
    CLI::App *cmd = schedule.add_subcommand("set", "Set slots, then show the grid");
    cmd->add_option("DAY", args->days, "mon..sun, a range such as mon-fri, or all")->required();
    cmd->add_option("HOURS", args->hours, "HOUR-HOUR, from the first up to the second (0-24)")
        ->required();
    cmd->add_option("SLOT", args->slot, "full, limited or off")->required();
    cmd->callback([args] { set(*args); });
}

cli::Registration reg(setup);

} // namespace
