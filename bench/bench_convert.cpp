// Conversion speed of the modules through the host layer, with and without
// run kernels, next to the platform's iconv(3) and ICU's converters on the
// same texts in the same run: ISO-2022-KR with UCS-2LE, and with UTF-8
// (rows "utf8/..."). After the runs it prints one table: MB/s of input and
// the ratio of each module path to iconv(3) and to ICU. With
// ICV_BENCH_TEXTS=DIR it also writes each row's input there with a list
// (DIR/rows.tsv), for peers timed outside (bench/peer_python.py).
#include <benchmark/benchmark.h>
#include <iconv.h>

#ifdef ICV_BENCH_ICU
#include <unicode/ucnv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

// ---- texts -------------------------------------------------------------------

std::string pair_run(std::mt19937 &rng, int row_lo, int row_hi, int n)
{
    // Both arguments and results are 7-bit bytes, so the caller must put the run between SO and
    // SI. Cells cover the 94 positions 0x21 to 0x7E. The callers pass rows that KS X 1001 fills
    // completely (0x21, 0x30 to 0x48, 0x4A to 0x7D), so that a random pair is always a character
    // and never stops a converter.
    std::uniform_int_distribution<int> row(row_lo, row_hi), cell(0x21, 0x7E);
    std::string s;
    for (int k = 0; k < n; ++k) {
        // Row and cell are drawn in separate statements, which fixes the order of the two draws
        // and with it the text that a seed gives.
        s += static_cast<char>(row(rng));
        s += static_cast<char>(cell(rng));
    }
    return s;
}

// Korean mail text: ASCII words and runs of Hangul syllables, lines of
// about 70 characters, each line back in single-byte mode at its end.
std::string mixed_text(size_t approx)
{
    // A fixed seed, so that each call gives the same text and rates from different runs can be
    // compared.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> len(1, 8), pick(0, 9);
    std::string s = "\x1b$)C";
    size_t line = 0;
    while (s.size() < approx) {
        const size_t before = s.size();
        // Seven words in ten are Hangul, 1 to 8 syllables between SO and SI, so 4 to 18 bytes. The
        // rest are 1 to 8 letters from a to j.
        if (pick(rng) < 7) {
            s += '\x0e';
            s += pair_run(rng, 0x30, 0x48, len(rng));
            s += '\x0f';
        } else
            for (int k = len(rng); k > 0; --k)
                s += static_cast<char>('a' + pick(rng));
        // Counts the bytes of the words with their shifts, but not the spaces between them. The
        // word that takes the count past 70 is followed by a newline in place of the space. SI has
        // been written by then, so the separator is always a single-byte character.
        line += s.size() - before;
        if (line > 70) {
            s += '\n';
            line = 0;
        } else {
            s += ' ';
        }
    }
    return s;
}

// One long double-byte run of rows lo..hi.
std::string double_byte_text(size_t approx, int lo, int hi)
{
    std::mt19937 rng(7);
    // The designator and SO come once, at the front. With 4 MiB asked for, that gives 2,097,152
    // pairs and 6 bytes around them, so a converter sees one run with no mode change inside it.
    std::string s = "\x1b$)C\x0e";
    s += pair_run(rng, lo, hi, static_cast<int>(approx / 2));
    s += '\x0f';
    return s;
}

// Whole 63-byte lines, so the result can be up to 62 bytes longer than asked for. It carries no
// designator, as nothing in it needs double-byte mode.
std::string ascii_text(size_t approx)
{
    std::string s;
    const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789 times.\n";
    while (s.size() < approx)
        s += line;
    return s;
}

// A 64-byte mail header line as mail encoders write it ("Subject: 회의 일정
// 변경 안내 10:30, 3층 회의실."): SO and SI around every Hangul word.
constexpr char kShortLineText[] = "Subject: \x1b$)C\x0eH8@G\x0f \x0e@OA$\x0f \x0e:/0f\x0f \x0e>H3;\x0f 10:30, 3\x0e"
                                  "C~\x0f \x0eH8@G=G\x0f.\n";
// The 1 taken off is the literal's closing NUL. The literal is split before "C~" because C is a
// hex digit and would otherwise be read as part of the escape \x0e. The 64 bytes are 24 ASCII
// characters, 12 syllables of 2 bytes, 4 bytes of designator and 6 pairs of SO and SI.
static_assert(sizeof kShortLineText - 1 == 64);
const std::string kShortLine = kShortLineText;

struct Workload {
    std::string name;
    std::string iso;    // ISO-2022-KR
    std::string ucs2;   // the same text as UCS-2LE
    bool reverse = true;     // also a row into ISO-2022-KR (once per text)
    bool utf8_rows = false;  // also rows with UTF-8
    std::string utf8{};      // the same text as UTF-8, for those rows
};

