// icvconv: writing the output, and the memory of its buffers.
#include "host/icvconv/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "host/icvconv/common.h"

namespace icvconv {

OutputSink::~OutputSink()
{
    if (owned_)
        ::close(fd_);
}

bool OutputSink::start()
{
    if (started_)
        return !failed_;
    started_ = true;
    // An empty path leaves fd_ at STDOUT_FILENO with owned_ false, so neither close() nor the
    // destructor closes standard output.
    if (path_.empty())
        return true;
    int fd;
    do
        fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failed_ = true;
        console_.complain("cannot open " + path_ + ": " + errno_text(errno));
        return false;
    }
    fd_ = fd;
    owned_ = true;
    return true;
}

bool OutputSink::write_all(const char *data, size_t len)
{
    if (failed_)
        return false;
    // Writing nothing must not create or truncate the file. Once the sink has started, an empty
    // write still goes on to the input check below.
    if (!started_ && len == 0)
        return true;
    if (!start())
        return false;
    if (input_gone_ && input_gone_()) {
        failed_ = true;
        console_.complain(input_gone_message_);
        return false;
    }
    while (len > 0) {
        ssize_t n = ::write(fd_, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        // A write may take only part of the data, so the loop goes on from the first byte not
        // taken.
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool OutputSink::close()
{
    if (!owned_ || failed_)
        return !failed_;
    // Cleared before the call, so that the destructor does not close the descriptor number a
    // second time, even when this close fails.
    owned_ = false;
    if (::close(fd_) != 0)
        return fail(errno);
    return true;
}

bool OutputSink::fail(int err)
{
    failed_ = true;
    console_.complain("write error: " + errno_text(err));
    return false;
}

RawBuf::~RawBuf()
{
    std::free(data_);
}

void RawBuf::grow(size_t n)
{
    // Growing by at least half keeps repeated small requests from copying each time: with a
    // capacity of 4096, a request for 4097 gets 6144.
    const size_t want = std::max(n, cap_ + cap_ / 2);
    // A failed realloc leaves the old block alive, so data_ changes only after the check and the
    // destructor can still free it.
    void *p = std::realloc(data_, want);
    if (p == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<char *>(p);
    cap_ = want;
}

} // namespace icvconv
