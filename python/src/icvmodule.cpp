// icv._icv: the codec's conversions for Python, on the same engine and
// encodings that the modules are built from, linked in. Python's codec
// machinery asks more of a conversion than a module call gives: an error
// handler called with the exact range of each bad sequence, state that a
// caller can read and set, and a string object as the output. This file
// adds those around _generic_iconv and nothing else: every character that
// goes out is the engine's.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/ISO2022-KR.h"
#include "encodings/encodings.h"
#include "encodings/kernels/kernel_tier.h"
#include "generic_iconv/generic_iconv.h"

namespace {

constexpr const char *CODEC_NAME = "iso2022_kr_icv";
// Each encoding's private block is two 32-bit words; the first is its
// current state, the second a snapshot the engine takes before each
// character.
constexpr size_t UDATA_SIZE = 8;
// UCS-2LE is fed to the encoder from strings of other kinds in pieces of
// this many characters.
constexpr Py_ssize_t WIDEN_CHUNK = 8192;
// 2-byte strings go to the engine straight from their storage in pieces of
// this many characters; a piece with a character the engine cannot write
// is converted again, so the piece bounds that cost.
constexpr Py_ssize_t STRAIGHT_PIECE = 64 * 1024;
constexpr Py_ssize_t FIRST_PIECE = 4096;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool NATIVE_UCS2LE = true;
#else
constexpr bool NATIVE_UCS2LE = false;
#endif

// ---- descriptors -----------------------------------------------------------

conv_state *open_descriptor(const encoding_desc *from, const encoding_desc *to)
{
    conv_state *st = static_cast<conv_state *>(calloc(1, sizeof(conv_state)));
    if (st == nullptr)
        return nullptr;
    st->from_enc = from;
    st->to_enc = to;
    if (!_generic_iconv_open(st)) {
        _generic_iconv_close(st);
        free(st);
        return nullptr;
    }
    return st;
}

void close_descriptor(conv_state *st)
{
    if (st != nullptr) {
        _generic_iconv_close(st);
        free(st);
    }
}

// A reset without output: both encodings back to their initial states.
void reset_quietly(conv_state *st)
{
    _generic_iconv(st, nullptr, nullptr, nullptr, nullptr);
}

struct descriptor_guard {
    conv_state *st;
    ~descriptor_guard() { close_descriptor(st); }
};

// The state that Python's getstate reports and setstate takes: small
// numbers for what lasts between calls, 0 for the initial state.
// - Decoder: 1 while SO is in effect, else 0 (the UCS-2 side converts alike
//   fresh or settled, and the shift on record is the encoder's).
// - Encoder: 0 before the designator is written, 1 after it in SI, 2 in SO.
// setstate makes a state by converting the bytes or characters that lead
// to it on a reset descriptor, so that it is one the engine itself makes.
constexpr long DECODER_STATES = 2;
constexpr long ENCODER_STATES = 3;

long decoder_state_of(const conv_state *st)
{
    return static_cast<const iso2022kr_udata *>(st->from_enc_udata)->curr_states._gstate == iso2022kr::G2 ? 1 : 0;
}

long encoder_state_of(const conv_state *st)
{
    const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(st->to_enc_udata)->curr_states;
    if (cs._designated == 0)
        return 0;
    return cs._shift == 0 ? 1 : 2;
}

// Runs bytes through st, into a scratch output; the engine's result.
size_t feed(conv_state *st, const void *bytes, size_t count, size_t *left)
{
    char out[32];
    const char *in = static_cast<const char *>(bytes);
    char *o = out;
    size_t outleft = sizeof out;
    *left = count;
    return _generic_iconv(st, &in, left, &o, &outleft);
}

// Puts a reset descriptor into a state that decoder_state_of reports as v.
void make_decoder_state(conv_state *st, long v)
{
    reset_quietly(st);
    if (v == 1) {
        size_t left;
        feed(st, "\x0e", 1, &left);
    }
}

// The same for encoder_state_of: U+AC00 writes the designator and SO; 'a'
// then shifts back.
void make_encoder_state(conv_state *st, long v)
{
    reset_quietly(st);
    size_t left;
    if (v >= 1)
        feed(st, "\x00\xac", 2, &left);
    if (v == 1)
        feed(st, "a\x00", 2, &left);
}

// Whether held bytes are what a decoder in state v could keep: the start of
// one character that the end of the input cut.
bool could_hold(long v, const char *bytes, Py_ssize_t count)
{
    if (count == 0)
        return true;
    conv_state *st = open_descriptor(&iso2022kr_desc, &ucs2le_desc);
    if (st == nullptr)
        return false;
    make_decoder_state(st, v);
    size_t left;
    const size_t r = feed(st, bytes, static_cast<size_t>(count), &left);
    const bool cut = r == static_cast<size_t>(-1) && st->_errno == EINVAL && left == static_cast<size_t>(count);
    close_descriptor(st);
    return cut;
}

// A state number from Python, or -1 with an exception set.
long state_number(PyObject *v, long count)
{
    if (!PyLong_Check(v)) {
        PyErr_Format(PyExc_TypeError, "setstate(): the state must be an int, not %.100s", Py_TYPE(v)->tp_name);
        return -1;
    }
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred())
        return -1;
    if (overflow != 0 || n < 0 || n >= count) {
        PyErr_Format(PyExc_ValueError, "setstate(): %R is not a state of this codec", v);
        return -1;
    }
    return n;
}

// ---- error handlers --------------------------------------------------------

enum class handler_kind { strict, ignore, replace, other };

handler_kind kind_of(const char *errors)
{
    if (errors == nullptr || std::strcmp(errors, "strict") == 0)
        return handler_kind::strict;
    if (std::strcmp(errors, "ignore") == 0)
        return handler_kind::ignore;
    if (std::strcmp(errors, "replace") == 0)
        return handler_kind::replace;
    return handler_kind::other;
}

// Calls the handler registered under errors with the exception object and
// checks its answer as Python's own codecs do. Returns the replacement (a
// new reference) and sets *newpos, or null with an exception set.
PyObject *call_handler(PyObject **handler, const char *errors, PyObject *exc, Py_ssize_t length, bool encoding,
                       Py_ssize_t *newpos)
{
    if (*handler == nullptr) {
        *handler = PyCodec_LookupError(errors);
        if (*handler == nullptr)
            return nullptr;
    }
    PyObject *res = PyObject_CallOneArg(*handler, exc);
    if (res == nullptr)
        return nullptr;
    PyObject *repl = nullptr;
    Py_ssize_t pos = 0;
    const bool shape = PyTuple_Check(res) && PyTuple_GET_SIZE(res) == 2 && PyLong_Check(PyTuple_GET_ITEM(res, 1));
    if (shape) {
        repl = PyTuple_GET_ITEM(res, 0);
        if (!(PyUnicode_Check(repl) || (encoding && PyBytes_Check(repl))))
            repl = nullptr;
    }
    if (repl == nullptr) {
        PyErr_SetString(PyExc_TypeError, encoding ? "encoding error handler must return (str/bytes, int) tuple"
                                                  : "decoding error handler must return (str, int) tuple");
        Py_DECREF(res);
        return nullptr;
    }
    // A position beyond what an index can hold is out of bounds too, as
    // Python's own codecs say.
    int overflow = 0;
    const long long p = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(res, 1), &overflow);
    if (p == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    bool inside = overflow == 0 && p >= -static_cast<long long>(length) && p <= static_cast<long long>(length);
    pos = inside ? static_cast<Py_ssize_t>(p < 0 ? p + length : p) : 0;
    if (!inside) {
        PyErr_Format(PyExc_IndexError, "position %R from error handler out of bounds", PyTuple_GET_ITEM(res, 1));
        Py_DECREF(res);
        return nullptr;
    }
    Py_INCREF(repl);
    Py_DECREF(res);
    *newpos = pos;
    return repl;
}

// ---- decoding --------------------------------------------------------------

// What a byte is to the engine in single-byte mode, found at import by
// converting it from the initial state, alone and before a letter: a
// character of its own value that leaves the state as it was, or an
// illegal sequence of that one byte that leaves it too (the decoder's own
// reader says how long), or anything else (shifts, ESC), which only the
// engine reads. After an error the codec takes the first two kinds itself,
// so that text dense with errors does not cost an engine call per error.
enum class byte_class : uint8_t { other, itself, illegal };
byte_class SINGLE_BYTE[256];

