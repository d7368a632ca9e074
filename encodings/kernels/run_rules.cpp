// When a run kernel may run: the per-step part of the rule documented in
// run_kernels.h (the per-call part is inline there, asked by the engine).
#include "encodings/UCS-2.h"
#include "encodings/UTF-8.h"
#include "encodings/kernels/run_kernels.h"

namespace {

// From ISO-2022-KR, whatever the target: the decoder's part.
inline run_reach iso2022kr_reader_reach(const conv_state *st)
{
    const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(st->from_enc_udata)->curr_states;
    if (cs._gstate != iso2022kr::G0 && cs._gstate != iso2022kr::G2)
        return run_reach::nothing;
    return (st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0 ? run_reach::characters
                                                              : run_reach::characters_and_controls;
}

}  // namespace

run_reach run_kernel_reach(const conv_state *st, run_direction dir)
{
    if (st->hexres_len != 0)
        return run_reach::nothing;
    if (dir == run_direction::iso2022kr_to_ucs2le) {
        if (ucs2_state_of(st->to_enc_udata) == ucs2_state::other)
            return run_reach::nothing;
        return iso2022kr_reader_reach(st);
    }
    if (dir == run_direction::utf8_to_iso2022kr) {
        // The reader's first character may be a signature: its own.
        if (utf8_reader_in_initial_state(st->from_enc_udata))
            return run_reach::nothing;
    } else if (ucs2_state_of(st->from_enc_udata) == ucs2_state::other) {
        return run_reach::nothing;
    }
    const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(st->to_enc_udata)->curr_states;
    if (cs._shift > 1 || (cs._shift == 1 && cs._designated == 0))
        return run_reach::nothing;
    return run_reach::characters_and_controls;
}

run_reach run_kernel_reach_into_utf8(const conv_state *st)
{
    // The UTF-8 writer keeps no state: nothing on its side can be due.
    if (st->hexres_len != 0)
        return run_reach::nothing;
    return iso2022kr_reader_reach(st);
}

run_bad_input run_bad_input_policy(const conv_state *st)
{
    run_bad_input bad{false, false, 0};
    if ((st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0)
        return bad;
    if ((st->flags & ILLEGAL_DROP) != 0) {
        bad.taken = true;
        return bad;
    }
    if ((st->flags & BAD_TO_REPLACEMENT) == 0)
        return bad;
    // The replacement as the per-character path writes it: each character
    // through the target's ucs4_to_inc; a UCS-2 inc is its unit, a UTF-8
    // inc its code point, which the UTF-8 kernels write as its writer does.
    const encoding_desc *te = st->to_enc;
    uint32_t inc = 0;
    if (te->non_id_chars == nullptr || te->non_id_chars_len != sizeof(uint32_t) ||
        te->ucs4_to_inc(&inc, te->non_id_chars, 4) <= 0 || inc > 0xFFFF)
        return bad;
    bad.taken = true;
    bad.replace = true;
    bad.unit = static_cast<uint16_t>(inc);
    return bad;
}

run_non_identical run_non_identical_policy(const conv_state *st)
{
    run_non_identical nonid{false, false, 0};
    if ((st->flags & NONID_DROP) != 0) {
        nonid.taken = true;
        nonid.drop = true;
        return nonid;
    }
    if ((st->flags & NONID_TO_HEX) != 0 || ((st->flags & NONID_TRANSLIT) != 0 && st->translit != nullptr))
        return nonid;
    const encoding_desc *te = st->to_enc;
    uint32_t inc = 0;
    if (te->non_id_chars == nullptr || te->non_id_chars_len != sizeof(uint32_t) ||
        te->ucs4_to_inc(&inc, te->non_id_chars, 4) <= 0 || inc == 0 || inc >= 0x80)
        return nonid;
    nonid.taken = true;
    nonid.replacement = static_cast<unsigned char>(inc);
    return nonid;
}
