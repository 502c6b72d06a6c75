// What the task units share: the names task creation gives new tasks, and the
// selection of the next task. Internal.
#pragma once

#include <string>

namespace torvale::task {

// The text after the last '/' when something follows it, else the whole text.
const char *base_name(const char *text) noexcept;

// A magnet link's name: its dn value (unless dn is empty), else its info hash, each up
// to the next '&'; the whole link when neither is found or no '&' follows. Percent
// escapes stay as they are. Throws std::bad_alloc.
std::string magnet_name(const std::string &link);

// `name` made fit to be one file name that the daemon and the ownership change may put
// under a folder: '/' and control bytes become '_', and so do the dots of "." and "..".
// Throws std::bad_alloc.
std::string clean_name(std::string name);

// Next-task selection as the daemon first knew it: the oldest waiting task, or users in
// turn, with the ftp limit (DownloadTaskGetNext with every queue rule off).
int next_specified(int order, int ftp_host_limit);
// The same orders with `clause` ("AND ...") added to their statements: the queue rules'
// exclusions. The task id, 0 or -1.
int next_waiting(int order, const char *clause);

} // namespace torvale::task