bool build_byte_classes()
{
    conv_state *st = open_descriptor(&iso2022kr_desc, &ucs2le_desc);
    if (st == nullptr)
        return false;
    unsigned char fresh[UDATA_SIZE];
    std::memcpy(fresh, st->from_enc_udata, UDATA_SIZE);
    for (unsigned b = 0; b < 256; ++b) {
        bool itself = true, illegal = true;
        for (size_t len = 1; len <= 2; ++len) {
            const unsigned char in[2] = {static_cast<unsigned char>(b), 'A'};
            unsigned char out[8];
            const char *ip = reinterpret_cast<const char *>(in);
            size_t inleft = len;
            char *op = reinterpret_cast<char *>(out);
            size_t outleft = sizeof out;
            reset_quietly(st);
            const size_t r = _generic_iconv(st, &ip, &inleft, &op, &outleft);
            const size_t wrote = sizeof out - outleft;
            itself = itself && r == 0 && inleft == 0 && wrote == 2 * len && out[0] == b && out[1] == 0 &&
                     (len == 1 || (out[2] == 'A' && out[3] == 0));
            if (len == 1)
                itself = itself && source_in_initial_state(st);
            illegal = illegal && r == static_cast<size_t>(-1) && st->_errno == EILSEQ && inleft == len && wrote == 0;
            if (illegal) {
                // As the codec reads it after an error: one byte, and the
                // state after the read is the initial one.
                reset_quietly(st);
                st->_errno = 0;
                uint32_t inc;
                const int n = st->from_enc->read_char(st, in, len, &inc);
                illegal = n == 1 && st->_errno == EILSEQ && std::memcmp(st->from_enc_udata, fresh, 4) == 0;
            }
            st->_errno = 0;
        }
        SINGLE_BYTE[b] = itself ? byte_class::itself : illegal ? byte_class::illegal : byte_class::other;
    }
    close_descriptor(st);
    return true;
}

// The pairs of double-byte mode (both bytes 0x21..0x7E) that the engine
// refuses, as an illegal sequence of both bytes that leaves the state as it
// was, found at import the same way.
uint8_t UNMAPPED_PAIR[94 * 94 / 8 + 1];

inline bool unmapped_pair(unsigned char lead, unsigned char trail)
{
    const unsigned l = lead - 0x21u, t = trail - 0x21u;
    if (l >= 94 || t >= 94)
        return false;
    const unsigned i = l * 94 + t;
    return (UNMAPPED_PAIR[i >> 3] >> (i & 7) & 1) != 0;
}

bool build_unmapped_pairs()
{
    conv_state *st = open_descriptor(&iso2022kr_desc, &ucs2le_desc);
    if (st == nullptr)
        return false;
    for (unsigned i = 0; i < 94 * 94; ++i) {
        const unsigned char in[3] = {0x0E, static_cast<unsigned char>(0x21 + i / 94),
                                     static_cast<unsigned char>(0x21 + i % 94)};
        unsigned char out[8];
        const char *ip = reinterpret_cast<const char *>(in);
        size_t inleft = sizeof in;
        char *op = reinterpret_cast<char *>(out);
        size_t outleft = sizeof out;
        reset_quietly(st);
        const size_t r = _generic_iconv(st, &ip, &inleft, &op, &outleft);
        bool unmapped = r == static_cast<size_t>(-1) && st->_errno == EILSEQ && inleft == 2 && outleft == sizeof out;
        st->_errno = 0;
        if (unmapped) {
            unsigned char state[UDATA_SIZE];
            std::memcpy(state, st->from_enc_udata, UDATA_SIZE);
            if (st->from_enc->save_udata)
                st->from_enc->save_udata(st->from_enc_udata);
            uint32_t inc;
            const int n = st->from_enc->read_char(st, in + 1, 2, &inc);
            unmapped = n == 2 && std::memcmp(st->from_enc_udata, state, 4) == 0;
            st->_errno = 0;
        }
        if (unmapped)
            UNMAPPED_PAIR[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
    close_descriptor(st);
    return true;
}

// The capacity an output object grows to when n more units must fit after
// len of cap: doubled, or just enough when doubling is not.
Py_ssize_t grown_capacity(Py_ssize_t cap, Py_ssize_t len, Py_ssize_t n)
{
    return cap * 2 - len >= n ? cap * 2 : len + n;
}

// A large output buffer is fresh memory from the system, whose first touch
// of each page costs more than converting into it; huge pages take that
// cost once per 2 MiB instead of once per 4 KiB.
constexpr size_t HUGE_OUTPUT = 32u << 20;

void advise_huge_pages(void *p, size_t bytes)
{
#if defined(MADV_HUGEPAGE)
    if (bytes < HUGE_OUTPUT)
        return;
    const uintptr_t page = 4096;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The string kinds by the largest character they hold.
constexpr Py_UCS4 KIND_MAX[] = {0x7F, 0xFF, 0xFFFF, 0x10FFFF};

int kind_index_of(Py_UCS4 maxchar)
{
    int k = 0;
    while (KIND_MAX[k] < maxchar)
        ++k;
    return k;
}

// Units decoded into the scratch buffer at a time, when the string being
// built is not a 2-byte one.
constexpr Py_ssize_t SCRATCH_UNITS = 16 * 1024;

// The OR of n units, which tells the narrowest kind that holds them all.
uint32_t or_of_units(const Py_UCS2 *d, Py_ssize_t n)
{
    Py_ssize_t i = 0;
    uint32_t acc = 0;
#if defined(__SSE2__)
    __m128i v = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8)
        v = _mm_or_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i)));
    alignas(16) uint16_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
    for (uint16_t l : lanes)
        acc |= l;
#endif
    for (; i < n; ++i)
        acc |= d[i];
    return acc;
}

// Units that all fit a byte, to bytes.
void narrow_units(Py_UCS1 *dst, const Py_UCS2 *src, Py_ssize_t n)
{
    Py_ssize_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<Py_UCS1>(src[i]);
}

