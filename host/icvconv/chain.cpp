// icvconv: the two steps of a chain over each block, the policies for
// what the platform's side refuses, and the chain's flushing calls.
#include "host/icvconv/chain.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "generic_iconv/icv_flags.h"
#include "host/icvconv/stream.h"

namespace icvconv {

void Middle::append(const char *p, size_t n)
{
    if (data.size() - used < n)
        data.resize(std::max(data.size() * 2, used + n));
    std::memcpy(data.data() + used, p, n);
    used += n;
}

size_t Lagging::at(size_t k)
{
    const std::vector<Segment> &segs = *segs_;
    while (si_ < segs.size()) {
        const Segment &g = segs[si_];
        if (mid_ < g.mid_begin || in_ < g.in_begin) {
            mid_ = g.mid_begin;
            in_ = g.in_begin;
        }
        if (!g.converted) {
            if (k < g.mid_end)
                return g.in_begin;
            next(g);
            continue;
        }
        if (k >= g.mid_end) {
            convert(g, SIZE_MAX);
            next(g);
            continue;
        }
        convert(g, k - mid_);
        // A call without room takes the shift sequences that come
        // before the next character, as our modules' errors do (our
        // modules take them already when output stops before it).
        convert(g, 0);
        return in_;
    }
    return in_;
}

void Lagging::convert(const Segment &g, size_t want)
{
    for (;;) {
        const char *ip = block_ + in_;
        size_t il = g.in_end - in_;
        if (il == 0)
            return;
        const size_t room = std::min(want, scratch_.size());
        char *op = scratch_.data();
        size_t ol = room;
        errno = 0;
        const size_t r = s_.call(&ip, &il, &op, &ol);
        const int err = errno;
        const size_t made = room - ol;
        const bool moved = made > 0 || ip != block_ + in_;
        in_ = static_cast<size_t>(ip - block_);
        mid_ += made;
        if (want != SIZE_MAX)
            want -= made;
        // Done, as far as asked, or at a character whose middle text
        // reaches past the point asked for.
        if (r != FAILED || err != E2BIG || want == 0 || !moved)
            return;
    }
}

namespace {

// The middle text as the room of driven calls: at least 4 KiB free before
// each call; a call that stops for room without any progress gets twice
// the room, up to a bound, rather than growing without end.
class MiddleRoom {
public:
    explicit MiddleRoom(Middle &mid) : mid_(mid) {}

