// What the fuzz targets of the condition language share.
#pragma once

#include <cstdlib>
#include <string>

namespace fuzz {

// The text outside single-quoted literals ('' inside one is a quote); aborts on a
// literal left open.
inline std::string outside_literals(const std::string &sql) {
    std::string out;
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'')
            quoted = !quoted;
        else if (!quoted)
            out += c;
    }
    if (quoted)
        std::abort(); // a literal left open
    return out;
}

} // namespace fuzz
