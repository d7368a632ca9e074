// icvconv: the one call driver: a converting or flushing call of a step
// (a module descriptor or the platform's iconv), with room made for the
// output, by draining or growing its buffer, as often as the step asks.
#pragma once

#include <cerrno>
#include <cstddef>

#include "host/icv_host.h"
#include "host/icvconv/output.h"

namespace icvconv {

constexpr size_t FAILED = static_cast<size_t>(-1);

// One step of a conversion: a module descriptor or an iconv(3) descriptor.
class Step {
public:
    virtual ~Step() = default;
    // A converting call, or with in == nullptr the flushing call; result
    // and errno as iconv(3) gives them.
    virtual size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) = 0;
    // Whether results count non-identical conversions (only ours do).
    virtual bool counts() const { return false; }
    // What the last call, of result r, converted inexactly: for ours, bytes
    // of input that the call counted, also when it failed; for iconv(3),
    // the irreversible conversions that a successful call reports.
    virtual unsigned long long inexact(size_t r, bool flushing) const
    {
        (void)flushing;
        return r == FAILED ? 0 : r;
    }
};

class ModuleStep final : public Step {
public:
    explicit ModuleStep(icvhost::Converter &cv) : cv_(cv) {}
    size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        return in == nullptr ? cv_.reset(out, outleft) : cv_.convert(in, inleft, out, outleft);
    }
    bool counts() const override { return true; }
    unsigned long long inexact(size_t r, bool flushing) const override
    {
        if (flushing)
            return r == FAILED ? 0 : r;
        return icvhost::non_identical_in_last_call(cv_.state());
    }

private:
    icvhost::Converter &cv_;
};

// What a room does when a call stopped for want of it.
enum class MoreRoom {
    made,          // call again
    none,          // no more to be had: the call's E2BIG stands
    write_failed,  // draining failed (already reported)
};

// How the driven calls ended: as the last call ended, unless making room
// failed.
struct CallEnd {
    size_t result = 0;               // the last call's, as iconv(3) gives it
    int err = 0;                     // errno of the last call, when it failed
    bool moved = false;              // whether the last call took input or gave output
    bool write_failed = false;       // the output could not be written (already reported)
    unsigned long long inexact = 0;  // summed over the calls, as Step::inexact gives it
    bool ok() const { return result != FAILED; }
};

// The output of driven calls as an OutBuffer: drained to its sink, or
// grown when it has none. The buffer stays as it is when a call that found
// it just emptied (or just given room) made no progress at all: more room
// would not help. Input taken counts as progress unless output_only.
class OutRoom {
public:
    explicit OutRoom(OutBuffer &out, bool output_only = false) : out_(out), output_only_(output_only) {}

    void before_call() { fresh_ = out_.fresh(); }
    char *begin() { return out_.free_begin(); }
    size_t size() const { return out_.free_size(); }
    void added(size_t n)
    {
        out_.used += n;
        added_ = n;
    }
    MoreRoom more(bool moved)
    {
        if (fresh_ && !(output_only_ ? added_ > 0 : moved))
            return MoreRoom::none;
        return out_.make_room() ? MoreRoom::made : MoreRoom::write_failed;
    }

private:
    OutBuffer &out_;
    bool output_only_;
    bool fresh_ = false;
    size_t added_ = 0;
};

// Calls s over the input (or, for in == nullptr, its flushing call) into
// room, and while a call ends in E2BIG, asks the room for more and calls
// again. Every path of icvconv makes its calls here: the block loop, the
// flushing calls, and both steps of a chain. The result of a successful
// call of a counting step is added to *nonid, what every call converted
// inexactly to the end's inexact. Room is OutRoom or any type
// with its five members.
template <class Room> CallEnd drive(Step &s, const char **in, size_t *inleft, Room &room, unsigned long long *nonid)
{
    unsigned long long inexact = 0;
    for (;;) {
        room.before_call();
        char *op = room.begin();
        const size_t avail = room.size();
        size_t ol = avail;
        const size_t inleft_before = in ? *inleft : 0;
        errno = 0;
        const size_t r = s.call(in, inleft, &op, &ol);
        const int err = errno;
        room.added(avail - ol);
        inexact += s.inexact(r, in == nullptr);
        CallEnd end{r, err, avail != ol || (in != nullptr && *inleft != inleft_before), false, inexact};
        if (r != FAILED) {
            if (s.counts())
                *nonid += r;
            return end;
        }
        if (err != E2BIG)
            return end;
        switch (room.more(end.moved)) {
        case MoreRoom::made:
            continue;
        case MoreRoom::none:
            return end;
        case MoreRoom::write_failed:
            end.write_failed = true;
            return end;
        }
    }
}

} // namespace icvconv
