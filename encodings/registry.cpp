// The tables behind registry.h, expanded from encodings.def and pairs.def.
#include "encodings/registry.h"

#include <cctype>

namespace icvreg {
namespace {

// Each alias list is a static array of its own, so the spans stored in ENCODINGS stay valid for
// the whole program.
#define ICV_ENCODING(id, desc, name, ...) constexpr const char *const id##_aliases[] = {__VA_ARGS__};
#include "encodings/encodings.def"

// Indexes into ENCODINGS, by id.
enum encoding_index : unsigned {
// Expanded from the same list in the same order as ENCODINGS, so each value is its entry's
// position there; PAIRS relies on this when it takes addresses by id.
#define ICV_ENCODING(id, desc, name, ...) id##_index,
#include "encodings/encodings.def"
};

constexpr encoding_info ENCODINGS[] = {
#define ICV_ENCODING(id, desc, name, ...) {name, id##_aliases, #desc, id##_index},
#include "encodings/encodings.def"
};

// The primer is a string literal that may hold NUL bytes: its length comes
// from its array type.
const pair_info PAIRS[] = {
#define ICV_PAIR(from, to, stem, unit, primer, on_request)                                                             \
    {&ENCODINGS[from##_index],                                                                                         \
     &ENCODINGS[to##_index],                                                                                           \
     #stem ".so",                                                                                                      \
     (unit),                                                                                                           \
     std::string_view((primer), sizeof(primer) - 1),                                                                   \
     (on_request) != 0},
#include "encodings/pairs.def"
};

char fold(char ch)
{
    // The cast keeps bytes from 0x80 up from reaching tolower as negative values, for which its
    // behaviour is undefined.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
}

}  // namespace

// Walks both names in step without copying: "UTF-8" and "utf_8" both compare as u, t, f, 8. A name
// made only of separators equals the empty name.
bool same_name(std::string_view a, std::string_view b)
{
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        while (i < a.size() && (a[i] == '-' || a[i] == '_'))
            ++i;
        while (j < b.size() && (b[j] == '-' || b[j] == '_'))
            ++j;
        // Tested after the skipping, so trailing separators do not count: "utf8-" equals "utf8".
        if (i == a.size() || j == b.size())
            return i == a.size() && j == b.size();
        if (fold(a[i]) != fold(b[j]))
            return false;
        ++i;
        ++j;
    }
}

std::span<const encoding_info> encodings()
{
    return ENCODINGS;
}

std::span<const pair_info> pairs()
{
    return PAIRS;
}

// The first match in table order wins, should two entries share a spelling.
const encoding_info *find_encoding(std::string_view name)
{
    for (const encoding_info &e : ENCODINGS) {
        if (same_name(name, e.name))
            return &e;
        for (const char *alias : e.aliases)
            if (same_name(name, alias))
                return &e;
    }
    return nullptr;
}

// Compares addresses, not names: the arguments must point into ENCODINGS, since a copy of an entry
// matches nothing. Direction matters.
const pair_info *find_pair(const encoding_info *from, const encoding_info *to)
{
    for (const pair_info &p : PAIRS)
        if (p.from == from && p.to == to)
            return &p;
    return nullptr;
}

const pair_info *find_pair(std::string_view from, std::string_view to)
{
    const encoding_info *f = find_encoding(from);
    const encoding_info *t = find_encoding(to);
    return f != nullptr && t != nullptr ? find_pair(f, t) : nullptr;
}

// Unlike encoding names, this is compared exactly: case counts, and a path with a directory in
// front finds nothing.
const pair_info *pair_of_module_file(std::string_view module_file)
{
    for (const pair_info &p : PAIRS)
        if (module_file == p.module_file)
            return &p;
    return nullptr;
}

}  // namespace icvreg
