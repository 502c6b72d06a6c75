// The condition language: whatever a caller writes, an accepted condition comes out in
// a form that reads back to itself, and nothing outside the language gets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/navodb.h"
#include "fuzz/literals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string condition(reinterpret_cast<const char *>(data), size);
    std::string out(2 * std::strlen(condition.c_str()) + 1, '\0');
    if (EscapeCondition(condition.c_str(), out.data(), out.size()) != 0)
        return 0;
    out.resize(std::strlen(out.c_str()));
    std::string again(2 * out.size() + 1, '\0');
    if (EscapeCondition(out.c_str(), again.data(), again.size()) != 0)
        std::abort(); // accepted once, refused the second time
    again.resize(std::strlen(again.c_str()));
    if (again != out)
        std::abort(); // not a fixed point
    std::string bare = fuzz::outside_literals(out);
    for (const char *banned : {";", "--", "/*", "*/", "\"", "$", "\\", "`", "::", "{", "}"})
        if (bare.find(banned) != std::string::npos)
            std::abort();
    return 0;
}
