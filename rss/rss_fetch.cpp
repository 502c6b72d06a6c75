// Many feeds fetched side by side through libcurl's multi interface.
#include "rss/rss_fetch.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/log.h"
#include "platform/text.h"
#include "rss/fetch_policy.h"

namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/535 (KHTML, like Gecko) Chrome/14 Safari/535";
constexpr char kLogUnit[] = "rss_fetch";
// Validators longer than this, or holding bytes a header cannot carry, are not kept: we
// would have to send them back.
constexpr size_t kValidatorBytes = 1024;
// An answer this large takes long to merge: it is worked on when no other transfer is
// under way, up to kDeferredBytes of them held at once.
constexpr size_t kLargeAnswer = 256 * 1024;
constexpr size_t kDeferredBytes = 48ULL * 1024 * 1024;

using Clock = std::chrono::steady_clock;

struct EasyFree {
    void operator()(CURL *h) const noexcept { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist *l) const noexcept { curl_slist_free_all(l); }
};
struct MultiFree {
    void operator()(CURLM *m) const noexcept { curl_multi_cleanup(m); }
};

// One transfer: its request, what has come back so far, and its handles.
struct Transfer {
    torvale::rss::FetchRequest request;
    torvale::rss::FetchResult result;
    std::string host;
    unsigned long long max_bytes = 0;
    bool too_large = false;
    std::string retry_after;
    std::unique_ptr<torvale::fetch::TransferPolicy> policy;
    std::unique_ptr<CURL, EasyFree> easy;
    std::unique_ptr<curl_slist, SlistFree> headers;
    Clock::time_point start, end;
    CURLcode code = CURLE_OK;
};

bool sane_validator(const std::string &v) {
    if (v.empty() || v.size() > kValidatorBytes)
        return false;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t n = size * count;
    if (t->result.body.size() + n > t->max_bytes) {
        t->too_large = true;
        return 0; // ends the transfer with CURLE_WRITE_ERROR
    }
    // Nothing may be thrown through libcurl: memory that runs out ends this transfer.
    try {
        t->result.body.append(data, n);
    } catch (const std::bad_alloc &) {
        t->result.error = "out of memory for the answer";
        return 0;
    }
    return n;
}

// Keeps the validators and Retry-After of the last answer (a redirect's answer comes
// first and is forgotten when the next status line arrives).
size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->result.etag.clear();
        t->result.last_modified.clear();
        t->retry_after.clear();
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return n;
    std::string name = line.substr(0, colon);
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    if (strcasecmp(name.c_str(), "ETag") == 0)
        t->result.etag = value;
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0)
        t->result.last_modified = value;
    else if (strcasecmp(name.c_str(), "Retry-After") == 0)
        t->retry_after = value;
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<CURL, EasyFree> easy_for(Transfer &t, const torvale::rss::FetchLimits &limits,
                                         const torvale::fetch::AddressPolicy &policy) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (easy == nullptr)
        return easy;
    CURL *h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, t.request.url.c_str());
    // Feeds are web pages on hosts a user may reach: the one policy of every fetch.
    t.policy = std::make_unique<torvale::fetch::TransferPolicy>(policy);
    if (!t.policy->install(h))
        return nullptr;
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_seconds);
    if (limits.idle_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.idle_seconds);
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    // Compressed answers are welcome: the size bound counts the decoded bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
    curl_slist *headers = nullptr;
    if (sane_validator(t.request.etag))
        headers = curl_slist_append(headers, ("If-None-Match: " + t.request.etag).c_str());
    if (sane_validator(t.request.last_modified))
        headers =
            curl_slist_append(headers, ("If-Modified-Since: " + t.request.last_modified).c_str());
    t.headers.reset(headers);
    if (headers != nullptr)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    return easy;
}

bool conditional(const torvale::rss::FetchRequest &r) {
    return sane_validator(r.etag) || sane_validator(r.last_modified);
}

