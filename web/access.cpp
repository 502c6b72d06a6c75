// Logins, sessions and the slow-down of failed logins.
#include "web/access.h"

#include <algorithm>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"

namespace torvale::web {

namespace {

struct Credentials {
    const std::string *user;
    const std::string *password;
};

// Answers PAM's prompts: the password where input is hidden, the name where it is not.
int converse(int count, const pam_message **messages, pam_response **responses, void *data) {
    auto *given = static_cast<Credentials *>(data);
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

struct PamEnd {
    pam_handle_t *handle = nullptr;
    int status = PAM_SUCCESS;
    ~PamEnd() {
        if (handle != nullptr)
            pam_end(handle, status);
    }
};

} // namespace

bool pam_login(const std::string &service, const std::string &user, const std::string &password) {
    // A name or password with a NUL byte would be cut short on its way into PAM.
    if (user.empty() || user.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos)
        return false;
    Credentials given{&user, &password};
    pam_conv conversation{converse, &given};
    PamEnd pam;
    std::string dir = paths::root().empty() ? "" : paths::under_root(paths::kPamDir);
    pam.status = dir.empty() ? pam_start(service.c_str(), user.c_str(), &conversation, &pam.handle)
                             : pam_start_confdir(service.c_str(), user.c_str(), &conversation,
                                                 dir.c_str(), &pam.handle);
    if (pam.status != PAM_SUCCESS)
        return false;
    pam.status = pam_authenticate(pam.handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (pam.status == PAM_SUCCESS)
        pam.status = pam_acct_mgmt(pam.handle, PAM_DISALLOW_NULL_AUTHTOK);
    return pam.status == PAM_SUCCESS;
}

bool is_admin(const std::string &user) {
    std::vector<char> buf(16384);
    group grp{};
    group *found = nullptr;
    if (getgrnam_r("administrators", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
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
    while (got < n) {
        ssize_t r = getrandom(bytes.data() + got, n - got, 0);
        if (r <= 0)
            return "";
        got += static_cast<size_t>(r);
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string Sessions::open(const std::string &user, bool admin) {
    std::string token = random_hex(32), csrf = random_hex(32);
    if (token.empty() || csrf.empty())
        return "";
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    // Expired sessions go when new ones come, so the map stays as large as its users.
    for (auto it = open_.begin(); it != open_.end();)
        it = it->second.expires < now ? open_.erase(it) : std::next(it);
    open_[token] = Session{user, admin, csrf, now + lifetime_};
    return token;
}

std::optional<Session> Sessions::find(const std::string &token) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = open_.find(token);
    if (it == open_.end())
        return std::nullopt;
    if (it->second.expires < now) {
        open_.erase(it);
        return std::nullopt;
    }
    it->second.expires = now + lifetime_;
    return it->second;
}

void Sessions::close(const std::string &token) {
    std::lock_guard<std::mutex> hold(mutex_);
    open_.erase(token);
}

long Throttle::wait(const std::string &address) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.until <= now)
        return 0;
    return static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(it->second.until - now).count()) +
           1;
}

void Throttle::failed(const std::string &address) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    // Many addresses (a network's worth) keep only those still waiting.
    if (by_address_.size() > 10000)
        for (auto it = by_address_.begin(); it != by_address_.end();)
            it = it->second.until <= now ? by_address_.erase(it) : std::next(it);
    Record &r = by_address_[address];
    r.failures = std::min(r.failures + 1, 20);
    long seconds = std::min(1L << (r.failures - 1), 300L);
    r.until = now + std::chrono::seconds(seconds);
}

void Throttle::succeeded(const std::string &address) {
    std::lock_guard<std::mutex> hold(mutex_);
    by_address_.erase(address);
}

} // namespace torvale::web
