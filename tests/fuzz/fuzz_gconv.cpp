// The adapter under the C library's iconv(3) against the module it loads.
// Each input is converted twice: once by the module through the host layer
// in one call and a flush (the definition), once by iconv(3) through the
// adapter (GCONV_PATH set to the build's adapter directory) in random input
// pieces and output rooms, as a streaming program does. Both must give the
// same output bytes and stop at the same input offset with the same errno;
// with //IGNORE, the output of the module dropping what it cannot convert.
//
// Input layout: byte 0 bit 0 direction (1: UCS-2LE to ISO-2022-KR), bit 1
// //IGNORE; byte 1 number of (piece, room) pairs, 1 + b % 16, then the
// pairs (piece 1 + a % 64 bytes; room 8 + b % 64 bytes, 255: 4096), then
// the data.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "generic_iconv/icv_flags.h"
#include "fuzz_support.h"
#include "host/icv_host.h"

namespace {

struct Result {
    std::string out;
    size_t consumed = 0;
    int err = 0;  // 0, EILSEQ or EINVAL: why the conversion stopped short
};

// The module in one call over the whole input, then the flush.
Result by_module(bool reverse, bool ignore, const std::string &in)
{
    static icvhost::Module &fwd = fuzz::load_module(std::string(ICV_MODULE_DIR) + "/iso2022kr_ucs2le.so");
    static icvhost::Module &rev = fuzz::load_module(std::string(ICV_MODULE_DIR) + "/ucs2le_iso2022kr.so");
    icvhost::Module &m = reverse ? rev : fwd;
    void *cd = m.icv_open_attr(ignore ? ILLEGAL_DROP | NONID_DROP : 0, nullptr);
    if (cd == reinterpret_cast<void *>(-1))
        std::abort();
    std::vector<char> buf(in.size() * 8 + 64);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    Result r;
    errno = 0;
    if (m.icv_iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        r.err = errno;
    m.icv_iconv(cd, nullptr, nullptr, &op, &ol);
    r.consumed = in.size() - il;
    r.out.assign(buf.data(), op);
    m.icv_close(cd);
    return r;
}

struct Piece {
    size_t in;
    size_t room;
};

// iconv(3) through the adapter, fed piece by piece with what a call left
// carried over; E2BIG goes on with a fresh room (8 bytes take any one
// character with its designator and shift), EINVAL waits for more input,
// EILSEQ (and EINVAL at the end) stops.
Result by_iconv(bool reverse, bool ignore, const std::string &in, const std::vector<Piece> &pieces)
{
    const char *to = reverse ? (ignore ? "ISO-2022-KR-ICV//IGNORE" : "ISO-2022-KR-ICV")
                             : (ignore ? "UCS-2LE//IGNORE" : "UCS-2LE");
    const char *from = reverse ? "UCS-2LE" : "ISO-2022-KR-ICV";
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::perror("iconv_open through the adapter");
        std::abort();
    }
    Result r;
    size_t fed = 0;   // bytes handed over so far
    size_t done = 0;  // bytes consumed so far
    std::vector<char> buf;
    for (size_t k = 0; done < in.size(); ++k) {
        if (k > 4 * in.size() + 64)
            std::abort();  // no progress
        const Piece &p = pieces[k % pieces.size()];
        fed = std::min(in.size(), std::max(fed, done) + p.in);
        buf.assign(p.room, '\0');
        char *ip = const_cast<char *>(in.data()) + done;
        size_t il = fed - done;
        char *op = buf.data();
        size_t ol = buf.size();
        errno = 0;
        const size_t ret = iconv(cd, &ip, &il, &op, &ol);
        const int e = ret == static_cast<size_t>(-1) ? errno : 0;
        const bool progress = static_cast<size_t>(ip - in.data()) != done || op != buf.data();
        r.out.append(buf.data(), op);
        done = static_cast<size_t>(ip - in.data());
        if (e == 0 || e == E2BIG)
            continue;
        if (e == EINVAL && fed < in.size())
            continue;  // a character cut by the piece: more input follows
        // //IGNORE: the call skipped something and says so; it may have
        // stopped before the end of what it was given, or at a cut character.
        if (e == EILSEQ && ignore && progress)
            continue;
        r.err = e;
        break;
    }
    // The final flush, with a room that grows until it fits.
    for (size_t room = 1;; room *= 2) {
        buf.assign(room, '\0');
        char *op = buf.data();
        size_t ol = buf.size();
        if (iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1)) {
            r.out.append(buf.data(), op);
            break;
        }
        if (errno != E2BIG || room > 64)
            std::abort();
    }
    r.consumed = done;
    iconv_close(cd);
    return r;
}

std::string hex(const std::string &s)
{
    return fuzz::hex(reinterpret_cast<const unsigned char *>(s.data()), s.size(), 256);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Before the first iconv_open: the library reads it once.
    setenv("GCONV_PATH", ICV_GCONV_DIR, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool reverse = data[0] & 1;
    const bool ignore = data[0] & 2;
    const size_t npieces = 1 + data[1] % 16;
    size_t at = 2;
    std::vector<Piece> pieces;
    for (size_t k = 0; k < npieces && at + 2 <= size; ++k, at += 2)
        pieces.push_back({1 + data[at] % 64u, data[at + 1] == 255 ? 4096u : 8 + data[at + 1] % 64u});
    if (pieces.empty())
        return 0;
    const std::string in(reinterpret_cast<const char *>(data) + at, size - at);

    const Result want = by_module(reverse, ignore, in);
    const Result got = by_iconv(reverse, ignore, in, pieces);
    // Dropping goes on to the end in both; without it both stop at the same
    // character for the same reason.
    const bool same_stop = ignore || (got.err == want.err && got.consumed == want.consumed);
    if (got.out != want.out || !same_stop) {
        std::fprintf(stderr,
                     "*** invariant broken: iconv(3) through the adapter differs from the module\n"
                     "module: errno %d consumed %zu out %s\n iconv: errno %d consumed %zu out %s\n",
                     want.err, want.consumed, hex(want.out).c_str(), got.err, got.consumed, hex(got.out).c_str());
        std::abort();
    }
    return 0;
}
