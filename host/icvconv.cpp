// icvconv: converts files or standard input through a conversion module,
// streaming through fixed-size buffers so that memory does not grow with
// the input. A large regular file may be converted on several threads, in
// chunks split at line ends, with output the same as one thread's.
#include <fcntl.h>
#include <getopt.h>
#include <iconv.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_flags.h"
#include "encodings/registry.h"
#include "host/icv_host.h"
#include "icvconv_help.h"

namespace {

constexpr const char *PROG = "icvconv";

enum ExitStatus {
    EXIT_OK = 0,
    EXIT_CONVERSION = 1,
    EXIT_USAGE = 2,
    EXIT_IO = 3,
};

// The input is read and converted in blocks at fixed offsets of the stream
// (multiples of the block size), one converting call per block, with the
// tail that a block boundary cuts carried into the next call. A call that
// ends in E2BIG or EINVAL reports no count of non-identical conversions, so
// the output buffer holds what a whole block becomes even as hex text (12
// bytes for a byte). Fixed offsets make the calls, and so the counts, the
// same whether one thread reads the stream or several convert its chunks.
constexpr size_t DEFAULT_BLOCK = 64 * 1024;
// Chunks that threads convert on their own: at least this long, ending at
// a line end.
constexpr size_t DEFAULT_CHUNK = 1024 * 1024;
constexpr unsigned MAX_JOBS = 256;

struct Sizes {
    size_t block = DEFAULT_BLOCK;
    size_t chunk = DEFAULT_CHUNK;
    size_t out_room() const { return std::max<size_t>(16 * block, 4096); }
};

// Tests shrink the block and chunk sizes so that small inputs cross many
// of their boundaries; these variables are not for users.
size_t size_from_env(const char *name, size_t fallback, size_t minimum)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text < '0' || *text > '9')
        return fallback;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < minimum || v > (1ull << 30))
        return fallback;
    return static_cast<size_t>(v);
}

Sizes sizes_from_env()
{
    Sizes sz;
    sz.block = size_from_env("ICVCONV_BLOCK_BYTES", DEFAULT_BLOCK, 16);
    sz.chunk = size_from_env("ICVCONV_CHUNK_BYTES", DEFAULT_CHUNK, 1);
    return sz;
}

// Made at build time from host/icvconv.help, as the man page is.

struct Options {
    std::string from = "ISO-2022-KR";
    std::string to = "UCS-2LE";
    std::string output;     // empty: standard output
    std::string module_dir; // empty: the program's own directory
    std::vector<std::string> inputs;
    int flags = 0;
    bool verbose = false;
    bool progress = false;
    unsigned jobs = 1;
};

// With --progress, a line on standard error (only when it is a terminal)
// with how far a long conversion has come: bytes read, the share of the
// input when its size is known, the rate and the time left. It first shows
// after half a second, so that short conversions write nothing, is drawn
// again four times a second, and is erased at the end and before any
// message. Called from the thread that reads the input only.
class Progress {
public:
    void start(unsigned long long total)
    {
        on_ = isatty(STDERR_FILENO) == 1;
        total_ = total;
        begin_ = now();
        next_ = begin_ + 0.5;
    }

    void note(unsigned long long done)
    {
        if (!on_)
            return;
        const double t = now();
        if (t < next_)
            return;
        next_ = t + 0.25;
        const double rate = static_cast<double>(done) / std::max(t - begin_, 1e-3);
        char line[160];
        int n = std::snprintf(line, sizeof line, "\r%s: %.1f MB", PROG, static_cast<double>(done) / 1e6);
        if (total_ > 0) {
            const unsigned long long part = std::min(done, total_);
            n += std::snprintf(line + n, sizeof line - n, " of %.1f MB, %u%%", static_cast<double>(total_) / 1e6,
                               static_cast<unsigned>(100.0 * static_cast<double>(part) / static_cast<double>(total_)));
        }
        n += std::snprintf(line + n, sizeof line - n, ", %.1f MB/s", rate / 1e6);
        if (total_ > 0 && rate > 0) {
            const unsigned long long left =
                static_cast<unsigned long long>(static_cast<double>(total_ - std::min(done, total_)) / rate + 0.5);
            n += std::snprintf(line + n, sizeof line - n, ", %llu:%02llu left", left / 60, left % 60);
        }
        std::snprintf(line + n, sizeof line - n, "\033[K");
        std::fputs(line, stderr);
        std::fflush(stderr);
        shown = 1;
    }

    // Erases the line, if one is shown.
    void clear()
    {
        if (shown) {
            std::fputs(ERASE, stderr);
            std::fflush(stderr);
            shown = 0;
        }
    }

    static constexpr const char ERASE[] = "\r\033[K";
    volatile sig_atomic_t shown = 0;  // read by the SIGBUS handler

private:
    static double now()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }

    bool on_ = false;
    unsigned long long total_ = 0;  // 0: not known
    double begin_ = 0;
    double next_ = 0;
};

Progress progress;

void complain(const std::string &message)
{
    progress.clear();
    std::fprintf(stderr, "%s: %s\n", PROG, message.c_str());
}

std::string errno_text(int err)
{
    return std::strerror(err);
}

bool is_stdin_name(const std::string &name)
{
    return name == "-";
}

std::string display_name(const std::string &name)
{
    return is_stdin_name(name) ? "standard input" : name;
}

// Reads the named inputs in order as one byte stream.
class InputStream {
public:
    explicit InputStream(const std::vector<std::string> &names) : names_(names) {}
    ~InputStream() { close_current(); }
    InputStream(const InputStream &) = delete;
    InputStream &operator=(const InputStream &) = delete;

    // Fills buf as far as the inputs go. Returns the count of bytes read,
    // 0 once every input is exhausted, or -1 after a reported error. Bytes
    // read before an error are returned first; the error comes next call.
    ssize_t fill(char *buf, size_t cap)
    {
        if (failed_)
            return -1;
        size_t got = 0;
        while (got < cap) {
            if (fd_ < 0) {
                if (next_ == names_.size())
                    break;
                if (!open_next()) {
                    failed_ = true;
                    break;
                }
            }
            const ssize_t n = ::read(fd_, buf + got, cap - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0) {
                close_current();
            } else if (errno != EINTR) {
                complain("cannot read " + display_name(current_) + ": " + errno_text(errno));
                failed_ = true;
                break;
            }
        }
        if (got == 0 && failed_)
            return -1;
        return static_cast<ssize_t>(got);
    }

private:
    bool open_next()
    {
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
            complain("cannot open " + current_ + ": " + errno_text(errno));
            return false;
        }
        fd_ = fd;
        return true;
    }

    void close_current()
    {
        // Standard input may be named more than once; leave it open.
        if (fd_ > STDIN_FILENO)
            ::close(fd_);
        fd_ = -1;
    }

    const std::vector<std::string> &names_;
    size_t next_ = 0;
    int fd_ = -1;
    bool failed_ = false;
    std::string current_;
};

class OutputSink {
public:
    OutputSink() = default;
    ~OutputSink()
    {
        if (owned_)
            ::close(fd_);
    }
    OutputSink(const OutputSink &) = delete;
    OutputSink &operator=(const OutputSink &) = delete;

    bool open(const std::string &path)
    {
        if (path.empty())
            return true;
        int fd;
        do
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            complain("cannot open " + path + ": " + errno_text(errno));
            return false;
        }
        fd_ = fd;
        owned_ = true;
        return true;
    }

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
    bool write_all(const char *data, size_t len)
    {
        if (failed_)
            return false;
        if (input_gone_ && input_gone_()) {
            failed_ = true;
            complain(input_gone_message_);
            return false;
        }
        while (len > 0) {
            ssize_t n = ::write(fd_, data, len);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno);
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    // Closes a file given with -o; a delayed write failure shows up here.
    bool close()
    {
        if (!owned_ || failed_)
            return !failed_;
        owned_ = false;
        if (::close(fd_) != 0)
            return fail(errno);
        return true;
    }

private:
    bool fail(int err)
    {
        failed_ = true;
        complain("write error: " + errno_text(err));
        return false;
    }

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
    ~RawBuf() { std::free(data_); }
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
        const size_t want = std::max(n, cap_ + cap_ / 2);
        void *p = std::realloc(data_, want);
        if (p == nullptr)
            throw std::bad_alloc();
        data_ = static_cast<char *>(p);
        cap_ = want;
    }

private:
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

constexpr size_t FAILED = static_cast<size_t>(-1);

// One step of a conversion: a module descriptor or an iconv(3) descriptor.
class Step {
public:
    virtual ~Step() = default;
    // A converting call, or with in == nullptr the flushing call; result
    // and errno as iconv(3) gives them.
    virtual size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) = 0;
    // Whether results count non-identical conversions (only ours do).
    virtual bool counts() const { return false; }
};

