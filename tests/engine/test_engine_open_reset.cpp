// Life cycle of a conv_state on the engine itself: open (private states,
// the transliteration library, its preconditions), close, and the reset
// that a call without input makes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "encodings/ISO2022-KR.h"
#include "encodings/UCS-2.h"
#include "support/test_descriptors.h"
#include "support/test_translit.h"

using namespace tdesc;

namespace {

unsigned iso_gstate(const conv_state *st)
{
    return static_cast<const iso2022kr_udata *>(st->from_enc_udata)->curr_states._gstate;
}

constexpr unsigned G0 = 0;
constexpr unsigned G2 = 2;

class engine_open : public descriptor_test {};

TEST_F(engine_open, ready_state_has_private_states_and_the_test_library)
{
    engine_state s(&iso2022kr_desc, &ucs2le_desc);
    ASSERT_EQ(1, s.open());
    EXPECT_NE(nullptr, s->from_enc_udata);
    EXPECT_NE(nullptr, s->to_enc_udata);
    ASSERT_NE(nullptr, s->translit_lib);
    ASSERT_NE(nullptr, s->translit);

    // It is the tests' library that was found, and it can be called.
    uint32_t result[11] = {};
    int result_len = -1;
    const uint32_t ch = test_translit::TO_ABC;
    EXPECT_NE(0, s->translit(result, &result_len, &ch, 4));
    EXPECT_EQ(12, result_len);
    EXPECT_EQ((std::vector<uint32_t>{'A', 'B', 'C'}), std::vector<uint32_t>(result, result + 3));

    // Open fills in nothing else.
    EXPECT_EQ(0, s->_errno);
    EXPECT_EQ(0, s->flags);
    EXPECT_EQ(0, s->num_non_identical);
    EXPECT_EQ(0, s->from_wchar);
    EXPECT_EQ(0, s->to_wchar);
    EXPECT_EQ(0, s->trivial);
    EXPECT_EQ(nullptr, s->inc_to_inc);
    EXPECT_EQ(0, s->via_iconvstr);
    EXPECT_EQ(0, s->compose_mode);
    EXPECT_EQ(nullptr, s->compose_tbl);
    EXPECT_EQ(0, s->compose_len);
    EXPECT_EQ(0, s->hexres_len);
    EXPECT_EQ(0u, s->ilseq_len);

    s.close();
    EXPECT_EQ(nullptr, s->from_enc_udata);
    EXPECT_EQ(nullptr, s->to_enc_udata);
}

enum class init { ok, fails, absent };

struct open_case {
    const char *name;
    init source;
    init target;
    int result;
    int ascii7_init_calls;  // the target's sound init_udata
    int enomem_init_calls;  // failing init_udata, on either side
};

int (*init_slot(init how, int (*ok)(void **)))(void **)
{
    switch (how) {
    case init::ok:
        return ok;
    case init::fails:
        return enomem_init_udata;
    case init::absent:
        break;
    }
    return nullptr;
}

class engine_open_init : public descriptor_test, public ::testing::WithParamInterface<open_case> {};

TEST_P(engine_open_init, result_private_states_and_close)
{
    const open_case &c = GetParam();
    encoding_desc from = bytes_desc;
    encoding_desc to = ascii7_desc;
    from.init_udata = init_slot(c.source, bytes_init_udata);
    to.init_udata = init_slot(c.target, ascii7_init_udata);

    engine_state s(&from, &to);
    errno = 0;
    const int r = s.open();
    const int open_errno = errno;

    EXPECT_EQ(c.result, r);
    if (c.result == 0) {
        EXPECT_EQ(ENOMEM, open_errno) << "the failed init_udata's errno must reach the caller";
    }
    EXPECT_EQ(c.source == init::ok ? 1 : 0, calls.bytes_init);
    EXPECT_EQ(c.ascii7_init_calls, calls.ascii7_init);
    EXPECT_EQ(c.enomem_init_calls, calls.enomem_init);
    EXPECT_EQ(c.source == init::ok, s->from_enc_udata != nullptr);
    EXPECT_EQ(c.ascii7_init_calls == 1, s->to_enc_udata != nullptr);
    // The library is loaded whatever became of the private states.
    EXPECT_NE(nullptr, s->translit_lib);
    EXPECT_NE(nullptr, s->translit);

    s.close();
    EXPECT_EQ(nullptr, s->from_enc_udata);
    EXPECT_EQ(nullptr, s->to_enc_udata);
}

const open_case open_cases[] = {
    {"both_succeed", init::ok, init::ok, 1, 1, 0},
    {"source_fails_target_not_called", init::fails, init::ok, 0, 0, 1},
    {"source_fails_failing_target_not_called", init::fails, init::fails, 0, 0, 1},
    {"target_fails", init::ok, init::fails, 0, 0, 1},
    {"no_source_init", init::absent, init::ok, 1, 1, 0},
    {"no_target_init", init::ok, init::absent, 1, 0, 0},
    {"no_init_at_all", init::absent, init::absent, 1, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(cases, engine_open_init, ::testing::ValuesIn(open_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- errno across loading and unloading the library --------------------------
//
// The tests' library sets errno when it is loaded, so the open that loads
// it must put back what the caller had. Each test first makes sure that its
// own open is the one that loads the library (ctest runs each test in a
// process of its own).

class engine_translit_errno : public descriptor_test {
protected:
    void SetUp() override
    {
        descriptor_test::SetUp();
        ASSERT_FALSE(test_translit::loaded()) << "the library is already loaded: its loading would not run here";
    }
};

TEST_F(engine_translit_errno, failing_open_reports_enomem)
{
    encoding_desc to = ascii7_desc;
    to.init_udata = enomem_init_udata;
    engine_state s(&bytes_desc, &to);
    errno = 0;
    EXPECT_EQ(0, s.open());
    EXPECT_EQ(ENOMEM, errno);
    EXPECT_TRUE(test_translit::loaded());
}

TEST_F(engine_translit_errno, open_and_close_leave_errno_alone)
{
    engine_state s(&bytes_desc, &ascii7_desc);
    errno = ERRNO_SENTINEL;
    ASSERT_EQ(1, s.open());
    EXPECT_EQ(ERRNO_SENTINEL, errno);
    ASSERT_TRUE(test_translit::loaded());

    errno = ERRNO_SENTINEL;
    s.close();
    EXPECT_EQ(ERRNO_SENTINEL, errno);
    EXPECT_TRUE(test_translit::loaded()) << "the process keeps the library for the next open";

    // The next open finds it without loading it again.
    engine_state again(&bytes_desc, &ascii7_desc);
    ASSERT_EQ(1, again.open());
    EXPECT_NE(nullptr, again->translit);
}

// --- broken preconditions of open ------------------------------------------

struct open_death_case {
    const char *name;
    const encoding_desc *from;
    const encoding_desc *to;
    std::function<void(conv_state *)> break_it;  // null: open a null state
    const char *expr;
};

class engine_open_death : public descriptor_test, public ::testing::WithParamInterface<open_death_case> {};

TEST_P(engine_open_death, asserts)
{
    const open_death_case &c = GetParam();
    EXPECT_DEATH(
        {
            if (!c.break_it) {
                _generic_iconv_open(nullptr);
            } else {
                engine_state s(c.from, c.to);
                c.break_it(s.get());
                s.open();
            }
        },
        assertion_regex("_generic_iconv_open", c.expr));
}

const char *const UDATA_EXPR = "st != NULL && st->from_enc_udata == NULL && st->to_enc_udata == NULL";

const open_death_case open_death_cases[] = {
    {"null_state", nullptr, nullptr, nullptr, UDATA_EXPR},
    {"source_udata_set", &bytes_desc, &ascii7_desc, [](conv_state *st) { st->from_enc_udata = std::malloc(8); },
     UDATA_EXPR},
    {"target_udata_set", &bytes_desc, &ascii7_desc, [](conv_state *st) { st->to_enc_udata = std::malloc(8); },
     UDATA_EXPR},
    {"both_wchar", &wide_desc, &wide_desc,
     [](conv_state *st) {
         st->from_wchar = 1;
         st->to_wchar = 1;
     },
     "!st->from_wchar || !st->to_wchar"},
    {"from_wchar_without_read_wchar", &bytes_desc, &wide_desc, [](conv_state *st) { st->from_wchar = 1; },
     "st->from_wchar? (NULL != st->from_enc->read_wchar): 1"},
    {"to_wchar_without_output_wchar", &wide_desc, &ascii7_desc, [](conv_state *st) { st->to_wchar = 1; },
     "st->to_wchar? (NULL != st->to_enc->output_wchar): 1"},
};

INSTANTIATE_TEST_SUITE_P(cases, engine_open_death, ::testing::ValuesIn(open_death_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- incs_to_incs on incs that do not convert --------------------------------
//
// The hex restoration holds an "I" that the input ended on; the reset, or
// the next call that finds no escape, hands it to incs_to_incs. A source or
// a direct converter that cannot convert that prefix character breaks
// incs_to_incs' contract.

struct incs_death_case {
    const char *name;
    std::function<void(conv_state *)> break_it;
    bool by_reset;  // else by a converting call that does not continue the escape
};

class incs_to_incs_death : public descriptor_test, public ::testing::WithParamInterface<incs_death_case> {};

TEST_P(incs_to_incs_death, asserts)
{
    const incs_death_case &c = GetParam();
    auto provoke = [&](bool broken) {
        engine_state s(&bytes_desc, &ascii7_desc);
        if (s.open() != 1)
            std::abort();
        s->flags = ILLEGAL_FROM_HEX;
        if (broken)
            c.break_it(s.get());
        conversion held = s.convert(ascii("I"), 16);
        EXPECT_EQ(0u, held.ret);
        EXPECT_TRUE(held.out.empty()) << "the I is held, not written";
        return c.by_reset ? s.reset(16).out : s.convert(ascii("x"), 16).out;
    };
    // The same steps with a sound descriptor write the held I.
    EXPECT_EQ(c.by_reset ? ascii("I") : ascii("Ix"), provoke(false));
    EXPECT_DEATH(provoke(true), assertion_regex("incs_to_incs", "ret_len > 0"));
}

void i_has_no_ucs4(conv_state *) { bytes_cfg.ucs4[static_cast<unsigned char>('I')] = NO_UCS4; }
void i_not_in_target(conv_state *) { bytes_cfg.ucs4[static_cast<unsigned char>('I')] = 0x100; }
void direct_rejects_i(conv_state *st)
{
    st->inc_to_inc = upcasing_inc_to_inc;
    inc_to_inc_cfg.result[static_cast<unsigned char>('I')] = 0;
}

const incs_death_case incs_death_cases[] = {
    {"inc_to_ucs4_fails_at_reset", i_has_no_ucs4, true},
    {"ucs4_to_inc_fails_at_reset", i_not_in_target, true},
    {"inc_to_inc_fails_at_reset", direct_rejects_i, true},
    {"inc_to_ucs4_fails_at_mismatch", i_has_no_ucs4, false},
    {"ucs4_to_inc_fails_at_mismatch", i_not_in_target, false},
    {"inc_to_inc_fails_at_mismatch", direct_rejects_i, false},
};

INSTANTIATE_TEST_SUITE_P(cases, incs_to_incs_death, ::testing::ValuesIn(incs_death_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- reset -------------------------------------------------------------------

class engine_reset : public descriptor_test {
protected:
    void SetUp() override
    {
        descriptor_test::SetUp();
        ASSERT_EQ(1, s.open());
    }
    engine_state s{&iso2022kr_desc, &ucs2le_desc};
};

// Every form of "no input" resets; with or without an output buffer the
// decoder is back in single-byte mode and errno is left alone.
TEST_F(engine_reset, every_null_form_resets_without_writing)
{
    struct form {
        const char *name;
        bool null_inbuf;  // else the input pointer is null
        int out;          // 0: outbuf null, 1: output pointer null, 2: an output buffer
    };
    const form forms[] = {
        {"inbuf_null_outbuf_null", true, 0},
        {"inbuf_null_out_pointer_null", true, 1},
        {"inbuf_null_with_output", true, 2},
        {"in_pointer_null_outbuf_null", false, 0},
        {"in_pointer_null_out_pointer_null", false, 1},
        {"in_pointer_null_with_output", false, 2},
    };
    for (const form &f : forms) {
        SCOPED_TRACE(f.name);
        conversion shift = s.convert({0x0E}, 8);
        ASSERT_EQ(0u, shift.ret);
        ASSERT_EQ(G2, iso_gstate(s.get()));

        const char *in = nullptr;
        size_t in_left = 5;
        unsigned char area[8] = {};
        char *out = f.out == 1 ? nullptr : reinterpret_cast<char *>(area);
        size_t out_left = sizeof area;
        errno = ERRNO_SENTINEL;
        const size_t r = _generic_iconv(s.get(), f.null_inbuf ? nullptr : &in, &in_left,
                                        f.out == 0 ? nullptr : &out, &out_left);
        EXPECT_EQ(0u, r);
        EXPECT_EQ(ERRNO_SENTINEL, errno);
        EXPECT_EQ(5u, in_left);
        EXPECT_EQ(sizeof area, out_left);
        if (f.out == 2) {
            EXPECT_EQ(reinterpret_cast<char *>(area), out);
        }
        EXPECT_EQ(G0, iso_gstate(s.get()));
        // Read in single-byte mode again: "0!" rather than a KS X 1001 pair.
        expect_outcome(s.convert({0x30, 0x21}, 8), {0, 0, 2, ucs2le("0!")});
    }
}

TEST_F(engine_reset, after_a_failed_call_succeeds_and_reinitialises)
{
    struct failure {
        const char *name;
        bytes input;
        size_t room;
        int err;
    };
    const failure failures[] = {
        {"e2big", {0x41, 0x0E, 0x30, 0x21}, 3, E2BIG},
        {"eilseq", {0x0E, 0x30, 0x21, 0x8E}, 8, EILSEQ},
        {"einval", {0x0E, 0x30, 0x21, 0x30}, 8, EINVAL},
    };
    for (const failure &f : failures) {
        for (bool with_output : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (with_output ? " reset with output" : " reset without output"));
            conversion bad = s.convert(f.input, f.room);
            ASSERT_EQ(FAIL, bad.ret);
            ASSERT_EQ(f.err, bad.err);
            ASSERT_EQ(f.err, s->_errno);

            conversion r = with_output ? s.reset(8) : s.reset_without_output();
            EXPECT_EQ(0u, r.ret);
            EXPECT_EQ(ERRNO_SENTINEL, r.err);
            EXPECT_TRUE(r.out.empty());
            EXPECT_EQ(0, s->_errno);
            EXPECT_EQ(G0, iso_gstate(s.get()));
            expect_outcome(s.convert({0x41}, 8), {0, 0, 1, ucs2le("A")});
        }
    }
}

// Both encodings are re-initialised by every reset, in place.
TEST_F(descriptor_test, reset_calls_both_init_udata_in_place)
{
    engine_state s(&bytes_desc, &ascii7_desc);
    ASSERT_EQ(1, s.open());
    ASSERT_EQ(1, calls.bytes_init);
    ASSERT_EQ(1, calls.ascii7_init);
    void *const from = s->from_enc_udata;
    void *const to = s->to_enc_udata;

    expect_outcome(s.convert(ascii("abc"), 8), {0, 0, 3, ascii("abc")});
    EXPECT_EQ(3u, bytes_position(s.get()));
    EXPECT_EQ(3u, ascii7_written(s.get()));

    EXPECT_EQ(0u, s.reset_without_output().ret);
    EXPECT_EQ(2, calls.bytes_init);
    EXPECT_EQ(2, calls.ascii7_init);
    EXPECT_EQ(0u, bytes_position(s.get()));
    EXPECT_EQ(0u, ascii7_written(s.get()));

    expect_outcome(s.convert(ascii("d"), 8), {0, 0, 1, ascii("d")});
    EXPECT_EQ(0u, s.reset(8).ret);
    EXPECT_EQ(3, calls.bytes_init);
    EXPECT_EQ(3, calls.ascii7_init);
    EXPECT_EQ(0u, ascii7_written(s.get()));
    EXPECT_EQ(from, s->from_enc_udata);
    EXPECT_EQ(to, s->to_enc_udata);
}

// --- descriptors in the caller's frame ----------------------------------------

// A frame descriptor over this module's encodings holds both private
// states in its own blocks and is, field for field, the record and blocks
// that an allocating open makes, whatever the frame held before.
TEST_F(descriptor_test, frame_open_matches_an_allocating_open_without_allocating)
{
    engine_state heap(&iso2022kr_desc, &ucs2le_desc);
    ASSERT_EQ(1, heap.open());

    frame_descriptor fd;
    std::memset(&fd, 0xA5, sizeof fd);
    errno = ERRNO_SENTINEL;
    ASSERT_EQ(1, generic_frame_open(&fd, &iso2022kr_desc, &ucs2le_desc));
    EXPECT_EQ(ERRNO_SENTINEL, errno);
    EXPECT_EQ(static_cast<void *>(fd.udata[0]), fd.st.from_enc_udata);
    EXPECT_EQ(static_cast<void *>(fd.udata[1]), fd.st.to_enc_udata);
    EXPECT_EQ(0, std::memcmp(heap->from_enc_udata, fd.st.from_enc_udata, sizeof(iso2022kr_udata)));
    EXPECT_EQ(0, std::memcmp(heap->to_enc_udata, fd.st.to_enc_udata, UNICODE_UDATA_SIZE));
    conv_state same = fd.st;
    same.from_enc_udata = heap->from_enc_udata;
    same.to_enc_udata = heap->to_enc_udata;
    EXPECT_EQ(0, std::memcmp(heap.get(), &same, sizeof same));

    // It converts and resets like any descriptor, its blocks staying put.
    const char text[] = "A\x1b$)C\x0e\x30\x21\x0f";
    const char *in = text;
    size_t in_left = sizeof text - 1;
    char out[8];
    char *o = out;
    size_t o_left = sizeof out;
    EXPECT_EQ(0u, _generic_iconv(&fd.st, &in, &in_left, &o, &o_left));
    EXPECT_EQ(0u, _generic_iconv(&fd.st, nullptr, nullptr, &o, &o_left));
    EXPECT_EQ(bytes({0x41, 0x00, 0x00, 0xAC}), bytes(out, o));
    EXPECT_EQ(static_cast<void *>(fd.udata[0]), fd.st.from_enc_udata);

    errno = ERRNO_SENTINEL;
    generic_frame_close(&fd);
    EXPECT_EQ(ERRNO_SENTINEL, errno);
    EXPECT_EQ(nullptr, fd.st.from_enc_udata);
    EXPECT_EQ(nullptr, fd.st.to_enc_udata);
    EXPECT_EQ(nullptr, fd.st.translit_lib);
}

// Encodings that do not declare the size of their private state allocate
// it in init_udata as at any open; the close frees exactly those blocks
// (the sanitizer build reports one that it leaks or frees wrongly), also
// after a failed open.
TEST_F(descriptor_test, frame_open_lets_undeclared_encodings_allocate)
{
    struct frame_case {
        const char *name;
        int (*target_init)(void **);
        int result;
    };
    const frame_case cases[] = {
        {"both_allocate", ascii7_init_udata, 1},
        {"target_fails", enomem_init_udata, 0},
    };
    for (const frame_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_test_descriptors();
        encoding_desc to = ascii7_desc;
        to.init_udata = c.target_init;
        frame_descriptor fd;
        errno = 0;
        ASSERT_EQ(c.result, generic_frame_open(&fd, &bytes_desc, &to));
        if (c.result == 0) {
            EXPECT_EQ(ENOMEM, errno);
        }
        EXPECT_EQ(1, calls.bytes_init);
        ASSERT_NE(nullptr, fd.st.from_enc_udata);
        EXPECT_NE(static_cast<void *>(fd.udata[0]), fd.st.from_enc_udata);
        if (c.result == 1) {
            EXPECT_NE(nullptr, fd.st.to_enc_udata);
            EXPECT_NE(static_cast<void *>(fd.udata[1]), fd.st.to_enc_udata);
            const char *in = "ab";
            size_t in_left = 2;
            char out[4];
            char *o = out;
            size_t o_left = sizeof out;
            EXPECT_EQ(0u, _generic_iconv(&fd.st, &in, &in_left, &o, &o_left));
            EXPECT_EQ(ascii("ab"), bytes(out, o));
            EXPECT_EQ(2u, bytes_position(&fd.st));
        } else {
            EXPECT_EQ(nullptr, fd.st.to_enc_udata);
        }
        errno = ERRNO_SENTINEL;
        generic_frame_close(&fd);
        EXPECT_EQ(ERRNO_SENTINEL, errno);
        EXPECT_EQ(nullptr, fd.st.from_enc_udata);
        EXPECT_EQ(nullptr, fd.st.to_enc_udata);
    }
}

// A frame opened from a plan is the frame that generic_frame_open makes,
// byte for byte (its blocks and its record, pointers taken relative to the
// frame), whatever the frame held before; errno stays as it was. A pair
// with a side that allocates its private state is opened by
// generic_frame_open at every open: init_udata runs each time, and the
// close frees what it allocated (the sanitizer build reports a leak), also
// after a failed open.
TEST_F(descriptor_test, planned_frame_open_matches_the_frame_open)
{
    encoding_desc failing_target = ascii7_desc;
    failing_target.init_udata = enomem_init_udata;
    struct plan_case {
        const char *name;
        const encoding_desc *from;
        const encoding_desc *to;
        bool copied;  // both blocks come from the plan
        int result;
    };
    const plan_case cases[] = {
        {"into_ucs2le", &iso2022kr_desc, &ucs2le_desc, true, 1},
        {"into_iso2022kr", &ucs2le_desc, &iso2022kr_desc, true, 1},
        {"both_allocate", &bytes_desc, &ascii7_desc, false, 1},
        {"target_fails", &bytes_desc, &failing_target, false, 0},
        // One side's block in the frame, the other's allocated: the close
        // frees only the allocated one (the sanitizer build sees both).
        {"source_allocates_target_declares", &bytes_desc, &ucs2le_desc, false, 1},
    };
    for (const plan_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_test_descriptors();
        const frame_plan plan = generic_frame_plan(c.from, c.to);
        EXPECT_EQ(c.copied, plan.opened[0] && plan.opened[1]);
        const int inits_after_plan = calls.bytes_init;

        frame_descriptor want;
        std::memset(&want, 0x5A, sizeof want);
        ASSERT_EQ(c.result, generic_frame_open(&want, c.from, c.to));
        for (int open = 0; open < 2; ++open) {
            SCOPED_TRACE(open);
            frame_descriptor got;
            std::memset(&got, 0xA5, sizeof got);
            errno = c.result == 1 ? ERRNO_SENTINEL : 0;
            ASSERT_EQ(c.result, generic_frame_open_planned(&got, plan));
            EXPECT_EQ(c.result == 1 ? ERRNO_SENTINEL : ENOMEM, errno);
            EXPECT_EQ(0, std::memcmp(want.udata, got.udata, sizeof got.udata));
            if (c.copied) {
                EXPECT_EQ(static_cast<void *>(got.udata[0]), got.st.from_enc_udata);
                EXPECT_EQ(static_cast<void *>(got.udata[1]), got.st.to_enc_udata);
                conv_state same = got.st;
                same.from_enc_udata = want.st.from_enc_udata;
                same.to_enc_udata = want.st.to_enc_udata;
                EXPECT_EQ(0, std::memcmp(&want.st, &same, sizeof same));
            } else {
                // Opened by the encodings themselves, once per open.
                EXPECT_EQ(inits_after_plan + 2 + open, calls.bytes_init);
                EXPECT_NE(nullptr, got.st.from_enc_udata);
                EXPECT_NE(static_cast<void *>(got.udata[0]), got.st.from_enc_udata);
                EXPECT_EQ(c.result == 1, got.st.to_enc_udata != nullptr);
                if (c.to == &ucs2le_desc) {
                    EXPECT_EQ(static_cast<void *>(got.udata[1]), got.st.to_enc_udata);
                }
            }
            errno = ERRNO_SENTINEL;
            generic_frame_close(&got);
            EXPECT_EQ(ERRNO_SENTINEL, errno);
            EXPECT_EQ(nullptr, got.st.from_enc_udata);
            EXPECT_EQ(nullptr, got.st.to_enc_udata);
        }
        generic_frame_close(&want);
    }
}

} // namespace
