// Conversions on separate descriptors, and string conversions, running at
// once on many threads give exactly what they give alone. Built also under
// ThreadSanitizer, which reports any data race between them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

// Runs the same conversions on one thread and on sixteen at once and compares the results. Seeded
// text from make_text goes through stream, which opens its own descriptor, or through the module's
// string call. Threads share the loaded module and inputs they only read, and each writes its own
// slot of a vector sized beforehand. Slots are compared after the joins, so no lock is needed, and
// modules are deleted last.
constexpr int THREADS = 16;

icvhost::Module *load(const char *file)
{
    std::string err;
    icvhost::Module *m = icvhost::Module::load(std::string(ICV_MODULE_DIR) + "/" + file, &err);
    // A fatal assertion cannot be used in a function that returns a value, so callers must check
    // for null themselves. They also own the module and delete it.
    EXPECT_NE(m, nullptr) << err;
    return m;
}

// Text with ASCII, Hangul runs and an illegal byte now and then.
std::string make_text(unsigned seed, size_t size)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> kind(0, 9), row(0x30, 0x48), cell(0x21, 0x7E);
    std::string s = "\x1b$)C";
    // The size is a minimum: items are added whole, up to 4 bytes each, so the text may run 3
    // bytes over but never ends inside a pair or in the shifted state.
    while (s.size() < size) {
        int k = kind(rng);
        // Of ten kinds, 0 to 4 give the letters a to e, 5 to 8 a Hangul pair in its own shift
        // codes, and 9 the illegal byte.
        if (k < 5) {
            s += static_cast<char>('a' + k);
        } else if (k < 9) {
            s += '\x0e';
            s += static_cast<char>(row(rng));
            s += static_cast<char>(cell(rng));
            s += '\x0f';
        } else {
            s += '\x80';
        }
    }
    return s;
}

// Streams text through a descriptor in small pieces with little room.
std::string stream(const icvhost::Module &m, const std::string &text, int flags)
{
    icvhost::Converter conv(m, flags);
    EXPECT_TRUE(conv.ok());
    std::string out;
    const char *in = text.data();
    size_t left = text.size();
    // An odd size: two-byte output units fill at most 36 of the 37 bytes, so E2BIG comes up often.
    char buf[37];
    while (left > 0) {
        // Also odd, so a full piece of two-byte input ends inside a unit.
        size_t piece = left < 101 ? left : 101;
        size_t piece_left = piece;
        while (piece_left > 0) {
            char *o = buf;
            size_t room = sizeof buf;
            size_t r = conv.convert(&in, &piece_left, &o, &room);
            out.append(buf, o);
            // E2BIG just goes round again with an emptied buffer; the input pointer and count
            // already stand at the unread bytes.
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                EXPECT_EQ(errno, EINVAL);  // a character cut by the piece
                break;
            }
        }
        // Only consumed bytes are counted off. If 1 of 101 is left over, left drops by 100 and the
        // next piece begins with that byte. The loop ends because the texts passed in close on a
        // whole character.
        left -= piece - piece_left;
    }
    char *o = buf;
    size_t room = sizeof buf;
    EXPECT_EQ(conv.reset(&o, &room), 0u);
    out.append(buf, o);
    return out;
}

TEST(Threads, SeparateDescriptorsAndStringCallsDoNotInterfere)
{
    icvhost::Module *m = load("iso2022kr_ucs2le.so");
    ASSERT_NE(m, nullptr);
    const int flags[] = {BAD_TO_REPLACEMENT, ILLEGAL_DROP, ILLEGAL_TO_HEX};

    std::vector<std::string> texts, expected, expected_str;
    for (int t = 0; t < THREADS; ++t) {
        texts.push_back(make_text(static_cast<unsigned>(t), 20000));
        // The baseline is made before any thread starts, with the flags the thread of the same
        // number will use.
        expected.push_back(stream(*m, texts[t], flags[t % 3]));
        std::string out(texts[t].size() * 2 + 8, '\0');
        size_t inlen = texts[t].size(), outlen = out.size();
        ASSERT_EQ(m->icv_iconvstr(texts[t].data(), &inlen, out.data(), &outlen, BAD_TO_REPLACEMENT), 0u);
        // outlen comes back as the unused room, so the difference is the length written.
        out.resize(out.size() - outlen);
        expected_str.push_back(out);
    }

    std::vector<std::string> got(THREADS), got_str(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        pool.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                got[t] = stream(*m, texts[t], flags[t % 3]);
                std::string out(texts[t].size() * 2 + 8, '\0');
                size_t inlen = texts[t].size(), outlen = out.size();
                if (m->icv_iconvstr(texts[t].data(), &inlen, out.data(), &outlen, BAD_TO_REPLACEMENT) != 0)
                    out.clear();
                else
                    out.resize(out.size() - outlen);
                got_str[t] = out;
                // Stopping at the first mismatch keeps the bad output for the checks below; a
                // later good round would overwrite it.
                if (got[t] != expected[t] || got_str[t] != expected_str[t])
                    return;
            }
        });
    }
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(got[t], expected[t]) << "thread " << t;
        EXPECT_EQ(got_str[t], expected_str[t]) << "thread " << t;
    }
    delete m;
}

