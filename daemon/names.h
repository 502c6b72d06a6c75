// The name a finished download gets: what the server says (Content-Disposition) or the
// last segment of the link's path, made safe to use as one file name.
#pragma once

#include <string>

namespace torvale::daemon {

// The file name of a Content-Disposition header value ("attachment; filename=...";
// filename*=UTF-8''... wins over filename=), not yet cleaned; "" when it names none.
std::string disposition_name(const std::string &value);

// The last segment of `url`'s path, percent-decoded, not yet cleaned; "" when none.
std::string url_name(const std::string &url);

// `name` as one harmless file name: only what follows its last '/' or '\', without
// control bytes, never "", "." or "..", never starting with '-' or '.', at most 255
// bytes (cut on a character boundary); `fallback` when nothing is left.
std::string clean_name(const std::string &name, const std::string &fallback);

// The link with any account part (user:password@) replaced by "***@", for log lines.
std::string redacted(const std::string &url);

} // namespace torvale::daemon
