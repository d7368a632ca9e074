/* Converts through the adapter with the C library's iconv(3), the way a
 * program does: whole buffers, input fed one byte at a time with output
 * room of one unit, resets with and without output, //IGNORE, and the
 * errors with the positions they leave. Every result is checked against
 * the bytes the modules are known to give.
 *
 * usage: iconv_api_test GCONV_DIR CHARSET
 * GCONV_DIR holds the gconv-modules file that makes CHARSET ours. */
#define _GNU_SOURCE
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *charset;
static int failures;

#define FAIL(...)                                                                                                     \
    do {                                                                                                              \
        fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__);                                                          \
        fprintf(stderr, __VA_ARGS__);                                                                                 \
        fputc('\n', stderr);                                                                                          \
        ++failures;                                                                                                   \
    } while (0)

enum outcome { DONE, BAD_INPUT, CUT_SHORT };

static const char *outcome_name(enum outcome o)
{
    return o == DONE ? "done" : o == BAD_INPUT ? "EILSEQ" : "EINVAL";
}

struct result {
    unsigned char out[1024];
    size_t len;
    enum outcome outcome;
    size_t offset;     /* input consumed when the conversion stopped */
    int skipped;       /* an //IGNORE call reported EILSEQ after going on */
};

static iconv_t open_or_die(const char *to, const char *from)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == (iconv_t)-1) {
        fprintf(stderr, "iconv_open(%s, %s): %s\n", to, from, strerror(errno));
        exit(2);
    }
    return cd;
}

static void append(struct result *r, const char *p, size_t n)
{
    if (r->len + n > sizeof r->out) {
        fprintf(stderr, "output larger than the test buffer\n");
        exit(2);
    }
    memcpy(r->out + r->len, p, n);
    r->len += n;
}

/* The reset with output after the input, with output room growing from
 * `room` only when not even the shift sequence fits. */
static void finish(iconv_t cd, struct result *r, size_t room)
{
    for (size_t give = room;;) {
        char buf[64];
        char *op = buf;
        size_t ol = give;
        size_t n = iconv(cd, NULL, NULL, &op, &ol);
        append(r, buf, (size_t)(op - buf));
        if (n != (size_t)-1)
            return;
        if (errno != E2BIG || give >= sizeof buf) {
            FAIL("reset: %s", strerror(errno));
            return;
        }
        if (op == buf)
            ++give;
    }
}

/* One call on the whole input into a large buffer, then the reset. */
static struct result convert_whole(iconv_t cd, const unsigned char *in, size_t len, int ignore)
{
    struct result r;
    memset(&r, 0, sizeof r);
    char *ip = (char *)in;
    size_t il = len;
    char buf[1024];
    char *op = buf;
    size_t ol = sizeof buf;
    size_t n = iconv(cd, &ip, &il, &op, &ol);
    append(&r, buf, (size_t)(op - buf));
    r.offset = (size_t)((unsigned char *)ip - in);
    if (n == (size_t)-1) {
        if (errno == EILSEQ && ignore && il == 0)
            r.skipped = 1;
        else if (errno == EILSEQ)
            r.outcome = BAD_INPUT;
        else if (errno == EINVAL)
            r.outcome = CUT_SHORT;
        else
            FAIL("whole call: %s", strerror(errno));
    }
    if (r.outcome == DONE)
        finish(cd, &r, sizeof buf);
    return r;
}

/* Input offered one more byte per call, output room of `unit` bytes per
 * call (more only when a call can write nothing at all in it), then the
 * reset in the same rooms. Checks on every call that a failing call moved
 * the pointers only past what it converted. */