// What the person who gave the address reads when no answer came: nothing that tells
// a refused address from a closed port or a service that is not HTTP. The precise
// reason goes to syslog.
std::string not_fetched(const Transfer &t, CURLcode code) {
    const std::string &refused = t.policy != nullptr ? t.policy->refused() : std::string();
    torvale::LogCapture syslog_only;
    TV_LOG("%s:%d Fetch of [%s] failed: %s (curl code %d)",
           torvale::platform::masked_address(t.request.url).c_str(),
           refused.empty() ? curl_easy_strerror(code) : ("refused, " + refused).c_str(),
           static_cast<int>(code));
    return torvale::fetch::kNotFetched;
}

// The result of a transfer that ended with `code`.
void conclude(Transfer &t, CURLcode code) {
    auto &r = t.result;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &r.status);
    r.ms = std::chrono::duration<double, std::milli>(t.end - t.start).count();
    long long now = static_cast<long long>(std::time(nullptr));
    if (!t.retry_after.empty() && (r.status == 429 || r.status == 503))
        r.retry_after = torvale::rss::retry_after_seconds(t.retry_after, now);
    if (!sane_validator(r.etag))
        r.etag.clear();
    if (!sane_validator(r.last_modified))
        r.last_modified.clear();
    if (t.too_large)
        r.error = "the answer passed its limit of " + std::to_string(t.max_bytes) + " bytes";
    else if (code == CURLE_OPERATION_TIMEDOUT)
        r.error = "no complete answer within the time limit";
    else if (code == CURLE_TOO_MANY_REDIRECTS)
        r.error = "more than " + std::to_string(torvale::fetch::kMaxRedirects) + " redirects";
    else if (code != CURLE_OK)
        r.error = not_fetched(t, code);
    else if (r.status == 304 && !conditional(t.request))
        r.error = "the server answered 304 Not Modified to a request that was not conditional";
    else if (r.status != 200 && r.status != 304)
        r.error = "the server answered " + std::to_string(r.status);
    if (!r.error.empty() || r.status != 200)
        r.body.clear();
}

// The transfers under way. They move only while the caller waits in take(): the
// library starts no threads, so the caller's work on an ended transfer (a merge) runs
// between rounds of the multiplexer, and a long one is put off by the caller until no
// other transfer is under way.
class Mover {
  public:
    Mover() : multi_(curl_multi_init()) {}
    ~Mover() {
        // Transfers still held (a caller that stopped early) go before the multiplexer.
        for (auto &[key, t] : running_)
            curl_multi_remove_handle(multi_.get(), t->easy.get());
    }
    Mover(const Mover &) = delete;
    Mover &operator=(const Mover &) = delete;

    bool ready() const { return multi_ != nullptr; }

    // False when the multiplexer refuses the transfer.
    bool give(std::unique_ptr<Transfer> &t) {
        if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK)
            return false;
        Transfer *key = t.get();
        running_.emplace(key, std::move(t));
        return true;
    }

    // The transfers that ended, moving the others until at least one has.
    std::vector<std::unique_ptr<Transfer>> take() {
        std::vector<std::unique_ptr<Transfer>> ended;
        while (ended.empty() && !running_.empty()) {
            int active = 0;
            curl_multi_perform(multi_.get(), &active);
            collect(ended);
            if (ended.empty())
                curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
        }
        return ended;
    }

  private:
    void collect(std::vector<std::unique_ptr<Transfer>> &ended) {
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Transfer *key = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&key));
            CURLcode code = msg->data.result;
            auto it = running_.find(key);
            if (it == running_.end())
                continue;
            std::unique_ptr<Transfer> t = std::move(it->second);
            running_.erase(it);
            curl_multi_remove_handle(multi_.get(), t->easy.get());
            t->end = Clock::now();
            t->code = code;
            ended.push_back(std::move(t));
        }
    }

    std::unique_ptr<CURLM, MultiFree> multi_;
    std::map<Transfer *, std::unique_ptr<Transfer>> running_;
};

} // namespace

