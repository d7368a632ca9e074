/*
 * Runs one fuzz case against a loaded converter module: the input bytes become a plan, the plan is
 * run several times, and the transcripts must agree. module_case takes the flags and modes from
 * two bytes, then the schedule, then the data, which two of the modes rewrite before the ops are
 * cut to its length. The module sits behind ModuleFactory and ModuleEndpoint, so the host loop
 * opens a new descriptor for a run and sees only the Endpoint interface. After the
 * self-comparisons, the output is held against the hex model, the platform's iconv or a trip back
 * through the forward module, as far as the text and the flags seen allow.
 */
#include "module_target.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "generic_iconv/generic_iconv.h"
#include "host/icv_host.h"
#include "hex_model.h"
#include "host_loop.h"
#include "platform_oracle.h"

namespace fuzz {

namespace {

// Setting this bit makes the flags non-zero, so such a case is never opened with the plain open
// call.
constexpr int MEANINGLESS_BIT = 0x10000;

const icvhost::Module &load_module(const std::string &path)
{
    std::string error;
    // Loaded once and kept for the life of the process.
    const icvhost::Module *m = icvhost::Module::load(path, &error);
    FZ_CHECK(m != nullptr, "cannot load " + path + ": " + error);
    return *m;
}

const icvhost::Module &forward_module()
{
    static const icvhost::Module &m = load_module(ICV_MODULE_DIR "/iso2022kr_ucs2le.so");
    return m;
}
const icvhost::Module &reverse_module()
{
    static const icvhost::Module &m = load_module(ICV_MODULE_DIR "/ucs2le_iso2022kr.so");
    return m;
}
// Has the same file name as the ordinary reverse module and differs only in the directory, so a
// mix-up of the two macros would still load.
const icvhost::Module &reverse_translit_module()
{
    static const icvhost::Module &m = load_module(ICV_FUZZTL_MODULE_DIR "/ucs2le_iso2022kr.so");
    return m;
}

// Owns the descriptor from construction to destruction but only refers to the module, which must
// outlive it.
class ModuleEndpoint : public Endpoint {
public:
    ModuleEndpoint(const icvhost::Module &m, Direction dir, int flags, bool plain) : m_(m), dir_(dir)
    {
        // Cleared first so that the failure message cannot show an errno left over from an earlier
        // call.
        errno = 0;
        // The plain call takes no flags, so the flags argument has no effect on this path;
        // module_case sets plain only when the flags are 0.
        cd_ = plain ? m_.icv_open() : m_.icv_open_attr(flags, nullptr);
        // Failure is reported as (void *)-1, as with iconv_open, so a test for null alone would
        // miss it.
        FZ_CHECK(cd_ != reinterpret_cast<void *>(-1) && cd_ != nullptr,
                 "open failed with " + errno_name(errno));
    }
    ~ModuleEndpoint() override { m_.icv_close(cd_); }