static struct result convert_pieces(iconv_t cd, const unsigned char *in, size_t len, size_t unit, int ignore)
{
    struct result r;
    memset(&r, 0, sizeof r);
    size_t done = 0;  /* input consumed so far */
    size_t avail = 0; /* input offered so far */
    size_t give = unit;
    while (done < len) {
        if (avail < len && give == unit)
            ++avail;
        char *ip = (char *)in + done;
        size_t il = avail - done;
        char buf[64];
        char *op = buf;
        size_t ol = give;
        size_t n = iconv(cd, &ip, &il, &op, &ol);
        const int err = errno;
        const size_t used = (size_t)((unsigned char *)ip - (in + done));
        const size_t wrote = (size_t)(op - buf);
        if (used + il != avail - done || wrote + ol != give)
            FAIL("pointers and counts disagree at offset %zu", done);
        append(&r, buf, wrote);
        done += used;
        if (n != (size_t)-1) {
            give = unit;
            if (avail == len && done < len)
                FAIL("success with input left at offset %zu", done);
            continue;
        }
        if (err == E2BIG) {
            if (used == 0 && wrote == 0) {
                if (give >= sizeof buf) {
                    FAIL("no progress at offset %zu", done);
                    break;
                }
                ++give; /* the next character needs more room */
            } else {
                give = unit;
            }
            continue;
        }
        give = unit;
        if (err == EINVAL) {
            if (avail == len) {
                r.outcome = CUT_SHORT;
                break;
            }
            continue; /* wait for the rest of the character */
        }
        if (err == EILSEQ && ignore && done == avail) {
            r.skipped = 1;
            continue;
        }
        if (err == EILSEQ) {
            r.outcome = BAD_INPUT;
            break;
        }
        FAIL("call at offset %zu: %s", done, strerror(err));
        break;
    }
    r.offset = done;
    if (r.outcome == DONE)
        finish(cd, &r, unit);
    return r;
}

static void print_bytes(const char *label, const unsigned char *p, size_t n)
{
    fprintf(stderr, "  %s:", label);
    for (size_t i = 0; i < n; ++i)
        fprintf(stderr, " %02x", p[i]);
    fputc('\n', stderr);
}

struct cse {
    const char *name;
    int to_ours;        /* 1: FROM is the other encoding, TO is ours */
    const char *other;  /* the other encoding */
    const char *in;
    size_t in_len;
    const char *out;
    size_t out_len;
    enum outcome outcome;
    size_t offset;      /* where the input stops, for an error */
    size_t unit;        /* output room per call in the piecewise run */
};

#define B(s) s, sizeof(s) - 1

static const struct cse CASES[] = {
    /* ISO-2022-KR in */
    {"ascii and a syllable", 0, "UTF-8", B("A\x1b$)C\x0e\x30\x21\x0f" "B"), B("A\xea\xb0\x80" "B"), DONE, 0, 1},
    {"to UCS-2LE", 0, "UCS-2LE", B("A\x1b$)C\x0e\x30\x21\x0f" "B"), B("A\0\0\xac" "B\0"), DONE, 0, 2},
    {"symbols and hanja", 0, "UTF-8", B("\x0e\x21\x24\x4a\x21\x0f!"), B("\xc2\xb7\xe4\xbc\xbd!"), DONE, 0, 1},
    {"designator inside SO returns to ASCII", 0, "UCS-2LE", B("\x0e\x1b$)CA"), B("A\0"), DONE, 0, 2},
    {"illegal byte", 0, "UTF-8", B("a\x0e\x30\x21\x0f\x80" "b"), B("a\xea\xb0\x80"), BAD_INPUT, 5, 1},
    {"pair without a character", 0, "UCS-2LE", B("ab\x0e\x22\x68\x0f"), B("a\0b\0"), BAD_INPUT, 3, 2},
    {"pair cut by SI", 0, "UCS-2LE", B("\x0e\x30\x21\x30\x0f" "A"), B("\0\xac"), BAD_INPUT, 3, 2},
    {"pair cut short at the end", 0, "UTF-8", B("a\x0e\x30"), B("a"), CUT_SHORT, 2, 1},
    {"designator cut short at the end", 0, "UTF-8", B("a\x1b$)"), B("a"), CUT_SHORT, 1, 1},
    /* ISO-2022-KR out: the designator just before the first pair, the
     * final SI from the reset */
    {"designator before the first pair", 1, "UTF-8", B("a\n\xea\xb0\x80"), B("a\n\x1b$)C\x0e\x30\x21\x0f"), DONE, 0, 1},
    {"SI before ASCII, SO again", 1, "UTF-8", B("\xea\xb0\x80" "a\xea\xb0\x80"),
     B("\x1b$)C\x0e\x30\x21\x0f" "a\x0e\x30\x21\x0f"), DONE, 0, 1},
    {"from UCS-2LE", 1, "UCS-2LE", B("A\0\0\xac"), B("A\x1b$)C\x0e\x30\x21\x0f"), DONE, 0, 1},
    {"ASCII only: no designator", 1, "UTF-8", B("plain"), B("plain"), DONE, 0, 1},
    {"not in KS X 1001 becomes ?", 1, "UTF-8", B("a\xea\xb0\x82" "b"), B("a?b"), DONE, 0, 1},
    {"U+FEFF is dropped", 1, "UTF-8", B("\xef\xbb\xbf" "a\xef\xbb\xbf" "b"), B("ab"), DONE, 0, 1},
    {"beyond the BMP is illegal", 1, "UTF-8", B("a\xea\xb0\x80\xf0\x9f\x98\x80" "b"), B("a\x1b$)C\x0e\x30\x21"),
     BAD_INPUT, 4, 1},
    {"UTF-8 cut short", 1, "UTF-8", B("a\xea\xb0"), B("a"), CUT_SHORT, 1, 1},
};