// The output of a decode, built in the narrowest kind its characters allow
// so far (Python compares strings of different kinds as unequal, and a
// 1-byte string of ASCII text takes half the memory of a 2-byte one). In a
// 2-byte string the engine writes straight into its storage; otherwise into
// a scratch buffer that flush() moves into the string, converting the
// units, as long as they fit its kind. Only start, widen, reserve, put_str
// and finish need the GIL.
class text_writer {
public:
    // scratch: room for SCRATCH_UNITS units, on the caller's stack (no
    // allocation beyond the string's own).
    explicit text_writer(Py_UCS2 *scratch) : scratch_(scratch) {}
    ~text_writer() { Py_XDECREF(buf_); }
    // Room for cap characters.
    bool start(Py_ssize_t cap)
    {
        cap_ = cap < 1 ? 1 : cap;  // never the shared empty string
        len_ = 0;
        kind_ = 0;
        buf_ = PyUnicode_New(cap_, KIND_MAX[kind_]);
        if (buf_ != nullptr)
            advise_huge_pages(PyUnicode_DATA(buf_), static_cast<size_t>(cap_));
        return buf_ != nullptr;
    }
    bool direct() const { return kind_ == 2; }
    // Where the next units go, and how many fit there.
    Py_UCS2 *area() { return direct() ? PyUnicode_2BYTE_DATA(buf_) + len_ : scratch_ + held_; }
    Py_ssize_t area_room() const { return direct() ? cap_ - len_ : SCRATCH_UNITS - held_; }
    void wrote_to(const Py_UCS2 *p)
    {
        if (direct())
            len_ = p - PyUnicode_2BYTE_DATA(buf_);
        else
            held_ = p - scratch_;
    }
    // Characters that still fit in the string after what is held.
    Py_ssize_t room() const { return cap_ - len_ - held_; }
    // Moves the held units into the string; false when they need a wider
    // kind (widen() first).
    bool flush()
    {
        if (held_ == 0)
            return true;
        const uint32_t all = or_of_units(scratch_, held_);
        const int need = all < 0x80 ? 0 : all < 0x100 ? 1 : 2;
        if (need > kind_) {
            wanted_ = need;
            return false;
        }
        void *data = PyUnicode_DATA(buf_);
        if (kind_ <= 1) {
            narrow_units(static_cast<Py_UCS1 *>(data) + len_, scratch_, held_);
        } else {
            Py_UCS4 *d = static_cast<Py_UCS4 *>(data) + len_;
            for (Py_ssize_t i = 0; i < held_; ++i)
                d[i] = scratch_[i];
        }
        len_ += held_;
        held_ = 0;
        return true;
    }
    // The string again in the kind that flush() asked for, or that holds
    // maxchar (with the GIL).
    bool widen(Py_UCS4 maxchar = 0)
    {
        int to = maxchar != 0 ? kind_index_of(maxchar) : wanted_;
        if (to <= kind_)
            return true;
        PyObject *wider = PyUnicode_New(cap_, KIND_MAX[to]);
        if (wider == nullptr)
            return false;
        if (len_ > 0 && PyUnicode_CopyCharacters(wider, 0, buf_, 0, len_) < 0) {
            Py_DECREF(wider);
            return false;
        }
        Py_SETREF(buf_, wider);
        kind_ = to;
        advise_huge_pages(PyUnicode_DATA(buf_), static_cast<size_t>(cap_) * PyUnicode_KIND(buf_));
        if (direct() && held_ > 0) {  // the scratch is not used in a 2-byte string
            std::memcpy(PyUnicode_2BYTE_DATA(buf_) + len_, scratch_, static_cast<size_t>(held_) * 2);
            len_ += held_;
            held_ = 0;
        }
        return true;
    }
    // Room for at least n more characters (with the GIL).
    bool reserve(Py_ssize_t n)
    {
        if (room() >= n)
            return true;
        if (!flush() && !(widen() && flush()))
            return false;
        const Py_ssize_t cap = grown_capacity(cap_, len_, n);
        if (PyUnicode_Resize(&buf_, cap) < 0)
            return false;
        cap_ = cap;
        return true;
    }
    // A replacement from a handler; still_to_come sizes the room after it.
    bool put_str(PyObject *s, Py_ssize_t still_to_come)
    {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (!flush() && !(widen() && flush()))
            return false;
        if (!widen(PyUnicode_MAX_CHAR_VALUE(s)) || !reserve(n + still_to_come))
            return false;
        if (PyUnicode_CopyCharacters(buf_, len_, s, 0, n) < 0)
            return false;
        len_ += n;
        return true;
    }
    PyObject *finish()
    {
        if (!flush() && !(widen() && flush()))
            return nullptr;
        if (PyUnicode_Resize(&buf_, len_) < 0)
            return nullptr;
        PyObject *s = buf_;
        buf_ = nullptr;
        return s;
    }

private:
    PyObject *buf_ = nullptr;
    Py_UCS2 *scratch_;
    Py_ssize_t cap_ = 0, len_ = 0;
    Py_ssize_t held_ = 0;  // units in the scratch buffer
    int kind_ = 0;         // index in KIND_MAX
    int wanted_ = 0;
};

// Input bytes at least whose conversion runs without the GIL: a thread
// that gives the GIL up waits for it again while another thread runs
// Python code (up to the switch interval, 5 ms), so the GIL is let go only
// for work that takes longer than that wait, and once for all of it.
constexpr Py_ssize_t NOGIL_MIN = 4 * 1024 * 1024;
// After an error that a Python handler took, the GIL is kept for this much
// input (doubled after each such error, up to HOLD_MAX), so that text dense
// with such errors never gives it up, and sparse ones only now and then.
constexpr Py_ssize_t HOLD_MIN = 64 * 1024;
constexpr Py_ssize_t HOLD_MAX = 4 * 1024 * 1024;

// One run of a converter from `pos` of `n`, without the GIL when what is
// left is long and no handler asked to keep it (`held_to`); a run that keeps
// it stops at `held_to`, where the next run may let it go.
template <class Run> auto run_gil_wise(Py_ssize_t pos, Py_ssize_t n, Py_ssize_t held_to, Run &&run)
{
    const bool release = n - pos >= NOGIL_MIN && pos >= held_to;
    const Py_ssize_t limit = release || n - pos < NOGIL_MIN || held_to <= pos ? n : held_to;
    if (!release)
        return run(limit);
    PyThreadState *const saved = PyEval_SaveThread();
    const auto result = run(limit);
    PyEval_RestoreThread(saved);
    return result;
}

// After an error, this many characters of single-byte text in a row send
// the rest back to the engine.
constexpr int CLEAN_RUN = 64;

enum class step { done, cut, error, widen, limit, fail };

// One decode, as a loop that needs no GIL: it returns to its caller for
// what needs Python (an error that a handler other than ignore or replace
// takes, a wider string, the end).
struct decoding {
    conv_state *st;
    const unsigned char *data;
    Py_ssize_t n;
    bool final;
    handler_kind kind;
    text_writer &w;
    Py_ssize_t pos = 0;
    // step::error: the bad sequence [pos, bad_end), and the source state
    // before it was read, put back if the handler fails.
    Py_ssize_t bad_end = 0;
    const char *reason = nullptr;
    unsigned char before[UDATA_SIZE] = {};
    int os_errno = 0;  // step::fail
    // Set after a handler's replacement: the next run begins without the
    // engine, as after any other error.
    bool resume = false;

    step run(Py_ssize_t limit);

private:
    step bad(Py_ssize_t end, const char *why, const unsigned char *state_before)
    {
        bad_end = end;
        reason = why;
        std::memcpy(before, state_before, UDATA_SIZE);
        return step::error;
    }
    int after_errors(Py_ssize_t limit, step *out, bool known_bad = true);
};

// Reads on from an error at pos (the engine stopped there) without the
// engine for as long as errors and single-byte characters follow each
// other. Returns 0 to go back to the engine, 1 when *out says what to
// return.
int decoding::after_errors(Py_ssize_t limit, step *out, bool known_bad)
{
    static const char *const ILLEGAL = "illegal multibyte sequence";
    // known_bad: the engine's verdict on the sequence at pos
    while (pos < limit) {
        if (w.area_room() == 0 && !w.flush()) {
            *out = step::widen;
            return 1;
        }
        Py_UCS2 *o = w.area();
        Py_UCS2 *const o_end = o + w.area_room();
        if (!known_bad && source_in_initial_state(st)) {
            int clean = 0;
            while (pos < limit && o < o_end) {
                const unsigned char b = data[pos];
                const byte_class c = SINGLE_BYTE[b];
                if (c == byte_class::itself) {
                    *o++ = b;
                    ++pos;
                    if (++clean == CLEAN_RUN)
                        break;
                } else if (c == byte_class::illegal) {
                    if (kind == handler_kind::replace) {
                        *o++ = 0xFFFD;
                    } else if (kind != handler_kind::ignore) {
                        w.wrote_to(o);
                        *out = bad(pos + 1, ILLEGAL, static_cast<const unsigned char *>(st->from_enc_udata));
                        return 1;
                    }
                    clean = 0;
                    ++pos;
                } else {
                    break;
                }
            }
            w.wrote_to(o);
            if (clean == CLEAN_RUN)
                return 0;
            if (pos >= limit || o == o_end || SINGLE_BYTE[data[pos]] != byte_class::other)
                continue;
        } else if (!known_bad) {
            // Double-byte mode: pairs that the engine does not map.
            while (pos + 1 < n && pos < limit && o < o_end && unmapped_pair(data[pos], data[pos + 1])) {
                if (kind == handler_kind::replace) {
                    *o++ = 0xFFFD;
                } else if (kind != handler_kind::ignore) {
                    w.wrote_to(o);
                    *out = bad(pos + 2, ILLEGAL, static_cast<const unsigned char *>(st->from_enc_udata));
                    return 1;
                }
                pos += 2;
            }
            w.wrote_to(o);
            if (pos >= limit || o == o_end)
                continue;
        }
        // Anything else: the decoder's own reader says how long the
        // sequence is, and whether an error begins here; if not, the
        // engine reads it.
        unsigned char state[UDATA_SIZE];
        std::memcpy(state, st->from_enc_udata, UDATA_SIZE);
        if (st->from_enc->save_udata)
            st->from_enc->save_udata(st->from_enc_udata);
        const size_t left = static_cast<size_t>(n - pos);
        uint32_t inc = 0xFFFFFFFFu;
        const int len = st->from_enc->read_char(st, data + pos, left < INT_MAX ? left : INT_MAX, &inc);
        const bool error = known_bad || st->_errno == EILSEQ;
        st->_errno = 0;
        if (!error) {
            std::memcpy(st->from_enc_udata, state, UDATA_SIZE);
            return 0;
        }
        // The state after the read is where the engine leaves it when a
        // policy takes the sequence.
        known_bad = false;
        const Py_ssize_t end = pos + (len > 0 ? len : 1);
        if (kind == handler_kind::replace) {
            *o++ = 0xFFFD;
            w.wrote_to(o);
        } else if (kind != handler_kind::ignore) {
            *out = bad(end, ILLEGAL, state);
            return 1;
        }
        pos = end;
    }
    return 0;
}

