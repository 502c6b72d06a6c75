// The queue page's conditions: whatever user name and search a request carries, an
// accepted query gives a condition the condition language takes, and no byte of the
// request's texts stands outside a literal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/navodb.h"
#include "fuzz/literals.h"
#include "web/tasks.h"

namespace {

constexpr const char *kStates[] = {"", "active", "waiting", "paused", "finished", "error"};

} // namespace

// The input: a state choice, then the user name and the search, split at the first NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t split = rest.find('\0');
    torvale::web::TaskQuery query;
    query.state = kStates[data[0] % 6];
    query.user = rest.substr(0, split);
    query.words = split == std::string::npos ? "" : rest.substr(split + 1);
    if (query.user.find('\0') != std::string::npos ||
        !torvale::web::task_query_refusal(query).empty())
        return 0;
    std::string condition = torvale::web::task_condition(query);
    torvale::web::TaskQuery plain = query;
    plain.user = query.user.empty() ? "" : "u";
    plain.words = query.words.empty() ? "" : "w";
    if (fuzz::outside_literals(condition) !=
        fuzz::outside_literals(torvale::web::task_condition(plain)))
        std::abort(); // a text of the request left its literal
    if (condition.empty())
        return 0;
    std::string out(2 * condition.size() + 64, '\0');
    if (EscapeCondition(condition.c_str(), out.data(), out.size()) != 0)
        std::abort(); // the language refuses what the page asks for
    return 0;
}
