// icvhost::same_conversion_state on the real modules: descriptors that it
// calls the same convert every continuation alike, and each difference it
// reports is one that some continuation shows. Likewise the initial-state
// queries, against a fresh descriptor.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

const char FORWARD[] = "iso2022kr_ucs2le.so";
const char REVERSE[] = "ucs2le_iso2022kr.so";
const char TO_UTF8[] = "iso2022kr_utf8.so";
const char FROM_UTF8[] = "utf8_iso2022kr.so";

const icvhost::Module &module(const char *file)
{
    static std::map<std::string, std::unique_ptr<icvhost::Module>> loaded;
    std::unique_ptr<icvhost::Module> &slot = loaded[file];
    if (!slot) {
        std::string why;
        slot.reset(icvhost::Module::load(std::string(ICV_MODULE_DIR) + "/" + file, &why));
        if (!slot)
            ADD_FAILURE() << why;
    }
    return *slot;
}

// UCS-2LE bytes of a UTF-16 literal.
std::string ucs(const std::u16string &text)
{
    std::string out;
    // Units are taken one by one, so a lone surrogate passes through: U+D800 becomes the bytes 00
    // D8.
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// What one converting call and the flush after it gave.
struct Outcome {
    std::string bytes;
    size_t result = 0;
    int err = 0;
    size_t left = 0;
    bool operator==(const Outcome &o) const
    {
        return bytes == o.bytes && result == o.result && err == o.err && left == o.left;
    }
};

// Moves the descriptor on and then resets it, so a descriptor prepared with a prefix serves for
// one call only. The result of the reset itself is not recorded.
Outcome feed(icvhost::Converter &cv, const std::string &in)
{
    std::vector<char> buf(4096);
    const char *ip = in.data();
    size_t il = in.size();
    char *op = buf.data();
    size_t ol = buf.size();
    Outcome o;
    errno = 0;
    o.result = cv.convert(&ip, &il, &op, &ol);
    // errno is read before the reset can change it, and counts as 0 on success, so that a stale
    // value cannot make two outcomes differ.
    o.err = o.result == static_cast<size_t>(-1) ? errno : 0;
    o.left = il;
    // The reset writes on from where the conversion stopped, so bytes also shows a closing shift
    // or held text that comes out only now.
    cv.reset(&op, &ol);
    o.bytes.assign(buf.data(), buf.size() - ol);
    return o;
}

// A case's name as GoogleTest takes it: letters and digits, "_" for the rest.
std::string test_name(const char *text)
{
    std::string name;
    // Names must stay distinct after this replacement, because GoogleTest wants unique ones within
    // a suite: "a-b" and "a b" would both become "a_b". The cast is needed because isalnum is
    // undefined for negative values.
    for (const char *p = text; *p; ++p)
        name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

// A descriptor opened with flags that has converted prefix, all of it.
std::unique_ptr<icvhost::Converter> opened_after(const icvhost::Module &m, int flags, const std::string &prefix,
                                                 const char *name)
{
    auto cv = std::make_unique<icvhost::Converter>(m, flags);
    EXPECT_TRUE(cv->ok());
    // The output of the prefix is thrown away; what counts is the state it leaves behind. No reset
    // follows, as that would wipe out this state.
    std::vector<char> scratch(4096);
    const char *ip = prefix.data();
    size_t il = prefix.size();
    char *op = scratch.data();
    size_t ol = scratch.size();
    EXPECT_NE(cv->convert(&ip, &il, &op, &ol), static_cast<size_t>(-1)) << "prefix of " << name;
    EXPECT_EQ(il, 0u) << "prefix of " << name;
    return cv;
}

// Two descriptors with the same flags, told apart only by the text they converted before. The
// witness is read only when same is false, so rows that expect equality leave it empty.
struct Case {
    const char *name;
    const char *file;
    int flags;
    std::string prefix_a;
    std::string prefix_b;
    bool same;
    std::string witness;  // a continuation that the two convert differently
};

// HEX makes a descriptor write hex text for what it cannot convert, FROM_HEX makes it turn such
// text back into bytes.
const int HEX = ILLEGAL_TO_HEX | NONID_TO_HEX;
const int FROM_HEX = ILLEGAL_FROM_HEX | NONID_FROM_HEX;

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        // ISO-2022-KR to UCS-2LE.
        {"line start after Korean", FORWARD, 0, "\n", "\x1b$)C\x0e\x30\x21\x0f\n", true, ""},
        {"designator leaves no trace", FORWARD, 0, "a\n", "\x1b$)C\n", true, ""},
        {"inside SO", FORWARD, 0, "\x0e\x30\x21", "\n", false, "\x30\x22"},
        {"record of the designator for hex text", FORWARD, HEX, "\x1b$)C", "\n", false, "\x80"},
        {"record cleared by a newline", FORWARD, HEX, "\x1b$)C\n", "\n", true, ""},
        {"record of SI for hex text", FORWARD, HEX, "\x0e\x30\x21\x0f", "\n", false, "\x80"},
        {"hex text held", FORWARD, FROM_HEX, "IL--4", "\n", false, "1"},
        {"held hex text differs", FORWARD, FROM_HEX, "IL--4", "IL--5", false, "1"},
        {"hex text held alike", FORWARD, FROM_HEX, "a IL--4", "\nIL--4", true, ""},
        {"restored hex text is not held", FORWARD, FROM_HEX, "IL--41\n", "\n", true, ""},
        {"broken hex text is not held", FORWARD, FROM_HEX, "IL--4x\n", "\n", true, ""},
        // UCS-2LE to ISO-2022-KR.
        {"designator written", REVERSE, 0, ucs(u"\uac00\n"), ucs(u"\uac00\uac01A\n"), true, ""},
        {"designator still due", REVERSE, 0, ucs(u"A\n"), ucs(u"\uac00\n"), false, ucs(u"\uac01")},
        {"shift still SO", REVERSE, 0, ucs(u"\uac00"), ucs(u"\uac00\n"), false, ucs(u"\uac01")},
        {"shift unknown after restored bytes", REVERSE, FROM_HEX, ucs(u"\uac00IL--41"), ucs(u"\uac00\n"), false,
         ucs(u"A")},
        {"reverse hex text held", REVERSE, FROM_HEX, ucs(u"\uac00\nNI--"), ucs(u"\uac00\n"), false, ucs(u"41")},
        // UTF-8: the reader has consumed input or not (a leading signature).
        {"UTF-8 reader started alike", FROM_UTF8, 0, "A", "\n", true, ""},
        {"UTF-8 reader started by a signature", FROM_UTF8, 0, "\n", "\xef\xbb\xbf", true, ""},
        {"UTF-8 reader not started", FROM_UTF8, 0, "", "\n", false, "\xef\xbb\xbf"},
        {"UTF-8 writer keeps nothing", TO_UTF8, 0, "\x1b$)C\x0e\x30\x21\x0f\n", "a", true, ""},
    };
    return all;
}