static void check(const struct cse *c, const char *how, const struct result *r, const unsigned char *want,
                  size_t want_len, enum outcome want_outcome)
{
    int bad = 0;
    if (r->len != want_len || memcmp(r->out, want, want_len) != 0) {
        FAIL("%s (%s): output differs", c->name, how);
        bad = 1;
    }
    if (r->outcome != want_outcome) {
        FAIL("%s (%s): %s, expected %s", c->name, how, outcome_name(r->outcome), outcome_name(want_outcome));
        bad = 1;
    } else if (want_outcome != DONE && r->offset != c->offset) {
        FAIL("%s (%s): stopped at %zu, expected %zu", c->name, how, r->offset, c->offset);
        bad = 1;
    }
    if (bad) {
        print_bytes("got", r->out, r->len);
        print_bytes("expected", want, want_len);
    }
}

static void run_cases(void)
{
    for (size_t i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
        const struct cse *c = &CASES[i];
        const char *to = c->to_ours ? charset : c->other;
        const char *from = c->to_ours ? c->other : charset;
        const unsigned char *in = (const unsigned char *)c->in;
        const unsigned char *want = (const unsigned char *)c->out;

        iconv_t cd = open_or_die(to, from);
        struct result whole = convert_whole(cd, in, c->in_len, 0);
        check(c, "whole", &whole, want, c->out_len, c->outcome);
        /* The same descriptor again after a reset gives the same. */
        iconv(cd, NULL, NULL, NULL, NULL);
        struct result again = convert_whole(cd, in, c->in_len, 0);
        check(c, "again after reset", &again, want, c->out_len, c->outcome);
        iconv_close(cd);

        cd = open_or_die(to, from);
        struct result pieces = convert_pieces(cd, in, c->in_len, c->unit, 0);
        check(c, "pieces", &pieces, want, c->out_len, c->outcome);
        iconv_close(cd);
    }
}

/* //IGNORE: everything converted, the bad parts dropped, and iconv(3)
 * still says EILSEQ, having consumed the whole input, as the library's own
 * converters do. */
struct ignore_case {
    const char *name;
    int to_ours;
    const char *other;
    const char *in;
    size_t in_len;
    const char *out;
    size_t out_len;
    int skips; /* whether anything illegal is in the input */
};

