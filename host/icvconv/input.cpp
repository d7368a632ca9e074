// icvconv: reading the input as a stream or through a mapping, and the
// SIGBUS handler for a mapping that fails.
#include "host/icvconv/input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/icvconv/common.h"

namespace icvconv {

// Supplies the input bytes in one of two ways: the named inputs read back to back through a
// descriptor, or a single regular file mapped whole. For the stream, fill opens a name when the
// one before has ended, and the descriptor, position in the list and failure flag kept between
// calls let one buffer span several files. For the mapping, map must succeed before the shrink
// check or page release is used, and the SIGBUS report is to be set up before the pages are read.
// The remaining functions only stat the names.
bool is_stdin_name(const std::string &name)
{
    return name == "-";
}

std::string display_name(const std::string &name)
{
    return is_stdin_name(name) ? "standard input" : name;
}

ssize_t InputStream::fill(char *buf, size_t cap)
{
    // Delivers an error held back by the call before: if 100 bytes arrive and then a read fails,
    // that call returns 100 and this one -1.
    if (failed_)
        return -1;
    size_t got = 0;
    while (got < cap) {
        if (fd_ < 0) {
            if (next_ == names_.size())
                break;
            if (!open_next()) {
                skipped_ = true;
                continue;
            }
            // An empty std::function throws when called, so it is tested first. On false fd_ stays
            // open until the destructor closes it.
            if (opened_ && !opened_()) {
                failed_ = true;
                break;
            }
        }
        const ssize_t n = ::read(fd_, buf + got, cap - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            // Ends this input only; with fd_ back at -1 the loop opens the next name and goes on
            // filling the same buffer.
            close_current();
        } else if (errno != EINTR) {
            console_.complain("cannot read " + display_name(current_) + ": " + errno_text(errno));
            failed_ = true;
            break;
        }
    }
    if (got == 0 && failed_)
        return -1;
    return static_cast<ssize_t>(got);
}

bool InputStream::open_next()
{
    // Advances before the open, so a name that fails is not tried again.
    current_ = names_[next_++];
    if (is_stdin_name(current_)) {
        fd_ = STDIN_FILENO;
        return true;
    }
    int fd;
    do
        fd = ::open(current_.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        console_.complain("cannot open " + current_ + ": " + errno_text(errno));
        return false;
    }
    struct stat st;
    // Opening a directory read-only succeeds and only read fails, which would end the whole
    // stream; caught here, it is merely skipped.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        console_.complain("cannot read " + current_ + ": " + errno_text(EISDIR));
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void InputStream::close_current()
{
    // Standard input may be named more than once; leave it open.
    if (fd_ > STDIN_FILENO)
        ::close(fd_);
    fd_ = -1;
}

bool MappedFile::map(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > SIZE_MAX)
        return false;
    void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED)
        return false;
    // Kept to watch the size: a file that shrinks reads as zeros up to
    // the end of its last page, with no fault to tell.
    watch_fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // data_ is not set yet, so the destructor would not unmap p.
    if (watch_fd_ < 0) {
        munmap(p, static_cast<size_t>(st.st_size));
        return false;
    }
    data_ = static_cast<const char *>(p);
    size_ = static_cast<size_t>(st.st_size);
    madvise(p, size_, MADV_SEQUENTIAL);
    return true;
}

MappedFile::~MappedFile()
{
    if (data_)
        munmap(const_cast<char *>(data_), size_);
    if (watch_fd_ >= 0)
        ::close(watch_fd_);
}

bool MappedFile::shrank() const
{
    struct stat st;
    return fstat(watch_fd_, &st) != 0 || static_cast<unsigned long long>(st.st_size) < size_;
}

void MappedFile::release_before(size_t offset, size_t step)
{
    const size_t page = 4096;
    // Rounds down so that the page holding offset stays: 10000 gives 8192. An offset behind
    // released_ also returns early below.
    const size_t upto = offset / page * page;
    if (upto < released_ + step)
        return;
    madvise(const_cast<char *>(data_) + released_, upto - released_, MADV_DONTNEED);
    released_ = upto;
}

bool map_input(const std::vector<std::string> &inputs, MappedFile *mapped)
{
    if (inputs.size() != 1 || is_stdin_name(inputs[0]))
        return false;
    int fd;
    do
        fd = ::open(inputs[0].c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // The mapping and the duplicate that map keeps both outlive this descriptor.
    const bool ok = mapped->map(fd);
    ::close(fd);
    return ok;
}

unsigned long long input_size(const std::vector<std::string> &inputs)
{
    unsigned long long total = 0;
    for (const std::string &name : inputs) {
        struct stat st;
        const int rc = is_stdin_name(name) ? fstat(STDIN_FILENO, &st) : stat(name.c_str(), &st);
        // One pipe or missing file makes the total unknown, so no partial sum is returned.
        if (rc != 0 || !S_ISREG(st.st_mode))
            return 0;
        total += static_cast<unsigned long long>(st.st_size);
    }
    return total;
}

std::string input_that_is_output(const std::string &output, const std::vector<std::string> &inputs)
{
    struct stat out_st;
    const int out_rc = output.empty() ? fstat(STDOUT_FILENO, &out_st) : stat(output.c_str(), &out_st);
    if (out_rc != 0 || !S_ISREG(out_st.st_mode))
        return {};
    for (const std::string &name : inputs) {
        struct stat in_st;
        const int rc = is_stdin_name(name) ? fstat(STDIN_FILENO, &in_st) : stat(name.c_str(), &in_st);
        // Device and inode together identify the file, so links and different spellings of a path
        // match too.
        if (rc == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
            return name;
    }
    return {};
}

namespace {

// What the handler writes, made before the mapping is read: a signal
// handler can take no arguments, so these two are the one place where
// icvconv keeps state outside the objects that it passes around.
char sigbus_message[512];
const Progress *sigbus_progress = nullptr;

// Restricted to calls allowed in a signal handler. It must not return, since the faulting access
// would run again; _exit runs no destructors and flushes no stdio buffers.
extern "C" void on_sigbus(int)
{
    if (sigbus_progress != nullptr && sigbus_progress->shown) {
        const ssize_t erased = ::write(STDERR_FILENO, Progress::ERASE, sizeof Progress::ERASE - 1);
        (void)erased;
    }
    const ssize_t ignored = ::write(STDERR_FILENO, sigbus_message, std::strlen(sigbus_message));
    (void)ignored;
    _exit(EXIT_IO);
}

} // namespace

void report_sigbus_as_read_error(const std::string &name, const Progress &progress)
{
    std::snprintf(sigbus_message, sizeof sigbus_message, "%s: cannot read %s: the file shrank or could not be read\n",
                  PROG, name.c_str());
    // Only the address is kept, so progress must outlive every read of the mapping. Both globals
    // are set before the handler is installed.
    sigbus_progress = &progress;
    struct sigaction sa = {};
    sa.sa_handler = on_sigbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

} // namespace icvconv
