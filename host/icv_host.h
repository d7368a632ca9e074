// A small host for conversion modules: load a module file by path, resolve
// its entry points by name, and call them the way an iconv framework does.
#pragma once

#include <cstddef>
#include <string>

// The questions a host may ask of a descriptor's state (same state, initial
// state, ...): beside this header, here and where it is installed.
#include "icv_state.h"

namespace icvhost {

using open_fn = void *(*)(void);
using open_attr_fn = void *(*)(int flags, void *reserved);
using iconv_fn = size_t (*)(void *cd, const char **inbuf, size_t *inbytesleft, char **outbuf,
                            size_t *outbytesleft);
using close_fn = void (*)(void *cd);
using iconvstr_fn = size_t (*)(const char *inarray, size_t *inlen, char *outarray, size_t *outlen, int flags);
using iconvctl_fn = int (*)(void *cd, int request, void *arg);

// A loaded module. Every entry point listed here is resolved at load time;
// a module that lacks one of them does not load.
class Module {
public:
    // Loads the module at path. On failure returns nullptr and puts a
    // one-line reason in *error (for instance a missing symbol, by name).
    static Module *load(const std::string &path, std::string *error);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    const std::string &path() const { return path_; }
    int lib_version() const { return *lib_version_; }

    open_fn icv_open = nullptr;
    open_attr_fn icv_open_attr = nullptr;
    iconv_fn icv_iconv = nullptr;
    close_fn icv_close = nullptr;
    iconvstr_fn icv_iconvstr = nullptr;
    iconvctl_fn icv_iconvctl = nullptr;

private:
    Module() = default;
    void *handle_ = nullptr;
    const int *lib_version_ = nullptr;
    std::string path_;
};

// An open conversion descriptor of a module. Not copyable; closes itself.
class Converter {
public:
    // Opens with _icv_open_attr(flags) (or _icv_open when flags is 0 and
    // plain is true). On failure ok() is false and open_errno() tells why.
    explicit Converter(const Module &m, int flags = 0, bool plain = false);
    ~Converter();
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<void *>(-1) && cd_ != nullptr; }
    int open_errno() const { return open_errno_; }
    void *descriptor() const { return cd_; }
    // The descriptor's record, or null when the open failed.
    conv_state *state() const { return ok() ? static_cast<conv_state *>(cd_) : nullptr; }

    // One converting call; result and errno exactly as the module gave them.
    // Defined here: a short line's call goes straight to the module.
    size_t convert(const char **in, size_t *inleft, char **out, size_t *outleft)
    {
        return ok() ? m_.icv_iconv(cd_, in, inleft, out, outleft) : not_open();
    }
    // The flushing call (null input): writes what the descriptor still holds.
    size_t reset(char **out, size_t *outleft)
    {
        return ok() ? m_.icv_iconv(cd_, nullptr, nullptr, out, outleft) : not_open();
    }
    // A flushing call without an output buffer.
    size_t reset_no_output() { return ok() ? m_.icv_iconv(cd_, nullptr, nullptr, nullptr, nullptr) : not_open(); }
    int ctl(int request, int *arg);

private:
    // A call on a descriptor that did not open: errno EBADF, (size_t)-1.
    static size_t not_open();

    const Module &m_;
    void *cd_ = nullptr;
    int open_errno_ = 0;
};

// Names the module file that converts from one encoding to another, or
// returns an empty string for an unsupported pair. Any name or alias of
// ours (ISO-2022-KR, csISO2022KR, UCS-2LE, UNICODELITTLE) works, compared
// without regard to case, '-' and '_'.
std::string module_file_for(const std::string &from, const std::string &to);

// The path of a module file for a program in program_dir: next to the
// program when it is there, else in the installed layout's module
// directory relative to it (<program_dir>/../lib/<triplet>/icv/ for a build
// configured for /usr, ../lib/icv/ for another prefix), else next to the
// program again (so that the load failure names the first place looked at).
std::string locate_module(const std::string &program_dir, const std::string &file);

} // namespace icvhost
