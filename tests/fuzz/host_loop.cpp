/*
 * Drives a converter as a streaming host would, checks the calling contract after each call and
 * records the results in a Transcript. read_schedule turns fuzz bytes into ops and rooms, expand
 * repeats those ops until they cover the data, and merge_chunks and chunks_only derive other lists
 * from an op list. run hands a list to a Runner, whose steps share one endpoint, the expected
 * flags and the input bytes carried between chunks. expect_same compares two transcripts and ends
 * the process at the first difference.
 */
#include "host_loop.h"

#include <algorithm>
#include <cerrno>

namespace fuzz {

namespace {

constexpr size_t MAX_ROOM = size_t{1} << 16;  // no character needs more than this
// Passed in for requests that do not set anything, so that a get which leaves its argument
// unwritten does not pass for a real answer.
constexpr int ARG_SENTINEL = 0x5A5A5A5A;
// Stands for "the last call did not end with E2BIG"; no room left over can be this large.
constexpr size_t NO_E2BIG = static_cast<size_t>(-1);

std::string op_text(const Op &op)
{
    switch (op.kind) {
    case OpKind::chunk:
        return "chunk " + std::to_string(op.size);
    case OpKind::reset_out:
        return "reset room " + std::to_string(op.size);
    case OpKind::reset_null_outbuf:
        return "reset outbuf=NULL";
    case OpKind::reset_null_outptr:
        return "reset *outbuf=NULL";
    case OpKind::ctl:
        return "ctl " + std::to_string(op.request) + " arg " + hexnum(static_cast<unsigned>(op.value));
    }
    return "?";
}

// Carries out one run. It keeps references to the plan and the options, which must outlive it, and
// go moves the transcript out at the end, so each run needs a Runner of its own.
class Runner {
public:
    Runner(const EndpointFactory &factory, const Plan &plan, const RunOptions &opt)
        : plan_(plan), opt_(opt), ep_(factory.open(plan.flags, plan.plain_open)), flags_(plan.flags)
    {
        FZ_CHECK(ep_ != nullptr, "the descriptor could not be opened");
        // Starts with the opening flags; control adds later ones, so this ends as the union of all
        // flags in force during the run.
        t_.flags_seen = flags_;
    }

    Transcript go(const std::vector<Op> &ops)
    {
        // Every call moves input or output, or is a retry with more room
        // (a few per character), or is one of the ops.
        bound_ = 1000 + 64 * (plan_.data.size() + ops.size());
        for (const Op &op : ops) {
            if (t_.stopped)
                break;
            switch (op.kind) {
            case OpKind::chunk:
                feed(op.size);
                break;
            case OpKind::reset_out:
                reset_with_output(op.size);
                break;
            case OpKind::reset_null_outbuf:
            case OpKind::reset_null_outptr:
                reset_without_output(op.kind == OpKind::reset_null_outbuf);
                break;
            case OpKind::ctl:
                control(op.request, op.value);
                break;
            }
        }
        // What is still carried here is the end of the data, so its offset is the data size less
        // its length. That holds only if the ops hand over all of the data.
        if (!t_.stopped && !carry_.empty()) {
            t_.tail = carry_.size();
            t_.events.push_back("incomplete from offset " + std::to_string(plan_.data.size() - carry_.size()));
        }
        // The host's closing flush, then one more that must find nothing.
        reset_with_output(next_room());
        ep_->check_state();
        FZ_CHECK(ep_->pending_hex() == 0, "hex escape characters still held after a flush that succeeded");
        // Calls the endpoint directly instead of through reset_with_output, so this extra flush is
        // neither counted nor added to the transcript.
        GuardedOutput g(64);
        char *op = g.area();
        size_t ol = g.room();
        errno = 0;
        const size_t ret = ep_->reset(&op, &ol);
        FZ_CHECK(g.guards_intact(), "a second flush wrote outside its output area");
        FZ_CHECK(ret == 0 && ol == g.room() && op == g.area(),
                 "a second flush wrote " + std::to_string(g.room() - ol) + " bytes (ret " +
                     std::to_string(static_cast<long long>(ret)) + ", " + errno_name(errno) + ")");
        // A member is not moved implicitly on return, so without std::move the whole transcript
        // would be copied.
        return std::move(t_);
    }

private:
    // Gives the planned rooms in turn and starts again after the last. The index runs on across
    // ops, so chunks and the closing flush draw from one sequence. A room may be 0.
    size_t next_room()
    {
        const std::vector<size_t> &rooms = opt_.rooms;
        if (rooms.empty())
            return 4096;
        return rooms[room_idx_++ % rooms.size()];
    }