// A file that cannot be opened gives an empty string, which workloads() takes to mean that the
// mail text is not there.
std::string read_file(const std::string &path)
{
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// The platform's iconv(3) on a whole text, or "" when it cannot.
std::string platform_recode(const char *to, const char *from, const std::string &in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return "";
    // Room for four bytes out per byte in, with 64 more for what a short text needs besides, such
    // as the designator and a closing shift.
    std::vector<char> out(in.size() * 4 + 64);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    // The second call, without input, writes the shift back to single-byte mode that may still be
    // due. Without it a text ending in double-byte mode would lack its final SI. It runs only if
    // the first call succeeded.
    const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    return ok ? std::string(out.data(), static_cast<size_t>(op - out.data())) : "";
}

constexpr size_t kTextSize = 4u << 20;

// ---- converters --------------------------------------------------------------

std::string module_dir() { return ICV_MODULE_DIR; }

// Each path is loaded once and kept until the program exits, so the reference stays good and no
// benchmark pays for a load after the first use. A module that fails to load ends the program, so
// callers never get an empty slot.
icvhost::Module &load_module(const std::string &path)
{
    static std::map<std::string, std::unique_ptr<icvhost::Module>> loaded;
    auto &slot = loaded[path];
    if (!slot) {
        std::string err;
        slot.reset(icvhost::Module::load(path, &err));
        if (!slot) {
            std::fprintf(stderr, "%s\n", err.c_str());
            std::abort();
        }
    }
    return *slot;
}

// The other encoding of a row: UCS-2LE or UTF-8.
struct Side {
    const char *name;     // in the rows' names
    const char *iconv;    // iconv(3)'s name
    const char *icu;      // ICU's name
    const char *forward;  // the modules
    const char *reverse;
    const char *prefix;  // of the benchmarks' names
};
constexpr Side kUcs2{"UCS-2LE", "UCS-2LE", "UTF-16LE", "/iso2022kr_ucs2le.so", "/ucs2le_iso2022kr.so", ""};
constexpr Side kUtf8{"UTF-8", "UTF-8", "UTF-8", "/iso2022kr_utf8.so", "/utf8_iso2022kr.so", "utf8/"};

icvhost::Module &module(const Side &side, bool forward, bool kernels)
{
    const std::string dir = kernels ? module_dir() : std::string(ICV_NOKERNEL_MODULE_DIR);
    return load_module(dir + (forward ? side.forward : side.reverse));
}
icvhost::Module &module(bool forward, bool kernels)
{
    return module(kUcs2, forward, kernels);
}

std::string direction(const Side &side, bool forward)
{
    return forward ? std::string(", ISO-2022-KR → ") + side.name : std::string(", ") + side.name + " → ISO-2022-KR";
}

// Whole-text conversion into `out`; each returns the output, or a message.
// The timed loops keep only the length, so that no copy of the output is
// timed with the conversion.
constexpr size_t kFailed = static_cast<size_t>(-1);

// Input left over counts as a failure, so a text must end on a whole character. The reset adds any
// closing shift to the output, and its bytes are in the returned length. It also readies the
// converter for the next call, which lets the timed loops use one converter for all iterations.
size_t module_convert(icvhost::Converter &conv, const std::string &in, std::vector<char> &out)
{
    const char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    if (conv.convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
        return kFailed;
    conv.reset(&op, &ol);
    return static_cast<size_t>(op - out.data());
}

size_t platform_convert(iconv_t cd, const std::string &in, std::vector<char> &out)
{
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        return kFailed;
    // Writes the closing shift and puts the descriptor back in its initial state. Without this the
    // next iteration on the same descriptor would start in the mode where this text ended.
    iconv(cd, nullptr, nullptr, &op, &ol);
    return static_cast<size_t>(op - out.data());
}

#ifdef ICV_BENCH_ICU
// Owns two converters, since ICU goes through UTF-16 and needs one for each side. Making one is
// part of the timed work in run_short when nothing is kept.
struct IcuPair {
    UConverter *from = nullptr;
    UConverter *to = nullptr;
    IcuPair(const char *f, const char *t)
    {
        UErrorCode e = U_ZERO_ERROR;
        // Both opens share one error code. ICU functions do nothing when given a code that already
        // holds a failure, so a single check after the second is enough.
        from = ucnv_open(f, &e);
        to = ucnv_open(t, &e);
        if (U_FAILURE(e)) {
            std::fprintf(stderr, "ICU: %s\n", u_errorName(e));
            std::abort();
        }
    }
    ~IcuPair()
    {
        ucnv_close(from);
        ucnv_close(to);
    }
};

size_t icu_convert(IcuPair &p, const std::string &in, std::vector<char> &out)
{
    UErrorCode e = U_ZERO_ERROR;
    char *op = out.data();
    const char *ip = in.data();
    // Text passes through this UTF-16 buffer a piece at a time, so its size does not limit the
    // length of the input. Both pointers start at its beginning, meaning that it is empty.
    UChar pivot[4096];
    UChar *ps = pivot, *pt = pivot;
    ucnv_reset(p.from);
    ucnv_reset(p.to);
    // The two true arguments ask for a reset and a flush: the call starts afresh, and the input is
    // the whole text, so a cut character at its end is an error and closing shifts are written.
    ucnv_convertEx(p.to, p.from, &op, out.data() + out.size(), &ip, in.data() + in.size(), pivot, &ps, &pt,
                   pivot + 4096, true, true, &e);
    if (U_FAILURE(e))
        return kFailed;
    return static_cast<size_t>(op - out.data());
}
#endif

// ---- results -----------------------------------------------------------------

// MB/s by row (workload and direction) and column (converter).
std::map<std::string, std::map<std::string, double>> &results()
{
    static std::map<std::string, std::map<std::string, double>> r;
    return r;
}
std::vector<std::string> &row_order()
{
    static std::vector<std::string> r;
    return r;
}
// The rows of damaged input, a table of their own in tools/bench.sh.
std::set<std::string> &damaged_rows()
{
    static std::set<std::string> r;
    return r;
}
std::map<std::string, std::string> &notes()
{
    static std::map<std::string, std::string> n;
    return n;
}

// The label is how row and column reach the reporter, which splits it at the last " / ". A row
// name may contain that separator, but a column name must not. The rate counts bytes of input, so
// the two directions of one text are measured on different sizes.
void record(const std::string &row, const std::string &col, benchmark::State &state, size_t bytes_per_iter)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iter));
    state.SetLabel(row + " / " + col);
}

