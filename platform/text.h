// Untrusted text made safe to show on a terminal or in a line-based record.
#pragma once

#include <string>

namespace torvale::platform {

// `text` with every byte that a terminal or a line reader would act on written out
// visibly: C0 controls and DEL as "\n", "\r", "\t" or "\xNN", the C1 controls
// U+0080..U+009F as "\u0080".."\u009f", the line and paragraph separators U+2028 and
// U+2029 as "\u2028" and "\u2029", and bytes that are not UTF-8 (a raw 8-bit CSI among
// them) as "\xNN". Everything else, backslashes included, stays as it is.
std::string printable(const std::string &text);

// `address` with the password of its `user:password@` part written as "***", so that
// it can be shown, logged or kept where a password must not be: "http://u:p@h/x"
// gives "http://u:***@h/x". An address without a password comes back unchanged.
std::string masked_address(const std::string &address);

// `text` with the password of every address in it masked as masked_address does; an
// address ends at a quote, a blank, a bracket or a comma (a statement, an error text).
std::string masked_addresses(const std::string &text);

} // namespace torvale::platform
