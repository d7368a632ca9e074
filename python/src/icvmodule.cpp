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

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encodings/kernels/kernel_tier.h"
#include "generic_iconv/generic_iconv.h"

namespace {

constexpr const char *CODEC_NAME = "iso2022_kr_icv";
// Each encoding's private block is two 32-bit words; the first is its
// current state, the second a snapshot the engine takes before each
// character.
constexpr size_t UDATA_SIZE = 8;
// Conversions of at least this many input units run without the GIL.
constexpr Py_ssize_t NOGIL_MIN = 32 * 1024;
// UCS-2LE is fed to the encoder from strings of other kinds in pieces of
// this many characters.
constexpr Py_ssize_t WIDEN_CHUNK = 8192;
// 2-byte strings go to the engine straight from their storage in pieces of
// this many characters; a piece with a character the engine cannot write
// is converted again, so the piece bounds that cost.
constexpr Py_ssize_t STRAIGHT_PIECE = 64 * 1024;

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

// The state that Python's getstate reports: the first word of each private
// block, as a difference from a fresh descriptor's, so that 0 is the
// initial state.
struct fresh_words {
    uint32_t from = 0, to = 0;
};
fresh_words FRESH_DECODER, FRESH_ENCODER;

uint32_t first_word(const void *udata)
{
    uint32_t w;
    std::memcpy(&w, udata, sizeof w);
    return w;
}

void set_first_word(void *udata, uint32_t w)
{
    std::memcpy(udata, &w, sizeof w);
    std::memcpy(static_cast<char *>(udata) + 4, &w, sizeof w);  // the snapshot too
}

unsigned long long pack_state(const conv_state *st, const fresh_words &fresh)
{
    const uint32_t a = first_word(st->from_enc_udata) ^ fresh.from;
    const uint32_t b = first_word(st->to_enc_udata) ^ fresh.to;
    return static_cast<unsigned long long>(a) | static_cast<unsigned long long>(b) << 32;
}

void unpack_state(conv_state *st, const fresh_words &fresh, unsigned long long v)
{
    set_first_word(st->from_enc_udata, static_cast<uint32_t>(v) ^ fresh.from);
    set_first_word(st->to_enc_udata, static_cast<uint32_t>(v >> 32) ^ fresh.to);
}

bool read_fresh_words(const encoding_desc *from, const encoding_desc *to, fresh_words *out)
{
    conv_state *st = open_descriptor(from, to);
    if (st == nullptr)
        return false;
    out->from = first_word(st->from_enc_udata);
    out->to = first_word(st->to_enc_udata);
    close_descriptor(st);
    return true;
}

// One engine call, without the GIL when the input is large.
size_t convert(conv_state *st, const char **in, size_t *inleft, char **out, size_t *outleft, bool nogil)
{
    size_t r;
    if (nogil) {
        Py_BEGIN_ALLOW_THREADS r = _generic_iconv(st, in, inleft, out, outleft);
        Py_END_ALLOW_THREADS
    } else {
        r = _generic_iconv(st, in, inleft, out, outleft);
    }
    return r;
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
    pos = PyLong_AsSsize_t(PyTuple_GET_ITEM(res, 1));
    if (pos == -1 && PyErr_Occurred()) {
        Py_DECREF(res);
        return nullptr;
    }
    if (pos < 0)
        pos += length;
    if (pos < 0 || pos > length) {
        PyErr_Format(PyExc_IndexError, "position %zd from error handler out of bounds", pos);
        Py_DECREF(res);
        return nullptr;
    }
    Py_INCREF(repl);
    Py_DECREF(res);
    *newpos = pos;
    return repl;
}

// ---- decoding --------------------------------------------------------------

// Whether every unit is below 0x100, four units to a word.
bool fits_a_byte(const Py_UCS2 *d, Py_ssize_t n)
{
    uint64_t high = 0;
    Py_ssize_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t w;
        std::memcpy(&w, d + i, sizeof w);
        high |= w;
    }
    for (; i < n; ++i)
        high |= d[i];
    return (high & 0xFF00FF00FF00FF00ull) == 0;
}

// The capacity an output object grows to when n more units must fit after
// len of cap: doubled, or just enough when doubling is not.
Py_ssize_t grown_capacity(Py_ssize_t cap, Py_ssize_t len, Py_ssize_t n)
{
    return cap * 2 - len >= n ? cap * 2 : len + n;
}

