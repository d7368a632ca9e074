// The run kernels against the per-character path: the same modules built
// without kernels are the definition of every output, result, errno and
// position, call after call, whatever the split of the input, the room of
// each call and the flags.
//
// The modules take their kernel tier from ICV_KERNELS when they are loaded
// into this process; ctest runs this suite once per tier (and once with the
// best tier, unset), and a tier the processor lacks is skipped, saying so.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "encodings/kernels/kernel_tier.h"
#include "generic_iconv/generic_iconv.h"
#include "module/module_fixture.h"

namespace {

using icvtest::Bytes;
using icvtest::hex;

// Input placed flush against a page that cannot be read, so that a read
// past the end of the input faults instead of finding a string's NUL. One
// arena serves every call (mapping per call would cost more than the tests).
class FencedInput {
public:
    static constexpr size_t kArena = 1 << 20;

    explicit FencedInput(const Bytes &in)
    {
        char *end = arena_end();
        if (end == nullptr || in.size() > kArena) {
            ADD_FAILURE() << "no fenced arena for " << in.size() << " bytes";
            copy_.assign(in.begin(), in.end());
            data_ = copy_.data();
            return;
        }
        data_ = end - in.size();
        std::memcpy(data_, in.data(), in.size());
    }
    const char *data() const { return data_; }

private:
    // kArena bytes, then a page that cannot be read, for the process.
    static char *arena_end()
    {
        static char *const end = [] {
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            void *m = mmap(nullptr, kArena + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED)
                return static_cast<char *>(nullptr);
            char *base = static_cast<char *>(m);
            if (mprotect(base + kArena, page, PROT_NONE) != 0)
                return static_cast<char *>(nullptr);
            return base + kArena;
        }();
        return end;
    }

    char *data_ = nullptr;
    std::vector<char> copy_;
};

// One converting call as icvtest::iconv_call makes it, from a fenced copy
// of the input.
icvtest::Outcome fenced_call(const icvhost::Module &m, void *cd, const Bytes &in, size_t room)
{
    FencedInput fenced(in);
    icvtest::GuardedOutput g(room);
    const char *ip = fenced.data();
    size_t il = in.size();
    char *op = g.area();
    size_t ol = room;
    errno = 0;
    icvtest::Outcome o;
    o.result = m.icv_iconv(cd, &ip, &il, &op, &ol);
    o.err = errno;
    o.in_left = il;
    o.out_left = ol;
    o.consumed = in.size() - il;
    o.pointers_agree = (ip == fenced.data() + o.consumed) && (op == g.area() + (room - ol));
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    return o;
}

// _icv_iconvstr from a fenced copy of the input.
icvtest::Outcome fenced_iconvstr(const icvhost::Module &m, const Bytes &in, size_t room, int flags)
{
    FencedInput fenced(in);
    icvtest::GuardedOutput g(room);
    size_t il = in.size();
    size_t ol = room;
    errno = 0;
    icvtest::Outcome o;
    o.result = m.icv_iconvstr(fenced.data(), &il, g.area(), &ol, flags);
    o.err = errno;
    o.in_left = il;
    o.out_left = ol;
    o.consumed = in.size() - il;
    o.out = g.take(room - ol, &o.outside_intact, &o.tail_intact);
    return o;
}

std::unique_ptr<icvhost::Module> load(const char *dir, const char *file)
{
    std::string err;
    std::unique_ptr<icvhost::Module> m(icvhost::Module::load(icvtest::module_path(dir, file), &err));
    EXPECT_NE(m, nullptr) << err;
    return m;
}

// Both encodings' private blocks (two 32-bit words each, as both encodings
// keep them), which the kernels must leave as the per-character path does.
std::string private_states(void *cd)
{
    const conv_state *st = static_cast<const conv_state *>(cd);
    Bytes b(static_cast<const char *>(st->from_enc_udata), 8);
    b.append(static_cast<const char *>(st->to_enc_udata), 8);
    return icvtest::dump(b);
}

// Everything a host sees, call by call: each call's result, errno,
// input consumed and output, and both private states, then the flush. The host goes on after E2BIG
// with the same room, skips one byte after EILSEQ, and feeds the input in
// chunks of `chunk` bytes, carrying over what a call left.
std::string transcript(const icvhost::Module &m, int flags, const Bytes &in, size_t room, size_t chunk)
{
    icvtest::Descriptor d(m, flags);
    if (!d.ok())
        return "open failed";
    std::string t;
    Bytes pending;
    size_t fed = 0;
    for (int calls = 0; calls < 4000; ++calls) {
        if (pending.empty() && fed == in.size())
            break;
        if (fed < in.size() && (pending.empty() || calls % 2 == 1)) {
            const size_t n = std::min(chunk, in.size() - fed);
            pending += in.substr(fed, n);
            fed += n;
        }
        const icvtest::Outcome o = fenced_call(m, d.cd(), pending, room);
        t += std::to_string(static_cast<long long>(o.result)) + "/" + std::to_string(o.err) + "/" +
             std::to_string(o.consumed) + ":" + icvtest::dump(o.out) + " [" + private_states(d.cd()) + "]\n";
        if (!o.outside_intact || !o.pointers_agree)
            return t + "written outside the room, or pointers and counts disagree";
        pending.erase(0, o.consumed);
        if (o.result == icvtest::kFail && o.err == EILSEQ && !pending.empty())
            pending.erase(0, 1);
        if (o.result == icvtest::kFail && o.err == E2BIG && o.consumed == 0 && o.out.empty() &&
            fed == in.size())
            break;  // the room can never take the next character
        if (o.result == icvtest::kFail && o.err == EINVAL && fed == in.size())
            break;  // cut short at the end
    }
    const icvtest::Outcome f = d.reset(64);
    t += "flush " + std::to_string(static_cast<long long>(f.result)) + ":" + icvtest::dump(f.out) + "\n";
    return t;
}

class RunKernels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The modules choose as this process does, from the same variable.
        const char *asked = std::getenv("ICV_KERNELS");
        std::printf("run kernels: tier %s (ICV_KERNELS %s)\n", icv_kernel_tier_name(), asked ? asked : "unset");
        fwd() = load(ICV_MODULE_DIR, "iso2022kr_ucs2le.so");
        fwd_plain() = load(ICV_NOKERNEL_MODULE_DIR, "iso2022kr_ucs2le.so");
        rev() = load(ICV_MODULE_DIR, "ucs2le_iso2022kr.so");
        rev_plain() = load(ICV_NOKERNEL_MODULE_DIR, "ucs2le_iso2022kr.so");
        fwd8() = load(ICV_MODULE_DIR, "iso2022kr_utf8.so");
        fwd8_plain() = load(ICV_NOKERNEL_MODULE_DIR, "iso2022kr_utf8.so");
        u8() = load(ICV_MODULE_DIR, "utf8_iso2022kr.so");
        u8_plain() = load(ICV_NOKERNEL_MODULE_DIR, "utf8_iso2022kr.so");
    }
    static void TearDownTestSuite()
    {
        fwd().reset();
        fwd_plain().reset();
        rev().reset();
        rev_plain().reset();
        fwd8().reset();
        fwd8_plain().reset();
        u8().reset();
        u8_plain().reset();
    }
    void SetUp() override
    {
        const char *asked = std::getenv("ICV_KERNELS");
        if (asked != nullptr && std::strcmp(asked, icv_kernel_tier_name()) != 0)
            GTEST_SKIP() << "this processor lacks the " << asked << " tier (the modules would run "
                         << icv_kernel_tier_name() << ", checked in that tier's own run)";
        ASSERT_NE(fwd(), nullptr);
        ASSERT_NE(fwd_plain(), nullptr);
        ASSERT_NE(rev(), nullptr);
        ASSERT_NE(rev_plain(), nullptr);
        ASSERT_NE(fwd8(), nullptr);
        ASSERT_NE(fwd8_plain(), nullptr);
        ASSERT_NE(u8(), nullptr);
        ASSERT_NE(u8_plain(), nullptr);
    }
    static std::unique_ptr<icvhost::Module> &fwd() { static std::unique_ptr<icvhost::Module> m; return m; }
    static std::unique_ptr<icvhost::Module> &fwd_plain() { static std::unique_ptr<icvhost::Module> m; return m; }
    static std::unique_ptr<icvhost::Module> &rev() { static std::unique_ptr<icvhost::Module> m; return m; }
    static std::unique_ptr<icvhost::Module> &rev_plain() { static std::unique_ptr<icvhost::Module> m; return m; }
    static std::unique_ptr<icvhost::Module> &fwd8()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    // UTF-8 into ISO-2022-KR.
    static std::unique_ptr<icvhost::Module> &u8()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    static std::unique_ptr<icvhost::Module> &fwd8_plain()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }
    static std::unique_ptr<icvhost::Module> &u8_plain()
    {
        static std::unique_ptr<icvhost::Module> m;
        return m;
    }

    // From ISO-2022-KR into each target with kernels: the tests of the
    // forward kernels run for both, the UTF-8 kernels being the UCS-2LE
    // kernels' loops with units written as UTF-8 after them.
    struct ForwardPair {
        const char *target;
        const icvhost::Module *kernel;
        const icvhost::Module *plain;
    };
    static std::vector<ForwardPair> forward_pairs()
    {
        return {{"UCS-2LE", fwd().get(), fwd_plain().get()}, {"UTF-8", fwd8().get(), fwd8_plain().get()}};
    }

    // Every split size and a few rooms, with and without flags.
    static void expect_same(const icvhost::Module &kernel, const icvhost::Module &plain, const Bytes &in)
    {
        const int flag_sets[] = {0, ILLEGAL_DROP | NONID_DROP, BAD_TO_REPLACEMENT, ILLEGAL_TO_HEX | NONID_TO_HEX,
                                 ILLEGAL_FROM_HEX};
        const size_t rooms[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 33, 4096};
        for (int flags : flag_sets) {
            for (size_t room : rooms) {
                for (size_t chunk = 1; chunk <= in.size() + 1; chunk += (chunk < 8 ? 1 : 7)) {
                    const std::string want = transcript(plain, flags, in, room, chunk);
                    const std::string got = transcript(kernel, flags, in, room, chunk);
                    ASSERT_EQ(got, want) << "flags " << flags << " room " << room << " chunk " << chunk;
                }
            }
        }
    }
};

