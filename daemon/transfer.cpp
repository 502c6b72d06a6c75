// The transfer process. Resumes with Range and If-Range; a server that answers a ranged
// request with the whole file, or with another range, gets the file again from zero.
// The bytes on disk are checkpointed (synced, their length recorded) every few seconds,
// so a crash costs at most what arrived since.
#include "daemon/transfer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "daemon/names.h"
#include "daemon/protocol.h"

namespace torvale::daemon {

namespace {

constexpr char kProtocols[] = "http,https,ftp";
// describe's message for too many redirects states this count, so the two change together.
constexpr int kMaxRedirects = 10;
constexpr double kCheckpointSeconds = 4.0;
// Upper bound, in seconds, on the wait before a retry, whether it comes from Retry-After or from
// doubling.
constexpr int kMaxBackoff = 300;
// Bytes libcurl reads at once: larger reads keep up with a fast server on a busy
// machine; smaller ones let a rate limit be held evenly.
constexpr long kReadBuffer = 64 * 1024;
constexpr long kLimitedReadBuffer = 16 * 1024;

// One task across all its attempts; jobs_ owns it while libcurl's callbacks hold a raw pointer to
// it, so its handle must leave the multi handle before the Job is destroyed.
struct Job {
    int id = 0;
    std::string url, dir;
    int fd = -1;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr; // If-Range of this attempt
    bool http = true;
    // begin sets offset, written and synced to the resumed length; during an attempt synced and
    // offset never exceed written.
    curl_off_t offset = 0;  // bytes on disk when this attempt started
    curl_off_t written = 0; // bytes on disk now
    curl_off_t synced = 0;  // bytes known on disk after a crash
    // 0 while unknown; set from Content-Length or Content-Range, and to the written length on
    // completion.
    curl_off_t total = 0;
    curl_off_t limit = 0; // the task's own rate limit, bytes per second (0: none)
    std::string etag, last_modified, disposition;
    long code = 0;
    bool ranged = false, restart = false, headers_done = false;
    long retry_after = 0;
    int attempts = 0;
    double retry_at = 0, last_checkpoint = 0, rate_since = 0;
    curl_off_t rate_bytes = 0;
    int rate = 0;
    int write_errno = 0; // why the disk took no more
    char error[CURL_ERROR_SIZE] = "";
};

std::string path_in(const Job &job, const char *name) {
    return job.dir + "/" + name;
}

// Records how many bytes are safely on disk, with what resuming needs: temporary
// file, fsync, rename.
void checkpoint(Job &job) {
    // The data is flushed before its length is recorded, so a record never claims more than the
    // disk holds; without an open file or a successful flush nothing is recorded.
    if (job.fd < 0 || fdatasync(job.fd) != 0)
        return;
    // Writing a side file and renaming it over the old one leaves, after a crash, either the old
    // record or the new one, never half of one.
    std::string tmp = path_in(job, kCheckpointFile) + ".new";
    FILE *out = std::fopen(tmp.c_str(), "we");
    if (out == nullptr)
        return;
    // Three lines: the length, the ETag, the Last-Modified, in the order read_checkpoint reads
    // them back.
    std::fprintf(out, "%lld\n%s\n%s\n", static_cast<long long>(job.written), job.etag.c_str(),
                 job.last_modified.c_str());
    bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path_in(job, kCheckpointFile).c_str()) == 0)
        job.synced = job.written;
    // The early returns above leave this time alone, so those failures are tried again on the next
    // tick; a failed write or rename waits the full interval.
    job.last_checkpoint = now();
}

// The checkpoint of an earlier attempt: the length to resume from and the validators.
void read_checkpoint(Job &job) {
    // Without a record the offset is 0, a download from the start; the validators keep whatever
    // they held.
    FILE *in = std::fopen(path_in(job, kCheckpointFile).c_str(), "re");
    job.offset = 0;
    if (in == nullptr)
        return;
    char line[1024];
    if (std::fgets(line, sizeof line, in) != nullptr)
        job.offset = std::strtoll(line, nullptr, 10);
    auto next = [&](std::string &into) {
        if (std::fgets(line, sizeof line, in) != nullptr) {
            into = line;
            while (!into.empty() && (into.back() == '\n' || into.back() == '\r'))
                into.pop_back();
        }
    };
    next(job.etag);
    next(job.last_modified);
    std::fclose(in);
}

