// The transliteration library that conversion descriptors load at open:
// for a character that KS X 1001 lacks, a close equivalent that it has.
//
// Each character of the input is taken on its own, through these steps in
// order; the first that gives only characters the encoder can write wins:
//   1. it is written as it is (the encoder has it already);
//   2. its nearest form from the generated table (dashes, quotes, dots,
//      brackets, signs that KS X 1001 holds in another form, conjoining
//      jamo as compatibility jamo);
//   3. for a Hangul syllable, its letters as compatibility jamo;
//   4. its compatibility equivalent (NFKC: halfwidth katakana and Hangul,
//      fullwidth and halfwidth forms, ligatures, spaces, enclosed forms),
//      each character of it again through step 2 where the encoder lacks
//      it (so halfwidth Hangul letters, conjoining jamo under NFKC, come
//      back as compatibility jamo);
//   5. nothing, for a character that is invisible by nature (a default
//      ignorable code point) or a combining mark alone;
//   6. that equivalent with its marks removed (é → e);
//   7. that, folded to ASCII by ICU's Latin-ASCII transliterator.
// A character that none of them gives is not transliterated, and then the
// whole call offers nothing: the engine writes its replacement character.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "translit/ksx1001_repertoire.h"

namespace {

struct nearest_form {
    uint32_t source;
    uint32_t len;
    uint32_t target[3];
};

#include "translit/nearest_forms.inc"

// The engine's result area holds this many values and does not say so.
constexpr int RESULT_MAX = 11;
// More input values than the result could ever take need not be examined.
constexpr int INPUT_MAX = 64;
constexpr uint32_t HANGUL_FIRST = 0xAC00;
constexpr uint32_t HANGUL_LAST = 0xD7A3;

// A short run of values being assembled; never longer than the result area.
struct values {
    uint32_t v[RESULT_MAX];
    int n = 0;

    bool push(uint32_t x)
    {
        if (n == RESULT_MAX)
            return false;
        v[n++] = x;
        return true;
    }
};

constexpr bool sorted_by_source()
{
    for (const nearest_form &f : NEAREST_FORMS)
        if (&f != NEAREST_FORMS && (&f)[-1].source >= f.source)
            return false;
    return true;
}
static_assert(sorted_by_source(), "the nearest-form table is searched by halving");

const nearest_form *find_nearest(uint32_t c)
{
    const nearest_form *end = std::end(NEAREST_FORMS);
    const nearest_form *f = std::lower_bound(std::begin(NEAREST_FORMS), end, c,
                                             [](const nearest_form &e, uint32_t v) { return e.source < v; });
    return f != end && f->source == c ? f : nullptr;
}

// Appends c, or its nearest form, to out; false when neither can be written.
bool put_writable(uint32_t c, values &out)
{
    if (ideo::encodable(c))
        return out.push(c);
    const nearest_form *f = find_nearest(c);
    if (f == nullptr)
        return false;
    for (uint32_t k = 0; k < f->len; ++k)
        if (!out.push(f->target[k]))
            return false;
    return true;
}

// Appends every character of text (each written as it is or as its nearest
// form); on failure out is left as it was.
bool put_text(const icu::UnicodeString &text, values &out)
{
    const values before = out;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i = text.moveIndex32(i, 1);
        if (U_IS_SURROGATE(c) || !put_writable(static_cast<uint32_t>(c), out)) {
            out = before;
            return false;
        }
    }
    return true;
}

// ICU's Latin-ASCII transliterator, built at the first call that needs it.
// A transliterator must not be used by two threads at once, so each call
// borrows a clone of its own from a pool that grows to the number of
// threads transliterating at the same time.
class ascii_folder {
public:
    ascii_folder()
    {
        UErrorCode st = U_ZERO_ERROR;
        master_.reset(icu::Transliterator::createInstance(icu::UnicodeString("Latin-ASCII", -1, US_INV),
                                                          UTRANS_FORWARD, st));
        if (U_FAILURE(st))
            master_.reset();
    }

    // False when the transliterator is not to be had (no ICU data).
    bool fold(icu::UnicodeString &text)
    {
        std::unique_ptr<icu::Transliterator> t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!master_)
                return false;
            if (idle_.empty()) {
                t.reset(master_->clone());
            } else {
                t = std::move(idle_.back());
                idle_.pop_back();
            }
        }
        if (!t)
            return false;
        t->transliterate(text);
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(t));
        return true;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<icu::Transliterator> master_;
    std::vector<std::unique_ptr<icu::Transliterator>> idle_;
};

// Everything of ICU's that the steps use, made at the first call that needs
// it and never again: ICU's own lazy set-up then happens once, inside a
// thread-safe static, and every later call finds it complete.
struct icu_tools {
    const icu::Normalizer2 *nfkc = nullptr;
    const icu::Normalizer2 *nfd = nullptr;
    const icu::Normalizer2 *nfc = nullptr;
    ascii_folder ascii;

