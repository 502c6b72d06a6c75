/*
 * Resolves paths as root and acts on them through descriptors. walk_to_end splits the path with
 * split, then opens one O_PATH directory per component with O_NOFOLLOW. It splices a link's target
 * into the pending components through follow, but only when trusted_link accepts the link, and
 * hands the final directory and name to the caller in a PathEnd. change_owner_tree starts from
 * that PathEnd and recurses through change and entries, changing owners by O_PATH descriptors and
 * adding every entry it skips to the caller's list. plain_path is a text-only check that opens
 * nothing.
 */
#include "platform/walk.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvale::platform {

namespace {

// As the kernel: more links than this on one walk is a loop.
constexpr int kMaxLinks = 40;

using Parts = std::deque<std::string>;

// The components of `path`. A caller's path may hold no empty component, "." or "..";
// a link's target (written by root) may, and its empty components are skipped.
bool split(const std::string &path, bool strict, Parts &out, std::string &why) {
    // Components come back without slashes: "/a/b" gives a and b. Non-strict, "//x/" gives only x;
    // strict, "/" itself is refused as an empty component.
    size_t start = path[0] == '/' ? 1 : 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (strict && (part.empty() || part == "." || part == "..")) {
            why = part.empty() ? "an empty component (\"//\" or a trailing \"/\")"
                               : "a \"" + part + "\" component";
            return false;
        }
        if (!part.empty())
            out.push_back(part);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return true;
}

// Root, or the effective user of this process.
bool ours(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// A link that only root (or this user) could have made where it is.
bool trusted_link(int dir, const struct stat &link) {
    // The link and the directory holding it must both be owned by root or this user, and the
    // directory must grant no group or other write; otherwise someone else could have replaced the
    // link.
    struct stat st {};
    return ours(link.st_uid) && fstat(dir, &st) == 0 && ours(st.st_uid) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Fd start_dir(bool absolute) {
    return Fd{open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
}

// Puts the components of the link `name` in `dir` in front of `pending`; a link to an
// absolute path starts again at "/".
bool follow(Fd &dir, const std::string &name, Parts &pending, int &links, std::string &why) {
    // The count runs over the whole walk, so the 41st link followed fails, whether the links form
    // a chain or a loop.
    if (++links > kMaxLinks) {
        why = "too many links";
        return false;
    }
    char target[4096];
    // readlinkat writes no terminator, so the text is built from the returned length.
    ssize_t n = readlinkat(dir.fd, name.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        why = "cannot read the link [" + name + "]";
        return false;
    }
    std::string text(target, static_cast<size_t>(n));
    Parts parts;
    // A non-strict split never fails. The target's "." and ".." stay as components and are looked
    // up like any other name.
    split(text, false, parts, why);
    // Front insertion walks the target before whatever followed the link; a relative target
    // continues from the directory that held the link.
    pending.insert(pending.begin(), parts.begin(), parts.end());
    if (pending.empty()) // a link to "/" as the last component: the end is "/" itself
        pending.push_back(".");
    // Indexing text[0] is within range because n is at least 1 here.
    if (text[0] == '/')
        dir = start_dir(true);
    return dir.fd >= 0;
}

} // namespace

bool plain_path(const char *path) noexcept {
    if (path == nullptr)
        return false;
    // A leading "/" is skipped, so "" and "/" pass with no components. "/volume1/video/" passes;
    // "/volume1//video" and "/volume1/./video" do not.
    const char *p = path[0] == '/' ? path + 1 : path;
    while (*p != '\0') {
        const char *slash = std::strchr(p, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
        bool trailing = slash != nullptr && slash[1] == '\0';
        if ((n == 0 && !trailing) || (n == 1 && p[0] == '.') ||
            (n == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        if (slash == nullptr || trailing)
            break;
        p = slash + 1;
    }
    return true;
}

bool walk_to_end(const char *path, bool follow_last, PathEnd &end, std::string &why) {
    if (path == nullptr || path[0] == '\0') {
        why = "an empty path";
        return false;
    }
    Parts pending;
    if (!split(path, true, pending, why))
        return false;
    if (pending.empty()) {
        why = "no last component";
        return false;
    }
    // The working directory is taken once, when the walk starts.
    Fd dir = start_dir(path[0] == '/');
    int links = 0;
    while (dir.fd >= 0) {
        std::string part = pending.front();
        pending.pop_front();
        struct stat st {};
        bool last = pending.empty();
        // A "." from a link target is skipped in the middle of the walk. As the last component it
        // names the current directory, which fstatat then looks at.
        if (part == "." && !last)
            continue;
        if (fstatat(dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing last component still succeeds, with dir and name set, so a caller can
            // create it; absent stays false.
            if (last && errno == ENOENT) { // the last may be missing
                end.dir.fd = dir.release();
                end.name = part;
                return true;
            }
            // absent tells a caller that a missing directory on the way ended the walk, rather
            // than a refusal.
            end.absent = errno == ENOENT;
            why = "cannot look at [" + part + "]: " + std::strerror(errno);
            return false;
        }
        // An untrusted link as the last component is returned unfollowed, as the link itself;
        // anywhere else it ends the walk.
        if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
            if (trusted_link(dir.fd, st)) {
                if (!follow(dir, part, pending, links, why))
                    return false;
                continue;
            }
            if (!last) {
                why = "[" + part + "] is a link that a user could have planted";
                return false;
            }
        }
        if (last) {
            end.dir.fd = dir.release();
            end.name = part;
            return true;
        }
        // O_DIRECTORY also refuses a middle component that is a regular file.
        Fd next{openat(dir.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (next.fd < 0) {
            why = "cannot open [" + part + "]: " + std::strerror(errno);
            return false;
        }
        std::swap(dir.fd, next.fd);
    }
    // Reached when start_dir, or the reopen of "/" for a link's absolute target, gave no
    // descriptor.
    why = std::string("cannot open a directory: ") + std::strerror(errno);
    return false;
}

} // namespace torvale::platform

namespace torvale::platform {

namespace {

// Deeper trees are left as they are: each level holds a descriptor.
constexpr int kMaxDepth = 256;

// Shared across the whole recursion: the new owner, the device of the top entry (set at depth 0),
// and the caller's list of skipped entries.
struct Tree {
    uid_t uid;
    gid_t gid;
    dev_t dev;
    std::vector<std::string> &left;
};

std::vector<std::string> entries(int dir) {
    std::vector<std::string> names;
    // A fresh O_RDONLY descriptor is opened because an O_PATH one cannot be read. fdopendir takes
    // it over and closedir closes it. If either step fails, the list comes back empty and nothing
    // below is visited.
    int copy = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (d == nullptr) {
        if (copy >= 0)
            close(copy);
        return names;
    }
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

void change(int dir, const std::string &name, const std::string &shown, Tree &tree, int depth) {
    // O_PATH: the very file that is looked at is the one that is changed, whatever
    // happens to its name meanwhile.
    Fd fd{openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        tree.left.push_back("[" + shown + "]: " + std::strerror(errno));
        return;
    }
    // The top entry's device becomes the tree's device; anything below it on another device is
    // skipped, with its reason recorded.
    if (depth == 0)
        tree.dev = st.st_dev;
    if (st.st_dev != tree.dev) {
        tree.left.push_back("[" + shown + "]: another file system");
        return;
    }
    // A regular file with two names (st_nlink 2) is left unchanged; directories and links are
    // exempt from this test.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_nlink > 1) {
        tree.left.push_back("[" + shown + "]: " + std::to_string(st.st_nlink) + " names");
        return;
    }
    // AT_EMPTY_PATH acts on the file the O_PATH descriptor refers to. Because that descriptor was
    // opened with O_NOFOLLOW, a link gets the new owner itself.
    if (fchownat(fd.fd, "", tree.uid, tree.gid, AT_EMPTY_PATH) != 0) {
        tree.left.push_back("[" + shown + "]: " + std::strerror(errno));
        return;
    }
    // Children are visited only after their directory's owner has changed, so a failed chown on a
    // directory skips everything below it.
    if (!S_ISDIR(st.st_mode))
        return;
    // An entry at depth 256 still gets its new owner, but its children are not visited.
    if (depth >= kMaxDepth) {
        tree.left.push_back("[" + shown + "]: deeper than " + std::to_string(kMaxDepth));
        return;
    }
    for (const std::string &entry : entries(fd.fd))
        change(fd.fd, entry, shown + "/" + entry, tree, depth + 1);
}

} // namespace

bool change_owner_tree(const PathEnd &end, uid_t uid, gid_t gid, std::vector<std::string> &left) {
    Tree tree{uid, gid, 0, left};
    // The top entry is shown by its name alone, so messages read like "[name/sub]: another file
    // system".
    change(end.dir.fd, end.name, end.name, tree, 0);
    return left.empty();
}

} // namespace torvale::platform