step decoding::run(Py_ssize_t limit)
{
    if (!w.flush())
        return step::widen;
    if (resume) {
        resume = false;
        step s;
        if (after_errors(limit, &s, false) != 0)
            return s;
    }
    while (pos < limit) {
        Py_ssize_t window = limit - pos;
        if (!w.direct() && window > w.area_room()) {
            // Each character takes a byte at least: its units fit.
            if (w.area_room() < 8 && !w.flush())
                return step::widen;
            window = window < w.area_room() ? window : w.area_room();
        }
        const char *in = reinterpret_cast<const char *>(data + pos);
        size_t inleft = static_cast<size_t>(window);
        char *out = reinterpret_cast<char *>(w.area());
        size_t outleft = static_cast<size_t>(w.area_room()) * 2;
        const size_t r = _generic_iconv(st, &in, &inleft, &out, &outleft);
        const int err = st->_errno;
        st->_errno = 0;
        w.wrote_to(reinterpret_cast<Py_UCS2 *>(out));
        const Py_ssize_t window_end = pos + window;
        pos = reinterpret_cast<const unsigned char *>(in) - data;
        if (r != static_cast<size_t>(-1))
            continue;
        if (err == E2BIG && w.direct()) {
            os_errno = E2BIG;  // the room reserved for the rest did not hold it
            return step::fail;
        }
        if (err == E2BIG || (err == EINVAL && window_end < n)) {
            // Out of scratch room, or a character that goes on past the
            // window: make room, or take a few more bytes.
            if (!w.flush())
                return step::widen;
            if (window_end == limit && limit < n)
                limit = n - pos < 16 ? n : pos + 16;
            continue;
        }
        if (err == EINVAL) {
            if (!final)
                return step::cut;
            if (kind == handler_kind::replace || kind == handler_kind::ignore) {
                if (kind == handler_kind::replace) {
                    if (w.area_room() == 0 && !w.flush())
                        return step::widen;
                    Py_UCS2 *o = w.area();
                    *o++ = 0xFFFD;
                    w.wrote_to(o);
                }
                pos = n;
                break;
            }
            return bad(n, "incomplete multibyte sequence", static_cast<const unsigned char *>(st->from_enc_udata));
        }
        if (err != EILSEQ) {
            os_errno = err;
            return step::fail;
        }
        step s;
        if (after_errors(limit, &s) != 0)
            return s;
    }
    if (!w.flush())
        return step::widen;
    return pos >= n ? step::done : step::limit;
}

struct decode_result {
    PyObject *text = nullptr;  // new reference, or null with an exception set
    Py_ssize_t consumed = 0;   // input bytes used; the rest is a cut character
};

// Decodes data[0..n) on st. Without final, a character cut by the end is
// left unconsumed; with it, the cut is an error. input is the object the
// exceptions carry (created from data when null).
decode_result decode_bytes(conv_state *st, PyObject *input, const unsigned char *data, Py_ssize_t n, bool final,
                           const char *errors)
{
    decode_result res;
    Py_UCS2 scratch[SCRATCH_UNITS];
    text_writer w(scratch);
    if (!w.start(n))
        return res;
    decoding d{st, data, n, final, kind_of(errors), w};
    PyObject *handler = nullptr;
    PyObject *exc = nullptr;
    PyObject *input_ref = nullptr;
    const char *reason = nullptr;  // the exception's
    // The GIL is kept over the first piece, where a string of Korean text
    // usually widens, and after errors that Python handlers took.
    Py_ssize_t held_to = n < HOLD_MIN ? n : HOLD_MIN;
    Py_ssize_t hold = HOLD_MIN;
    bool ok = true;
    for (;;) {
        // Room for the rest, a character a byte at most (a handler's
        // replacement may have used it up).
        if (!w.reserve(n - d.pos)) {
            ok = false;
            break;
        }
        const step s = run_gil_wise(d.pos, n, held_to, [&d](Py_ssize_t limit) { return d.run(limit); });
        if (s == step::done || s == step::cut)
            break;
        if (s == step::limit)
            continue;
        if (s == step::widen) {
            if (!w.widen()) {
                ok = false;
                break;
            }
            continue;
        }
        if (s == step::fail) {
            errno = d.os_errno;
            PyErr_SetFromErrno(PyExc_OSError);
            ok = false;
            break;
        }
        // An error for Python's handler.
        const Py_ssize_t pos = d.pos, end = d.bad_end;
        Py_ssize_t next = end;
        ok = false;
        if (exc == nullptr) {
            // The exception carries the input as a bytes object, made
            // once; later errors only move its range.
            input_ref = input != nullptr ? Py_NewRef(input)
                                         : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), n);
            if (input_ref != nullptr)
                exc =
                    PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", CODEC_NAME, input_ref, pos, end, d.reason);
            ok = exc != nullptr;
        } else {
            ok = PyUnicodeDecodeError_SetStart(exc, pos) == 0 && PyUnicodeDecodeError_SetEnd(exc, end) == 0 &&
                 (d.reason == reason || PyUnicodeDecodeError_SetReason(exc, d.reason) == 0);
        }
        reason = d.reason;
        if (ok && d.kind == handler_kind::strict) {
            PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
            ok = false;
        }
        if (ok) {
            PyObject *repl = call_handler(&handler, errors, exc, n, false, &next);
            ok = repl != nullptr && w.put_str(repl, n - next);
            Py_XDECREF(repl);
        }
        if (!ok) {
            std::memcpy(st->from_enc_udata, d.before, UDATA_SIZE);
            break;
        }
        d.pos = next;
        d.resume = true;
        held_to = next + hold;
        hold = hold < HOLD_MAX ? hold * 2 : HOLD_MAX;
    }
    Py_XDECREF(input_ref);
    Py_XDECREF(exc);
    Py_XDECREF(handler);
    if (ok) {
        res.text = w.finish();
        res.consumed = d.pos;
    }
    return res;
}

// ---- encoding --------------------------------------------------------------

// Which BMP characters the engine writes as themselves: found at import by
// converting each one through the engine. A character it refuses (EILSEQ),
// replaces (a non-identical count) or drops (no output) goes to the error
// handler instead.
uint8_t ENCODABLE[0x10000 / 8];

// Whether every character outside ENCODABLE but U+FEFF makes the engine
// fail or count it: then a span without U+FEFF (which the engine drops as a
// byte-order mark) that converts with no count held only encodable
// characters, and 2-byte strings go through the engine without a scan.
bool UNENCODABLE_IS_SEEN = false;
constexpr Py_UCS2 BYTE_ORDER_MARK = 0xFEFF;

// Whether u occurs in d[0..n), four units to a word.
bool has_unit(const Py_UCS2 *d, Py_ssize_t n, Py_UCS2 u)
{
    const uint64_t pattern = 0x0001000100010001ull * u;
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w;
        std::memcpy(&w, d + i, sizeof w);
        w ^= pattern;  // a lane that matched is now zero
        if (((w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull) != 0)
            return true;
    }
    for (; i < n; ++i)
        if (d[i] == u)
            return true;
    return false;
}

// What one pass over a 2-byte string's units finds before it is encoded.
struct unit_scan {
    // The output's length if every unit is a plain character of its mode
    // (one byte below U+0080, else two) with a shift at each change of
    // mode, besides the designator and the final SI: the size asked for up
    // front, close enough that the pages of a buffer freed by an earlier
    // conversion of the same size can serve it.
    Py_ssize_t plain_length;
    bool has_mark;  // U+FEFF occurs
};

// The units from i on, one at a time, after those before i.
unit_scan scan_rest(const Py_UCS2 *d, Py_ssize_t i, Py_ssize_t n, Py_ssize_t doubles, Py_ssize_t changes, bool mark)
{
    bool was_double = i > 0 && d[i - 1] >= 0x80;
    for (; i < n; ++i) {
        const bool is_double = d[i] >= 0x80;
        doubles += is_double;
        changes += is_double != was_double;
        was_double = is_double;
        mark = mark || d[i] == BYTE_ORDER_MARK;
    }
    return {n + doubles + changes, mark};
}