class ModuleStep final : public Step {
public:
    explicit ModuleStep(icvhost::Converter &cv) : cv_(cv) {}
    size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        return in == nullptr ? cv_.reset(out, outleft) : cv_.convert(in, inleft, out, outleft);
    }
    bool counts() const override { return true; }

private:
    icvhost::Converter &cv_;
};

// What a room does when a call stopped for want of it.
enum class MoreRoom {
    made,          // call again
    none,          // no more to be had: the call's E2BIG stands
    write_failed,  // draining failed (already reported)
};

// How the driven calls ended: as the last call ended, unless making room
// failed.
struct CallEnd {
    size_t result = 0;          // the last call's, as iconv(3) gives it
    int err = 0;                // errno of the last call, when it failed
    bool moved = false;         // whether the last call took input or gave output
    bool write_failed = false;  // the output could not be written (already reported)
    bool ok() const { return result != FAILED; }
};

// The output of driven calls as an OutBuffer: drained to its sink, or
// grown when it has none. The buffer stays as it is when a call that found
// it just emptied (or just given room) made no progress at all: more room
// would not help. Input taken counts as progress unless output_only.
class OutRoom {
public:
    explicit OutRoom(OutBuffer &out, bool output_only = false) : out_(out), output_only_(output_only) {}

    void before_call() { fresh_ = out_.fresh(); }
    char *begin() { return out_.free_begin(); }
    size_t size() const { return out_.free_size(); }
    void added(size_t n)
    {
        out_.used += n;
        added_ = n;
    }
    MoreRoom more(bool moved)
    {
        if (fresh_ && !(output_only_ ? added_ > 0 : moved))
            return MoreRoom::none;
        return out_.make_room() ? MoreRoom::made : MoreRoom::write_failed;
    }

private:
    OutBuffer &out_;
    bool output_only_;
    bool fresh_ = false;
    size_t added_ = 0;
};

// Calls s over the input (or, for in == nullptr, its flushing call) into
// room, and while a call ends in E2BIG, asks the room for more and calls
// again. Every path of icvconv makes its calls here: the block loop, the
// flushing calls, and both steps of a chain. The result of a successful
// call of a counting step is added to *nonid. Room is OutRoom or any type
// with its five members.
template <class Room>
CallEnd drive(Step &s, const char **in, size_t *inleft, Room &room, unsigned long long *nonid)
{
    for (;;) {
        room.before_call();
        char *op = room.begin();
        const size_t avail = room.size();
        size_t ol = avail;
        const size_t inleft_before = in ? *inleft : 0;
        errno = 0;
        const size_t r = s.call(in, inleft, &op, &ol);
        const int err = errno;
        room.added(avail - ol);
        CallEnd end{r, err, avail != ol || (in != nullptr && *inleft != inleft_before), false};
        if (r != FAILED) {
            if (s.counts())
                *nonid += r;
            return end;
        }
        if (err != E2BIG)
            return end;
        switch (room.more(end.moved)) {
        case MoreRoom::made:
            continue;
        case MoreRoom::none:
            return end;
        case MoreRoom::write_failed:
            end.write_failed = true;
            return end;
        }
    }
}

// The flushing call, with the output drained as often as it asks. Returns
// false after reporting a failure (of the module when report is true).
bool flush_descriptor(icvhost::Converter &cv, OutBuffer &out, unsigned long long *nonid, bool report)
{
    ModuleStep step(cv);
    OutRoom room(out);
    const CallEnd end = drive(step, nullptr, nullptr, room, nonid);
    if (end.ok())
        return true;
    if (!end.write_failed && report)
        complain("cannot finish the output: " + errno_text(end.err));
    return false;
}

// How the converting calls over one block of input ended.
struct BufferEnd {
    enum Kind {
        used_up,       // every byte converted
        cut_short,     // the last `left` bytes begin a character cut by the end
        failed,        // a conversion error, described in message
        write_failed,  // the output could not be written (already reported)
    };
    Kind kind = used_up;
    size_t left = 0;
    std::string message;
};

// Calls the module over in[0, len), which starts at stream offset base,
// as often as the output asks for room. The counts of calls that succeed
// are added to *nonid.
BufferEnd convert_buffer(icvhost::Converter &cv, const char *in, size_t len, unsigned long long base,
                         OutBuffer &out, unsigned long long *nonid)
{
    ModuleStep step(cv);
    OutRoom room(out);
    const char *ip = in;
    size_t il = len;
    auto failure = [&](std::string message) { return BufferEnd{BufferEnd::failed, il, std::move(message)}; };
    auto offset = [&] { return std::to_string(base + static_cast<unsigned long long>(ip - in)); };
    while (il > 0) {
        const CallEnd end = drive(step, &ip, &il, room, nonid);
        if (end.ok()) {
            if (il > 0 && !end.moved)
                return failure("the module stopped converting at byte offset " + offset());
            continue;
        }
        if (end.write_failed)
            return BufferEnd{BufferEnd::write_failed, il, {}};
        if (end.err == E2BIG)
            return failure("a character at byte offset " + offset() + " does not fit in the output buffer");
        if (end.err == EINVAL)
            return BufferEnd{BufferEnd::cut_short, il, {}};
        if (end.err == EILSEQ)
            return failure("illegal input sequence at byte offset " + offset());
        return failure("conversion failed at byte offset " + offset() + ": " + errno_text(end.err));
    }
    return {};
}

std::string too_long_tail(unsigned long long offset)
{
    return "incomplete character or shift sequence longer than the input buffer at byte offset " +
           std::to_string(offset);
}

const char INCOMPLETE_AT_END[] = "incomplete character or shift sequence at end of input";

// What the stream loop does with each block, after an error that the loop
// finds, and at the end. The module alone and the chain through the
// platform's iconv are the two kinds.
class BlockConverter {
public:
    // Converts block[0, len), which starts at stream offset base. Returns
    // -1 to go on, with *left the bytes at the end that begin a character
    // cut by the end of the block, else the exit status to end with (the
    // error reported).
    virtual int convert(const char *block, size_t len, unsigned long long base, size_t *left) = 0;
    // After an input error, a tail longer than a block or input that ends
    // inside a character: writes what was converted and brings the output
    // back to its initial state. Returns status.
    virtual int fail_with(int status) = 0;
    // After the last block: the flushing calls and the last write.
    virtual int finish() = 0;

protected:
    ~BlockConverter() = default;
};

// Reads the input a block at a time (after the tail carried from the block
// before) and has work convert each. Returns an exit status; every error
// has been reported by then, and what was converted before it has been
// written.
int convert_blocks(InputStream &in, const Sizes &sz, BlockConverter &work)
{
    // A carried tail of at most one block, then the next block.
    std::vector<char> inbuf(2 * sz.block);
    size_t held = 0;              // bytes at inbuf[0] carried over, not yet converted
    unsigned long long base = 0;  // offset in the input stream of inbuf[0]
    for (;;) {
        if (held > sz.block) {
            complain(too_long_tail(base));
            return work.fail_with(EXIT_CONVERSION);
        }
        const ssize_t n = in.fill(inbuf.data() + held, sz.block);
        progress.note(base + held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0)
            return work.fail_with(EXIT_IO);
        const bool at_end = n == 0;
        held += static_cast<size_t>(n);

        size_t left = 0;
        if (const int status = work.convert(inbuf.data(), held, base, &left); status >= 0)
            return status;
        if (at_end) {
            if (left > 0) {
                complain(INCOMPLETE_AT_END);
                return work.fail_with(EXIT_CONVERSION);
            }
            break;
        }
        std::memmove(inbuf.data(), inbuf.data() + held - left, left);
        base += held - left;
        held = left;
    }
    return work.finish();
}

// The module alone over each block, its output drained after each.
class StreamBlocks final : public BlockConverter {
public:
    StreamBlocks(icvhost::Converter &cv, OutputSink &sink, const Sizes &sz, unsigned long long *nonid)
        : cv_(cv), out_(sink, sz.out_room()), nonid_(nonid)
    {
    }

    int convert(const char *block, size_t len, unsigned long long base, size_t *left) override
    {
        const BufferEnd end = convert_buffer(cv_, block, len, base, out_, nonid_);
        if (end.kind == BufferEnd::failed) {
            complain(end.message);
            return fail_with(EXIT_CONVERSION);
        }
        if (end.kind == BufferEnd::write_failed)
            return EXIT_IO;
        if (out_.used > 0 && !out_.drain())
            return EXIT_IO;
        *left = end.left;
        return -1;
    }

    // Writes what was converted and brings the output back to its initial
    // state.
    int fail_with(int status) override
    {
        if (out_.drain() && flush_descriptor(cv_, out_, nonid_, false))
            out_.drain();
        return status;
    }

