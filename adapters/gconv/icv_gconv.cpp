// A conversion module for the C library's iconv(3) (its gconv interface)
// that runs this project's conversion modules. One shared object serves both
// directions: ISO-2022-KR to the library's internal UCS-4 ("INTERNAL", four
// bytes per code point in host byte order) and back. The library chains
// INTERNAL to every other encoding it knows, so this one step is enough for
// UTF-8, UCS-2LE and the rest.
//
// The modules speak UCS-2LE; the widening to UCS-4 and the narrowing back
// happen here. UCS-2 has no room for code points above U+FFFF, so on the way
// back they are illegal input (skipped under //IGNORE or iconv -c).
//
// The library shares one step record between all descriptors of a
// conversion and calls gconv_end only when the last of them closes, so a
// step holds nothing but the loaded module. Per-descriptor state lives in the
// step data's mbstate, which the library zeroes at iconv_open: two bits, the
// only state of the modules that outlives a character (see ShiftState). Each
// call opens a module descriptor, brings it to that state, converts, reads
// the state back and closes it, so no module descriptor outlives a call and
// nothing leaks when the library closes a descriptor without telling the
// step.
//
// What this relies on from the library, all checked on x86-64 glibc 2.36:
// - the step after ours is step + 1 and its data is data + 1 (the arrays of
//   the public struct __gconv_info);
// - a step that is not last writes into data->__outbuf .. __outbufend and
//   hands that to the next step's function, which consumes from it and
//   returns __GCONV_EMPTY_INPUT when it took everything;
// - the next step's __fct may be stored mangled with the thread pointer
//   guard (for steps loaded from shared objects) or plain (for the
//   library's built-in steps). Which one it is is found per step by
//   checking both candidates against the executable segments of the loaded
//   objects (next_function below);
// - __GCONV_IGNORE_ERRORS and __GCONV_TRANSLIT in data->__flags carry
//   //IGNORE (and iconv -c) and //TRANSLIT; a call that skipped illegal
//   input under //IGNORE still ends in __GCONV_ILLEGAL_INPUT after
//   converting everything, which iconv(3) turns into -1 with EILSEQ, as the
//   library's own converters do;
// - do_flush is 1 for a reset with an output buffer (write the final SI),
//   2 for one without (forget the state).
#include <dlfcn.h>
#include <gconv.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

#define ICV_GCONV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char INTERNAL_NAME[] = "INTERNAL";
constexpr size_t FAILED = static_cast<size_t>(-1);
// UCS-2 units converted per module call; the stack buffer holds twice this.
constexpr size_t CHUNK_UNITS = 2048;

enum class Direction { decode, encode };

struct StepInfo {
    icvhost::Module *module;
    Direction dir;
    // The next step's function, found on first use (see next_function).
    std::atomic<__gconv_fct> next_fct{nullptr};
};

// The part of a module descriptor's state that lasts between characters.
// Decoding: whether double-byte mode (after SO) is in effect. Encoding: whether
// the designator has been written since open or reset, and whether SO is in
// effect on the output. Everything else a module keeps is either settled on
// the first character and never changes (UCS-2LE) or belongs to flags that
// this adapter never sets (hex text).
struct ShiftState {
    bool designated = false;
    bool shifted = false;

    static ShiftState from_word(int word)
    {
        ShiftState s;
        s.designated = (word & 1) != 0;
        s.shifted = (word & 2) != 0;
        return s;
    }
    int to_word() const { return (designated ? 1 : 0) | (shifted ? 2 : 0); }
};

int &state_word(__gconv_step_data *data)
{
    return data->__statep->__count;
}

// --- finding the modules --------------------------------------------------

std::string own_directory()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The modules sit in the adapter's parent directory (<build>/bin/ with the
// adapter in <build>/bin/gconv/; <libdir>/icv/ with it in <libdir>/icv/gconv/), or
// beside it.
icvhost::Module *load_module(const char *file)
{
    const std::string dir = own_directory();
    for (const std::string &candidate : {dir + "/../" + file, dir + "/" + file}) {
        std::string why;
        icvhost::Module *m = icvhost::Module::load(candidate, &why);
        if (m == nullptr)
            continue;
        if (m->lib_version() == 1)
            return m;
        delete m;
    }
    return nullptr;
}