// Inputs at the edges of a run: ending at the end of the input or one byte
// short of it, inside a pair, at SO, SI and designators, with room one unit
// short (the rooms above), and right after hex-text prefixes.
TEST_F(RunKernels, ForwardAgreesWithThePerCharacterPathAtTheEdgesOfRuns)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const char *const cases[] = {
            "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52",           // longer than one vector
            "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 80 52",           // a bad byte inside the second
            "0E 30 21 30 22 30 23 30 24 30 25 30 26 30 27 30 28 30 29 0F 41",  // eight pairs and more
            "0E 30 21 30 22 30 23 30 24 22 68 30 26 30 27 30 28 0F",           // an unmapped pair in a block
            "0E 30 21 30 22 30",                                               // ends inside a pair
            "0E 30 21 30 0F 41",                                               // a pair broken by SI
            "1B 24 29 43 0E 30 21 0F 41 0E 0E 30 22 0F 0F 42",                 // designator, repeated shifts
            "41 1B 24 29 43 42 1B 24",                                         // a designator cut short
            "41 1B 28 42",                                                     // a bad escape
            "41 00 42 0E 00 21",                                               // NUL in both modes
            "0E 49 21 49 79 49 7A 49 7E 7E 21 7E 7E 0F",                       // user-defined rows, added syllables
            "49 4C 2D 2D 34 31 49 4C 2D 2D 41 42 43 44",                       // hex text and a broken one
            "0E 0A 30 21 0F 0A",                                               // newline in double-byte mode
        };
        for (const char *c : cases) {
            SCOPED_TRACE(c);
            expect_same(*p.kernel, *p.plain, hex(c));
        }
    }
}

TEST_F(RunKernels, ReverseAgreesWithThePerCharacterPathAtTheEdgesOfRuns)
{
    const char *const cases[] = {
        "41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00 4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00",
        "41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00 4B 00 00 AC 4D 00 4E 00 4F 00 50 00",
        "00 AC 01 AC 41 00 02 AC 0E 00 0F 00 1B 00 03 AC",       // mode switches, raw controls
        "00 AC 01 AC 02 AC 03 AC 04 AC 41 00 05 AC 42 00 06 AC", // switches at every room
        "00 AC FF FE 01 AC 00 D8 41 00 FE FF 42",                // mark, surrogate, bad mark, cut short
        "00 AC 01 0E 02 AC 59 F7 58 F7 00 F7",                   // no code, private use
        "41 00 00 00 42 00 00 AC 00 00",                         // NUL
        "49 00 4C 00 2D 00 2D 00 30 00 45 00 00 AC 61 00",       // hex text into the encoder
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        expect_same(*rev(), *rev_plain(), hex(c));
    }
}

// The record of source bytes that hex text is written from, across calls
// whose flags let a kernel take the bytes between (fuzz findings): shift
// bytes alone keep the record an earlier call left, so the hex text of the
// bad pair still names the designator read before them; a bad byte that
// the run's lane drops ends it, as the per-character path's drop does,
// though nothing is written for it.
TEST_F(RunKernels, TheRecordOfSourceBytesLastsAsOnThePerCharacterPath)
{
    const struct {
        const char *name;
        const char *first;    // converted under ILLEGAL_TO_HEX
        int between_flags;    // then these flags
        const char *between;  // for this input, with this room
        size_t between_room;
        const char *last;  // then ILLEGAL_TO_HEX again
        const char *hex_text;
    } cases[] = {
        {"shift_bytes_keep_it", "1B 24 29 43", 0, "0E", 64, "30 FF", "IL--1BIL--24IL--29IL--43IL--30IL--FF"},
        {"a_dropped_byte_ends_it", "1B 24 29 43 0E", ILLEGAL_DROP, "01 01 01", 0, "01", "IL--01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out[2];
        for (int k = 0; k < 2; ++k) {
            const icvhost::Module &m = k == 0 ? *fwd() : *fwd_plain();
            icvtest::Descriptor d(m, ILLEGAL_TO_HEX);
            ASSERT_TRUE(d.ok());
            EXPECT_EQ(d.convert(hex(c.first), 64).result, 0u);
            int flags = c.between_flags;
            ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &flags), 0);
            EXPECT_EQ(d.convert(hex(c.between), c.between_room).result, 0u);
            flags = ILLEGAL_TO_HEX;
            ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &flags), 0);
            const icvtest::Outcome o = d.convert(hex(c.last), 256);
            EXPECT_EQ(o.result, 0u) << o;
            out[k] = o.out;
        }
        EXPECT_EQ(icvtest::dump(out[0]), icvtest::dump(out[1]));
        EXPECT_EQ(icvtest::dump(out[1]), icvtest::dump(icvtest::ucs2le(c.hex_text)));
    }
}

// Every KS X 1001 pair, through both paths.
TEST_F(RunKernels, EveryPairAgrees)
{
    Bytes in = "\x1b$)C\x0e";
    for (unsigned r = 0x21; r <= 0x7E; ++r)
        for (unsigned c = 0x21; c <= 0x7E; ++c) {
            in += static_cast<char>(r);
            in += static_cast<char>(c);
        }
    for (const ForwardPair &p : forward_pairs())
        for (int flags : {0, ILLEGAL_DROP})
            EXPECT_EQ(transcript(*p.kernel, flags, in, 1 << 16, in.size()),
                      transcript(*p.plain, flags, in, 1 << 16, in.size()))
                << p.target;
    // And back: every UCS-2 value.
    Bytes all;
    for (uint32_t v = 1; v <= 0xFFFF; ++v) {
        all += static_cast<char>(v & 0xFF);
        all += static_cast<char>(v >> 8);
    }
    EXPECT_EQ(transcript(*rev(), ILLEGAL_DROP, all, 1 << 18, all.size()),
              transcript(*rev_plain(), ILLEGAL_DROP, all, 1 << 18, all.size()));
}


// Mail text that changes mode every few bytes goes through the kernel a
// block at a time once enough input and room are left. Things that end a
// block's work are put at offsets around the block edges (a step reads 16
// bytes, a designator 4), and rooms and splits sit around the input and
// room that the block loop needs.
TEST_F(RunKernels, ForwardAgreesOnTextThatChangesModeOften)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        // Words of one to eight syllables and of ASCII, as in Korean mail.
        Bytes text = "\x1b$)C";
        uint32_t seed = 12345;
        auto next = [&seed](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) % n;
        };
        while (text.size() < 1400) {
            if (next(10) < 7) {
                text += '\x0e';
                for (uint32_t k = 0, n = 1 + next(8); k < n; ++k) {
                    text += static_cast<char>(0x30 + next(0x18));
                    text += static_cast<char>(0x21 + next(94));
                }
                text += '\x0f';
            } else {
                for (uint32_t k = 0, n = 1 + next(8); k < n; ++k)
                    text += static_cast<char>('a' + next(26));
            }
            text += next(9) == 0 ? '\n' : ' ';
        }
        const char *const intruders[] = {
            "80",                 // a byte above 0x7F
            "00",                 // NUL
            "22 68",              // a pair without a character (in double-byte mode)
            "0E 30 0F",           // a pair cut by SI
            "0E 0A 0F",           // a newline in double-byte mode
            "1B 24 29 43",        // a designator
            "1B 24 29",           // a designator broken off
            "0E 0F 0E 0F",        // shifts in a row
            "49 4C 2D 2D 38 30",  // hex text
        };
        std::vector<Bytes> inputs = {text};
        // Each where it falls, and inside a double-byte word.
        for (const char *intruder : intruders)
            for (size_t at : {250u, 255u, 256u, 257u, 512u}) {
                inputs.push_back(text.substr(0, at) + hex(intruder) + text.substr(at));
                inputs.push_back(text.substr(0, at) + hex("0E 30 21") + hex(intruder) + hex("30 22 30 23 0F") +
                                 text.substr(at));
            }
        const int flag_sets[] = {0, ILLEGAL_DROP | NONID_DROP, ILLEGAL_FROM_HEX};
        // A block takes up to 256 bytes when 276 are left, less down to 48,
        // and needs room for twice its bytes and 38 more.
        const size_t rooms[] = {6, 133, 134, 549, 550, 551, 1 << 14};
        const size_t chunks[] = {47, 48, 49, 275, 276, 277, 777, 1 << 14};
        for (const Bytes &in : inputs)
            for (int flags : flag_sets)
                for (size_t room : rooms)
                    for (size_t chunk : chunks)
                        ASSERT_EQ(transcript(*p.kernel, flags, in, room, chunk),
                                  transcript(*p.plain, flags, in, room, chunk))
                            << "input " << icvtest::dump(in.substr(0, 40)) << "... size " << in.size() << " flags "
                            << flags << " room " << room << " chunk " << chunk;
    }
}