// ---- benchmarks --------------------------------------------------------------

std::vector<Workload> &workloads()
{
    static std::vector<Workload> w;
    if (w.empty()) {
        // Mail text as two encoders write it (tools/gen_mail_text.py, which
        // tools/bench.sh runs): Python's codec, and the platform's iconv(3)
        // on the same text. Both shift back to ASCII for every space.
        if (const char *dir = std::getenv("ICV_BENCH_MAIL_DIR")) {
            const std::string utf8 = read_file(std::string(dir) + "/mail.utf8");
            const std::string py = read_file(std::string(dir) + "/mail.python.iso2022kr");
            const std::string platform = platform_recode("ISO-2022-KR", "UTF-8", utf8);
            if (!py.empty())
                w.push_back({"mail as Python writes it", py, {}, false, true, {}});
            if (!platform.empty())
                w.push_back({"mail as iconv(3) writes it", platform, {}, true, true, {}});
        }
        w.push_back({"mixed", mixed_text(kTextSize), {}});
        w.push_back({"Hangul", double_byte_text(kTextSize, 0x30, 0x48), {}, true, true, {}});
        w.push_back({"ASCII", ascii_text(kTextSize), {}, true, true, {}});
        w.push_back({"hanja", double_byte_text(kTextSize, 0x4A, 0x7D), {}});
        w.push_back({"symbols", double_byte_text(kTextSize, 0x21, 0x21), {}});
        std::vector<char> out(kTextSize * 3);
        // The UCS-2LE side from the per-character path, the definition that
        // every run's output is checked against.
        for (Workload &x : w) {
            icvhost::Converter conv(module(true, false));
            const size_t n = module_convert(conv, x.iso, out);
            if (n == kFailed)
                std::abort();
            x.ucs2.assign(out.data(), n);
            if (x.utf8_rows) {
                icvhost::Converter to8(module(kUtf8, true, false));
                const size_t m = module_convert(to8, x.iso, out);
                if (m == kFailed)
                    std::abort();
                x.utf8.assign(out.data(), m);
            }
        }
    }
    return w;
}

enum class Impl { kernels, per_character, platform, icu };
const char *impl_name(Impl i)
{
    switch (i) {
    case Impl::kernels:
        return "module";
    case Impl::per_character:
        return "module, per character";
    case Impl::platform:
        return "iconv(3)";
    case Impl::icu:
        return "ICU";
    }
    return "?";
}

// iconv(3)'s output of a row's input, worked out once per row ("" when it
// fails), for the check that the module writes the same.
const std::string &platform_output(const std::string &row, const char *to, const char *from, const std::string &in)
{
    static std::map<std::string, std::string> done;
    auto it = done.find(row);
    if (it == done.end())
        it = done.emplace(row, platform_recode(to, from, in)).first;
    return it->second;
}

// ISO-2022-KR text with its designator (written once) set aside: iconv(3)
// writes it at the very start, even for ASCII, the module before the first
// SO.
std::string without_designator(std::string s)
{
    const size_t at = s.find("\x1b$)C");
    if (at != std::string::npos)
        s.erase(at, 4);
    return s;
}