#if defined(__SSE2__)
unit_scan scan_units_sse2(const Py_UCS2 *d, Py_ssize_t n)
{
    Py_ssize_t doubles = 0;  // units of U+0080 and above
    Py_ssize_t changes = 0;  // units whose mode differs from the one before
    Py_ssize_t i = 0;
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i bom = _mm_set1_epi16(static_cast<short>(BYTE_ORDER_MARK));
    const __m128i ones = _mm_set1_epi16(1);
    __m128i last = _mm_set1_epi16(-1);  // the text starts in ASCII
    __m128i marks = _mm_setzero_si128();
    // Per-lane counts of 16 bits, added up before they could wrap (or turn
    // negative for the signed sums).
    constexpr Py_ssize_t LANE_ROUNDS = 16384;
    while (n - i >= 8) {
        __m128i single = _mm_setzero_si128();
        __m128i changed = _mm_setzero_si128();
        const Py_ssize_t rounds = (n - i) / 8 < LANE_ROUNDS ? (n - i) / 8 : LANE_ROUNDS;
        for (Py_ssize_t r = 0; r < rounds; ++r, i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + i));
            const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128());
            const __m128i before = _mm_or_si128(_mm_slli_si128(ascii, 2), _mm_srli_si128(last, 14));
            single = _mm_sub_epi16(single, ascii);
            changed = _mm_sub_epi16(changed, _mm_xor_si128(ascii, before));
            marks = _mm_or_si128(marks, _mm_cmpeq_epi16(v, bom));
            last = ascii;
        }
        alignas(16) int32_t s1[4], s2[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(s1), _mm_madd_epi16(single, ones));
        _mm_store_si128(reinterpret_cast<__m128i *>(s2), _mm_madd_epi16(changed, ones));
        doubles += 8 * rounds - (s1[0] + s1[1] + s1[2] + s1[3]);
        changes += s2[0] + s2[1] + s2[2] + s2[3];
    }
    return scan_rest(d, i, n, doubles, changes, _mm_movemask_epi8(marks) != 0);
}
#endif

#if defined(__x86_64__)
#define ICV_SCAN_AVX2 1
__attribute__((target("avx2,popcnt"))) unit_scan scan_units_avx2(const Py_UCS2 *d, Py_ssize_t n)
{
    Py_ssize_t doubles = 0;
    Py_ssize_t changes = 0;
    Py_ssize_t i = 0;
    const __m256i high = _mm256_set1_epi16(static_cast<short>(0xFF80));
    const __m256i bom = _mm256_set1_epi16(static_cast<short>(BYTE_ORDER_MARK));
    __m256i marks = _mm256_setzero_si256();
    uint64_t was_double = 0;  // the text starts in ASCII
    for (; n - i >= 32; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(d + i + 16));
        // One byte a unit, 0xFF for ASCII, in the units' order once the
        // pack's 64-bit quarters are put back in place.
        const __m256i ascii = _mm256_permute4x64_epi64(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_and_si256(a, high), _mm256_setzero_si256()),
                               _mm256_cmpeq_epi16(_mm256_and_si256(b, high), _mm256_setzero_si256())),
            0xD8);
        const uint64_t dbl = ~static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(ascii))) & 0xFFFFFFFFu;
        doubles += __builtin_popcountll(dbl);
        changes += __builtin_popcountll(dbl ^ ((dbl << 1 | was_double) & 0xFFFFFFFFu));
        was_double = dbl >> 31;
        marks = _mm256_or_si256(marks, _mm256_or_si256(_mm256_cmpeq_epi16(a, bom), _mm256_cmpeq_epi16(b, bom)));
    }
    return scan_rest(d, i, n, doubles, changes, _mm256_movemask_epi8(marks) != 0);
}
#endif

unit_scan scan_units(const Py_UCS2 *d, Py_ssize_t n)
{
    // The tier of the run kernels (ICV_KERNELS chooses a lower one), so
    // that each of these is what some run of the tests uses.
    [[maybe_unused]] static const kernel_tier tier = icv_kernel_tier();
#if defined(ICV_SCAN_AVX2)
    if (tier >= kernel_tier::avx2)
        return scan_units_avx2(d, n);
#endif
#if defined(__SSE2__)
    if (tier >= kernel_tier::sse2)
        return scan_units_sse2(d, n);
#endif
    return scan_rest(d, 0, n, 0, 0, false);
}

inline bool encodable(Py_UCS4 c)
{
    return c <= 0xFFFF && (ENCODABLE[c >> 3] >> (c & 7) & 1) != 0;
}

bool build_encodable_table()
{
    conv_state *st = open_descriptor(&ucs2le_desc, &iso2022kr_desc);
    if (st == nullptr)
        return false;
    bool seen = true;
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        const unsigned char unit[2] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8)};
        char outbuf[16];
        const char *in = reinterpret_cast<const char *>(unit);
        size_t inleft = 2;
        char *out = outbuf;
        size_t outleft = sizeof outbuf;
        const size_t r = _generic_iconv(st, &in, &inleft, &out, &outleft);
        if (r == 0 && inleft == 0 && out > outbuf)
            ENCODABLE[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
        else if (r == 0 && c != BYTE_ORDER_MARK)
            seen = false;  // dropped with nothing to show for it
        reset_quietly(st);
    }
    close_descriptor(st);
    UNENCODABLE_IS_SEEN = seen;
    return true;
}

class bytes_writer {
public:
    ~bytes_writer() { Py_XDECREF(buf_); }
    bool start(Py_ssize_t cap)
    {
        cap_ = cap < 16 ? 16 : cap;
        len_ = 0;
        buf_ = PyBytes_FromStringAndSize(nullptr, cap_);
        if (buf_ != nullptr)
            advise_huge_pages(PyBytes_AS_STRING(buf_), static_cast<size_t>(cap_));
        return buf_ != nullptr;
    }
    // With the GIL.
    bool reserve(Py_ssize_t n)
    {
        if (cap_ - len_ >= n)
            return true;
        const Py_ssize_t cap = grown_capacity(cap_, len_, n);
        if (_PyBytes_Resize(&buf_, cap) < 0)
            return false;
        cap_ = cap;
        return true;
    }
    char *end() { return PyBytes_AS_STRING(buf_) + len_; }
    size_t room() const { return static_cast<size_t>(cap_ - len_); }
    void advance_to(const char *p) { len_ = p - PyBytes_AS_STRING(buf_); }
    Py_ssize_t length() const { return len_; }
    void truncate(Py_ssize_t len) { len_ = len; }
    bool put(const char *p, Py_ssize_t n)
    {
        if (!reserve(n))
            return false;
        std::memcpy(end(), p, static_cast<size_t>(n));
        len_ += n;
        return true;
    }
    PyObject *finish()
    {
        if (_PyBytes_Resize(&buf_, len_) < 0)
            return nullptr;
        PyObject *b = buf_;
        buf_ = nullptr;
        return b;
    }

private:
    PyObject *buf_ = nullptr;
    Py_ssize_t cap_ = 0, len_ = 0;
};

// The output of the longest sequence of one character (SO or SI and a
// pair), besides the designator: room for units units is 3 bytes a unit
// and 16 more.
constexpr Py_ssize_t room_for(Py_ssize_t units)
{
    return 3 * units + 16;
}

// What one engine call over a piece of UCS-2LE units did.
enum class piece { whole, counted, stopped, short_of_room, failed };

// Runs the engine over units into the room the output has. A piece in
// which the engine counted a character it could not write as itself
// (counted), or that ran out of room, leaves both states and the output as
// they were before it; one that stopped at a unit the engine refuses
// (EILSEQ) keeps what came before it, *used says how far.
piece run_piece(conv_state *st, bytes_writer &w, const char *units, size_t nbytes, size_t *used, int *err)
{
    unsigned char from_udata[UDATA_SIZE], to_udata[UDATA_SIZE];
    std::memcpy(from_udata, st->from_enc_udata, UDATA_SIZE);
    std::memcpy(to_udata, st->to_enc_udata, UDATA_SIZE);
    const Py_ssize_t mark = w.length();
    const char *in = units;
    size_t inleft = nbytes;
    char *out = w.end();
    size_t outleft = w.room();
    const size_t r = _generic_iconv(st, &in, &inleft, &out, &outleft);
    *err = st->_errno;
    st->_errno = 0;
    w.advance_to(out);
    *used = static_cast<size_t>(in - units);
    piece p = piece::whole;
    if (st->num_non_identical != 0)
        p = piece::counted;
    else if (r == static_cast<size_t>(-1))
        p = *err == E2BIG ? piece::short_of_room : *err == EILSEQ ? piece::stopped : piece::failed;
    if (p == piece::counted || p == piece::short_of_room) {
        std::memcpy(st->from_enc_udata, from_udata, UDATA_SIZE);
        std::memcpy(st->to_enc_udata, to_udata, UDATA_SIZE);
        w.truncate(mark);
    }
    return p;
}