// --- calling the next step -------------------------------------------------

struct CodeSearch {
    uintptr_t addr;
    bool found;
};

int find_in_code(dl_phdr_info *info, size_t, void *arg)
{
    auto *search = static_cast<CodeSearch *>(arg);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
            continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (search->addr >= start && search->addr - start < ph.p_memsz) {
            search->found = true;
            return 1;
        }
    }
    return 0;
}

bool is_code_address(uintptr_t addr)
{
    CodeSearch search{addr, false};
    dl_iterate_phdr(find_in_code, &search);
    return search.found;
}

// The library mangles a stored function pointer by XOR with the pointer
// guard of the thread control block (at %fs:0x30 on x86-64) and a left
// rotation by 17 bits; this undoes that.
bool demangle(uintptr_t raw, uintptr_t *out)
{
#if defined(__x86_64__)
    uintptr_t guard;
    __asm__("mov %%fs:0x30, %0" : "=r"(guard));
    *out = ((raw >> 17) | (raw << (64 - 17))) ^ guard;
    return true;
#else
    (void)raw;
    (void)out;
    return false;
#endif
}

// A plain pointer and a mangled one cannot both point into code except by
// a freak of chance, so whichever of the two does is the function. A step
// from a shared object is expected mangled, a built-in one plain; that
// breaks the tie should both ever qualify.
__gconv_fct next_function(StepInfo *info, const __gconv_step *next)
{
    __gconv_fct fct = info->next_fct.load(std::memory_order_acquire);
    if (fct != nullptr)
        return fct;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(next->__fct);
    uintptr_t plain = 0;
    const bool raw_ok = raw != 0 && is_code_address(raw);
    const bool plain_ok = demangle(raw, &plain) && plain != 0 && is_code_address(plain);
    uintptr_t chosen = 0;
    if (raw_ok && plain_ok)
        chosen = next->__shlib_handle != nullptr ? plain : raw;
    else if (raw_ok)
        chosen = raw;
    else if (plain_ok)
        chosen = plain;
    else
        return nullptr;
    fct = reinterpret_cast<__gconv_fct>(chosen);
    info->next_fct.store(fct, std::memory_order_release);
    return fct;
}

// --- one module descriptor per call ----------------------------------------

// A module descriptor brought to a saved ShiftState. It is replayed with
// input that only changes the state (SO) or whose output is thrown away (a
// Hangul syllable, an ASCII letter), and read back through the host layer's
// state queries (host/icv_state.h).
class Session {
public:
    Session(const StepInfo &info, int flags, ShiftState state)
        : info_(info), cv_(*info.module, flags), flags_(flags)
    {
        ok_ = cv_.ok() && replay(state);
    }

    bool ok() const { return ok_; }
    int open_errno() const { return cv_.ok() ? 0 : cv_.open_errno(); }
    icvhost::Converter &converter() { return cv_; }

    // Under //IGNORE, illegal input is first reported by the module, so that
    // the call can say it skipped something, and only then dropped.
    bool start_dropping()
    {
        if (dropping_)
            return false;
        int flags = flags_ | ILLEGAL_DROP;
        if (cv_.ctl(CTL_SET_FLAGS, &flags) != 0)
            return false;
        dropping_ = true;
        return true;
    }

    // Reads the state back from the descriptor through the host layer. With
    // the flags this adapter sets nothing else is held between calls, so
    // the initial state is ShiftState{} in both directions.
    ShiftState state() const
    {
        const conv_state *st = cv_.state();
        if (info_.dir == Direction::decode)
            return ShiftState{false, !icvhost::in_initial_state(st)};
        return ShiftState{!icvhost::in_initial_state(st), !icvhost::output_in_initial_shift(st)};
    }

private:
    bool feed(const char *in, size_t len, char *out, size_t room, size_t *written)
    {
        const char *ip = in;
        size_t il = len;
        char *op = out;
        size_t ol = room;
        if (cv_.convert(&ip, &il, &op, &ol) == FAILED || il != 0)
            return false;
        *written = room - ol;
        return true;
    }

