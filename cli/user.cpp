// torvale user: per-user settings.
#include <iostream>
#include <memory>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

// This is the buffer size for the share name and the watch folder, terminator included.
constexpr int kFolderBytes = 4096;

struct WatchArgs {
    std::string user, folder;
    bool off = false, delete_torrent = false;
};

void show(const std::string &user) {
    char share[kFolderBytes] = "";
    // -1 is a read failure and 0 is no stored share. 2 marks the user as disabled, and other
    // values print as enabled.
    int state = DownloadUserShareGet(user.c_str(), share, sizeof share);
    if (state == -1)
        cli::fail("reading the settings failed");
    int watch = 0, del = 0;
    char folder[kFolderBytes] = "";
    int found = DownloadUserWatchInfoGet(user.c_str(), &watch, &del, folder, sizeof folder);
    if (found == -1)
        cli::fail("reading the settings failed");
    // The command fails only when neither lookup found anything. A user with only a share, or only
    // watch settings, is still shown, with empty or zero fields for the rest.
    if (state == 0 && found == 0)
        cli::fail("user " + user + " has no settings");
    cli::print_record({{"user", user},
                       {"share", share},
                       {"disabled", state == 2 ? 1 : 0},
                       {"watch_enabled", watch},
                       {"delete_torrent", del},
                       {"watch_folder", folder},
                       {"weight", DownloadUserWeightGet(user.c_str())}});
}

void share_set(const std::string &user, const std::string &share) {
    if (DownloadUserShareSet(user.c_str(), share.c_str()) == -1)
        cli::fail("storing the share failed: unknown user or database error");
    // Calling show afterwards prints what was actually stored, not what was asked for.
    show(user);
}

void watch_set(const WatchArgs &args) {
    // This catches both wrong cases: --off together with a FOLDER (true == true), and neither
    // given (false == false). CLI11's excludes only handles the first of these.
    if (args.off == !args.folder.empty())
        throw CLI::ValidationError("watch set", "give either FOLDER or --off");
    // Switching off sends 0 for both switches and no folder. Switching on sends 1, the delete
    // switch as 0 or 1, and the folder.
    int rc = args.off ? DownloadUserWatchInfoSet(args.user.c_str(), 0, 0, nullptr)
                      : DownloadUserWatchInfoSet(args.user.c_str(), 1, args.delete_torrent ? 1 : 0,
                                                 args.folder.c_str());
    if (rc == -1)
        cli::fail("storing the watch folder failed: unknown user or database error");
    show(args.user);
}

void watch_check(const std::string &user, const std::string &folder) {
    // -1 is a failure, and only 1 counts as free. Any other result prints free as false.
    int rc = DownloadCheckWatchfolder(user.c_str(), folder.c_str());
    if (rc == -1)
        cli::fail("checking the watch folder failed");
    cli::print_record({{"folder", folder}, {"free", rc == 1}});
}

void set_disabled(const std::string &user, int disabled) {
    if (DownloadUserDisable(user.c_str(), disabled) == -1)
        cli::fail("changing the user failed");
    // In JSON mode an empty object is printed, so a caller still gets valid JSON. Otherwise a
    // plain sentence is printed.
    if (cli::context().json)
        cli::print_json(Json::Value(Json::objectValue));
    else
        std::cout << "user " << cli::shown(user) << (disabled != 0 ? " disabled" : " enabled")
                  << "\n";
}

void weight_set(const std::string &user, int weight) {
    // 0 changed rows means the user has no settings row to update.
    int changed = DownloadUserWeightSet(user.c_str(), weight);
    if (changed == -1)
        cli::fail("storing the weight failed");
    if (changed == 0)
        cli::fail("user " + user + " has no settings");
    cli::print_record({{"user", user}, {"weight", DownloadUserWeightGet(user.c_str())}});
}

void setup() {
    CLI::App &user = cli::family("user", "Per-user download settings");

    auto name = std::make_shared<std::string>();
    // callback comes before add_option in the chain because callback returns the App while
    // add_option returns the Option, which only required can follow.
    user.add_subcommand("show", "Show a user's share, state and watch folder")
        ->callback([name] { show(*name); })
        ->add_option("USER", *name)
        ->required();

    CLI::App *share = user.add_subcommand("share", "The default destination share");
    // require_subcommand(1) makes "user share" without exactly one subcommand a usage error.
    share->require_subcommand(1);
    auto share_args = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App *share_set_cmd = share->add_subcommand("set", "Store the user's default share");
    share_set_cmd->add_option("USER", share_args->first)->required();
    share_set_cmd->add_option("SHARE", share_args->second)->required();
    share_set_cmd->callback([share_args] { share_set(share_args->first, share_args->second); });

    CLI::App *watch = user.add_subcommand("watch", "The watch folder");
    watch->require_subcommand(1);
    auto watch_args = std::make_shared<WatchArgs>();
    CLI::App *set = watch->add_subcommand("set", "Switch the watch folder on (FOLDER) or --off");
    set->add_option("USER", watch_args->user)->required();
    CLI::Option *folder = set->add_option("FOLDER", watch_args->folder, "Folder to watch");
    CLI::Option *off = set->add_flag("--off", watch_args->off, "Switch watching off");
    // CLI11 refuses --off together with FOLDER at parse time. Giving neither still reaches
    // watch_set's own check.
    off->excludes(folder);
    set->add_flag("--delete-torrent", watch_args->delete_torrent,
                  "Delete a torrent file once it is taken")
        ->excludes(off);
    set->callback([watch_args] { watch_set(*watch_args); });

    auto check_args = std::make_shared<std::pair<std::string, std::string>>();
    CLI::App *check = watch->add_subcommand("check", "Is FOLDER free for USER to watch?");
    check->add_option("USER", check_args->first)->required();
    check->add_option("FOLDER", check_args->second)->required();
    check->callback([check_args] { watch_check(check_args->first, check_args->second); });

    CLI::App *weight = user.add_subcommand("weight", "The user's share of the running slots");
    weight->require_subcommand(1);
    auto weight_args = std::make_shared<std::pair<std::string, int>>();
    CLI::App *weight_set_cmd = weight->add_subcommand("set", "Store the user's weight");
    weight_set_cmd->add_option("USER", weight_args->first)->required();
    weight_set_cmd->add_option("W", weight_args->second, "1 to 1000")
        ->required()
        ->check(CLI::Range(1, 1000));
    weight_set_cmd->callback(
        [weight_args] { weight_set(weight_args->first, weight_args->second); });

    auto disable_name = std::make_shared<std::string>();
    // disable and enable each get their own string, so the two callbacks never share a parsed
    // name.
    user.add_subcommand("disable", "Disable the user (and switch watching off)")
        ->callback([disable_name] { set_disabled(*disable_name, 1); })
        ->add_option("USER", *disable_name)
        ->required();
    auto enable_name = std::make_shared<std::string>();
    user.add_subcommand("enable", "Enable the user again")
        ->callback([enable_name] { set_disabled(*enable_name, 0); })
        ->add_option("USER", *enable_name)
        ->required();
}

cli::Registration reg(setup);

} // namespace
