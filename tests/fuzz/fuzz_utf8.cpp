// The UTF-8 modules through the host layer, as a streaming host drives them.
//
// Fuzz input layout:
//   byte 0   flags (flags_from_byte)
//   byte 1   bit 0 direction: 0 UTF-8 to ISO-2022-KR, 1 the other way;
//            bit 1 fragment mode (each data byte picks a piece of UTF-8,
//            good or bad, so that sequences and their breaks are common);
//            bit 3 skip one byte on EILSEQ and go on (else stop)
//   then the schedule (host_loop.h), then the data.
//
// What each case asserts: the checks of host_loop.h on every call; the run
// equals one with 4096 bytes of room per call and one with neighbouring
// chunks joined; and, from UTF-8 with no flag, one call on the whole data
// stops where the platform's iconv(3) (UTF-8 to UTF-32LE) stops, with the
// one known difference: a stretch at the end that no character can
// complete but a lead byte begins is EINVAL to it and EILSEQ to us. Its
// lead bytes include those of the old 5- and 6-byte forms (F8 to FD).
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "generic_iconv/generic_iconv.h"
#include "host/icv_host.h"
#include "host_loop.h"

namespace fuzz {
namespace {

const icvhost::Module &load(const char *file)
{
    std::string error;
    const icvhost::Module *m = icvhost::Module::load(std::string(ICV_MODULE_DIR "/") + file, &error);
    FZ_CHECK(m != nullptr, std::string("cannot load ") + file + ": " + error);
    return *m;
}

const icvhost::Module &from_utf8()
{
    static const icvhost::Module &m = load("utf8_iso2022kr.so");
    return m;
}
const icvhost::Module &to_utf8()
{
    static const icvhost::Module &m = load("iso2022kr_utf8.so");
    return m;
}

class Utf8Endpoint : public Endpoint {
public:
    Utf8Endpoint(const icvhost::Module &m, int flags, bool plain) : m_(m)
    {
        cd_ = plain ? m_.icv_open() : m_.icv_open_attr(flags, nullptr);
        FZ_CHECK(cd_ != reinterpret_cast<void *>(-1) && cd_ != nullptr, "open failed with " + errno_name(errno));
    }
    ~Utf8Endpoint() override { m_.icv_close(cd_); }
    size_t convert(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        return m_.icv_iconv(cd_, in, inleft, out, outleft);
    }
    size_t reset(char **outbuf, size_t *outleft) override
    {
        return m_.icv_iconv(cd_, nullptr, nullptr, outbuf, outleft);
    }
    int ctl(int request, int *arg) override { return m_.icv_iconvctl(cd_, request, arg); }
    int pending_hex() const override { return held_count(state()->hexres_len); }
    size_t source_record() const override { return state()->ilseq_len; }
    void check_state() const override
    {
        check_held("hexres_len", state()->hexres_len, 5);
        FZ_CHECK(state()->compose_len == 0, "compose_len without a table");
    }
    void check_result(size_t ret, size_t consumed) const override
    {
        FZ_CHECK(ret <= consumed, "a call that consumed " + std::to_string(consumed) + " bytes counted " +
                                      std::to_string(ret) + " non-identical bytes");
    }

private:
    const conv_state *state() const { return static_cast<const conv_state *>(cd_); }
    const icvhost::Module &m_;
    void *cd_ = nullptr;
};

class Utf8Factory : public EndpointFactory {
public:
    explicit Utf8Factory(const icvhost::Module &m) : m_(m) {}
    std::unique_ptr<Endpoint> open(int flags, bool plain) const override
    {
        return std::make_unique<Utf8Endpoint>(m_, flags, plain);
    }

private:
    const icvhost::Module &m_;
};

// Pieces of UTF-8 for fragment mode: characters of each length, the
// signature, ISO-2022-KR's control bytes, and every kind of bad stretch.
// clang-format off
const char *const FRAGMENTS[] = {
    "A", "\n", "\x0e", "\x1b$)C", "\xc3\xa9", "\xea\xb0\x80", "\xef\xbb\xbf", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
    "\xed\x9f\xbf", "\xc0\x80", "\xc1", "\xe0\x80", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f", "\xf4\x90\x80\x80",
    "\xf5", "\xff", "\x80", "\xbf", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "IL--", "NI--", "C3", "41",
};
// clang-format on

struct Stop {
    size_t consumed;
    int err;  // 0: converted whole
};

Stop platform_stop(const Bytes &data)
{
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    FZ_CHECK(cd != reinterpret_cast<iconv_t>(-1), "iconv_open UTF-8 failed");
    Bytes copy = data;
    Bytes out(data.size() * 4 + 16);
    char *ip = reinterpret_cast<char *>(copy.data());
    size_t il = copy.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    const int err = ok ? 0 : errno;
    iconv_close(cd);
    return {data.size() - il, err};
}

Stop module_stop(const Bytes &data)
{
    const icvhost::Module &m = from_utf8();
    void *cd = m.icv_open_attr(NONID_DROP, nullptr);
    Bytes out(data.size() * 8 + 16);
    const char *ip = reinterpret_cast<const char *>(data.data());
    size_t il = data.size();
    char *op = reinterpret_cast<char *>(out.data());
    size_t ol = out.size();
    const bool ok = m.icv_iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    const int err = ok ? 0 : errno;
    m.icv_close(cd);
    return {data.size() - il, err};
}

} // namespace
} // namespace fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::from_utf8();
    fuzz::to_utf8();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace fuzz;
    Reader r(data, size);
    Plan plan;
    plan.flags = flags_from_byte(r.byte());
    const uint8_t b1 = r.byte();
    const bool reverse = b1 & 1;
    plan.skip_on_eilseq = b1 & 8;
    read_schedule(r, &plan);
    plan.data = r.rest();
    if (b1 & 2) {
        Bytes text;
        for (unsigned char b : plan.data) {
            const std::string piece = FRAGMENTS[b % (sizeof FRAGMENTS / sizeof FRAGMENTS[0])];
            text.insert(text.end(), piece.begin(), piece.end());
        }
        plan.data = text;
    }
    context() = std::string(reverse ? "ISO-2022-KR to UTF-8" : "UTF-8 to ISO-2022-KR") + ", flags " +
                hexnum(static_cast<unsigned>(plan.flags)) + ", ops: " + describe(expand(plan)) +
                "; data: " + hex(plan.data);

    Utf8Factory factory(reverse ? to_utf8() : from_utf8());
    const std::vector<Op> ops = expand(plan);
    const Transcript streamed = run(factory, plan, ops, RunOptions{plan.rooms});
    const Transcript roomy = run(factory, plan, ops, RunOptions{{4096}});
    expect_same(streamed, roomy, "output depends on the output room (fuzz rooms vs 4096 per call)");
    const Transcript joined = run(factory, plan, merge_chunks(ops), RunOptions{{4096}});
    expect_same(roomy, joined, "output depends on how the input was split (chunks vs joined chunks)");

    // glibc keeps a leading signature as a character; ours consumes it.
    const bool signature =
        plan.data.size() >= 3 && plan.data[0] == 0xEF && plan.data[1] == 0xBB && plan.data[2] == 0xBF;
    if (!reverse && !signature) {
        const Stop ours = module_stop(plan.data);
        const Stop theirs = platform_stop(plan.data);
        FZ_CHECK(ours.consumed == theirs.consumed, "stopped at " + std::to_string(ours.consumed) +
                                                       ", the platform at " + std::to_string(theirs.consumed));
        if (ours.err != theirs.err) {
            const size_t rest = plan.data.size() - ours.consumed;
            FZ_CHECK(ours.err == EILSEQ && theirs.err == EINVAL && rest < 6 && plan.data[ours.consumed] >= 0xC0,
                     "stopped with " + errno_name(ours.err) + ", the platform with " + errno_name(theirs.err));
        }
    }
    return 0;
}
