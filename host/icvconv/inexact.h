// icvconv: characters converted inexactly (a character that the output
// encoding lacks, written as the module's replacement) while no policy
// option said what to do with them: how many there were and the input
// offset of the first, for the message that ends the run with status 1.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "encodings/registry.h"
#include "host/icv_host.h"
#include "host/icvconv/call.h"

namespace icvconv {

constexpr unsigned long long NOWHERE = ~0ull;

// The offset in data[0, n) of the first character that s converts
// inexactly, from the state s is in: s is called over the input growing
// unit bytes at a time, so that each call converts one character at most.
// n when there is none (or s stops at an error first). s's state moves on.
size_t first_inexact(Step &s, const char *data, size_t n, size_t unit);

// What the run converted inexactly, in characters: our modules count
// bytes of their input (Shadow::unit of them a character), iconv(3)
// irreversible conversions.
struct Inexact {
    unsigned long long ours = 0;
    unsigned long long far = 0;
    unsigned long long first = NOWHERE;  // stream offset of the first, once found
    bool whole = false;                  // ours counts the whole input already (a mapping from UTF-8)
    bool any() const { return ours > 0 || far > 0; }
    // The message for the end of the run; to names the output encoding.
    std::string message(const std::string &to) const;
};

// A second descriptor of our module that can be brought to where the
// one that converts the stream stands, to find the first character that
// it converted inexactly within a stretch of input. It keeps the input
// since the last point where the converting descriptor's state was one
// that a fresh descriptor has, or one primed as for -j (compared with
// icvhost's state queries), and converts what it keeps itself when that
// grows past a bound, so that its memory stays bounded and, on text with
// such points, it costs no conversion at all.
class Shadow {
public:
    Shadow(const icvhost::Module &m, int flags, const icvreg::pair_info &pair);
    ~Shadow();
    Shadow(const Shadow &) = delete;
    Shadow &operator=(const Shadow &) = delete;

    // The converting descriptor took data[0, n) and counted nothing
    // inexact; after is its state now.
    void passed(const char *data, size_t n, const conv_state *after);
    // It took data[0, n) and counted something: the offset of the first in
    // data (n if it cannot be found).
    size_t locate(const char *data, size_t n);
    // For input that can be read again from its start (a mapping): the
    // offset of the first at or after at, from a fresh descriptor that
    // converts data[0, at) first.
    unsigned long long replay(const char *data, size_t size, unsigned long long at);

    // Whether the module's count, in bytes, leaves the number of
    // characters open: from UTF-8, whose characters take 2 to 4 bytes. The
    // shadow then counts the characters itself, a character a call over
    // the stretches where the module counted some, with follow (a stream)
    // or count_from (a mapping).
    bool counts_bytes_only() const { return varies_; }
    // The converting descriptor took data[0, n), counting `counted` bytes
    // inexact; after is its state now. The characters among them; *first
    // is the offset in data of the first (n if none).
    unsigned long long follow(const char *data, size_t n, unsigned long long counted, const conv_state *after,
                              size_t *first);
    // For a mapping: the characters converted inexactly in data[0, size)
    // from a fresh descriptor, on this thread; the offset of the first goes
    // to *first. The pages it read are given back as it goes.
    unsigned long long count_mapped(const char *data, size_t size, unsigned long long *first);

    // Bytes of the module's input that its count gives for a character it
    // lacks: 2 from UCS-2LE, 1 from ISO-2022-KR (which has none); see
    // counts_bytes_only for UTF-8.
    unsigned unit() const { return pair_.line_unit; }

private:
    enum class From { fresh, primed, live };
    icvhost::Converter &bring();
    void take(const char *data, size_t n);

    const icvhost::Module &module_;
    int flags_;
    const icvreg::pair_info &pair_;
    std::unique_ptr<icvhost::Converter> primed_;  // a reference in the primed state
    std::unique_ptr<icvhost::Converter> cv_;      // when from_ is live
    From from_ = From::fresh;
    std::vector<char> kept_;
    bool varies_ = false;
    bool following_ = false;  // cv_ has taken all the input up to where the converting one stands
};

// Bytes a Shadow keeps before it converts them itself.
constexpr size_t SHADOW_KEEP = 4 * 1024 * 1024;

}  // namespace icvconv
