// Who may use the console: host accounts through PAM, sessions kept in memory, a CSRF
// token per session, and logins slowed down per address after failures.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace torvale::web {

// Whether `password` is `user`'s, by the PAM service `service` (its file under
// TORVALE_ROOT's etc/pam.d when that is set, else the system's), account checks included.
bool pam_login(const std::string &service, const std::string &user, const std::string &password);

// Whether `user` belongs to the group "administrators" (a member, or its primary group).
bool is_admin(const std::string &user);

// `n` random bytes as hexadecimal, from the kernel's generator; "" when it fails.
std::string random_hex(size_t n);

// Whether two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(const std::string &a, const std::string &b);

struct Session {
    std::string user;
    bool admin = false;
    std::string csrf;
    std::chrono::steady_clock::time_point expires;
};

// The logged-in sessions by token. A session expires after `lifetime` without use.
class Sessions {
  public:
    explicit Sessions(std::chrono::seconds lifetime) : lifetime_(lifetime) {}
    // A new session's token ("" when no random bytes could be had).
    std::string open(const std::string &user, bool admin);
    // The session of `token`, extended, or nothing (unknown or expired).
    std::optional<Session> find(const std::string &token);
    void close(const std::string &token);
    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    std::chrono::seconds lifetime_;
    std::mutex mutex_;
    std::map<std::string, Session> open_;
};

// Failed logins per address: after the n-th failure in a row, the address waits 2^(n-1)
// seconds (at most 5 minutes) before it may try again; a success forgets it.
class Throttle {
  public:
    // 0 when `address` may try now, else the seconds it still has to wait.
    long wait(const std::string &address);
    void failed(const std::string &address);
    void succeeded(const std::string &address);

  private:
    struct Record {
        int failures = 0;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex mutex_;
    std::map<std::string, Record> by_address_;
};

} // namespace torvale::web
