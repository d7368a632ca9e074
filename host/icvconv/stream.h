// icvconv: the stream loop: input converted a block at a time, with the
// tail that a block boundary cuts carried on, from a stream or straight
// from a mapping, and the output finished with the flushing call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/icv_host.h"
#include "host/icvconv/common.h"
#include "host/icvconv/inexact.h"
#include "host/icvconv/input.h"
#include "host/icvconv/output.h"
#include "host/icvconv/progress.h"

namespace icvconv {

// The flushing call, with the output drained as often as it asks. Returns
// false after a failure, reported to report (when not nullptr) if it is
// the module's.
bool flush_descriptor(icvhost::Converter &cv, OutBuffer &out, unsigned long long *nonid, Console *report);

// How the converting calls over one block of input ended.
struct BufferEnd {
    enum Kind {
        used_up,       // every byte converted
        cut_short,     // the last `left` bytes begin a character cut by the end
        failed,        // a conversion error, described in message
        write_failed,  // the output could not be written (already reported)
    };
    Kind kind = used_up;
    size_t left = 0;
    std::string message;
    unsigned long long inexact = 0;  // what the calls converted inexactly (Step::inexact)
};

// Calls the module over in[0, len), which starts at stream offset base,
// as often as the output asks for room. The counts of calls that succeed
// are added to *nonid.
BufferEnd convert_buffer(icvhost::Converter &cv, const char *in, size_t len, unsigned long long base, OutBuffer &out,
                         unsigned long long *nonid);

std::string too_long_tail(unsigned long long offset);

extern const char INCOMPLETE_AT_END[];

// What the stream loop does with each block, after an error that the loop
// finds, and at the end. The module alone and the chain through the
// platform's iconv are the two kinds.
class BlockConverter {
public:
    // Converts block[0, len), which starts at stream offset base. Returns
    // -1 to go on, with *left the bytes at the end that begin a character
    // cut by the end of the block, else the exit status to end with (the
    // error reported).
    virtual int convert(const char *block, size_t len, unsigned long long base, size_t *left) = 0;
    // After an input error, a tail longer than a block or input that ends
    // inside a character: writes what was converted and brings the output
    // back to its initial state. Returns status.
    virtual int fail_with(int status) = 0;
    // After the last block: the flushing calls and the last write.
    virtual int finish() = 0;

protected:
    ~BlockConverter() = default;
};

// Reads the input a block at a time (after the tail carried from the block
// before) and has work convert each. Returns an exit status; every error
// has been reported by then, and what was converted before it has been
// written.
int convert_blocks(InputStream &in, const Sizes &sz, Console &console, BlockConverter &work);

// Converts the whole input stream to the output through the module alone;
// the contract of convert_blocks.
// With inexact given, what the module converts inexactly is added to it,
// and shadow finds the first.
int convert_stream(icvhost::Converter &cv, InputStream &in, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid, Console &console, Inexact *inexact = nullptr, Shadow *shadow = nullptr);

// One converting call of a span, by the index of the one-thread call (the
// block) it is part of.
struct SubCall {
    unsigned long long block;
    unsigned long long nonid;
    bool failed;
};

// The count that --verbose reports, as one thread's calls make it: a call
// that fails loses its count, and one thread's call may be split here by
// chunk ends, so a failing part takes back what the earlier parts added.
struct Tally {
    unsigned long long total = 0;
    unsigned long long group = ~0ull;
    unsigned long long group_sum = 0;
    void add(const SubCall &c)
    {
        if (c.block != group) {
            group = c.block;
            group_sum = 0;
        }
        if (c.failed) {
            total -= group_sum;
            group_sum = 0;
        }
        total += c.nonid;
        group_sum += c.nonid;
    }
};

// What converting a stretch of the input gave, not yet written (or, for a
// result that drains as it goes, what the last calls wrote).
struct SpanResult {
    OutBuffer out;
    std::vector<SubCall> calls;  // unless tally takes them as they come
    Tally *tally = nullptr;
    int status = EXIT_OK;       // else the status to end with, after message
    bool write_failed = false;  // the output failed, already reported
    std::string message;
    size_t error_at = 0;                         // output that one thread writes before the message
    size_t tail = 0;                             // input at the end that is not converted yet
    unsigned long long inexact = 0;              // what the calls converted inexactly
    unsigned long long first_inexact = NOWHERE;  // stream offset of the call that counted the first

    void add_inexact(unsigned long long n, unsigned long long call_start)
    {
        inexact += n;
        if (n > 0 && first_inexact == NOWHERE)
            first_inexact = call_start;
    }

    // Empty again, keeping the memory of the output buffer.
    void clear()
    {
        out.clear();
        calls.clear();
        status = EXIT_OK;
        write_failed = false;
        message.clear();
        error_at = 0;
        tail = 0;
        inexact = 0;
        first_inexact = NOWHERE;
    }
};

// Converts data[0, len), at stream offset start, with its first `fed`
// bytes already fed to the descriptor in the call before (a carried tail),
// in calls that end at the block offsets that one thread's calls end at.
// With a mapping given, the pages converted are given back as it goes, and
// progress (when given) is told how far it has come.
void convert_span(icvhost::Converter &cv, const char *data, size_t len, unsigned long long start, size_t fed, bool last,
                  const Sizes &sz, SpanResult &res, MappedFile *mapping = nullptr, Progress *progress = nullptr);

// Writes what a span converted. After an error, the message comes where
// one thread gives it, and the output is brought back to its initial
// state on the descriptor that met the error. Returns -1 to go on, else
// the exit status.
int write_span(const SpanResult &res, OutputSink &sink, icvhost::Converter &cv, unsigned long long *flushed,
               Console &console);

// The end of the output, after all input went through: the flushing call.
int finish_output(icvhost::Converter &cv, OutputSink &sink, unsigned long long *flushed, Console &console);

// One regular file on one thread, straight from its mapping: the same
// calls, output and messages as convert_stream, without copying the input.
// With inexact given, what the module converts inexactly is added to it,
// and shadow finds the first again from the start of the file.
int convert_mapped(icvhost::Converter &cv, MappedFile &file, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid, Console &console, Inexact *inexact = nullptr, Shadow *shadow = nullptr);

// Adds what a span that was written converted inexactly to inexact, with
// the offset of the first found from the start of the file.
void note_inexact(const SpanResult &res, const MappedFile &file, Inexact *inexact, Shadow *shadow);

} // namespace icvconv