// Mail text over a few 64-byte blocks: words of Hangul between SO and SI
// and ASCII words, as the encoders write it.
Bytes mail_text(size_t size, uint32_t seed)
{
    Bytes text = "\x1b$)C";
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    while (text.size() < size) {
        if (next(10) < 6) {
            text += '\x0e';
            for (uint32_t k = 0, n = 1 + next(6); k < n; ++k) {
                text += static_cast<char>(0x30 + next(0x18));
                text += static_cast<char>(0x21 + next(94));
            }
            text += '\x0f';
        } else {
            for (uint32_t k = 0, n = 1 + next(7); k < n; ++k)
                text += static_cast<char>('a' + next(26));
        }
        text += next(11) == 0 ? '\n' : ' ';
    }
    return text;
}

// Something at every offset of the first blocks, each input converted in
// one call with room for all, with room ending inside a block, and in
// pieces that end inside a block.
void expect_same_at_every_offset(const icvhost::Module &kernel, const icvhost::Module &plain, const Bytes &base,
                                 const Bytes &what, size_t from, size_t to, std::initializer_list<int> flag_sets = {0})
{
    for (size_t at = from; at < to; ++at) {
        const Bytes in = base.substr(0, at) + what + base.substr(at);
        // Rooms ending inside a block, among them just past what a whole
        // block of units takes (128 bytes), where writing scratch units
        // past the kept ones would first leave the room, and around the
        // room that whole blocks need (192 bytes).
        for (int flags : flag_sets)
            for (size_t room : {9u, 129u, 131u, 150u, 191u, 192u, 193u, 1u << 14})
                for (size_t chunk : {in.size(), size_t{65}, size_t{100}}) {
                    const std::string want = transcript(plain, flags, in, room, chunk);
                    const std::string got = transcript(kernel, flags, in, room, chunk);
                    ASSERT_EQ(got, want) << "inserted " << icvtest::dump(what) << " at " << at << " flags " << flags
                                         << " room " << room << " chunk " << chunk;
                }
    }
}

// A shift byte or a byte that ends the run at every offset of a block (the
// text puts both modes at each), and pairs cut by the block's edge at both
// parities.
TEST_F(RunKernels, ForwardAgreesWithSomethingAtEveryOffsetOfABlock)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const Bytes base = mail_text(300, 99);
        for (const char *what : {"0E", "0F", "80", "00", "1B 28 42", "7F", "0A", "B0 A1", "22 68", "1B 24 29 43"}) {
            SCOPED_TRACE(what);
            expect_same_at_every_offset(*p.kernel, *p.plain, base, hex(what), 4, 4 + 2 * 64 + 2);
        }
        // A long double-byte run that starts at every offset, so that pairs
        // straddle each block edge at both parities.
        Bytes pairs = "\x0e";
        for (int k = 0; k < 90; ++k) {
            pairs += static_cast<char>(0x30 + k % 0x18);
            pairs += static_cast<char>(0x21 + k % 94);
        }
        pairs += "\x0f";
        expect_same_at_every_offset(*p.kernel, *p.plain, Bytes("\x1b$)C") + std::string(140, 'a'), pairs, 4, 4 + 130);
    }
}

// Lines of every length up to two blocks and a bit, as one call and as the
// string entry, with a designator, a shift or a byte that ends the run at
// every offset of the last 66 bytes: the blocks near the end of the input
// (several of them in a call that meets designators) read one copy of its
// last bytes, never the bytes past it.
TEST_F(RunKernels, ForwardAgreesOnShortLinesWhereverTheLastBlockBegins)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const Bytes base = "Subject: " + mail_text(160, 5);
        for (const char *what : {"1B 24 29 43", "0E", "0F", "80"}) {
            const Bytes w = hex(what);
            for (size_t n = 0; n <= 2 * 64 + 4; ++n) {
                const Bytes line = base.substr(0, n);
                for (size_t at = n > 66 ? n - 66 : 0; at <= n; ++at) {
                    const Bytes in = line.substr(0, at) + w + line.substr(at);
                    for (size_t room : {size_t{1} << 14, size_t{40}}) {
                        ASSERT_EQ(transcript(*p.kernel, 0, in, room, in.size()),
                                  transcript(*p.plain, 0, in, room, in.size()))
                            << "inserted " << what << " at " << at << " of " << n << " room " << room;
                        const icvtest::Outcome got = fenced_iconvstr(*p.kernel, in, room, 0);
                        const icvtest::Outcome want = fenced_iconvstr(*p.plain, in, room, 0);
                        ASSERT_EQ(got.result, want.result) << icvtest::dump(in);
                        ASSERT_EQ(got.err, want.err) << icvtest::dump(in);
                        ASSERT_EQ(got.consumed, want.consumed) << icvtest::dump(in);
                        ASSERT_EQ(got.out, want.out) << icvtest::dump(in);
                        ASSERT_TRUE(got.outside_intact) << icvtest::dump(in);
                    }
                }
            }
        }
    }
}

// Designators read inside a block with the shift bytes around them: where
// a read begins in either mode, between shift bytes, as a pair's second
// byte, cut by the end of the input, and an ESC that begins something
// else. Each alone with every flag (hex text keeps them out of runs), then
// at the start of a line, after a header's name and across the first
// block's edge, ending the input or followed by more text.
TEST_F(RunKernels, ForwardReadsDesignatorsInsideABlockAsThePerCharacterPathDoes)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const char *const cases[] = {
            "1B 24 29 43 41 42",                    // in single-byte mode: no change
            "1B 24 29 43 1B 24 29 43 0E 30 21 0F",  // two in a row, then a word
            "0E 30 21 1B 24 29 43 41 42",           // where a pair would begin: single-byte mode
            "0E 30 21 1B 24 29 43 30 21 0F 41",     // what follows it is ASCII
            "0E 0E 30 21 1B 24 29 43 0E 30 22 0F",  // the shift on record stays SO
            "0E 0F 0F 30 1B 24 29 43 0F 41",        // ... and SI
            "0E 30 1B 24 29 43 41",                 // as a pair's second byte: fails at the first
            "0E 1B 24 29 43 0F 41",                 // between shift bytes
            "0F 1B 24 29 43 0E 30 21 0F",           //
            "41 0E 0F 1B 24 29 43 0E",              // the input ends in controls
            "41 0E 30 21 1B 24 29 43",              // ... in the designator
            "41 1B",                                // cut by the end of the input
            "41 1B 24",                             //
            "41 1B 24 29",                          //
            "0E 30 21 1B 24 29",                    // ... in double-byte mode
            "41 1B 24 29 44 42",                    // ESC and something else
            "41 1B 24 28 43 42",                    //
            "41 1B 28 42 43",                       //
            "41 1B 1B 24 29 43 42",                 //
            "41 1B 24 29 0E 30 21",                 //
            "0E 30 21 1B 28 42 0F",                 //
        };
        for (const char *c : cases) {
            SCOPED_TRACE(c);
            expect_same(*p.kernel, *p.plain, hex(c));
        }
        const Bytes prefixes[] = {Bytes(), Bytes("Subject: "), Bytes("Subject: ") + std::string(52, 'x')};
        const Bytes suffixes[] = {Bytes(), Bytes(" 10:30, ") + hex("0E 48 38 0F") + std::string(60, 'y')};
        for (const char *c : cases)
            for (const Bytes &prefix : prefixes)
                for (const Bytes &suffix : suffixes) {
                    const Bytes in = prefix + hex(c) + suffix;
                    for (int flags : {0, ILLEGAL_TO_HEX | NONID_TO_HEX})
                        for (size_t room : {size_t{9}, size_t{40}, size_t{1} << 14})
                            for (size_t chunk : {size_t{7}, size_t{65}, in.size()})
                                ASSERT_EQ(transcript(*p.kernel, flags, in, room, chunk),
                                          transcript(*p.plain, flags, in, room, chunk))
                                    << c << " after " << prefix.size() << " bytes, " << suffix.size()
                                    << " after it; flags " << flags << " room " << room << " chunk " << chunk;
                    const icvtest::Outcome got = fenced_iconvstr(*p.kernel, in, 1 << 12, 0);
                    const icvtest::Outcome want = fenced_iconvstr(*p.plain, in, 1 << 12, 0);
                    EXPECT_EQ(got.result, want.result) << icvtest::dump(in);
                    EXPECT_EQ(got.err, want.err) << icvtest::dump(in);
                    EXPECT_EQ(got.consumed, want.consumed) << icvtest::dump(in);
                    EXPECT_EQ(got.out, want.out) << icvtest::dump(in);
                    EXPECT_TRUE(got.outside_intact) << icvtest::dump(in);
                }
    }
}