    size_t convert(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        return m_.icv_iconv(cd_, in, inleft, out, outleft);
    }
    size_t reset(char **outbuf, size_t *outleft) override
    {
        return m_.icv_iconv(cd_, nullptr, nullptr, outbuf, outleft);
    }
    int ctl(int request, int *arg) override { return m_.icv_iconvctl(cd_, request, arg); }
    // The descriptor is read directly as a conv_state, so the struct in generic_iconv.h must have
    // the layout the module was built with. The other state checks rely on this too.
    int pending_hex() const override { return held_count(static_cast<const conv_state *>(cd_)->hexres_len); }
    size_t source_record() const override { return static_cast<const conv_state *>(cd_)->ilseq_len; }
    void check_state() const override
    {
        const conv_state *st = static_cast<const conv_state *>(cd_);
        check_held("hexres_len", st->hexres_len, 5);
        FZ_CHECK(st->compose_len == 0, "compose_len " + std::to_string(st->compose_len) + " without a table");
        FZ_CHECK(st->ilseq_len <= sizeof st->ilseq_bytes, "ilseq_len " + std::to_string(st->ilseq_len));
    }
    void check_result(size_t ret, size_t consumed) const override
    {
        if (dir_ == Direction::forward) {
            // Every character ISO-2022-KR yields exists in UCS-2.
            FZ_CHECK(ret == 0, "a successful forward call counted " + std::to_string(ret) + " non-identical bytes");
        } else {
            // The count is in input bytes and a UCS-2 unit has two, so it must be even. With 6
            // bytes consumed, 0, 2, 4 and 6 pass, while 3 and 8 fail.
            FZ_CHECK(ret <= consumed && ret % 2 == 0,
                     "a successful call that consumed " + std::to_string(consumed) + " bytes counted " +
                         std::to_string(ret) + " non-identical bytes");
        }
    }

private:
    const icvhost::Module &m_;
    Direction dir_;
    void *cd_ = nullptr;
};

class ModuleFactory : public EndpointFactory {
public:
    ModuleFactory(const icvhost::Module &m, Direction dir) : m_(m), dir_(dir) {}
    std::unique_ptr<Endpoint> open(int flags, bool plain) const override
    {
        return std::make_unique<ModuleEndpoint>(m_, dir_, flags, plain);
    }

private:
    const icvhost::Module &m_;
    Direction dir_;
};

std::string ucs_name(uint16_t u)
{
    // "U+", four hex digits and the terminator take 7 bytes; a 16-bit value never needs more
    // digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "U+%04X", u);
    return buf;
}

// The forward module on a whole text, one call and a flush.
Bytes forward_whole(const Bytes &text)
{
    ModuleFactory f(forward_module(), Direction::forward);
    // The default plan has flags 0 and does not skip on EILSEQ, so illegal input stops the run and
    // the check below sees it.
    Plan p;
    p.data = text;
    Transcript t = run(f, p, expand(p), RunOptions{});
    FZ_CHECK(!t.stopped && t.tail == 0 && !t.illegal,
             "the forward module does not take back the reverse module's output: " + hex(text));
    return t.out;
}

// Converts the encoded text back and compares it unit by unit with the input. A "?" in place of
// another character passes only if the platform has no shared code for that character.
void check_roundtrip(const Bytes &input, const Bytes &encoded)
{
    const Bytes back = forward_whole(encoded);
    std::vector<uint16_t> want;
    // Units are little-endian, so 41 00 is U+0041; the bound keeps k + 1 inside the input.
    for (size_t k = 0; k + 1 < input.size(); k += 2) {
        const uint16_t u = static_cast<uint16_t>(input[k] | input[k + 1] << 8);
        // Byte-order marks are left out wherever they stand, not just at the start.
        if (u != 0xFEFF)
            want.push_back(u);
    }
    // Must come before the loop below, which indexes back by the length of want.
    FZ_CHECK(back.size() == 2 * want.size(), "round trip gave " + std::to_string(back.size() / 2) +
                                                 " characters for " + std::to_string(want.size()) +
                                                 "; encoded: " + hex(encoded));
    for (size_t k = 0; k < want.size(); ++k) {
        const uint16_t got = static_cast<uint16_t>(back[2 * k] | back[2 * k + 1] << 8);
        // A "?" that was in the input itself is accepted here and never reaches the platform test.
        if (got == want[k])
            continue;
        FZ_CHECK(got == '?', "round trip turned " + ucs_name(want[k]) + " (character " + std::to_string(k) +
                                 ") into " + ucs_name(got));
        FZ_CHECK(!platform_encodes_shared(want[k]), ucs_name(want[k]) + " (character " + std::to_string(k) +
                                                        ") was written as '?' although it has a KS X 1001 code");
    }
}

} // namespace

const icvhost::Module &module_for(Direction dir, bool test_translit)
{
    // The forward direction has one module, so test_translit is ignored for it.
    if (dir == Direction::forward)
        return forward_module();
    return test_translit ? reverse_translit_module() : reverse_module();
}

void module_init(Direction dir)
{
    // Loaded for the reverse direction as well, because the round trip decodes with it.
    forward_module();
    if (dir == Direction::reverse) {
        reverse_module();
        reverse_translit_module();
    } else {
        shared_ks_codes();
    }
}

int module_case(Direction dir, const uint8_t *data, size_t size)
{
    Reader r(data, size);
    Plan plan;
    const uint8_t b0 = r.byte();
    const uint8_t b1 = r.byte();
    plan.flags = flags_from_byte(b0) | ((b1 & 1) ? NONID_TRANSLIT : 0) | ((b1 & 2) ? MEANINGLESS_BIT : 0);
    const bool wellformed = b1 & 4;
    plan.skip_on_eilseq = b1 & 8;
    // Needs the flags to be 0, as the plain open would lose them. With b1 = 0x12 the plain bit is
    // set, but so is the meaningless flag, and the open with flags is used.
    plan.plain_open = (b1 & 16) && plan.flags == 0;
    const bool translit_variant = dir == Direction::reverse && (b1 & 32);
    const bool hex_text = b1 & 64;
    read_schedule(r, &plan);
    plan.data = r.rest();

    // Well-formed mode wins when both bits are set.
    if (hex_text && !wellformed) {
        // Text made of the characters of hex escapes and a few others, and
        // of what reads as no character, which must neither break nor
        // complete an escape.
        static const char alphabet[] = "ILN--0123456789abcdefABCDEFGz \0";
        // Drops only the terminator the compiler adds; the written \0 stays, so NUL is one of the
        // 31 letters.
        const size_t letters = sizeof alphabet - 1;
        const Bytes silent = dir == Direction::forward ? Bytes{0x1B, 0x24, 0x29, 0x43} : Bytes{0xFF, 0xFE};
        // Forward has 33 choices and reverse 32. Data byte 31 gives the silent sequence in both;
        // byte 32 gives SI in forward, but wraps round to "I" in reverse.
        const size_t choices = letters + (dir == Direction::forward ? 2 : 1);
        Bytes text;
        for (unsigned char b : plan.data) {
            const size_t k = b % choices;
            if (k == letters) {
                text.insert(text.end(), silent.begin(), silent.end());
            } else if (k > letters) {
                text.push_back(0x0F);
            } else {
                text.push_back(static_cast<unsigned char>(alphabet[k]));
                if (dir == Direction::reverse)
                    text.push_back(0);
            }
        }
        plan.data = text;
    }
    if (wellformed) {
        // The mapping has to precede expand, which cuts the chunks to the length of the data.
        plan.data = dir == Direction::forward ? wellformed_iso2022kr(plan.data) : wellformed_ucs2le(plan.data);
        // A reset in the middle of the text breaks it on purpose: the
        // decoder returns to single-byte mode, and a reset without output
        // buffer drops the encoder's shift state without writing SI. Only
        // the reverse direction keeps its resets, those that write out.
        std::vector<Op> kept;
        // Taken by value, since the argument of a control request may be changed before the op is
        // kept.
        for (Op op : plan.ops) {
            if (op.kind == OpKind::reset_null_outbuf || op.kind == OpKind::reset_null_outptr)
                continue;
            if (op.kind == OpKind::reset_out && dir == Direction::forward)
                continue;
            // Keeps a request from turning restoration on midway. The opening flags may still
            // contain it, in which case the platform comparison below is skipped.
            if (op.kind == OpKind::ctl && dir == Direction::forward)
                op.value &= ~(ILLEGAL_FROM_HEX | NONID_FROM_HEX);
            kept.push_back(op);
        }
        plan.ops = kept;
    }

    const icvhost::Module &m = module_for(dir, translit_variant);
    ModuleFactory factory(m, dir);
    const std::vector<Op> ops = expand(plan);
    // Set before the first run so that it already describes this case when a check inside run
    // fails.
    context() = std::string(dir == Direction::forward ? "forward" : "reverse") +
                (translit_variant ? " (test transliteration)" : "") + ", flags " +
                hexnum(static_cast<unsigned>(plan.flags)) +
                (wellformed ? ", well-formed" : "") + (plan.skip_on_eilseq ? ", skip on EILSEQ" : "") +
                ", ops: " + describe(ops) + "; data: " + hex(plan.data);

    RunOptions fuzz_rooms{plan.rooms};
    RunOptions ample{{4096}};
    const Transcript streamed = run(factory, plan, ops, fuzz_rooms);
    const Transcript roomy = run(factory, plan, ops, ample);
    expect_same(streamed, roomy, "output depends on the output room (fuzz rooms vs 4096 per call)");

    // Compared with the roomy run, not the streamed one, so that only the chunking differs. Chunks
    // of 3 and 5, a reset and a chunk of 2 become 8, the reset and 2.
    const Transcript joined = run(factory, plan, merge_chunks(ops), ample);
    expect_same(roomy, joined, "output depends on how the input was split (chunks vs joined chunks)");

    HexModel model;
    model.unit = dir == Direction::forward ? 1 : 2;
    if (dir == Direction::forward)
        model.no_char = {Bytes{0x1B, 0x24, 0x29, 0x43}, Bytes{0x0F}};
    else
        model.no_char = {Bytes{0xFF, 0xFE}};
    model.plain = [](uint32_t c) { return c < 0x80 && c != 0x0E && c != 0x0F && c != 0x1B; };
    // Forward writes UCS-2LE, so "A" becomes 41 00; reverse writes the single byte 41.
    model.put_char = [dir](Bytes &out, uint32_t c) {
        out.push_back(static_cast<unsigned char>(c));
        if (dir == Direction::forward)
            out.push_back(0);
    };
    // ISO-2022-KR output does not know its shift after a raw byte.
    model.shift_after_raw = dir == Direction::reverse ? 0x0F : -1;
    if (hex_model_applies(model, plan.data)) {
        Transcript expected;
        expected.out = hex_model_output(model, plan, ops);
        // The model supplies only the output. The other compared fields are copied from the real
        // run, so a mismatch in them cannot arise here.
        expected.events = streamed.events;
        expected.tail = streamed.tail;
        expected.call_failed = streamed.call_failed;
        expected.non_identical = streamed.non_identical;
        // Needed on its own, because the copied events would hide an error from the comparison.
        FZ_CHECK(!streamed.illegal, "ASCII text gave an error");
        expect_same(streamed, expected, "output differs from the model of hex restoration on ASCII text");
    }

    // Tests the flags seen during the run, not the opening ones, as control requests can change
    // them between chunks.
    if (wellformed && dir == Direction::forward && !restores_hex(streamed.flags_seen)) {
        FZ_CHECK(!streamed.stopped && !streamed.illegal && streamed.tail == 0,
                 "well-formed text did not convert cleanly");
        // Converts the whole text at once, which is comparable because this mode has removed the
        // resets from the forward schedule.
        const PlatformResult p = platform_convert("UCS-2LE", "ISO-2022-KR", plan.data);
        FZ_CHECK(p.ok, "the platform rejects the generated text with " + errno_name(p.err));
        Transcript platform;
        platform.out = p.out;
        platform.events = streamed.events;
        platform.call_failed = streamed.call_failed;
        platform.non_identical = streamed.non_identical;
        expect_same(streamed, platform, "output differs from the platform's iconv");
    }
    // Any of these flags, even if on for only part of the run, can change the output so that it no
    // longer converts back to the input.
    const int changes_output = NONID_DROP | NONID_TO_HEX | NONID_TRANSLIT | ILLEGAL_FROM_HEX | NONID_FROM_HEX;
    if (wellformed && dir == Direction::reverse && !(streamed.flags_seen & changes_output)) {
        FZ_CHECK(!streamed.stopped && !streamed.illegal && streamed.tail == 0,
                 "well-formed UCS-2LE did not convert cleanly");
        check_roundtrip(plan.data, streamed.out);
    }
    return 0;
}

} // namespace fuzz
