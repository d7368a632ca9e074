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
#include "host/known_descriptors.h"

// The installed modules' directory relative to the programs' (the build
// sets it from the install directories: ../lib/<triplet>/icv under /usr).
#ifndef ICV_MODULEDIR_FROM_BINDIR
#define ICV_MODULEDIR_FROM_BINDIR "../lib/icv"
#endif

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
    // The descriptors it exports, by the names encodings.def gives them: the
    // state queries know its descriptors' encodings by these.
    for (const icvreg::encoding_info &e : icvreg::encodings()) {
        const encoding_desc *desc = nullptr;
        if (resolve(handle, e.descriptor, &desc))
            detail::note_descriptor(m, desc, e.index);
    }
    return m;
}

Module::~Module()
{
    detail::forget_descriptors(this);
    if (handle_)
        dlclose(handle_);
}

Converter::Converter(const Module &m, int flags, bool plain) : m_(m)
{
    // Cleared so that a value left by an earlier call is not taken for the reason of a failed
    // open.
    errno = 0;
    if (flags == 0 && plain)
        cd_ = m_.icv_open();
    else
        cd_ = m_.icv_open_attr(flags, nullptr);
    if (!ok()) {
        // A module that fails without saying why still must not look open.
        open_errno_ = errno ? errno : EINVAL;
        // A null result also counts as failure; storing -1 for it gives descriptor() a single
        // failure value.
        cd_ = reinterpret_cast<void *>(-1);
    }
}

Converter::~Converter()
{
    if (ok())
        m_.icv_close(cd_);
}

size_t Converter::not_open()
{
    errno = EBADF;
    return static_cast<size_t>(-1);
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
    std::string beside = program_dir + "/" + file;
    if (access(beside.c_str(), F_OK) == 0)
        return beside;
    std::string installed = program_dir + "/" ICV_MODULEDIR_FROM_BINDIR "/" + file;
    if (access(installed.c_str(), F_OK) == 0)
        return installed;
    return beside;
}

} // namespace icvhost
