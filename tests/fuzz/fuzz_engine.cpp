// The engine itself, on the fuzzer's own descriptors (fuzz_descriptors.h),
// built with the test transliteration library, driven by the same
// streaming host as the module targets.
//
// Fuzz input layout:
//   byte 0   flags, as for the module targets (module_target.h)
//   byte 1   bit 0 NONID_TRANSLIT; bits 1-2 the pair: 0 fz to ascii7,
//            1 and 3 fz to shifty, 2 fz read and written by the same
//            descriptor; bit 3 the direct converter (inc_to_inc); bit 4 read
//            through read_wchar; bit 5 write through output_wchar (shifty
//            only, not together with bit 4); bit 6 skip a byte on EILSEQ;
//            bit 7 clean mode (the data is mapped onto a few single-byte
//            letters, digits and hex-text characters, and SI or, read
//            through read_wchar, a byte-order mark, which read as no
//            character)
//   byte 2   bits 0-1 composition: 0 none, 1 compose while reading, 2
//            decompose while writing, 3 a table with compose_mode 2 (not
//            used); bits 2-7 with byte 3 bits 0-3: which pool entries the
//            table has; byte 3 bit 4: in reverse pool order
//   then the schedule (host_loop.h), then the data.
// Combinations the engine's contracts exclude are folded away: a shared
// descriptor composes nothing and uses no wide slots; a reading table for
// ascii7 or the direct converter holds only ASCII entries.
//
// What each case asserts: the checks of host_loop.h on every call, and
// between calls that hexres_len, compose_len and ilseq_len stay in range;
// room and split independence as for the modules (module_target.h), for
// every configuration: composition and hex restoration held across calls,
// hex text, errors and skips included; and, on ASCII text (with SI, or
// byte-order marks when read wide) without composition while reading
// (always so in clean mode), that the output equals the reference model of
// hex restoration (hex_model.h) over the same ops, whatever the flags.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_descriptors.h"
#include "fuzz_support.h"
#include "generic_iconv/generic_iconv.h"
#include "hex_model.h"
#include "host_loop.h"

namespace {

using fuzz::Bytes;

struct Config {
    const encoding_desc *from = &fzdesc::fz_desc;
    const encoding_desc *to = &fzdesc::ascii7_desc;
    inc_to_inc_fn inc_to_inc = nullptr;
    bool from_wchar = false;
    bool to_wchar = false;
    int compose_mode = 0;
    std::vector<compose_entry> table;
};

class EngineEndpoint : public fuzz::Endpoint {
public:
    EngineEndpoint(const Config &cfg, int flags) : cfg_(cfg)
    {
        st_ = static_cast<conv_state *>(std::calloc(1, sizeof(conv_state)));
        FZ_CHECK(st_ != nullptr, "out of memory");
        st_->from_enc = cfg.from;
        st_->to_enc = cfg.to;
        st_->from_wchar = cfg.from_wchar;
        st_->to_wchar = cfg.to_wchar;
        st_->inc_to_inc = cfg.inc_to_inc;
        if (!cfg.table.empty()) {
            st_->compose_tbl = cfg.table.data();
            st_->compose_tbl_len = static_cast<uint32_t>(cfg.table.size());
            st_->compose_mode = cfg.compose_mode;
        }
        FZ_CHECK(_generic_iconv_open(st_) == 1, "engine open failed");
        FZ_CHECK(st_->translit != nullptr, "the test transliteration library was not loaded");
        st_->flags = flags;
    }
    ~EngineEndpoint() override
    {
        _generic_iconv_close(st_);
        std::free(st_);
    }