// Continuations for descriptors that compare the same: text, errors,
// policies, held and cut input.
std::vector<std::string> continuations(const char *file)
{
    if (std::string(file) == FROM_UTF8)
        return {"\xef\xbb\xbf\x41", "\xea\xb0\x80", "\xc0", "\xe0\x80", "\xf0\x90", "IL--41", "\xf0\x9f\x98\x80"};
    if (std::string(file) == FORWARD || std::string(file) == TO_UTF8)
        return {"\x30\x22\n",   "\x0e\x30\x21\x0f\n", "\x80", "IL--41", "1 IL--42",
                "\x1b$",         "\x0e\x30",           "\x0e\x22\x68\x0f", "x\n"};
    return {ucs(u"\uac01\n"), ucs(u"A"), ucs(u"\xd800"), ucs(u"\x0e01"), ucs(u"IL--41"), ucs(u"41"), "A"};
}

// The parameter is an index into cases(), looked up by the test body and by the name generator.
class StateCompare : public ::testing::TestWithParam<size_t> {};

// Checks the verdict first, then the behaviour behind it: descriptors called different must part
// on the witness, and those called the same must agree on each continuation. Every step opens its
// own pair, because converting changes the state under comparison.
TEST_P(StateCompare, VerdictMatchesBehaviour)
{
    const Case &c = cases()[GetParam()];
    const icvhost::Module &m = module(c.file);
    auto opened = [&](const std::string &prefix) { return opened_after(m, c.flags, prefix, c.name); };

    {
        auto a = opened(c.prefix_a);
        auto b = opened(c.prefix_b);
        EXPECT_EQ(icvhost::same_conversion_state(a->state(), b->state()), c.same);
        // Asked again with the operands swapped, since the verdict must not depend on their order.
        EXPECT_EQ(icvhost::same_conversion_state(b->state(), a->state()), c.same);
    }
    if (!c.same) {
        auto a = opened(c.prefix_a);
        auto b = opened(c.prefix_b);
        EXPECT_FALSE(feed(*a, c.witness) == feed(*b, c.witness)) << "the difference does not show";
        return;
    }
    for (const std::string &next : continuations(c.file)) {
        auto a = opened(c.prefix_a);
        auto b = opened(c.prefix_b);
        // The calls are spelled out here instead of using feed(), which resets before it returns:
        // the states have to be compared after the conversion and before the flush.
        const char *ip_a = next.data();
        const char *ip_b = next.data();
        size_t il_a = next.size();
        size_t il_b = next.size();
        std::vector<char> out_a(4096), out_b(4096);
        char *op_a = out_a.data();
        char *op_b = out_b.data();
        size_t ol_a = out_a.size();
        size_t ol_b = out_b.size();
        errno = 0;
        const size_t ra = a->convert(&ip_a, &il_a, &op_a, &ol_a);
        const int ea = errno;
        errno = 0;
        const size_t rb = b->convert(&ip_b, &il_b, &op_b, &ol_b);
        const int eb = errno;
        EXPECT_EQ(ra, rb) << c.name;
        // errno means something only after a failure, so it is left out of the comparison when
        // both calls succeed.
        if (ra == static_cast<size_t>(-1)) {
            EXPECT_EQ(ea, eb) << c.name;
        }
        EXPECT_EQ(il_a, il_b) << c.name;
        EXPECT_EQ(std::string(out_a.data(), op_a), std::string(out_b.data(), op_b)) << c.name;
        // Still the same, so that the next chunk can be judged from here.
        EXPECT_TRUE(icvhost::same_conversion_state(a->state(), b->state())) << c.name;
        // Both resets append to the output so far, so the comparison below covers the converted
        // and the flushed bytes together.
        a->reset(&op_a, &ol_a);
        b->reset(&op_b, &ol_b);
        EXPECT_EQ(std::string(out_a.data(), op_a), std::string(out_b.data(), op_b)) << c.name << " flushed";
    }
}