// Every row's output against the per-character path's (`want`): a module
// path that writes other bytes has no speed to report; another converter's
// difference is noted. With UTF-8 the module's output is also held to
// iconv(3)'s where both succeed (into ISO-2022-KR once the designator is set
// aside), so that a wrong definition is not measured either.
void check_output(benchmark::State &state, const Side &side, const std::string &row, bool forward, Impl impl,
                  const std::string &got, const std::string &want, const std::string &in)
{
    const bool ours = impl == Impl::kernels || impl == Impl::per_character;
    if (got != want && ours)
        state.SkipWithError("output differs from the per-character path's");
    if (got != want)
        notes()[row + "|" + impl_name(impl)] = !forward && without_designator(got) == without_designator(want)
                                                   ? "output differs in the designator's place only"
                                                   : "output differs";
    if (ours && &side == &kUtf8) {
        const std::string &plat =
            platform_output(row, forward ? side.iconv : "ISO-2022-KR", forward ? "ISO-2022-KR" : side.iconv, in);
        if (!plat.empty() && (forward ? got != plat : without_designator(got) != without_designator(plat)))
            state.SkipWithError("output differs from iconv(3)'s");
    }
}

void run_whole(benchmark::State &state, const Side &side, size_t workload, bool forward, Impl impl)
{
    const Workload &w = workloads()[workload];
    const std::string &other = &side == &kUtf8 ? w.utf8 : w.ucs2;
    const std::string &in = forward ? w.iso : other;
    const std::string &want = forward ? other : w.iso;
    const std::string row = w.name + direction(side, forward);
    const char *to = forward ? side.iconv : "ISO-2022-KR";
    const char *from = forward ? "ISO-2022-KR" : side.iconv;
    std::vector<char> out(in.size() * 3 + 64);
    size_t n = kFailed;
    if (impl == Impl::kernels || impl == Impl::per_character) {
        icvhost::Converter conv(module(side, forward, impl == Impl::kernels));
        for (auto _ : state)
            benchmark::DoNotOptimize(n = module_convert(conv, in, out));
    } else if (impl == Impl::platform) {
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            state.SkipWithError("platform iconv lacks ISO-2022-KR");
            return;
        }
        for (auto _ : state)
            benchmark::DoNotOptimize(n = platform_convert(cd, in, out));
        iconv_close(cd);
    } else {
#ifdef ICV_BENCH_ICU
        IcuPair p(forward ? "ISO-2022-KR" : side.icu, forward ? side.icu : "ISO-2022-KR");
        for (auto _ : state)
            benchmark::DoNotOptimize(n = icu_convert(p, in, out));
#endif
    }
    check_output(state, side, row, forward, impl,
                 n == kFailed ? std::string("conversion failed") : std::string(out.data(), n), want, in);
    if (std::find(row_order().begin(), row_order().end(), row) == row_order().end())
        row_order().push_back(row);
    record(row, impl_name(impl), state, in.size());
}

// Short lines: one string call per line against open, convert and close
// with iconv(3); and a kept descriptor with a reset per line. Both ways:
// the line as ISO-2022-KR, and as UCS-2LE or UTF-8 into ISO-2022-KR.
const std::string &short_line(const Side &side, bool forward)
{
    static const auto other = [](const Side &s) {
        std::vector<char> out(512);
        icvhost::Converter conv(module(s, true, false));
        const size_t n = module_convert(conv, kShortLine, out);
        if (n == kFailed)
            std::abort();
        return std::string(out.data(), n);
    };
    static const std::string ucs2 = other(kUcs2), utf8 = other(kUtf8);
    return forward ? kShortLine : &side == &kUtf8 ? utf8 : ucs2;
}

std::string short_row(const Side &side, bool kept, bool forward)
{
    return std::string(kept ? "64-byte line, kept descriptor, reset per line"
                            : "64-byte line, string entry / open+iconv+close") +
           direction(side, forward);
}

