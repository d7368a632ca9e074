// Conversion speed of the modules through the host layer, next to the
// platform's iconv(3) on the same text.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "host/icv_host.h"

namespace {

// Mixed text: ASCII words and runs of Hangul syllables (rows 0x30..0x48).
std::string make_text(size_t approx, double hangul_share)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> pick(0.0, 1.0);
    std::uniform_int_distribution<int> row(0x30, 0x48), cell(0x21, 0x7E), len(1, 12);
    std::string s = "\x1b$)C";
    while (s.size() < approx) {
        int n = len(rng);
        if (pick(rng) < hangul_share) {
            s += '\x0e';
            for (int k = 0; k < n; ++k) {
                s += static_cast<char>(row(rng));
                s += static_cast<char>(cell(rng));
            }
            s += '\x0f';
        } else {
            for (int k = 0; k < n; ++k)
                s += static_cast<char>('a' + k % 26);
        }
        s += pick(rng) < 0.1 ? '\n' : ' ';
    }
    return s;
}

icvhost::Module &forward_module()
{
    static std::string err;
    static icvhost::Module *m = icvhost::Module::load(std::string(ICV_MODULE_DIR) + "/iso2022kr_ucs2le.so", &err);
    if (m == nullptr) {
        std::fprintf(stderr, "%s\n", err.c_str());
        std::abort();
    }
    return *m;
}

void run_module(benchmark::State &state, double share)
{
    const std::string text = make_text(1 << 20, share);
    std::vector<char> out(text.size() * 2 + 16);
    icvhost::Converter conv(forward_module());
    for (auto _ : state) {
        const char *in = text.data();
        size_t inleft = text.size();
        char *o = out.data();
        size_t oleft = out.size();
        if (conv.convert(&in, &inleft, &o, &oleft) == static_cast<size_t>(-1) || inleft != 0)
            state.SkipWithError("conversion failed");
        conv.reset(&o, &oleft);
        benchmark::DoNotOptimize(o);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void run_platform(benchmark::State &state, double share)
{
    const std::string text = make_text(1 << 20, share);
    std::vector<char> out(text.size() * 2 + 16);
    iconv_t cd = iconv_open("UCS-2LE", "ISO-2022-KR");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("platform iconv has no ISO-2022-KR");
        return;
    }
    for (auto _ : state) {
        char *in = const_cast<char *>(text.data());
        size_t inleft = text.size();
        char *o = out.data();
        size_t oleft = out.size();
        if (iconv(cd, &in, &inleft, &o, &oleft) == static_cast<size_t>(-1))
            state.SkipWithError("platform conversion failed");
        iconv(cd, nullptr, nullptr, &o, &oleft);
        benchmark::DoNotOptimize(o);
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_module_mostly_hangul(benchmark::State &s) { run_module(s, 0.8); }
void BM_platform_mostly_hangul(benchmark::State &s) { run_platform(s, 0.8); }
void BM_module_mostly_ascii(benchmark::State &s) { run_module(s, 0.1); }
void BM_platform_mostly_ascii(benchmark::State &s) { run_platform(s, 0.1); }

void BM_iconvstr_short(benchmark::State &state)
{
    // One open, convert and close per call: the cost of the string entry.
    const std::string text = "\x1b$)C\x0e\x30\x21\x30\x22\x0f hello";
    char out[64];
    for (auto _ : state) {
        size_t inleft = text.size(), oleft = sizeof out;
        benchmark::DoNotOptimize(forward_module().icv_iconvstr(text.data(), &inleft, out, &oleft, 0));
    }
}

} // namespace

BENCHMARK(BM_module_mostly_hangul);
BENCHMARK(BM_platform_mostly_hangul);
BENCHMARK(BM_module_mostly_ascii);
BENCHMARK(BM_platform_mostly_ascii);
BENCHMARK(BM_iconvstr_short);
BENCHMARK_MAIN();