    int finish() override
    {
        if (!flush_descriptor(cv_, out_, nonid_, true)) {
            out_.drain();
            return EXIT_CONVERSION;
        }
        return out_.drain() ? EXIT_OK : EXIT_IO;
    }

private:
    icvhost::Converter &cv_;
    OutBuffer out_;
    unsigned long long *nonid_;
};

// Converts the whole input stream to the output through the module alone;
// the contract of convert_blocks.
int convert_stream(icvhost::Converter &cv, InputStream &in, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid)
{
    StreamBlocks work(cv, sink, sz, nonid);
    return convert_blocks(in, sz, work);
}

// ---- Several threads over one regular file --------------------------------
//
// The file is split into chunks that end at line ends. Each chunk but the
// first is converted on a descriptor of its own, brought into the state
// that a line start normally has. The chunks are then taken in order: when
// the true state at the end of the chunk before (that of the descriptor
// that converted it rightly) compares the same as the assumed one, the
// chunk's output stands and its descriptor carries the true state on;
// otherwise the chunk is converted again on the true descriptor. Calls
// break at the same block offsets as with one thread, so counts and error
// messages come out the same too.

// How lines end in the source encoding, and the text that brings a fresh
// descriptor to the state of a line start.
struct LineForm {
    size_t unit = 1;  // 1: the byte 0A; 2: the UCS-2LE unit 0A 00 at an even offset
    std::string primer;
};

// Line starts as text usually has them: how lines end in the pair's
// source and the primer, as the list of pairs gives them.
LineForm line_form_for(const icvreg::pair_info &pair)
{
    LineForm f;
    f.unit = pair.line_unit;
    f.primer.assign(pair.primer);
    return f;
}

bool prime(icvhost::Converter &cv, const LineForm &form)
{
    char scratch[256];
    const char *ip = form.primer.data();
    size_t il = form.primer.size();
    char *op = scratch;
    size_t ol = sizeof scratch;
    return cv.convert(&ip, &il, &op, &ol) != FAILED && il == 0;
}

// One converting call of a chunk, by the index of the one-thread call (the
// block) it is part of.
struct SubCall {
    unsigned long long block;
    unsigned long long nonid;
    bool failed;
};

// The count that --verbose reports, as one thread's calls make it: a call
// that fails loses its count, and one thread's call may be split here by
// chunk ends, so a failing part takes back what the earlier parts added.
struct Tally {
    unsigned long long total = 0;
    unsigned long long group = ~0ull;
    unsigned long long group_sum = 0;
    void add(const SubCall &c)
    {
        if (c.block != group) {
            group = c.block;
            group_sum = 0;
        }
        if (c.failed) {
            total -= group_sum;
            group_sum = 0;
        }
        total += c.nonid;
        group_sum += c.nonid;
    }
};

// A regular file mapped whole, read-only. Pages already converted are
// given back as the conversion goes on, so that the resident size stays
// flat; read again, they would come back from the page cache.
class MappedFile {
public:
    // Maps fd; false when the file is empty or cannot be mapped.
    bool map(int fd)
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
        if (watch_fd_ < 0) {
            munmap(p, static_cast<size_t>(st.st_size));
            return false;
        }
        data_ = static_cast<const char *>(p);
        size_ = static_cast<size_t>(st.st_size);
        madvise(p, size_, MADV_SEQUENTIAL);
        return true;
    }
    ~MappedFile()
    {
        if (data_)
            munmap(const_cast<char *>(data_), size_);
        if (watch_fd_ >= 0)
            ::close(watch_fd_);
    }
    MappedFile() = default;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;

    // Whether the file is now shorter than when it was mapped (or can no
    // longer be asked), so that what was read from the mapping since the
    // last check may not be what the file held.
    bool shrank() const
    {
        struct stat st;
        return fstat(watch_fd_, &st) != 0 || static_cast<unsigned long long>(st.st_size) < size_;
    }

    const char *data() const { return data_; }
    size_t size() const { return size_; }

    // Gives back the whole pages before offset, step bytes at a time at
    // least: with other threads running, each time costs them a flush of
    // their address translations.
    void release_before(size_t offset, size_t step)
    {
        const size_t page = 4096;
        const size_t upto = offset / page * page;
        if (upto < released_ + step)
            return;
        madvise(const_cast<char *>(data_) + released_, upto - released_, MADV_DONTNEED);
        released_ = upto;
    }

private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    size_t released_ = 0;
    int watch_fd_ = -1;
};

// What converting a stretch of the input gave, not yet written (or, for a
// result that drains as it goes, what the last calls wrote).
struct SpanResult {
    OutBuffer out;
    std::vector<SubCall> calls;  // unless tally takes them as they come
    Tally *tally = nullptr;
    int status = EXIT_OK;        // else the status to end with, after message
    bool write_failed = false;   // the output failed, already reported
    std::string message;
    size_t error_at = 0;         // output that one thread writes before the message
    size_t tail = 0;             // input at the end that is not converted yet

    // Empty again, keeping the memory of the output buffer.
    void clear()
    {
        out.clear();
        calls.clear();
        status = EXIT_OK;
        write_failed = false;
        message.clear();
        error_at = 0;
        tail = 0;
    }
};

// Converts data[0, len), at stream offset start, with its first `fed`
// bytes already fed to the descriptor in the call before (a carried tail),
// in calls that end at the block offsets that one thread's calls end at.
// With a mapping given, the pages converted are given back as it goes.
void convert_span(icvhost::Converter &cv, const char *data, size_t len, unsigned long long start, size_t fed,
                  bool last, const Sizes &sz, SpanResult &res, MappedFile *mapping = nullptr)
{
    res.out.set_room(sz.out_room());
    auto fail = [&](std::string message, size_t error_at) {
        res.status = EXIT_CONVERSION;
        res.message = std::move(message);
        res.error_at = error_at;
    };
    auto room = [&] {
        if (res.out.make_room())
            return true;
        res.status = EXIT_IO;
        res.write_failed = true;
        return false;
    };
    size_t c = 0;  // converted
    size_t f = fed;
    for (;;) {
        if (f - c > sz.block) {
            fail(too_long_tail(start + c), res.out.used);
            return;
        }
        if (f == len) {
            if (!last) {
                res.tail = f - c;
                return;
            }
            if (c < len) {
                // As one thread's last call over the cut tail.
                unsigned long long lost = 0;
                if (!room())
                    return;
                const size_t mark = res.out.used;
                const BufferEnd e = convert_buffer(cv, data + c, len - c, start + c, res.out, &lost);
                if (e.kind == BufferEnd::write_failed) {
                    res.status = EXIT_IO;
                    res.write_failed = true;
                } else if (e.kind == BufferEnd::failed) {
                    fail(e.message, mark);
                } else if (e.left > 0) {
                    fail(INCOMPLETE_AT_END, res.out.used);
                }
            }
            return;
        }
        const unsigned long long block_end = ((start + f) / sz.block + 1) * sz.block;
        const size_t nf = static_cast<size_t>(std::min<unsigned long long>(len, block_end - start));
        if (!room())
            return;
        const size_t mark = res.out.used;
        unsigned long long count = 0;
        const BufferEnd e = convert_buffer(cv, data + c, nf - c, start + c, res.out, &count);
        const SubCall call{(start + nf + sz.block - 1) / sz.block - 1, count, e.kind != BufferEnd::used_up};
        if (res.tally)
            res.tally->add(call);
        else
            res.calls.push_back(call);
        if (e.kind == BufferEnd::write_failed) {
            res.status = EXIT_IO;
            res.write_failed = true;
            return;
        }
        if (e.kind == BufferEnd::failed) {
            fail(e.message, mark);
            return;
        }
        c = nf - e.left;
        f = nf;
        if (mapping) {
            mapping->release_before(static_cast<size_t>(start + c), 1024 * 1024);
            progress.note(start + c);
        }
    }
}

// Writes what a span converted. After an error, the message comes where
// one thread gives it, and the output is brought back to its initial
// state on the descriptor that met the error. Returns -1 to go on, else
// the exit status.
int write_span(const SpanResult &res, OutputSink &sink, icvhost::Converter &cv, unsigned long long *flushed)
{
    if (res.write_failed)
        return EXIT_IO;
    if (res.status == EXIT_OK)
        return sink.write_all(res.out.data(), res.out.used) ? -1 : EXIT_IO;
    if (!sink.write_all(res.out.data(), res.error_at))
        return EXIT_IO;
    complain(res.message);
    if (!sink.write_all(res.out.data() + res.error_at, res.out.used - res.error_at))
        return EXIT_IO;
    OutBuffer out(sink, 4096);
    if (flush_descriptor(cv, out, flushed, false))
        out.drain();
    return res.status;
}

