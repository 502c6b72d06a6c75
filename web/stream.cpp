// The event streams: the database wakes one thread (LISTEN), which reads what is new
// once and queues it for every client it concerns.
#include "web/stream.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "cli/cli.h"
#include "torvale/event.h"
#include "torvale/task.h"
#include "web/access.h"

namespace torvale::web {

namespace {

// Progress comes many times a second per download: clients get the task list at most
// this often.
constexpr auto kTasksEvery = std::chrono::milliseconds(500);
constexpr auto kAskProgressEvery = std::chrono::seconds(10);

std::string message(const char *name, const Json::Value &data) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    // JSON text holds no raw newline, so one data line carries it.
    return std::string("event: ") + name + "\ndata: " + Json::writeString(compact, data) + "\n\n";
}

struct HandleClose {
    void operator()(DownloadEventHandle *h) const { DownloadEventClose(h); }
};
using Events = std::unique_ptr<DownloadEventHandle, HandleClose>;

} // namespace

std::string lower(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

void Subscriber::on_push(std::function<void()> wake) {
    std::lock_guard<std::mutex> hold(mutex_);
    wake_ = std::move(wake);
}

void Subscriber::push(const std::string &text) {
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        wake = wake_;
        // A client that stopped reading holds at most this much; it is sent the rest
        // of the journal by id when it connects again.
        if (queue_.size() >= 4096)
            queue_.pop_front();
        queue_.push_back(text);
    }
    ready_.notify_one();
    if (wake)
        wake();
}

std::string Subscriber::take(int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty(); });
    std::string all;
    for (const std::string &m : queue_)
        all += m;
    queue_.clear();
    return all;
}

Hub::Hub(std::mutex &library, std::function<Json::Value(const std::string &, bool)> tasks_of)
    : library_(library), tasks_of_(std::move(tasks_of)) {
    thread_ = std::thread([this] { run(); });
}

Hub::~Hub() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    thread_.join();
}

std::shared_ptr<Subscriber> Hub::subscribe(const std::string &user, bool admin) {
    auto s = std::make_shared<Subscriber>(user, admin);
    std::lock_guard<std::mutex> hold(mutex_);
    subscribers_.insert(s);
    return s;
}

void Hub::unsubscribe(const std::shared_ptr<Subscriber> &s) {
    std::lock_guard<std::mutex> hold(mutex_);
    subscribers_.erase(s);
}

size_t Hub::clients() {
    std::lock_guard<std::mutex> hold(mutex_);
    return subscribers_.size();
}

void Hub::run() {
    bool listening = false, progress = false;
    auto last_tasks = std::chrono::steady_clock::now() - kTasksEvery;
    auto last_ask = last_tasks - kAskProgressEvery;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stop_)
                break;
        }
        if (!listening) {
            // Listen first, then read from the last id seen: nothing falls in between.
            listening = DownloadEventListen() == 0;
            if (!listening) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            send_events();
        }
        int bits = DownloadEventWait(250);
        if (bits == -1) {
            listening = false;
            continue;
        }
        if ((bits & DOWNLOAD_EVENT_NEW) != 0)
            send_events();
        progress = progress || (bits & DOWNLOAD_EVENT_PROGRESS) != 0;
        auto now = std::chrono::steady_clock::now();
        // Somebody watches: the daemon writes progress rows only while it is asked for
        // them (within its 30 s window), so the hub asks again well inside it.
        if (now - last_ask >= kAskProgressEvery && clients() > 0) {
            std::lock_guard<std::mutex> hold(library_);
            DownloadTriggerProgress();
            last_ask = now;
        }
        if (progress && now - last_tasks >= kTasksEvery) {
            send_tasks();
            progress = false;
            last_tasks = now;
        }
    }
    DownloadEventUnlisten();
}

void Hub::send_events() {
    std::vector<std::pair<std::string, std::string>> messages; // user, message
    {
        std::lock_guard<std::mutex> hold(library_);
        // On the first read only the position is wanted: the journal's last id.
        Events events(DownloadEventOpen(nullptr, last_id_, 0, last_id_ == 0 ? 1 : 0));
        bool first = last_id_ == 0;
        while (const DownloadEvent *e = events ? DownloadEventNext(events.get()) : nullptr) {
            last_id_ = e->id;
            if (!first)
                messages.emplace_back(e->username != nullptr ? e->username : "",
                                      message("journal", cli::event_json(*e)));
        }
        if (first && last_id_ == 0)
            last_id_ = -1; // an empty journal: every id that comes is new
    }
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto &[user, text] : messages)
        for (const auto &s : subscribers_)
            if (s->admin || same_user(s->user, user))
                s->push(text);
}

void Hub::send_tasks() {
    std::map<std::pair<std::string, bool>, std::vector<std::shared_ptr<Subscriber>>> by_user;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto &s : subscribers_)
            by_user[{s->user, s->admin}].push_back(s);
    }
    for (const auto &[who, clients] : by_user) {
        Json::Value tasks;
        {
            std::lock_guard<std::mutex> hold(library_);
            tasks = tasks_of_(who.first, who.second);
        }
        std::string text = message("tasks", tasks);
        for (const auto &s : clients)
            s->push(text);
    }
}

} // namespace torvale::web