    void before_call()
    {
        if (mid_.data.size() - mid_.used < 4096)
            mid_.data.resize(std::max<size_t>(mid_.data.size() * 2, mid_.used + 64 * 1024));
    }
    char *begin() { return mid_.data.data() + mid_.used; }
    size_t size() const { return mid_.data.size() - mid_.used; }
    void added(size_t n) { mid_.used += n; }
    MoreRoom more(bool moved)
    {
        if (!moved) {
            // Room for more than one character and still none: give up.
            if (size() > 64 * 1024 * 1024)
                return MoreRoom::none;
            mid_.data.resize(mid_.data.size() * 2);
        }
        return MoreRoom::made;
    }

private:
    Middle &mid_;
};

// Calls s over the input (or flushes it, for in == nullptr) into mid, with
// room made as the step asks. Returns the last call's result, errno kept.
size_t call_into(Step &s, const char **in, size_t *inleft, Middle &mid, unsigned long long *nonid,
                 unsigned long long *inexact = nullptr)
{
    MiddleRoom room(mid);
    const CallEnd end = drive(s, in, inleft, room, nonid);
    if (inexact != nullptr)
        *inexact += end.inexact;
    errno = end.err;
    return end.result;
}

// What happens at the platform's side to input it finds illegal and to
// characters that the encoding on the other side lacks, from the flags.
enum class FarPolicy { stop, drop, replace, hex };

FarPolicy far_policy(int flags, bool illegal)
{
    if (flags & (illegal ? ILLEGAL_DROP : NONID_DROP))
        return FarPolicy::drop;
    if (flags & BAD_TO_REPLACEMENT)
        return FarPolicy::replace;
    if (flags & (illegal ? ILLEGAL_TO_HEX : NONID_TO_HEX))
        return FarPolicy::hex;
    return FarPolicy::stop;
}

// Hex text for bytes, as ASCII: IL--XX (illegal) or NI--XX per byte.
std::string hex_text(const char *p, size_t n, bool illegal)
{
    std::string s;
    char item[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(item, sizeof item, "%s--%02X", illegal ? "IL" : "NI", static_cast<unsigned char>(p[i]));
        s += item;
    }
    return s;
}

std::string as_ucs2le(const std::string &ascii)
{
    std::string s;
    for (char ch : ascii) {
        s.push_back(ch);
        s.push_back('\0');
    }
    return s;
}

// How one step's calls over the block ended.
struct StepEnd {
    bool failed = false;
    size_t left = 0;  // input at the end not converted (a cut character)
    std::string message;
    size_t taken = 0;                // input converted or skipped
    unsigned long long inexact = 0;  // what the step's calls converted inexactly
};

// The first step over block[0, len) at stream offset base: middle text
// into mid, the stretches into segs.
StepEnd first_step(Chain &c, const char *block, size_t len, unsigned long long base, Middle &mid,
                   std::vector<Segment> &segs, unsigned long long *nonid)
{
    StepEnd end;
    size_t pos = 0;
    // Every way out says how far the step went.
    auto done = [&]() -> StepEnd & {
        end.taken = pos;
        return end;
    };
    while (pos < len) {
        const char *ip = block + pos;
        size_t il = len - pos;
        const size_t mid_before = mid.used;
        const size_t r = call_into(c.first, &ip, &il, mid, nonid, &end.inexact);
        const int err = errno;
        const size_t stop = static_cast<size_t>(ip - block);
        if (stop > pos || mid.used > mid_before)
            segs.push_back({pos, stop, mid_before, mid.used, true});
        pos = stop;
        if (r != FAILED)
            continue;
        const std::string offset = std::to_string(base + pos);
        if (err == EINVAL) {
            end.left = len - pos;
            return done();
        }
        end.failed = true;
        if (err != EILSEQ) {
            end.message = "conversion failed at byte offset " + offset + ": " + errno_text(err);
            return done();
        }
        if (!c.first_is_platform) {
            end.message = "illegal input sequence at byte offset " + offset;
            return done();
        }
        // The platform refused it: an illegal sequence, or a character
        // with no UCS-2 form. A descriptor into UCS-4 tells which, and how
        // long the character is (from an initial state, which is the state
        // that matters for all but stateful encodings).
        size_t skip = 1;
        bool illegal = true;
        if (c.probe) {
            c.probe->restart();
            const char *pp = block + pos;
            size_t pl = len - pos;
            char u4[4];
            char *op = u4;
            size_t ol = sizeof u4;
            const size_t pr = c.probe->call(&pp, &pl, &op, &ol);
            if ((pr != FAILED || errno == E2BIG) && ol == 0) {
                illegal = false;
                skip = static_cast<size_t>(pp - (block + pos));
            }
        }
        const FarPolicy policy = far_policy(c.flags, illegal);
        if (policy == FarPolicy::stop) {
            end.message = illegal ? "illegal input sequence at byte offset " + offset
                                  : "cannot convert the character at byte offset " + offset +
                                        " to UCS-2LE, through which " + c.to + " is reached";
            return done();
        }
        end.failed = false;
        const size_t mid_begin = mid.used;
        if (policy == FarPolicy::replace)
            mid.append("?\0", 2);
        else if (policy == FarPolicy::hex)
            mid.append(as_ucs2le(hex_text(block + pos, skip, illegal)));
        segs.push_back({pos, pos + skip, mid_begin, mid.used, false});
        pos += skip;
    }
    return done();
}

// Writes bytes through the second step, draining out as it fills.
// Returns false with errno set when the step fails (E2BIG only when the
// step writes nothing into an empty buffer).
bool second_call(Step &s, const char **ip, size_t *il, OutBuffer &out, unsigned long long *nonid, bool *write_failed,
                 unsigned long long *inexact = nullptr)
{
    OutRoom room(out, true);
    const CallEnd end = drive(s, ip, il, room, nonid);
    if (inexact != nullptr)
        *inexact += end.inexact;
    if (end.ok())
        return true;
    if (end.write_failed) {
        *write_failed = true;
        errno = EIO;
        return false;
    }
    errno = end.err;
    return false;
}

// The second step over the block's middle text. Before the lagging
// descriptor is asked for an offset, and at the end, settle is told how
// much of the middle text went through and what was converted inexactly,
// so that it can ask for the offset of the first inexact one first.
StepEnd second_step(Chain &c, const Middle &mid, unsigned long long base, OutBuffer &out, unsigned long long *nonid,
                    bool *write_failed, const std::function<void(size_t, unsigned long long)> &settle)
{
    StepEnd end;
    const char *start = mid.data.data();
    const char *ip = start;
    size_t il = mid.used;
    struct Settle {
        const std::function<void(size_t, unsigned long long)> &settle;
        StepEnd &end;
        const char *start;
        const char *&ip;
        bool done = false;
        void operator()()
        {
            if (!done)
                settle(static_cast<size_t>(ip - start), end.inexact);
            done = true;
        }
        ~Settle() { (*this)(); }
    } settled{settle, end, start, ip};
    while (il > 0) {
        if (second_call(c.second, &ip, &il, out, nonid, write_failed, &end.inexact))
            continue;
        const int err = errno;
        if (*write_failed) {
            end.failed = true;
            return end;
        }
        const size_t k = static_cast<size_t>(ip - start);
        settled();
        const size_t at = c.lagging.at(k);
        const std::string offset = std::to_string(base + at);
        end.failed = true;
        if (err == EINVAL) {
            end.message = "conversion failed at byte offset " + offset + ": a character cut in the middle text";
            return end;
        }
        if (err != EILSEQ) {
            end.message = "conversion failed at byte offset " + offset + ": " + errno_text(err);
            return end;
        }
        if (!c.first_is_platform) {
            // From valid UCS-2LE, iconv(3) refuses only a character that the
            // target encoding lacks.
            const FarPolicy policy = far_policy(c.flags, false);
            if (policy == FarPolicy::stop || il < 2) {
                end.message = "cannot convert the character at byte offset " + offset + " to " + c.to;
                return end;
            }
            std::string text;
            if (policy == FarPolicy::replace) {
                text.assign("?\0", 2);
            } else if (policy == FarPolicy::hex) {
                // The character's UCS-2LE bytes, as our module into
                // ISO-2022-KR names a character that it lacks.
                text = as_ucs2le(hex_text(ip, 2, false));
            }
            const char *tp = text.data();
            size_t tl = text.size();
            if (tl > 0 && !second_call(c.second, &tp, &tl, out, nonid, write_failed, &end.inexact)) {
                if (!*write_failed)
                    end.message = "cannot convert the character at byte offset " + offset + " to " + c.to;
                return end;
            }
            end.failed = false;
            ip += 2;
            il -= 2;
            continue;
        }
        end.message = "illegal input sequence at byte offset " + offset;
        return end;
    }
    return end;
}

// After an error or at the end: the first step's flushing output through
// the second (when with_first), then the second's flushing call, which
// returns the output to its initial shift state. Failures are reported to
// report, when not nullptr.
bool flush_chain(Chain &c, bool with_first, OutBuffer &out, unsigned long long *nonid, Console *report,
                 bool *write_failed)
{
    if (with_first) {
        Middle mid;
        if (call_into(c.first, nullptr, nullptr, mid, nonid) == FAILED) {
            if (report)
                report->complain("cannot finish the output: " + errno_text(errno));
            return false;
        }
        const char *ip = mid.data.data();
        size_t il = mid.used;
        while (il > 0) {
            if (!second_call(c.second, &ip, &il, out, nonid, write_failed)) {
                if (report && !*write_failed)
                    report->complain("cannot finish the output: " + errno_text(errno));
                return false;
            }
        }
    }
    OutRoom room(out, true);
    const CallEnd end = drive(c.second, nullptr, nullptr, room, nonid);
    if (end.ok())
        return true;
    if (end.write_failed) {
        *write_failed = true;
        return false;
    }
    if (report)
        report->complain("cannot finish the output: " + errno_text(end.err));
    return false;
}

// Both steps over each block, the output drained after each.
class ChainBlocks final : public BlockConverter {
public:
    ChainBlocks(Chain &c, OutputSink &sink, const Sizes &sz, unsigned long long *nonid, Console &console)
        : c_(c), out_(sink, sz.out_room()), nonid_(nonid), console_(console)
    {
    }

