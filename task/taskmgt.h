// The names that task creation gives new tasks. Internal.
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

} // namespace torvale::task
