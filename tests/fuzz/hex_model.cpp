/*
 * Predicts the bytes a converter should write while restoring hex text, by replaying a run's ops
 * over plan.data. Each chunk is joined to the bytes carried from the chunk before, split into
 * reads by tokenize and stepped through a Model, which appends to out. The Model keeps the flags,
 * the held characters and the shift mark between ops, so the ops have to run in order on one
 * instance. hex_model_applies uses the same tokenizer to tell whether the data is of the kind the
 * prediction covers.
 */
#include "hex_model.h"

#include <algorithm>

#include "encodings/encoding_common.h"

namespace fuzz {

namespace {

// One read of the model's text.
struct Token {
    bool is_char = false;
    uint32_t c = 0;
};

// Splits buf into reads; *cut is the length of the piece at its end that a
// read finds cut short (a partial character or no-character string).
std::vector<Token> tokenize(const HexModel &m, const Bytes &buf, size_t *cut)
{
    std::vector<Token> tokens;
    size_t k = 0;
    *cut = 0;
    while (k < buf.size()) {
        const size_t left = buf.size() - k;
        bool matched = false;
        bool partial = false;
        for (const Bytes &s : m.no_char) {
            // n falls below s.size() only when buf ends first: with 2 bytes left and a 4-byte
            // string, n is 2 and an equal stretch counts as partial. The strings must not be
            // empty, since a match has to move k on.
            const size_t n = std::min(left, s.size());
            if (!std::equal(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n),
                            buf.begin() + static_cast<std::ptrdiff_t>(k)))
                continue;
            if (n == s.size()) {
                matched = true;
                k += n;
                break;
            }
            // Only noted, not acted on: a later string in the list may still match in full, and a
            // full match wins.
            partial = true;
        }
        if (matched) {
            tokens.push_back(Token{});
            continue;
        }
        if (partial || left < m.unit) {
            *cut = left;
            break;
        }
        Token t;
        t.is_char = true;
        // Two bytes join low byte first, so 41 00 gives 0x0041.
        t.c = m.unit == 1 ? buf[k] : static_cast<uint32_t>(buf[k] | buf[k + 1] << 8);
        tokens.push_back(t);
        k += m.unit;
    }
    return tokens;
}

class Model {
public:
    Model(const HexModel &m, int flags) : m_(m), flags_(flags) {}

    void call(const Bytes &buf, size_t *carry)
    {
        const std::vector<Token> tokens = tokenize(m_, buf, carry);
        // A call with no input reads nothing; otherwise every read, the one
        // that finds a character cut short included, first writes held
        // characters whose sequence has ended.
        const size_t steps = tokens.size() + (*carry > 0 ? 1 : 0);
        for (size_t k = 0; k < steps; ++k) {
            if (!held_.empty() && (ended_ || !restores_hex(flags_)))
                write_held();
            if (k == tokens.size() || !tokens[k].is_char)
                continue;
            const uint32_t c = tokens[k].c;
            if (!restores_hex(flags_)) {
                put(c);
                continue;
            }
            if (!held_.empty() && !goes_on(c))
                write_held();
            if (!goes_on(c)) {
                put(c);
                continue;
            }
            held_.push_back(c);
            // goes_on let only hex digits into places 4 and 5, so neither value is -1 here:
            // "IL--4A" gives 4 * 16 + 10 = 0x4A.
            if (held_.size() == 6) {
                out.push_back(static_cast<unsigned char>(ascii_hex_to_int(held_[4]) * 16 + ascii_hex_to_int(held_[5])));
                held_.clear();
                shift_unknown_ = m_.shift_after_raw >= 0;
            }
        }
    }

    void flush_with_output()
    {
        // The held characters go first. If there are some, put states the shift ahead of them and
        // clears the mark, so the byte below is not written twice.
        write_held();
        if (shift_unknown_)
            out.push_back(static_cast<unsigned char>(m_.shift_after_raw));
        shift_unknown_ = false;
    }

    void flush_without_output()
    {
        // Set only with characters held; otherwise the mark would stay and cut off the next
        // sequence after its first character.
        if (!held_.empty())
            ended_ = true;
        shift_unknown_ = false;  // the target starts over
    }

    void control(int request, int value)
    {
        const int drops = ILLEGAL_DROP | NONID_DROP;
        if (request == CTL_SET_FLAGS)
            flags_ = value;
        else if (request == CTL_SET_DROP)
            flags_ = value ? (flags_ | drops) : (flags_ & ~drops);
        else if (request == CTL_SET_TRANSLIT)
            flags_ = value ? (flags_ | NONID_TRANSLIT) : (flags_ & ~NONID_TRANSLIT);
    }

    Bytes out;

private:
    void put(uint32_t c)
    {
        if (shift_unknown_)
            out.push_back(static_cast<unsigned char>(m_.shift_after_raw));
        shift_unknown_ = false;
        m_.put_char(out, c);
    }

    void write_held()
    {
        for (uint32_t c : held_)
            put(c);
        held_.clear();
        ended_ = false;
    }

    // Whether c goes on with the held characters, or with none held begins
    // a hex text.
    bool goes_on(uint32_t c) const
    {
        static const char il[] = "IL--";
        static const char ni[] = "NI--";
        // The first held character picks the prefix under the flags of this moment. If a control
        // request has turned its flag off since, the result is false and call writes out what is
        // held.
        const uint32_t first = held_.empty() ? c : held_[0];
        const char *prefix = nullptr;
        if ((flags_ & NONID_FROM_HEX) && first == 'N')
            prefix = ni;
        if ((flags_ & ILLEGAL_FROM_HEX) && first == 'I')
            prefix = il;
        if (!prefix)
            return false;
        const size_t i = held_.size();
        return i < 4 ? c == static_cast<unsigned char>(prefix[i]) : ascii_hex_to_int(c) != -1;
    }

    const HexModel &m_;
    int flags_;
    std::vector<uint32_t> held_;
    bool ended_ = false;
    bool shift_unknown_ = false;
};

} // namespace

bool hex_model_applies(const HexModel &model, const Bytes &data)
{
    // The cut length is ignored, as an unfinished piece at the end is no ground for refusal.
    size_t cut = 0;
    for (const Token &t : tokenize(model, data, &cut))
        if (t.is_char && !model.plain(t.c))
            return false;
    return true;
}

Bytes hex_model_output(const HexModel &model, const Plan &plan, const std::vector<Op> &ops)
{
    Model m(model, plan.flags);
    Bytes carry;
    size_t pos = 0;
    for (const Op &op : ops) {
        switch (op.kind) {
        case OpKind::chunk: {
            Bytes buf = carry;
            buf.insert(buf.end(), plan.data.begin() + static_cast<std::ptrdiff_t>(pos),
                       plan.data.begin() + static_cast<std::ptrdiff_t>(pos + op.size));
            pos += op.size;
            size_t keep = 0;
            m.call(buf, &keep);
            // Bytes still cut short at the last op stay in carry and add nothing to the output.
            carry.assign(buf.end() - static_cast<std::ptrdiff_t>(keep), buf.end());
            break;
        }
        case OpKind::reset_out:
            m.flush_with_output();
            break;
        case OpKind::reset_null_outbuf:
        case OpKind::reset_null_outptr:
            m.flush_without_output();
            break;
        case OpKind::ctl:
            m.control(op.request, op.value);
            break;
        }
    }
    m.flush_with_output();
    return m.out;
}

} // namespace fuzz