/* clang-format off */
static const struct ignore_case IGNORE_CASES[] = {
    {"illegal byte and unmapped pair", 0, "UTF-8", B("a\x80" "b\x0e\x22\x68\x30\x21\x0f" "c"), B("ab\xea\xb0\x80" "c"),
     1},
    /* The SI after a cut pair still shifts back: what follows is ASCII. */
    {"pair cut by SI shifts back", 0, "UCS-2LE", B("\x0e\x30\x0f\x30\x21"), B("0\0!\0"), 1},
    {"clean input", 0, "UTF-8", B("a\x0e\x30\x21\x0f"), B("a\xea\xb0\x80"), 0},
    {"beyond the BMP and not in KS X 1001", 1, "UTF-8", B("a\xf0\x9f\x98\x80" "b\xea\xb0\x82\xea\xb0\x80"),
     B("ab\x1b$)C\x0e\x30\x21\x0f"), 1},
    {"not in KS X 1001 is no error", 1, "UTF-8", B("a\xea\xb0\x82" "b"), B("ab"), 0},
};
/* clang-format on */

static void run_ignore_cases(void)
{
    for (size_t i = 0; i < sizeof IGNORE_CASES / sizeof IGNORE_CASES[0]; ++i) {
        const struct ignore_case *c = &IGNORE_CASES[i];
        char to[64], from[64];
        snprintf(to, sizeof to, "%s//IGNORE", c->to_ours ? charset : c->other);
        snprintf(from, sizeof from, "%s", c->to_ours ? c->other : charset);
        const unsigned char *in = (const unsigned char *)c->in;
        const unsigned char *want = (const unsigned char *)c->out;
        struct cse as_case = {c->name, c->to_ours, c->other, c->in, c->in_len, c->out, c->out_len, DONE, 0, 1};

        iconv_t cd = open_or_die(to, from);
        struct result whole = convert_whole(cd, in, c->in_len, 1);
        check(&as_case, "//IGNORE whole", &whole, want, c->out_len, DONE);
        if (whole.skipped != c->skips)
            FAIL("%s: //IGNORE whole call %s EILSEQ", c->name, whole.skipped ? "reported" : "did not report");
        iconv_close(cd);

        cd = open_or_die(to, from);
        struct result pieces = convert_pieces(cd, in, c->in_len, c->to_ours ? 1 : 2, 1);
        check(&as_case, "//IGNORE pieces", &pieces, want, c->out_len, DONE);
        if (pieces.skipped != c->skips)
            FAIL("%s: //IGNORE pieces %s EILSEQ", c->name, pieces.skipped ? "reported" : "did not report");
        iconv_close(cd);
    }
}

static size_t call(iconv_t cd, const char *in, size_t len, struct result *r)
{
    char *ip = (char *)in;
    size_t il = len;
    char buf[256];
    char *op = buf;
    size_t ol = sizeof buf;
    size_t n = iconv(cd, &ip, &il, &op, &ol);
    append(r, buf, (size_t)(op - buf));
    if (n == (size_t)-1 || il != 0)
        FAIL("call on %zu bytes: %s", len, strerror(errno));
    return n;
}

static void expect_bytes(const char *what, const struct result *r, const char *want, size_t want_len)
{
    if (r->len != want_len || memcmp(r->out, want, want_len) != 0) {
        FAIL("%s: output differs", what);
        print_bytes("got", r->out, r->len);
        print_bytes("expected", (const unsigned char *)want, want_len);
    }
}

