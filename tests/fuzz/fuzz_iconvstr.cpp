// _icv_iconvstr of both real modules, through the host layer.
//
// Fuzz input layout:
//   bytes 0..2  flags, little-endian (any bits; only 0x3 may matter)
//   byte 3      bit 0: the reverse module (UCS-2LE to ISO-2022-KR)
//   bytes 4..5  output room, (b4 | b5 << 8) % 4096
//   the rest is the input array.
//
// What each case asserts:
//   - the output stays inside its area (guard bytes), the lengths only
//     fall, the result is 0 or the non-identical count on success (0 in
//     the forward direction) and -1 with E2BIG, EILSEQ or EINVAL on
//     failure; BAD_TO_REPLACEMENT leaves no EILSEQ or EINVAL; an empty
//     input returns 0 and changes nothing;
//   - bits outside 0x3 change nothing: the call with flags & 0x3 gives the
//     same result, errno, lengths and bytes;
//   - the fuzz room against ample room: room for all that the ample call
//     wrote (0 when it wrote nothing: bytes that only shift, a NUL, an
//     error) gives the same result; a success is the same; E2BIG has
//     written a strict prefix of the ample output and consumed no more;
//     EILSEQ and EINVAL are the same, but for a closing SI that the flush
//     had no room for (reverse);
//   - against a descriptor opened with flags & BAD_TO_REPLACEMENT that
//     converts the whole input in one call and is then flushed: a stop at
//     a NUL leaves exactly the input from a NUL character on (the bytes
//     that only shift before it consumed), and the descriptor writes the
//     same bytes and then that NUL;
//     without a NUL byte in the input, success, EILSEQ and EINVAL agree
//     with the descriptor's result, and input cut short becomes one "?"
//     with BAD_TO_REPLACEMENT.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "module_target.h"

