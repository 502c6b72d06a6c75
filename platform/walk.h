// Walking a path as root without following what a user could have planted: the way to
// act on a path that passes through folders users may write.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/fd.h"

namespace torvale::platform {

// The directory that holds a path's last component, and that component.
struct PathEnd {
    Fd dir; // opened O_PATH
    std::string name;
    // Set on a failed walk when a directory on the way does not exist (past every link
    // that was checked): nothing is there to act on.
    bool absent = false;
};

// Walks `path` (absolute, or relative to the working directory) one component at a time
// with O_NOFOLLOW, down to the directory holding its last component. Refuses an empty
// path, empty components ("a//b", a trailing "/"), "." and "..", and every link on the
// way except the host's own: links owned by root (or by this process's user) in a
// directory that only root (or that user) can write, whose targets are walked the same
// way. With `follow_last`, a last component that is such a link is followed too; any
// other last component is left as it is, link or not. False, with `why` filled, on a
// refusal or a failure.
bool walk_to_end(const char *path, bool follow_last, PathEnd &end, std::string &why);

// Whether `path` names its place by its text alone: no ".", ".." or empty component
// ("a//b"), a trailing "/" aside. Checks that read a volume or a share from the text of a
// path take only such paths.
bool plain_path(const char *path) noexcept;

} // namespace torvale::platform

namespace torvale::platform {

// Gives the last component of `end` and, for a directory, everything below it to
// `uid`:`gid`, from descriptors: no link is followed (a link gets the new owner
// itself), no other file system is entered, and a file with more than one name (a hard
// link could give away a file outside the tree) is left as it is. Returns true when
// everything changed; otherwise `left` names what was not, and why.
bool change_owner_tree(const PathEnd &end, uid_t uid, gid_t gid, std::vector<std::string> &left);

} // namespace torvale::platform
