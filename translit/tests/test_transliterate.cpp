// The transliteration library through its one entry, loaded with dlopen as
// the engine loads it, and every offer checked against the encoder's own
// lookup.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "encodings/ISO2022-KR.h"

namespace {

using translit_entry = int (*)(uint32_t *, int *, const uint32_t *, int);
using text = std::vector<uint32_t>;

constexpr int AREA = 11;             // what the engine gives the entry
constexpr uint32_t SENTINEL = 0xDEADBEEFu;
constexpr int GUARD = 64;            // values watched past the area

translit_entry entry()
{
    static const translit_entry fn = [] {
        void *lib = dlopen(IDEO_MAPPER_PATH, RTLD_LAZY);
        if (lib == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return translit_entry{nullptr};
        }
        return reinterpret_cast<translit_entry>(dlsym(lib, "transliterate"));
    }();
    return fn;
}

// The encoder's answer: can it write the value at all.
bool encoder_has(uint32_t v)
{
    uint32_t inc = 0;
    return ucs4_to_iso2022kr_inc(&inc, &v, 4) > 0;
}

// Calls the entry with byte length len (by default the whole input's). Returns
// the result, or nothing when the entry declined. Fails the test when the
// entry writes past the engine's area, writes anything when it declines,
// or reports a length that the engine would reject.
std::optional<text> call(const text &in, std::optional<int> len = std::nullopt)
{
    translit_entry fn = entry();
    if (fn == nullptr) {
        ADD_FAILURE() << "library or entry not found";
        return std::nullopt;
    }
    std::vector<uint32_t> area(GUARD, SENTINEL);
    int result_len = -12345;
    const int bytes = len ? *len : static_cast<int>(in.size() * 4);
    const int ret = fn(area.data(), &result_len, in.data(), bytes);
    for (int k = AREA; k < GUARD; ++k)
        if (area[k] != SENTINEL) {
            ADD_FAILURE() << "wrote past the result area at value " << k;
            break;
        }
    if (ret == 0) {
        for (int k = 0; k < AREA; ++k)
            if (area[k] != SENTINEL) {
                ADD_FAILURE() << "declined but wrote value " << k;
                break;
            }
        return std::nullopt;
    }
    if (result_len < 0 || result_len % 4 != 0 || result_len > AREA * 4) {
        ADD_FAILURE() << "result length " << result_len;
        return std::nullopt;
    }
    return text(area.begin(), area.begin() + result_len / 4);
}

std::string show(const std::optional<text> &t)
{
    if (!t)
        return "(none)";
    std::string s = "[";
    for (uint32_t v : *t) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " U+%04X", v);
        s += buf;
    }
    return s + " ]";
}

text ascii(const char *s)
{
    text t;
    for (; *s; ++s)
        t.push_back(static_cast<unsigned char>(*s));
    return t;
}

struct expectation {
    const char *what;
    text in;
    std::optional<text> out;  // nullopt: no transliteration
};

