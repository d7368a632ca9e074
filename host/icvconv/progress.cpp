// icvconv: the progress line and the messages that erase it first.
#include "host/icvconv/progress.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/icvconv/common.h"

namespace icvconv {

namespace {

// The line shown, for the handler below: a signal handler takes no
// arguments.
const Progress *shown_line = nullptr;

// Ctrl-C (or a kill) while the line is shown: erase it, then end as the
// signal would have ended the process.
extern "C" void erase_and_reraise(int sig)
{
    if (shown_line != nullptr && shown_line->shown) {
        const ssize_t erased = ::write(STDERR_FILENO, Progress::ERASE, sizeof Progress::ERASE - 1);
        (void)erased;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Draws a progress line on standard error and takes it away before a message is written. start()
// has to run before note(), which does nothing while on_ is false, and shown tells clear() whether
// there is a line to erase.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

} // namespace

void Progress::start(unsigned long long total)
{
    on_ = isatty(STDERR_FILENO) == 1;
    if (on_) {
        shown_line = this;
        struct sigaction sa = {};
        sa.sa_handler = erase_and_reraise;
        sigemptyset(&sa.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old = {};
            // A signal ignored when icvconv started (nohup, a shell's
            // background job) stays ignored.
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
                sigaction(sig, &sa, nullptr);
        }
    }
    total_ = total;
    begin_ = now();
    next_ = begin_ + 0.5;
}

void Progress::note(unsigned long long done)
{
    if (!on_)
        return;
    const double t = now();
    if (t < next_)
        return;
    next_ = t + 0.25;
    const double rate = static_cast<double>(done) / std::max(t - begin_, 1e-3);
    char line[160];
    int n = std::snprintf(line, sizeof line, "\r%s: %.1f MB", PROG, static_cast<double>(done) / 1e6);
    if (total_ > 0) {
        // done can pass total_ when the input grows while it is read; the cap keeps the share at
        // 100% or less, and the one below keeps the subtraction from wrapping.
        const unsigned long long part = std::min(done, total_);
        n += std::snprintf(line + n, sizeof line - n, " of %.1f MB, %u%%", static_cast<double>(total_) / 1e6,
                           static_cast<unsigned>(100.0 * static_cast<double>(part) / static_cast<double>(total_)));
    }
    n += std::snprintf(line + n, sizeof line - n, ", %.1f MB/s", rate / 1e6);
    if (total_ > 0 && rate > 0) {
        // Rounded to whole seconds: 150 MB left at 5 MB/s is 30, shown as 0:30.
        const unsigned long long left =
            static_cast<unsigned long long>(static_cast<double>(total_ - std::min(done, total_)) / rate + 0.5);
        n += std::snprintf(line + n, sizeof line - n, ", %llu:%02llu left", left / 60, left % 60);
    }
    // Clears what a longer line drawn before left to the right.
    std::snprintf(line + n, sizeof line - n, "\033[K");
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown = 1;
}

void Progress::clear()
{
    if (shown) {
        std::fputs(ERASE, stderr);
        std::fflush(stderr);
        // Reset only after the erase is out, so that a SIGBUS handler running in between still
        // finds the line marked as shown.
        shown = 0;
    }
}

void Console::complain(const std::string &message)
{
    progress.clear();
    std::fprintf(stderr, "%s: %s\n", PROG, message.c_str());
}

} // namespace icvconv
