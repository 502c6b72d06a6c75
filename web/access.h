// Who may use the console: host accounts through PAM, sessions kept in memory that
// follow their account, a CSRF token per session, and the checks that keep other sites
// from acting through a user's browser.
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

// The host's account a session stands for, as it was at login.
struct Account {
    std::string user; // as the account database spells it
    unsigned uid = 0;
    bool admin = false;
    int locks = 0; // leading "!" of its shadow password: usermod -L adds one
    bool operator==(const Account &o) const {
        return user == o.user && uid == o.uid && admin == o.admin && locks == o.locks;
    }
    bool operator!=(const Account &o) const { return !(*this == o); }
};

// `user`'s account when it exists (getpwnam) and is usable: not expired by its shadow
// entry (where readable) and let through by PAM service `service`'s account phase.
// Nothing when any of these fails. A lock is told by `locks`: a name may have no
// password of its own ("!") and still log in through another PAM module.
std::optional<Account> current_account(const std::string &service, const std::string &user);

// Whether `a` and `b` are one user of the console: host account names are compared as
// the account database spells them, byte for byte ("Alice" is not "alice").
bool same_user(const std::string &a, const std::string &b);

// A task-list condition selecting exactly `user`'s tasks (web/task_condition.cpp).
std::string own_tasks_condition(const std::string &user);

// Whether the library marks `user` disabled (a disabled user changes nothing).
bool user_disabled(const std::string &user);

// The session cookie's name: "__Host-tv_session" when the console is served over TLS
// (the browser then keeps it from other ports and from plain HTTP), else "tv_session".
std::string session_cookie_name(bool secure);

// The value of cookie `name` in a Cookie header when it occurs exactly once, else "": a
// second cookie of that name (one planted by a page on another port) makes it nobody's.
std::string only_cookie(const std::string &header, const std::string &name);

// Why a state-changing request is refused as cross-site, or "" when it is not: the
// browser's `Origin` (when sent) must be this console's own, "http://HOST" or
// "https://HOST" for the request's validated `host`, and `Sec-Fetch-Site` (when sent)
// "same-origin" or "none".
std::string cross_site_refusal(const std::string &origin, const std::string &fetch_site,
                               const std::string &host);

// Why a login request is refused before it is read, or "": a login is JSON
// (`content_type` application/json), which a form on another site cannot send, and
// not cross-site.
std::string login_refusal(const std::string &content_type, const std::string &origin,
                          const std::string &fetch_site, const std::string &host);

// An uploaded torrent's file name: `given` when it is one line of printable text
// naming no directory and not hidden, else "upload.torrent".
std::string upload_name(const std::string &given);

// A session is its account's (user, admin, ...) with its own token and times.
struct Session : Account {
    std::string csrf;
    std::chrono::steady_clock::time_point created, used, checked;
};

// The logged-in sessions by token. A session ends after `idle` without use, `longest`
// (7 days unless told) after it began whatever its use, and as soon as its account changes (gone,
// locked, expired, refused by PAM, another uid, in or out of "administrators"), which is looked at
// again when a lookup comes `recheck` or more after the last look. An account holds at most 20
// sessions: a new one ends the oldest.
class Sessions {
  public:
    static constexpr int kPerAccount = 20;
    static constexpr std::chrono::hours kLongest{7 * 24};

    Sessions(std::string pam_service, std::chrono::seconds idle,
             std::chrono::seconds recheck = std::chrono::seconds(1),
             std::chrono::milliseconds longest = kLongest)
        : service_(std::move(pam_service)), idle_(idle), recheck_(recheck), longest_(longest) {}
    // A new session's token ("" when no random bytes could be had).
    std::string open(const Account &account);
    // The live session of `token`, or nothing (unknown, ended, or its account changed).
    // `touch` counts the lookup as use (an event stream's own polling does not).
    std::optional<Session> find(const std::string &token, bool touch = true);
    void close(const std::string &token);
    std::chrono::seconds idle() const { return idle_; }

  private:
    // The session when it has not ended by time; erases it when it has. Holds mutex_.
    Session *alive(const std::string &token, std::chrono::steady_clock::time_point now);

    std::string service_;
    std::chrono::seconds idle_, recheck_;
    std::chrono::milliseconds longest_;
    std::mutex mutex_;
    std::map<std::string, Session> open_;
};

} // namespace torvale::web
