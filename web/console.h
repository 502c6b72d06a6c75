// The web console: an HTTP server over the library for the users of the host, with the
// page that uses it.
#pragma once

#include <string>
#include <vector>

namespace torvale::web {

struct Options {
    std::string address = "127.0.0.1";
    int port = 8080;
    std::string pam_service = "torvale";
    // Names the Host header may carry besides the listening address (a reverse proxy's).
    std::vector<std::string> server_names;
    int session_seconds = 8 * 3600;
    // The reverse proxy whose X-Forwarded-For names the client ("": none is trusted).
    std::string trusted_proxy;
    bool secure_cookie = false; // behind a TLS proxy: the cookie goes over TLS only
    int max_clients = 256;      // connections served at once, event streams included
    size_t max_body = 8 << 20;  // the largest request body (a torrent upload)
};

// Serves until the process is stopped. Returns 1 when the address cannot be listened on.
int serve(const Options &options);

} // namespace torvale::web
