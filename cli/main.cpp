/*
 * Collects each family's setup function through static Registration objects, builds the root CLI11
 * app with its --json and --version flags, runs every setup, then parses. Errors thrown from
 * callbacks through fail arrive here and become the exit status.
 */
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <syslog.h>

#include "cli/cli.h"

namespace cli {

namespace {

// A function-local static is built on first use, so Registration constructors in other files can
// append to it whatever the order of static initialisation.
std::vector<void (*)()> &setups() {
    static std::vector<void (*)()> list;
    return list;
}

CLI::App &root() {
    static CLI::App app{"Torvale: the download manager's back end, for operators.", "torvale"};
    return app;
}

} // namespace

Context &context() {
    static Context ctx;
    return ctx;
}

CLI::App &family(const char *name, const char *description) {
    // Keyed by name, so a second family call with the same name returns the first sub-command, and
    // its description is ignored.
    static std::map<std::string, CLI::App *> families;
    auto it = families.find(name);
    if (it != families.end())
        return *it->second;
    CLI::App *sub = root().add_subcommand(name, description);
    sub->require_subcommand(1);
    families.emplace(name, sub);
    return *sub;
}

CLI::App &command(const char *name, const char *description) {
    return *root().add_subcommand(name, description);
}

Registration::Registration(void (*setup)()) {
    setups().push_back(setup);
}

void fail(const std::string &message) {
    throw CLI::RuntimeError(message, 1);
}

} // namespace cli

int main(int argc, char **argv) {
    // The library's reasons for a failure go to syslog; an operator at a terminal, or a
    // machine without a syslog daemon, gets each line on standard error as well.
    openlog("torvale", LOG_PERROR, LOG_USER);
    CLI::App &app = cli::root();
    // Lets root options such as --json come after a family or a verb.
    app.fallthrough();
    app.require_subcommand(1);
    app.add_flag("--json", cli::context().json, "Print JSON for scripts");
    app.set_version_flag("--version", "torvale " TORVALE_VERSION);
    for (auto setup : cli::setups())
        setup();
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError &e) {
        // An empty message, as the daemon command throws, prints nothing.
        if (e.what()[0] != '\0')
            std::cerr << "torvale: " << cli::shown(e.what()) << "\n";
        return e.get_exit_code();
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help, the version or the parse error; help and version return 0, and
        // every other parse error becomes usage status 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    return 0;
}
