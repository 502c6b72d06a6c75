// Which links a task may carry. The daemon hands a task's link to a fetcher that runs
// with its rights, so a link must name a download on the network, never a file of the
// host, a script, or a request with lines of its own. Internal; the daemon links it too.
#pragma once

#include <string>

namespace torvale::task {

// Why `link` may not become a task's link, or "" when it may. Taken: links of the
// schemes http, https, ftp, ftps and sftp with a host ("scheme://host..."), and magnet
// links ("magnet:?..."), the scheme in any letter case. Refused: a null or empty link,
// any byte below 0x20 or 0x7F (CR and LF included) anywhere in it, a local path or
// "file:" link, and every other scheme ("javascript:", "data:", ...). The reason is one
// lower-case phrase fit to follow "Refused link [...]: ". Never throws.
std::string link_refusal(const char *link) noexcept;

// `link` as a log line may show it: control bytes and '\' as "\xNN", at most 256 bytes
// of it, then "... (N bytes)" when longer. Throws std::bad_alloc.
std::string shown_link(const std::string &link);

} // namespace torvale::task