    bool replay(ShiftState state)
    {
        char scratch[16];
        size_t n = 0;
        if (info_.dir == Direction::decode)
            return !state.shifted || feed("\x0e", 1, scratch, sizeof scratch, &n);
        if (!state.designated)
            return true;
        if (!feed("\x00\xac", 2, scratch, sizeof scratch, &n))
            return false;
        return state.shifted || feed("A\x00", 2, scratch, sizeof scratch, &n);
    }

    const StepInfo &info_;
    icvhost::Converter cv_;
    int flags_;
    bool ok_ = false;
    bool dropping_ = false;
};

struct PassResult {
    int status = __GCONV_EMPTY_INPUT;
    bool ignored = false;       // illegal input skipped under //IGNORE
    size_t irreversible = 0;    // characters the module replaced or dropped
};

void put_ucs4(unsigned char *out, uint32_t cp)
{
    std::memcpy(out, &cp, 4);
}

uint32_t get_ucs4(const unsigned char *in)
{
    uint32_t cp;
    std::memcpy(&cp, in, 4);
    return cp;
}

// ISO-2022-KR bytes to INTERNAL through the module's UCS-2LE.
PassResult decode_pass(Session &s, const unsigned char **inp, const unsigned char *inend,
                       unsigned char **outp, const unsigned char *outend, bool ignore)
{
    PassResult res;
    const unsigned char *in = *inp;
    unsigned char *out = *outp;
    unsigned char units[CHUNK_UNITS * 2];
    for (;;) {
        if (in == inend)
            break;
        const size_t room = static_cast<size_t>(outend - out) / 4;
        if (room == 0) {
            res.status = __GCONV_FULL_OUTPUT;
            break;
        }
        const size_t want = room < CHUNK_UNITS ? room : CHUNK_UNITS;
        const char *ip = reinterpret_cast<const char *>(in);
        size_t il = static_cast<size_t>(inend - in);
        char *op = reinterpret_cast<char *>(units);
        size_t ol = want * 2;
        errno = 0;
        const size_t r = s.converter().convert(&ip, &il, &op, &ol);
        const int err = errno;
        const size_t produced = (want * 2 - ol) / 2;
        for (size_t i = 0; i < produced; ++i) {
            put_ucs4(out, static_cast<uint32_t>(units[2 * i] | (units[2 * i + 1] << 8)));
            out += 4;
        }
        const bool progress = reinterpret_cast<const unsigned char *>(ip) != in || produced != 0;
        in = reinterpret_cast<const unsigned char *>(ip);
        if (r != FAILED) {
            res.irreversible += r;
            continue;
        }
        if (err == E2BIG && progress)
            continue; // the chunk or the output is full; the loop tells which
        if (err == EILSEQ && ignore && s.start_dropping()) {
            res.ignored = true;
            continue;
        }
        res.status = err == EILSEQ ? __GCONV_ILLEGAL_INPUT
                   : err == EINVAL ? __GCONV_INCOMPLETE_INPUT
                                   : __GCONV_INTERNAL_ERROR;
        break;
    }
    *inp = in;
    *outp = out;
    return res;
}