// The end of the output, after all input went through: the flushing call.
int finish_output(icvhost::Converter &cv, OutputSink &sink, unsigned long long *flushed)
{
    OutBuffer out(sink, 4096);
    if (!flush_descriptor(cv, out, flushed, true)) {
        out.drain();
        return EXIT_CONVERSION;
    }
    return out.drain() ? EXIT_OK : EXIT_IO;
}

// A file that shrinks under the mapping, or whose pages cannot be read,
// ends the process through SIGBUS: it ends as an input error, with what
// was written so far.
char sigbus_message[512];

extern "C" void on_sigbus(int)
{
    if (progress.shown) {
        const ssize_t erased = ::write(STDERR_FILENO, Progress::ERASE, sizeof Progress::ERASE - 1);
        (void)erased;
    }
    const ssize_t ignored = ::write(STDERR_FILENO, sigbus_message, std::strlen(sigbus_message));
    (void)ignored;
    _exit(EXIT_IO);
}

void report_sigbus_as_read_error(const std::string &name)
{
    std::snprintf(sigbus_message, sizeof sigbus_message, "%s: cannot read %s: the file shrank or could not be read\n",
                  PROG, name.c_str());
    struct sigaction sa = {};
    sa.sa_handler = on_sigbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

// One regular file on one thread, straight from its mapping: the same
// calls, output and messages as convert_stream, without copying the input.
int convert_mapped(icvhost::Converter &cv, MappedFile &file, OutputSink &sink, const Sizes &sz,
                   unsigned long long *nonid)
{
    Tally tally;
    SpanResult res;
    res.out.set_sink(sink);
    res.tally = &tally;
    convert_span(cv, file.data(), file.size(), 0, 0, true, sz, res, &file);
    unsigned long long flushed = 0;
    int status = write_span(res, sink, cv, &flushed);
    if (status < 0)
        status = finish_output(cv, sink, &flushed);
    *nonid = tally.total + flushed;
    return status;
}

struct Chunk {
    size_t index = 0;
    unsigned long long start = 0;  // stream offset of data[0]
    const char *data = nullptr;    // in the mapping
    size_t len = 0;
    bool last = false;
    std::unique_ptr<icvhost::Converter> cv;  // the chunk's own descriptor (not for the first)
    bool usable = false;                     // converted from the assumed state
    std::string fatal;                       // a failure of the thread itself
    SpanResult result;
    bool done = false;                       // guarded by the pool's mutex

    // Ready for the next chunk, keeping its output buffer: fresh memory
    // would cost a page fault every 4 KiB of every chunk.
    void recycle()
    {
        len = 0;
        last = false;
        cv.reset();
        usable = false;
        fatal.clear();
        result.clear();
        done = false;
    }
};

// Splits a mapped file into chunks that end at line ends. In both source
// encodings a line end always ends a read (0A is never the first byte of
// a longer sequence), so a chunk's last call leaves no tail and, like one
// thread's call there, keeps its count; only a cut at a block offset may
// leave one, as one thread's call there does too.
class ChunkSplitter {
public:
    ChunkSplitter(const MappedFile &file, const Sizes &sz, size_t unit) : file_(file), sz_(sz), unit_(unit) {}

    // The next chunk, or false at the end of the input: the first line
    // end that makes it at least sz.chunk long; with no line end in the
    // next 2 * sz.chunk bytes, the next block offset after them, where one
    // thread's call ends too.
    bool next(Chunk &ch)
    {
        const size_t size = file_.size();
        if (pos_ == size)
            return false;
        const unsigned long long cut = (pos_ + 2ull * sz_.chunk + sz_.block - 1) / sz_.block * sz_.block;
        size_t end = static_cast<size_t>(std::min<unsigned long long>(size, cut));
        const size_t from = pos_ + (sz_.chunk > unit_ ? sz_.chunk - unit_ : 0);
        if (from < end) {
            const size_t line_end = find_line_end(from, end);
            if (line_end != 0)
                end = line_end;
        }
        ch.start = pos_;
        ch.data = file_.data() + pos_;
        ch.len = end - pos_;
        ch.last = end == size;
        pos_ = end;
        return true;
    }

private:
    // The offset just after the first line end that begins in [from, to),
    // or 0 for none.
    size_t find_line_end(size_t from, size_t to) const
    {
        const char *d = file_.data();
        for (size_t i = from; i < to;) {
            const void *hit = std::memchr(d + i, '\n', to - i);
            if (hit == nullptr)
                return 0;
            i = static_cast<size_t>(static_cast<const char *>(hit) - d);
            if (unit_ == 1)
                return i + 1;
            if (i % 2 == 0 && i + 1 < file_.size() && d[i + 1] == '\0')
                return i + 2;
            ++i;
        }
        return 0;
    }

    const MappedFile &file_;
    const Sizes &sz_;
    size_t unit_;
    size_t pos_ = 0;
};

// Threads that convert chunks, first come first served.
class WorkerPool {
public:
    WorkerPool(unsigned n, std::function<void(Chunk &)> work) : work_(std::move(work))
    {
        try {
            for (unsigned k = 0; k < n; ++k)
                threads_.emplace_back([this] { serve(); });
        } catch (...) {
            stop();  // no destructor runs for a pool that failed to start
            throw;
        }
    }
    ~WorkerPool() { stop(); }
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void submit(Chunk *ch)
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            queue_.push_back(ch);
        }
        more_.notify_one();
    }
    void wait(Chunk &ch)
    {
        std::unique_lock<std::mutex> lock(mu_);
        finished_.wait(lock, [&] { return ch.done; });
    }

private:
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        more_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

    void serve()
    {
        for (;;) {
            Chunk *ch = nullptr;
            {
                std::unique_lock<std::mutex> lock(mu_);
                more_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_)
                    return;  // what is left is not wanted any more
                ch = queue_.front();
                queue_.pop_front();
            }
            work_(*ch);
            {
                std::lock_guard<std::mutex> lock(mu_);
                ch->done = true;
            }
            finished_.notify_all();
        }
    }

    std::function<void(Chunk &)> work_;
    std::mutex mu_;
    std::condition_variable more_;
    std::condition_variable finished_;
    std::deque<Chunk *> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct ParallelJob {
    const icvhost::Module &module;
    int flags;
    const LineForm &form;
    const Sizes &sz;
    icvhost::Converter &first;  // the descriptor that converts from the start
};

void convert_chunk(Chunk &ch, const ParallelJob &job)
{
    try {
        icvhost::Converter *cv = &job.first;
        if (ch.index > 0) {
            ch.cv = std::make_unique<icvhost::Converter>(job.module, job.flags);
            if (!ch.cv->ok() || !prime(*ch.cv, job.form))
                return;
            cv = ch.cv.get();
        }
        convert_span(*cv, ch.data, ch.len, ch.start, 0, ch.last, job.sz, ch.result);
        ch.usable = true;
    } catch (const std::exception &e) {
        ch.fatal = std::string("fatal error: ") + e.what();
    } catch (...) {
        ch.fatal = "fatal error";
    }
}

