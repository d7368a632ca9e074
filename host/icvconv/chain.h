// icvconv: the chain through the platform's iconv(3): our module and the
// platform's (or our other module) with UCS-2LE in between, and the input
// offset of an error that the second step meets.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/icvconv/call.h"
#include "host/icvconv/common.h"
#include "host/icvconv/inexact.h"
#include "host/icvconv/input.h"
#include "host/icvconv/output.h"
#include "host/icvconv/progress.h"

namespace icvconv {

// Our modules convert between ISO-2022-KR and UCS-2LE; any other encoding
// is reached through the platform's iconv(3), with UCS-2LE in between:
// ISO-2022-KR -> module -> UCS-2LE -> iconv(3) -> TO, or FROM -> iconv(3)
// -> UCS-2LE -> module -> ISO-2022-KR. The input goes a block at a time
// through the first step, and what that gives (the middle text) goes whole
// through the second before the next block is read.
//
// An error in the first step comes with its input offset. For one in the
// second, at an offset of the middle text, a second descriptor of the first
// step, which has converted exactly the blocks before, converts the block
// again with its output cut at that offset: its input pointer then stands
// at the character the middle text there came from. Both descriptors see
// the same input, so they make the same middle text.

// The encoding between the two steps.
constexpr const char MIDDLE[] = "UCS-2LE";

class PlatformStep final : public Step {
public:
    PlatformStep(const std::string &to, const std::string &from) : cd_(iconv_open(to.c_str(), from.c_str()))
    {
        open_errno_ = ok() ? 0 : errno;
    }
    ~PlatformStep() override
    {
        if (ok())
            iconv_close(cd_);
    }
    PlatformStep(const PlatformStep &) = delete;
    PlatformStep &operator=(const PlatformStep &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    int open_errno() const { return open_errno_; }
    size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        if (in == nullptr)
            return iconv(cd_, nullptr, nullptr, out, outleft);
        return iconv(cd_, const_cast<char **>(in), inleft, out, outleft);
    }
    // Back to the initial state, writing nothing.
    void restart() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
    int open_errno_ = 0;
};

// Middle text of one block: grows as the first step asks, so that a block
// goes through in calls that end only at errors.
struct Middle {
    std::vector<char> data;
    size_t used = 0;
    void append(const char *p, size_t n);
    void append(const std::string &s) { append(s.data(), s.size()); }
};

// What the first step made of a stretch of the block: input [in_begin,
// in_end) converted into middle text [mid_begin, mid_end), or skipped by a
// policy, with middle text of ours in its place.
struct Segment {
    size_t in_begin, in_end;
    size_t mid_begin, mid_end;
    bool converted;
};

// The first step's second descriptor, one block behind the first.
class Lagging {
public:
    explicit Lagging(Step &s) : s_(s), scratch_(64 * 1024) {}

    void start(const char *block, const std::vector<Segment> &segs)
    {
        block_ = block;
        segs_ = &segs;
        si_ = 0;
        in_ = 0;
        mid_ = 0;
    }

    // The block offset of the input that the middle text at offset k came
    // from: of the character itself, after the shift sequences before it.
    size_t at(size_t k);

    // Converts what is left of the block.
    void finish() { at(SIZE_MAX); }

private:
    void next(const Segment &g)
    {
        in_ = g.in_end;
        mid_ = g.mid_end;
        ++si_;
    }

    // Converts the segment's input on from in_, with at most want bytes of
    // output (SIZE_MAX: all of it). With want 0, one call without room.
    void convert(const Segment &g, size_t want);

    Step &s_;
    std::vector<char> scratch_;
    const char *block_ = nullptr;
    const std::vector<Segment> *segs_ = nullptr;
    size_t si_ = 0;
    size_t in_ = 0;
    size_t mid_ = 0;
};

struct Chain {
    Step &first;
    Step &second;
    Lagging lagging;         // over a second descriptor like first's
    bool first_is_platform;  // else the second is
    PlatformStep *probe;     // FROM to UCS-4LE, when the first step is the platform's
    int flags;
    std::string from, to;  // the names given, for messages
    // When the run reports what is converted inexactly: the tally, and for
    // each side that is our module, its shadow and its descriptor's state.
    Inexact *inexact = nullptr;
    Shadow *first_shadow = nullptr;
    const conv_state *first_state = nullptr;
    Shadow *second_shadow = nullptr;
    const conv_state *second_state = nullptr;
};

// Converts the whole input through the chain; the same contract as
// convert_stream.
int convert_chain(Chain &c, InputStream &in, OutputSink &sink, const Sizes &sz, unsigned long long *nonid,
                  Console &console);

} // namespace icvconv
