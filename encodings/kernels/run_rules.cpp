// When a run kernel may run: the per-step part of the rule documented in
// run_kernels.h (the per-call part is inline there, asked by the engine).
#include "encodings/UCS-2.h"
#include "encodings/kernels/run_kernels.h"

run_reach run_kernel_reach(const conv_state *st, run_direction dir)
{
    if (st->hexres_len != 0)
        return run_reach::nothing;
    if (dir == run_direction::iso2022kr_to_ucs2le) {
        if (ucs2_state_of(st->to_enc_udata) == ucs2_state::other)
            return run_reach::nothing;
        const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(st->from_enc_udata)->curr_states;
        if (cs._gstate != iso2022kr::G0 && cs._gstate != iso2022kr::G2)
            return run_reach::nothing;
        return (st->flags & (ILLEGAL_TO_HEX | NONID_TO_HEX)) != 0 ? run_reach::characters
                                                                  : run_reach::characters_and_controls;
    }
    if (ucs2_state_of(st->from_enc_udata) == ucs2_state::other)
        return run_reach::nothing;
    const iso2022kr_states &cs = static_cast<const iso2022kr_udata *>(st->to_enc_udata)->curr_states;
    if (cs._shift > 1 || (cs._shift == 1 && cs._designated == 0))
        return run_reach::nothing;
    return run_reach::characters_and_controls;
}
