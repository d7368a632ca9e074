// icvconv: the stream loop, over a stream or a mapping, through the module
// alone.
#include "host/icvconv/stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/icvconv/call.h"

namespace icvconv {

bool flush_descriptor(icvhost::Converter &cv, OutBuffer &out, unsigned long long *nonid, Console *report)
{
    ModuleStep step(cv);
    OutRoom room(out);
    // Null input pointers make this the flushing call rather than a converting one.
    const CallEnd end = drive(step, nullptr, nullptr, room, nonid);
    if (end.ok())
        return true;
    // A failed write was already reported by the sink, so only the module's own error gives a
    // message here.
    if (!end.write_failed && report != nullptr)
        report->complain("cannot finish the output: " + errno_text(end.err));
    return false;
}

BufferEnd convert_buffer(icvhost::Converter &cv, const char *in, size_t len, unsigned long long base, OutBuffer &out,
                         unsigned long long *nonid)
{
    ModuleStep step(cv);
    OutRoom room(out);
    const char *ip = in;
    size_t il = len;
    // Captures ip by reference, so each message gives the place reached by the time it is built:
    // base 8192 with ip 10 bytes past in gives 8202.
    auto offset = [&] { return std::to_string(base + static_cast<unsigned long long>(ip - in)); };
    unsigned long long inexact = 0;
    auto failure = [&](std::string message) { return BufferEnd{BufferEnd::failed, il, std::move(message), inexact}; };
    while (il > 0) {
        const CallEnd end = drive(step, &ip, &il, room, nonid);
        inexact += end.inexact;
        if (end.ok()) {
            // A call that succeeds without moving while input is left would be repeated forever,
            // so it ends the conversion as a failure.
            if (il > 0 && !end.moved)
                return failure("the module stopped converting at byte offset " + offset());
            continue;
        }
        if (end.write_failed)
            return BufferEnd{BufferEnd::write_failed, il, {}, inexact};
        if (end.err == E2BIG)
            return failure("a character at byte offset " + offset() + " does not fit in the output buffer");
        // Not an error yet: the il bytes left may be completed by the next block, so the caller
        // decides whether to carry them over or to report them.
        if (end.err == EINVAL)
            return BufferEnd{BufferEnd::cut_short, il, {}, inexact};
        if (end.err == EILSEQ)
            return failure("illegal input sequence at byte offset " + offset());
        return failure("conversion failed at byte offset " + offset() + ": " + errno_text(end.err));
    }
    return BufferEnd{BufferEnd::used_up, 0, {}, inexact};
}

std::string too_long_tail(unsigned long long offset)
{
    return "incomplete character or shift sequence longer than the input buffer at byte offset " +
           std::to_string(offset);
}

const char INCOMPLETE_AT_END[] = "incomplete character or shift sequence at end of input";

int convert_blocks(InputStream &in, const Sizes &sz, Console &console, BlockConverter &work)
{
    // A carried tail of at most one block, then the next block.
    std::vector<char> inbuf(2 * sz.block);
    size_t held = 0;              // bytes at inbuf[0] carried over, not yet converted
    unsigned long long base = 0;  // offset in the input stream of inbuf[0]
    for (;;) {
        // Checked before reading, because fill() may add a whole block after the held bytes and
        // inbuf has room for two blocks in all.
        if (held > sz.block) {
            console.complain(too_long_tail(base));
            return work.fail_with(EXIT_CONVERSION);
        }
        const ssize_t n = in.fill(inbuf.data() + held, sz.block);
        // A failed read gives a negative n, which would become a huge count when cast to size_t;
        // it counts as 0 here.
        console.progress.note(base + held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0)
            return work.fail_with(EXIT_IO);
        const bool at_end = n == 0;
        held += static_cast<size_t>(n);

        size_t left = 0;
        // Called at the end of input too, when n is 0, so that a carried tail gets a last try
        // before it is called incomplete.
        if (const int status = work.convert(inbuf.data(), held, base, &left); status >= 0)
            return status;
        if (at_end) {
            if (left > 0) {
                console.complain(INCOMPLETE_AT_END);
                return work.fail_with(EXIT_CONVERSION);
            }
            break;
        }
        // The tail moves to the front for the next read; memmove, since the two ranges can
        // overlap. With held 100 and left 3, bytes 97 to 99 move to 0 and base advances by 97.
        std::memmove(inbuf.data(), inbuf.data() + held - left, left);
        base += held - left;
        held = left;
    }
    return work.finish();
}

namespace {

// The module alone over each block, its output drained after each.
class StreamBlocks final : public BlockConverter {
public:
    StreamBlocks(icvhost::Converter &cv, OutputSink &sink, const Sizes &sz, unsigned long long *nonid, Console &console,
                 Inexact *inexact, Shadow *shadow)
        : cv_(cv), out_(sink, sz.out_room()), nonid_(nonid), console_(console), inexact_(inexact), shadow_(shadow)
    {
    }

