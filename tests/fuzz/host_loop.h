// A streaming host, driven by a plan that the fuzz input chooses: input
// chunk sizes, output room per call, resets and control requests between
// chunks. Every call is checked as it returns; a whole run yields a
// transcript that two runs of the same plan can be compared by.
//
// Plan layout in the fuzz input (after the target's own leading bytes):
//   1 byte   number of ops, 1 + (b % 16)
//   3 bytes  per op: kind, a, b
//              kind % 8 in 0..4: a chunk of `a` input bytes (0: an empty call)
//              5: reset with `b` bytes of output room (0 is a valid room)
//              6: reset without output (a & 1: outbuf null, else *outbuf null)
//              7: control request (a % 10) - 1, so -1..8 with the invalid
//                 numbers -1, 0 and 8 among them; its argument is
//                 flags_from_byte(b), plus NONID_TRANSLIT when a & 0x80
//   1 byte   number of output rooms, 1 + (b % 8)
//   1 byte   per room: 0..254 is that many bytes, 255 is 4096
//   the rest is the data.
// Ops are taken in turn, round and round, until the data is used up.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

// One open conversion descriptor, as the host sees it.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual size_t convert(const char **in, size_t *inleft, char **out, size_t *outleft) = 0;
    // The flushing call: null input pointer. outbuf may be null, or point
    // to a null output pointer.
    virtual size_t reset(char **outbuf, size_t *outleft) = 0;
    virtual int ctl(int request, int *arg) = 0;
    // Source characters of a possible hex escape held between calls.
    virtual int pending_hex() const = 0;
    // Bounds the result of a successful converting call that consumed
    // `consumed` bytes (the count of non-identical input bytes).
    virtual void check_result(size_t ret, size_t consumed) const = 0;
    // The decoder's record of source bytes for hex text (ilseq_len), which a
    // reset and a call failing with EILSEQ must leave empty.
    virtual size_t source_record() const = 0;
    // Checks what the descriptor's state must satisfy between calls.
    virtual void check_state() const = 0;
};

class EndpointFactory {
public:
    virtual ~EndpointFactory() = default;
    virtual std::unique_ptr<Endpoint> open(int flags, bool plain) const = 0;
};

enum class OpKind : unsigned char { chunk, reset_out, reset_null_outbuf, reset_null_outptr, ctl };

struct Op {
    OpKind kind = OpKind::chunk;
    size_t size = 0;  // chunk: input bytes; reset_out: output room
    int request = 0;  // ctl
    int value = 0;    // ctl
};

struct Plan {
    int flags = 0;
    bool plain_open = false;      // _icv_open rather than _icv_open_attr (flags 0 only)
    bool skip_on_eilseq = false;  // on EILSEQ skip one byte and go on, else stop
    std::vector<Op> ops;
    std::vector<size_t> rooms;
    Bytes data;
};

// Reads ops and rooms from the fuzz input (layout above); data is left for
// the caller to take, as it may map it first.
void read_schedule(Reader &r, Plan *plan);

// The ops in the order a run executes them, chunks cut to the data: a
// concrete list that covers the data exactly once.
std::vector<Op> expand(const Plan &plan);
// The same list with neighbouring chunks joined into one.
std::vector<Op> merge_chunks(const std::vector<Op> &ops);
// The same list without resets and control requests, chunks kept.
std::vector<Op> chunks_only(const std::vector<Op> &ops);

struct Transcript {
    Bytes out;                        // everything written, in order
    std::vector<std::string> events;  // errors, skips, resets, control results
    size_t tail = 0;                  // bytes left incomplete at the end
    bool stopped = false;             // stopped at illegal input
    bool illegal = false;             // a call failed with EILSEQ
    bool call_failed = false;         // a converting call returned -1, its count unreported
    size_t non_identical = 0;         // the results of the successful converting calls, added up
    int flags_seen = 0;               // every flag that was on at some point
    size_t calls = 0;
};

struct RunOptions {
    std::vector<size_t> rooms;  // cycled, one per converting call
};

// Runs `ops` over `data` on a descriptor from `factory`, checking every
// call, and ends with a flush (repeated while it asks for room) and a
// second flush that must write nothing. Errors and the incomplete tail are
// recorded at the data offset where the input pointer stopped. After
// E2BIG the retry that gets past it must write more than the room that
// was left, since bytes that write nothing need no room.
Transcript run(const EndpointFactory &factory, const Plan &plan, const std::vector<Op> &ops,
               const RunOptions &opt);

// Fails the run with a message naming `what` when the transcripts differ.
void expect_same(const Transcript &a, const Transcript &b, const std::string &what);

std::string describe(const std::vector<Op> &ops);

} // namespace fuzz
