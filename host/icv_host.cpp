#include "host/icv_host.h"

#include "encodings/registry.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "generic_iconv/generic_iconv.h"

namespace icvhost {

namespace {

void set_error(std::string *error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// Resolves one symbol; a null result is a missing symbol, since none of the
// module's entry points or data can live at address zero.
template <typename T> bool resolve(void *handle, const char *name, T *slot)
{
    dlerror();
    void *sym = dlsym(handle, name);
    if (!sym)
        return false;
    *slot = reinterpret_cast<T>(sym);
    return true;
}

// The first 32-bit word of an encoding's private block; a missing block
// compares equal only to another missing one.
bool same_first_word(const void *a, const void *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    uint32_t wa;
    uint32_t wb;
    std::memcpy(&wa, a, sizeof wa);
    std::memcpy(&wb, b, sizeof wb);
    return wa == wb;
}

// The first len entries of two arrays of capacity cap agree. A length
// outside 0..cap (the engine marks ended sequences in high bits) compares
// the whole arrays, which can only make the answer "different".
template <typename T> bool same_counted(const T *a, const T *b, long long len, size_t cap)
{
    const size_t n = len >= 0 && static_cast<unsigned long long>(len) <= cap ? static_cast<size_t>(len) : cap;
    return std::equal(a, a + n, b);
}

} // namespace

Module *Module::load(const std::string &path, std::string *error)
{
    dlerror();
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        set_error(error, why ? why : "module " + path + ": cannot be opened");
        return nullptr;
    }

    Module *m = new Module;
    m->handle_ = handle;
    m->path_ = path;

    const char *missing = nullptr;
    if (!resolve(handle, "_icv_open", &m->icv_open))
        missing = "_icv_open";
    else if (!resolve(handle, "_icv_open_attr", &m->icv_open_attr))
        missing = "_icv_open_attr";
    else if (!resolve(handle, "_icv_iconv", &m->icv_iconv))
        missing = "_icv_iconv";
    else if (!resolve(handle, "_icv_close", &m->icv_close))
        missing = "_icv_close";
    else if (!resolve(handle, "_icv_iconvstr", &m->icv_iconvstr))
        missing = "_icv_iconvstr";
    else if (!resolve(handle, "_icv_iconvctl", &m->icv_iconvctl))
        missing = "_icv_iconvctl";
    else if (!resolve(handle, "_lib_version", &m->lib_version_))
        missing = "_lib_version";

    if (missing) {
        set_error(error, "module " + path + ": missing entry point " + missing);
        delete m; // dlcloses the handle
        return nullptr;
    }
    return m;
}

Module::~Module()
{
    if (handle_)
        dlclose(handle_);
}

Converter::Converter(const Module &m, int flags, bool plain) : m_(m)
{
    errno = 0;
    if (flags == 0 && plain)
        cd_ = m_.icv_open();
    else
        cd_ = m_.icv_open_attr(flags, nullptr);
    if (!ok()) {
        // A module that fails without saying why still must not look open.
        open_errno_ = errno ? errno : EINVAL;
        cd_ = reinterpret_cast<void *>(-1);
    }
}

Converter::~Converter()
{
    if (ok())
        m_.icv_close(cd_);
}

size_t Converter::convert(const char **in, size_t *inleft, char **out, size_t *outleft)
{
    if (!ok()) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return m_.icv_iconv(cd_, in, inleft, out, outleft);
}

size_t Converter::reset(char **out, size_t *outleft)
{
    if (!ok()) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return m_.icv_iconv(cd_, nullptr, nullptr, out, outleft);
}

size_t Converter::reset_no_output()
{
    if (!ok()) {
        errno = EBADF;
        return static_cast<size_t>(-1);
    }
    return m_.icv_iconv(cd_, nullptr, nullptr, nullptr, nullptr);
}

int Converter::ctl(int request, int *arg)
{
    if (!ok()) {
        errno = EBADF;
        return -1;
    }
    return m_.icv_iconvctl(cd_, request, arg);
}

std::string module_file_for(const std::string &from, const std::string &to)
{
    const icvreg::pair_info *p = icvreg::find_pair(from, to);
    return p != nullptr ? p->module_file : std::string();
}

std::string locate_module(const std::string &program_dir, const std::string &file)
{
    const std::string beside = program_dir + "/" + file;
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    const std::string installed = program_dir + "/../lib/icv/" + file;
    if (access(installed.c_str(), F_OK) == 0)
        return installed;
    return beside;
}

bool same_conversion_state(const conv_state *a, const conv_state *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    // How the descriptors were opened and set.
    if (a->from_enc != b->from_enc || a->to_enc != b->to_enc || a->flags != b->flags ||
        a->from_wchar != b->from_wchar || a->to_wchar != b->to_wchar || a->trivial != b->trivial ||
        a->translit != b->translit || a->inc_to_inc != b->inc_to_inc || a->via_iconvstr != b->via_iconvstr ||
        a->compose_mode != b->compose_mode || a->compose_tbl != b->compose_tbl ||
        a->compose_tbl_len != b->compose_tbl_len)
        return false;
    // What is held across calls. The per-call fields (_errno and the count
    // of non-identical conversions) are set afresh by every call.
    if (a->compose_len != b->compose_len || a->hexres_len != b->hexres_len || a->ilseq_len != b->ilseq_len)
        return false;
    if (!same_counted(a->compose_buf, b->compose_buf, a->compose_len, std::size(a->compose_buf)) ||
        !same_counted(a->hexres_buf, b->hexres_buf, a->hexres_len, std::size(a->hexres_buf)) ||
        !same_counted(a->ilseq_bytes, b->ilseq_bytes, a->ilseq_len, std::size(a->ilseq_bytes)))
        return false;
    return same_first_word(a->from_enc_udata, b->from_enc_udata) &&
           same_first_word(a->to_enc_udata, b->to_enc_udata);
}

} // namespace icvhost