    int convert(const char *block, size_t len, unsigned long long base, size_t *left) override
    {
        const BufferEnd end = convert_buffer(cv_, block, len, base, out_, nonid_);
        // Counted before the kind of end is looked at, so that what was converted ahead of an
        // error is included.
        if (inexact_ != nullptr) {
            // The cut tail is left out, since it comes again at the front of the next block and
            // would be followed twice.
            const size_t taken = len - end.left;
            if (shadow_ != nullptr && shadow_->counts_bytes_only()) {
                size_t first = 0;
                // Here the shadow supplies the count itself, and the position it gives is within
                // the block: only one below taken is a find, and base makes it a stream offset.
                inexact_->ours += shadow_->follow(block, taken, end.inexact, cv_.state(), &first);
                if (inexact_->first == NOWHERE && first < taken)
                    inexact_->first = base + first;
            } else {
                inexact_->ours += shadow_ != nullptr ? end.inexact / shadow_->unit() : end.inexact;
            }
            // Until the first inexact conversion is known, the shadow is given every block in
            // order: passed() for those without one, locate() for the block that has it. After
            // that it is no longer asked.
            if (inexact_->first == NOWHERE && shadow_ != nullptr && !shadow_->counts_bytes_only()) {
                if (end.inexact > 0)
                    inexact_->first = base + shadow_->locate(block, taken);
                else
                    shadow_->passed(block, taken, cv_.state());
            }
        }
        if (end.kind == BufferEnd::failed) {
            console_.complain(end.message);
            return fail_with(EXIT_CONVERSION);
        }
        // fail_with() would only try to write again, and a sink that has failed refuses that.
        if (end.kind == BufferEnd::write_failed)
            return EXIT_IO;
        // Written before convert_blocks reads on, so that output does not wait in the buffer while
        // a slow input delivers its next block.
        if (out_.used > 0 && !out_.drain())
            return EXIT_IO;
        *left = end.left;
        return -1;
    }

    // Writes what was converted and brings the output back to its initial
    // state.
    int fail_with(int status) override
    {
        // The converted text goes out before the flushing bytes that must follow it. The flush
        // gets no console because the error that led here has its own message, and its result does
        // not change status.
        if (out_.drain() && flush_descriptor(cv_, out_, nonid_, nullptr))
            out_.drain();
        return status;
    }