// Converts one mapped regular file on `jobs` threads; the same contract as
// convert_stream. reference is a descriptor primed as every chunk's own.
int convert_parallel(const ParallelJob &job, const icvhost::Converter &reference, MappedFile &file, unsigned jobs,
                     OutputSink &sink, unsigned long long *nonid)
{
    const Sizes &sz = job.sz;
    ChunkSplitter splitter(file, sz, job.form.unit);
    std::deque<std::unique_ptr<Chunk>> in_flight;  // outlive the pool, which joins first
    std::vector<std::unique_ptr<Chunk>> spare;
    WorkerPool pool(jobs, [&job](Chunk &ch) { convert_chunk(ch, job); });

    icvhost::Converter *truth = &job.first;  // holds the true state at the end of what is written
    std::unique_ptr<icvhost::Converter> truth_owned;
    size_t carried = 0;                      // input the chunk before left unconverted
    Tally tally;
    unsigned long long flushed = 0;
    auto finish = [&](int status) {
        *nonid = tally.total + flushed;
        return status;
    };

    // For the tests: how many chunks were split off, and how many of them
    // were converted again, written at the end to the file this variable
    // names.
    struct Trace {
        size_t chunks = 0;
        size_t again = 0;
        ~Trace()
        {
            if (const char *path = std::getenv("ICVCONV_TRACE_CHUNKS")) {
                if (std::FILE *f = std::fopen(path, "w")) {
                    std::fprintf(f, "chunks %zu again %zu\n", chunks, again);
                    std::fclose(f);
                }
            }
        }
    } trace;

    const size_t window = 2 * static_cast<size_t>(jobs);
    size_t next_index = 0;
    SpanResult again;  // a chunk converted again
    bool splitting = true;
    for (;;) {
        while (splitting && in_flight.size() < window) {
            std::unique_ptr<Chunk> ch;
            if (spare.empty()) {
                ch = std::make_unique<Chunk>();
            } else {
                ch = std::move(spare.back());
                spare.pop_back();
            }
            ch->index = next_index;
            if (!splitter.next(*ch)) {
                splitting = false;
                break;
            }
            ++next_index;
            ++trace.chunks;
            splitting = !ch->last;
            pool.submit(ch.get());
            in_flight.push_back(std::move(ch));
        }
        if (in_flight.empty())
            break;
        Chunk &ch = *in_flight.front();
        pool.wait(ch);
        if (ch.index == 0 && !ch.fatal.empty()) {
            complain(ch.fatal);
            return finish(EXIT_IO);
        }

        const SpanResult *res = &ch.result;
        const bool stands = ch.index == 0 || (ch.usable && carried == 0 &&
                                              icvhost::same_conversion_state(truth->state(), reference.state()));
        if (stands) {
            if (ch.index > 0) {
                truth_owned = std::move(ch.cv);
                truth = truth_owned.get();
            }
        } else {
            // Again, continuing the true descriptor, with the carried tail.
            ++trace.again;
            again.clear();
            convert_span(*truth, ch.data - carried, ch.len + carried, ch.start - carried, carried, ch.last, sz,
                         again);
            res = &again;
        }
        carried = res->tail;

        for (const SubCall &c : res->calls)
            tally.add(c);
        if (const int status = write_span(*res, sink, *truth, &flushed); status >= 0)
            return finish(status);
        file.release_before(static_cast<size_t>(ch.start + ch.len - carried), 8 * 1024 * 1024);
        progress.note(ch.start + ch.len);
        ch.recycle();
        spare.push_back(std::move(in_flight.front()));
        in_flight.pop_front();
    }
    return finish(finish_output(*truth, sink, &flushed));
}

// ---- Other encodings, through the platform's iconv(3) ----------------------
//
// Our modules convert between ISO-2022-KR and UCS-2LE; any other encoding
// is reached through the platform's iconv(3), with UCS-2LE in between:
// ISO-2022-KR -> module -> UCS-2LE -> iconv(3) -> TO, or FROM -> iconv(3)
// -> UCS-2LE -> module -> ISO-2022-KR. The input goes a block at a time
// through the first step, and what that gives (the middle text) goes whole
// through the second before the next block is read.
//
// An error in the first step comes with its input offset. For one in the
// second, at an offset of the middle text, a second descriptor of the first
// step, which has converted exactly the blocks before, converts the block
// again with its output cut at that offset: its input pointer then stands
// at the character the middle text there came from. Both descriptors see
// the same input, so they make the same middle text.

// The encoding between the two steps.
constexpr const char MIDDLE[] = "UCS-2LE";

class PlatformStep final : public Step {
public:
    PlatformStep(const std::string &to, const std::string &from) : cd_(iconv_open(to.c_str(), from.c_str()))
    {
        open_errno_ = ok() ? 0 : errno;
    }
    ~PlatformStep() override
    {
        if (ok())
            iconv_close(cd_);
    }
    PlatformStep(const PlatformStep &) = delete;
    PlatformStep &operator=(const PlatformStep &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    int open_errno() const { return open_errno_; }
    size_t call(const char **in, size_t *inleft, char **out, size_t *outleft) override
    {
        if (in == nullptr)
            return iconv(cd_, nullptr, nullptr, out, outleft);
        return iconv(cd_, const_cast<char **>(in), inleft, out, outleft);
    }
    // Back to the initial state, writing nothing.
    void restart() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
    int open_errno_ = 0;
};

// Middle text of one block: grows as the first step asks, so that a block
// goes through in calls that end only at errors.
struct Middle {
    std::vector<char> data;
    size_t used = 0;
    void append(const char *p, size_t n)
    {
        if (data.size() - used < n)
            data.resize(std::max(data.size() * 2, used + n));
        std::memcpy(data.data() + used, p, n);
        used += n;
    }
    void append(const std::string &s) { append(s.data(), s.size()); }
};

// The middle text as the room of driven calls: at least 4 KiB free before
// each call; a call that stops for room without any progress gets twice
// the room, up to a bound, rather than growing without end.
class MiddleRoom {
public:
    explicit MiddleRoom(Middle &mid) : mid_(mid) {}

    void before_call()
    {
        if (mid_.data.size() - mid_.used < 4096)
            mid_.data.resize(std::max<size_t>(mid_.data.size() * 2, mid_.used + 64 * 1024));
    }
    char *begin() { return mid_.data.data() + mid_.used; }
    size_t size() const { return mid_.data.size() - mid_.used; }
    void added(size_t n) { mid_.used += n; }
    MoreRoom more(bool moved)
    {
        if (!moved) {
            // Room for more than one character and still none: give up.
            if (size() > 64 * 1024 * 1024)
                return MoreRoom::none;
            mid_.data.resize(mid_.data.size() * 2);
        }
        return MoreRoom::made;
    }

private:
    Middle &mid_;
};

// Calls s over the input (or flushes it, for in == nullptr) into mid, with
// room made as the step asks. Returns the last call's result, errno kept.
size_t call_into(Step &s, const char **in, size_t *inleft, Middle &mid, unsigned long long *nonid)
{
    MiddleRoom room(mid);
    const CallEnd end = drive(s, in, inleft, room, nonid);
    errno = end.err;
    return end.result;
}

// What the first step made of a stretch of the block: input [in_begin,
// in_end) converted into middle text [mid_begin, mid_end), or skipped by a
// policy, with middle text of ours in its place.
struct Segment {
    size_t in_begin, in_end;
    size_t mid_begin, mid_end;
    bool converted;
};

// The first step's second descriptor, one block behind the first.
class Lagging {
public:
    explicit Lagging(Step &s) : s_(s), scratch_(64 * 1024) {}

    void start(const char *block, const std::vector<Segment> &segs)
    {
        block_ = block;
        segs_ = &segs;
        si_ = 0;
        in_ = 0;
        mid_ = 0;
    }

    // The block offset of the input that the middle text at offset k came
    // from: of the character itself, after the shift sequences before it.
    size_t at(size_t k)
    {
        const std::vector<Segment> &segs = *segs_;
        while (si_ < segs.size()) {
            const Segment &g = segs[si_];
            if (mid_ < g.mid_begin || in_ < g.in_begin) {
                mid_ = g.mid_begin;
                in_ = g.in_begin;
            }
            if (!g.converted) {
                if (k < g.mid_end)
                    return g.in_begin;
                next(g);
                continue;
            }
            if (k >= g.mid_end) {
                convert(g, SIZE_MAX);
                next(g);
                continue;
            }
            convert(g, k - mid_);
            // A call without room takes the shift sequences that come
            // before the next character, as our modules' errors do (our
            // modules take them already when output stops before it).
            convert(g, 0);
            return in_;
        }
        return in_;
    }

    // Converts what is left of the block.
    void finish() { at(SIZE_MAX); }


private:
    void next(const Segment &g)
    {
        in_ = g.in_end;
        mid_ = g.mid_end;
        ++si_;
    }

    // Converts the segment's input on from in_, with at most want bytes of
    // output (SIZE_MAX: all of it). With want 0, one call without room.
    void convert(const Segment &g, size_t want)
    {
        for (;;) {
            const char *ip = block_ + in_;
            size_t il = g.in_end - in_;
            if (il == 0)
                return;
            const size_t room = std::min(want, scratch_.size());
            char *op = scratch_.data();
            size_t ol = room;
            errno = 0;
            const size_t r = s_.call(&ip, &il, &op, &ol);
            const int err = errno;
            const size_t made = room - ol;
            const bool moved = made > 0 || ip != block_ + in_;
            in_ = static_cast<size_t>(ip - block_);
            mid_ += made;
            if (want != SIZE_MAX)
                want -= made;
            // Done, as far as asked, or at a character whose middle text
            // reaches past the point asked for.
            if (r != FAILED || err != E2BIG || want == 0 || !moved)
                return;
        }
    }

