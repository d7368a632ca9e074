// The run kernels from UTF-8 into ISO-2022-KR against the per-character
// path. Each input drives two descriptors of utf8_iso2022kr.so, one built
// with kernels and one without, through the same calls: random flags, input
// chunks, output rooms, resets with and without output, and control
// requests. Every call must give the same result, errno, input and output
// positions, output bytes and private states (both encodings' blocks), and
// neither may write outside its output area.
//
// The kernel tier comes from the input, as in fuzz_kernels: each tier's
// module is loaded from a copy of its own, with ICV_KERNELS naming the tier
// while the copy makes its choice.
//
// Input layout: byte 0 tier (% 5: scalar, sse2, ssse3, avx2, avx512; one
// the processor lacks runs the best it has), byte 1-2 flags, byte 3 number
// of ops (1 + b % 24), then 3 bytes per op (kind, a, b), then the data.
//   kind % 6: 0-2 convert a chunk of 1 + a % 64 bytes (a >= 200: (a - 199) * 64)
//             with room b (232..254: 512 + (b - 232) * 3, 255: 4096);
//             3 reset with room b; 4 reset without output; 5 set the flags
//             from (a, b) with request 4.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

constexpr const char *kTiers[] = {"scalar", "sse2", "ssse3", "avx2", "avx512"};
constexpr size_t kTierCount = sizeof kTiers / sizeof kTiers[0];

// A copy of a module with kernels, loaded with its tier fixed: the module
// chooses at its first conversion, made here while ICV_KERNELS names it.
icvhost::Module &load_with_tier(const char *file, const char *tier)
{
    char dir[] = "/tmp/fuzz_kernels_from_utf8.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    const std::string copy = std::string(dir) + "/" + file;
    {
        std::ifstream src(std::string(ICV_MODULE_DIR) + "/" + file, std::ios::binary);
        std::ofstream dst(copy, std::ios::binary);
        dst << src.rdbuf();
        if (!src || !dst)
            std::abort();
    }
    const char *before = std::getenv("ICV_KERNELS");
    const std::string saved = before ? before : "";
    setenv("ICV_KERNELS", tier, 1);
    icvhost::Module &m = fuzz::load_module(copy);
    void *cd = m.icv_open_attr(0, nullptr);
    if (cd == reinterpret_cast<void *>(-1))
        std::abort();
    char in[2] = {'a', 0};
    char out[8];
    const char *ip = in;
    size_t il = 2;
    char *op = out;
    size_t ol = sizeof out;
    m.icv_iconv(cd, &ip, &il, &op, &ol);
    m.icv_close(cd);
    if (before)
        setenv("ICV_KERNELS", saved.c_str(), 1);
    else
        unsetenv("ICV_KERNELS");
    unlink(copy.c_str());  // mapped: the file is no longer needed
    rmdir(dir);
    return m;
}

icvhost::Module &module(bool kernels, size_t tier)
{
    static icvhost::Module &plain = fuzz::load_module(std::string(ICV_NOKERNEL_MODULE_DIR) + "/utf8_iso2022kr.so");
    static icvhost::Module *with[kTierCount] = {};
    if (!kernels)
        return plain;
    icvhost::Module *&m = with[tier];
    if (m == nullptr)
        m = &load_with_tier("utf8_iso2022kr.so", kTiers[tier]);
    return *m;
}

// Both encodings' private blocks (two 32-bit words each).
std::string private_states(void *cd)
{
    const conv_state *st = static_cast<const conv_state *>(cd);
    std::string b(static_cast<const char *>(st->from_enc_udata), 8);
    b.append(static_cast<const char *>(st->to_enc_udata), 8);
    return b;
}

// Flags that matter here, from two fuzz bytes.
int flags_from(uint8_t a, uint8_t b)
{
    static const int bits[] = {NUL_SKIP,   BAD_TO_REPLACEMENT, ILLEGAL_DROP,   ILLEGAL_TO_HEX, ILLEGAL_FROM_HEX,
                               NONID_DROP, NONID_TO_HEX,       NONID_FROM_HEX, NONID_TRANSLIT};
    const unsigned v = a | b << 8;
    int f = 0;
    for (unsigned k = 0; k < sizeof bits / sizeof bits[0]; ++k)
        if (v & (1u << k))
            f |= bits[k];
    return f;
}

struct Call {
    size_t result;
    int err;
    size_t in_left;
    std::string out;
    bool intact;
};

[[noreturn]] void differ(const char *what, size_t step, const Call &k, const Call &p)
{
    std::fprintf(stderr,
                 "*** invariant broken: kernels and per-character path differ (%s) at op %zu: "
                 "kernels result %zd errno %d left %zu out %zu bytes; "
                 "per character result %zd errno %d left %zu out %zu bytes\n",
                 what, step, static_cast<ssize_t>(k.result), k.err, k.in_left, k.out.size(),
                 static_cast<ssize_t>(p.result), p.err, p.in_left, p.out.size());
    std::abort();
}

constexpr size_t kGuard = 16;