    int finish() override
    {
        if (!flush_descriptor(cv_, out_, nonid_, &console_)) {
            // What the buffer still holds is written even though the flush failed.
            out_.drain();
            return EXIT_CONVERSION;
        }
        return out_.drain() ? EXIT_OK : EXIT_IO;
    }

private:
    icvhost::Converter &cv_;
    OutBuffer out_;
    unsigned long long *nonid_;
    Console &console_;
    Inexact *inexact_;
    Shadow *shadow_;
};

} // namespace

int convert_stream(icvhost::Converter &cv, InputStream &in, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid, Console &console, Inexact *inexact, Shadow *shadow)
{
    StreamBlocks work(cv, sink, sz, nonid, console, inexact, shadow);
    return convert_blocks(in, sz, console, work);
}

void convert_span(icvhost::Converter &cv, const char *data, size_t len, unsigned long long start, size_t fed, bool last,
                  const Sizes &sz, SpanResult &res, MappedFile *mapping, Progress *progress)
{
    // The span keeps two positions in data: c, up to which input is converted, and f, up to which
    // it has been fed. Bytes between them are a carried tail, so a call starts at c but its end is
    // worked out from f.
    res.out.set_room(sz.out_room());
    // error_at splits the output for write_span(): what lies before it is written ahead of the
    // message, the rest after it.
    auto fail = [&](std::string message, size_t error_at) {
        res.status = EXIT_CONVERSION;
        res.message = std::move(message);
        res.error_at = error_at;
    };
    auto room = [&] {
        if (res.out.make_room())
            return true;
        res.status = EXIT_IO;
        res.write_failed = true;
        return false;
    };
    size_t c = 0;  // converted
    size_t f = fed;
    for (;;) {
        if (f - c > sz.block) {
            fail(too_long_tail(start + c), res.out.used);
            return;
        }
        if (f == len) {
            // More input follows this span, so the unconverted tail is handed back by its length
            // instead of being reported.
            if (!last) {
                res.tail = f - c;
                return;
            }
            if (c < len) {
                // As one thread's last call over the cut tail.
                unsigned long long lost = 0;
                if (!room())
                    return;
                // Taken after room(), which sets used to 0 when there is a sink. The mark is then
                // 0, and without a sink it is what earlier calls left, so a failing call's own
                // output comes after the message, as in convert_stream().
                const size_t mark = res.out.used;
                const BufferEnd e = convert_buffer(cv, data + c, len - c, start + c, res.out, &lost);
                res.add_inexact(e.inexact, start + c);
                if (e.kind == BufferEnd::write_failed) {
                    res.status = EXIT_IO;
                    res.write_failed = true;
                } else if (e.kind == BufferEnd::failed) {
                    fail(e.message, mark);
                } else if (e.left > 0) {
                    fail(INCOMPLETE_AT_END, res.out.used);
                }
            }
            return;
        }
        // The next block boundary strictly after the fed bytes, counted from the start of the
        // stream, so each pass moves forward. With blocks of 4096 and start + f at 10000 it is
        // 12288; at exactly 8192 it is also 12288.
        const unsigned long long block_end = ((start + f) / sz.block + 1) * sz.block;
        const size_t nf = static_cast<size_t>(std::min<unsigned long long>(len, block_end - start));
        if (!room())
            return;
        const size_t mark = res.out.used;
        unsigned long long count = 0;
        const BufferEnd e = convert_buffer(cv, data + c, nf - c, start + c, res.out, &count);
        res.add_inexact(e.inexact, start + c);
        // The index of the block that the call ends in, with the end rounded up: ends at 9000 and
        // at 12288 both give 2 for blocks of 4096, so Tally can join the parts of a split block. A
        // call that leaves a cut character counts as failed too.
        const SubCall call{(start + nf + sz.block - 1) / sz.block - 1, count, e.kind != BufferEnd::used_up};
        if (res.tally)
            res.tally->add(call);
        else
            res.calls.push_back(call);
        if (e.kind == BufferEnd::write_failed) {
            res.status = EXIT_IO;
            res.write_failed = true;
            return;
        }
        if (e.kind == BufferEnd::failed) {
            fail(e.message, mark);
            return;
        }
        // A cut character stays between c and f and is converted again together with the next
        // block.
        c = nf - e.left;
        f = nf;
        if (mapping) {
            // Only pages before c may go, since the next call reads the carried tail again.
            mapping->release_before(static_cast<size_t>(start + c), 1024 * 1024);
            if (progress)
                progress->note(start + c);
        }
    }
}

int write_span(const SpanResult &res, OutputSink &sink, icvhost::Converter &cv, unsigned long long *flushed,
               Console &console)
{
    if (res.write_failed)
        return EXIT_IO;
    // Success gives -1, not EXIT_OK, so that the caller knows the output still has to be finished.
    if (res.status == EXIT_OK)
        return sink.write_all(res.out.data(), res.out.used) ? -1 : EXIT_IO;
    if (!sink.write_all(res.out.data(), res.error_at))
        return EXIT_IO;
    console.complain(res.message);
    if (!sink.write_all(res.out.data() + res.error_at, res.out.used - res.error_at))
        return EXIT_IO;
    OutBuffer out(sink, 4096);
    // Run on the descriptor that met the error, and without a console, so that the run gives one
    // message only.
    if (flush_descriptor(cv, out, flushed, nullptr))
        out.drain();
    return res.status;
}

int finish_output(icvhost::Converter &cv, OutputSink &sink, unsigned long long *flushed, Console &console)
{
    OutBuffer out(sink, 4096);
    if (!flush_descriptor(cv, out, flushed, &console)) {
        out.drain();
        return EXIT_CONVERSION;
    }
    // Flushing may leave bytes in the buffer, so success depends on this last write as well.
    return out.drain() ? EXIT_OK : EXIT_IO;
}

void note_inexact(const SpanResult &res, const MappedFile &file, Inexact *inexact, Shadow *shadow)
{
    if (inexact == nullptr)
        return;
    if (shadow != nullptr && shadow->counts_bytes_only()) {
        // Once, over the whole file, at the first span (chunk) that counted.
        if (res.inexact > 0 && !inexact->whole) {
            inexact->ours = shadow->count_mapped(file.data(), file.size(), &inexact->first);
            inexact->whole = true;
        }
        return;
    }
    inexact->ours += shadow != nullptr ? res.inexact / shadow->unit() : res.inexact;
    // The span knows only where the call that counted the first one started; the shadow goes over
    // the file again to find the exact place.
    if (inexact->first == NOWHERE && res.first_inexact != NOWHERE && shadow != nullptr)
        inexact->first = shadow->replay(file.data(), file.size(), res.first_inexact);
}

int convert_mapped(icvhost::Converter &cv, MappedFile &file, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid, Console &console, Inexact *inexact, Shadow *shadow)
{
    Tally tally;
    SpanResult res;
    // With a sink, the span drains before each call instead of holding the converted file in
    // memory; the tally likewise takes the place of a growing list of calls.
    res.out.set_sink(sink);
    res.tally = &tally;
    convert_span(cv, file.data(), file.size(), 0, 0, true, sz, res, &file, &console.progress);
    note_inexact(res, file, inexact, shadow);
    unsigned long long flushed = 0;
    int status = write_span(res, sink, cv, &flushed, console);
    // Only -1 leads here. After an error write_span() has already tried the flush, and its status
    // stands.
    if (status < 0)
        status = finish_output(cv, sink, &flushed, console);
    *nonid = tally.total + flushed;
    return status;
}

} // namespace icvconv