    Step &s_;
    std::vector<char> scratch_;
    const char *block_ = nullptr;
    const std::vector<Segment> *segs_ = nullptr;
    size_t si_ = 0;
    size_t in_ = 0;
    size_t mid_ = 0;
};

// What happens at the platform's side to input it finds illegal and to
// characters that the encoding on the other side lacks, from the flags.
enum class FarPolicy { stop, drop, replace, hex };

FarPolicy far_policy(int flags, bool illegal)
{
    if (flags & (illegal ? ILLEGAL_DROP : NONID_DROP))
        return FarPolicy::drop;
    if (flags & BAD_TO_REPLACEMENT)
        return FarPolicy::replace;
    if (flags & (illegal ? ILLEGAL_TO_HEX : NONID_TO_HEX))
        return FarPolicy::hex;
    return FarPolicy::stop;
}

// Hex text for bytes, as ASCII: IL--XX (illegal) or NI--XX per byte.
std::string hex_text(const char *p, size_t n, bool illegal)
{
    std::string s;
    char item[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(item, sizeof item, "%s--%02X", illegal ? "IL" : "NI", static_cast<unsigned char>(p[i]));
        s += item;
    }
    return s;
}

std::string as_ucs2le(const std::string &ascii)
{
    std::string s;
    for (char ch : ascii) {
        s.push_back(ch);
        s.push_back('\0');
    }
    return s;
}

struct Chain {
    Step &first;
    Step &second;
    Lagging lagging;            // over a second descriptor like first's
    bool first_is_platform;     // else the second is
    PlatformStep *probe;        // FROM to UCS-4LE, when the first step is the platform's
    int flags;
    std::string from, to;       // the names given, for messages
};

// How one step's calls over the block ended.
struct StepEnd {
    bool failed = false;
    size_t left = 0;            // input at the end not converted (a cut character)
    std::string message;
};

// The first step over block[0, len) at stream offset base: middle text
// into mid, the stretches into segs.
StepEnd first_step(Chain &c, const char *block, size_t len, unsigned long long base, Middle &mid,
                   std::vector<Segment> &segs, unsigned long long *nonid)
{
    StepEnd end;
    size_t pos = 0;
    while (pos < len) {
        const char *ip = block + pos;
        size_t il = len - pos;
        const size_t mid_before = mid.used;
        const size_t r = call_into(c.first, &ip, &il, mid, nonid);
        const int err = errno;
        const size_t stop = static_cast<size_t>(ip - block);
        if (stop > pos || mid.used > mid_before)
            segs.push_back({pos, stop, mid_before, mid.used, true});
        pos = stop;
        if (r != FAILED)
            continue;
        const std::string offset = std::to_string(base + pos);
        if (err == EINVAL) {
            end.left = len - pos;
            return end;
        }
        end.failed = true;
        if (err != EILSEQ) {
            end.message = "conversion failed at byte offset " + offset + ": " + errno_text(err);
            return end;
        }
        if (!c.first_is_platform) {
            end.message = "illegal input sequence at byte offset " + offset;
            return end;
        }
        // The platform refused it: an illegal sequence, or a character
        // with no UCS-2 form. A descriptor into UCS-4 tells which, and how
        // long the character is (from an initial state, which is the state
        // that matters for all but stateful encodings).
        size_t skip = 1;
        bool illegal = true;
        if (c.probe) {
            c.probe->restart();
            const char *pp = block + pos;
            size_t pl = len - pos;
            char u4[4];
            char *op = u4;
            size_t ol = sizeof u4;
            const size_t pr = c.probe->call(&pp, &pl, &op, &ol);
            if ((pr != FAILED || errno == E2BIG) && ol == 0) {
                illegal = false;
                skip = static_cast<size_t>(pp - (block + pos));
            }
        }
        const FarPolicy policy = far_policy(c.flags, illegal);
        if (policy == FarPolicy::stop) {
            end.message = illegal ? "illegal input sequence at byte offset " + offset
                                  : "cannot convert the character at byte offset " + offset +
                                        " to UCS-2LE, through which " + c.to + " is reached";
            return end;
        }
        end.failed = false;
        const size_t mid_begin = mid.used;
        if (policy == FarPolicy::replace)
            mid.append("?\0", 2);
        else if (policy == FarPolicy::hex)
            mid.append(as_ucs2le(hex_text(block + pos, skip, illegal)));
        segs.push_back({pos, pos + skip, mid_begin, mid.used, false});
        pos += skip;
    }
    return end;
}

// Writes bytes through the second step, draining out as it fills.
// Returns false with errno set when the step fails (E2BIG only when the
// step writes nothing into an empty buffer).
bool second_call(Step &s, const char **ip, size_t *il, OutBuffer &out, unsigned long long *nonid, bool *write_failed)
{
    OutRoom room(out, true);
    const CallEnd end = drive(s, ip, il, room, nonid);
    if (end.ok())
        return true;
    if (end.write_failed) {
        *write_failed = true;
        errno = EIO;
        return false;
    }
    errno = end.err;
    return false;
}

// The second step over the block's middle text.
StepEnd second_step(Chain &c, const Middle &mid, unsigned long long base, OutBuffer &out, unsigned long long *nonid,
                    bool *write_failed)
{
    StepEnd end;
    const char *start = mid.data.data();
    const char *ip = start;
    size_t il = mid.used;
    while (il > 0) {
        if (second_call(c.second, &ip, &il, out, nonid, write_failed))
            continue;
        const int err = errno;
        if (*write_failed) {
            end.failed = true;
            return end;
        }
        const size_t k = static_cast<size_t>(ip - start);
        const size_t at = c.lagging.at(k);
        const std::string offset = std::to_string(base + at);
        end.failed = true;
        if (err == EINVAL) {
            end.message = "conversion failed at byte offset " + offset + ": a character cut in the middle text";
            return end;
        }
        if (err != EILSEQ) {
            end.message = "conversion failed at byte offset " + offset + ": " + errno_text(err);
            return end;
        }
        if (!c.first_is_platform) {
            // From valid UCS-2LE, iconv(3) refuses only a character that the
            // target encoding lacks.
            const FarPolicy policy = far_policy(c.flags, false);
            if (policy == FarPolicy::stop || il < 2) {
                end.message = "cannot convert the character at byte offset " + offset + " to " + c.to;
                return end;
            }
            std::string text;
            if (policy == FarPolicy::replace) {
                text.assign("?\0", 2);
            } else if (policy == FarPolicy::hex) {
                // The character's UCS-2LE bytes, as our module into
                // ISO-2022-KR names a character that it lacks.
                text = as_ucs2le(hex_text(ip, 2, false));
            }
            const char *tp = text.data();
            size_t tl = text.size();
            if (tl > 0 && !second_call(c.second, &tp, &tl, out, nonid, write_failed)) {
                if (!*write_failed)
                    end.message = "cannot convert the character at byte offset " + offset + " to " + c.to;
                return end;
            }
            end.failed = false;
            ip += 2;
            il -= 2;
            continue;
        }
        end.message = "illegal input sequence at byte offset " + offset;
        return end;
    }
    return end;
}

// After an error or at the end: the first step's flushing output through
// the second (when with_first), then the second's flushing call, which
// returns the output to its initial shift state.
bool flush_chain(Chain &c, bool with_first, OutBuffer &out, unsigned long long *nonid, bool report, bool *write_failed)
{
    if (with_first) {
        Middle mid;
        if (call_into(c.first, nullptr, nullptr, mid, nonid) == FAILED) {
            if (report)
                complain("cannot finish the output: " + errno_text(errno));
            return false;
        }
        const char *ip = mid.data.data();
        size_t il = mid.used;
        while (il > 0) {
            if (!second_call(c.second, &ip, &il, out, nonid, write_failed)) {
                if (report && !*write_failed)
                    complain("cannot finish the output: " + errno_text(errno));
                return false;
            }
        }
    }
    OutRoom room(out, true);
    const CallEnd end = drive(c.second, nullptr, nullptr, room, nonid);
    if (end.ok())
        return true;
    if (end.write_failed) {
        *write_failed = true;
        return false;
    }
    if (report)
        complain("cannot finish the output: " + errno_text(end.err));
    return false;
}

// Both steps over each block, the output drained after each.
class ChainBlocks final : public BlockConverter {
public:
    ChainBlocks(Chain &c, OutputSink &sink, const Sizes &sz, unsigned long long *nonid)
        : c_(c), out_(sink, sz.out_room()), nonid_(nonid)
    {
    }

    int convert(const char *block, size_t len, unsigned long long base, size_t *left) override
    {
        mid_.used = 0;
        segs_.clear();
        const StepEnd first = first_step(c_, block, len, base, mid_, segs_, nonid_);
        c_.lagging.start(block, segs_);
        const StepEnd second = second_step(c_, mid_, base, out_, nonid_, &write_failed_);
        if (write_failed_)
            return EXIT_IO;
        if (second.failed) {
            if (!out_.drain())
                return EXIT_IO;
            complain(second.message);
            return fail(EXIT_CONVERSION, false);
        }
        if (out_.used > 0 && !out_.drain())
            return EXIT_IO;
        if (first.failed) {
            complain(first.message);
            return fail(EXIT_CONVERSION, true);
        }
        c_.lagging.finish();
        *left = first.left;
        return -1;
    }