// The first character at or after i that the engine would not write as
// itself, or n.
Py_ssize_t next_unencodable(int kind, const void *data, Py_ssize_t i, Py_ssize_t n)
{
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *d = static_cast<const Py_UCS1 *>(data);
        for (; i < n; ++i)
            if (!(ENCODABLE[d[i] >> 3] >> (d[i] & 7) & 1))
                return i;
        return n;
    }
    if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2 *d = static_cast<const Py_UCS2 *>(data);
        for (; i < n; ++i)
            if (!(ENCODABLE[d[i] >> 3] >> (d[i] & 7) & 1))
                return i;
        return n;
    }
    const Py_UCS4 *d = static_cast<const Py_UCS4 *>(data);
    for (; i < n; ++i)
        if (!encodable(d[i]))
            return i;
    return n;
}

enum class estep { done, limit, room, error, fail };

// One encode, as a loop that needs no GIL: it returns to its caller for
// more output room, for an error that a handler other than ignore or
// replace takes, and at the end.
struct encoding {
    conv_state *st;
    int skind;  // the string's kind and storage
    const void *sdata;
    Py_ssize_t n;
    handler_kind kind;
    bool straight;  // a 2-byte string, encoded from its own storage
    bool marks;     // U+FEFF may occur in it
    bytes_writer &w;
    unsigned char *chunk;  // room for WIDEN_CHUNK units
    Py_ssize_t i = 0;
    // The end of the last piece that went through the engine in vain: up
    // to it the characters are looked up before the engine sees them, so
    // that no character goes through the engine in vain twice (else text
    // with many unencodable characters took time quadratic in their count).
    Py_ssize_t looked_up_to = 0;
    // Whether the looked-up characters so far held one the engine would not
    // write: then the next piece is looked up too, rather than sent to the
    // engine in vain again (its path for such characters is slow). Straight
    // pieces start small and grow while they go through whole.
    bool dirty = false;
    Py_ssize_t piece_units = FIRST_PIECE;
    Py_ssize_t want = 0;  // estep::room: the bytes of room wanted
    int os_errno = 0;     // estep::fail; 0: the engine refused a character it had accepted

    estep run(Py_ssize_t limit);

private:
    estep straight_piece();
    estep looked_up_piece(Py_ssize_t end);
};

// A piece of a 2-byte string straight from its storage; one in which the
// engine counted a character goes again, looked up.
estep encoding::straight_piece()
{
    const Py_UCS2 *d = static_cast<const Py_UCS2 *>(sdata);
    const Py_ssize_t stop = n - i < piece_units ? n : i + piece_units;
    if (marks && has_unit(d + i, stop - i, BYTE_ORDER_MARK)) {
        looked_up_to = stop;  // the engine would drop it without a count
        return estep::limit;
    }
    size_t used;
    int err;
    const piece p =
        run_piece(st, w, reinterpret_cast<const char *>(d + i), static_cast<size_t>(stop - i) * 2, &used, &err);
    switch (p) {
    case piece::whole:
        i = stop;
        piece_units = piece_units < STRAIGHT_PIECE ? piece_units * 2 : STRAIGHT_PIECE;
        break;
    case piece::counted:
        looked_up_to = stop;
        piece_units = FIRST_PIECE;
        break;
    case piece::stopped:
        i += static_cast<Py_ssize_t>(used / 2);
        looked_up_to = stop;
        break;
    case piece::short_of_room:
        want = room_for(stop - i);
        return estep::room;
    case piece::failed:
        os_errno = err;
        return estep::fail;
    }
    return estep::limit;
}

// Characters from i up to at most end, each looked up first: the encodable
// ones through the engine, with ignore and replace applied on the way (a
// '?' goes through the engine like the text around it, in the current
// shift); for other handlers, up to the first that is not.
estep encoding::looked_up_piece(Py_ssize_t end)
{
    const bool from_storage = skind == PyUnicode_2BYTE_KIND && NATIVE_UCS2LE;
    const Py_ssize_t most =
        from_storage && kind != handler_kind::replace && kind != handler_kind::ignore ? STRAIGHT_PIECE : WIDEN_CHUNK;
    const Py_ssize_t m = end - i < most ? end : i + most;
    const char *units;
    size_t nbytes;
    Py_ssize_t j;  // where the characters sent end
    if (kind == handler_kind::replace || kind == handler_kind::ignore) {
        const bool replace = kind == handler_kind::replace;
        size_t k = 0;
        for (Py_ssize_t x = i; x < m; ++x) {
            const Py_UCS4 c = PyUnicode_READ(skind, sdata, x);
            if (encodable(c)) {
                chunk[k++] = static_cast<unsigned char>(c);
                chunk[k++] = static_cast<unsigned char>(c >> 8);
            } else {
                dirty = true;
                if (replace) {
                    chunk[k++] = '?';
                    chunk[k++] = 0;
                }
            }
        }
        units = reinterpret_cast<const char *>(chunk);
        nbytes = k;
        j = m;
    } else {
        j = next_unencodable(skind, sdata, i, m);
        if (from_storage) {
            units = reinterpret_cast<const char *>(static_cast<const Py_UCS2 *>(sdata) + i);
        } else {
            for (Py_ssize_t x = i; x < j; ++x) {
                const Py_UCS4 c = PyUnicode_READ(skind, sdata, x);
                chunk[2 * (x - i)] = static_cast<unsigned char>(c);
                chunk[2 * (x - i) + 1] = static_cast<unsigned char>(c >> 8);
            }
            units = reinterpret_cast<const char *>(chunk);
        }
        nbytes = static_cast<size_t>(j - i) * 2;
    }
    if (nbytes > 0) {
        size_t used;
        int err;
        const piece p = run_piece(st, w, units, nbytes, &used, &err);
        if (p == piece::short_of_room) {
            want = room_for(m - i);
            return estep::room;
        }
        if (p != piece::whole) {
            os_errno = p == piece::failed ? err : 0;
            return estep::fail;
        }
    }
    i = j;
    if (j < m) {
        dirty = true;
        return estep::error;
    }
    return estep::limit;
}

estep encoding::run(Py_ssize_t limit)
{
    while (i < limit) {
        if (straight && i >= looked_up_to && dirty) {
            looked_up_to = n - i < STRAIGHT_PIECE ? n : i + STRAIGHT_PIECE;
            dirty = false;
        }
        estep s;
        if (straight && i >= looked_up_to)
            s = straight_piece();
        else
            s = looked_up_piece(straight ? looked_up_to : n);
        if (s != estep::limit)
            return s;
    }
    return i >= n ? estep::done : estep::limit;
}

// Units that are all encodable, through the engine (with the GIL).
bool encode_units(conv_state *st, bytes_writer &w, const char *units, size_t nbytes)
{
    if (!w.reserve(room_for(static_cast<Py_ssize_t>(nbytes / 2))))
        return false;
    size_t used;
    int err;
    if (run_piece(st, w, units, nbytes, &used, &err) != piece::whole) {
        PyErr_Format(PyExc_SystemError, "%s: the engine refused a character it accepted before", CODEC_NAME);
        return false;
    }
    return true;
}

// A replacement string from a handler goes through the engine like the text
// around it; one that holds a character the engine would not write fails.
bool encode_replacement(conv_state *st, bytes_writer &w, PyObject *repl, PyObject *exc)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(repl);
    const int kind = PyUnicode_KIND(repl);
    const void *data = PyUnicode_DATA(repl);
    if (next_unencodable(kind, data, 0, n) != n) {
        PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
        return false;
    }
    unsigned char chunk[WIDEN_CHUNK * 2];
    for (Py_ssize_t from = 0; from < n;) {
        const Py_ssize_t m = n - from < WIDEN_CHUNK ? n - from : WIDEN_CHUNK;
        for (Py_ssize_t x = 0; x < m; ++x) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, from + x);
            chunk[2 * x] = static_cast<unsigned char>(c);
            chunk[2 * x + 1] = static_cast<unsigned char>(c >> 8);
        }
        if (!encode_units(st, w, reinterpret_cast<const char *>(chunk), static_cast<size_t>(m) * 2))
            return false;
        from += m;
    }
    return true;
}