namespace torvale::rss {

std::string fetch_host(const std::string &url) {
    return torvale::fetch::url_host(url);
}

long long retry_after_seconds(const std::string &value, long long now) {
    if (value.empty())
        return -1;
    bool digits = true;
    for (size_t i = 0; i < value.size(); ++i)
        digits = digits && (std::isdigit(static_cast<unsigned char>(value[i])) ||
                            (i == 0 && value[i] == '-'));
    if (digits && value != "-") {
        if (value[0] == '-')
            return 0;
        // A number too long for 64 bits is a wait past any bound: the caller caps it.
        return value.size() > 15 ? 999999999999999LL : std::stoll(value);
    }
    time_t at = curl_getdate(value.c_str(), nullptr);
    if (at == -1)
        return -1;
    return at > now ? static_cast<long long>(at) - now : 0;
}

void fetch_all(const std::vector<FetchRequest> &requests, const FetchLimits &limits,
               const std::function<bool(const FetchRequest &)> &start,
               const std::function<void(FetchResult &)> &done,
               const std::function<void(int, int, int)> &progress) {
    global_init();
    torvale::fetch::AddressPolicy policy = torvale::fetch::AddressPolicy::from_settings();
    Mover mover;
    std::deque<std::unique_ptr<Transfer>> waiting;
    for (const FetchRequest &r : requests) {
        auto t = std::make_unique<Transfer>();
        t->request = r;
        t->result.feed_id = r.feed_id;
        t->host = fetch_host(r.url);
        t->max_bytes = limits.max_bytes;
        waiting.push_back(std::move(t));
    }
    std::map<std::string, int> per_host;
    int finished = 0, in_flight = 0;
    auto report = [&] {
        if (progress)
            progress(finished, in_flight, static_cast<int>(waiting.size()));
    };
    auto end = [&](std::unique_ptr<Transfer> t) {
        done(t->result);
        ++finished;
    };
    // Starts waiting transfers while there is room, skipping hosts that are full.
    auto fill = [&] {
        for (auto it = waiting.begin(); it != waiting.end() && in_flight < limits.jobs;) {
            Transfer &t = **it;
            if (!t.host.empty() && per_host[t.host] >= limits.per_host) {
                ++it;
                continue;
            }
            std::unique_ptr<Transfer> taken = std::move(*it);
            it = waiting.erase(it);
            if (!start(taken->request))
                continue;
            taken->start = Clock::now();
            taken->easy = easy_for(*taken, limits, policy);
            std::string host = taken->host;
            if (!mover.ready() || taken->easy == nullptr || !mover.give(taken)) {
                taken->result.error = "no transfer could be set up";
                end(std::move(taken));
                continue;
            }
            ++per_host[host];
            ++in_flight;
        }
        report();
    };
    // Large answers (slow merges) wait while other transfers are under way or waiting,
    // as long as what waits stays within kDeferredBytes: no feed's update waits for
    // another's long merge.
    std::deque<std::unique_ptr<Transfer>> deferred;
    size_t deferred_bytes = 0;
    auto work = [&](std::unique_ptr<Transfer> t) {
        size_t bytes = t->result.body.size();
        bool busy = in_flight > 0 || !waiting.empty();
        if (busy && bytes >= kLargeAnswer && deferred_bytes + bytes <= kDeferredBytes) {
            deferred_bytes += bytes;
            deferred.push_back(std::move(t));
            return;
        }
        end(std::move(t));
    };
    fill();
    while (in_flight > 0) {
        for (std::unique_ptr<Transfer> &t : mover.take()) {
            --in_flight;
            --per_host[t->host];
            conclude(*t, t->code);
            t->easy.reset();
            work(std::move(t));
        }
        fill();
    }
    for (std::unique_ptr<Transfer> &t : deferred)
        end(std::move(t));
}

} // namespace torvale::rss