// The same text as UCS-2LE, as the encoders read it.
Bytes mail_text_ucs2(const icvhost::Module &plain_forward, size_t size, uint32_t seed)
{
    icvtest::Descriptor d(plain_forward, ILLEGAL_DROP);
    EXPECT_TRUE(d.ok());
    return d.convert(mail_text(size, seed), 1 << 16).out;
}

// Into ISO-2022-KR, something at every unit offset of the first blocks (a
// block takes 64 units while the room holds 256 bytes), each input in one
// call and in pieces that end inside a block and inside a unit, with room
// ending around and inside a block.
void expect_same_at_every_unit_offset(const icvhost::Module &kernel, const icvhost::Module &plain, const Bytes &base,
                                      const Bytes &what, size_t units)
{
    for (size_t at = 0; at < 2 * units; at += 2) {
        const Bytes in = base.substr(0, at) + what + base.substr(at);
        for (size_t room : {9u, 255u, 256u, 257u, 300u, 1u << 14})
            for (size_t chunk : {in.size(), size_t{129}, size_t{200}}) {
                const std::string want = transcript(plain, 0, in, room, chunk);
                const std::string got = transcript(kernel, 0, in, room, chunk);
                ASSERT_EQ(got, want) << "inserted " << icvtest::dump(what) << " at " << at << " room " << room
                                     << " chunk " << chunk;
            }
    }
}

// A mode switch or a unit that ends the block's work at every offset of a
// block: the text switches mode every few units, and what is put in is
// ASCII, a syllable, a control the encoder writes raw, or a unit the
// per-character path must see (NUL, byte-order marks, a surrogate, private
// use with and without a code, a character without one).
TEST_F(RunKernels, ReverseAgreesWithSomethingAtEveryOffsetOfABlock)
{
    const Bytes base = mail_text_ucs2(*fwd_plain(), 400, 31);
    ASSERT_GT(base.size(), 2u * 200);
    const char *const units[] = {"41 00", "00 AC", "0E 00", "1B 00", "0A 00", "00 00", "FF FE",
                                 "FE FF", "00 D8", "59 F7", "00 F7", "00 0E", "A1 00", "20 00 00 AC 20 00"};
    for (const char *what : units) {
        SCOPED_TRACE(what);
        expect_same_at_every_unit_offset(*rev(), *rev_plain(), base, hex(what), 2 * 64 + 2);
    }
}

// Short lines into ISO-2022-KR, shorter than a block after the designator
// (the last units then go through a padded copy of a block): a unit that
// switches the mode or ends the run at every offset of the last 40, an odd
// byte at the end, in one call and through the string entry, from fenced
// inputs, with room for a block and with less.
TEST_F(RunKernels, ReverseAgreesOnShortLinesWhereverTheirLastUnitsBegin)
{
    const Bytes base = icvtest::ucs2le("Subject: ") + mail_text_ucs2(*fwd_plain(), 400, 7);
    ASSERT_GE(base.size(), 2u * 80);
    for (const char *what : {"00 AC", "41 00", "00 00", "A1 00", "00 F7", "FF FE", "41"}) {
        const Bytes w = hex(what);
        for (size_t n = 0; n <= 80; ++n) {
            const Bytes line = base.substr(0, 2 * n);
            for (size_t at = n > 40 ? n - 40 : 0; at <= n; ++at) {
                const Bytes in = line.substr(0, 2 * at) + w + line.substr(2 * at);
                for (size_t room : {size_t{1} << 14, size_t{256}, size_t{255}, size_t{40}}) {
                    ASSERT_EQ(transcript(*rev(), 0, in, room, in.size()),
                              transcript(*rev_plain(), 0, in, room, in.size()))
                        << "inserted " << what << " at " << at << " of " << n << " room " << room;
                    const icvtest::Outcome got = fenced_iconvstr(*rev(), in, room, 0);
                    const icvtest::Outcome want = fenced_iconvstr(*rev_plain(), in, room, 0);
                    ASSERT_EQ(got.result, want.result) << icvtest::dump(in);
                    ASSERT_EQ(got.err, want.err) << icvtest::dump(in);
                    ASSERT_EQ(got.consumed, want.consumed) << icvtest::dump(in);
                    ASSERT_EQ(got.out, want.out) << icvtest::dump(in);
                    ASSERT_TRUE(got.outside_intact) << icvtest::dump(in);
                }
            }
        }
    }
}

// The first double-byte character (with the designator) at every offset of
// a block of ASCII, and a long run of syllables starting at every offset.
TEST_F(RunKernels, ReverseWritesTheDesignatorAndLongRunsAtEveryOffset)
{
    Bytes ascii;
    for (int k = 0; k < 300; ++k)
        ascii += icvtest::ucs2le(std::string(1, static_cast<char>('a' + k % 26)));
    expect_same_at_every_unit_offset(*rev(), *rev_plain(), ascii, hex("00 AC"), 2 * 64 + 2);
    // Syllables that all have codes, longer than two blocks.
    Bytes pairs = "\x1b$)C\x0e";
    for (int k = 0; k < 150; ++k) {
        pairs += static_cast<char>(0x30 + k / 94);
        pairs += static_cast<char>(0x21 + k % 94);
    }
    icvtest::Descriptor d(*fwd_plain(), 0);
    ASSERT_TRUE(d.ok());
    const Bytes syllables = d.convert(pairs, 1 << 12).out;
    ASSERT_EQ(syllables.size(), 300u);
    expect_same_at_every_unit_offset(*rev(), *rev_plain(), ascii, syllables, 64 + 2);
    // And the same run with one unit that has no code inside it.
    expect_same_at_every_unit_offset(*rev(), *rev_plain(), ascii,
                                     syllables.substr(0, 200) + hex("00 0E") + syllables.substr(200), 64 + 2);
}

// A block of shift bytes and pairs taken whole, at the block's edge, then
// what ends the run or the input: the record of the last read (seen when
// the input ends after shift bytes) comes from that block, whether it ends
// with shift bytes or with a pair cut by its edge.
TEST_F(RunKernels, ForwardSettlesTheLastWholeBlockAtItsEdge)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        // The kernel's blocks begin after the designator and SO: a block of
        // 31 pairs and SI, its last byte the first of the tail.
        Bytes ends_in_shifts = "\x1b$)C\x0e";
        for (int k = 0; k < 31; ++k)
            ends_in_shifts += "\x30\x21";
        ends_in_shifts += "\x0f";
        // A block of 29 pairs, SI, a letter, SO, a pair and the first byte of
        // one whose second is the tail's first.
        Bytes ends_in_pair = "\x1b$)C\x0e";
        for (int k = 0; k < 29; ++k)
            ends_in_pair += "\x30\x22";
        ends_in_pair += "\x0f";
        ends_in_pair += 'a';
        ends_in_pair += "\x0e\x30\x23\x30";
        const struct {
            const Bytes &block;
            const char *tail;
        } cases[] = {
            {ends_in_shifts, "0F 0F"},        {ends_in_shifts, "0E 0F 0E"},    {ends_in_shifts, "0F 0F 0F 0F"},
            {ends_in_shifts, "0F 0F 80"},     {ends_in_shifts, "0E 0F 0F 80"}, {ends_in_shifts, "0E 0F 0E 80"},
            {ends_in_shifts, "0F 41 80"},     {ends_in_shifts, "0E 22 68"},    {ends_in_shifts, "0F 1B 24 29 43 0E 80"},
            {ends_in_pair, "22 0F 0F 80"},    {ends_in_pair, "22 0F 0E 80"},   {ends_in_pair, "22 30 23 0F 80"},
            {ends_in_pair, "22 0F 41 42 43"}, {ends_in_pair, "0F 80"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.tail);
            expect_same(*p.kernel, *p.plain, c.block + hex(c.tail));
        }
    }
}