namespace {

using fuzz::Bytes;
using fuzz::Direction;
using fuzz::FAIL;

struct StrResult {
    size_t ret = 0;
    int err = 0;
    size_t rem = 0;  // input length returned
    Bytes out;
    size_t room_left = 0;
};

std::string text(const StrResult &r)
{
    return "ret " + std::to_string(static_cast<long long>(r.ret)) +
           (r.ret == FAIL ? " " + fuzz::errno_name(r.err) : std::string()) + ", input left " +
           std::to_string(r.rem) + ", output [" + fuzz::hex(r.out) + "]";
}

StrResult call_str(const icvhost::Module &m, const Bytes &data, int flags, size_t room)
{
    fuzz::InputCopy in(data.data(), data.size());
    fuzz::GuardedOutput g(room);
    size_t il = data.size();
    size_t ol = room;
    errno = 0;
    StrResult r;
    r.ret = m.icv_iconvstr(in.data(), &il, g.area(), &ol, flags);
    r.err = errno;
    const std::string call = "_icv_iconvstr with flags " + fuzz::hexnum(static_cast<unsigned>(flags)) + " and room " +
                             std::to_string(room);
    FZ_CHECK(g.guards_intact(), call + " wrote outside its output area");
    FZ_CHECK(il <= data.size(), call + ": input length grew");
    FZ_CHECK(ol <= room, call + ": output room grew");
    r.rem = il;
    r.room_left = ol;
    r.out.assign(g.bytes(), g.bytes() + (room - ol));
    if (r.ret == FAIL)
        FZ_CHECK(r.err == E2BIG || r.err == EILSEQ || r.err == EINVAL, call + " failed with " + fuzz::errno_name(r.err));
    return r;
}

bool same(const StrResult &a, const StrResult &b)
{
    return a.ret == b.ret && (a.ret != FAIL || a.err == b.err) && a.rem == b.rem && a.out == b.out;
}

bool starts_with(const Bytes &whole, const Bytes &part)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A descriptor of the same module: one converting call on all of `data`
// with ample room, then the flush.
struct DescResult {
    size_t ret = 0;
    int err = 0;
    size_t rem = 0;
    Bytes conv;   // written by the converting call
    Bytes flush;  // written by the flush
};

DescResult call_descriptor(const icvhost::Module &m, const Bytes &data, int flags)
{
    DescResult r;
    void *cd = m.icv_open_attr(flags, nullptr);
    FZ_CHECK(cd != reinterpret_cast<void *>(-1), "open failed");
    fuzz::InputCopy in(data.data(), data.size());
    Bytes out(8 * data.size() + 64);
    const char *ip = in.data();
    size_t il = data.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    errno = 0;
    r.ret = m.icv_iconv(cd, &ip, &il, &op, &ol);
    r.err = errno;
    r.rem = il;
    r.conv.assign(out.data(), out.data() + (out.size() - ol));
    char *fp = reinterpret_cast<char *>(out.data());
    size_t fl = out.size();
    FZ_CHECK(m.icv_iconv(cd, nullptr, nullptr, &fp, &fl) == 0, "flush of the reference descriptor failed");
    r.flush.assign(out.data(), out.data() + (out.size() - fl));
    m.icv_close(cd);
    FZ_CHECK(r.ret != FAIL || r.err == EILSEQ || r.err == EINVAL, "reference conversion failed with " +
                                                                      fuzz::errno_name(r.err));
    return r;
}

Bytes cat(const Bytes &a, const Bytes &b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::module_for(Direction::forward);
    fuzz::module_for(Direction::reverse);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader rd(data, size);
    const uint8_t f0 = rd.byte(), f1 = rd.byte(), f2 = rd.byte();
    const int flags = static_cast<int>(f0 | f1 << 8 | f2 << 16);
    const Direction dir = (rd.byte() & 1) ? Direction::reverse : Direction::forward;
    const uint8_t r0 = rd.byte(), r1 = rd.byte();
    const size_t room = static_cast<size_t>(r0 | r1 << 8) % 4096;
    const Bytes input = rd.rest();
    const icvhost::Module &m = fuzz::module_for(dir);
    const bool fwd = dir == Direction::forward;
    const size_t ample = 8 * input.size() + 64;
    const bool replace = flags & BAD_TO_REPLACEMENT;
    const bool nul_skip = flags & NUL_SKIP;
    fuzz::context() = std::string(fwd ? "forward" : "reverse") + " _icv_iconvstr, flags " +
                      fuzz::hexnum(static_cast<unsigned>(flags)) + ", room " + std::to_string(room) + ", input [" +
                      fuzz::hex(input) + "]";

    const StrResult got = call_str(m, input, flags, room);
    const StrResult full = call_str(m, input, flags, ample);
    const StrResult masked = call_str(m, input, flags & ICONVSTR_FLAG_MASK, ample);
    FZ_CHECK(same(full, masked), "flag bits outside 0x3 changed the result: " + text(full) + " vs " + text(masked));

    for (const StrResult *r : {&got, &full}) {
        if (r->ret != FAIL) {
            if (fwd)
                FZ_CHECK(r->ret == 0, "forward success with count " + std::to_string(r->ret));
            else
                FZ_CHECK(r->ret <= input.size() - r->rem, "count above the bytes consumed: " + text(*r));
        }
        if (replace)
            FZ_CHECK(r->ret != FAIL || r->err == E2BIG, "BAD_TO_REPLACEMENT and still " + text(*r));
    }
    if (input.empty()) {
        FZ_CHECK(got.ret == 0 && got.rem == 0 && got.out.empty() && got.room_left == room,
                 "an empty input gave " + text(got));
        return 0;
    }
    // The fuzz room against ample room. Only output needs room.
    FZ_CHECK(full.ret != FAIL || full.err != E2BIG, "E2BIG with ample room: " + text(full));
    if (full.out.size() <= room)
        FZ_CHECK(same(got, full) && (got.ret != FAIL || got.err == full.err),
                 "room " + std::to_string(room) + " for all " + std::to_string(full.out.size()) +
                     " output bytes gave " + text(got) + ", ample room " + text(full));
    if (got.ret != FAIL) {
        FZ_CHECK(same(got, full), "room " + std::to_string(room) + " gave " + text(got) + ", ample room " + text(full));
    } else if (got.err == E2BIG) {
        FZ_CHECK(starts_with(full.out, got.out) && got.out.size() < full.out.size() && got.rem >= full.rem,
                 "E2BIG output is not a strict prefix of the ample result: " + text(got) + " vs " + text(full));
    } else {
        const bool lost_si = !fwd && got.room_left == 0 && cat(got.out, Bytes{0x0F}) == full.out;
        FZ_CHECK(full.ret == FAIL && full.err == got.err && full.rem == got.rem && (got.out == full.out || lost_si),
                 "room " + std::to_string(room) + " gave " + text(got) + ", ample room " + text(full));
    }

    // Against a descriptor that converts the whole input at once.
    const Bytes repl = fwd ? Bytes{0x3F, 0x00} : Bytes{0x3F};
    const size_t consumed = input.size() - full.rem;
    const bool stopped_at_nul = full.ret != FAIL && full.rem > 0;
    if (stopped_at_nul) {
        FZ_CHECK(!nul_skip, "NUL_SKIP and the call stopped early: " + text(full));
        const size_t s = consumed;
        FZ_CHECK(s < input.size() && input[s] == 0 && (fwd || (s + 1 < input.size() && input[s + 1] == 0)),
                 "stopped early but not at a NUL character: " + text(full));
        // The decoder looks ahead, so the text before the NUL is compared
        // inside the whole input: a descriptor writes the same bytes, then
        // the NUL character.
        const DescResult d = call_descriptor(m, input, flags & BAD_TO_REPLACEMENT);
        const Bytes nul = fwd ? Bytes{0x00, 0x00} : Bytes{0x00};
        FZ_CHECK(starts_with(d.conv, cat(full.out, nul)),
                 "the descriptor does not write the same text and then the NUL: " + text(full) + "; descriptor [" +
                     fuzz::hex(d.conv) + "]");
        return 0;
    }
    if (std::find(input.begin(), input.end(), 0) != input.end())
        return 0;  // a NUL byte may or may not be a NUL character here
    const DescResult d = call_descriptor(m, input, flags & BAD_TO_REPLACEMENT);
    const std::string both = "string call " + text(full) + "; descriptor ret " +
                             std::to_string(static_cast<long long>(d.ret)) + " " + fuzz::errno_name(d.err) +
                             ", input left " + std::to_string(d.rem) + ", output [" + fuzz::hex(d.conv) + "] flush [" +
                             fuzz::hex(d.flush) + "]";
    if (d.ret != FAIL) {
        FZ_CHECK(full.ret == d.ret && full.rem == 0 && full.out == cat(d.conv, d.flush), both);
    } else if (d.err == EILSEQ) {
        FZ_CHECK(full.ret == FAIL && full.err == EILSEQ && full.rem == d.rem && full.out == cat(d.conv, d.flush), both);
    } else if (!replace) {
        FZ_CHECK(full.ret == FAIL && full.err == EINVAL && full.rem == d.rem && full.out == cat(d.conv, d.flush), both);
    } else {
        FZ_CHECK(full.ret != FAIL && full.rem == 0 && full.out == cat(cat(d.conv, d.flush), repl), both);
    }
    return 0;
}
