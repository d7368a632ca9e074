// icvconv -j: one mapped regular file converted on several threads, in
// chunks split at line ends, with the output, messages and counts that
// one thread gives.
#pragma once

#include <string>

#include "encodings/registry.h"
#include "host/icv_host.h"
#include "host/icvconv/common.h"
#include "host/icvconv/inexact.h"
#include "host/icvconv/input.h"
#include "host/icvconv/output.h"
#include "host/icvconv/progress.h"

namespace icvconv {

// How lines end in a pair's source (line_unit) and the text that brings a
// fresh descriptor to the state of a line start (primer) come from the list
// of pairs (encodings/pairs.def).

// Brings a fresh descriptor to the state of a line start.
bool prime(icvhost::Converter &cv, const icvreg::pair_info &pair);

struct ParallelJob {
    const icvhost::Module &module;
    int flags;
    const icvreg::pair_info &pair;
    const Sizes &sz;
    icvhost::Converter &first;  // the descriptor that converts from the start
};

// Converts one mapped regular file on `jobs` threads; the same contract as
// convert_stream. reference is a descriptor primed as every chunk's own.
// With inexact given, what the module converts inexactly is added to it,
// the first found again by shadow from the start of the file.
int convert_parallel(const ParallelJob &job, const icvhost::Converter &reference, MappedFile &file, unsigned jobs,
                     OutputSink &sink, unsigned long long *nonid, Console &console, Inexact *inexact = nullptr,
                     Shadow *shadow = nullptr);

} // namespace icvconv