    int fail_with(int status) override { return fail(status, true); }

    int finish() override
    {
        if (!flush_chain(c_, true, out_, nonid_, true, &write_failed_)) {
            if (!write_failed_)
                out_.drain();
            return write_failed_ ? EXIT_IO : EXIT_CONVERSION;
        }
        return out_.drain() ? EXIT_OK : EXIT_IO;
    }

private:
    // After an error: write what was converted and return the output to
    // its initial state; with_first as for flush_chain.
    int fail(int status, bool with_first)
    {
        if (!write_failed_ && out_.drain() && flush_chain(c_, with_first, out_, nonid_, false, &write_failed_))
            out_.drain();
        return status;
    }

    Chain &c_;
    OutBuffer out_;
    Middle mid_;
    std::vector<Segment> segs_;
    bool write_failed_ = false;
    unsigned long long *nonid_;
};

// Converts the whole input through the chain; the same contract as
// convert_stream.
int convert_chain(Chain &c, InputStream &in, OutputSink &sink, const Sizes &sz, unsigned long long *nonid)
{
    ChainBlocks work(c, sink, sz, nonid);
    return convert_blocks(in, sz, work);
}

std::string program_dir()
{
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Parses a flag value: decimal, or hexadecimal after 0x.
bool parse_flags(const char *text, int *value)
{
    int base = 10;
    const char *digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    if (*digits == '\0' || *digits == '-' || *digits == '+' || std::isspace(static_cast<unsigned char>(*digits)))
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(digits, &end, base);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long>(INT_MAX))
        return false;
    *value = static_cast<int>(v);
    return true;
}

void print_version()
{
    std::printf("%s %s\n", PROG, VERSION_TEXT);
}

// Names tried for -l: common ones, each shown only when the platform's
// iconv(3) converts it both ways here.
constexpr const char *LIST_EXAMPLES[] = {"UTF-8", "UTF-16", "UTF-16LE", "UTF-16BE", "UTF-32", "UTF-7",
                                         "EUC-KR", "CP949", "JOHAB", "ISO-8859-1", "ASCII"};

void print_list()
{
    std::string examples;
    for (const char *name : LIST_EXAMPLES) {
        const PlatformStep to(name, MIDDLE), from(MIDDLE, name);
        if (to.ok() && from.ok())
            examples += std::string(examples.empty() ? "" : " ") + name;
    }
    std::printf("Direct, one module:\n");
    for (const icvreg::pair_info &p : icvreg::pairs())
        std::printf("  %s to %s (%s)\n", p.from->name, p.to->name, p.module_file);
    // Two of ours that no module joins go through both, UCS-2LE between.
    const icvreg::encoding_info *middle = icvreg::find_encoding(MIDDLE);
    std::string both;
    for (const icvreg::encoding_info &e : icvreg::encodings()) {
        if (&e == middle || icvreg::find_pair(&e, &e) != nullptr || icvreg::find_pair(&e, middle) == nullptr ||
            icvreg::find_pair(middle, &e) == nullptr)
            continue;
        both += std::string("  ") + e.name + " to " + e.name + "\n";
    }
    if (!both.empty())
        std::printf("Through both modules, with UCS-2LE in between:\n%s", both.c_str());
    std::printf("Names of ours (any case, '-' and '_' optional):\n");
    for (const icvreg::encoding_info &e : icvreg::encodings()) {
        std::string aliases;
        for (const char *a : e.aliases)
            aliases += std::string(aliases.empty() ? "" : ", ") + a;
        std::printf("  %s%s%s\n", e.name, aliases.empty() ? "" : ": also ", aliases.c_str());
    }
    std::printf("Through the platform's iconv(3), with UCS-2LE in between:\n"
                "  ISO-2022-KR to any encoding that it writes\n"
                "  any encoding that it reads to ISO-2022-KR\n"
                "Among them, available here: %s\n"
                "'iconv -l' lists every name that the platform's iconv knows.\n",
                examples.empty() ? "(none of the common ones)" : examples.c_str());
}

enum LongOnly {
    OPT_REPLACE = 256,
    OPT_HEX,
    OPT_FROM_HEX,
    OPT_TRANSLIT,
    OPT_FLAGS,
    OPT_VERBOSE,
    OPT_PROGRESS,
};

int usage_error(const std::string &message)
{
    complain(message);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROG);
    return EXIT_USAGE;
}