// Mail text cut at every length over the first blocks, in one call with
// room for all: the input ends at every offset of a block, inside a pair
// and just after a pair whose first byte is a block's last.
TEST_F(RunKernels, ForwardAgreesOnMailTextCutAtEveryLength)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        for (uint32_t seed : {3u, 4u, 5u}) {
            const Bytes text = mail_text(330, seed);
            for (size_t len = 60; len <= 330; ++len) {
                const Bytes in = text.substr(0, len);
                ASSERT_EQ(transcript(*p.kernel, 0, in, 1 << 12, in.size()),
                          transcript(*p.plain, 0, in, 1 << 12, in.size()))
                    << "seed " << seed << " length " << len;
            }
        }
    }
}

// Every flag on its own, on mail text with intruders: the flags that keep
// the kernels off (hex text both ways) and those that do not.
TEST_F(RunKernels, EveryFlagAgreesOnMailText)
{
    Bytes fwd_in = mail_text(700, 7);
    fwd_in.insert(200, hex("0E 30 21 22 68 0F 80 49 4C 2D 2D 34 31"));
    fwd_in.insert(450, hex("00 0E 30 0A 0F"));
    Bytes rev_in;
    {
        icvtest::Descriptor d(*fwd_plain(), ILLEGAL_DROP);
        ASSERT_TRUE(d.ok());
        rev_in = d.convert(mail_text(700, 8), 1 << 16).out;
    }
    rev_in.insert(300, hex("00 D8 59 F7 00 00 FF FE 49 00 4C 00 2D 00 2D 00 30 00 45 00"));
    for (int flag : {NUL_SKIP, BAD_TO_REPLACEMENT, ILLEGAL_DROP, ILLEGAL_TO_HEX, ILLEGAL_FROM_HEX, NONID_DROP,
                     NONID_TO_HEX, NONID_FROM_HEX, NONID_TRANSLIT})
        for (size_t room : {7u, 200u, 1u << 14})
            for (size_t chunk : {size_t{70}, size_t{1} << 14}) {
                for (const ForwardPair &p : forward_pairs())
                    ASSERT_EQ(transcript(*p.kernel, flag, fwd_in, room, chunk),
                              transcript(*p.plain, flag, fwd_in, room, chunk))
                        << "forward into " << p.target << ", flag " << flag << " room " << room << " chunk " << chunk;
                ASSERT_EQ(transcript(*rev(), flag, rev_in, room, chunk),
                          transcript(*rev_plain(), flag, rev_in, room, chunk))
                    << "reverse, flag " << flag << " room " << room << " chunk " << chunk;
            }
}

// The string entry stops at a NUL that the ASCII loop would otherwise take,
// or skips it with NUL_SKIP.
TEST_F(RunKernels, StringEntryStopsAtOrSkipsANulInsideARun)
{
    const Bytes in("ABCDEFGHIJ\0KLMNOPQRSTUVWXYZ", 27);
    for (const icvhost::Module *m : {fwd().get(), fwd_plain().get()}) {
        const icvtest::Outcome stop = fenced_iconvstr(*m, in, 256, 0);
        EXPECT_EQ(stop.result, 0u) << stop;
        EXPECT_EQ(stop.consumed, 10u) << stop;
        EXPECT_EQ(stop.out, icvtest::ucs2le("ABCDEFGHIJ")) << stop;
        const icvtest::Outcome skip = fenced_iconvstr(*m, in, 256, NUL_SKIP);
        EXPECT_EQ(skip.result, 0u) << skip;
        EXPECT_EQ(skip.consumed, in.size()) << skip;
        EXPECT_EQ(skip.out, icvtest::ucs2le("ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << skip;
    }
}

// The same where bad bytes around the NUL have the run's lane take it, in
// the same word of eight bytes, under the policies that the lane takes.
TEST_F(RunKernels, StringEntryStopsAtOrSkipsANulAmongBadBytes)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const Bytes in("ab\x80\xc7\0de\xa1"
                       "fghijklmnop",
                       19);
        for (int policy : {ILLEGAL_DROP, BAD_TO_REPLACEMENT})
            for (int nul : {0, NUL_SKIP}) {
                const icvtest::Outcome want = fenced_iconvstr(*p.plain, in, 256, policy | nul);
                const icvtest::Outcome got = fenced_iconvstr(*p.kernel, in, 256, policy | nul);
                EXPECT_EQ(got.consumed, want.consumed) << got;
                EXPECT_EQ(icvtest::dump(got.out), icvtest::dump(want.out)) << "flags " << (policy | nul);
                // The string entry takes replacement among its flags, not
                // dropping, which fails at the first bad byte.
                EXPECT_EQ(want.consumed, policy == ILLEGAL_DROP ? 2u : nul != 0 ? in.size() : 4u) << want;
            }
    }
}

// The room check where a block gives the most units per byte: ASCII with
// shifts, 260 characters fit in 520 bytes and the next does not.
TEST_F(RunKernels, RoomEndsWhereTheBlockLoopWouldOverrun)
{
    const Bytes in = std::string(250, 'a') + "\x0e\x0f" + std::string(200, 'a');
    for (const icvhost::Module *m : {fwd().get(), fwd_plain().get()}) {
        icvtest::Descriptor d(*m, 0);
        ASSERT_TRUE(d.ok());
        const icvtest::Outcome o = fenced_call(*m, d.cd(), in, 520);
        EXPECT_EQ(o.result, icvtest::kFail) << o;
        EXPECT_EQ(o.err, E2BIG) << o;
        EXPECT_EQ(o.consumed, 262u) << o;
        EXPECT_EQ(o.out.size(), 520u) << o;
        EXPECT_TRUE(o.outside_intact) << o;
    }
}

// Bytes above 0x7F in double-byte mode, inside a block of 48 bytes or more:
// the error is at the first of them.
TEST_F(RunKernels, HighBytesInDoubleByteModeFailAtTheirFirstByte)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const Bytes in = hex("1B 24 29 43 0E B0 A1 B0 A1 B0 A1 B0 A1 0F") + std::string(60, 'x');
        for (const icvhost::Module *m : {p.kernel, p.plain}) {
            icvtest::Descriptor d(*m, 0);
            ASSERT_TRUE(d.ok());
            const icvtest::Outcome o = fenced_call(*m, d.cd(), in, 1024);
            EXPECT_EQ(o.result, icvtest::kFail) << o;
            EXPECT_EQ(o.err, EILSEQ) << o;
            EXPECT_EQ(o.consumed, 5u) << o;
            EXPECT_TRUE(o.out.empty()) << o;
        }
    }
}

// Hex text held at the end of a call that restores it goes out as it
// stands in the next call once the flags no longer restore it, before that
// call's characters, which a kernel would otherwise take first.
TEST_F(RunKernels, HeldHexTextGoesOutBeforeARunWhenTheFlagsChange)
{
    struct Case {
        const icvhost::Module *kernel;
        const icvhost::Module *plain;
        Bytes held;
        Bytes next;
        Bytes want;
    };
    const Case cases[] = {
        {fwd().get(), fwd_plain().get(), "IL-", "abcdefgh", icvtest::ucs2le("IL-abcdefgh")},
        {rev().get(), rev_plain().get(), icvtest::ucs2le("IL-"), icvtest::ucs2le("abcdefgh"), "IL-abcdefgh"},
    };
    for (const Case &c : cases) {
        for (const icvhost::Module *m : {c.kernel, c.plain}) {
            icvtest::Descriptor d(*m, ILLEGAL_FROM_HEX);
            ASSERT_TRUE(d.ok());
            const icvtest::Outcome first = fenced_call(*m, d.cd(), c.held, 256);
            EXPECT_EQ(first.result, 0u) << first;
            EXPECT_TRUE(first.out.empty()) << first;
            int flags = 0;
            ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &flags), 0);
            const icvtest::Outcome second = fenced_call(*m, d.cd(), c.next, 256);
            EXPECT_EQ(second.result, 0u) << second;
            EXPECT_EQ(icvtest::dump(second.out), icvtest::dump(c.want)) << (m == c.kernel ? "kernels" : "plain");
        }
    }
}

