// What a host may know of a descriptor's conversion state, in one place:
// whether two descriptors are in the same state, whether one is in its
// initial state, whether its output needs a reset, and whether it has the
// transliteration library. Hosts read the engine's record (conv_state,
// generic_iconv/generic_iconv.h) through these and nowhere else; what each
// encoding's private block means comes from that encoding's header. The
// modules' exported interface is untouched: all of this reads a descriptor
// that the host holds, between calls.
#pragma once

// The engine's descriptor record; every descriptor that a module opens is one.
struct conv_state;

namespace icvhost {

// Whether two descriptors of one module, each between calls, convert
// whatever input comes next into the same output, results and errors, and
// end in states that again compare the same. Compared: how each was opened
// and set (encodings, flags, transliteration, composition), what is held
// across calls (composition and hex-restoration values, the record of
// source bytes kept for hex text, each counted part only), and the first
// 32-bit word of each encoding's private block: for ISO-2022-KR the
// decoder's mode and the encoder's shift and designation, for UCS-2 its
// settled byte order, for UTF-8 whether the reader has consumed input. The
// second word of the ISO-2022-KR and UTF-8 blocks is the copy that a
// character saves before it changes the first, so it never outlives a call.
// A difference that changes nothing (a UCS-2 state not yet settled against
// one settled little-endian) still counts as a difference: a false
// "different" costs a conversion done again, a false "same" wrong output.
bool same_conversion_state(const conv_state *a, const conv_state *b);

// Whether the descriptor, between calls, converts whatever comes next as
// one just opened (or reset) with the same flags would: nothing held
// (composition, hex text, the record of source bytes for hex text), the
// decoder in its initial mode (ISO-2022-KR: single-byte, whatever
// designators came before) and nothing written that a fresh descriptor
// would write again (ISO-2022-KR: the designator, SO). A UCS-2 state that
// the first character settled counts as initial: it converts alike; a
// UTF-8 reader that has consumed input does not (it takes no signature).
// False for a null descriptor and for encodings this layer does not know:
// it knows those of encodings/encodings.def whose descriptors a module
// loaded through icvhost::Module exports, while that module is loaded.
bool in_initial_state(const conv_state *st);

// Whether the output is in its initial shift state, so that a flushing call
// has no shift to undo (ISO-2022-KR: SI in effect, or nothing written yet;
// UCS-2 has no shift). Says nothing of held input. False for a null
// descriptor and for encodings this layer does not know.
bool output_in_initial_shift(const conv_state *st);

// Whether the descriptor loaded the transliteration library at open.
bool has_transliteration(const conv_state *st);

// How many bytes of input the descriptor's last converting call converted
// to something other than themselves (a replacement, nothing, hex text, a
// transliteration): the call's result when it succeeded, and what it had
// counted before it stopped when it failed (E2BIG, EINVAL, EILSEQ), which
// its result cannot say. A flushing call leaves the figure as it was.
unsigned long long non_identical_in_last_call(const conv_state *st);

} // namespace icvhost
