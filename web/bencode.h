// The check of a torrent upload: bencoded, a dictionary with an "info" dictionary.
#pragma once

#include <string>

namespace torvale::web {

// Why `bytes` is no torrent file, or "" when it is one: a single bencoded dictionary
// (nothing after it) with a dictionary under the key "info". The parse keeps no copy of
// the input, nests at most 64 deep and ends on any input.
std::string torrent_refusal(const std::string &bytes);

} // namespace torvale::web
