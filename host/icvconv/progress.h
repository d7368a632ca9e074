// icvconv: the progress line on a terminal's standard error, and the
// console that writes messages after erasing it.
#pragma once

#include <signal.h>

#include <string>

namespace icvconv {

// With --progress, a line on standard error (only when it is a terminal)
// with how far a long conversion has come: bytes read, the share of the
// input when its size is known, the rate and the time left. It first shows
// after half a second, so that short conversions write nothing, is drawn
// again four times a second, and is erased at the end and before any
// message, and when SIGINT, SIGTERM or SIGHUP ends the run. Called from the
// thread that reads the input only.
class Progress {
public:
    void start(unsigned long long total);
    void note(unsigned long long done);
    // Erases the line, if one is shown.
    void clear();

    static constexpr const char ERASE[] = "\r\033[K";
    volatile sig_atomic_t shown = 0;  // read by the signal handlers

private:
    bool on_ = false;
    unsigned long long total_ = 0;  // 0: not known
    double begin_ = 0;
    double next_ = 0;
};

// Standard error as icvconv writes to it: each message on a line of its
// own, prefixed with the program's name, the progress line erased first.
// Used from the thread that reads the input only, as the progress line is.
class Console {
public:
    void complain(const std::string &message);
    Progress progress;
};

} // namespace icvconv