    int convert(const char *block, size_t len, unsigned long long base, size_t *left) override
    {
        mid_.used = 0;
        segs_.clear();
        const StepEnd first = first_step(c_, block, len, base, mid_, segs_, nonid_);
        unsigned long long first_at = NOWHERE;
        if (c_.inexact != nullptr)
            first_at = first_inexact_of_first(block, first, base);
        c_.lagging.start(block, segs_);
        auto settle = [&](size_t upto, unsigned long long inexact) {
            if (c_.inexact != nullptr)
                second_inexact(upto, inexact, base, first_at);
        };
        const StepEnd second = second_step(c_, mid_, base, out_, nonid_, &write_failed_, settle);
        if (write_failed_)
            return EXIT_IO;
        if (second.failed) {
            if (!out_.drain())
                return EXIT_IO;
            console_.complain(second.message);
            return fail(EXIT_CONVERSION, false);
        }
        if (out_.used > 0 && !out_.drain())
            return EXIT_IO;
        if (first.failed) {
            console_.complain(first.message);
            return fail(EXIT_CONVERSION, true);
        }
        c_.lagging.finish();
        *left = first.left;
        return -1;
    }

    int fail_with(int status) override { return fail(status, true); }

    int finish() override
    {
        if (!flush_chain(c_, true, out_, nonid_, &console_, &write_failed_)) {
            if (!write_failed_)
                out_.drain();
            return write_failed_ ? EXIT_IO : EXIT_CONVERSION;
        }
        return out_.drain() ? EXIT_OK : EXIT_IO;
    }

private:
    // What the first step converted inexactly in the block: added to the
    // tally; the stream offset of the first, while none was found before.
    unsigned long long first_inexact_of_first(const char *block, const StepEnd &first, unsigned long long base)
    {
        Inexact &t = *c_.inexact;
        if (c_.first_is_platform)
            t.far += first.inexact;
        else
            t.ours += c_.first_shadow != nullptr ? first.inexact / c_.first_shadow->unit() : first.inexact;
        if (t.first != NOWHERE)
            return NOWHERE;
        if (!c_.first_is_platform) {
            if (c_.first_shadow == nullptr)
                return NOWHERE;
            if (first.inexact == 0) {
                c_.first_shadow->passed(block, first.taken, c_.first_state);
                return NOWHERE;
            }
            return base + c_.first_shadow->locate(block, first.taken);
        }
        if (first.inexact == 0)
            return NOWHERE;
        // The platform's side, again from an initial state over what it
        // converted of the block.
        PlatformStep again(MIDDLE, c_.from);
        for (const Segment &g : segs_) {
            if (!g.converted || !again.ok())
                continue;
            const size_t n = g.in_end - g.in_begin;
            const size_t k = first_inexact(again, block + g.in_begin, n, 1);
            if (k < n)
                return base + g.in_begin + k;
        }
        return NOWHERE;
    }