// The output of a decode: UCS-2 written straight into the storage of a
// 2-byte string, which the end narrows to the kind its characters need. A
// replacement outside the BMP closes the string so far as one piece of a
// join.
class ucs2_writer {
public:
    ~ucs2_writer()
    {
        Py_XDECREF(buf_);
        Py_XDECREF(parts_);
    }
    bool start(Py_ssize_t cap)
    {
        cap_ = cap < 1 ? 1 : cap;  // never the shared empty string
        len_ = 0;
        buf_ = PyUnicode_New(cap_, 0xFFFF);
        return buf_ != nullptr;
    }
    // Room for at least n more characters.
    bool reserve(Py_ssize_t n)
    {
        if (cap_ - len_ >= n)
            return true;
        const Py_ssize_t cap = grown_capacity(cap_, len_, n);
        if (PyUnicode_Resize(&buf_, cap) < 0)
            return false;
        cap_ = cap;
        return true;
    }
    char *end() { return reinterpret_cast<char *>(PyUnicode_2BYTE_DATA(buf_) + len_); }
    size_t room() const { return static_cast<size_t>(cap_ - len_) * 2; }
    void advance_to(const char *p) { len_ = (p - reinterpret_cast<char *>(PyUnicode_2BYTE_DATA(buf_))) / 2; }
    bool put(Py_UCS2 c)
    {
        if (!reserve(1))
            return false;
        PyUnicode_2BYTE_DATA(buf_)[len_++] = c;
        return true;
    }
    // A replacement from a handler; still_to_come sizes the next piece.
    bool put_str(PyObject *s, Py_ssize_t still_to_come)
    {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (PyUnicode_MAX_CHAR_VALUE(s) > 0xFFFF) {
            if (!close_piece() || PyList_Append(parts_, s) < 0)
                return false;
            return start(still_to_come);
        }
        if (!reserve(n))
            return false;
        Py_UCS2 *d = PyUnicode_2BYTE_DATA(buf_) + len_;
        if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
            const Py_UCS1 *src = PyUnicode_1BYTE_DATA(s);
            for (Py_ssize_t i = 0; i < n; ++i)
                d[i] = src[i];
        } else {
            std::memcpy(d, PyUnicode_2BYTE_DATA(s), static_cast<size_t>(n) * 2);
        }
        len_ += n;
        return true;
    }
    PyObject *finish()
    {
        if (parts_ == nullptr)
            return take_piece();
        if (!close_piece())
            return nullptr;
        PyObject *empty = PyUnicode_New(0, 0);
        if (empty == nullptr)
            return nullptr;
        PyObject *joined = PyUnicode_Join(empty, parts_);
        Py_DECREF(empty);
        return joined;
    }

private:
    // The string so far in its canonical kind: Python compares strings of
    // different kinds as different, so one whose characters all fit a byte
    // must be a 1-byte string.
    PyObject *take_piece()
    {
        PyObject *s;
        const Py_UCS2 *d = PyUnicode_2BYTE_DATA(buf_);
        if (fits_a_byte(d, len_)) {
            s = PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, d, len_);
            Py_CLEAR(buf_);
        } else {
            if (PyUnicode_Resize(&buf_, len_) < 0)
                return nullptr;
            s = buf_;
            buf_ = nullptr;
        }
        return s;
    }
    bool close_piece()
    {
        if (parts_ == nullptr && (parts_ = PyList_New(0)) == nullptr)
            return false;
        PyObject *piece = take_piece();
        if (piece == nullptr)
            return false;
        const int rc = PyList_Append(parts_, piece);
        Py_DECREF(piece);
        return rc == 0;
    }

    PyObject *buf_ = nullptr;
    PyObject *parts_ = nullptr;
    Py_ssize_t cap_ = 0, len_ = 0;
};

