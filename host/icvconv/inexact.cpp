// icvconv: counting what was converted inexactly and finding the first.
#include "host/icvconv/inexact.h"

#include <algorithm>
#include <cerrno>

#include "host/icvconv/jobs.h"

namespace icvconv {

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
        if (r == FAILED && err != EINVAL && err != E2BIG)
            return n;
    }
    return n;
}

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
    primed_ = std::make_unique<icvhost::Converter>(m, flags);
    if (!primed_->ok() || !prime(*primed_, pair))
        primed_.reset();
}

Shadow::~Shadow() = default;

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
    kept_.insert(kept_.end(), data, data + n);
    if (kept_.size() >= SHADOW_KEEP) {
        take(kept_.data(), kept_.size());
        kept_.clear();
    }
}

size_t Shadow::locate(const char *data, size_t n)
{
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
    return at + first_inexact(step, data + at, size - static_cast<size_t>(at), 1);
}

}  // namespace icvconv