void run_short(benchmark::State &state, const Side &side, bool kept, bool forward, Impl impl)
{
    const std::string row = short_row(side, kept, forward);
    const std::string &line = short_line(side, forward);
    const char *to = forward ? side.iconv : "ISO-2022-KR";
    const char *from = forward ? "ISO-2022-KR" : side.iconv;
    char out[512];
    size_t got = kFailed;  // bytes of the last pass, for the check below
    if (impl == Impl::kernels || impl == Impl::per_character) {
        icvhost::Module &m = module(side, forward, impl == Impl::kernels);
        if (kept) {
            icvhost::Converter conv(m);
            for (auto _ : state) {
                const char *ip = line.data();
                size_t il = line.size();
                char *op = out;
                size_t ol = sizeof out;
                if (conv.convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0)
                    op = nullptr;
                else
                    conv.reset(&op, &ol);
                benchmark::DoNotOptimize(op);
                got = op == nullptr ? kFailed : static_cast<size_t>(op - out);
            }
        } else {
            for (auto _ : state) {
                size_t il = line.size(), ol = sizeof out;
                const size_t r = m.icv_iconvstr(line.data(), &il, out, &ol, 0);
                benchmark::DoNotOptimize(r);
                got = r == static_cast<size_t>(-1) ? kFailed : sizeof out - ol;
            }
        }
    } else if (impl == Impl::platform) {
        iconv_t kept_cd = iconv_open(to, from);
        for (auto _ : state) {
            iconv_t cd = kept ? kept_cd : iconv_open(to, from);
            char *ip = const_cast<char *>(line.data());
            size_t il = line.size();
            char *op = out;
            size_t ol = sizeof out;
            const bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
                            iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
            if (!kept)
                iconv_close(cd);
            benchmark::DoNotOptimize(op);
            got = ok ? static_cast<size_t>(op - out) : kFailed;
        }
        iconv_close(kept_cd);
    } else {
#ifdef ICV_BENCH_ICU
        const char *icu_from = forward ? "ISO-2022-KR" : side.icu;
        const char *icu_to = forward ? side.icu : "ISO-2022-KR";
        std::vector<char> v(512);
        std::unique_ptr<IcuPair> keep(kept ? new IcuPair(icu_from, icu_to) : nullptr);
        for (auto _ : state) {
            std::unique_ptr<IcuPair> fresh(kept ? nullptr : new IcuPair(icu_from, icu_to));
            benchmark::DoNotOptimize(got = icu_convert(kept ? *keep : *fresh, line, v));
        }
        if (got != kFailed)
            std::copy_n(v.data(), got, out);
#endif
    }
    // The line through the per-character path, the definition of the output.
    static std::map<std::string, std::string> want;
    auto it = want.find(row);
    if (it == want.end()) {
        icvhost::Converter plain(module(side, forward, false));
        std::vector<char> o(512);
        const size_t n = module_convert(plain, line, o);
        it = want.emplace(row, n == kFailed ? std::string() : std::string(o.data(), n)).first;
    }
    check_output(state, side, row, forward, impl,
                 got == kFailed ? std::string("conversion failed") : std::string(out, got), it->second, line);
    if (std::find(row_order().begin(), row_order().end(), row) == row_order().end())
        row_order().push_back(row);
    record(row, impl_name(impl), state, line.size());
}

// Collects each run's rate and, at the end, prints the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            const std::string label = r.report_label;
            const size_t cut = label.rfind(" / ");
            if (cut == std::string::npos)
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end())
                continue;
            double &slot = results()[label.substr(0, cut)][label.substr(cut + 3)];
            slot = std::max(slot, it->second.value / 1e6);  // best of the repetitions
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n| work | module MB/s | per character MB/s | iconv(3) MB/s | ICU MB/s | module / iconv(3) | "
                    "module / ICU | per character / iconv(3) |\n|---|---|---|---|---|---|---|---|\n");
        for (const std::string &row : row_order()) {
            if (results().find(row) == results().end())
                continue;  // not run (filtered out)
            auto &c = results()[row];
            auto get = [&](const char *k) { return c.count(k) ? c[k] : 0.0; };
            const double mod = get("module"), pc = get("module, per character"), pl = get("iconv(3)"),
                         icu = get("ICU");
            auto ratio = [](double a, double b) {
                char buf[32];
                if (a <= 0 || b <= 0)
                    return std::string("–");
                std::snprintf(buf, sizeof buf, "%.2f×", a / b);
                return std::string(buf);
            };
            auto rate = [](double v) {
                char buf[32];
                if (v <= 0)
                    return std::string("–");
                std::snprintf(buf, sizeof buf, "%.0f", v);
                return std::string(buf);
            };
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.c_str(), rate(mod).c_str(),
                        rate(pc).c_str(), rate(pl).c_str(), rate(icu).c_str(), ratio(mod, pl).c_str(),
                        ratio(mod, icu).c_str(), ratio(pc, pl).c_str());
        }
        for (const auto &n : notes())
            std::printf("note: %s: %s\n", n.first.c_str(), n.second.c_str());
        // For tools/bench.sh, which puts the runs of every tier in one table.
        if (const char *tsv = std::getenv("ICV_BENCH_TSV")) {
            if (FILE *f = std::fopen(tsv, "w")) {
                for (const std::string &row : row_order())
                    for (const auto &c : results()[row])
                        std::fprintf(f, "%s\t%s\t%.1f\n", row.c_str(), c.first.c_str(), c.second);
                for (const auto &n : notes())
                    std::fprintf(f, "note\t%s\t%s\n", n.first.c_str(), n.second.c_str());
                for (const std::string &row : damaged_rows())
                    std::fprintf(f, "section\t%s\tdamaged\n", row.c_str());
                std::fclose(f);
            }
        }
    }
};

// Mail a line a call: the lines of the mail text, each encoded on its own
// as a writer of one line at a time does (its designator with it), each
// converted through a kept descriptor with a reset after it, as an archive
// or a mail reader converts headers and lines. Rows only when the mail
// text is there.
struct MailLines {
    // Entry k here and entry k of ucs2 are the same line, so each can serve as the wanted output
    // of the other. The totals below are the input bytes of one pass in each direction.
    std::vector<std::string> iso;
    std::vector<std::string> ucs2;
    size_t iso_bytes = 0;
    size_t ucs2_bytes = 0;
};