// The range excludes its end, so the indices run from 0 to the last row of cases().
INSTANTIATE_TEST_SUITE_P(Cases, StateCompare, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return test_name(cases()[info.param].name);
                         });

// icvhost::in_initial_state and icvhost::output_in_initial_shift on the real
// modules. Each verdict is checked against behaviour: a descriptor called
// initial converts every continuation as a fresh one does, one called not
// initial has a continuation that shows it; the output is in its initial
// shift exactly when a reset has nothing to write (cases that hold no hex
// text), and every descriptor is initial again after a reset that writes.
struct InitialCase {
    const char *name;
    const char *file;
    int flags;
    std::string prefix;
    // The two verdicts are independent. After SO in the forward direction the state is not
    // initial, yet the output is in its initial shift, because UCS-2LE has no shifts.
    bool initial;
    bool initial_shift;
    bool holds_text;      // the reset writes held hex text
    std::string witness;  // for a descriptor not initial: a continuation that shows it
};

const std::vector<InitialCase> &initial_cases()
{
    static const std::vector<InitialCase> all = {
        // ISO-2022-KR to UCS-2LE.
        {"just opened", FORWARD, 0, "", true, true, false, ""},
        {"after text", FORWARD, 0, "a\n", true, true, false, ""},
        {"after the designator", FORWARD, 0, "\x1b$)C", true, true, false, ""},
        {"after SO", FORWARD, 0, "\x0e", false, true, false, "\x30\x21"},
        {"after a pair", FORWARD, 0, "\x1b$)C\x0e\x30\x21", false, true, false, "\x30\x21"},
        {"after SI", FORWARD, 0, "\x0e\x30\x21\x0f", true, true, false, ""},
        {"after SO SO SI", FORWARD, 0, "\x0e\x0e\x0f", true, true, false, ""},
        {"record of the designator for hex text", FORWARD, HEX, "\x1b$)C", false, true, false, "\x80"},
        {"record cleared by a newline", FORWARD, HEX, "\x1b$)C\n", true, true, false, ""},
        {"after held hex text", FORWARD, FROM_HEX, "IL--4", false, true, true, "1"},
        {"after restored hex text", FORWARD, FROM_HEX, "IL--41", true, true, false, ""},
        // UCS-2LE to ISO-2022-KR.
        {"reverse just opened", REVERSE, 0, "", true, true, false, ""},
        {"reverse after ASCII", REVERSE, 0, ucs(u"A\n"), true, true, false, ""},
        {"designator written", REVERSE, 0, ucs(u"\uac00\n"), false, true, false, ucs(u"\uac01")},
        {"reverse in SO", REVERSE, 0, ucs(u"\uac00"), false, false, false, ucs(u"\uac01")},
        {"shift unknown after restored bytes", REVERSE, FROM_HEX, ucs(u"\uac00IL--41"), false, false, false, ucs(u"A")},
        {"reverse after held hex text", REVERSE, FROM_HEX, ucs(u"NI--"), false, true, true, ucs(u"41")},
        // UTF-8: only a reader that has consumed nothing takes a signature.
        {"UTF-8 reader just opened", FROM_UTF8, 0, "", true, true, false, ""},
        {"UTF-8 reader after ASCII", FROM_UTF8, 0, "A", false, true, false, "\xef\xbb\xbf"},
        {"UTF-8 reader after a signature", FROM_UTF8, 0, "\xef\xbb\xbf", false, true, false, "\xef\xbb\xbf"},
        {"to UTF-8 after a line", TO_UTF8, 0, "\x1b$)C\x0e\x30\x21\x0f\n", true, true, false, ""},
        {"to UTF-8 inside SO", TO_UTF8, 0, "\x0e", false, true, false, "\x30\x21"},
    };
    return all;
}

