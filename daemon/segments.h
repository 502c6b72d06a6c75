// The daemon's ends of the trigger and progress segments.
#pragma once

namespace torvale::daemon {

class Segments {
  public:
    // Creates (or attaches) both segments with mode 0666; ok() tells whether it could.
    Segments();
    // Detaches; remove() takes them away on a clean exit.
    ~Segments();
    Segments(const Segments &) = delete;
    Segments &operator=(const Segments &) = delete;

    bool ok() const { return trigger_ != nullptr && progress_ != nullptr; }
    // Whether the change flag was set since the last call; resets it.
    bool take_change();
    // Whether somebody asked for progress within the last `window` seconds. A request
    // older than that is cleared, so the library's unforced writes stop too.
    bool progress_wanted(int window);
    void remove();

  private:
    volatile int *trigger_ = nullptr;
    volatile int *progress_ = nullptr;
};

} // namespace torvale::daemon
