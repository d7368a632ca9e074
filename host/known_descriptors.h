// The descriptors that loaded modules export, each with its encoding (its
// line in encodings/encodings.def): what the state queries (icv_state.cpp)
// know a descriptor's encoding by, since a conv_state points at its
// module's own copy. Module::load notes those of its module (by the names
// that encodings.def gives them), its destructor forgets them. Safe to ask
// from any thread while modules are loaded and unloaded.
#pragma once

struct encoding_desc;

namespace icvhost::detail {

void note_descriptor(const void *owner, const encoding_desc *desc, unsigned encoding);
void forget_descriptors(const void *owner);

}  // namespace icvhost::detail
