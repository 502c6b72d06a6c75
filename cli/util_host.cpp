// torvale util (storage, shares, ownership, notifications) and torvale settings.
#include <memory>

#include "cli/cli.h"
#include "torvale/torvale.h"

namespace {

constexpr int kPathBytes = 4096;

// All verbs share this one object, and what a field means depends on the verb. For example, a is
// PATH for quota, rm-temp, share, chown and index, USER for notify, and KEY for settings get.
struct Args {
    std::string a, b, c, d;
    unsigned long long bytes = 0;
    int uid = 0;
    bool background = false;
};

void quota(const Args &args) {
    // Only a return of 0 counts as fitting; every other result, errors included, is reported as
    // not fitting.
    bool fits = NAVOQuotaCheck(args.uid, args.a.c_str(), args.bytes) == 0;
    cli::print_record(
        {{"uid", args.uid}, {"path", args.a}, {"bytes", Json::UInt64(args.bytes)}, {"fits", fits}});
    if (!fits)
        throw CLI::RuntimeError("", 1);
}

void tmpdir() {
    char dir[kPathBytes];
    if (GetTmpDownloadDir(dir, sizeof dir) != 0)
        cli::fail("no temporary download directory: the link /var/services/download is "
                  "missing, is no directory, or its volume is read-only or unknown");
    cli::print_record({{"tmpdir", dir}});
}

void rm_temp(const Args &args) {
    if (RemoveTaskTemp(args.a.c_str(), args.background ? 1 : 0) != 0)
        cli::fail("removing " + args.a + " failed");
    cli::print_record({{"removed", args.a}, {"background", args.background}});
}

void share(const Args &args) {
    char name[kPathBytes];
    if (DownloadUtilsGetShareNameByPath(args.a.c_str(), name, sizeof name) != 0)
        cli::fail("no share holds " + args.a);
    cli::print_record(
        {{"share", name}, {"encrypted", DownloadUtilsIsEncryptShare(args.a.c_str()) == 1}});
}

void chown(const Args &args) {
    if (DownloadUtilsChangeOwner(args.a.c_str(), args.b.c_str()) != 0)
        cli::fail("giving " + args.a + " to " + args.b + " failed");
    cli::print_record({{"path", args.a}, {"owner", args.b}});
}

// "sent", "failed" or "off", for one kind of notice.
const char *notice(int done, int on, int sent) {
    // done is a bit set. If the ON bit is clear the result is "off", otherwise it is "sent" if the
    // SENT bit is also set and "failed" if not. For example, done = MAIL_ON gives "failed" for
    // mail.
    return (done & on) == 0 ? "off" : (done & sent) != 0 ? "sent" : "failed";
}

void notify(const Args &args) {
    int done = DownloadUtilsNotify(args.a.c_str(), args.b.c_str(), args.c.c_str(), args.d.c_str());
    if (done == -1)
        cli::fail("notifying failed");
    const char *mail = notice(done, DOWNLOAD_NOTICE_MAIL_ON, DOWNLOAD_NOTICE_MAIL_SENT);
    const char *desktop = notice(done, DOWNLOAD_NOTICE_DESKTOP_ON, DOWNLOAD_NOTICE_DESKTOP_SENT);
    cli::print_record({{"user", args.a}, {"name", args.b}, {"mail", mail}, {"desktop", desktop}});
    // The failure is raised only after the record, so both notice states are still shown.
    if (std::string(mail) == "failed" || std::string(desktop) == "failed")
        cli::fail("a notice was not sent");
}

void index(const Args &args) {
    if (DownloadUtilsNotifyIndexing(args.a.c_str()) != 0)
        cli::fail("indexing " + args.a + " was refused");
    cli::print_record({{"indexed", args.a}});
}

void settings_get(const Args &args, bool has_default) {
    char value[kPathBytes];
    // Without --default an empty string is passed as the fallback.
    SettingsGetKeyValue(args.a.c_str(), has_default ? args.b.c_str() : "", value, sizeof value);
    cli::print_record({{"key", args.a}, {"value", value}});
}

// This adds a subcommand whose callback runs run on the shared Args after parsing. The App is
// returned so the caller can attach the verb's options to it.
CLI::App *verb(CLI::App &family, const char *name, const char *help, std::shared_ptr<Args> args,
               void (*run)(const Args &)) {
    CLI::App *cmd = family.add_subcommand(name, help);
    cmd->callback([args, run] { run(*args); });
    return cmd;
}

void setup() {
    CLI::App &util = cli::family("util", "Link, file-name, storage and notification utilities");
    auto args = std::make_shared<Args>();

    CLI::App *cmd =
        verb(util, "quota", "Whether BYTES more fit UID's quota on PATH's volume", args, quota);
    // Negative UIDs are refused at parse time.
    cmd->add_option("UID", args->uid)->required()->check(CLI::NonNegativeNumber);
    cmd->add_option("PATH", args->a)->required();
    cmd->add_option("BYTES", args->bytes)->required();

    // tmpdir takes no arguments, so it is registered directly rather than through verb.
    util.add_subcommand("tmpdir", "The temporary download directory")->callback(tmpdir);

    cmd = verb(util, "rm-temp", "Remove a task's temporary files", args, rm_temp);
    cmd->add_option("PATH", args->a)->required();
    cmd->add_flag("--background", args->background, "Return at once; the removal goes on");

    cmd = verb(util, "share", "The share holding PATH, and whether it is encrypted", args, share);
    cmd->add_option("PATH", args->a)->required();

    cmd = verb(util, "chown", "Give PATH and everything below it to USER", args, chown);
    cmd->add_option("PATH", args->a)->required();
    cmd->add_option("USER", args->b)->required();

    cmd = verb(util, "notify", "Tell USER by mail and desktop notice that NAME has finished", args,
               notify);
    cmd->add_option("USER", args->a)->required();
    cmd->add_option("NAME", args->b)->required();
    cmd->add_option("PATH", args->c, "Where the download was saved")->required();
    cmd->add_option("CLIENT", args->d, "The download client (eMule has switches of its own)")
        ->required();

    cmd = verb(util, "index", "Hand a finished file or folder to media indexing", args, index);
    cmd->add_option("PATH", args->a)->required();

    CLI::App &settings = cli::family("settings", "The package settings file");
    CLI::App *get = settings.add_subcommand("get", "A key's value, or the default");
    get->add_option("KEY", args->a)->required();
    CLI::Option *def = get->add_option("--default", args->b, "Shown when the key is absent");
    // count() tells an absent --default apart from one given as an empty text.
    get->callback([args, def] { settings_get(*args, def->count() > 0); });
}

cli::Registration reg(setup);

} // namespace
