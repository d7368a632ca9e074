// icvconv: counting what was converted inexactly and finding the first.
#include "host/icvconv/inexact.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/icvconv/jobs.h"

namespace icvconv {

// Goes over input a second time to find which characters were converted inexactly, since a
// converting call gives only a total. A step fed one character a call shows the offset and the
// number of such characters. A shadow is a second descriptor behind the converting one: it
// remembers a known starting state and the bytes since, and converts them only when an offset or a
// count is needed. Stretches must reach it in stream order, because shift state carries over from
// one to the next.
size_t first_inexact(Step &s, const char *data, size_t n, size_t unit)
{
    char scratch[4096];
    size_t pos = 0;
    size_t end = 0;
    while (end < n) {
        end = std::min(n, end + unit);
        const char *ip = data + pos;
        size_t il = end - pos;
        char *op = scratch;
        size_t ol = sizeof scratch;
        errno = 0;
        const size_t r = s.call(&ip, &il, &op, &ol);
        const int err = errno;
        if (s.inexact(r, false) > 0)
            return pos;
        pos = static_cast<size_t>(ip - data);
        // EINVAL means that end cuts a character: pos stays on it and the next round offers more.
        // With unit 1, a three-byte character at offset 5 is cut at ends 6 and 7, goes through at
        // 8, and 5 is returned.
        if (r == FAILED && err != EINVAL && err != E2BIG)
            return n;
    }
    return n;
}

namespace {

// The characters that s converts inexactly in data[0, n), a character a
// call as first_inexact does; *first is the offset of the first (n if
// none). It stops where s stops at an error, as the converting
// descriptor did.
unsigned long long count_inexact(Step &s, const char *data, size_t n, size_t *first)
{
    char scratch[4096];
    unsigned long long count = 0;
    size_t pos = 0;
    size_t end = 0;
    *first = n;
    while (end < n) {
        ++end;
        const char *ip = data + pos;
        size_t il = end - pos;
        char *op = scratch;
        size_t ol = sizeof scratch;
        errno = 0;
        const size_t r = s.call(&ip, &il, &op, &ol);
        const int err = errno;
        // Adds one per call, whatever amount the step reports, so a character written as several
        // bytes of hex text still counts once.
        if (s.inexact(r, false) > 0) {
            if (count == 0)
                *first = pos;
            ++count;
        }
        pos = static_cast<size_t>(ip - data);
        if (r == FAILED && err != EINVAL && err != E2BIG)
            break;
    }
    return count;
}

// One converting call of cv over data[0, n), its output dropped and
// called again for room: the bytes the module counted inexact; *taken is
// the input it took.
unsigned long long take_counted(icvhost::Converter &cv, const char *data, size_t n, size_t *taken)
{
    char scratch[64 * 1024];
    unsigned long long counted = 0;
    const char *ip = data;
    size_t il = n;
    for (;;) {
        char *op = scratch;
        size_t ol = sizeof scratch;
        errno = 0;
        const size_t r = cv.convert(&ip, &il, &op, &ol);
        const int err = errno;
        // Taken from the state after each call, because a call that ends in E2BIG returns FAILED
        // instead of a count.
        counted += icvhost::non_identical_in_last_call(cv.state());
        // E2BIG with nothing written into an empty buffer would repeat forever.
        if (r != FAILED || err != E2BIG || op == scratch)
            break;
    }
    *taken = n - il;
    return counted;
}

}  // namespace

std::string Inexact::message(const std::string &to) const
{
    const unsigned long long n = ours + far;
    std::string msg = std::to_string(n) + (n == 1 ? " character that " : " characters that ") + to +
                      (n == 1 ? " lacks was" : " lacks were") + " replaced or dropped";
    if (first != NOWHERE)
        msg += ", the first at byte offset " + std::to_string(first);
    return msg;
}

Shadow::Shadow(const icvhost::Module &m, int flags, const icvreg::pair_info &pair)
    : module_(m), flags_(flags), pair_(pair)
{
    varies_ = pair.from == icvreg::find_encoding("UTF-8");
    primed_ = std::make_unique<icvhost::Converter>(m, flags);
    // Without a primed descriptor, passed() just keeps bytes for states other than the initial
    // one.
    if (!primed_->ok() || !prime(*primed_, pair))
        primed_.reset();
}

Shadow::~Shadow() = default;

// Builds the descriptor only when it is needed. Unless from_ is live, an existing cv_ is stale and
// is replaced by one in the remembered starting state.
icvhost::Converter &Shadow::bring()
{
    if (from_ != From::live) {
        cv_ = std::make_unique<icvhost::Converter>(module_, flags_);
        if (from_ == From::primed)
            prime(*cv_, pair_);
        from_ = From::live;
    }
    return *cv_;
}

// Converts data[0, n) on the shadow's descriptor, its output dropped.
void Shadow::take(const char *data, size_t n)
{
    icvhost::Converter &cv = bring();
    std::vector<char> scratch(256 * 1024);
    const char *ip = data;
    size_t il = n;
    while (il > 0) {
        char *op = scratch.data();
        size_t ol = scratch.size();
        const size_t before = il;
        const size_t r = cv.convert(&ip, &il, &op, &ol);
        if (r == FAILED && errno != E2BIG)
            return;
        if (il == before && ol == scratch.size())
            return;
    }
}

void Shadow::passed(const char *data, size_t n, const conv_state *after)
{
    if (icvhost::in_initial_state(after)) {
        from_ = From::fresh;
        kept_.clear();
        return;
    }
    if (primed_ && icvhost::same_conversion_state(after, primed_->state())) {
        from_ = From::primed;
        kept_.clear();
        return;
    }
    // The stream's state is always that of from_ followed by kept_. Converting the kept bytes once
    // they reach SHADOW_KEEP bounds the memory and moves that state into cv_.
    kept_.insert(kept_.end(), data, data + n);
    if (kept_.size() >= SHADOW_KEEP) {
        take(kept_.data(), kept_.size());
        kept_.clear();
    }
}

size_t Shadow::locate(const char *data, size_t n)
{
    // Needed even when kept_ is empty: take() calls bring(), without which cv_ could be null or
    // stale below.
    take(kept_.data(), kept_.size());
    kept_.clear();
    ModuleStep step(*cv_);
    return first_inexact(step, data, n, 1);
}

unsigned long long Shadow::replay(const char *data, size_t size, unsigned long long at)
{
    from_ = From::fresh;
    kept_.clear();
    take(data, static_cast<size_t>(at));
    ModuleStep step(*cv_);
    // Offsets are from the start of data: with size 100 and at 60, a hit 5 bytes on gives 65, and
    // no hit gives 100. at must not exceed size.
    return at + first_inexact(step, data + at, size - static_cast<size_t>(at), 1);
}

unsigned long long Shadow::follow(const char *data, size_t n, unsigned long long counted, const conv_state *after,
                                  size_t *first)
{
    *first = n;
    // Up to the first stretch with a count, passed() is enough. From then on the descriptor stays
    // live and goes through every stretch, in bulk where counted is 0 and a character a call
    // elsewhere.
    if (!following_) {
        if (counted == 0) {
            passed(data, n, after);
            return 0;
        }
        take(kept_.data(), kept_.size());
        kept_.clear();
        following_ = true;
    } else if (counted == 0) {
        take(data, n);
        return 0;
    }
    ModuleStep step(bring());
    return count_inexact(step, data, n, first);
}

unsigned long long Shadow::count_mapped(const char *data, size_t size, unsigned long long *first)
{
    // A probe a stretch ahead says where the module counts anything; only
    // there does the shadow go a character a call.
    from_ = From::fresh;
    kept_.clear();
    icvhost::Converter &cv = bring();
    icvhost::Converter probe(module_, flags_);
    *first = NOWHERE;
    if (!probe.ok())
        return 0;
    constexpr size_t STRETCH = 64 * 1024;
    constexpr uintptr_t PAGE = 4096;
    // Rounded up, while upto is rounded down, so that only whole pages inside the data are
    // released: data at address 5000 starts at 8192.
    uintptr_t released = (reinterpret_cast<uintptr_t>(data) + PAGE - 1) / PAGE * PAGE;
    unsigned long long count = 0;
    size_t pos = 0;
    while (pos < size) {
        size_t taken = 0;
        const unsigned long long counted = take_counted(probe, data + pos, std::min(STRETCH, size - pos), &taken);
        // The probe is stuck at an error or at a character cut by the end of the data.
        if (taken == 0)
            break;
        if (counted == 0) {
            size_t also = 0;
            // Exactly what the probe took, which may be less than the stretch if its end cuts a
            // character, so both descriptors meet the next stretch in the same state.
            take_counted(cv, data + pos, taken, &also);
        } else {
            ModuleStep step(cv);
            size_t k = 0;
            const unsigned long long c = count_inexact(step, data + pos, taken, &k);
            if (c > 0 && *first == NOWHERE)
                *first = pos + k;
            count += c;
        }
        pos += taken;
        // Pages behind both descriptors: the mapping reads them again if
        // another thread still needs them.
        const uintptr_t upto = reinterpret_cast<uintptr_t>(data + pos) / PAGE * PAGE;
        // Released in batches of 8 MiB, and the rest at the end. The second test also covers data
        // within one page, where upto lies below released and the length would wrap.
        if (upto >= released + 8 * 1024 * 1024 || (pos == size && upto > released)) {
            madvise(reinterpret_cast<void *>(released), upto - released, MADV_DONTNEED);
            released = upto;
        }
    }
    return count;
}

}  // namespace icvconv