Call convert(const icvhost::Module &m, void *cd, const std::string &in, size_t room, bool reset, bool no_output)
{
    std::vector<char> buf(room + 2 * kGuard, '\x5A');
    char *op = buf.data() + kGuard;
    size_t ol = room;
    // The input in a block of its own size, so that a read past its end is
    // caught (a string's spare capacity and NUL would hide it).
    std::unique_ptr<char[]> exact(new char[in.size() + (in.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), in.data(), in.size());
    const char *ip = exact.get();
    size_t il = in.size();
    errno = 0;
    Call c{};
    if (reset)
        c.result = no_output ? m.icv_iconv(cd, nullptr, nullptr, nullptr, nullptr)
                             : m.icv_iconv(cd, nullptr, nullptr, &op, &ol);
    else
        c.result = m.icv_iconv(cd, &ip, &il, &op, &ol);
    c.err = c.result == static_cast<size_t>(-1) ? errno : 0;
    c.in_left = reset ? 0 : il;
    c.out.assign(buf.data() + kGuard, room - ol);
    c.intact = true;
    for (size_t k = 0; k < kGuard; ++k)
        if (buf[k] != '\x5A' || buf[kGuard + room + k] != '\x5A')
            c.intact = false;
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const size_t tier = data[0] % kTierCount;
    const int flags = flags_from(data[1], data[2]);
    const size_t nops = 1 + data[3] % 24;
    size_t at = 4;
    struct Op {
        uint8_t kind, a, b;
    };
    std::vector<Op> ops;
    for (size_t k = 0; k < nops && at + 3 <= size; ++k, at += 3)
        ops.push_back({data[at], data[at + 1], data[at + 2]});
    if (ops.empty())
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + at, size - at);

    icvhost::Module &mk = module(true, tier);
    icvhost::Module &mp = module(false, tier);
    void *ck = mk.icv_open_attr(flags, nullptr);
    void *cp = mp.icv_open_attr(flags, nullptr);
    if (ck == reinterpret_cast<void *>(-1) || cp == reinterpret_cast<void *>(-1))
        std::abort();

    std::string pending_k, pending_p;  // what each has not consumed yet
    size_t fed = 0;
    for (size_t step = 0; step < 4 * ops.size() + 8 && (fed < text.size() || !pending_p.empty()); ++step) {
        const Op &op = ops[step % ops.size()];
        // Rooms up to 254 bytes, around what a block needs, or plenty.
        const size_t room = op.b == 255 ? 4096 : op.b >= 232 ? 512 + (op.b - 232) * 3 : op.b;
        switch (op.kind % 6) {
        case 0:
        case 1:
        case 2: {
            // Mostly short chunks; long ones reach what kernels do a block
            // at a time.
            const size_t chunk = op.a < 200 ? 1 + op.a % 64 : static_cast<size_t>(op.a - 199) * 64;
            const size_t n = std::min<size_t>(chunk, text.size() - fed);
            pending_k += text.substr(fed, n);
            pending_p += text.substr(fed, n);
            fed += n;
            if (pending_p.empty())
                break;
            const Call k = convert(mk, ck, pending_k, room, false, false);
            const Call p = convert(mp, cp, pending_p, room, false, false);
            if (!k.intact || !p.intact)
                differ("written outside the output area", step, k, p);
            if (k.result != p.result || k.err != p.err || k.in_left != p.in_left || k.out != p.out)
                differ("convert", step, k, p);
            if (private_states(ck) != private_states(cp))
                differ("private states after convert", step, k, p);
            pending_k.erase(0, pending_k.size() - k.in_left);
            pending_p.erase(0, pending_p.size() - p.in_left);
            // Go on past illegal input, as a host that skips a byte does.
            if (p.err == EILSEQ && !pending_p.empty()) {
                pending_k.erase(0, 1);
                pending_p.erase(0, 1);
            }
            break;
        }
        case 3:
        case 4: {
            const bool no_output = op.kind % 6 == 4;
            const Call k = convert(mk, ck, "", room, true, no_output);
            const Call p = convert(mp, cp, "", room, true, no_output);
            if (!k.intact || !p.intact)
                differ("written outside the output area", step, k, p);
            if (k.result != p.result || k.err != p.err || k.out != p.out)
                differ("reset", step, k, p);
            if (private_states(ck) != private_states(cp))
                differ("private states after reset", step, k, p);
            break;
        }
        case 5: {
            int v = flags_from(op.a, op.b);
            int w = v;
            if (mk.icv_iconvctl(ck, CTL_SET_FLAGS, &v) != 0 || mp.icv_iconvctl(cp, CTL_SET_FLAGS, &w) != 0)
                std::abort();
            break;
        }
        }
    }
    const Call k = convert(mk, ck, "", 4096, true, false);
    const Call p = convert(mp, cp, "", 4096, true, false);
    if (k.result != p.result || k.err != p.err || k.out != p.out)
        differ("final flush", 0, k, p);
    mk.icv_close(ck);
    mp.icv_close(cp);
    return 0;
}