// Into ISO-2022-KR, a restored byte leaves the output shift unknown; after
// the flags change, the next double-byte character states SO again.
TEST_F(RunKernels, ReverseStatesSOAgainAfterRestoredBytesWhenTheFlagsChange)
{
    for (const icvhost::Module *m : {rev().get(), rev_plain().get()}) {
        icvtest::Descriptor d(*m, ILLEGAL_FROM_HEX);
        ASSERT_TRUE(d.ok());
        const icvtest::Outcome first = fenced_call(*m, d.cd(), hex("00 AC") + icvtest::ucs2le("IL--41"), 256);
        EXPECT_EQ(first.result, 0u) << first;
        int flags = 0;
        ASSERT_EQ(d.ctl(CTL_SET_FLAGS, &flags), 0);
        const icvtest::Outcome second = fenced_call(*m, d.cd(), hex("01 AC 00 AC"), 256);
        EXPECT_EQ(second.result, 0u) << second;
        // The restored byte, then the two syllables with SO written again.
        EXPECT_EQ(icvtest::dump(first.out + second.out), "1B 24 29 43 0E 30 21 41 0E 30 22 30 21");
        EXPECT_EQ(icvtest::dump(second.out).substr(icvtest::dump(second.out).size() - 14), "0E 30 22 30 21");
    }
}

} // namespace

// A pair cut by a byte that cannot be its second fails at its lead alone;
// that byte is read afresh in double-byte mode (an SI shifts back, so the
// text after it stays ASCII). Each kind of byte after a lead, inside a run
// long enough for the block loops, under each policy, on both paths, in
// one call and split at every byte.
TEST_F(RunKernels, BrokenPairFailsAtItsLeadAndTheNextByteIsReadAfresh)
{
    struct Case {
        const char *name;
        const char *after;  // the bytes after the lead
        bool ascii_after;   // the mode they leave: the tail is read as ASCII
        int bad_reads;      // bad reads they make besides the lead
    };
    const Case cases[] = {
        {"si", "0F", true, 0},
        {"so", "0E", false, 0},
        {"designator", "1B 24 29 43", true, 0},
        {"bad_escape", "1B 28", false, 1},
        {"newline", "0A", false, 1},
        {"nul", "00", false, 1},
        {"space", "20", false, 1},
        {"del", "7F", false, 1},
        {"high_80", "80", false, 1},
        {"high_a1", "A1", false, 1},
        {"high_ff", "FF", false, 1},
    };
    Bytes prefix = "\x0e";
    for (int k = 0; k < 40; ++k)
        prefix += "\x30\x21";  // U+AC00
    const Bytes tail = hex("41 42 0F 43 0A");
    // What the tail gives: "AB" in single-byte mode, or the pair 41 42.
    Bytes pair_4142;
    {
        icvtest::Descriptor d(*fwd_plain(), 0);
        ASSERT_TRUE(d.ok());
        pair_4142 = d.convert(hex("0E 41 42"), 16).out;
        ASSERT_EQ(pair_4142.size(), 2u);
    }
    Bytes units;
    for (int k = 0; k < 40; ++k)
        units += hex("00 AC");
    const Bytes lf_c = icvtest::ucs2le("C\n");
    const Bytes q = icvtest::ucs2le("?");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes in = prefix + "\x30" + hex(c.after) + tail;
        const Bytes rest = (c.ascii_after ? icvtest::ucs2le("AB") : pair_4142) + lf_c;
        Bytes replaced = units;
        for (int k = 0; k <= c.bad_reads; ++k)
            replaced += q;
        const struct {
            int flags;
            Bytes out;
        } policies[] = {{ILLEGAL_DROP, units + rest}, {BAD_TO_REPLACEMENT, replaced + rest}};
        for (const icvhost::Module *m : {fwd().get(), fwd_plain().get()}) {
            // Strict: the call fails at the lead, after the units before it.
            {
                icvtest::Descriptor d(*m, 0);
                ASSERT_TRUE(d.ok());
                const icvtest::Outcome o = fenced_call(*m, d.cd(), in, 1024);
                EXPECT_EQ(o.result, icvtest::kFail) << o;
                EXPECT_EQ(o.err, EILSEQ) << o;
                EXPECT_EQ(o.consumed, prefix.size()) << o;
                EXPECT_EQ(icvtest::dump(o.out), icvtest::dump(units));
            }
            for (const auto &p : policies)
                for (size_t split = 0; split <= in.size(); ++split) {
                    icvtest::Descriptor d(*m, p.flags);
                    ASSERT_TRUE(d.ok());
                    const icvtest::Outcome a = fenced_call(*m, d.cd(), in.substr(0, split), 1024);
                    const Bytes left = in.substr(a.consumed);
                    const icvtest::Outcome b = fenced_call(*m, d.cd(), left, 1024);
                    EXPECT_EQ(b.result, 0u) << "split " << split << " " << b;
                    EXPECT_EQ(b.consumed, left.size()) << "split " << split;
                    EXPECT_EQ(icvtest::dump(a.out + b.out), icvtest::dump(p.out))
                        << "flags " << p.flags << " split " << split;
                }
            // Hex text names the lead alone (the SO went with the first
            // pair's record), then the SI shifts back.
            icvtest::Descriptor d(*m, ILLEGAL_TO_HEX);
            ASSERT_TRUE(d.ok());
            const icvtest::Outcome h = fenced_call(*m, d.cd(), prefix + hex("30 0F 41"), 1024);
            EXPECT_EQ(h.result, 0u) << h;
            EXPECT_EQ(icvtest::dump(h.out), icvtest::dump(units + icvtest::ucs2le("IL--30A")));
        }
    }
    // A lead at the end of the input is cut short, not broken.
    for (const icvhost::Module *m : {fwd().get(), fwd_plain().get()}) {
        icvtest::Descriptor d(*m, ILLEGAL_DROP);
        ASSERT_TRUE(d.ok());
        const icvtest::Outcome o = fenced_call(*m, d.cd(), prefix + "\x30", 1024);
        EXPECT_EQ(o.result, icvtest::kFail) << o;
        EXPECT_EQ(o.err, EINVAL) << o;
        EXPECT_EQ(o.consumed, prefix.size()) << o;
    }
}

// Text that is mostly bad, under the policies that the runs take (drop,
// replacement) and those they leave to the steps: EUC-KR bytes read as
// ISO-2022-KR, bytes above 0x7F, NULs outside string mode, pairs without a
// character, and runs of good characters around the length after which a
// run goes back to its vector loops.
TEST_F(RunKernels, ForwardAgreesOnErrorDenseText)
{
    for (const ForwardPair &p : forward_pairs()) {
        SCOPED_TRACE(p.target);
        const auto repeat = [](const Bytes &unit, size_t n) {
            Bytes b;
            for (size_t k = 0; k < n; ++k)
                b += unit;
            return b;
        };
        const Bytes euc_kr = repeat(hex("C7 D1 B1 B9 20 BE EE 2E 0A B0 A1 41"), 20);
        const Bytes cases[] = {
            euc_kr,
            repeat(hex("80"), 200) + "abc" + repeat(hex("FF"), 9),
            repeat(Bytes(1, '\0'), 150) + "x" + repeat(Bytes(1, '\0'), 70),
            hex("1B 24 29 43 0E") + repeat(hex("22 69"), 100) + hex("30 21 0F 41"),
            hex("0E") + repeat(hex("A1 A1 0A 20 7F 00"), 30) + hex("30 21"),
            repeat(std::string(31, 'a') + "\x80" + std::string(32, 'b') + "\x81" + std::string(33, 'c') + "\x82", 3),
            hex("0E") + repeat(repeat(hex("30 21"), 31) + hex("22 69") + repeat(hex("30 22"), 33) + hex("7F"), 2),
        };
        for (const Bytes &in : cases) {
            SCOPED_TRACE(icvtest::dump(in.substr(0, 24)));
            for (int flags : {ILLEGAL_DROP, BAD_TO_REPLACEMENT, ILLEGAL_DROP | BAD_TO_REPLACEMENT, ILLEGAL_TO_HEX, 0})
                for (size_t room : {0u, 1u, 2u, 3u, 17u, 130u, 1u << 14})
                    for (size_t chunk : {in.size(), size_t{1}, size_t{7}, size_t{65}})
                        ASSERT_EQ(transcript(*p.kernel, flags, in, room, chunk),
                                  transcript(*p.plain, flags, in, room, chunk))
                            << "flags " << flags << " room " << room << " chunk " << chunk;
        }
        // A space or DEL (no pair byte) and a high byte at every offset of a
        // long run of pairs: a kernel that took one as a pair's byte would
        // write a unit for it and go on.
        Bytes pairs = "\x1b$)C\x0e";
        for (int k = 0; k < 100; ++k) {
            pairs += static_cast<char>(0x30 + k % 0x18);
            pairs += static_cast<char>(0x21 + k % 94);
        }
        for (const char *what : {"20", "7F", "B0", "00"}) {
            SCOPED_TRACE(what);
            expect_same_at_every_offset(*p.kernel, *p.plain, pairs, hex(what), 5, 5 + 2 * 64 + 2,
                                        {0, ILLEGAL_DROP, BAD_TO_REPLACEMENT});
        }
    }
}