const MailLines &mail_lines()
{
    static const MailLines lines = [] {
        MailLines l;
        // Takes the first text whose name begins with "mail", so the names given in workloads()
        // matter here. With none, the lists stay empty and register_all() adds no rows for lines.
        const auto w = std::find_if(workloads().begin(), workloads().end(),
                                    [](const Workload &x) { return x.name.rfind("mail", 0) == 0; });
        if (w == workloads().end())
            return l;
        icvhost::Converter conv(module(false, false));
        std::vector<char> out(8192);
        size_t start = 0;
        for (size_t i = 0; i + 1 < w->ucs2.size(); i += 2) {
            // Both bytes must match, as the low byte alone is not enough: U+AC0A is stored as 0A
            // AC and is a syllable, not a line end. Stepping by 2 keeps the test on character
            // boundaries.
            if (w->ucs2[i] != '\n' || w->ucs2[i + 1] != 0)
                continue;
            std::string line = w->ucs2.substr(start, i + 2 - start);
            // Moved on before the length test, so that a skipped line is not joined to the next
            // one. Text after the last newline is not taken.
            start = i + 2;
            // With 8192 bytes of room, lines above 4096 bytes, or 2048 characters, are left out.
            if (line.size() * 2 > out.size())
                continue;  // the buffer of the timed loop takes lines of mail, not more
            const size_t n = module_convert(conv, line, out);
            if (n == kFailed)
                std::abort();
            // Must come before the move below, which leaves the line's size unspecified.
            l.ucs2_bytes += line.size();
            l.iso_bytes += n;
            l.ucs2.push_back(std::move(line));
            l.iso.emplace_back(out.data(), n);
        }
        return l;
    }();
    return lines;
}

std::string lines_row(bool forward)
{
    return std::string("mail, a line a call, kept descriptor, reset per line") +
           (forward ? ", ISO-2022-KR → UCS-2LE" : ", UCS-2LE → ISO-2022-KR");
}

// All the lines, each through `f(line, out)`, which returns the bytes
// written or kFailed; true when every output is the wanted one (always,
// without `want`).
template <class F> bool lines_pass(const std::vector<std::string> &in, const std::vector<std::string> *want, F &&f)
{
    // One buffer for the whole pass. The lines hold at most 4096 bytes as UCS-2LE and at most 8192
    // as ISO-2022-KR, so both directions fit.
    std::vector<char> out(16384);
    bool same = true;
    for (size_t k = 0; k < in.size(); ++k) {
        const size_t n = f(in[k], out);
        // With a null want nothing is copied or compared, which is why the timed passes give none.
        if (want != nullptr && (n == kFailed || std::string(out.data(), n) != (*want)[k]))
            same = false;
    }
    return same;
}

void run_lines(benchmark::State &state, bool forward, Impl impl)
{
    const MailLines &l = mail_lines();
    const std::vector<std::string> &in = forward ? l.iso : l.ucs2;
    const std::vector<std::string> &want = forward ? l.ucs2 : l.iso;
    const std::string row = lines_row(forward);
    bool same = true;
    if (impl == Impl::kernels || impl == Impl::per_character) {
        icvhost::Converter conv(module(forward, impl == Impl::kernels));
        const auto f = [&](const std::string &x, std::vector<char> &out) { return module_convert(conv, x, out); };
        for (auto _ : state)
            benchmark::DoNotOptimize(lines_pass(in, nullptr, f));
        // A separate pass after the timing compares every line, using the same converter, so it
        // also shows that the reset leaves nothing behind from one line to the next.
        same = lines_pass(in, &want, f);
    } else if (impl == Impl::platform) {
        iconv_t cd = forward ? iconv_open("UCS-2LE", "ISO-2022-KR") : iconv_open("ISO-2022-KR", "UCS-2LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            state.SkipWithError("platform iconv lacks ISO-2022-KR");
            return;
        }
        const auto f = [&](const std::string &x, std::vector<char> &out) { return platform_convert(cd, x, out); };
        for (auto _ : state)
            benchmark::DoNotOptimize(lines_pass(in, nullptr, f));
        same = lines_pass(in, &want, f);
        iconv_close(cd);
    } else {
        return;  // ICU has no row here
    }
    if (!same && (impl == Impl::kernels || impl == Impl::per_character))
        state.SkipWithError("output differs from the module's");
    if (!same)
        notes()[row + "|" + impl_name(impl)] = "output differs";
    record(row, impl_name(impl), state, forward ? l.iso_bytes : l.ucs2_bytes);
}

// ---- damaged input -------------------------------------------------------------

// Text that is mostly bad, as archives hold it, into UCS-2LE under each
// policy that goes on past bad input; iconv(3) goes on past it too
// (//IGNORE, and a byte skipped where it stops), as iconv(1) -c does.
struct Damaged {
    std::string name;
    std::string iso;
};