    // Called before every call: the state the previous one left must hold.
    void count_call()
    {
        // The increment is part of the condition, which FZ_CHECK evaluates exactly once whether or
        // not it holds.
        FZ_CHECK(++t_.calls <= bound_, "the host loop did not terminate within " + std::to_string(bound_) + " calls");
        ep_->check_state();
    }

    // E2BIG says that what comes next does not fit in the room left, so once
    // a retry gets past it, it has written more than that room. A retry
    // that consumes while writing no more shows that room was not needed.
    void check_after_e2big(size_t e2big_left, bool progress, size_t written, const std::string &call) const
    {
        // A retry that moved nothing says nothing about the room needed, so only one that got
        // further is judged.
        if (e2big_left == NO_E2BIG || !progress)
            return;
        // After E2BIG with 2 bytes left, a retry that gets further must write at least 3;
        // consuming input while writing 2 ends the run.
        FZ_CHECK(written > e2big_left, call + " after E2BIG with " + std::to_string(e2big_left) +
                                           " bytes of room left wrote only " + std::to_string(written));
    }

    // Offset in the data of a position in the current input buffer.
    size_t offset_of(const char *ip, const InputCopy &in) const
    {
        return base_ + static_cast<size_t>(ip - in.data());
    }

    void feed(size_t size)
    {
        Bytes buf = carry_;
        // Taken before pos_ moves on, because the carried bytes lie directly before it: with pos_
        // at 10 and 3 bytes carried, the buffer starts at data offset 7.
        base_ = pos_ - carry_.size();
        buf.insert(buf.end(), plan_.data.begin() + static_cast<std::ptrdiff_t>(pos_),
                   plan_.data.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
        pos_ += size;
        // Cleared once buf holds a copy. Only EINVAL fills it again, so any other way out of this
        // method leaves nothing carried.
        carry_.clear();

        InputCopy in(buf.data(), buf.size());
        const char *ip = in.data();
        size_t il = in.size();
        size_t grow = 0;
        size_t e2big_left = NO_E2BIG;
        for (;;) {
            count_call();
            // A grown room takes precedence and uses up no entry of the planned sequence.
            const size_t room = grow ? grow : next_room();
            GuardedOutput g(room);
            char *op = g.area();
            size_t ol = room;
            const char *const ip0 = ip;
            const size_t il0 = il;
            errno = 0;
            const size_t ret = ep_->convert(&ip, &il, &op, &ol);
            // Saved at once, since building the message strings below may allocate and change
            // errno.
            const int err = errno;

            const std::string call = "converting call at data offset " + std::to_string(offset_of(ip0, in)) +
                                     " with " + std::to_string(il0) + " input bytes and room " + std::to_string(room);
            FZ_CHECK(g.guards_intact(), call + " wrote outside its output area");
            FZ_CHECK(il <= il0, call + ": input count grew to " + std::to_string(il));
            FZ_CHECK(ip == ip0 + (il0 - il), call + ": input pointer moved by " + std::to_string(ip - ip0) +
                                                 " but the count fell by " + std::to_string(il0 - il));
            FZ_CHECK(ol <= room, call + ": free output count grew to " + std::to_string(ol));
            FZ_CHECK(op == g.area() + (room - ol), call + ": output pointer moved by " +
                                                       std::to_string(op - g.area()) + " but the count fell by " +
                                                       std::to_string(room - ol));
            const size_t written = room - ol;
            const size_t consumed = il0 - il;
            // Output is kept from failed calls too: a call may write converted characters before
            // it stops with an error.
            t_.out.insert(t_.out.end(), g.bytes(), g.bytes() + written);
            // Judges this call by the room the previous one left, so it has to come before
            // e2big_left is replaced.
            check_after_e2big(e2big_left, consumed > 0 || written > 0, written, call);
            e2big_left = ret == FAIL && err == E2BIG ? ol : NO_E2BIG;

            if (ret != FAIL) {
                FZ_CHECK(il == 0, call + " succeeded with " + std::to_string(il) + " input bytes left");
                ep_->check_result(ret, consumed);
                t_.non_identical += ret;
                return;
            }
            t_.call_failed = true;
            if (err == E2BIG) {
                // Room 3 grows to 8, then to 16, 32 and so on while calls move nothing. MAX_ROOM
                // itself is still tried; a call without progress there ends the run.
                if (consumed == 0 && written == 0) {
                    // Not even one character fits: a host offers more room.
                    grow = std::max<size_t>(room * 2, 8);
                    FZ_CHECK(grow <= MAX_ROOM, call + ": E2BIG without progress even with " +
                                                   std::to_string(room) + " bytes of room");
                } else {
                    // Some progress was made, so the next call goes back to the planned rooms.
                    grow = 0;
                }
                FZ_CHECK(il > 0, call + ": E2BIG with no input left");
                continue;
            }
            grow = 0;
            if (err == EINVAL) {
                FZ_CHECK(il > 0, call + ": EINVAL with no input left");
                // The unread rest goes in front of the next chunk, where the character can be
                // completed.
                carry_.assign(reinterpret_cast<const unsigned char *>(ip),
                              reinterpret_cast<const unsigned char *>(ip) + il);
                return;
            }
            FZ_CHECK(err == EILSEQ, call + " failed with " + errno_name(err));
            FZ_CHECK(il > 0, call + ": EILSEQ with no input left");
            t_.illegal = true;
            // The host goes on past the bad character, or gives up: either
            // way no source bytes of it may stay on record for hex text.
            FZ_CHECK(ep_->source_record() == 0, call + ": EILSEQ left " + std::to_string(ep_->source_record()) +
                                                    " source bytes on record");
            // The event names the output length as well as the input offset, so two runs match
            // only if the error came at the same point in both.
            t_.events.push_back("EILSEQ at offset " + std::to_string(offset_of(ip, in)) + " after " +
                                std::to_string(t_.out.size()) + " output bytes");
            if (!plan_.skip_on_eilseq) {
                t_.stopped = true;
                return;
            }
            // Skips one byte, whatever the width of a character, and converts on in the same
            // buffer. il was checked to be above 0, so it cannot wrap.
            ++ip;
            --il;
            // Nothing follows the skipped byte, so no call is made with empty input.
            if (il == 0)
                return;
        }
    }

    // Flushes until the endpoint returns 0, collecting output from each try. A try that wrote
    // something is repeated with the same room; one that wrote nothing gets at least double.
    void reset_with_output(size_t room)
    {
        size_t e2big_left = NO_E2BIG;
        for (;;) {
            count_call();
            GuardedOutput g(room);
            char *op = g.area();
            size_t ol = room;
            errno = 0;
            const size_t ret = ep_->reset(&op, &ol);
            const int err = errno;
            const std::string call = "flush with room " + std::to_string(room);
            FZ_CHECK(g.guards_intact(), call + " wrote outside its output area");
            FZ_CHECK(ol <= room, call + ": free output count grew");
            FZ_CHECK(op == g.area() + (room - ol), call + ": output pointer and count disagree");
            const size_t written = room - ol;
            t_.out.insert(t_.out.end(), g.bytes(), g.bytes() + written);
            // A flush has no input to consume, so success itself counts as progress: after E2BIG
            // with 2 bytes left, a flush that returns 0 must have written more than 2.
            check_after_e2big(e2big_left, written > 0 || ret == 0, written, call);
            e2big_left = ret == FAIL && err == E2BIG ? ol : NO_E2BIG;
            if (ret == 0) {
                FZ_CHECK(ep_->source_record() == 0, call + " left source bytes on record for hex text");
                t_.events.push_back("flush after " + std::to_string(t_.out.size()) + " output bytes");
                return;
            }
            FZ_CHECK(ret == FAIL && err == E2BIG, call + " returned " + std::to_string(static_cast<long long>(ret)) +
                                                      " with " + errno_name(err));
            if (written == 0) {
                room = std::max<size_t>(room * 2, 8);
                FZ_CHECK(room <= MAX_ROOM, call + ": E2BIG without progress at the largest room");
            }
        }
    }

    // Covers both ways to ask for a reset without output: no output pointer at all, or a pointer
    // to a null buffer.
    void reset_without_output(bool null_outbuf)
    {
        count_call();
        errno = 0;
        size_t ret;
        if (null_outbuf) {
            ret = ep_->reset(nullptr, nullptr);
        } else {
            char *np = nullptr;
            // An arbitrary count, there only to be found unchanged after the call.
            size_t ol = 77;
            ret = ep_->reset(&np, &ol);
            FZ_CHECK(np == nullptr && ol == 77, "a flush without output buffer changed the output pointer or count");
        }
        FZ_CHECK(ret == 0, "a flush without output buffer returned " + std::to_string(static_cast<long long>(ret)) +
                               " with " + errno_name(errno));
        FZ_CHECK(ep_->source_record() == 0, "a flush without output buffer left source bytes on record for hex text");
        t_.events.push_back("flush without output");
    }

    // Sends one request and holds the answer against flags_, this class's own record of what was
    // set. Set requests update that record only once the call has succeeded, and later get
    // requests are checked against it.
    void control(int request, int value)
    {
        count_call();
        const bool sets = request == CTL_SET_FLAGS || request == CTL_SET_DROP || request == CTL_SET_TRANSLIT;
        int arg = sets ? value : ARG_SENTINEL;
        const int before = arg;
        errno = 0;
        const int ret = ep_->ctl(request, &arg);
        const int err = errno;
        const std::string call = "control request " + std::to_string(request);
        // Requests outside 1 to 7 must be refused with ENOTSUP and leave the argument alone;
        // flags_ then stays as it was.
        if (request < 1 || request > 7) {
            FZ_CHECK(ret == -1 && err == ENOTSUP, call + " gave " + std::to_string(ret) + " with " + errno_name(err));
            FZ_CHECK(arg == before, call + " changed its argument");
        } else {
            FZ_CHECK(ret == 0, call + " failed with " + errno_name(err));
            const int drops = ILLEGAL_DROP | NONID_DROP;
            switch (request) {
            case CTL_GET_FLAGS:
                FZ_CHECK(arg == flags_, call + " reported flags " + std::to_string(arg) + ", set were " +
                                            std::to_string(flags_));
                break;
            case CTL_GET_DROP:
                // Either drop flag is enough for an answer of 1, while CTL_SET_DROP below turns
                // both on or off together.
                FZ_CHECK(arg == ((flags_ & drops) ? 1 : 0), call + " reported " + std::to_string(arg));
                break;
            case CTL_GET_TRANSLIT:
                FZ_CHECK(arg == ((flags_ & NONID_TRANSLIT) ? 1 : 0), call + " reported " + std::to_string(arg));
                break;
            case CTL_SET_FLAGS:
                flags_ = value;
                break;
            case CTL_SET_DROP:
                flags_ = value ? (flags_ | drops) : (flags_ & ~drops);
                break;
            case CTL_SET_TRANSLIT:
                flags_ = value ? (flags_ | NONID_TRANSLIT) : (flags_ & ~NONID_TRANSLIT);
                break;
            case CTL_GET_TRIVIAL:
                FZ_CHECK(arg == 0, call + " reported " + std::to_string(arg));
                break;
            }
            if (sets)
                FZ_CHECK(arg == before, call + " wrote to the argument it only reads");
        }
        t_.flags_seen |= flags_;
        t_.events.push_back("ctl " + std::to_string(request) + " -> " + std::to_string(ret) + " arg " +
                            std::to_string(arg));
    }

    const Plan &plan_;
    const RunOptions &opt_;
    std::unique_ptr<Endpoint> ep_;
    // The flags the descriptor should have now.
    int flags_;
    Transcript t_;
    // Input left unread by EINVAL; it lies directly before pos_ in the data.
    Bytes carry_;
    size_t pos_ = 0;   // next data byte not yet handed to the descriptor
    size_t base_ = 0;  // data offset of the current input buffer
    size_t room_idx_ = 0;
    // Most calls one run may make, set at the start of go.
    size_t bound_ = 0;
};

} // namespace

// Each op takes three bytes whatever its kind, so changing one kind byte does not shift the ops
// after it. Once the input runs out the reads give 0, which makes chunks of size 0; expand copes
// with a round of those.
void read_schedule(Reader &r, Plan *plan)
{
    const int nops = 1 + r.byte() % 16;
    for (int k = 0; k < nops; ++k) {
        const uint8_t kind = r.byte();
        const uint8_t a = r.byte();
        const uint8_t b = r.byte();
        Op op;
        // Remainders 0 to 4 fall to the default, so five kinds in eight are chunks.
        switch (kind % 8) {
        case 5:
            op.kind = OpKind::reset_out;
            op.size = b;
            break;
        case 6:
            op.kind = (a & 1) ? OpKind::reset_null_outbuf : OpKind::reset_null_outptr;
            break;
        case 7:
            op.kind = OpKind::ctl;
            // Ranges from -1 to 8, so requests on both sides of the valid 1 to 7 occur. For a =
            // 0x83, 131 % 10 - 1 gives request 0, and the top bit adds NONID_TRANSLIT to the
            // value.
            op.request = (a % 10) - 1;
            op.value = flags_from_byte(b) | ((a & 0x80) ? NONID_TRANSLIT : 0);
            break;
        default:
            op.kind = OpKind::chunk;
            op.size = a;
            break;
        }
        plan->ops.push_back(op);
    }
    const int nrooms = 1 + r.byte() % 8;
    for (int k = 0; k < nrooms; ++k) {
        const uint8_t code = r.byte();
        plan->rooms.push_back(code == 255 ? 4096 : code);
    }
}

// Repeats the planned ops until the data is used up, trimming the last chunk. With 10 bytes and
// the ops chunk 4, reset, the result is chunk 4, reset, chunk 4, reset, chunk 2.
std::vector<Op> expand(const Plan &plan)
{
    std::vector<Op> out;
    const size_t n = plan.data.size();
    if (plan.ops.empty()) {
        out.push_back(Op{OpKind::chunk, n, 0, 0});
        return out;
    }
    size_t pos = 0;
    size_t idx = 0;
    size_t taken_in_round = 0;
    bool first_round = true;
    // The first round is always finished, even with no data left, so each planned op appears at
    // least once; chunks past the end become size 0.
    while (pos < n || first_round) {
        Op op = plan.ops[idx];
        if (op.kind == OpKind::chunk) {
            op.size = std::min(op.size, n - pos);
            pos += op.size;
            taken_in_round += op.size;
        }
        out.push_back(op);
        if (++idx == plan.ops.size()) {
            idx = 0;
            first_round = false;
            // A round of ops that takes no data would never end.
            if (taken_in_round == 0 && pos < n) {
                out.push_back(Op{OpKind::chunk, n - pos, 0, 0});
                pos = n;
            }
            taken_in_round = 0;
        }
        // Keeps the list short when tiny chunks meet long data: past 4096 ops, the rest goes in as
        // a single chunk.
        if (out.size() > 4096 && pos < n) {
            out.push_back(Op{OpKind::chunk, n - pos, 0, 0});
            pos = n;
        }
    }
    return out;
}

// Joins chunks that stand next to each other, while resets and control requests keep their place
// in the data: chunk 3, chunk 4, reset, chunk 2 becomes chunk 7, reset, chunk 2.
std::vector<Op> merge_chunks(const std::vector<Op> &ops)
{
    std::vector<Op> out;
    for (const Op &op : ops) {
        if (op.kind == OpKind::chunk && !out.empty() && out.back().kind == OpKind::chunk)
            out.back().size += op.size;
        else
            out.push_back(op);
    }
    return out;
}

// Leaves out resets and control requests; the data is still covered in full and split at the same
// places.
std::vector<Op> chunks_only(const std::vector<Op> &ops)
{
    std::vector<Op> out;
    for (const Op &op : ops)
        if (op.kind == OpKind::chunk)
            out.push_back(op);
    return out;
}

// The chunk sizes in ops must not add up to more than plan.data holds, because feed takes its
// slice without checking; lists from expand keep to this.
Transcript run(const EndpointFactory &factory, const Plan &plan, const std::vector<Op> &ops, const RunOptions &opt)
{
    Runner r(factory, plan, opt);
    return r.go(ops);
}

std::string describe(const std::vector<Op> &ops)
{
    std::string s;
    size_t shown = 0;
    for (const Op &op : ops) {
        // Lists 40 ops at most; the 41st is replaced by the total.
        if (shown++ == 40) {
            s += ", ... (" + std::to_string(ops.size()) + " ops)";
            break;
        }
        if (!s.empty())
            s += ", ";
        s += op_text(op);
    }
    return s;
}

void expect_same(const Transcript &a, const Transcript &b, const std::string &what)
{
    if (a.out != b.out) {
        size_t k = 0;
        while (k < a.out.size() && k < b.out.size() && a.out[k] == b.out[k])
            ++k;
        // Begins up to 8 bytes before the first difference: for k = 20 both dumps start at byte 12
        // and show at most 24 bytes.
        const size_t from = k > 8 ? k - 8 : 0;
        auto around = [&](const Bytes &o) {
            return o.size() > from ? hex(o.data() + from, std::min<size_t>(o.size() - from, 24)) : std::string("(end)");
        };
        broken(__FILE__, __LINE__,
               what + ": outputs differ at byte " + std::to_string(k) + " (lengths " + std::to_string(a.out.size()) +
                   " and " + std::to_string(b.out.size()) + "); from byte " + std::to_string(from) + ": [" +
                   around(a.out) + "] vs [" + around(b.out) + "]");
    }
    // Reached only with equal outputs, so a difference here lies in where or how the runs reported
    // something.
    if (a.events != b.events) {
        size_t k = 0;
        while (k < a.events.size() && k < b.events.size() && a.events[k] == b.events[k])
            ++k;
        broken(__FILE__, __LINE__,
               what + ": event " + std::to_string(k) + " differs: '" +
                   (k < a.events.size() ? a.events[k] : std::string("(none)")) + "' vs '" +
                   (k < b.events.size() ? b.events[k] : std::string("(none)")) + "'");
    }
    // Compares only whether input was left unfinished, not how much.
    FZ_CHECK((a.tail > 0) == (b.tail > 0) && a.stopped == b.stopped, what + ": runs ended differently");
    // A failed call reports no count, so totals are only known without one.
    if (!a.call_failed && !b.call_failed)
        FZ_CHECK(a.non_identical == b.non_identical,
                 what + ": the calls counted " + std::to_string(a.non_identical) + " and " +
                     std::to_string(b.non_identical) + " non-identical bytes in all");
}

} // namespace fuzz