    icu_tools()
    {
        UErrorCode st = U_ZERO_ERROR;
        nfkc = icu::Normalizer2::getNFKCInstance(st);
        nfd = icu::Normalizer2::getNFDInstance(st);
        nfc = icu::Normalizer2::getNFCInstance(st);
        if (U_FAILURE(st))
            nfkc = nfd = nfc = nullptr;
        // Property lookups read data of their own; touch them here too.
        (void)u_hasBinaryProperty(0x200B, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
        (void)u_charType(0x0301);
        (void)u_isUWhiteSpace(0x3000);
    }
};

icu_tools &icu_once()
{
    static icu_tools tools;  // built once, thread-safely
    return tools;
}

// Removes combining marks: decomposed, marks dropped, composed again.
icu::UnicodeString without_marks(const icu_tools &icu, const icu::UnicodeString &text, bool *only_marks)
{
    UErrorCode st = U_ZERO_ERROR;
    *only_marks = false;
    const icu::UnicodeString decomposed = icu.nfd->normalize(text, st);
    if (U_FAILURE(st))
        return {};
    icu::UnicodeString kept;
    bool any_mark = false;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i = decomposed.moveIndex32(i, 1);
        const int8_t type = u_charType(c);
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK)
            any_mark = true;
        else
            kept.append(c);
    }
    *only_marks = any_mark && kept.isEmpty();
    icu::UnicodeString composed = icu.nfc->normalize(kept, st);
    return U_FAILURE(st) ? icu::UnicodeString() : composed;
}

bool has_visible(const icu::UnicodeString &text)
{
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i = text.moveIndex32(i, 1);
        if (!u_isUWhiteSpace(c))
            return true;
    }
    return false;
}

// Appends the equivalent of one character that the encoder lacks.
bool put_equivalent(uint32_t c, values &out)
{
    if (put_writable(c, out))
        return true;

    // A Hangul syllable that KS X 1001 lacks: its letters, spelt out as
    // compatibility jamo (the table maps the conjoining ones).
    if (c >= HANGUL_FIRST && c <= HANGUL_LAST) {
        const uint32_t s = c - HANGUL_FIRST;
        const uint32_t t = s % 28;
        values spelt = out;
        if (!put_writable(0x1100 + s / 588, spelt) || !put_writable(0x1161 + s % 588 / 28, spelt) ||
            (t != 0 && !put_writable(0x11A7 + t, spelt)))
            return false;
        out = spelt;
        return true;
    }

    icu_tools &icu = icu_once();
    if (icu.nfkc == nullptr)
        return false;
    UErrorCode st = U_ZERO_ERROR;
    const icu::UnicodeString original(static_cast<UChar32>(c));
    const icu::UnicodeString compat = icu.nfkc->normalize(original, st);
    if (U_FAILURE(st))
        return false;
    if (compat != original && !compat.isEmpty() && put_text(compat, out))
        return true;

    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
        return true;
    bool only_marks = false;
    icu::UnicodeString bare = without_marks(icu, compat, &only_marks);
    if (only_marks)
        return true;
    // A sign whose compatibility form is a space carrying a mark (the
    // spacing accents) has no equivalent in the bare space.
    if (bare.isEmpty() || (!has_visible(bare) && !u_isUWhiteSpace(static_cast<UChar32>(c))))
        return false;
    if (bare != compat && put_text(bare, out))
        return true;

    icu::UnicodeString folded = bare;
    if (!icu.ascii.fold(folded) || folded.isEmpty() || folded == bare)
        return false;
    return put_text(folded, out);
}

int transliterate_values(uint32_t *result, int *result_len, const uint32_t *ucs4, int ucs4_len)
{
    if (result == nullptr || result_len == nullptr || ucs4 == nullptr)
        return 0;
    if (ucs4_len <= 0 || ucs4_len % 4 != 0 || ucs4_len / 4 > INPUT_MAX)
        return 0;
    const int count = ucs4_len / 4;
    for (int k = 0; k < count; ++k)
        if (ucs4[k] > 0x10FFFF || (ucs4[k] >= 0xD800 && ucs4[k] <= 0xDFFF))
            return 0;

    values out;
    for (int k = 0; k < count; ++k)
        if (!put_equivalent(ucs4[k], out))
            return 0;
    for (int k = 0; k < out.n; ++k)
        result[k] = out.v[k];
    *result_len = out.n * 4;
    return 1;
}

} // namespace

// result: the caller's area of 11 values; result_len: receives the result's
// length in bytes; ucs4, ucs4_len: the character's values and their length
// in bytes. Non-zero when there is a transliteration (possibly empty:
// the character is then dropped), 0 when there is none.
extern "C" __attribute__((visibility("default"))) int transliterate(uint32_t *result, int *result_len,
                                                                    const uint32_t *ucs4, int ucs4_len) noexcept
{
    const int saved_errno = errno;
    int ret = 0;
    try {
        ret = transliterate_values(result, result_len, ucs4, ucs4_len);
    } catch (...) {
        ret = 0;  // out of memory: no transliteration
    }
    errno = saved_errno;
    return ret;
}