// The final flush: the shift back to SI, and both encodings reset.
bool flush_encoder(conv_state *st, bytes_writer &w)
{
    if (!w.reserve(16))
        return false;
    char *out = w.end();
    size_t outleft = w.room();
    if (_generic_iconv(st, nullptr, nullptr, &out, &outleft) == static_cast<size_t>(-1)) {
        PyErr_Format(PyExc_SystemError, "%s: the final reset failed (errno %d)", CODEC_NAME, st->_errno);
        return false;
    }
    w.advance_to(out);
    return true;
}

PyObject *encode_str(conv_state *st, PyObject *s, bool final, const char *errors)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    bytes_writer w;
    if (n > (PY_SSIZE_T_MAX - 32) / 3)
        return PyErr_NoMemory();
    // Room for the output of plain text when a scan tells it, else for the
    // longest output, three bytes a character; with 16 bytes for the
    // designator and the final SI, 16 more that the final flush asks for.
    // Errors and their replacements grow it as they need.
    Py_ssize_t room = 3 * n + 32;
    bool marks = true;
    if (PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND && static_cast<size_t>(room) >= HUGE_OUTPUT) {
        // A pass over a string this large costs more than the pages of
        // room for its longest output, which stay untouched beyond what is
        // written; pieces are searched for U+FEFF as they go.
    } else if (PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND) {
        const unit_scan scan = scan_units(PyUnicode_2BYTE_DATA(s), n);
        room = scan.plain_length + 32;
        marks = scan.has_mark;
    } else if (PyUnicode_IS_ASCII(s)) {
        room = n + 32;
    }
    if (!w.start(room))
        return nullptr;
    const bool straight = PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND && NATIVE_UCS2LE && UNENCODABLE_IS_SEEN;
    unsigned char chunk[WIDEN_CHUNK * 2];
    encoding e{st, PyUnicode_KIND(s), PyUnicode_DATA(s), n, kind_of(errors), straight, marks, w, chunk};
    PyObject *handler = nullptr;
    PyObject *exc = nullptr;
    // As in decoding: the GIL is let go only for long runs, and kept for a
    // while after each error that a Python handler took.
    Py_ssize_t held_to = 0;
    Py_ssize_t hold = HOLD_MIN;
    bool ok = true;
    for (;;) {
        const estep r = run_gil_wise(e.i, n, held_to, [&e](Py_ssize_t limit) { return e.run(limit); });
        if (r == estep::done)
            break;
        if (r == estep::limit)
            continue;
        if (r == estep::room) {
            if (!w.reserve(e.want)) {
                ok = false;
                break;
            }
            continue;
        }
        if (r == estep::fail) {
            if (e.os_errno != 0) {
                errno = e.os_errno;
                PyErr_SetFromErrno(PyExc_OSError);
            } else {
                PyErr_Format(PyExc_SystemError, "%s: the engine refused a character it accepted before", CODEC_NAME);
            }
            ok = false;
            break;
        }
        // One character per error, as Python's own multibyte codecs report.
        const Py_ssize_t j = e.i;
        Py_ssize_t next = j + 1;
        if (exc == nullptr) {
            exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", CODEC_NAME, s, j, j + 1,
                                        "illegal multibyte sequence");
            ok = exc != nullptr;
        } else {
            ok = PyUnicodeEncodeError_SetStart(exc, j) == 0 && PyUnicodeEncodeError_SetEnd(exc, j + 1) == 0;
        }
        if (ok && e.kind == handler_kind::strict) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
            ok = false;
        }
        if (!ok)
            break;
        PyObject *repl = call_handler(&handler, errors, exc, n, true, &next);
        if (repl == nullptr) {
            ok = false;
            break;
        }
        if (PyBytes_Check(repl))
            ok = w.put(PyBytes_AS_STRING(repl), PyBytes_GET_SIZE(repl));  // raw bytes, as handlers mean them
        else
            ok = encode_replacement(st, w, repl, exc);
        Py_DECREF(repl);
        if (!ok)
            break;
        e.i = next;
        held_to = next + hold;
        hold = hold < HOLD_MAX ? hold * 2 : HOLD_MAX;
    }
    Py_XDECREF(exc);
    Py_XDECREF(handler);
    if (ok && final)
        ok = flush_encoder(st, w);
    return ok ? w.finish() : nullptr;
}

// ---- module functions ------------------------------------------------------

const char *errors_arg(PyObject *errors)
{
    if (errors == nullptr || errors == Py_None)
        return "strict";
    if (!PyUnicode_Check(errors)) {
        PyErr_SetString(PyExc_TypeError, "errors must be a str or None");
        return nullptr;
    }
    Py_ssize_t size;
    const char *name = PyUnicode_AsUTF8AndSize(errors, &size);
    if (name != nullptr && std::strlen(name) != static_cast<size_t>(size)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character in the error handler name");
        return nullptr;
    }
    return name;
}

PyObject *icv_decode(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *names[] = {"input", "errors", nullptr};
    Py_buffer in;
    PyObject *errobj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "y*|O:decode", const_cast<char **>(names), &in, &errobj))
        return nullptr;
    PyObject *result = nullptr;
    const char *errors = errors_arg(errobj);
    if (errors != nullptr) {
        descriptor_guard d{open_descriptor(&iso2022kr_desc, &ucs2le_desc)};
        if (d.st == nullptr) {
            PyErr_NoMemory();
        } else {
            PyObject *obj = (in.obj != nullptr && PyBytes_CheckExact(in.obj)) ? in.obj : nullptr;
            decode_result r = decode_bytes(d.st, obj, static_cast<const unsigned char *>(in.buf), in.len, true, errors);
            if (r.text != nullptr) {
                result = Py_BuildValue("Nn", r.text, in.len);
            }
        }
    }
    PyBuffer_Release(&in);
    return result;
}

PyObject *icv_encode(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *names[] = {"input", "errors", nullptr};
    PyObject *s;
    PyObject *errobj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "U|O:encode", const_cast<char **>(names), &s, &errobj))
        return nullptr;
    const char *errors = errors_arg(errobj);
    if (errors == nullptr)
        return nullptr;
    descriptor_guard d{open_descriptor(&ucs2le_desc, &iso2022kr_desc)};
    if (d.st == nullptr)
        return PyErr_NoMemory();
    PyObject *b = encode_str(d.st, s, true, errors);
    if (b == nullptr)
        return nullptr;
    return Py_BuildValue("Nn", b, PyUnicode_GET_LENGTH(s));
}

// ---- the stateful objects ----------------------------------------------------

// Calls on one object must not overlap: a conversion without the GIL would
// otherwise let a second thread into the same descriptor.
struct busy_guard {
    bool *flag;
    bool ok;
    explicit busy_guard(bool *f) : flag(f), ok(!*f)
    {
        if (ok)
            *flag = true;
        else
            PyErr_SetString(PyExc_RuntimeError, "the codec object is in use by another thread");
    }
    ~busy_guard()
    {
        if (ok)
            *flag = false;
    }
};

struct DecoderObject {
    PyObject_HEAD conv_state *st;
    PyObject *pending;  // bytes of a character cut by the end of the last input
    bool busy;
};

struct EncoderObject {
    PyObject_HEAD conv_state *st;
    bool busy;
};

