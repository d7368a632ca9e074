// icvconv: the output: the file or standard output written to, and the
// buffers that conversions write into.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

#include "host/icvconv/progress.h"

namespace icvconv {

class OutputSink {
public:
    explicit OutputSink(Console &console) : console_(console) {}
    ~OutputSink();
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    // Names the output (empty: standard output). A file is created or
    // truncated only by start(), once the first input is open, so that a
    // run whose every input fails leaves it as it was.
    void open(const std::string &path) { path_ = path; }

    // Opens the output file for writing, the first time; false after a
    // reported failure, and for every write after it.
    bool start();

    // Output converted from a mapped file is written only while the file
    // still has its size: checked before every write (and every drain of
    // nothing), so that text converted from bytes that a shrink took away
    // never reaches the output.
    void watch_input(std::function<bool()> input_gone, std::string message)
    {
        input_gone_ = std::move(input_gone);
        input_gone_message_ = std::move(message);
    }

    // Reports the first failure; later writes are refused so that one
    // failing stream gives one message.
    bool write_all(const char *data, size_t len);

    // Closes a file given with -o; a delayed write failure shows up here.
    bool close();

private:
    bool fail(int err);

    Console &console_;
    std::string path_;
    bool started_ = false;
    int fd_ = STDOUT_FILENO;
    bool owned_ = false;
    bool failed_ = false;
    std::function<bool()> input_gone_;
    std::string input_gone_message_;
};

// A byte buffer that grows without clearing what it adds.
class RawBuf {
public:
    RawBuf() = default;
    ~RawBuf();
    RawBuf(const RawBuf &) = delete;
    RawBuf &operator=(const RawBuf &) = delete;

    char *get() { return data_; }
    const char *get() const { return data_; }
    size_t capacity() const { return cap_; }
    // Keeps the contents; throws std::bad_alloc when memory runs out.
    void reserve(size_t n)
    {
        if (n <= cap_)
            return;
        grow(n);
    }

private:
    void grow(size_t n);

    char *data_ = nullptr;
    size_t cap_ = 0;
};

// The output buffer of a conversion: drained to a sink, or kept in memory
// (a chunk's output, written once the chunk is known to be right).
class OutBuffer {
public:
    OutBuffer() = default;
    OutBuffer(OutputSink &sink, size_t room) : sink_(&sink) { set_room(room); }

    void set_sink(OutputSink &sink) { sink_ = &sink; }
    void set_room(size_t room)
    {
        room_ = room;
        buf_.reserve(used + room);
    }
    char *free_begin() { return buf_.get() + used; }
    size_t free_size() const { return buf_.capacity() - used; }
    const char *data() const { return buf_.get(); }
    // Nothing was added since the buffer was emptied or given room.
    bool fresh() const { return used == mark_; }

    // Room for one more call: the buffer drains to the sink, or grows.
    bool make_room()
    {
        if (sink_)
            return drain();
        buf_.reserve(used + room_);
        mark_ = used;
        return true;
    }
    void clear()
    {
        used = 0;
        mark_ = 0;
    }
    bool drain()
    {
        if (!sink_)
            return true;
        const bool ok = sink_->write_all(buf_.get(), used);
        used = 0;
        return ok;
    }

    size_t used = 0;

private:
    OutputSink *sink_ = nullptr;
    RawBuf buf_;
    size_t room_ = 0;
    size_t mark_ = 0;
};

} // namespace icvconv