// Many short string calls at once, the very first ones of the process
// among them (so that the one-time lookup of the transliteration library
// is raced too), each on a descriptor in its own frame. Results are
// compared afterwards with the same calls made on one thread.
TEST(Threads, ShortStringCallsAtOnceFromTheFirstCall)
{
    icvhost::Module *m = load("iso2022kr_ucs2le.so");
    ASSERT_NE(m, nullptr);
    constexpr int LINES = 500;
    std::vector<std::vector<std::string>> lines(THREADS);
    // Seeds do not overlap between threads: thread 0 uses 0 to 499, thread 1 starts at 500.
    // Requested sizes run from 40 to 89 bytes.
    for (int t = 0; t < THREADS; ++t)
        for (int k = 0; k < LINES; ++k)
            lines[t].push_back(make_text(static_cast<unsigned>(t * LINES + k), 40 + k % 50));
    auto convert_line = [&](const std::string &line, int k) {
        std::string out(3 * line.size() + 8, '\0');
        size_t inlen = line.size(), outlen = k % 7 == 0 ? line.size() : out.size();  // some run out of room
        errno = 0;
        const size_t r = m->icv_iconvstr(line.data(), &inlen, out.data(), &outlen, k % 2 ? BAD_TO_REPLACEMENT : 0);
        // Saved at once, since the string work below may change errno.
        const int e = errno;
        out.resize(out.size() - outlen);
        // Result, errno, unread input count and output go into one string, so a single comparison
        // covers them. errno counts only on failure.
        return std::to_string(r) + "/" + std::to_string(r == static_cast<size_t>(-1) ? e : 0) + "/" +
               std::to_string(inlen) + "/" + out;
    };

    std::atomic<bool> go{false};
    std::vector<std::vector<std::string>> got(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&, t] {
            // Threads wait here until all have been created, so their first calls overlap instead
            // of following the order of creation.
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < LINES; ++k)
                got[t].push_back(convert_line(lines[t][k], k));
        });
    }
    go.store(true);
    for (auto &th : pool)
        th.join();
    // The single-threaded answers are worked out only now; doing it earlier would make the
    // process's first call on this thread and leave nothing to race.
    for (int t = 0; t < THREADS; ++t)
        for (int k = 0; k < LINES; ++k)
            ASSERT_EQ(got[t][k], convert_line(lines[t][k], k)) << "thread " << t << " line " << k;
    delete m;
}

TEST(Threads, BothModulesLoadedAndUsedAtOnce)
{
    icvhost::Module *fwd = load("iso2022kr_ucs2le.so");
    icvhost::Module *rev = load("ucs2le_iso2022kr.so");
    ASSERT_TRUE(fwd && rev);
    std::vector<std::string> texts, expected;
    for (int t = 0; t < THREADS; ++t) {
        texts.push_back(make_text(100u + static_cast<unsigned>(t), 5000));
        // The illegal bytes are dropped on the way forward, so the way back runs with no flags.
        std::string ucs2 = stream(*fwd, texts[t], ILLEGAL_DROP);
        expected.push_back(stream(*rev, ucs2, 0));
    }
    std::vector<std::string> got(THREADS);
    std::vector<std::thread> pool;
    // Each thread uses both modules in turn, with a separate descriptor for each direction.
    for (int t = 0; t < THREADS; ++t)
        pool.emplace_back([&, t] { got[t] = stream(*rev, stream(*fwd, texts[t], ILLEGAL_DROP), 0); });
    for (auto &th : pool)
        th.join();
    for (int t = 0; t < THREADS; ++t)
        EXPECT_EQ(got[t], expected[t]) << "thread " << t;
    delete fwd;
    delete rev;
}

} // namespace
