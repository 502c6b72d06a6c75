// Logins, the accounts behind sessions, and the checks of where a request comes from.
#include "web/access.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"
#include "torvale/torvale.h"

namespace torvale::web {

namespace {

// Pointers to the caller's own name and password strings, so both strings must outlive the PAM
// transaction that reads them through converse.
struct Credentials {
    const std::string *user;
    const std::string *password;
};

// Answers PAM's prompts: the password where input is hidden, the name where it is not.
int converse(int count, const pam_message **messages, pam_response **responses, void *data) {
    auto *given = static_cast<Credentials *>(data);
    // calloc zeroes every response, so a prompt of any other style (an error or info message) is
    // answered with a null resp and a zero retcode.
    auto *answers =
        static_cast<pam_response *>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const std::string *text = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
            text = given->password;
        else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON)
            text = given->user;
        // On a failed copy, the answers made so far are freed here, since PAM takes ownership of
        // the array only when PAM_SUCCESS is returned.
        if (text != nullptr && (answers[i].resp = strdup(text->c_str())) == nullptr) {
            for (int j = 0; j < i; ++j)
                free(answers[j].resp);
            free(answers);
            return PAM_BUF_ERR;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Ends the PAM transaction on every return path, passing pam_end the last status stored in
// `status`.
struct PamEnd {
    pam_handle_t *handle = nullptr;
    int status = PAM_SUCCESS;
    ~PamEnd() {
        if (handle != nullptr)
            pam_end(handle, status);
    }
};

// Starts a PAM transaction of `service` for `user`, with the service files under
// TORVALE_ROOT when that is set.
bool start_pam(const std::string &service, const std::string &user, pam_conv &conversation,
               PamEnd &pam) {
    // With no root set, the system's PAM configuration is used; otherwise the service file is
    // looked for in the root's PAM directory.
    std::string dir = paths::root().empty() ? "" : paths::under_root(paths::kPamDir);
    // The status is kept in `pam` so that PamEnd reports a failed start to pam_end as well.
    pam.status = dir.empty() ? pam_start(service.c_str(), user.c_str(), &conversation, &pam.handle)
                             : pam_start_confdir(service.c_str(), user.c_str(), &conversation,
                                                 dir.c_str(), &pam.handle);
    return pam.status == PAM_SUCCESS;
}

std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
    return begin == std::string::npos ? "" : text.substr(begin, end + 1 - begin);
}

std::string ascii_lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A NUL byte would cut the text short on its way into PAM or the account database.
bool usable_name(const std::string &user) {
    // Names longer than 256 bytes are refused before any lookup.
    return !user.empty() && user.size() <= 256 && user.find('\0') == std::string::npos;
}

} // namespace

bool pam_login(const std::string &service, const std::string &user, const std::string &password) {
    // A NUL inside the password would cut it short at strdup in converse, so such input is refused
    // outright.
    if (!usable_name(user) || password.find('\0') != std::string::npos)
        return false;
    Credentials given{&user, &password};
    pam_conv conversation{converse, &given};
    PamEnd pam;
    if (!start_pam(service, user, conversation, pam))
        return false;
    // PAM_DISALLOW_NULL_AUTHTOK makes PAM refuse an empty password; the account phase runs only
    // once authentication has passed.
    pam.status = pam_authenticate(pam.handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (pam.status == PAM_SUCCESS)
        pam.status = pam_acct_mgmt(pam.handle, PAM_DISALLOW_NULL_AUTHTOK);
    return pam.status == PAM_SUCCESS;
}

std::optional<Account> current_account(const std::string &service, const std::string &user) {
    if (!usable_name(user))
        return std::nullopt;
    // A 16384-byte scratch buffer for getpwnam_r; a lookup error or an unknown name both give
    // nothing.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd *found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    // The name is taken from pw_name, so the session keeps the database's spelling; admin and
    // locks are filled in below.
    Account account{pw.pw_name, static_cast<unsigned>(pw.pw_uid), false, 0};
    std::vector<char> sbuf(16384);
    spwd sp{};
    spwd *shadow = nullptr;
    // An unreadable or missing shadow entry skips the expiry and lock checks rather than refusing
    // the account.
    if (getspnam_r(pw.pw_name, &sp, sbuf.data(), sbuf.size(), &shadow) == 0 && shadow != nullptr) {
        // sp_expire counts days since the epoch and is negative when unset. If it equals today's
        // day number, the account is already refused.
        long today = static_cast<long>(std::time(nullptr) / 86400);
        if (sp.sp_expire >= 0 && sp.sp_expire <= today)
            return std::nullopt;
        // Counts leading '!' characters, so "!!" gives 2; a locked-twice account differs from its
        // login-time copy and ends its sessions.
        for (const char *p = sp.sp_pwdp; p != nullptr && *p == '!'; ++p)
            ++account.locks;
    }
    // The account phase needs no password, so any prompt it makes is answered with an empty one.
    std::string none;
    Credentials given{&account.user, &none};
    pam_conv conversation{converse, &given};
    PamEnd pam;
    if (!start_pam(service, account.user, conversation, pam))
        return std::nullopt;
    pam.status = pam_acct_mgmt(pam.handle, PAM_SILENT);
    if (pam.status != PAM_SUCCESS)
        return std::nullopt;
    account.admin = is_admin(account.user);
    return account;
}

bool same_user(const std::string &a, const std::string &b) {
    return a == b;
}

bool user_disabled(const std::string &user) {
    char share[1024];
    // Only a return of 2 counts as disabled; the share text written into the buffer is not used.
    return DownloadUserShareGet(user.c_str(), share, sizeof share) == 2;
}

std::string session_cookie_name(bool secure) {
    return secure ? "__Host-tv_session" : "tv_session";
}

std::string only_cookie(const std::string &header, const std::string &name) {
    std::string value;
    int seen = 0;
    // The `<=` lets the last pair, or an empty header, be read once; `at = end + 1` then passes
    // the end and stops the loop.
    for (size_t at = 0; at <= header.size();) {
        size_t end = std::min(header.find(';', at), header.size());
        std::string pair = header.substr(at, end - at);
        size_t eq = pair.find('=');
        // `++seen` runs only for a matching name. For "tv_session=x; tv_session=y" seen reaches 2,
        // so the function returns "".
        if (eq != std::string::npos && trim(pair.substr(0, eq)) == name && ++seen == 1)
            value = trim(pair.substr(eq + 1));
        at = end + 1;
    }
    return seen == 1 ? value : "";
}

std::string cross_site_refusal(const std::string &origin, const std::string &fetch_site,
                               const std::string &host) {
    // A missing Sec-Fetch-Site is accepted, since it is checked only when sent. The echoed value
    // is cut to 32 bytes.
    if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none")
        return "a request from another site is refused (Sec-Fetch-Site: " +
               fetch_site.substr(0, 32) + ")";
    std::string o = ascii_lower(origin), h = ascii_lower(host);
    if (!origin.empty() && (h.empty() || (o != "http://" + h && o != "https://" + h)))
        return "a request from another site is refused (Origin)";
    return "";
}

std::string login_refusal(const std::string &content_type, const std::string &origin,
                          const std::string &fetch_site, const std::string &host) {
    // Parameters after ';' are dropped, so "Application/JSON; charset=utf-8" passes as
    // "application/json".
    if (trim(ascii_lower(content_type.substr(0, content_type.find(';')))) != "application/json")
        return "a login is sent as Content-Type: application/json";
    return cross_site_refusal(origin, fetch_site, host);
}

std::string upload_name(const std::string &given) {
    bool printable = std::all_of(given.begin(), given.end(), [](char c) {
        // Bytes from 0x80 up pass this test, so UTF-8 names are kept; control bytes and DEL are
        // not.
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    if (given.empty() || given.size() > 255 || !printable || given.find('/') != std::string::npos ||
        given[0] == '.')
        return "upload.torrent";
    return given;
}

bool is_admin(const std::string &user) {
    std::vector<char> buf(16384);
    group grp{};
    group *found = nullptr;
    if (getgrnam_r("administrators", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    // An explicit member of the group is enough; failing that, the account's primary gid must be
    // the group's.
    for (char **member = grp.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (user == *member)
            return true;
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd *account = nullptr;
    return getpwnam_r(user.c_str(), &pw, pbuf.data(), pbuf.size(), &account) == 0 &&
           account != nullptr && account->pw_gid == grp.gr_gid;
}

std::string random_hex(size_t n) {
    std::vector<unsigned char> bytes(n);
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so it is called again until all n have
    // come; an error or a zero return gives "".
    while (got < n) {
        ssize_t r = getrandom(bytes.data() + got, n - got, 0);
        if (r <= 0)
            return "";
        got += static_cast<size_t>(r);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        // Each byte gives two digits, high nibble first, so random_hex(32) yields 64 characters.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool same_secret(const std::string &a, const std::string &b) {
    // Only the length is compared early; for equal lengths every byte is XORed into `diff`, so the
    // time does not depend on where the secrets differ.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string Sessions::open(const Account &account) {
    // The tokens are drawn before the lock is taken, so waiting for randomness does not hold up
    // other lookups.
    std::string token = random_hex(32), csrf = random_hex(32);
    if (token.empty() || csrf.empty())
        return "";
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    // Ended sessions go when new ones come, so the map stays as large as its users.
    auto oldest = open_.end();
    int mine = 0;
    for (auto it = open_.begin(); it != open_.end();) {
        Session &s = it->second;
        // Expiry here uses the same rule as alive, so a session removed here could never have been
        // found again.
        if (now - s.used >= idle_ || now - s.created >= longest_) {
            it = open_.erase(it);
            continue;
        }
        if (same_user(s.user, account.user)) {
            ++mine;
            if (oldest == open_.end() || s.created < oldest->second.created)
                oldest = it;
        }
        ++it;
    }
    // `oldest` is set whenever `mine` is at least 1, so the erase always removes an existing
    // session, keeping an account at kPerAccount.
    if (mine >= kPerAccount)
        open_.erase(oldest);
    // Created, used and checked all start at now, so the first recheck comes `recheck_` after
    // login.
    open_[token] = Session{account, csrf, now, now, now};
    return token;
}

// The caller must hold mutex_; the returned pointer is valid only while it does.
Session *Sessions::alive(const std::string &token, std::chrono::steady_clock::time_point now) {
    auto it = open_.find(token);
    if (it == open_.end())
        return nullptr;
    if (now - it->second.used >= idle_ || now - it->second.created >= longest_) {
        open_.erase(it);
        return nullptr;
    }
    return &it->second;
}

std::optional<Session> Sessions::find(const std::string &token, bool touch) {
    if (token.empty())
        return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> hold(mutex_);
    Session *s = alive(token, now);
    if (s == nullptr)
        return std::nullopt;
    // The account is looked at again only once `recheck_` has passed since the last look, so most
    // lookups touch neither PAM nor the database.
    if (now - s->checked >= recheck_) {
        std::string user = s->user;
        // PAM and the account database may be slow: other lookups go on meanwhile.
        hold.unlock();
        std::optional<Account> is = current_account(service_, user);
        hold.lock();
        // While the lock was released, the session may have been closed or erased by another
        // thread, so it is looked up afresh with the same `now`.
        s = alive(token, now);
        if (s == nullptr)
            return std::nullopt;
        // Only the Account part is compared. Any change in name, uid, admin or locks, or a refusal
        // by PAM, ends the session.
        if (!is || *is != static_cast<const Account &>(*s)) {
            open_.erase(token);
            return std::nullopt;
        }
        s->checked = now;
    }
    // A lookup without touch leaves `used` alone, so it never keeps an idle session alive.
    if (touch)
        s->used = now;
    // The session is returned as a copy, so the caller keeps nothing that points into the map
    // after the lock is released.
    return *s;
}

void Sessions::close(const std::string &token) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Closing an unknown or already-ended token does nothing.
    open_.erase(token);
}

} // namespace torvale::web