const expectation CASES[] = {
    // Marks removed.
    {"e acute", {0x00E9}, ascii("e")},
    {"E acute", {0x00C9}, ascii("E")},
    {"e circumflex and acute", {0x1EBF}, ascii("e")},
    {"c acute", {0x0107}, ascii("c")},
    {"Greek alpha with tonos", {0x03AC}, text{0x03B1}},
    {"decomposed e acute", {'e', 0x0301}, ascii("e")},
    {"combining acute alone", {0x0301}, text{}},
    // Compatibility equivalents.
    {"halfwidth katakana ka", {0xFF76}, text{0x30AB}},
    {"halfwidth katakana small a", {0xFF67}, text{0x30A1}},
    {"halfwidth voiced sound mark", {0xFF9E}, text{}},
    {"halfwidth katakana middle dot", {0xFF65}, text{0x00B7}},
    {"halfwidth prolonged sound mark", {0xFF70}, text{0x2015}},
    {"halfwidth Hangul kiyeok", {0xFFA1}, text{0x3131}},
    {"halfwidth light vertical", {0xFFE8}, text{0x2502}},
    {"halfwidth ideographic full stop", {0xFF61}, text{0x3002}},
    {"fullwidth broken bar", {0xFFE4}, text{0xFF5C}},
    {"fullwidth white parenthesis", {0xFF5F}, text{0xFF08}},
    {"fi ligature", {0xFB01}, ascii("fi")},
    {"ffi ligature", {0xFB03}, ascii("ffi")},
    {"no-break space", {0x00A0}, ascii(" ")},
    {"em space", {0x2003}, ascii(" ")},
    {"micro sign", {0x00B5}, text{0x03BC}},
    {"DZ caron digraph", {0x01C4}, ascii("DZ")},
    {"parenthesised Hangul word", {0x321D}, text{'(', 0xC624, 0xC804, ')'}},
    // Hangul that KS X 1001 lacks, spelt out in compatibility jamo.
    {"syllable with final", {0xAC03}, text{0x3131, 0x314F, 0x3133}},
    {"syllable without final", {0xAEA0}, text{0x3132, 0x3152}},
    {"conjoining initial", {0x1100}, text{0x3131}},
    {"conjoining final", {0x11A8}, text{0x3131}},
    {"conjoining medial", {0x1161}, text{0x314F}},
    {"added syllable", {0xB894}, text{0xB894}},
    // Dashes and other punctuation.
    {"hyphen", {0x2010}, ascii("-")},
    {"non-breaking hyphen", {0x2011}, ascii("-")},
    {"en dash", {0x2013}, ascii("-")},
    {"em dash", {0x2014}, text{0x2015}},
    {"small em dash", {0xFE58}, text{0x2015}},
    {"two-em dash", {0x2E3A}, text{0x2015, 0x2015}},
    {"minus sign", {0x2212}, ascii("-")},
    {"wave dash", {0x301C}, text{0xFF5E}},
    {"low double quote", {0x201E}, text{0x201C}},
    {"left guillemet", {0x00AB}, text{0x300A}},
    {"katakana middle dot", {0x30FB}, text{0x00B7}},
    {"bullet", {0x2022}, text{0x00B7}},
    {"won sign", {0x20A9}, text{0xFFE6}},
    {"cent sign", {0x00A2}, text{0xFFE0}},
    // ASCII folding.
    {"broken bar", {0x00A6}, ascii("|")},
    {"f with hook", {0x0192}, ascii("f")},
    {"b with stroke", {0x0180}, ascii("b")},
    {"capital sharp s", {0x1E9E}, ascii("SS")},
    // Invisible by nature.
    {"zero width space", {0x200B}, text{}},
    {"word joiner", {0x2060}, text{}},
    // Nothing close in KS X 1001.
    {"Thai ko kai", {0x0E01}, std::nullopt},
    {"ideograph KS X 1001 lacks", {0x4E02}, std::nullopt},
    {"emoji", {0x1F600}, std::nullopt},
    {"replacement character", {0xFFFD}, std::nullopt},
    {"spacing voiced sound mark", {0x309B}, std::nullopt},
    {"noncharacter", {0xFFFF}, std::nullopt},
    {"one part without equivalent", {0x00E9, 0x0E01}, std::nullopt},
    // What the encoder has comes back as it is.
    {"Hangul syllable", {0xAC00}, text{0xAC00}},
    {"ASCII letter", {'A'}, ascii("A")},
    {"middle dot", {0x00B7}, text{0x00B7}},
    {"compatibility jamo", {0x3131}, text{0x3131}},
    {"ohm sign", {0x2126}, text{0x2126}},
    {"user-defined row", {0xF700}, text{0xF700}},
    {"hanja", {0x4E00}, text{0x4E00}},
    {"sequence of what it has", {'a', 0xAC00, 0x3000}, text{'a', 0xAC00, 0x3000}},
    // Invalid input.
    {"high surrogate", {0xD800}, std::nullopt},
    {"low surrogate", {0xDFFF}, std::nullopt},
    {"surrogate after a letter", {0x00E9, 0xDC00}, std::nullopt},
    {"beyond Unicode", {0x110000}, std::nullopt},
    {"all bits set", {0xFFFFFFFFu}, std::nullopt},
    // The result area holds 11 values: 4 x ffi would take 12.
    {"eleven values", {0xFB03, 0xFB03, 0xFB03, 0xFB00}, ascii("ffiffiffiff")},
    {"twelve values", {0xFB03, 0xFB03, 0xFB03, 0xFB03}, std::nullopt},
};