/* Resets between texts on one descriptor. */
static void run_resets(void)
{
    /* With output: the final SI goes out, and the next pair is preceded by
     * the designator again, as after open. */
    iconv_t cd = open_or_die(charset, "UTF-8");
    struct result r;
    memset(&r, 0, sizeof r);
    call(cd, B("\xea\xb0\x80"), &r);
    finish(cd, &r, 1);
    finish(cd, &r, 1); /* nothing more is due */
    call(cd, B("\xea\xb0\x80"), &r);
    finish(cd, &r, 1);
    expect_bytes("reset with output", &r, B("\x1b$)C\x0e\x30\x21\x0f\x1b$)C\x0e\x30\x21\x0f"));

    /* No room for the SI: E2BIG, nothing written, and the reset can be
     * repeated. */
    memset(&r, 0, sizeof r);
    call(cd, B("\xea\xb0\x80"), &r);
    char c;
    char *op = &c;
    size_t ol = 0;
    if (iconv(cd, NULL, NULL, &op, &ol) != (size_t)-1 || errno != E2BIG || op != &c)
        FAIL("reset without room did not give E2BIG untouched");
    finish(cd, &r, 1);
    expect_bytes("reset retried", &r, B("\x1b$)C\x0e\x30\x21\x0f"));
    iconv_close(cd);

    /* Without output: the state is forgotten. Decoding, "!!" after SO is a
     * pair (U+3000); after the reset it is ASCII again. */
    cd = open_or_die("UCS-2LE", charset);
    memset(&r, 0, sizeof r);
    call(cd, B("\x0e!!"), &r);
    if (iconv(cd, NULL, NULL, NULL, NULL) != 0)
        FAIL("reset without output failed: %s", strerror(errno));
    call(cd, B("!!"), &r);
    expect_bytes("reset without output", &r, B("\0\x30!\0!\0"));

    /* Double-byte mode survives between calls that split anywhere. */
    memset(&r, 0, sizeof r);
    iconv(cd, NULL, NULL, NULL, NULL);
    call(cd, B("\x0e"), &r);
    call(cd, B("\x30\x21"), &r);
    call(cd, B("\x0f!"), &r);
    expect_bytes("state across calls", &r, B("\0\xac!\0"));
    iconv_close(cd);
}

/* E2BIG leaves both pointers after the last character that fitted. */
static void run_full_output(void)
{
    iconv_t cd = open_or_die("UCS-2LE", charset);
    static const char in[] = "ab\x0e\x30\x21";
    char *ip = (char *)in;
    size_t il = sizeof in - 1;
    char buf[5];
    char *op = buf;
    size_t ol = sizeof buf;
    errno = 0;
    if (iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 || errno != E2BIG)
        FAIL("five bytes of room for three characters did not give E2BIG");
    /* The SO before the pair may be consumed already; its effect is kept. */
    if ((ip != in + 2 && ip != in + 3) || op != buf + 4 || ol != 1)
        FAIL("E2BIG left input at %td and output at %td", ip - in, op - buf);
    struct result r;
    memset(&r, 0, sizeof r);
    append(&r, buf, (size_t)(op - buf));
    call(cd, ip, il, &r);
    expect_bytes("after E2BIG", &r, B("a\0b\0\0\xac"));
    iconv_close(cd);

    /* The designator, SO and the pair are written together or not at all. */
    cd = open_or_die(charset, "UTF-8");
    static const char in2[] = "\xea\xb0\x80";
    char out2[6];
    ip = (char *)in2;
    il = sizeof in2 - 1;
    op = out2;
    ol = sizeof out2;
    errno = 0;
    if (iconv(cd, &ip, &il, &op, &ol) != (size_t)-1 || errno != E2BIG || ip != in2 || op != out2)
        FAIL("six bytes of room for the first pair were not refused whole");
    iconv_close(cd);
}

/* iconv(3)'s result counts characters converted in a non-reversible way. */
static void run_irreversible(void)
{
    iconv_t cd = open_or_die(charset, "UTF-8");
    struct result r;
    memset(&r, 0, sizeof r);
    size_t n = call(cd, B("\xea\xb0\x82\xea\xb0\x82" "a"), &r);
    if (n != 2)
        FAIL("two characters replaced, iconv(3) returned %zu", n);
    n = call(cd, B("\xea\xb0\x80" "a"), &r);
    if (n != 0)
        FAIL("nothing replaced, iconv(3) returned %zu", n);
    iconv_close(cd);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s GCONV_DIR CHARSET\n", argv[0]);
        return 2;
    }
    setenv("GCONV_PATH", argv[1], 1);
    charset = argv[2];
    run_cases();
    run_ignore_cases();
    run_resets();
    run_full_output();
    run_irreversible();
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
