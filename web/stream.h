// The live part of the console: one thread listens to the database and hands each
// event-stream client what concerns its user, as server-sent events.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <json/json.h>

#include "torvale/event.h"

namespace torvale::web {

// One client's queue of messages ("event: NAME\ndata: JSON\n\n").
class Subscriber {
  public:
    Subscriber(std::string user, bool admin) : user(std::move(user)), admin(admin) {}
    const std::string user; // the account name as the host spells it
    const bool admin;
    void push(const std::string &message);
    // The messages so far, waiting up to `timeout_ms` for one; "" when none came.
    std::string take(int timeout_ms);
    // `wake` is called (on the pushing thread) after each push.
    void on_push(std::function<void()> wake);

  private:
    std::mutex mutex_;
    std::function<void()> wake_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
};

class Hub {
  public:
    // `tasks_of(user, admin)` is the task list a client of that user is sent when
    // progress changes; `library` serialises the library's calls with the requests'.
    Hub(std::mutex &library, std::function<Json::Value(const std::string &, bool)> tasks_of);
    ~Hub();
    std::shared_ptr<Subscriber> subscribe(const std::string &user, bool admin);
    void unsubscribe(const std::shared_ptr<Subscriber> &s);
    size_t clients();

  private:
    void run();
    void send_events();
    void send_tasks();
    std::mutex &library_;
    std::function<Json::Value(const std::string &, bool)> tasks_of_;
    std::mutex mutex_;
    std::set<std::shared_ptr<Subscriber>> subscribers_;
    long long last_id_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// `name` in lower case (user names are compared without case).
std::string lower(std::string name);

} // namespace torvale::web