void PrintTo(const expectation &c, std::ostream *os)
{
    *os << c.what;
}

class Transliterate : public ::testing::TestWithParam<expectation> {};

TEST_P(Transliterate, GivesTheEquivalent)
{
    const expectation &c = GetParam();
    const std::optional<text> got = call(c.in);
    EXPECT_EQ(got, c.out) << c.what << ": got " << show(got) << ", want " << show(c.out);
}

INSTANTIATE_TEST_SUITE_P(Cases, Transliterate, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<expectation> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(TransliterateCall, RejectsMalformedArguments)
{
    const text e_acute{0x00E9};
    struct bad_length {
        const char *what;
        int len;
    };
    for (const bad_length &b : {bad_length{"zero", 0}, bad_length{"not whole values", 3},
                                bad_length{"negative", -4}}) {
        EXPECT_EQ(call(e_acute, b.len), std::nullopt) << b.what;
    }
    // The same input with its proper length does transliterate.
    EXPECT_EQ(call(e_acute, 4), ascii("e"));

    translit_entry fn = entry();
    ASSERT_NE(fn, nullptr);
    uint32_t area[AREA];
    int len = 0;
    EXPECT_EQ(fn(nullptr, &len, e_acute.data(), 4), 0);
    EXPECT_EQ(fn(area, nullptr, e_acute.data(), 4), 0);
    EXPECT_EQ(fn(area, &len, nullptr, 4), 0);
}

TEST(TransliterateCall, KeepsErrno)
{
    for (const text &in : {text{0x00E9}, text{0x0E01}, text{0x0192}, text{0xD800}}) {
        errno = EDOM;
        call(in);
        EXPECT_EQ(errno, EDOM) << show(in);
    }
}

// Every code point: what the encoder has comes back unchanged, and anything
// else is either declined or replaced only by what the encoder has.
TEST(TransliterateRepertoire, AgreesWithTheEncoderEverywhere)
{
    int wrong = 0;
    for (uint32_t v = 0; v <= 0x10FFFF && wrong < 10; ++v) {
        if (v >= 0xD800 && v <= 0xDFFF)
            continue;
        // Beyond the BMP only the first planes hold characters worth the time.
        if (v > 0x2FFFF && v < 0xE0000) {
            v = 0xDFFFF;
            continue;
        }
        const std::optional<text> got = call({v});
        if (encoder_has(v)) {
            if (got != text{v}) {
                ADD_FAILURE() << "U+" << std::hex << v << " is in the target but gave " << show(got);
                ++wrong;
            }
            continue;
        }
        if (!got)
            continue;
        if (*got == text{v}) {
            ADD_FAILURE() << "U+" << std::hex << v << " offered as itself, which the target lacks";
            ++wrong;
        }
        for (uint32_t r : *got)
            if (!encoder_has(r) || (r >= 0xF700 && r <= 0xF8FF)) {
                ADD_FAILURE() << "U+" << std::hex << v << " gave " << show(got) << ", not all in the target";
                ++wrong;
                break;
            }
    }
}

TEST(TransliterateRepertoire, HalfwidthKatakanaBecomeFullKatakana)
{
    for (uint32_t v = 0xFF66; v <= 0xFF9D; ++v) {
        if (v == 0xFF70)
            continue;  // the prolonged sound mark: a dash, checked above
        const std::optional<text> got = call({v});
        ASSERT_TRUE(got.has_value()) << std::hex << v;
        ASSERT_EQ(got->size(), 1u) << std::hex << v << show(got);
        EXPECT_TRUE((*got)[0] >= 0x30A1 && (*got)[0] <= 0x30F6) << std::hex << v << show(got);
    }
}

TEST(TransliterateRepertoire, AccentedLatinLettersBecomeLetters)
{
    // Latin-1 and Latin Extended-A: every letter the target lacks has an
    // equivalent made of ASCII letters or letters that the target holds.
    for (uint32_t v = 0xC0; v <= 0x17F; ++v) {
        if (v == 0xD7 || v == 0xF7 || encoder_has(v))
            continue;
        const std::optional<text> got = call({v});
        ASSERT_TRUE(got.has_value()) << std::hex << v;
        ASSERT_FALSE(got->empty()) << std::hex << v;
        for (uint32_t r : *got) {
            const bool ascii_letter = (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z');
            EXPECT_TRUE(ascii_letter || (r >= 0x80 && encoder_has(r))) << std::hex << v << show(got);
        }
    }
}

// Many threads at once, from the first call on (each test runs in a process
// of its own, so the transliterators are built under contention), give the
// answers that one thread gives.
TEST(TransliterateThreads, ConcurrentCallsGiveTheSequentialAnswers)
{
    std::vector<uint32_t> inputs;
    for (uint32_t v = 0xA0; v < 0x250; ++v)
        inputs.push_back(v);
    for (uint32_t v = 0x2000; v < 0x2070; ++v)
        inputs.push_back(v);
    for (uint32_t v = 0xFF00; v < 0xFFF0; ++v)
        inputs.push_back(v);

    constexpr int THREADS = 8;
    std::vector<std::vector<std::optional<text>>> seen(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&, t] {
            auto &mine = seen[t];
            // Each thread walks the inputs from another starting point.
            for (size_t k = 0; k < inputs.size(); ++k) {
                const uint32_t v = inputs[(k + t * 97) % inputs.size()];
                translit_entry fn = entry();
                uint32_t area[AREA];
                int len = 0;
                if (fn != nullptr && fn(area, &len, &v, 4) != 0)
                    mine.emplace_back(text(area, area + len / 4));
                else
                    mine.emplace_back(std::nullopt);
            }
        });
    }
    for (std::thread &th : pool)
        th.join();

    for (int t = 0; t < THREADS; ++t)
        for (size_t k = 0; k < inputs.size(); ++k) {
            const uint32_t v = inputs[(k + t * 97) % inputs.size()];
            const std::optional<text> want = call({v});
            ASSERT_EQ(seen[t][k], want) << "thread " << t << " U+" << std::hex << v;
        }
}

} // namespace

