#include "hex_model.h"

namespace fuzz {

namespace {

int digit(uint32_t c)
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    return -1;
}

class Model {
public:
    Model(const HexModel &m, int flags) : m_(m), flags_(flags) {}

    void call(const Bytes &buf, size_t *carry)
    {
        std::vector<uint32_t> chars;
        for (size_t k = 0; k + m_.unit <= buf.size(); k += m_.unit)
            chars.push_back(m_.unit == 1 ? buf[k] : static_cast<uint32_t>(buf[k] | buf[k + 1] << 8));
        const bool cut = buf.size() % m_.unit != 0;  // a character cut short ends this input
        *carry = buf.size() % m_.unit;

        size_t pos = 0;
        while (pos < chars.size()) {
            if (!restores_hex(flags_)) {
                m_.put_char(out, chars[pos++]);
                continue;
            }
            std::vector<uint32_t> seq = held_;
            size_t p = pos;
            bool matching = true;
            while (seq.size() < 6) {
                if (p == chars.size()) {
                    matching = !cut;  // a read cut short breaks the sequence
                    break;
                }
                const uint32_t c = chars[p];
                seq.push_back(c);
                if (!accepts(seq)) {
                    matching = false;
                    break;
                }
                ++p;
            }
            if (matching && seq.size() == 6) {
                out.push_back(static_cast<unsigned char>(digit(seq[4]) * 16 + digit(seq[5])));
                held_.clear();
                pos = p;
                continue;
            }
            if (matching) {
                held_ = seq;
                pos = chars.size();
                break;
            }
            flush();
            m_.put_char(out, chars[pos++]);
        }
    }

    void flush()
    {
        for (uint32_t c : held_)
            m_.put_char(out, c);
        held_.clear();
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
    bool accepts(const std::vector<uint32_t> &seq) const
    {
        static const char il[] = "IL--";
        static const char ni[] = "NI--";
        const char *prefix = nullptr;
        if ((flags_ & NONID_FROM_HEX) && seq[0] == 'N')
            prefix = ni;
        if ((flags_ & ILLEGAL_FROM_HEX) && seq[0] == 'I')
            prefix = il;
        if (!prefix)
            return false;
        const size_t i = seq.size() - 1;
        return i < 4 ? seq[i] == static_cast<unsigned char>(prefix[i]) : digit(seq[i]) != -1;
    }

    const HexModel &m_;
    int flags_;
    std::vector<uint32_t> held_;
};

} // namespace

bool hex_model_applies(const Bytes &data, size_t unit)
{
    for (size_t k = 0; k + unit <= data.size(); k += unit) {
        const uint32_t c = unit == 1 ? data[k] : static_cast<uint32_t>(data[k] | data[k + 1] << 8);
        if (c >= 0x80 || c == 0x0E || c == 0x0F || c == 0x1B)
            return false;
    }
    return data.size() % unit == 0;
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
            carry.assign(buf.end() - static_cast<std::ptrdiff_t>(keep), buf.end());
            break;
        }
        case OpKind::reset_out:
            m.flush();
            break;
        case OpKind::reset_null_outbuf:
        case OpKind::reset_null_outptr:
            break;
        case OpKind::ctl:
            m.control(op.request, op.value);
            break;
        }
    }
    m.flush();
    return m.out;
}

} // namespace fuzz