// INTERNAL to ISO-2022-KR bytes through the module's UCS-2LE.
PassResult encode_pass(Session &s, const unsigned char **inp, const unsigned char *inend,
                       unsigned char **outp, const unsigned char *outend, bool ignore)
{
    PassResult res;
    const unsigned char *in = *inp;
    unsigned char *out = *outp;
    unsigned char units[CHUNK_UNITS * 2];
    for (;;) {
        if (in == inend)
            break;
        if (inend - in < 4) {
            res.status = __GCONV_INCOMPLETE_INPUT;
            break;
        }
        if (out == outend) {
            res.status = __GCONV_FULL_OUTPUT;
            break;
        }
        size_t n = 0;
        for (const unsigned char *p = in; n < CHUNK_UNITS && inend - p >= 4; p += 4, ++n) {
            const uint32_t cp = get_ucs4(p);
            if (cp > 0xFFFF)
                break;
            units[2 * n] = static_cast<unsigned char>(cp & 0xFF);
            units[2 * n + 1] = static_cast<unsigned char>(cp >> 8);
        }
        if (n == 0) {
            // Beyond the BMP: UCS-2 cannot carry it, the module never sees it.
            if (ignore) {
                in += 4;
                res.ignored = true;
                continue;
            }
            res.status = __GCONV_ILLEGAL_INPUT;
            break;
        }
        const char *ip = reinterpret_cast<const char *>(units);
        size_t il = n * 2;
        char *op = reinterpret_cast<char *>(out);
        size_t ol = static_cast<size_t>(outend - out);
        errno = 0;
        const size_t r = s.converter().convert(&ip, &il, &op, &ol);
        const int err = errno;
        in += (n * 2 - il) / 2 * 4;
        out = reinterpret_cast<unsigned char *>(op);
        if (r != FAILED) {
            // The module counts bytes of its UCS-2LE input; iconv(3) counts
            // characters.
            res.irreversible += r / 2;
            continue;
        }
        if (err == E2BIG) {
            res.status = __GCONV_FULL_OUTPUT;
            break;
        }
        if (err == EILSEQ && ignore && s.start_dropping()) {
            res.ignored = true;
            continue;
        }
        res.status = err == EILSEQ ? __GCONV_ILLEGAL_INPUT : __GCONV_INTERNAL_ERROR;
        break;
    }
    *inp = in;
    *outp = out;
    return res;
}

int module_flags(const __gconv_step_data *data, Direction dir)
{
    int flags = 0;
    // Characters that ISO-2022-KR lacks become "?" in the module unless
    // told otherwise; //IGNORE drops them as iconv -c does with icvconv.
    if (dir == Direction::encode && (data->__flags & __GCONV_IGNORE_ERRORS))
        flags |= NONID_DROP;
    if (dir == Direction::encode && (data->__flags & __GCONV_TRANSLIT))
        flags |= NONID_TRANSLIT;
    return flags;
}

int session_failure(const Session &s)
{
    return s.open_errno() == ENOMEM ? __GCONV_NOMEM : __GCONV_INTERNAL_ERROR;
}

// Converts from *inp into [*outp, outend) starting at *state, in one module
// descriptor, and leaves the state after the last character in *state.
// Returns false (with *status set) when the descriptor fails.
bool run_pass(const StepInfo &info, int flags, bool ignore, ShiftState *state, const unsigned char **inp,
              const unsigned char *inend, unsigned char **outp, const unsigned char *outend, PassResult *res,
              int *status)
{
    Session s(info, flags, *state);
    if (!s.ok()) {
        *status = session_failure(s);
        return false;
    }
    *res = info.dir == Direction::decode ? decode_pass(s, inp, inend, outp, outend, ignore)
                                         : encode_pass(s, inp, inend, outp, outend, ignore);
    *state = s.state();
    return true;
}