// The byte count of the bad character at in, as the engine's reader counts
// it, read on a copy of the descriptor so that the descriptor itself is not
// touched; after_udata receives the source state that follows the read,
// which is where the engine leaves it when a policy takes the character.
size_t bad_sequence_length(const conv_state *st, const unsigned char *in, size_t left,
                           unsigned char after_udata[UDATA_SIZE])
{
    conv_state scratch = *st;
    std::memcpy(after_udata, st->from_enc_udata, UDATA_SIZE);
    scratch.from_enc_udata = after_udata;
    scratch._errno = 0;
    if (st->from_enc->save_udata)
        st->from_enc->save_udata(after_udata);
    uint32_t inc = 0xFFFFFFFFu;
    const size_t window = left < static_cast<size_t>(INT_MAX) ? left : static_cast<size_t>(INT_MAX);
    const int n = st->from_enc->read_char(&scratch, in, window, &inc);
    return n > 0 ? static_cast<size_t>(n) : 1;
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
    ucs2_writer w;
    if (!w.start(n))
        return res;
    const handler_kind kind = kind_of(errors);
    PyObject *handler = nullptr;
    PyObject *exc = nullptr;
    PyObject *input_ref = nullptr;
    Py_ssize_t pos = 0;
    bool ok = true;
    while (pos < n) {
        const char *in = reinterpret_cast<const char *>(data + pos);
        size_t inleft = static_cast<size_t>(n - pos);
        if (!w.reserve(n - pos)) {  // a character is at least one byte
            ok = false;
            break;
        }
        char *out = w.end();
        size_t outleft = w.room();
        const size_t r = convert(st, &in, &inleft, &out, &outleft, n - pos >= NOGIL_MIN);
        const int err = st->_errno;
        w.advance_to(out);
        pos = reinterpret_cast<const unsigned char *>(in) - data;
        if (r != static_cast<size_t>(-1))
            break;
        if (err == E2BIG)
            continue;  // room is reserved again above
        Py_ssize_t end;
        const char *reason;
        unsigned char after[UDATA_SIZE];
        bool have_after = false;
        if (err == EINVAL) {
            if (!final)
                break;
            end = n;
            reason = "incomplete multibyte sequence";
        } else if (err == EILSEQ) {
            end =
                pos + static_cast<Py_ssize_t>(bad_sequence_length(st, data + pos, static_cast<size_t>(n - pos), after));
            have_after = true;
            reason = "illegal multibyte sequence";
        } else {
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            ok = false;
            break;
        }
        st->_errno = 0;
        Py_ssize_t next = end;
        if (kind == handler_kind::replace) {
            ok = w.put(0xFFFD);
        } else if (kind != handler_kind::ignore) {
            if (exc == nullptr) {
                // The exception carries the input as a bytes object, made
                // once; later errors only move its range.
                input_ref = input != nullptr ? Py_NewRef(input)
                                             : PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), n);
                if (input_ref == nullptr) {
                    ok = false;
                    break;
                }
                exc = PyObject_CallFunction(PyExc_UnicodeDecodeError, "sOnns", CODEC_NAME, input_ref, pos, end, reason);
                if (exc == nullptr) {
                    ok = false;
                    break;
                }
            } else if (PyUnicodeDecodeError_SetStart(exc, pos) < 0 || PyUnicodeDecodeError_SetEnd(exc, end) < 0 ||
                       PyUnicodeDecodeError_SetReason(exc, reason) < 0) {
                ok = false;
                break;
            }
            if (kind == handler_kind::strict) {
                PyErr_SetObject(PyExc_UnicodeDecodeError, exc);
                ok = false;
                break;
            }
            PyObject *repl = call_handler(&handler, errors, exc, n, false, &next);
            if (repl == nullptr) {
                ok = false;
                break;
            }
            ok = w.put_str(repl, n - next);
            Py_DECREF(repl);
        }
        if (!ok)
            break;
        if (have_after)
            std::memcpy(st->from_enc_udata, after, UDATA_SIZE);
        pos = next;
    }
    Py_XDECREF(input_ref);
    Py_XDECREF(exc);
    Py_XDECREF(handler);
    if (ok) {
        res.text = w.finish();
        res.consumed = pos;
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
        return buf_ != nullptr;
    }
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

