// The finish of a download: the complete file leaves the task's temporary directory
// for its destination folder, as root, without following anything a user planted.
#pragma once

#include <string>

namespace torvale::daemon {

// The folder a destination names: the share (first component, "" for the user's default
// share) and the rest below it. False, with `why`, when it names none.
bool destination_dir(const std::string &user, const std::string &destination, std::string &dir,
                     std::string &why);

// Moves `task_dir`/complete to `dir`/`name` (the next free number on a clash), giving
// it to `user`. Within a file system a rename; across, a copy to a temporary name,
// fsync, rename, then the source goes. On success `final_path` names the file; on
// failure `why` says what failed, the file is still in `task_dir`, and nothing is left
// under the final name.
bool finish_file(const std::string &task_dir, const std::string &dir, const std::string &name,
                 const std::string &user, int task_id, std::string &final_path, std::string &why);

// As finish_file for the entry `entry` of `src_dir`: a plain file, or a folder of plain
// files and folders (a torrent's tree), given to `user` entry by entry before it moves.
bool finish_entry(const std::string &src_dir, const char *entry, const std::string &dir,
                  const std::string &name, const std::string &user, int task_id,
                  std::string &final_path, std::string &why);

} // namespace torvale::daemon
