// icvconv -j: chunks, the threads that convert them, and the check that
// each chunk's output stands.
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
#include "host/icvconv/jobs.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/icvconv/call.h"
#include "host/icvconv/stream.h"

namespace icvconv {

bool prime(icvhost::Converter &cv, const icvreg::pair_info &pair)
{
    char scratch[256];
    const char *ip = pair.primer.data();
    size_t il = pair.primer.size();
    char *op = scratch;
    size_t ol = sizeof scratch;
    return cv.convert(&ip, &il, &op, &ol) != FAILED && il == 0;
}

namespace {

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
    bool done = false;  // guarded by the pool's mutex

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

void convert_chunk(Chunk &ch, const ParallelJob &job)
{
    try {
        icvhost::Converter *cv = &job.first;
        if (ch.index > 0) {
            ch.cv = std::make_unique<icvhost::Converter>(job.module, job.flags);
            if (!ch.cv->ok() || !prime(*ch.cv, job.pair))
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

} // namespace

int convert_parallel(const ParallelJob &job, const icvhost::Converter &reference, MappedFile &file, unsigned jobs,
                     OutputSink &sink, unsigned long long *nonid, Console &console, Inexact *inexact, Shadow *shadow)
{
    const Sizes &sz = job.sz;
    ChunkSplitter splitter(file, sz, job.pair.line_unit);
    std::deque<std::unique_ptr<Chunk>> in_flight;  // outlive the pool, which joins first
    std::vector<std::unique_ptr<Chunk>> spare;
    WorkerPool pool(jobs, [&job](Chunk &ch) { convert_chunk(ch, job); });

    icvhost::Converter *truth = &job.first;  // holds the true state at the end of what is written
    std::unique_ptr<icvhost::Converter> truth_owned;
    size_t carried = 0;  // input the chunk before left unconverted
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
            console.complain(ch.fatal);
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
            convert_span(*truth, ch.data - carried, ch.len + carried, ch.start - carried, carried, ch.last, sz, again);
            res = &again;
        }
        carried = res->tail;

        for (const SubCall &c : res->calls)
            tally.add(c);
        note_inexact(*res, file, inexact, shadow);
        if (const int status = write_span(*res, sink, *truth, &flushed, console); status >= 0)
            return finish(status);
        file.release_before(static_cast<size_t>(ch.start + ch.len - carried), 8 * 1024 * 1024);
        console.progress.note(ch.start + ch.len);
        ch.recycle();
        spare.push_back(std::move(in_flight.front()));
        in_flight.pop_front();
    }
    return finish(finish_output(*truth, sink, &flushed, console));
}

} // namespace icvconv