// Runs the engine over UCS-2LE bytes into the room the output has, growing
// it when the engine runs out (E2BIG): then for the longest output of the
// rest, three bytes a unit (SO or SI and a pair) besides the designator,
// more than the at most seven bytes that did not fit.
// *used is the bytes consumed (short of nbytes after EILSEQ), *replaced
// whether the engine counted a character it could not write as itself.
bool run_units(conv_state *st, bytes_writer &w, const char *units, size_t nbytes, size_t *used, bool *replaced)
{
    const bool nogil = nbytes >= static_cast<size_t>(NOGIL_MIN) * 2;
    const char *start = units;
    *replaced = false;
    Py_ssize_t want = 16;  // the longest sequence of one character, and more
    while (nbytes > 0) {
        if (!w.reserve(want))
            return false;
        char *out = w.end();
        size_t outleft = w.room();
        const size_t r = convert(st, &units, &nbytes, &out, &outleft, nogil);
        const int err = st->_errno;
        w.advance_to(out);
        if (st->num_non_identical != 0)
            *replaced = true;
        if (r != static_cast<size_t>(-1))
            break;
        if (err != E2BIG) {
            if (err == EILSEQ)
                break;
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        want = static_cast<Py_ssize_t>(nbytes / 2 * 3 + 16);
    }
    *used = static_cast<size_t>(units - start);
    return true;
}

// The same for units that are all encodable.
bool encode_units(conv_state *st, bytes_writer &w, const char *units, size_t nbytes)
{
    size_t used;
    bool replaced;
    if (!run_units(st, w, units, nbytes, &used, &replaced))
        return false;
    if (used != nbytes || replaced) {
        PyErr_Format(PyExc_SystemError, "%s: the engine refused a character it accepted before", CODEC_NAME);
        return false;
    }
    return true;
}

// Characters [from, to) of s, all encodable, through the engine.
bool encode_span(conv_state *st, bytes_writer &w, PyObject *s, Py_ssize_t from, Py_ssize_t to)
{
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_2BYTE_KIND && NATIVE_UCS2LE) {
        const char *units = reinterpret_cast<const char *>(PyUnicode_2BYTE_DATA(s) + from);
        return encode_units(st, w, units, static_cast<size_t>(to - from) * 2);
    }
    const void *data = PyUnicode_DATA(s);
    unsigned char chunk[WIDEN_CHUNK * 2];
    while (from < to) {
        const Py_ssize_t n = to - from < WIDEN_CHUNK ? to - from : WIDEN_CHUNK;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, from + i);
            chunk[2 * i] = static_cast<unsigned char>(c);
            chunk[2 * i + 1] = static_cast<unsigned char>(c >> 8);
        }
        if (!encode_units(st, w, reinterpret_cast<const char *>(chunk), static_cast<size_t>(n) * 2))
            return false;
        from += n;
    }
    return true;
}

// The first character at or after i that the engine would not write as
// itself, or n.
Py_ssize_t next_unencodable(PyObject *s, Py_ssize_t i, Py_ssize_t n)
{
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *d = PyUnicode_1BYTE_DATA(s);
        for (; i < n; ++i)
            if (!(ENCODABLE[d[i] >> 3] >> (d[i] & 7) & 1))
                return i;
        return n;
    }
    if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2 *d = PyUnicode_2BYTE_DATA(s);
        for (; i < n; ++i)
            if (!(ENCODABLE[d[i] >> 3] >> (d[i] & 7) & 1))
                return i;
        return n;
    }
    const Py_UCS4 *d = PyUnicode_4BYTE_DATA(s);
    for (; i < n; ++i)
        if (!encodable(d[i]))
            return i;
    return n;
}