int flush(StepInfo &info, __gconv_step *step, __gconv_step_data *data, unsigned char **outbufstart,
          size_t *irreversible, int do_flush, int consume_incomplete)
{
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    const ShiftState state = ShiftState::from_word(state_word(data));
    unsigned char *const start = outbufstart ? *outbufstart : data->__outbuf;
    unsigned char *out = start;

    if (do_flush == 1 && start != nullptr && info.dir == Direction::encode && state.shifted) {
        Session s(info, module_flags(data, info.dir), state);
        if (!s.ok())
            return session_failure(s);
        char *op = reinterpret_cast<char *>(out);
        size_t ol = static_cast<size_t>(data->__outbufend - out);
        if (s.converter().reset(&op, &ol) == FAILED)
            return errno == E2BIG ? __GCONV_FULL_OUTPUT : __GCONV_INTERNAL_ERROR;
        out = reinterpret_cast<unsigned char *>(op);
    }

    if (outbufstart != nullptr) {
        *outbufstart = out;
        state_word(data) = 0;
        return __GCONV_OK;
    }
    if (last) {
        if (start != nullptr)
            data->__outbuf = out;
        state_word(data) = 0;
        return __GCONV_OK;
    }

    __gconv_step *next_step = step + 1;
    __gconv_step_data *next_data = data + 1;
    __gconv_fct next = next_function(&info, next_step);
    if (next == nullptr)
        return __GCONV_INTERNAL_ERROR;
    if (out > start) {
        const unsigned char *outerr = start;
        const int r = next(next_step, next_data, &outerr, out, nullptr, irreversible, 0, consume_incomplete);
        if (r != __GCONV_EMPTY_INPUT && r != __GCONV_OK)
            return r; // the state stays: the reset can be repeated with more room
    }
    state_word(data) = 0;
    return next(next_step, next_data, nullptr, nullptr, nullptr, irreversible, do_flush, consume_incomplete);
}

int convert(StepInfo &info, __gconv_step *step, __gconv_step_data *data, const unsigned char **inptrp,
            const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible, int consume_incomplete)
{
    const bool last = (data->__flags & __GCONV_IS_LAST) != 0;
    const bool ignore = (data->__flags & __GCONV_IGNORE_ERRORS) != 0;
    const int flags = module_flags(data, info.dir);
    ShiftState state = ShiftState::from_word(state_word(data));
    unsigned char *const start = outbufstart ? *outbufstart : data->__outbuf;
    const unsigned char *const outend = data->__outbufend;
    int status = __GCONV_OK;
    ++data->__invocation_counter;

    // Our output is the caller's: one pass, and say where it ended.
    if (last || outbufstart != nullptr) {
        unsigned char *out = start;
        PassResult res;
        if (!run_pass(info, flags, ignore, &state, inptrp, inend, &out, outend, &res, &status))
            return status;
        if (outbufstart != nullptr)
            *outbufstart = out;
        else
            data->__outbuf = out;
        state_word(data) = state.to_word();
        *irreversible += res.irreversible;
        if (res.ignored && res.status == __GCONV_EMPTY_INPUT)
            return __GCONV_ILLEGAL_INPUT;
        return res.status;
    }

    // Our output is the next step's input: fill the buffer, hand it on, and
    // repeat while the next step takes all of it.
    __gconv_step *next_step = step + 1;
    __gconv_step_data *next_data = data + 1;
    __gconv_fct next = next_function(&info, next_step);
    if (next == nullptr || std::strcmp(next_step->__from_name, INTERNAL_NAME) != 0)
        return __GCONV_INTERNAL_ERROR;
    bool ignored = false;
    for (;;) {
        const unsigned char *const round_in = *inptrp;
        const ShiftState round_state = state;
        unsigned char *out = start;
        PassResult res;
        if (!run_pass(info, flags, ignore, &state, inptrp, inend, &out, outend, &res, &status))
            return status;
        status = res.status;
        bool go_on = res.status == __GCONV_FULL_OUTPUT; // only our buffer was full

        if (out > start) {
            const unsigned char *outerr = start;
            const int r = next(next_step, next_data, &outerr, out, nullptr, irreversible, 0, consume_incomplete);
            if (r != __GCONV_EMPTY_INPUT && r != __GCONV_OK) {
                if (outerr != out) {
                    // The next step took only part of it: convert again from
                    // the start of this round, exactly as far as that part.
                    unsigned char *limit = const_cast<unsigned char *>(outerr);
                    *inptrp = round_in;
                    state = round_state;
                    out = start;
                    if (!run_pass(info, flags, ignore, &state, inptrp, inend, &out, limit, &res, &status))
                        return status;
                    if (out != limit)
                        return __GCONV_INTERNAL_ERROR;
                    status = r;
                    go_on = false;
                } else if (r == __GCONV_ILLEGAL_INPUT && ignore) {
                    // It skipped something under //IGNORE and took the rest.
                    ignored = true;
                } else {
                    status = r;
                    go_on = false;
                }
            }
        }
        ignored = ignored || res.ignored;
        *irreversible += res.irreversible;
        state_word(data) = state.to_word();
        if (!go_on)
            break;
    }
    if (ignored && status == __GCONV_EMPTY_INPUT)
        return __GCONV_ILLEGAL_INPUT;
    return status;
}

