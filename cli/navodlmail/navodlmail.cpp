// navodlmail USER NAME SHARE CLIENT: the package mailer. Tells USER that the download
// NAME (of the download client CLIENT) has finished and is in the share SHARE.
//
// The message goes to "/usr/sbin/sendmail -oi -- USER" when the host has it
// (TORVALE_SENDMAIL names another program; set empty, none is used), otherwise it is
// appended to the user's mailbox file under the package's var directory (under
// TORVALE_ROOT when set), which belongs to the user. Exit status 0 only when the message
// was handed over or written; 2 for bad arguments (a USER that is not a plain account
// name among them).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/paths.h"

namespace {

using torvale::platform::write_all;

constexpr char kSendmail[] = "/usr/sbin/sendmail";

// A download name is anybody's text: in a header a line break would add headers (a Bcc:,
// say), in the body it would start lines of its own (a fake header block, a lone "."
// that ends the message for some mailers). Control bytes, CR and LF among them, become
// blanks wherever such a text goes.
std::string clean(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c < 0x20 || c == 0x7f ? ' ' : *p;
    }
    return out;
}

std::string compose(const char *user, const char *name, const char *share, const char *client) {
    std::string message = "To: " + clean(user) + "\n" +
                          "Subject: Download finished: " + clean(name) + "\n" +
                          "Content-Type: text/plain; charset=UTF-8\n"
                          "X-Mailer: navodlmail\n\n";
    message +=
        "Hello " + clean(user) + ",\n\n" + "your download \"" + clean(name) + "\" has finished";
    if (client[0] != '\0')
        message += " (" + clean(client) + ")";
    message += ".\nYou will find it in the shared folder \"" + clean(share) + "\".\n";
    return message;
}

// -oi: a line holding only "." is text, not the end of the message. The recipient is
// named after "--", never read from the message or taken as an option.
bool send_mail(const char *sendmail, const char *user, const std::string &message) {
    int in[2];
    if (pipe(in) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        execl(sendmail, sendmail, "-oi", "--", user, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    bool sent = pid > 0 && write_all(in[1], message);
    close(in[1]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// mbox: a "From " line starts each message, so one in the text is quoted.
std::string mbox_entry(const std::string &message) {
    std::time_t now = std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%a %b %e %H:%M:%S %Y", std::localtime(&now));
    std::string out = std::string("From navodlmail ") + stamp + "\n";
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        end = end == std::string::npos ? message.size() : end + 1;
        if (message.compare(start, 5, "From ") == 0)
            out += '>';
        out.append(message, start, end - start);
        start = end;
    }
    return out + "\n";
}

bool make_dirs(const std::string &dir) {
    for (size_t at = 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool append_to_mailbox(const char *user, const std::string &message) {
    std::string dir = torvale::paths::under_root(torvale::paths::kMailboxDir);
    if (!make_dirs(dir))
        return false;
    std::string box = dir + "/" + user;
    int fd = open(box.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mailbox is for its user to read: theirs, and nobody else's.
    struct stat st {};
    const passwd *account = getpwnam(user);
    bool owned = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                 (account == nullptr || fchown(fd, account->pw_uid, account->pw_gid) == 0) &&
                 fchmod(fd, 0600) == 0;
    bool written = owned && flock(fd, LOCK_EX) == 0 && write_all(fd, mbox_entry(message));
    return close(fd) == 0 && written;
}

// A user name names the recipient and the mailbox file: only an account name of the
// usual safe form (a letter or '_' first, then letters, digits, '_', '.', '-', and a
// final '$' for machine accounts; 32 bytes at most) is taken, never an address list
// (',', '@') or a path.
bool plain_name(const char *user) {
    size_t n = std::strlen(user);
    if (n == 0 || n > 32 || !(std::isalpha(static_cast<unsigned char>(user[0])) || user[0] == '_'))
        return false;
    for (size_t i = 1; i < n; ++i) {
        auto c = static_cast<unsigned char>(user[i]);
        bool last_dollar = c == '$' && i == n - 1;
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '-' && !last_dollar)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5 || !plain_name(argv[1])) {
        std::fprintf(stderr, "usage: navodlmail USER NAME SHARE CLIENT\n");
        return 2;
    }
    std::string message = compose(argv[1], argv[2], argv[3], argv[4]);
    const char *env = std::getenv("TORVALE_SENDMAIL");
    const char *sendmail = env != nullptr ? env : kSendmail;
    bool done = sendmail[0] != '\0' && access(sendmail, X_OK) == 0
                    ? send_mail(sendmail, argv[1], message)
                    : append_to_mailbox(argv[1], message);
    if (!done)
        std::fprintf(stderr, "navodlmail: the message to %s could not be sent or stored\n",
                     argv[1]);
    return done ? 0 : 1;
}
