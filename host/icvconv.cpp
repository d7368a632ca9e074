// icvconv: converts files or standard input through a conversion module,
// streaming through fixed-size buffers so that memory does not grow with
// the input.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"

namespace {

constexpr const char *PROG = "icvconv";

enum ExitStatus {
    EXIT_OK = 0,
    EXIT_CONVERSION = 1,
    EXIT_USAGE = 2,
    EXIT_IO = 3,
};

// A converting call that ends in E2BIG or EINVAL reports no count of
// non-identical conversions, so the output buffer holds what a whole input
// buffer becomes even as hex text (12 bytes for a byte), and input buffers
// are filled whole: only the last one can end inside a character.
constexpr size_t IN_CAP = 64 * 1024;
constexpr size_t OUT_CAP = 16 * IN_CAP;

const char USAGE_TEXT[] = R"(Usage: icvconv [-f FROM] [-t TO] [-o OUT] [-m MODULE_DIR] [OPTION...] [FILE...]

Converts text from one character encoding to another. The FILEs are read in
order as one stream, through one conversion descriptor; with no FILE, or for
a FILE that is "-", standard input is read. Input files are never modified.
Input is read 64 KiB at a time, so from a terminal or a slow pipe the output
comes as each block fills and at the end of the input.

Conversions (names ignore case, '-' and '_'):
  ISO-2022-KR to UCS-2LE    module iso2022kr_ucs2le.so
  UCS-2LE to ISO-2022-KR    module ucs2le_iso2022kr.so

Options:
  -f, --from=NAME         encoding of the input (default ISO-2022-KR)
  -t, --to=NAME           encoding of the output (default UCS-2LE)
  -o, --output=FILE       write to FILE, created or truncated, instead of
                          standard output
  -m, --module-dir=DIR    load the module from DIR instead of the directory
                          that holds this program
  -c                      drop what cannot be converted: illegal input and
                          characters that the output encoding lacks
      --replace           write a replacement character "?" for illegal
                          input (characters that the output encoding lacks
                          become "?" even without this option)
      --hex               write what cannot be converted as hex text, one
                          item per byte: IL--XX for illegal input, NI--XX
                          for a character that the output encoding lacks
      --from-hex          turn IL--XX and NI--XX hex text in the input back
                          into the bytes it stands for
      --translit          transliterate characters that the output encoding
                          lacks, where the module can
      --flags=N           OR the raw module flag value N (decimal, or hex
                          with 0x) into the flags above
      --verbose           at the end, report on standard error how many
                          bytes of input the module replaced or dropped. The
                          count is only what the module reports: it leaves
                          out illegal input that -c, --replace or --hex dealt
                          with, and input in a buffer that ends in an error
  -h, --help              show this help and exit

Without -c, --replace or --hex, illegal input stops the conversion. After an
error, the output converted before the error is still written, closed with
the sequence that returns the output to its initial shift state (for
instance the final SI of ISO-2022-KR).

Exit status:
  0  success
  1  conversion error: an illegal input sequence (the message gives its
     byte offset in the whole input, counted from 0), or an incomplete
     character or shift sequence at the end of the input
  2  usage error: an unknown option or bad argument, an unsupported pair of
     encodings, an output file that is also an input, or a module that
     cannot be loaded or opened
  3  input or output error: an input that cannot be opened or read (for
     instance a directory), output that cannot be written, or another
     system failure such as lack of memory
)";

struct Options {
    std::string from = "ISO-2022-KR";
    std::string to = "UCS-2LE";
    std::string output;     // empty: standard output
    std::string module_dir; // empty: the program's own directory
    std::vector<std::string> inputs;
    int flags = 0;
    bool verbose = false;
};