// A character that ISO-2022-KR lacks, right after double-byte text, goes
// out as SI and "?" (the replacement is ASCII), and its bytes count; at every offset
// of a run of syllables long enough for the block loops.
TEST_F(RunKernels, ReverseWritesSIBeforeTheReplacementAfterDoubleByteText)
{
    for (const icvhost::Module *m : {rev().get(), rev_plain().get()}) {
        icvtest::Descriptor d(*m, 0);
        ASSERT_TRUE(d.ok());
        const icvtest::Outcome o = fenced_call(*m, d.cd(), hex("00 AC 80 00 41 00"), 64);
        EXPECT_EQ(o.result, 2u) << o;  // the source bytes replaced
        EXPECT_EQ(icvtest::dump(o.out), "1B 24 29 43 0E 30 21 0F 3F 41");
    }
    Bytes syllables;
    for (int k = 0; k < 100; ++k) {
        syllables += static_cast<char>(k);
        syllables += '\xac';
    }
    for (size_t at = 0; at < 2 * 70; at += 2) {
        const Bytes in = syllables.substr(0, at) + hex("80 00") + syllables.substr(at);
        for (size_t room : {9u, 300u, 1u << 14})
            ASSERT_EQ(transcript(*rev(), 0, in, room, in.size()), transcript(*rev_plain(), 0, in, room, in.size()))
                << "at " << at << " room " << room;
    }
}

// Into ISO-2022-KR, text full of units that the runs leave to their lane:
// NULs outside string mode and characters without a code, among syllables
// and ASCII, with runs of plain characters around the length after which
// the lane goes back to the runs; under the policies the lane takes (the
// default replacement, dropping) and those it leaves to the steps.
TEST_F(RunKernels, ReverseAgreesOnTextWithoutCodes)
{
    const auto units = [](std::initializer_list<uint16_t> us, size_t times) {
        Bytes b;
        for (size_t k = 0; k < times; ++k)
            for (uint16_t u : us) {
                b += static_cast<char>(u & 0xFF);
                b += static_cast<char>(u >> 8);
            }
        return b;
    };
    Bytes stretch;
    for (size_t n : {31u, 32u, 33u})
        stretch += units({0xAC00}, n) + units({0x00E9}, 1) + units({'a'}, n) + units({0x0000}, 1);
    const Bytes cases[] = {
        units({0x0000}, 150),
        units({0x00E9}, 120) + units({0xAC00, 0x00E9, 'a'}, 40),
        units({0xAC00, 0x0000, 0xF759, 0x0041, 0x00E9, 0xFEFF, 0xD800, 0xAC01}, 20),
        stretch,
    };
    for (const Bytes &in : cases) {
        SCOPED_TRACE(icvtest::dump(in.substr(0, 24)));
        for (int flags : {0, NONID_DROP, NONID_DROP | ILLEGAL_DROP, BAD_TO_REPLACEMENT, NONID_TO_HEX})
            for (size_t room : {0u, 1u, 2u, 5u, 17u, 300u, 1u << 14})
                for (size_t chunk : {in.size(), size_t{1}, size_t{7}, size_t{66}})
                    ASSERT_EQ(transcript(*rev(), flags, in, room, chunk),
                              transcript(*rev_plain(), flags, in, room, chunk))
                        << "flags " << flags << " room " << room << " chunk " << chunk;
    }
}

// Into UTF-8, words of characters of one, two and three bytes (ASCII,
// Greek and Cyrillic, Hangul), so that every mix of lengths meets each
// vector of units, with every room from none to more than the whole in one
// call, and with the bad bytes that the runs' lanes replace: the kernel
// asks for no more units than the room takes and writes each as the
// per-character path does.
TEST_F(RunKernels, IntoUtf8EveryMixOfLengthsAndEveryRoom)
{
    Bytes text = "\x1b$)C";
    uint32_t seed = 777;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    while (text.size() < 400) {
        const uint32_t kind = next(4);
        if (kind == 0) {
            for (uint32_t k = 0, n = 1 + next(12); k < n; ++k)
                text += static_cast<char>('a' + next(26));
        } else {
            text += '\x0e';
            for (uint32_t k = 0, n = 1 + next(20); k < n; ++k) {
                // Hangul, Greek, Cyrillic.
                const char rows[] = {0x30, 0x25, 0x2C};
                const uint32_t r = kind == 1 ? 0 : next(3);
                text += rows[r];
                text += static_cast<char>(r == 0 ? 0x21 + next(94) : 0x41 + next(24) - (r == 2 ? 0x20 : 0));
            }
            text += '\x0f';
        }
        if (next(5) == 0)
            text += next(2) == 0 ? "\x80" : "\xc7\xd1";
        text += ' ';
    }
    size_t full = 0;
    {
        icvtest::Descriptor d(*fwd8_plain(), ILLEGAL_DROP);
        ASSERT_TRUE(d.ok());
        full = d.convert(text, 1 << 14).out.size();
    }
    ASSERT_GT(full, text.size());
    for (int flags : {0, ILLEGAL_DROP, BAD_TO_REPLACEMENT})
        for (size_t room = 0; room <= full + 70; ++room)
            ASSERT_EQ(transcript(*fwd8(), flags, text, room, text.size()),
                      transcript(*fwd8_plain(), flags, text, room, text.size()))
                << "flags " << flags << " room " << room;
}

// Into UTF-8 the kernel converts 8192 bytes at a time: input of several
// such batches, with a designator, shift bytes, a pair or a bad byte at
// every offset around their edges, in one call with room for all and with
// the room just short of what a batch may need.
TEST_F(RunKernels, IntoUtf8BatchesEndWhereverTheyFall)
{
    const Bytes base = mail_text(17000, 41);
    for (const char *what : {"1B 24 29 43", "0E 0F 0E 0F", "0E 30 21 0F", "80", "0F 1B 24 29 43 0E"}) {
        SCOPED_TRACE(what);
        for (size_t edge : {size_t{8192}, size_t{16384}})
            for (size_t at = edge - 6; at <= edge + 2; ++at) {
                const Bytes in = base.substr(0, at) + hex(what) + base.substr(at);
                for (int flags : {0, ILLEGAL_DROP})
                    for (size_t room : {size_t{1} << 16, size_t{3 * 8192 - 1}, size_t{3 * 8192}})
                        ASSERT_EQ(transcript(*fwd8(), flags, in, room, in.size()),
                                  transcript(*fwd8_plain(), flags, in, room, in.size()))
                            << "at " << at << " flags " << flags << " room " << room;
            }
    }
}
// ---- UTF-8 into ISO-2022-KR ------------------------------------------------

namespace {

// UTF-8 of any value, as the encoder of the forms writes it: overlong and
// surrogate forms too, for damaged text.
Bytes utf8_form(uint32_t v, size_t len)
{
    Bytes b;
    if (len == 1) {
        b += static_cast<char>(v);
    } else if (len == 2) {
        b += static_cast<char>(0xC0 | (v >> 6));
        b += static_cast<char>(0x80 | (v & 0x3F));
    } else if (len == 3) {
        b += static_cast<char>(0xE0 | (v >> 12));
        b += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        b += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        b += static_cast<char>(0xF0 | (v >> 18));
        b += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        b += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        b += static_cast<char>(0x80 | (v & 0x3F));
    }
    return b;
}

Bytes utf8_of(uint32_t v)
{
    return utf8_form(v, v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4);
}

// Mail text as UTF-8: the ISO-2022-KR mail text through the per-character
// path of UTF-8 out of ISO-2022-KR, by way of UCS-2LE.
Bytes mail_text_utf8(const icvhost::Module &plain_forward, size_t size, uint32_t seed)
{
    const Bytes units = mail_text_ucs2(plain_forward, size, seed);
    Bytes out;
    for (size_t k = 0; k + 1 < units.size(); k += 2)
        out += utf8_of(static_cast<unsigned char>(units[k]) | static_cast<unsigned char>(units[k + 1]) << 8);
    return out;
}

// Bad and special UTF-8, and the characters a run leaves to the
// per-character path: what the tests below put into text.
const char *const kUtf8Intruders[] = {
    "C0 80",       "C1 BF",       "E0 80 AF", "E0 9F BF",    "F0 80 80 AF", "ED A0 80", "ED BF BF",
    "F4 90 80 80", "F5 80 80 80", "F8",       "FE",          "FF",          "80",       "BF BF",
    "C2",          "E1 80",       "F0 9F 98", "F0 9F 98 80", "EF BB BF",    "EF BF BE", "EF BF BF",
    "00",          "C2 A1",       "E0 B8 80", "EF 9D 99",    "EF 9C 80",    "0E",       "1B",
};

} // namespace