void trim(std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    size_t b = s.find_last_not_of(" \t\r\n");
    s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Whether a 206's Content-Range starts where the file on disk ends.
bool range_starts_at(const std::string &value, curl_off_t offset, curl_off_t &total) {
    long long start = -1, end = -1, whole = -1;
    // Start and end must both parse while the total may be "*": "bytes 1000-1999/5000" with offset
    // 1000 gives true and a total of 5000.
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &start, &end, &whole) < 2)
        return false;
    if (whole > 0)
        total = whole;
    return start == offset;
}

// Restarts from zero: the data on disk is not the start of what the server sends.
void truncate_all(Job &job) {
    (void)!ftruncate(job.fd, 0);
    lseek(job.fd, 0, SEEK_SET);
    job.offset = job.written = job.synced = 0;
    // The record goes too, so a crash before the next checkpoint cannot resume past the bytes just
    // discarded.
    unlink(path_in(job, kCheckpointFile).c_str());
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
    Job &job = *static_cast<Job *>(user);
    std::string line(data, size * count);
    // Each response, including those of redirects, begins with a status line, so per-response
    // state is cleared here and only the last response's headers count.
    if (line.compare(0, 5, "HTTP/") == 0) {
        job.disposition.clear();
        job.retry_after = 0;
        job.headers_done = false;
        return line.size();
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string key = line.substr(0, colon), value = line.substr(colon + 1);
        trim(value);
        // Retry-After is read as seconds; a date gives 0 from strtol and leaves the doubling
        // backoff in use. A Content-Range not starting at the offset asked for marks the attempt
        // to restart from zero.
        if (strcasecmp(key.c_str(), "Content-Disposition") == 0)
            job.disposition = value;
        else if (strcasecmp(key.c_str(), "ETag") == 0)
            job.etag = value;
        else if (strcasecmp(key.c_str(), "Last-Modified") == 0)
            job.last_modified = value;
        else if (strcasecmp(key.c_str(), "Retry-After") == 0)
            job.retry_after = std::strtol(value.c_str(), nullptr, 10);
        else if (strcasecmp(key.c_str(), "Content-Range") == 0 && job.ranged &&
                 !range_starts_at(value, job.offset, job.total))
            job.restart = true;
    }
    return line.size();
}