void complain(const std::string &message)
{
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

    // Reports the first failure; later writes are refused so that one
    // failing stream gives one message.
    bool write_all(const char *data, size_t len)
    {
        if (failed_)
            return false;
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
};

// The output buffer of a conversion and where it drains to.
struct OutBuffer {
    explicit OutBuffer(OutputSink &s) : data(OUT_CAP), sink(s) {}
    std::vector<char> data;
    size_t used = 0;
    OutputSink &sink;

    char *free_begin() { return data.data() + used; }
    size_t free_size() const { return data.size() - used; }
    bool drain()
    {
        bool ok = sink.write_all(data.data(), used);
        used = 0;
        return ok;
    }
};

constexpr size_t FAILED = static_cast<size_t>(-1);

// The flushing call, with the output drained as often as it asks. Returns
// false after reporting a failure (of the module when report is true).
bool flush_descriptor(icvhost::Converter &cv, OutBuffer &out, unsigned long long *nonid, bool report)
{
    for (;;) {
        const size_t before = out.used;
        char *op = out.free_begin();
        size_t ol = out.free_size();
        errno = 0;
        size_t r = cv.reset(&op, &ol);
        const int err = errno;
        out.used = out.data.size() - ol;
        if (r != FAILED) {
            *nonid += r;
            return true;
        }
        if (err == E2BIG && (before > 0 || out.used > before)) {
            if (!out.drain())
                return false;
            continue;
        }
        if (report)
            complain("cannot finish the output: " + errno_text(err));
        return false;
    }
}

// Converts the whole input stream to the output. Returns an exit status;
// every error has been reported by then, and what was converted before it
// has been written.
int convert_stream(icvhost::Converter &cv, InputStream &in, OutputSink &sink, unsigned long long *nonid)
{
    std::vector<char> inbuf(IN_CAP);
    OutBuffer out(sink);
    size_t held = 0;              // bytes at inbuf[0] carried over, not yet converted
    unsigned long long base = 0;  // offset in the input stream of inbuf[0]

    // After an input or conversion error: write what was converted and
    // bring the output back to its initial state.
    auto fail_with = [&](int status) {
        if (out.drain() && flush_descriptor(cv, out, nonid, false))
            out.drain();
        return status;
    };

    for (;;) {
        if (held == inbuf.size()) {
            complain("incomplete character or shift sequence longer than the input buffer at byte offset " +
                     std::to_string(base));
            return fail_with(EXIT_CONVERSION);
        }
        const ssize_t n = in.fill(inbuf.data() + held, inbuf.size() - held);
        if (n < 0)
            return fail_with(EXIT_IO);
        const bool at_end = n == 0;
        held += static_cast<size_t>(n);

        const char *ip = inbuf.data();
        size_t il = held;
        while (il > 0) {
            const char *const ip_before = ip;
            const size_t out_before = out.used;
            char *op = out.free_begin();
            size_t ol = out.free_size();
            errno = 0;
            const size_t r = cv.convert(&ip, &il, &op, &ol);
            const int err = errno;
            out.used = out.data.size() - ol;
            const bool progress = ip != ip_before || out.used != out_before;
            const unsigned long long offset = base + static_cast<unsigned long long>(ip - inbuf.data());

            if (r != FAILED) {
                *nonid += r;
                if (il > 0 && !progress) {
                    complain("the module stopped converting at byte offset " + std::to_string(offset));
                    return fail_with(EXIT_CONVERSION);
                }
                continue;
            }
            if (err == E2BIG) {
                if (out_before == 0 && !progress) {
                    complain("a character at byte offset " + std::to_string(offset) +
                             " does not fit in the output buffer");
                    return fail_with(EXIT_CONVERSION);
                }
                if (!out.drain())
                    return EXIT_IO;
                continue;
            }
            if (err == EINVAL)
                break; // the tail is cut by the buffer boundary; keep it
            if (err == EILSEQ)
                complain("illegal input sequence at byte offset " + std::to_string(offset));
            else
                complain("conversion failed at byte offset " + std::to_string(offset) + ": " + errno_text(err));
            return fail_with(EXIT_CONVERSION);
        }

        if (out.used > 0 && !out.drain())
            return EXIT_IO;
        if (at_end) {
            if (il > 0) {
                complain("incomplete character or shift sequence at end of input");
                return fail_with(EXIT_CONVERSION);
            }
            break;
        }
        std::memmove(inbuf.data(), ip, il);
        base += static_cast<unsigned long long>(ip - inbuf.data());
        held = il;
    }

    if (!flush_descriptor(cv, out, nonid, true)) {
        out.drain();
        return EXIT_CONVERSION;
    }
    return out.drain() ? EXIT_OK : EXIT_IO;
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

enum LongOnly {
    OPT_REPLACE = 256,
    OPT_HEX,
    OPT_FROM_HEX,
    OPT_TRANSLIT,
    OPT_FLAGS,
    OPT_VERBOSE,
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
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0; // our own messages, with our own exit status
    for (;;) {
        const int c = getopt_long(argc, argv, ":f:t:o:m:ch", longopts, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': opt->from = optarg; break;
        case 't': opt->to = optarg; break;
        case 'o': opt->output = optarg; break;
        case 'm': opt->module_dir = optarg; break;
        case 'c': opt->flags |= ILLEGAL_DROP | NONID_DROP; break;
        case OPT_REPLACE: opt->flags |= BAD_TO_REPLACEMENT; break;
        case OPT_HEX: opt->flags |= ILLEGAL_TO_HEX | NONID_TO_HEX; break;
        case OPT_FROM_HEX: opt->flags |= ILLEGAL_FROM_HEX | NONID_FROM_HEX; break;
        case OPT_TRANSLIT: opt->flags |= NONID_TRANSLIT; break;
        case OPT_VERBOSE: opt->verbose = true; break;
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

int run(int argc, char **argv)
{
    Options opt;
    if (const int status = parse_options(argc, argv, &opt); status >= 0)
        return status;

    const std::string file = icvhost::module_file_for(opt.from, opt.to);
    if (file.empty())
        return usage_error("conversion from " + opt.from + " to " + opt.to + " is not supported");

    const std::string dir = opt.module_dir.empty() ? program_dir() : opt.module_dir;
    std::string why;
    std::unique_ptr<icvhost::Module> module(icvhost::Module::load(dir + "/" + file, &why));
    if (!module) {
        complain("cannot load module: " + why);
        return EXIT_USAGE;
    }
    if (module->lib_version() != 1) {
        complain("cannot load module: module " + module->path() + ": unsupported version " +
                 std::to_string(module->lib_version()));
        return EXIT_USAGE;
    }

    icvhost::Converter cv(*module, opt.flags);
    if (!cv.ok()) {
        complain("cannot open a conversion descriptor: " + errno_text(cv.open_errno()));
        return EXIT_USAGE;
    }

    if (output_is_an_input(opt)) {
        complain("output file " + opt.output + " is also an input");
        return EXIT_USAGE;
    }
    OutputSink sink;
    if (!sink.open(opt.output))
        return EXIT_IO;

    InputStream in(opt.inputs);
    unsigned long long nonid = 0;
    int status = convert_stream(cv, in, sink, &nonid);
    if (!sink.close() && status == EXIT_OK)
        status = EXIT_IO;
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
