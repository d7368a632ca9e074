#include "host/icv_state.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>

#include "encodings/encodings.h"
#include "generic_iconv/generic_iconv.h"
#include "host/known_descriptors.h"

namespace icvhost {

namespace {

// The first 32-bit word of an encoding's private block; a missing block
// compares equal only to another missing one.
bool same_first_word(const void *a, const void *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    uint32_t wa;
    uint32_t wb;
    std::memcpy(&wa, a, sizeof wa);
    std::memcpy(&wb, b, sizeof wb);
    return wa == wb;
}

// The first len entries of two arrays of capacity cap agree. A length
// outside 0..cap (the engine marks ended sequences in high bits) compares
// the whole arrays, which can only make the answer "different".
template <typename T> bool same_counted(const T *a, const T *b, long long len, size_t cap)
{
    const size_t n = len >= 0 && static_cast<unsigned long long>(len) <= cap ? static_cast<size_t>(len) : cap;
    return std::equal(a, a + n, b);
}

// One descriptor that a loaded module exports. Nodes are never freed: a
// forgotten one is cleared and taken again by the next module, so that a
// reader walking the list never meets freed memory.
struct known_descriptor {
    std::atomic<const encoding_desc *> desc{nullptr};
    std::atomic<unsigned> encoding{0};  // stored before desc is published
    const void *owner = nullptr;        // under known_mutex
    known_descriptor *next = nullptr;   // set before the node is published
};
std::atomic<known_descriptor *> known_head{nullptr};
std::mutex known_mutex;

// The state queries of the encoding of a descriptor that a loaded module
// exports, or null.
const encoding_state_queries *queries_of(const encoding_desc *desc)
{
    if (desc == nullptr)
        return nullptr;
    for (const known_descriptor *n = known_head.load(std::memory_order_acquire); n != nullptr; n = n->next) {
        if (n->desc.load(std::memory_order_acquire) != desc)
            continue;
        const unsigned e = n->encoding.load(std::memory_order_relaxed);
        return e < std::size(ENCODING_STATE_QUERIES) ? &ENCODING_STATE_QUERIES[e] : nullptr;
    }
    return nullptr;
}

enum class Side { source, target };

// Whether one encoding's private block, on one side of a descriptor, is in
// the state that open and reset give it, or one that converts alike.
bool side_in_initial_state(const encoding_desc *desc, const void *udata, Side side)
{
    const encoding_state_queries *q = queries_of(desc);
    if (udata == nullptr || q == nullptr)
        return false;
    return side == Side::source ? q->source_in_initial_state(udata) : q->target_in_initial_state(udata);
}

} // namespace

bool same_conversion_state(const conv_state *a, const conv_state *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    // How the descriptors were opened and set.
    if (a->from_enc != b->from_enc || a->to_enc != b->to_enc || a->flags != b->flags ||
        a->from_wchar != b->from_wchar || a->to_wchar != b->to_wchar || a->trivial != b->trivial ||
        a->translit != b->translit || a->inc_to_inc != b->inc_to_inc || a->via_iconvstr != b->via_iconvstr ||
        a->compose_mode != b->compose_mode || a->compose_tbl != b->compose_tbl ||
        a->compose_tbl_len != b->compose_tbl_len)
        return false;
    // What is held across calls. The per-call fields (_errno and the count
    // of non-identical conversions) are set afresh by every call.
    if (a->compose_len != b->compose_len || a->hexres_len != b->hexres_len || a->ilseq_len != b->ilseq_len)
        return false;
    if (!same_counted(a->compose_buf, b->compose_buf, a->compose_len, std::size(a->compose_buf)) ||
        !same_counted(a->hexres_buf, b->hexres_buf, a->hexres_len, std::size(a->hexres_buf)) ||
        !same_counted(a->ilseq_bytes, b->ilseq_bytes, a->ilseq_len, std::size(a->ilseq_bytes)))
        return false;
    return same_first_word(a->from_enc_udata, b->from_enc_udata) && same_first_word(a->to_enc_udata, b->to_enc_udata);
}

bool in_initial_state(const conv_state *st)
{
    if (st == nullptr)
        return false;
    if (st->compose_len != 0 || st->hexres_len != 0 || st->ilseq_len != 0)
        return false;
    return side_in_initial_state(st->from_enc, st->from_enc_udata, Side::source) &&
           side_in_initial_state(st->to_enc, st->to_enc_udata, Side::target);
}

bool output_in_initial_shift(const conv_state *st)
{
    if (st == nullptr || st->to_enc_udata == nullptr)
        return false;
    const encoding_state_queries *q = queries_of(st->to_enc);
    return q != nullptr && q->target_in_initial_shift(st->to_enc_udata);
}

bool has_transliteration(const conv_state *st)
{
    return st != nullptr && st->translit != nullptr;
}

unsigned long long non_identical_in_last_call(const conv_state *st)
{
    return st == nullptr || st->num_non_identical < 0 ? 0 : static_cast<unsigned long long>(st->num_non_identical);
}

namespace detail {

void note_descriptor(const void *owner, const encoding_desc *desc, unsigned encoding)
{
    const std::lock_guard<std::mutex> lock(known_mutex);
    known_descriptor *n = known_head.load(std::memory_order_relaxed);
    while (n != nullptr && n->desc.load(std::memory_order_relaxed) != nullptr)
        n = n->next;
    const bool fresh = n == nullptr;
    if (fresh)
        n = new known_descriptor;
    n->owner = owner;
    n->encoding.store(encoding, std::memory_order_relaxed);
    n->desc.store(desc, std::memory_order_release);
    if (fresh) {
        n->next = known_head.load(std::memory_order_relaxed);
        known_head.store(n, std::memory_order_release);
    }
}

void forget_descriptors(const void *owner)
{
    const std::lock_guard<std::mutex> lock(known_mutex);
    for (known_descriptor *n = known_head.load(std::memory_order_relaxed); n != nullptr; n = n->next)
        if (n->owner == owner && n->desc.load(std::memory_order_relaxed) != nullptr) {
            n->desc.store(nullptr, std::memory_order_release);
            n->owner = nullptr;
        }
}

}  // namespace detail

} // namespace icvhost