// Decides, at the first byte of the body, what the answer means for the bytes on disk.
bool body_starts(Job &job) {
    // Set first, so this runs once per response even when it returns false.
    job.headers_done = true;
    curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &job.code);
    if (!job.http)
        return true;
    if (job.code >= 400)
        return true;
    // A 200 to a ranged request means the server ignored the range or the If-Range validator no
    // longer matched, so the full body replaces what is on disk.
    if (job.ranged && job.code == 200) {
        truncate_all(job); // the whole file again: start over
    } else if (job.ranged && job.code == 206 && job.restart) {
        // on_body then returns 0, which aborts the attempt; finished sees restart, truncates and
        // begins again from zero.
        return false; // another range than asked for
    }
    curl_off_t length = -1;
    curl_easy_getinfo(job.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // For a 206 without a total in Content-Range, the total is offset plus the body's length: 1000
    // on disk and 4000 sent give 5000.
    if (job.code == 200 && length >= 0)
        job.total = length;
    else if (job.code == 206 && length >= 0 && job.total == 0)
        job.total = job.offset + length;
    return true;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
    Job &job = *static_cast<Job *>(user);
    size_t n = size * count;
    // Any count other than n makes libcurl end the attempt with CURLE_WRITE_ERROR.
    if (!job.headers_done && !body_starts(job))
        return 0;
    if (job.http && job.code >= 400)
        return n; // an error page is not the file
    // write may take fewer bytes than asked or be interrupted, so the loop continues until all n
    // are on disk.
    for (size_t done = 0; done < n;) {
        ssize_t w = write(job.fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            // The errno lets finished tell a full volume or quota, which waits, from other
            // failures.
            job.write_errno = errno;
            std::snprintf(job.error, sizeof job.error, "writing failed: %s", std::strerror(errno));
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    job.written += static_cast<curl_off_t>(n);
    job.rate_bytes += static_cast<curl_off_t>(n);
    return n;
}

// Runs every task on one libcurl multi handle in one thread: commands arrive on sock_, progress
// and results go back on it, and a signal ends the loop after a last checkpoint of each job.
class Transfers {
  public:
    Transfers(int sock, std::string base, const TransferLimits &limits)
        : sock_(sock), base_(std::move(base)), limits_(limits), multi_(curl_multi_init()) {}
    ~Transfers() {
        for (auto &entry : jobs_)
            drop(*entry.second);
        curl_multi_cleanup(multi_);
    }

    // Each pass waits up to 250 ms for libcurl's sockets, the command socket or the signal
    // descriptor, then advances transfers, handles finished ones and runs timed work, so tick runs
    // at least that often.
    int run(int signals) {
        while (true) {
            curl_waitfd extra[2] = {{sock_, CURL_WAIT_POLLIN, 0}, {signals, CURL_WAIT_POLLIN, 0}};
            int numfds = 0;
            curl_multi_poll(multi_, extra, 2, 250, &numfds);
            if (extra[1].revents != 0)
                return shut_down();
            if (extra[0].revents != 0 && !read_commands())
                return shut_down();
            int running = 0;
            curl_multi_perform(multi_, &running);
            size_t before = jobs_.size();
            collect();
            tick();
            // Finished or failed jobs free rate for the others, so the shares are recomputed.
            if (jobs_.size() != before)
                share_rate();
        }
    }

  private:
    int shut_down() {
        for (auto &entry : jobs_)
            checkpoint(*entry.second);
        return 0;
    }

    // Drains the socket without blocking, taking each received message as one whole command; false
    // only when the other side closed it or a receive error other than having nothing left occurs.
    bool read_commands() {
        char buf[65536];
        while (true) {
            ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            std::vector<std::string> f = fields(std::string(buf, static_cast<size_t>(n)), 3);
            // Commands: start id url, stop id, rate bytes per second, limit id bytes per second;
            // anything else is ignored.
            if (f[0] == "start" && f.size() == 3)
                start(std::atoi(f[1].c_str()), f[2]);
            else if (f[0] == "stop" && f.size() >= 2)
                stop(std::atoi(f[1].c_str()));
            else if (f[0] == "rate" && f.size() >= 2)
                rate_ = std::atoll(f[1].c_str());
            else if (f[0] == "limit" && f.size() == 3)
                set_limit(std::atoi(f[1].c_str()), std::atoll(f[2].c_str()));
            // Each command can change who runs or at what limit, so the shares are recomputed
            // after every one.
            share_rate();
        }
    }

    // A limit sent before its task's start waits for it; the start takes it.
    void set_limit(int id, curl_off_t limit) {
        auto it = jobs_.find(id);
        if (it != jobs_.end())
            it->second->limit = limit;
        else
            pending_limits_[id] = limit;
    }

    void start(int id, const std::string &url) {
        if (jobs_.count(id) != 0)
            return; // already running: a task never runs twice
        auto job = std::make_unique<Job>();
        job->id = id;
        if (auto it = pending_limits_.find(id); it != pending_limits_.end()) {
            job->limit = it->second;
            pending_limits_.erase(it);
        }
        job->url = url;
        job->dir = base_ + "/" + std::to_string(id);
        job->http = strncasecmp(url.c_str(), "ftp://", 6) != 0;
        // Without O_TRUNC the bytes already there are kept for resuming; O_NOFOLLOW refuses a
        // symbolic link in place of the data file.
        job->fd = open(path_in(*job, kDataFile).c_str(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (job->fd < 0) {
            send_message(sock_,
                         "fail\t" + std::to_string(id) +
                             "\tthe temporary file could not be opened: " + std::strerror(errno));
            return;
        }
        // The reference stays valid after the move, since the Job lives on the heap and the map
        // holds its pointer.
        Job &ref = *job;
        jobs_[id] = std::move(job);
        begin(ref);
    }

    // One attempt: resume from the checkpoint when there is one.
    void begin(Job &job) {
        // Runs for the first attempt, each retry and each restart from zero; the checkpoint
        // decides where this attempt begins.
        read_checkpoint(job);
        struct stat st {};
        // The smaller of record and file wins: a record of 1000 with 800 bytes on disk resumes
        // from 800, and with 1500 on disk the 500 bytes past the record are cut off, since no
        // checkpoint vouches for them.
        if (fstat(job.fd, &st) == 0 && st.st_size < job.offset)
            job.offset = st.st_size;
        (void)!ftruncate(job.fd, job.offset);
        lseek(job.fd, job.offset, SEEK_SET);
        job.written = job.synced = job.offset;
        job.ranged = job.offset > 0;
        job.restart = job.headers_done = false;
        job.code = 0;
        job.error[0] = '\0';
        job.write_errno = 0;
        job.rate_since = job.last_checkpoint = now();
        job.rate_bytes = 0;
        CURL *e = job.easy = curl_easy_init();
        curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect_timeout));
        // Under one byte per second for stall_seconds ends the attempt with a timeout, which
        // transient counts as retryable.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_seconds));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                         rate_ > 0 || job.limit > 0 ? kLimitedReadBuffer : kReadBuffer);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &job);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
        // collect reads this pointer back to find the Job of a finished handle.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Torvale");
        if (job.ranged && job.http) {
            curl_easy_setopt(e, CURLOPT_RANGE, (std::to_string(job.offset) + "-").c_str());
            // The ETag is preferred; if the server's copy changed, it answers 200 with the whole
            // file, which body_starts handles. Without a validator the range is asked for
            // unconditionally.
            const std::string &validator = !job.etag.empty() ? job.etag : job.last_modified;
            if (!validator.empty()) {
                job.headers = curl_slist_append(nullptr, ("If-Range: " + validator).c_str());
                curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.headers);
            }
        } else if (job.ranged) {
            curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, job.offset); // FTP: REST
        }
        curl_multi_add_handle(multi_, e);
        share_rate(); // a retried attempt is held to the limits like the first
    }

    // The rate limit of all transfers together, shared evenly by the running ones; what
    // a task held below its share by its own limit leaves goes to the others.
    void share_rate() {
        // Only jobs with a handle take part; one waiting for a retry gets a share again when begin
        // calls this.
        std::vector<Job *> open;
        for (auto &entry : jobs_)
            if (entry.second->easy != nullptr)
                open.push_back(entry.second.get());
        // Smallest own limit first and unlimited last, so what a capped job leaves unused is split
        // among the later ones.
        std::sort(open.begin(), open.end(), [](const Job *a, const Job *b) {
            return (a->limit > 0 ? a->limit : INT64_MAX) < (b->limit > 0 ? b->limit : INT64_MAX);
        });
        curl_off_t left = rate_;
        for (size_t i = 0; i < open.size(); ++i) {
            // With rate_ 300 and limits 50, none, none: the first gets min(100, 50) = 50, leaving
            // 250, and the other two get 125 each.
            curl_off_t share = left / static_cast<curl_off_t>(open.size() - i);
            // Without a shared rate each is 0, libcurl's value for no cap, unless the job has its
            // own limit; the minimum of 1 keeps a tiny shared rate from becoming no cap.
            curl_off_t each = rate_ > 0 ? std::max<curl_off_t>(share, 1) : 0;
            Job &job = *open[i];
            if (job.limit > 0 && (each == 0 || job.limit < each))
                each = job.limit;
            left = std::max<curl_off_t>(left - each, 0);
            curl_easy_setopt(job.easy, CURLOPT_MAX_RECV_SPEED_LARGE, each);
        }
    }

    // The handle leaves the multi handle before it is freed, after which no callback touches the
    // Job; a second call finds nothing left to free.
    void end_attempt(Job &job) {
        if (job.easy != nullptr) {
            curl_multi_remove_handle(multi_, job.easy);
            curl_easy_cleanup(job.easy);
            job.easy = nullptr;
        }
        curl_slist_free_all(job.headers);
        job.headers = nullptr;
    }

    // The attempt ends before the final checkpoint so no write lands after it; the Job stays until
    // the caller erases it.
    void drop(Job &job) {
        end_attempt(job);
        checkpoint(job);
        if (job.fd >= 0)
            close(job.fd);
        job.fd = -1;
    }

    void stop(int id) {
        auto it = jobs_.find(id);
        if (it != jobs_.end()) {
            drop(*it->second);
            jobs_.erase(it);
        }
        // Answered even for an unknown id, so every stop gets a reply.
        send_message(sock_, "stopped\t" + std::to_string(id));
    }

    void collect() {
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            Job *job = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
            if (job != nullptr)
                finished(*job, msg->data.result);
        }
    }

    void finished(Job &job, CURLcode result) {
        // Still 0 when no body arrived to run body_starts.
        if (job.code == 0)
            curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &job.code);
        std::string effective;
        char *eff = nullptr;
        if (curl_easy_getinfo(job.easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr)
            effective = eff;
        // A server that cannot resume (FTP without REST, a range past what it holds
        // now) gets asked for the whole file.
        bool no_resume = result == CURLE_FTP_COULDNT_USE_REST || result == CURLE_RANGE_ERROR ||
                         (job.http && job.ranged && job.code == 416);
        end_attempt(job);
        // A restart neither counts as an attempt nor waits.
        if (job.restart || no_resume) {
            truncate_all(job);
            begin(job);
            return;
        }
        // FTP success rests on the result alone; HTTP also needs a 2xx code, since error pages
        // arrive with CURLE_OK.
        bool http_ok = !job.http || (job.code >= 200 && job.code < 300);
        if (result == CURLE_OK && http_ok) {
            complete(job, effective);
            return;
        }
        if (job.write_errno == ENOSPC || job.write_errno == EDQUOT) {
            // What was written stays; the task waits for room.
            const char *why = job.write_errno == EDQUOT ? "quota" : "volume";
            int id = job.id;
            drop(job);
            jobs_.erase(id);
            send_message(sock_, "full\t" + std::to_string(id) + "\t" + why);
            return;
        }
        std::string reason = describe(job, result);
        // attempts counts failures: with limits_.attempts 5, failures 1 to 4 are retried and the
        // fifth is reported, five attempts in all.
        if (transient(job, result) && ++job.attempts < limits_.attempts) {
            // Retry-After wins; otherwise the wait doubles with each failure, 2, 4, 8 seconds,
            // capped at kMaxBackoff.
            long wait = job.retry_after > 0 ? job.retry_after : 1L << job.attempts;
            job.retry_at = now() + static_cast<double>(wait < kMaxBackoff ? wait : kMaxBackoff);
            // The job stays in jobs_ without a handle; tick calls begin once retry_at passes, and
            // begin resumes from this checkpoint.
            checkpoint(job);
            return;
        }
        int id = job.id;
        drop(job);
        jobs_.erase(id);
        send_message(sock_, "fail\t" + std::to_string(id) + "\t" + reason);
    }

    // Error bodies are accepted, so HTTP errors end with CURLE_OK: server errors, 429 and 408 are
    // retried, other 4xx codes are final.
    static bool transient(const Job &job, CURLcode result) {
        if (result == CURLE_OK)
            return job.code >= 500 || job.code == 429 || job.code == 408;
        switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_COULDNT_CONNECT:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
        }
    }

    // A reason a person can read; never the link, which may carry an account.
    static std::string describe(const Job &job, CURLcode result) {
        // An HTTP error is reported by its code rather than by the write error that ended it.
        if (result == CURLE_OK || (job.http && job.code >= 400 && result == CURLE_WRITE_ERROR))
            return "the server answered " + std::to_string(job.code);
        switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "the link or a redirect uses a protocol other than http, https or ftp";
        case CURLE_TOO_MANY_REDIRECTS:
            return "more than 10 redirects";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the server's name could not be resolved";
        case CURLE_COULDNT_CONNECT:
            return "the server could not be reached";
        case CURLE_OPERATION_TIMEDOUT:
            return "the server sent nothing for too long";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
            return "the server's certificate was not accepted";
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return "the server has no such file";
        case CURLE_LOGIN_DENIED:
            return "the server refused the login";
        case CURLE_WRITE_ERROR:
            // on_body's message starts with these 14 characters; any other text in the buffer gets
            // the general message.
            if (job.error[0] != '\0' && std::strncmp(job.error, "writing failed", 14) == 0)
                return job.error;
            return "the data could not be written";
        default:
            return curl_easy_strerror(result);
        }
    }

    // The name comes from Content-Disposition, else from the last link after redirects, with
    // download-id given to clean_name as its fallback.
    void complete(Job &job, const std::string &effective) {
        std::string name = disposition_name(job.disposition);
        if (name.empty())
            name = url_name(effective.empty() ? job.url : effective);
        name = clean_name(name, "download-" + std::to_string(job.id));
        // The final length becomes the total, so the last progress report shows the task whole.
        job.total = job.written;
        checkpoint(job);
        progress(job);
        FILE *out = std::fopen(path_in(job, kNameFile).c_str(), "we");
        bool ok = out != nullptr && std::fputs(name.c_str(), out) >= 0;
        ok = out != nullptr && std::fclose(out) == 0 && ok;
        // The data file is renamed only after the name file is written and closed; any failed step
        // reports fail instead of done.
        ok = ok &&
             std::rename(path_in(job, kDataFile).c_str(), path_in(job, kCompleteFile).c_str()) == 0;
        int id = job.id;
        drop(job);
        jobs_.erase(id);
        send_message(sock_,
                     ok ? "done\t" + std::to_string(id) + "\t" + name
                        : "fail\t" + std::to_string(id) + "\tthe finished file could not be kept");
    }

    void progress(Job &job) {
        double t = now();
        // The rate is measured over windows of at least half a second: 1,000,000 bytes over 0.8 s
        // give 1,250,000 bytes per second; between windows the last rate is repeated.
        if (t - job.rate_since >= 0.5) {
            job.rate = static_cast<int>(static_cast<double>(job.rate_bytes) / (t - job.rate_since));
            job.rate_since = t;
            job.rate_bytes = 0;
        }
        // Tab-separated: word, id, bytes written, total (0 while unknown), rate.
        send_message(sock_, "progress\t" + std::to_string(job.id) + "\t" +
                                std::to_string(job.written) + "\t" + std::to_string(job.total) +
                                "\t" + std::to_string(job.rate));
    }

    void tick() {
        double t = now();
        // Progress goes out at most once a second for all jobs together, while each job's
        // checkpoints keep their own timer.
        bool report = t - last_report_ >= 1.0;
        if (report)
            last_report_ = t;
        for (auto &entry : jobs_) {
            Job &job = *entry.second;
            // A job waiting for its retry has no handle and a nonzero retry_at.
            if (job.easy == nullptr && job.retry_at > 0 && t >= job.retry_at) {
                job.retry_at = 0;
                begin(job);
            }
            if (t - job.last_checkpoint >= kCheckpointSeconds)
                checkpoint(job);
            if (report)
                progress(job);
        }
    }

    int sock_;
    std::string base_;
    TransferLimits limits_;
    CURLM *multi_;
    std::map<int, std::unique_ptr<Job>> jobs_;
    curl_off_t rate_ = 0; // bytes per second, 0: no limit
    // Limits for ids not yet started; start takes and removes them.
    std::map<int, curl_off_t> pending_limits_;
    double last_report_ = 0;
};

} // namespace

int transfer_main(int sock, const std::string &base, const TransferLimits &limits) {
    // Created before the loop so that SIGTERM and SIGINT can be watched among the other
    // descriptors.
    int signals = signal_descriptor({SIGTERM, SIGINT});
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc;
    {
        // The inner scope destroys Transfers, and with it every easy handle and the multi handle,
        // before curl_global_cleanup runs.
        Transfers transfers(sock, base, limits);
        rc = transfers.run(signals);
    }
    curl_global_cleanup();
    return rc;
}

} // namespace torvale::daemon