const std::vector<Damaged> &damaged()
{
    static const std::vector<Damaged> d = [] {
        std::vector<Damaged> v;
        v.push_back({"NUL bytes", std::string(kTextSize, '\0')});
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> high(0x80, 0xFF);
        std::string bytes(kTextSize, '\0');
        for (char &c : bytes)
            c = static_cast<char>(high(rng));
        v.push_back({"bytes above 0x7F", bytes});
        std::string unmapped = "\x1b$)C\x0e";
        while (unmapped.size() < kTextSize)
            unmapped += "\x22\x69";
        v.push_back({"pairs without a character", unmapped});
        // The mixed text as EUC-KR bytes, labelled ISO-2022-KR.
        const Workload &mixed =
            *std::find_if(workloads().begin(), workloads().end(), [](const Workload &x) { return x.name == "mixed"; });
        const std::string euc = platform_recode("EUC-KR", "UCS-2LE", mixed.ucs2);
        if (!euc.empty())
            v.push_back({"EUC-KR bytes", euc});
        return v;
    }();
    return d;
}

struct Policy {
    const char *name;
    int flags;
};
constexpr Policy kPolicies[] = {{"none", 0},
                                {"-c", ILLEGAL_DROP | NONID_DROP},
                                {"--replace", BAD_TO_REPLACEMENT},
                                {"--hex", ILLEGAL_TO_HEX | NONID_TO_HEX}};

size_t module_convert_on(icvhost::Converter &conv, const std::string &in, std::vector<char> &out)
{
    const char *ip = in.data();
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    while (il > 0)
        if (conv.convert(&ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            if (errno != EILSEQ)
                return kFailed;
            ++ip;  // a host that goes on past what no policy took
            --il;
        }
    conv.reset(&op, &ol);
    return static_cast<size_t>(op - out.data());
}

size_t platform_convert_on(iconv_t cd, const std::string &in, std::vector<char> &out)
{
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    while (il > 0) {
        const size_t before = il;
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                return kFailed;
            if (il == before || errno == EINVAL) {
                ++ip;
                --il;
            }
        }
    }
    iconv(cd, nullptr, nullptr, &op, &ol);
    return static_cast<size_t>(op - out.data());
}

std::string damaged_row(size_t d, const Policy &p)
{
    return damaged()[d].name + ", " + p.name + ", ISO-2022-KR → UCS-2LE";
}

void run_damaged(benchmark::State &state, size_t d, const Policy &p, Impl impl)
{
    const std::string &in = damaged()[d].iso;
    const std::string row = damaged_row(d, p);
    std::vector<char> out(in.size() * 40 + 64);  // hex text: 12 bytes a byte
    size_t n = kFailed;
    if (impl == Impl::kernels || impl == Impl::per_character) {
        icvhost::Converter conv(module(true, impl == Impl::kernels), p.flags);
        for (auto _ : state)
            benchmark::DoNotOptimize(n = module_convert_on(conv, in, out));
        // The per-character path is the definition of the output.
        static std::map<std::string, std::string> want;
        const std::string got = n == kFailed ? std::string() : std::string(out.data(), n);
        auto it = want.find(row);
        if (it == want.end()) {
            icvhost::Converter plain(module(true, false), p.flags);
            std::vector<char> o2(out.size());
            const size_t m = module_convert_on(plain, in, o2);
            it = want.emplace(row, m == kFailed ? std::string() : std::string(o2.data(), m)).first;
        }
        if (n == kFailed || got != it->second)
            state.SkipWithError("output differs from the per-character path's");
    } else if (impl == Impl::platform) {
        iconv_t cd = iconv_open(p.flags == 0 ? "UCS-2LE" : "UCS-2LE//IGNORE", "ISO-2022-KR");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            state.SkipWithError("platform iconv lacks ISO-2022-KR");
            return;
        }
        for (auto _ : state)
            benchmark::DoNotOptimize(n = platform_convert_on(cd, in, out));
        iconv_close(cd);
    } else {
        return;  // ICU has no row here
    }
    record(row, impl_name(impl), state, in.size());
}

void register_damaged(const std::vector<Impl> &impls)
{
    for (size_t d = 0; d < damaged().size(); ++d)
        for (const Policy &p : kPolicies) {
            // NULs are good text; the other texts fail at once without a policy.
            if ((d == 0) != (p.flags == 0))
                continue;
            row_order().push_back(damaged_row(d, p));
            damaged_rows().insert(damaged_row(d, p));
            for (Impl impl : impls) {
                if (impl == Impl::icu)
                    continue;
                const std::string name =
                    std::string("damaged/") + std::to_string(d) + "/" + p.name + "/" + impl_name(impl);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                    run_damaged(s, d, p, impl);
                })->Unit(benchmark::kMillisecond);
            }
        }
}

void write_file(const std::string &path, const std::string &data)
{
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
}

