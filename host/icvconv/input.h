// icvconv: the input: the named files read in turn as one stream, a
// regular file mapped whole, the check that it has not shrunk, and what
// SIGBUS means while it is read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "host/icvconv/progress.h"

namespace icvconv {

bool is_stdin_name(const std::string &name);
std::string display_name(const std::string &name);

// Reads the named inputs in order as one byte stream. An input that cannot
// be opened, or is a directory, is reported and left out, and the stream
// goes on with the next, as iconv(1) does.
class InputStream {
public:
    // opened is called each time an input opens; false from it (a
    // failure it reported) ends the stream as a read error does.
    InputStream(const std::vector<std::string> &names, Console &console, std::function<bool()> opened = {})
        : names_(names), console_(console), opened_(std::move(opened))
    {
    }
    ~InputStream() { close_current(); }
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    // Fills buf as far as the inputs go. Returns the count of bytes read,
    // 0 once every input is exhausted, or -1 after a reported error. Bytes
    // read before an error are returned first; the error comes next call.
    ssize_t fill(char *buf, size_t cap);

    // Whether an input was left out.
    bool skipped() const { return skipped_; }

private:
    bool open_next();
    void close_current();

    const std::vector<std::string> &names_;
    Console &console_;
    std::function<bool()> opened_;
    size_t next_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    bool skipped_ = false;
    std::string current_;
};

// A regular file mapped whole, read-only. Pages already converted are
// given back as the conversion goes on, so that the resident size stays
// flat; read again, they would come back from the page cache.
class MappedFile {
public:
    // Maps fd; false when the file is empty or cannot be mapped.
    bool map(int fd);
    ~MappedFile();
    MappedFile() = default;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Whether the file is now shorter than when it was mapped (or can no
    // longer be asked), so that what was read from the mapping since the
    // last check may not be what the file held.
    bool shrank() const;

    const char *data() const { return data_; }
    size_t size() const { return size_; }

    // Gives back the whole pages before offset, step bytes at a time at
    // least: with other threads running, each time costs them a flush of
    // their address translations.
    void release_before(size_t offset, size_t step);

private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;
    int watch_fd_ = -1;
};

// Maps the input when it is one regular file that is not empty; other
// input is read as a stream (a file that cannot be opened is reported by
// the stream).
bool map_input(const std::vector<std::string> &inputs, MappedFile *mapped);

// The byte count of the whole input when every input is a regular file,
// else 0.
unsigned long long input_size(const std::vector<std::string> &inputs);

// Writing the output must not destroy an input, nor read back what was
// written: the input that is the same regular file as the output (the file
// named by -o, or standard output when output is empty), or an empty string.
std::string input_that_is_output(const std::string &output, const std::vector<std::string> &inputs);

// A file that shrinks under the mapping, or whose pages cannot be read,
// ends the process through SIGBUS: it ends as an input error, with what
// was written so far, the progress line erased first.
void report_sigbus_as_read_error(const std::string &name, const Progress &progress);

} // namespace icvconv