    // The same for the second step, over middle[0, upto); the first of
    // the block is the earlier of the two.
    void second_inexact(size_t upto, unsigned long long inexact, unsigned long long base, unsigned long long first_at)
    {
        Inexact &t = *c_.inexact;
        Shadow *shadow = c_.second_shadow;  // null: the platform's side
        if (shadow != nullptr)
            t.ours += inexact / shadow->unit();
        else
            t.far += inexact;
        if (t.first != NOWHERE)
            return;
        unsigned long long second_at = NOWHERE;
        if (inexact == 0) {
            if (shadow != nullptr)
                shadow->passed(mid_.data.data(), upto, c_.second_state);
        } else {
            size_t k = upto;
            if (shadow != nullptr) {
                k = shadow->locate(mid_.data.data(), upto);
            } else {
                PlatformStep again(c_.to, MIDDLE);
                if (again.ok())
                    k = first_inexact(again, mid_.data.data(), upto, 2);
            }
            if (k < upto)
                second_at = base + c_.lagging.at(k);
        }
        t.first = std::min(first_at, second_at);
    }

    // After an error: write what was converted and return the output to
    // its initial state; with_first as for flush_chain.
    int fail(int status, bool with_first)
    {
        if (!write_failed_ && out_.drain() && flush_chain(c_, with_first, out_, nonid_, nullptr, &write_failed_))
            out_.drain();
        return status;
    }

    Chain &c_;
    OutBuffer out_;
    Middle mid_;
    std::vector<Segment> segs_;
    bool write_failed_ = false;
    unsigned long long *nonid_;
    Console &console_;
};

} // namespace

int convert_chain(Chain &c, InputStream &in, OutputSink &sink, const Sizes &sz, unsigned long long *nonid,
                  Console &console)
{
    ChainBlocks work(c, sink, sz, nonid, console);
    return convert_blocks(in, sz, console, work);
}

} // namespace icvconv