class InitialState : public ::testing::TestWithParam<size_t> {};

// Checks the two queries before and after a reset, then the state after a reset without output,
// and finally the behaviour against a fresh descriptor with the same flags.
TEST_P(InitialState, VerdictMatchesBehaviour)
{
    const InitialCase &c = initial_cases()[GetParam()];
    const icvhost::Module &m = module(c.file);
    auto opened = [&]() { return opened_after(m, c.flags, c.prefix, c.name); };

    {
        auto cv = opened();
        EXPECT_EQ(icvhost::in_initial_state(cv->state()), c.initial);
        EXPECT_EQ(icvhost::output_in_initial_shift(cv->state()), c.initial_shift);
        std::vector<char> out(64);
        char *op = out.data();
        size_t ol = out.size();
        ASSERT_NE(cv->reset(&op, &ol), static_cast<size_t>(-1));
        // Held text is written by the reset even when the shift is initial, so for those rows the
        // number of bytes says nothing about the shift.
        if (!c.holds_text) {
            EXPECT_EQ(op == out.data(), c.initial_shift) << "the reset wrote " << (op - out.data()) << " bytes";
        }
        // This holds for rows with a written designator too: the reset makes the descriptor count
        // as fresh again.
        EXPECT_TRUE(icvhost::in_initial_state(cv->state())) << "after a reset";
        EXPECT_TRUE(icvhost::output_in_initial_shift(cv->state())) << "after a reset";
    }
    {
        // Held hex text outlives a reset without output: it goes out with
        // whatever comes next.
        auto cv = opened();
        cv->reset_no_output();
        // Apart from held text, this reset clears the state, so a row left in SO is expected to be
        // initial here although its c.initial is false.
        EXPECT_EQ(icvhost::in_initial_state(cv->state()), !c.holds_text) << "after a reset without output";
        if (c.holds_text) {
            icvhost::Converter fresh(m, c.flags);
            ASSERT_TRUE(fresh.ok());
            EXPECT_FALSE(feed(*cv, c.witness) == feed(fresh, c.witness)) << "after a reset without output";
        }
    }

    if (!c.initial) {
        auto cv = opened();
        icvhost::Converter fresh(m, c.flags);
        ASSERT_TRUE(fresh.ok());
        EXPECT_FALSE(feed(*cv, c.witness) == feed(fresh, c.witness)) << "the difference does not show";
        return;
    }
    // Reached only by rows called initial. One feed() per descriptor is enough, as it compares the
    // conversion and the flush in one go.
    for (const std::string &next : continuations(c.file)) {
        auto cv = opened();
        icvhost::Converter fresh(m, c.flags);
        ASSERT_TRUE(fresh.ok());
        EXPECT_TRUE(feed(*cv, next) == feed(fresh, next)) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InitialState, ::testing::Range<size_t>(0, initial_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return test_name(initial_cases()[info.param].name);
                         });

// The modules never hold a composition (they have no table), so a record
// that holds one is written by hand: the query must see it.
TEST(InitialStateSetup, HeldCompositionAndNoDescriptor)
{
    icvhost::Converter cv(module(FORWARD), 0);
    ASSERT_TRUE(cv.ok());
    // Makes sure the verdict starts out as true, so that the change below can only come from the
    // composition written by hand.
    ASSERT_TRUE(icvhost::in_initial_state(cv.state()));
    conv_state *st = cv.state();
    st->compose_buf[0] = 0x1100;
    st->compose_len = 1;
    EXPECT_FALSE(icvhost::in_initial_state(st));
    // Taking the composition out again must restore the verdict; it also leaves the record as it
    // was before the descriptor is closed.
    st->compose_len = 0;
    st->compose_buf[0] = 0;
    EXPECT_TRUE(icvhost::in_initial_state(st));
    // Without a descriptor each query answers false, so a null state never passes for an initial
    // one.
    EXPECT_FALSE(icvhost::in_initial_state(nullptr));
    EXPECT_FALSE(icvhost::output_in_initial_shift(nullptr));
    EXPECT_FALSE(icvhost::has_transliteration(nullptr));
}

// The layer knows a descriptor's encoding by the address its module
// exports it at, noted when the host layer loads the module: a second load
// of the same file (the same object) keeps it known when the first is
// unloaded, and a record whose descriptors no loaded module exports is
// known to none.
TEST(InitialStateSetup, DescriptorsKnownWhileTheirModuleIsLoaded)
{
    std::string why;
    const std::string path = std::string(ICV_MODULE_DIR) + "/" + REVERSE;
    std::unique_ptr<icvhost::Module> first(icvhost::Module::load(path, &why));
    ASSERT_TRUE(first) << why;
    std::unique_ptr<icvhost::Module> second(icvhost::Module::load(path, &why));
    ASSERT_TRUE(second) << why;
    icvhost::Converter cv(*second, 0);
    ASSERT_TRUE(cv.ok());
    first.reset();
    EXPECT_TRUE(icvhost::in_initial_state(cv.state()));
    EXPECT_TRUE(icvhost::output_in_initial_shift(cv.state()));

    const encoding_desc stranger = *cv.state()->to_enc;
    conv_state copy = *cv.state();
    copy.to_enc = &stranger;
    EXPECT_FALSE(icvhost::in_initial_state(&copy));
    EXPECT_FALSE(icvhost::output_in_initial_shift(&copy));
}

TEST(StateCompareSetup, OtherPairFlagsOrNoDescriptor)
{
    // None of the four converts anything, so the verdicts below depend on the module and the flags
    // alone. fwd_again is the control: a separate descriptor with equal settings must compare the
    // same.
    icvhost::Converter fwd(module(FORWARD), 0);
    icvhost::Converter rev(module(REVERSE), 0);
    icvhost::Converter fwd_drop(module(FORWARD), ILLEGAL_DROP | NONID_DROP);
    icvhost::Converter fwd_again(module(FORWARD), 0);
    ASSERT_TRUE(fwd.ok() && rev.ok() && fwd_drop.ok() && fwd_again.ok());
    EXPECT_TRUE(icvhost::same_conversion_state(fwd.state(), fwd_again.state()));
    EXPECT_FALSE(icvhost::same_conversion_state(fwd.state(), rev.state()));
    EXPECT_FALSE(icvhost::same_conversion_state(fwd.state(), fwd_drop.state()));
    EXPECT_FALSE(icvhost::same_conversion_state(fwd.state(), nullptr));
    // Two missing descriptors do not count as the same state, although the pointers are equal.
    EXPECT_FALSE(icvhost::same_conversion_state(nullptr, nullptr));
}

} // namespace