// Every final consonant of a syllable that KS X 1001 lacks comes out as its
// compatibility jamo, including the clusters and those that skip a code
// (ㄸ, ㅃ and ㅉ are never finals).
TEST(TransliterateHangul, SpellsEveryFinalConsonant)
{
    struct syllable {
        uint32_t c;
        text jamo;
    };
    const syllable cases[] = {
        {0xAC55, {0x3131, 0x3152, 0x3131}}, {0xAC56, {0x3131, 0x3152, 0x3132}}, {0xAC57, {0x3131, 0x3152, 0x3133}},
        {0xADA8, {0x3131, 0x315E, 0x3134}}, {0xAC59, {0x3131, 0x3152, 0x3135}}, {0xAC5A, {0x3131, 0x3152, 0x3136}},
        {0xAC5B, {0x3131, 0x3152, 0x3137}}, {0xADAC, {0x3131, 0x315E, 0x3139}}, {0xAC5D, {0x3131, 0x3152, 0x313A}},
        {0xAC5E, {0x3131, 0x3152, 0x313B}}, {0xAC5F, {0x3131, 0x3152, 0x313C}}, {0xAC60, {0x3131, 0x3152, 0x313D}},
        {0xAC61, {0x3131, 0x3152, 0x313E}}, {0xAC62, {0x3131, 0x3152, 0x313F}}, {0xAC63, {0x3131, 0x3152, 0x3140}},
        {0xAC64, {0x3131, 0x3152, 0x3141}}, {0xAC65, {0x3131, 0x3152, 0x3142}}, {0xAC66, {0x3131, 0x3152, 0x3144}},
        {0xAC67, {0x3131, 0x3152, 0x3145}}, {0xAC68, {0x3131, 0x3152, 0x3146}}, {0xAC69, {0x3131, 0x3152, 0x3147}},
        {0xAC6A, {0x3131, 0x3152, 0x3148}}, {0xAC6B, {0x3131, 0x3152, 0x314A}}, {0xAC6C, {0x3131, 0x3152, 0x314B}},
        {0xAC6D, {0x3131, 0x3152, 0x314C}}, {0xAC6E, {0x3131, 0x3152, 0x314D}}, {0xAC6F, {0x3131, 0x3152, 0x314E}},
    };
    for (const syllable &s : cases) {
        const std::optional<text> got = call(text{s.c});
        EXPECT_EQ(got, std::optional<text>(s.jamo)) << std::hex << "U+" << s.c << ": got " << show(got);
    }
}