// A replacement string from a handler goes through the engine like the text
// around it; one that holds a character the engine would not write fails.
bool encode_replacement(conv_state *st, bytes_writer &w, PyObject *repl, PyObject *exc)
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(repl);
    if (next_unencodable(repl, 0, n) != n) {
        PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
        return false;
    }
    return encode_span(st, w, repl, 0, n);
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
    if (PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND) {
        const unit_scan scan = scan_units(PyUnicode_2BYTE_DATA(s), n);
        room = scan.plain_length + 32;
        marks = scan.has_mark;
    } else if (PyUnicode_IS_ASCII(s)) {
        room = n + 32;
    }
    if (!w.start(room))
        return nullptr;
    const handler_kind kind = kind_of(errors);
    PyObject *handler = nullptr;
    PyObject *exc = nullptr;
    Py_ssize_t i = 0;
    bool ok = true;
    const bool straight = PyUnicode_KIND(s) == PyUnicode_2BYTE_KIND && NATIVE_UCS2LE && UNENCODABLE_IS_SEEN;
    // The end of the last piece that went through the engine in vain: up
    // to it the characters are looked up before the engine sees them, so
    // that no character goes through the engine in vain twice (else text
    // with many unencodable characters took time quadratic in their count).
    Py_ssize_t looked_up_to = 0;
    while (ok && i < n) {
        Py_ssize_t j;
        if (straight && i < looked_up_to) {
            j = next_unencodable(s, i, looked_up_to);
            if (j > i && !encode_span(st, w, s, i, j)) {
                ok = false;
                break;
            }
            if (j == looked_up_to) {
                i = j;
                continue;
            }
        } else if (straight) {
            // The string's own storage through the engine, a piece at a
            // time; a piece in which the engine counted a character goes
            // again from the state before it, as far as the first such
            // character.
            const Py_ssize_t stop = n - i < STRAIGHT_PIECE ? n : i + STRAIGHT_PIECE;
            if (marks && has_unit(PyUnicode_2BYTE_DATA(s) + i, stop - i, BYTE_ORDER_MARK)) {
                j = next_unencodable(s, i, stop);
                if (j > i && !encode_span(st, w, s, i, j)) {
                    ok = false;
                    break;
                }
                if (j == stop) {
                    i = j;
                    continue;
                }
                goto bad_character;
            }
            unsigned char from_udata[UDATA_SIZE], to_udata[UDATA_SIZE];
            std::memcpy(from_udata, st->from_enc_udata, UDATA_SIZE);
            std::memcpy(to_udata, st->to_enc_udata, UDATA_SIZE);
            const Py_ssize_t mark = w.length();
            size_t used;
            bool replaced;
            const char *units = reinterpret_cast<const char *>(PyUnicode_2BYTE_DATA(s) + i);
            if (!run_units(st, w, units, static_cast<size_t>(stop - i) * 2, &used, &replaced)) {
                ok = false;
                break;
            }
            if (!replaced) {
                j = i + static_cast<Py_ssize_t>(used / 2);
                if (j == stop) {
                    i = j;
                    continue;
                }
            } else {
                std::memcpy(st->from_enc_udata, from_udata, UDATA_SIZE);
                std::memcpy(st->to_enc_udata, to_udata, UDATA_SIZE);
                w.truncate(mark);
                looked_up_to = stop;
                j = next_unencodable(s, i, stop);
                if (j > i && !encode_span(st, w, s, i, j)) {
                    ok = false;
                    break;
                }
                if (j == stop) {
                    i = j;
                    continue;
                }
            }
        } else {
            j = next_unencodable(s, i, n);
            if (j > i && !encode_span(st, w, s, i, j)) {
                ok = false;
                break;
            }
            if (j == n)
                break;
        }
    bad_character:
        // One character per error, as Python's own multibyte codecs report.
        Py_ssize_t next = j + 1;
        if (kind == handler_kind::ignore) {
            i = next;
            continue;
        }
        if (kind == handler_kind::replace) {
            static const unsigned char question[2] = {'?', 0};
            ok = encode_units(st, w, reinterpret_cast<const char *>(question), 2);
            i = next;
            continue;
        }
        if (exc == nullptr) {
            exc = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", CODEC_NAME, s, j, j + 1,
                                        "illegal multibyte sequence");
            if (exc == nullptr) {
                ok = false;
                break;
            }
        } else if (PyUnicodeEncodeError_SetStart(exc, j) < 0 || PyUnicodeEncodeError_SetEnd(exc, j + 1) < 0) {
            ok = false;
            break;
        }
        if (kind == handler_kind::strict) {
            PyErr_SetObject(PyExc_UnicodeEncodeError, exc);
            ok = false;
            break;
        }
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
        i = next;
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
    return PyUnicode_AsUTF8(errors);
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
    return Py_BuildValue("(OK)", self->pending, pack_state(self->st, FRESH_DECODER));
}

PyObject *decoder_setstate(DecoderObject *self, PyObject *state)
{
    PyObject *buffered;
    unsigned long long v;
    if (!PyArg_ParseTuple(state, "SK:setstate", &buffered, &v))
        return nullptr;
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    reset_quietly(self->st);
    unpack_state(self->st, FRESH_DECODER, v);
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
    return PyLong_FromUnsignedLongLong(pack_state(self->st, FRESH_ENCODER));
}

PyObject *encoder_setstate(EncoderObject *self, PyObject *state)
{
    const unsigned long long v = PyLong_AsUnsignedLongLong(state);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return nullptr;
    busy_guard busy(&self->busy);
    if (!busy.ok)
        return nullptr;
    reset_quietly(self->st);
    unpack_state(self->st, FRESH_ENCODER, v);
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
    if (!build_encodable_table() || !read_fresh_words(&iso2022kr_desc, &ucs2le_desc, &FRESH_DECODER) ||
        !read_fresh_words(&ucs2le_desc, &iso2022kr_desc, &FRESH_ENCODER)) {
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

} // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__icv(void)
{
    return PyModuleDef_Init(&module_def);
}