// Returns -1 when the options are good, else the exit status to end with.
int parse_options(int argc, char **argv, Options *opt)
{
    static const option longopts[] = {
        {"from", required_argument, nullptr, 'f'},
        {"to", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"module-dir", required_argument, nullptr, 'm'},
        {"replace", no_argument, nullptr, OPT_REPLACE},
        {"hex", no_argument, nullptr, OPT_HEX},
        {"from-hex", no_argument, nullptr, OPT_FROM_HEX},
        {"translit", no_argument, nullptr, OPT_TRANSLIT},
        {"flags", required_argument, nullptr, OPT_FLAGS},
        {"verbose", no_argument, nullptr, OPT_VERBOSE},
        {"progress", no_argument, nullptr, OPT_PROGRESS},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"list", no_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // our own messages, with our own exit status
    for (;;) {
        const int c = getopt_long(argc, argv, ":f:t:o:m:j:chlV", longopts, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': opt->from = optarg; break;
        case 't': opt->to = optarg; break;
        case 'o': opt->output = std::strcmp(optarg, "-") == 0 ? std::string() : std::string(optarg); break;
        case 'm': opt->module_dir = optarg; break;
        case 'c': opt->flags |= ILLEGAL_DROP | NONID_DROP; break;
        case OPT_REPLACE: opt->flags |= BAD_TO_REPLACEMENT; break;
        case OPT_HEX: opt->flags |= ILLEGAL_TO_HEX | NONID_TO_HEX; break;
        case OPT_FROM_HEX: opt->flags |= ILLEGAL_FROM_HEX | NONID_FROM_HEX; break;
        case OPT_TRANSLIT: opt->flags |= NONID_TRANSLIT; break;
        case OPT_VERBOSE: opt->verbose = true; break;
        case OPT_PROGRESS: opt->progress = true; break;
        case 'j': {
            char *end = nullptr;
            errno = 0;
            const unsigned long v = std::isdigit(static_cast<unsigned char>(optarg[0])) ? std::strtoul(optarg, &end, 10) : 0;
            if (errno != 0 || end == nullptr || *end != '\0' || v < 1 || v > MAX_JOBS)
                return usage_error(std::string("invalid job count '") + optarg + "'");
            opt->jobs = static_cast<unsigned>(v);
            break;
        }
        case OPT_FLAGS: {
            int v = 0;
            if (!parse_flags(optarg, &v))
                return usage_error(std::string("invalid flag value '") + optarg + "'");
            opt->flags |= v;
            break;
        }
        case 'h':
            std::fputs(USAGE_TEXT, stdout);
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                complain("write error: " + errno_text(errno));
                return EXIT_IO;
            }
            return EXIT_OK;
        case 'V':
            print_version();
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                complain("write error: " + errno_text(errno));
                return EXIT_IO;
            }
            return EXIT_OK;
        case 'l':
            print_list();
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                complain("write error: " + errno_text(errno));
                return EXIT_IO;
            }
            return EXIT_OK;
        case ':':
            if (optopt > 0 && optopt < 256)
                return usage_error(std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'");
            return usage_error(std::string("option '") + argv[optind - 1] + "' requires an argument");
        default:
            if (optopt > 0 && optopt < 256)
                return usage_error(std::string("unknown option -- '") + static_cast<char>(optopt) + "'");
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    for (int i = optind; i < argc; ++i)
        opt->inputs.emplace_back(argv[i]);
    if (opt->inputs.empty())
        opt->inputs.emplace_back("-");
    return -1;
}

// Truncating the output must not destroy an input: refuse when the output
// is a regular file that is also read.
bool output_is_an_input(const Options &opt)
{
    if (opt.output.empty())
        return false;
    struct stat out_st;
    if (stat(opt.output.c_str(), &out_st) != 0 || !S_ISREG(out_st.st_mode))
        return false;
    for (const std::string &name : opt.inputs) {
        struct stat in_st;
        const int rc = is_stdin_name(name) ? fstat(STDIN_FILENO, &in_st) : stat(name.c_str(), &in_st);
        if (rc == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino)
            return true;
    }
    return false;
}

// The byte count of the whole input when every input is a regular file,
// else 0.
unsigned long long input_size(const Options &opt)
{
    unsigned long long total = 0;
    for (const std::string &name : opt.inputs) {
        struct stat st;
        const int rc = is_stdin_name(name) ? fstat(STDIN_FILENO, &st) : stat(name.c_str(), &st);
        if (rc != 0 || !S_ISREG(st.st_mode))
            return 0;
        total += static_cast<unsigned long long>(st.st_size);
    }
    return total;
}

// Maps the input when it is one regular file that is not empty; other
// input is read as a stream (a file that cannot be opened is reported by
// the stream).
bool map_input(const Options &opt, MappedFile *mapped)
{
    if (opt.inputs.size() != 1 || is_stdin_name(opt.inputs[0]))
        return false;
    int fd;
    do
        fd = ::open(opt.inputs[0].c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool ok = mapped->map(fd);
    ::close(fd);
    return ok;
}

int run(int argc, char **argv)
{
    Options opt;
    if (const int status = parse_options(argc, argv, &opt); status >= 0)
        return status;

    // One module; one module and the platform's iconv(3) on the side that
    // is not ours; or, between two of our names that no module joins
    // (ISO-2022-KR to ISO-2022-KR), our decoder and then our encoder. Every
    // name of ours is looked up in the one list of encodings, on either side.
    enum class Route { direct, to_platform, from_platform, through_ours };
    Route route = Route::direct;
    const icvreg::encoding_info *from_enc = icvreg::find_encoding(opt.from);
    const icvreg::encoding_info *to_enc = icvreg::find_encoding(opt.to);
    const icvreg::encoding_info *middle = icvreg::find_encoding(MIDDLE);
    const icvreg::pair_info *pair = nullptr;
    const icvreg::pair_info *second_pair = nullptr;
    if (from_enc != nullptr && to_enc != nullptr) {
        pair = icvreg::find_pair(from_enc, to_enc);
        if (pair == nullptr && from_enc != middle && to_enc != middle) {
            pair = icvreg::find_pair(from_enc, middle);
            second_pair = icvreg::find_pair(middle, to_enc);
            if (pair == nullptr || second_pair == nullptr)
                pair = nullptr;
            route = Route::through_ours;
        }
    } else if (from_enc != nullptr) {
        pair = icvreg::find_pair(from_enc, middle);
        route = Route::to_platform;
    } else if (to_enc != nullptr) {
        pair = icvreg::find_pair(middle, to_enc);
        route = Route::from_platform;
    }
    if (pair == nullptr)
        return usage_error("conversion from " + opt.from + " to " + opt.to + " is not supported");
    const std::string file = pair->module_file;
    std::unique_ptr<PlatformStep> far, far_lagging, probe;
    if (route == Route::to_platform || route == Route::through_ours) {
        // Restored bytes would land in the middle text, not in the output.
        if (opt.flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX))
            return usage_error(route == Route::to_platform
                                   ? "--from-hex cannot be used with the platform's iconv on the output side"
                                   : "--from-hex cannot be used from " + opt.from + " to " + opt.to +
                                         ": restored bytes would land in the UCS-2LE text between our two modules");
    }
    if (route == Route::to_platform) {
        far = std::make_unique<PlatformStep>(opt.to, MIDDLE);
    } else if (route == Route::from_platform) {
        far = std::make_unique<PlatformStep>(MIDDLE, opt.from);
        far_lagging = std::make_unique<PlatformStep>(MIDDLE, opt.from);
        probe = std::make_unique<PlatformStep>("UCS-4LE", opt.from);
        if (!probe->ok())
            probe.reset();
    }
    if (far && (!far->ok() || (far_lagging && !far_lagging->ok()))) {
        const int err = far->ok() ? far_lagging->open_errno() : far->open_errno();
        if (err != EINVAL) {
            complain("cannot open the platform's iconv: " + errno_text(err));
            return EXIT_IO;
        }
        return usage_error("conversion from " + opt.from + " to " + opt.to + " is not supported: the platform's "
                           "iconv does not know " + (route == Route::to_platform ? opt.to : opt.from));
    }

    auto load = [&](const std::string &module_file) -> std::unique_ptr<icvhost::Module> {
        const std::string path = opt.module_dir.empty() ? icvhost::locate_module(program_dir(), module_file)
                                                        : opt.module_dir + "/" + module_file;
        std::string why;
        std::unique_ptr<icvhost::Module> m(icvhost::Module::load(path, &why));
        if (!m) {
            complain("cannot load module: " + why);
        } else if (m->lib_version() != 1) {
            complain("cannot load module: module " + m->path() + ": unsupported version " +
                     std::to_string(m->lib_version()));
            m.reset();
        }
        return m;
    };
    std::unique_ptr<icvhost::Module> module = load(file);
    std::unique_ptr<icvhost::Module> second_module;
    if (!module || (second_pair != nullptr && !(second_module = load(second_pair->module_file))))
        return EXIT_USAGE;

    icvhost::Converter cv(*module, opt.flags);
    if (!cv.ok()) {
        complain("cannot open a conversion descriptor: " + errno_text(cv.open_errno()));
        return EXIT_USAGE;
    }
    if ((opt.flags & NONID_TRANSLIT) && cv.state()->translit == nullptr)
        complain("warning: --translit has no effect: the module has no transliteration library loaded");
    else if ((opt.flags & NONID_TRANSLIT) && (opt.flags & (NONID_DROP | NONID_TO_HEX)))
        complain(std::string("warning: --translit has no effect with ") + ((opt.flags & NONID_DROP) ? "-c" : "--hex") +
                 ": characters that the output encoding lacks are " +
                 ((opt.flags & NONID_DROP) ? "dropped" : "written as hex text") + ", not transliterated");

    if (output_is_an_input(opt)) {
        complain("output file " + opt.output + " is also an input");
        return EXIT_USAGE;
    }
    OutputSink sink;
    if (!sink.open(opt.output))
        return EXIT_IO;

    if (opt.progress)
        progress.start(input_size(opt));
    const Sizes sz = sizes_from_env();
    unsigned long long nonid = 0;
    int status;
    MappedFile mapped;
    if (route != Route::direct) {
        // One thread, from blocks read in turn.
        icvhost::Converter lagging_cv(*module, opt.flags);
        if (!lagging_cv.ok()) {
            complain("cannot open a conversion descriptor: " + errno_text(lagging_cv.open_errno()));
            return EXIT_USAGE;
        }
        std::unique_ptr<icvhost::Converter> second_cv;
        std::unique_ptr<ModuleStep> ours_second;
        if (second_module) {
            second_cv = std::make_unique<icvhost::Converter>(*second_module, opt.flags);
            if (!second_cv->ok()) {
                complain("cannot open a conversion descriptor: " + errno_text(second_cv->open_errno()));
                return EXIT_USAGE;
            }
            ours_second = std::make_unique<ModuleStep>(*second_cv);
        }
        ModuleStep ours(cv), ours_lagging(lagging_cv);
        const bool from_far = route == Route::from_platform;
        Step &far_side = ours_second ? static_cast<Step &>(*ours_second) : static_cast<Step &>(*far);
        Chain chain{from_far ? far_side : ours,
                    from_far ? static_cast<Step &>(ours) : far_side,
                    Lagging(from_far ? static_cast<Step &>(*far_lagging) : ours_lagging),
                    from_far,
                    probe.get(),
                    opt.flags,
                    opt.from,
                    opt.to};
        InputStream in(opt.inputs);
        status = convert_chain(chain, in, sink, sz, &nonid);
    } else if (map_input(opt, &mapped)) {
        report_sigbus_as_read_error(opt.inputs[0]);
        sink.watch_input([&mapped] { return mapped.shrank(); },
                         "cannot read " + display_name(opt.inputs[0]) + ": the file shrank while it was converted");
        // Several threads only for a file of a few chunks at least.
        const LineForm form = line_form_for(*pair);
        std::unique_ptr<icvhost::Converter> reference;
        if (opt.jobs > 1 && mapped.size() >= 2ull * sz.chunk) {
            // The descriptor that every chunk's own is checked against.
            reference = std::make_unique<icvhost::Converter>(*module, opt.flags);
            if (!reference->ok() || !prime(*reference, form))
                reference.reset();
        }
        if (reference) {
            const ParallelJob job{*module, opt.flags, form, sz, cv};
            status = convert_parallel(job, *reference, mapped, opt.jobs, sink, &nonid);
        } else {
            status = convert_mapped(cv, mapped, sink, sz, &nonid);
        }
    } else {
        InputStream in(opt.inputs);
        status = convert_stream(cv, in, sink, sz, &nonid);
    }
    sink.watch_input(nullptr, {});
    if (!sink.close() && status == EXIT_OK)
        status = EXIT_IO;
    progress.clear();
    if (opt.verbose)
        std::fprintf(stderr, "%s: %llu bytes of input replaced or dropped\n", PROG, nonid);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        complain(std::string("fatal error: ") + e.what());
    } catch (...) {
        complain("fatal error");
    }
    return EXIT_IO;
}