// The library sets a step up under a lock of its own before any other thread
// can use it, which is enough; the release and acquire say so to tools that
// cannot see that lock (ThreadSanitizer).
void publish(__gconv_step *step, StepInfo *info)
{
    __atomic_store_n(&step->__data, static_cast<void *>(info), __ATOMIC_RELEASE);
}

StepInfo *published(__gconv_step *step)
{
    return static_cast<StepInfo *>(__atomic_load_n(&step->__data, __ATOMIC_ACQUIRE));
}

} // namespace

ICV_GCONV_EXPORT int gconv_init(__gconv_step *step)
{
    Direction dir;
    if (std::strcmp(step->__to_name, INTERNAL_NAME) == 0)
        dir = Direction::decode;
    else if (std::strcmp(step->__from_name, INTERNAL_NAME) == 0)
        dir = Direction::encode;
    else
        return __GCONV_NOCONV;

    StepInfo *info = nullptr;
    try {
        const std::string file = dir == Direction::decode ? icvhost::module_file_for("ISO-2022-KR", "UCS-2LE")
                                                          : icvhost::module_file_for("UCS-2LE", "ISO-2022-KR");
        icvhost::Module *module = load_module(file.c_str());
        if (module == nullptr) {
            // Not the loader's ENOENT: iconv_open's caller is to read this as
            // a conversion that is not available.
            errno = EINVAL;
            return __GCONV_NOCONV;
        }
        info = new StepInfo;
        info->module = module;
        info->dir = dir;
    } catch (const std::bad_alloc &) {
        return __GCONV_NOMEM;
    } catch (...) {
        return __GCONV_NOCONV;
    }

    step->__btowc_fct = nullptr;
    step->__stateful = 1;
    if (dir == Direction::decode) {
        // A character is one byte or a pair; the designator is four bytes.
        step->__min_needed_from = 1;
        step->__max_needed_from = 4;
        step->__min_needed_to = 4;
        step->__max_needed_to = 4;
    } else {
        // The longest write is the designator, SO and a pair.
        step->__min_needed_from = 4;
        step->__max_needed_from = 4;
        step->__min_needed_to = 1;
        step->__max_needed_to = 7;
    }
    publish(step, info);
    return __GCONV_OK;
}

ICV_GCONV_EXPORT void gconv_end(__gconv_step *step)
{
    StepInfo *info = published(step);
    if (info == nullptr)
        return;
    publish(step, nullptr);
    delete info->module;
    delete info;
}

ICV_GCONV_EXPORT int gconv(__gconv_step *step, __gconv_step_data *data, const unsigned char **inptrp,
                           const unsigned char *inend, unsigned char **outbufstart, size_t *irreversible,
                           int do_flush, int consume_incomplete)
{
    StepInfo *info = published(step);
    if (info == nullptr || data == nullptr)
        return __GCONV_ILLEGAL_DESCRIPTOR;
    // A conversion call keeps errno as the library left it; the module
    // calls inside set it freely.
    const int saved_errno = errno;
    size_t dummy = 0;
    if (irreversible == nullptr)
        irreversible = &dummy;
    int status;
    try {
        if (do_flush != 0)
            status = flush(*info, step, data, outbufstart, irreversible, do_flush, consume_incomplete);
        else if (inptrp == nullptr || *inptrp == nullptr)
            status = __GCONV_EMPTY_INPUT;
        else
            status = convert(*info, step, data, inptrp, inend, outbufstart, irreversible, consume_incomplete);
    } catch (...) {
        status = __GCONV_NOMEM;
    }
    errno = saved_errno;
    return status;
}
