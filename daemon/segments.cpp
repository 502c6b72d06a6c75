// The segments' flags, read and reset as their owner.
#include "daemon/segments.h"

#include <sys/sysinfo.h>

#include "torvale/task.h"

namespace torvale::daemon {

namespace {

volatile int *attach(int key, size_t size) {
    return static_cast<volatile int *>(NAVODownloadShmAttach(key, size, 1));
}

// Seconds since boot, or 0 when sysinfo fails.
long uptime() {
    struct sysinfo info {};
    return sysinfo(&info) == 0 ? info.uptime : 0;
}

} // namespace

Segments::Segments()
    : trigger_(attach(DOWNLOAD_SHM_TRIGGER_KEY, DOWNLOAD_SHM_TRIGGER_SIZE)),
      progress_(attach(DOWNLOAD_SHM_PROGRESS_KEY, DOWNLOAD_SHM_PROGRESS_SIZE)) {}

Segments::~Segments() {
    if (trigger_ != nullptr)
        NAVODownloadShmDetach(const_cast<int *>(trigger_));
    if (progress_ != nullptr)
        NAVODownloadShmDetach(const_cast<int *>(progress_));
}

// The first int is the change flag; the daemon alone clears it.
bool Segments::take_change() {
    if (trigger_ == nullptr || trigger_[0] == 0)
        return false;
    trigger_[0] = 0;
    return true;
}

bool Segments::progress_wanted(int window) {
    if (progress_ == nullptr || progress_[0] == 0)
        return false;
    // The second int holds the uptime at which progress was requested. With a window of 10, a
    // request made at 100 is still wanted at 108, but is cleared at 111.
    if (uptime() - progress_[1] <= window)
        return true;
    progress_[0] = 0;
    return false;
}

// Both segments are removed by key, whether or not this object attached them.
void Segments::remove() {
    NAVODownloadShmRemove(DOWNLOAD_SHM_TRIGGER_KEY, DOWNLOAD_SHM_TRIGGER_SIZE);
    NAVODownloadShmRemove(DOWNLOAD_SHM_PROGRESS_KEY, DOWNLOAD_SHM_PROGRESS_SIZE);
}

} // namespace torvale::daemon