PyObject *decoder_new(PyTypeObject *type, PyObject *, PyObject *)
{
    DecoderObject *self = reinterpret_cast<DecoderObject *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->st = open_descriptor(&iso2022kr_desc, &ucs2le_desc);
    self->pending = PyBytes_FromStringAndSize(nullptr, 0);
    self->busy = false;
    if (self->st == nullptr || self->pending == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

// Instances of heap types hold a reference to their type.
void decoder_dealloc(DecoderObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    close_descriptor(self->st);
    Py_XDECREF(self->pending);
    type->tp_free(reinterpret_cast<PyObject *>(self));
    Py_DECREF(type);
}

// decode(input, final=False, errors='strict', hold=True): with hold, a cut
// character is kept for the next call and a str is returned; without it,
// (str, consumed) and the caller keeps the rest (StreamReader's contract).
PyObject *decoder_decode(DecoderObject *self, PyObject *args, PyObject *kw)
{
    static const char *names[] = {"input", "final", "errors", "hold", nullptr};
    Py_buffer in;
    int final = 0, hold = 1;
    PyObject *errobj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "y*|pOp:decode", const_cast<char **>(names), &in, &final, &errobj,
                                     &hold))
        return nullptr;
    PyObject *result = nullptr;
    const char *errors = errors_arg(errobj);
    busy_guard busy(&self->busy);
    if (errors != nullptr && busy.ok) {
        PyObject *obj = nullptr;
        const unsigned char *data = static_cast<const unsigned char *>(in.buf);
        Py_ssize_t n = in.len;
        const Py_ssize_t held = hold ? PyBytes_GET_SIZE(self->pending) : 0;
        if (held > 0) {
            obj = PyBytes_FromStringAndSize(nullptr, held + n);
            if (obj != nullptr) {
                std::memcpy(PyBytes_AS_STRING(obj), PyBytes_AS_STRING(self->pending), static_cast<size_t>(held));
                std::memcpy(PyBytes_AS_STRING(obj) + held, in.buf, static_cast<size_t>(n));
                data = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(obj));
                n += held;
            }
        } else if (in.obj != nullptr && PyBytes_CheckExact(in.obj)) {
            obj = in.obj;
            Py_INCREF(obj);
        }
        if (held == 0 || obj != nullptr) {
            decode_result r = decode_bytes(self->st, obj, data, n, final != 0, errors);
            if (r.text != nullptr) {
                if (hold) {
                    PyObject *rest =
                        PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data) + r.consumed, n - r.consumed);
                    if (rest != nullptr) {
                        Py_SETREF(self->pending, rest);
                        result = r.text;
                    } else {
                        Py_DECREF(r.text);
                    }
                } else {
                    result = Py_BuildValue("Nn", r.text, r.consumed);
                }
            }
        }
        Py_XDECREF(obj);
    }
    PyBuffer_Release(&in);
    return result;
}

PyObject *decoder_getstate(DecoderObject *self, PyObject *)
{
    return Py_BuildValue("(Ol)", self->pending, decoder_state_of(self->st));
}

PyObject *decoder_setstate(DecoderObject *self, PyObject *state)
{
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2 || !PyBytes_Check(PyTuple_GET_ITEM(state, 0))) {
        PyErr_SetString(PyExc_TypeError, "setstate(): the state must be a (bytes, int) tuple");
        return nullptr;
    }
    PyObject *buffered = PyTuple_GET_ITEM(state, 0);
    const long v = state_number(PyTuple_GET_ITEM(state, 1), DECODER_STATES);
    if (v < 0)
        return nullptr;
    if (!could_hold(v, PyBytes_AS_STRING(buffered), PyBytes_GET_SIZE(buffered))) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "setstate(): %R is not the start of a character in state %ld", buffered, v);
        return nullptr;
    }
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    make_decoder_state(self->st, v);
    Py_INCREF(buffered);
    Py_SETREF(self->pending, buffered);
    Py_RETURN_NONE;
}

PyObject *decoder_reset(DecoderObject *self, PyObject *)
{
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    reset_quietly(self->st);
    PyObject *empty = PyBytes_FromStringAndSize(nullptr, 0);
    if (empty == nullptr)
        return nullptr;
    Py_SETREF(self->pending, empty);
    Py_RETURN_NONE;
}

PyObject *encoder_new(PyTypeObject *type, PyObject *, PyObject *)
{
    EncoderObject *self = reinterpret_cast<EncoderObject *>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->st = open_descriptor(&ucs2le_desc, &iso2022kr_desc);
    self->busy = false;
    if (self->st == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject *>(self);
}

void encoder_dealloc(EncoderObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    close_descriptor(self->st);
    type->tp_free(reinterpret_cast<PyObject *>(self));
    Py_DECREF(type);
}

PyObject *encoder_encode(EncoderObject *self, PyObject *args, PyObject *kw)
{
    static const char *names[] = {"input", "final", "errors", nullptr};
    PyObject *s;
    int final = 0;
    PyObject *errobj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "U|pO:encode", const_cast<char **>(names), &s, &final, &errobj))
        return nullptr;
    const char *errors = errors_arg(errobj);
    if (errors == nullptr)
        return nullptr;
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    return encode_str(self->st, s, final != 0, errors);
}

PyObject *encoder_getstate(EncoderObject *self, PyObject *)
{
    return PyLong_FromLong(encoder_state_of(self->st));
}

PyObject *encoder_setstate(EncoderObject *self, PyObject *state)
{
    const long v = state_number(state, ENCODER_STATES);
    if (v < 0)
        return nullptr;
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    make_encoder_state(self->st, v);
    Py_RETURN_NONE;
}

PyObject *encoder_reset(EncoderObject *self, PyObject *)
{
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    reset_quietly(self->st);
    Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(input, final=False, errors='strict', hold=True)\n\nWith hold, a character cut by the end of input is "
     "kept for the next call and the str is returned; without it, (str, consumed)."},
    {"getstate", reinterpret_cast<PyCFunction>(decoder_getstate), METH_NOARGS, "(buffered bytes, int)"},
    {"setstate", reinterpret_cast<PyCFunction>(decoder_setstate), METH_O, "Sets what getstate returned."},
    {"reset", reinterpret_cast<PyCFunction>(decoder_reset), METH_NOARGS, "Back to the initial state."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encoder_encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode(input, final=False, errors='strict')\n\nWith final, the shift state is closed and the encoder reset."},
    {"getstate", reinterpret_cast<PyCFunction>(encoder_getstate), METH_NOARGS, "The state as an int."},
    {"setstate", reinterpret_cast<PyCFunction>(encoder_setstate), METH_O, "Sets what getstate returned."},
    {"reset", reinterpret_cast<PyCFunction>(encoder_reset), METH_NOARGS, "Back to the initial state, writing nothing."},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot decoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(decoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(decoder_dealloc)},
    {Py_tp_methods, decoder_methods},
    {Py_tp_doc, const_cast<char *>("ISO-2022-KR decoder with state, on the engine's descriptor")},
    {0, nullptr}};

PyType_Slot encoder_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(encoder_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(encoder_dealloc)},
    {Py_tp_methods, encoder_methods},
    {Py_tp_doc, const_cast<char *>("ISO-2022-KR encoder with state, on the engine's descriptor")},
    {0, nullptr}};

PyType_Spec decoder_spec = {"icv._icv.Decoder", sizeof(DecoderObject), 0, Py_TPFLAGS_DEFAULT, decoder_slots};
PyType_Spec encoder_spec = {"icv._icv.Encoder", sizeof(EncoderObject), 0, Py_TPFLAGS_DEFAULT, encoder_slots};

PyMethodDef module_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(icv_decode)), METH_VARARGS | METH_KEYWORDS,
     "decode(input, errors='strict') -> (str, consumed): ISO-2022-KR bytes as text, in one call."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(icv_encode)), METH_VARARGS | METH_KEYWORDS,
     "encode(input, errors='strict') -> (bytes, consumed): text as ISO-2022-KR, in one call."},
    {nullptr, nullptr, 0, nullptr}};

int module_exec(PyObject *m)
{
    if (!build_encodable_table() || !build_byte_classes() || !build_unmapped_pairs()) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject *dec = PyType_FromModuleAndSpec(m, &decoder_spec, nullptr);
    if (dec == nullptr || PyModule_AddObjectRef(m, "Decoder", dec) < 0) {
        Py_XDECREF(dec);
        return -1;
    }
    Py_DECREF(dec);
    PyObject *enc = PyType_FromModuleAndSpec(m, &encoder_spec, nullptr);
    if (enc == nullptr || PyModule_AddObjectRef(m, "Encoder", enc) < 0) {
        Py_XDECREF(enc);
        return -1;
    }
    Py_DECREF(enc);
    return PyModule_AddIntConstant(m, "NOGIL_MIN", NOGIL_MIN);
}

PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void *>(module_exec)}, {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "icv._icv",
                          "The conversions behind the iso2022_kr_icv codec (see the icv package).",
                          0,
                          module_methods,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__icv(void)
{
    return PyModuleDef_Init(&module_def);
}