TEST_F(RunKernels, FromUtf8AgreesWithThePerCharacterPathAtTheEdgesOfRuns)
{
    const char *const cases[] = {
        "EF BB BF EA B0 80 41 EF BB BF EA B0 81",                      // a signature, then U+FEFF as a character
        "EA B0 80 EA B0 81 41 42 EA B0 82 0E 0F 1B EA B0 83",          // mode switches, raw controls
        "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 EA B0 80", // past one window
        "EA B0 80 C0 80 41 E0 80 AF 42 F0 80 80 AF 43 ED A0 80 44",   // overlongs, a surrogate
        "EA B0 80 F4 90 80 80 F5 41 FF 80 BF 42 F0 9F 98 80 43",       // above U+10FFFF, bad leads, beyond the BMP
        "41 EA B0 80 E0 B8 80 EF 9D 99 EF 9C 80 C2 A1 42",             // no code, private use
        "41 00 42 EA B0 80 00 EA B0 80",                               // NUL in both modes
        "41 EA B0 80 E1 80",                                           // cut at the end
        "49 4C 2D 2D 30 45 EA B0 80 61",                               // hex text into the encoder
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        expect_same(*u8(), *u8_plain(), hex(c));
    }
}

// Each intruder at every byte offset of the first windows and blocks of
// mail text (64 units of the block loop are two or three times as many
// bytes), whole or cut at every byte, under the policies a run takes and
// one it does not.
TEST_F(RunKernels, FromUtf8AgreesWithSomethingAtEveryOffsetOfABlock)
{
    const Bytes base = mail_text_utf8(*fwd_plain(), 500, 41);
    ASSERT_GT(base.size(), 300u);
    for (const char *what : kUtf8Intruders) {
        SCOPED_TRACE(what);
        const Bytes w = hex(what);
        for (size_t at = 0; at < 200; ++at) {
            const Bytes in = base.substr(0, at) + w + base.substr(at);
            for (int flags : {0, ILLEGAL_DROP | NONID_DROP, BAD_TO_REPLACEMENT})
                for (size_t room : {9u, 257u, 1u << 14})
                    for (size_t chunk : {in.size(), size_t{61}})
                        ASSERT_EQ(transcript(*u8(), flags, in, room, chunk),
                                  transcript(*u8_plain(), flags, in, room, chunk))
                            << "at " << at << " flags " << flags << " room " << room << " chunk " << chunk;
        }
    }
}

// Mail text cut at every length (a cut sequence at the end is EINVAL), in
// one call and through the string entry, from fenced inputs.
TEST_F(RunKernels, FromUtf8AgreesOnMailTextCutAtEveryLength)
{
    const Bytes text = mail_text_utf8(*fwd_plain(), 300, 5);
    for (size_t len = 1; len <= text.size(); ++len) {
        const Bytes in = text.substr(0, len);
        for (size_t room : {size_t{1} << 14, size_t{256}, size_t{20}}) {
            ASSERT_EQ(transcript(*u8(), 0, in, room, in.size()), transcript(*u8_plain(), 0, in, room, in.size()))
                << "length " << len << " room " << room;
            const icvtest::Outcome got = fenced_iconvstr(*u8(), in, room, 0);
            const icvtest::Outcome want = fenced_iconvstr(*u8_plain(), in, room, 0);
            ASSERT_EQ(got.result, want.result) << len;
            ASSERT_EQ(got.err, want.err) << len;
            ASSERT_EQ(got.consumed, want.consumed) << len;
            ASSERT_EQ(got.out, want.out) << len;
            ASSERT_TRUE(got.outside_intact) << len;
        }
    }
}

// Random text of sequences good and bad: ASCII words, syllables, other BMP
// characters with and without codes, characters beyond the BMP, overlong
// and surrogate forms, stray and missing continuations.
TEST_F(RunKernels, FromUtf8AgreesOnRandomText)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        uint32_t x = seed;
        auto next = [&x](uint32_t n) {
            x = x * 1103515245u + 12345u;
            return (x >> 16) % n;
        };
        const bool damaged = seed % 2 == 0;
        Bytes in;
        while (in.size() < 600) {
            const uint32_t kind = next(damaged ? 12 : 8);
            if (kind < 3) {
                for (uint32_t k = 0, n = 1 + next(8); k < n; ++k)
                    in += static_cast<char>('a' + next(26));
                in += ' ';
            } else if (kind < 6) {
                for (uint32_t k = 0, n = 1 + next(8); k < n; ++k)
                    in += utf8_of(0xAC00 + next(11172));
            } else if (kind == 6) {
                in += utf8_of(0x80 + next(0xFF80));  // any BMP value, surrogates too
            } else if (kind == 7) {
                in += utf8_of(0x10000 + next(0x100000));
            } else if (kind == 8) {
                const uint32_t v = next(0x800);
                in += utf8_form(v, v < 0x80 ? 2 + next(3) : 3 + next(2));  // overlong
            } else if (kind == 9) {
                in += static_cast<char>(0x80 + next(0x80));  // any high byte alone
            } else if (kind == 10) {
                const Bytes c = utf8_of(0x800 + next(0xF000));
                in += c.substr(0, 1 + next(2));  // a character cut short
            } else {
                in += hex(kUtf8Intruders[next(sizeof kUtf8Intruders / sizeof kUtf8Intruders[0])]);
            }
        }
        for (int flags : {0, ILLEGAL_DROP | NONID_DROP, BAD_TO_REPLACEMENT, ILLEGAL_TO_HEX | NONID_TO_HEX})
            for (size_t room : {7u, 256u, 1u << 14})
                for (size_t chunk : {size_t{13}, size_t{100}, in.size()})
                    ASSERT_EQ(transcript(*u8(), flags, in, room, chunk),
                              transcript(*u8_plain(), flags, in, room, chunk))
                        << "seed " << seed << " flags " << flags << " room " << room << " chunk " << chunk;
    }
}

// Every flag on its own on mail text with intruders, and the string entry
// with NUL inside runs.
TEST_F(RunKernels, FromUtf8EveryFlagAndTheStringEntryAgree)
{
    Bytes in = mail_text_utf8(*fwd_plain(), 700, 9);
    in.insert(300, hex("ED A0 80 EF 9D 99 00 EF BB BF E0 B8 80 F0 9F 98 80 49 4C 2D 2D 30 45 C3 28"));
    in.insert(100, hex("41 00 42"));
    for (int flag : {NUL_SKIP, BAD_TO_REPLACEMENT, ILLEGAL_DROP, ILLEGAL_TO_HEX, ILLEGAL_FROM_HEX, NONID_DROP,
                     NONID_TO_HEX, NONID_FROM_HEX, NONID_TRANSLIT})
        for (size_t room : {7u, 200u, 1u << 14})
            for (size_t chunk : {size_t{70}, size_t{1} << 14}) {
                ASSERT_EQ(transcript(*u8(), flag, in, room, chunk), transcript(*u8_plain(), flag, in, room, chunk))
                    << "flag " << flag << " room " << room << " chunk " << chunk;
            }
    for (int flags : {0, NUL_SKIP, ILLEGAL_DROP | NUL_SKIP, BAD_TO_REPLACEMENT})
        for (size_t room : {size_t{50}, size_t{1} << 14}) {
            const icvtest::Outcome got = fenced_iconvstr(*u8(), in, room, flags);
            const icvtest::Outcome want = fenced_iconvstr(*u8_plain(), in, room, flags);
            EXPECT_EQ(got.result, want.result) << flags;
            EXPECT_EQ(got.err, want.err) << flags;
            EXPECT_EQ(got.consumed, want.consumed) << flags;
            EXPECT_EQ(icvtest::dump(got.out), icvtest::dump(want.out)) << flags;
            EXPECT_TRUE(got.outside_intact);
        }
}

// Only a U+FEFF at the very start is a signature: after a reset it is one
// again, after any character (a bad one too) it is a character.
TEST_F(RunKernels, FromUtf8TakesTheSignatureOnlyAtTheStart)
{
    const Bytes text = hex("EA B0 80 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50");
    const Bytes sig = hex("EF BB BF");
    for (const Bytes &in : {sig + text, sig + sig + text, hex("41") + sig + text, hex("80") + sig + text, text + sig})
        for (int flags : {0, NONID_DROP, ILLEGAL_DROP})
            for (size_t chunk : {size_t{1}, size_t{3}, size_t{4}, in.size()}) {
                std::string t[2];
                for (int k = 0; k < 2; ++k) {
                    const icvhost::Module &m = k == 0 ? *u8() : *u8_plain();
                    t[k] = transcript(m, flags, in, 1 << 10, chunk);
                    // And again on a descriptor reset after a first input.
                    icvtest::Descriptor d(m, flags);
                    ASSERT_TRUE(d.ok());
                    d.convert(text, 1 << 10);
                    d.reset(64);
                    const icvtest::Outcome o = d.convert(in, 1 << 10);
                    t[k] += std::to_string(static_cast<long long>(o.result)) + "/" + std::to_string(o.err) + "/" +
                            std::to_string(o.consumed) + ":" + icvtest::dump(o.out) + " [" + private_states(d.cd()) +
                            "]";
                }
                ASSERT_EQ(t[0], t[1]) << icvtest::dump(in) << " flags " << flags << " chunk " << chunk;
            }
}
