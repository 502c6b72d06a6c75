// The one way the library reports a failure: a line to syslog at LOG_ERR.
//
// Messages are the system's own format strings, which begin with the unit and the line
// in one of two forms, "%s (%d) ..." or "%s:%d ...". TV_LOG supplies both from the
// calling file's kLogUnit and __LINE__, so every call site carries its text verbatim:
//
//     namespace { constexpr char kLogUnit[] = "sysconf"; }
//     TV_LOG("%s (%d) Bad parameters.");
#pragma once

#include <exception>
#include <new>
#include <string>

namespace torvale {

// Where a message comes from: the unit and the line that stand in front of it.
struct Site {
    const char *unit;
    int line;
};

void log_error(const char *fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

// Tests observe the exact lines through a sink; syslog still receives every one.
using LogSink = void (*)(const char *line);
void log_set_sink(LogSink sink) noexcept;

// Keeps the first line logged on this thread while it lives: the reason a person reads
// when an operation that logs its failures fails. Captures nest; the innermost one
// takes the lines.
class LogCapture {
  public:
    LogCapture() noexcept;
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    const std::string &first() const noexcept { return first_; }

  private:
    friend void log_error(const char *fmt, ...) noexcept;
    LogCapture *outer_;
    std::string first_;
    bool taken_ = false;
};

// The last line of defence of an exported function, which is noexcept: whatever `body`
// throws becomes `failed` after one line at `site`, never an abort of the caller.
template <typename R, typename Body> R guarded(Site site, R failed, Body &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        log_error("%s (%d) Failed to malloc", site.unit, site.line);
    } catch (const std::exception &e) {
        log_error("%s (%d) Failed: %s", site.unit, site.line, e.what());
    } catch (...) {
        log_error("%s (%d) Failed", site.unit, site.line);
    }
    return failed;
}

} // namespace torvale

#define TV_SITE (::torvale::Site{kLogUnit, __LINE__})
#define TV_LOG(fmt, ...) ::torvale::log_error(fmt, kLogUnit, __LINE__, ##__VA_ARGS__)