    size_t convert(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        return _generic_iconv(st_, in, inleft, out, outleft);
    }
    size_t reset(char **outbuf, size_t *outleft) override
    {
        return _generic_iconv(st_, nullptr, nullptr, outbuf, outleft);
    }
    // The control requests, as the module entry carries them out on the
    // state's flags (the engine has no entry of its own for them).
    int ctl(int request, int *arg) override
    {
        const int drops = ILLEGAL_DROP | NONID_DROP;
        switch (request) {
        case CTL_GET_FLAGS:
            *arg = st_->flags;
            return 0;
        case CTL_GET_DROP:
            *arg = (st_->flags & drops) ? 1 : 0;
            return 0;
        case CTL_GET_TRANSLIT:
            *arg = (st_->flags & NONID_TRANSLIT) ? 1 : 0;
            return 0;
        case CTL_SET_FLAGS:
            st_->flags = *arg;
            return 0;
        case CTL_SET_DROP:
            st_->flags = *arg ? (st_->flags | drops) : (st_->flags & ~drops);
            return 0;
        case CTL_SET_TRANSLIT:
            st_->flags = *arg ? (st_->flags | NONID_TRANSLIT) : (st_->flags & ~NONID_TRANSLIT);
            return 0;
        case CTL_GET_TRIVIAL:
            *arg = st_->trivial;
            return 0;
        default:
            errno = ENOTSUP;
            return -1;
        }
    }
    int pending_hex() const override { return fuzz::held_count(st_->hexres_len); }
    size_t source_record() const override { return st_->ilseq_len; }
    void check_result(size_t ret, size_t consumed) const override
    {
        FZ_CHECK(ret <= consumed, "a successful call that consumed " + std::to_string(consumed) + " bytes counted " +
                                      std::to_string(ret) + " non-identical bytes");
        if (cfg_.from == cfg_.to)
            FZ_CHECK(ret == 0, "a shared descriptor counted non-identical bytes");
    }
    void check_state() const override
    {
        fuzz::check_held("hexres_len", st_->hexres_len, 5);
        fuzz::check_held("compose_len", st_->compose_len, 4);
        FZ_CHECK(cfg_.compose_mode == 0 || st_->compose_len == 0, "values held for composition while decomposing");
        FZ_CHECK(st_->ilseq_len == 0, "ilseq_len set by readers that keep no bytes");
    }

private:
    const Config &cfg_;
    conv_state *st_ = nullptr;
};

class EngineFactory : public fuzz::EndpointFactory {
public:
    explicit EngineFactory(const Config &cfg) : cfg_(cfg) {}
    std::unique_ptr<fuzz::Endpoint> open(int flags, bool) const override
    {
        return std::make_unique<EngineEndpoint>(cfg_, flags);
    }

private:
    const Config &cfg_;
};

const char CLEAN_ALPHABET[] = "abcdwxyzIL-N0129AFaf? ";

// After the letters, one more choice: what reads as no character.
Bytes clean_text(const Bytes &seed, bool wide)
{
    Bytes out;
    const size_t n = sizeof CLEAN_ALPHABET - 1;
    for (unsigned char b : seed) {
        const size_t k = b % (n + 1);
        if (k == n && wide) {
            out.push_back(0xFF);
            out.push_back(0xFE);
            continue;
        }
        out.push_back(k == n ? 0x0F : static_cast<unsigned char>(CLEAN_ALPHABET[k]));
        if (wide)
            out.push_back(0);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader r(data, size);
    fuzz::Plan plan;
    const uint8_t b0 = r.byte(), b1 = r.byte(), b2 = r.byte(), b3 = r.byte();
    plan.flags = fuzz::flags_from_byte(b0) | ((b1 & 1) ? NONID_TRANSLIT : 0);
    plan.skip_on_eilseq = b1 & 0x40;
    const bool clean = b1 & 0x80;

    Config cfg;
    const int pair = (b1 >> 1) & 3;
    const bool shared = pair == 2;
    if (shared)
        cfg.to = &fzdesc::fz_desc;
    else if (pair != 0)
        cfg.to = &fzdesc::shifty_desc;
    if (b1 & 8)
        cfg.inc_to_inc = cfg.to == &fzdesc::ascii7_desc ? fzdesc::fz_to_ascii7 : fzdesc::fz_to_shifty;
    cfg.from_wchar = (b1 & 0x10) && !shared;
    cfg.to_wchar = (b1 & 0x20) && !cfg.from_wchar && cfg.to == &fzdesc::shifty_desc;

    const int compose = shared ? 0 : (b2 & 3);
    const unsigned mask = (b2 >> 2) | (b3 & 0x0F) << 6;
    if (compose == 1 || compose == 3) {
        const bool ascii_only = cfg.to == &fzdesc::ascii7_desc || cfg.inc_to_inc != nullptr;
        for (int k = 0; k < fzdesc::read_pool_len; ++k)
            if ((mask & (1u << k)) && (fzdesc::read_pool[k].ascii || !ascii_only))
                cfg.table.push_back(fzdesc::read_pool[k].e);
        cfg.compose_mode = compose == 1 ? 0 : 2;
    } else if (compose == 2) {
        for (int k = 0; k < fzdesc::write_pool_len; ++k)
            if (mask & (1u << k))
                cfg.table.push_back(fzdesc::write_pool[k]);
        cfg.compose_mode = 1;
    }
    if (b3 & 0x10)
        std::reverse(cfg.table.begin(), cfg.table.end());
    const bool compose_reading = !cfg.table.empty() && cfg.compose_mode == 0;

    fuzz::read_schedule(r, &plan);
    plan.data = r.rest();
    if (clean)
        plan.data = clean_text(plan.data, cfg.from_wchar);

    const std::vector<fuzz::Op> ops = fuzz::expand(plan);
    const char *to_name = cfg.to == &fzdesc::ascii7_desc ? "ascii7" : cfg.to == &fzdesc::fz_desc ? "fz" : "shifty";
    fuzz::context() = std::string("engine fz -> ") + to_name + (cfg.inc_to_inc ? ", inc_to_inc" : "") +
                      (cfg.from_wchar ? ", read_wchar" : "") + (cfg.to_wchar ? ", output_wchar" : "") +
                      (cfg.table.empty() ? "" : ", compose_mode " + std::to_string(cfg.compose_mode) + " with " +
                                                    std::to_string(cfg.table.size()) + " entries (mask " +
                                                    fuzz::hexnum(mask) + ((b3 & 0x10) ? ", reversed)" : ")")) +
                      ", flags " + fuzz::hexnum(static_cast<unsigned>(plan.flags)) + (clean ? ", clean" : "") +
                      (plan.skip_on_eilseq ? ", skip on EILSEQ" : "") + ", ops: " + fuzz::describe(ops) +
                      "; data: " + fuzz::hex(plan.data);

    EngineFactory factory(cfg);
    const fuzz::Transcript streamed = fuzz::run(factory, plan, ops, fuzz::RunOptions{plan.rooms});
    const fuzz::Transcript roomy = fuzz::run(factory, plan, ops, fuzz::RunOptions{{4096}});
    fuzz::expect_same(streamed, roomy, "output depends on the output room (fuzz rooms vs 4096 per call)");

    const fuzz::Transcript joined = fuzz::run(factory, plan, fuzz::merge_chunks(ops), fuzz::RunOptions{{4096}});
    fuzz::expect_same(roomy, joined, "output depends on how the input was split (chunks vs joined chunks)");

    fuzz::HexModel model;
    model.unit = cfg.from_wchar ? 2 : 1;
    model.no_char = {cfg.from_wchar ? Bytes{0xFF, 0xFE} : Bytes{0x0F}};
    // Narrow, ESC and 0x1C begin longer characters.
    const bool wide_in = cfg.from_wchar;
    model.plain = [wide_in](uint32_t c) {
        return c < 0x80 && c != 0x0E && c != 0x0F && (wide_in || (c != 0x1B && c != 0x1C));
    };
    const bool wide_out = cfg.to_wchar;
    model.put_char = [wide_out](Bytes &out, uint32_t c) {
        out.push_back(static_cast<unsigned char>(c));
        if (wide_out)
            out.push_back(0);
    };
    if (!compose_reading && fuzz::hex_model_applies(model, plan.data)) {
        fuzz::Transcript expected;
        expected.out = fuzz::hex_model_output(model, plan, ops);
        expected.events = streamed.events;
        expected.tail = streamed.tail;
        expected.call_failed = streamed.call_failed;
        expected.non_identical = streamed.non_identical;
        fuzz::expect_same(streamed, expected, "output differs from the model of hex restoration on ASCII text");
    }
    return 0;
}
