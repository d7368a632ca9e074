// One list of this project's encodings and conversion modules, for hosts:
// the names a user may type, the module file of each pair and what icvconv
// -j needs to know of each source. Read from encodings.def and pairs.def;
// adding an encoding or a pair is a line there. Knows no descriptor, only
// the names modules export them under, so that hosts can link it without
// the engine.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace icvreg {

struct encoding_info {
    const char *name;  // canonical, as the platform's iconv spells it
    std::span<const char *const> aliases;
    const char *descriptor;  // the name its modules export its descriptor under
    unsigned index;          // its line in encodings.def, from 0
};

struct pair_info {
    const encoding_info *from;
    const encoding_info *to;
    const char *module_file;  // e.g. "iso2022kr_ucs2le.so"
    unsigned line_unit;       // 1: lines end in 0A; 2: in the UCS-2LE unit 0A 00 at an even offset
    std::string_view primer;  // source text that leaves a fresh descriptor as at a line start
    bool on_request;          // icvconv takes it only when ICVCONV_DIRECT=1 is set
};

// Names compare without regard to case, '-' and '_'.
bool same_name(std::string_view a, std::string_view b);

std::span<const encoding_info> encodings();
std::span<const pair_info> pairs();

// The encoding that a name (canonical or alias) stands for, or null.
const encoding_info *find_encoding(std::string_view name);

// The module that converts from one of our encodings to another, or null.
const pair_info *find_pair(const encoding_info *from, const encoding_info *to);
const pair_info *find_pair(std::string_view from, std::string_view to);
// The pair whose module file is this one, or null.
const pair_info *pair_of_module_file(std::string_view module_file);

}  // namespace icvreg