// Each whole-text and header-line row's input in DIR, listed in DIR/rows.tsv
// as: row, kind (whole or line), source encoding, target encoding, file.
void write_texts(const std::string &dir)
{
    FILE *list = std::fopen((dir + "/rows.tsv").c_str(), "w");
    if (list == nullptr)
        return;
    int k = 0;
    const auto add = [&](const std::string &row, const char *kind, const char *from, const char *to,
                         const std::string &data) {
        const std::string file = dir + "/" + std::to_string(k++) + ".in";
        write_file(file, data);
        std::fprintf(list, "%s\t%s\t%s\t%s\t%s\n", row.c_str(), kind, from, to, file.c_str());
    };
    for (const Side *side : {&kUcs2, &kUtf8})
        for (bool forward : {true, false}) {
            const char *from = forward ? "ISO-2022-KR" : side->iconv;
            const char *to = forward ? side->iconv : "ISO-2022-KR";
            for (const Workload &w : workloads()) {
                if ((side == &kUtf8 && !w.utf8_rows) || (!forward && !w.reverse))
                    continue;
                add(w.name + direction(*side, forward), "whole", from, to,
                    forward          ? w.iso
                    : side == &kUtf8 ? w.utf8
                                     : w.ucs2);
            }
            for (bool kept : {false, true})
                add(short_row(*side, kept, forward), "line", from, to, short_line(*side, forward));
        }
    std::fclose(list);
}

void register_all()
{
    const Impl impls[] = {Impl::kernels, Impl::per_character, Impl::platform,
#ifdef ICV_BENCH_ICU
                          Impl::icu
#endif
    };
    // Rows in a fixed order, whatever order the runs come in.
    const size_t n = workloads().size();
    for (bool forward : {true, false})
        for (size_t w = 0; w < n; ++w)
            if (forward || workloads()[w].reverse)
                row_order().push_back(workloads()[w].name +
                                      (forward ? ", ISO-2022-KR → UCS-2LE" : ", UCS-2LE → ISO-2022-KR"));
    for (bool forward : {true, false})
        for (bool kept : {false, true})
            row_order().push_back(short_row(kUcs2, kept, forward));
    for (bool forward : {true, false})
        for (size_t w = 0; w < n; ++w)
            if (workloads()[w].utf8_rows && (forward || workloads()[w].reverse))
                row_order().push_back(workloads()[w].name + direction(kUtf8, forward));
    for (bool forward : {true, false})
        for (bool kept : {false, true})
            row_order().push_back(short_row(kUtf8, kept, forward));
    const bool lines = !mail_lines().iso.empty();
    if (lines)
        for (bool forward : {true, false})
            row_order().push_back(lines_row(forward));
    for (size_t w = 0; w < n; ++w)
        for (bool forward : {true, false})
            for (Impl impl : impls) {
                if (!forward && !workloads()[w].reverse)
                    continue;
                const std::string name = std::string("whole/") + std::to_string(w) + (forward ? "/fwd/" : "/rev/") +
                                         impl_name(impl);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                    run_whole(s, kUcs2, w, forward, impl);
                })->Unit(benchmark::kMillisecond);
            }
    // UTF-8: the mail texts, Hangul and ASCII (the other texts add nothing
    // there that the UCS-2LE rows do not show), and the header line; half
    // the usual time a repetition, which keeps tools/bench.sh's run short.
    constexpr double kUtf8MinTime = 0.1;
    for (size_t w = 0; w < n; ++w)
        for (bool forward : {true, false})
            for (Impl impl : impls) {
                if (!workloads()[w].utf8_rows || (!forward && !workloads()[w].reverse))
                    continue;
                const std::string name = std::string(kUtf8.prefix) + "whole/" + std::to_string(w) +
                                         (forward ? "/fwd/" : "/rev/") + impl_name(impl);
                benchmark::RegisterBenchmark(name.c_str(),
                                             [=](benchmark::State &s) { run_whole(s, kUtf8, w, forward, impl); })
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(kUtf8MinTime);
            }
    for (const Side *side : {&kUcs2, &kUtf8})
        for (bool forward : {true, false})
            for (bool kept : {false, true})
                for (Impl impl : impls) {
                    const std::string name = std::string(side->prefix) + (kept ? "line/kept/" : "line/string/") +
                                             (forward ? "fwd/" : "rev/") + impl_name(impl);
                    auto *b = benchmark::RegisterBenchmark(
                        name.c_str(), [=](benchmark::State &s) { run_short(s, *side, kept, forward, impl); });
                    if (side == &kUtf8)
                        b->MinTime(kUtf8MinTime);
                }
    if (lines)
        for (bool forward : {true, false})
            for (Impl impl : impls) {
                if (impl == Impl::icu)
                    continue;
                const std::string name = std::string("lines/") + (forward ? "fwd/" : "rev/") + impl_name(impl);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                    run_lines(s, forward, impl);
                })->Unit(benchmark::kMillisecond);
            }
    register_damaged(std::vector<Impl>(std::begin(impls), std::end(impls)));
    if (const char *dir = std::getenv("ICV_BENCH_TEXTS"))
        write_texts(dir);
}

} // namespace

int main(int argc, char **argv)
{
    // Takes the library's own flags out of the arguments and has to come first, followed by the
    // registration, because the run below only sees benchmarks that are already registered. The
    // table is printed from the reporter's Finalize at the end of that run.
    benchmark::Initialize(&argc, argv);
    register_all();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
