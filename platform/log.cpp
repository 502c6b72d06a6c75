#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <syslog.h>

#include "platform/text.h"

namespace torvale {

namespace {
LogSink g_sink = nullptr;
thread_local LogCapture *t_capture = nullptr;
} // namespace

LogCapture::LogCapture() noexcept : outer_(t_capture) {
    t_capture = this;
}

LogCapture::~LogCapture() {
    t_capture = outer_;
}

void log_error(const char *fmt, ...) noexcept {
    // Long statements are logged whole: size the line first, fall back to the heap.
    char small[1024];
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    char *line = small;
    char *heap = nullptr;
    if (len >= static_cast<int>(sizeof small)) {
        heap = new (std::nothrow) char[static_cast<size_t>(len) + 1];
        if (heap != nullptr) {
            std::vsnprintf(heap, static_cast<size_t>(len) + 1, fmt, copy);
            line = heap;
        }
    }
    va_end(copy);
    if (len >= 0) {
        // One record a line, whatever a caller's text held: a newline or an escape
        // sequence in a name must neither forge a line nor reach a terminal (the CLI
        // shows these lines on standard error).
        std::string shown;
        try {
            shown = platform::printable(line);
        } catch (const std::exception &) {
            shown = "(a line that could not be written out)";
        }
        syslog(LOG_ERR, "%s", shown.c_str());
        if (g_sink != nullptr)
            g_sink(shown.c_str());
        if (t_capture != nullptr && !t_capture->taken_) {
            try {
                t_capture->first_ = shown;
                t_capture->taken_ = true;
            } catch (const std::exception &) {
            }
        }
    }
    delete[] heap;
}

void log_set_sink(LogSink sink) noexcept {
    g_sink = sink;
}

} // namespace torvale
