// torvale web: the web console for the users of the host.
#include <csignal>

#include "cli/cli.h"
#include "web/console.h"
#include "web/throttle.h"

namespace {

// "ADDR:PORT", "[v6]:PORT", or ":PORT" (loopback); false when it is none of these.
bool parse_listen(const std::string &text, torvale::web::Options &o) {
    // The last colon is used so an IPv6 address keeps its own colons. For example, "[::1]:8080"
    // splits into "[::1]" and "8080".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    // Brackets are stripped only when both are present, so "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char *end = nullptr;
    long n = std::strtol(port.c_str(), &end, 10);
    // An empty port, trailing characters, or a number outside 1 to 65535 are refused. For example,
    // "host:0" and "host:80x" both return false.
    if (port.empty() || *end != '\0' || n < 1 || n > 65535)
        return false;
    // A bare ":PORT" leaves host empty, which means loopback.
    o.address = host.empty() ? "127.0.0.1" : host;
    o.port = static_cast<int>(n);
    return true;
}

void setup() {
    // These are static so the capture-less callback lambda can reach them after setup has
    // returned.
    static torvale::web::Options o;
    static std::string listen = "127.0.0.1:8080";
    CLI::App &cmd = cli::command("web", "Serve the web console (the queue, feeds and events of "
                                        "each user of the host)");
    cmd.add_option("--listen", listen, "Address and port (default 127.0.0.1:8080)");
    cmd.add_option("--pam-service", o.pam_service, "PAM service of the logins (default torvale)");
    cmd.add_option("--server-name", o.server_names,
                   "A name the console is reached by besides its address (a reverse proxy's); "
                   "repeatable");
    cmd.add_option("--session-seconds", o.session_seconds,
                   "Seconds a session lasts unused (default 28800)")
        ->check(CLI::Range(1, 7 * 24 * 3600));
    cmd.add_option("--trusted-proxy", o.trusted_proxy,
                   "Address of the reverse proxy whose X-Forwarded-For names the client");
    cmd.add_flag("--secure-cookie", o.secure_cookie, "Send the session cookie over HTTPS only");
    cmd.add_option("--max-clients", o.max_clients,
                   "Connections at once, event streams included (default 1024)")
        ->check(CLI::Range(4, 65536));
    cmd.add_option("--max-clients-per-address", o.max_clients_per_address,
                   "Connections at once from one address (default 512)")
        ->check(CLI::Range(1, 65536));
    cmd.add_option("--max-streams-per-user", o.max_streams_per_user,
                   "Event streams a user (and a session) may hold open (default 4)")
        ->check(CLI::Range(1, 1024));
    cmd.callback([] {
        // --listen is parsed inside the callback, after option parsing, so its default goes
        // through the same check as a given value.
        if (!parse_listen(listen, o))
            throw CLI::ValidationError("--listen", "not ADDR:PORT: " + listen);
        // A proxy address that matched nobody would count every client as the proxy.
        if (!o.trusted_proxy.empty() && !torvale::web::is_address(o.trusted_proxy))
            throw CLI::ValidationError("--trusted-proxy", "not an address: " + o.trusted_proxy);
        // A client that goes away mid-answer must not end the server.
        std::signal(SIGPIPE, SIG_IGN);
        // serve runs the console until it returns, and any result other than 0 becomes a failure
        // of the command.
        if (torvale::web::serve(o) != 0)
            cli::fail("the console could not be served");
    });
}

cli::Registration reg(setup);

} // namespace
