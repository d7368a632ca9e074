// icvconv: the command line: its options, --help, --version and -l, and
// the choice of path for a conversion (the module alone from a stream or
// a mapping, on one thread or several, or a chain through the platform's
// iconv). Each path lives in host/icvconv/.
#include <getopt.h>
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

#include "encodings/kernels/kernel_tier.h"
#include "encodings/registry.h"
#include "generic_iconv/generic_iconv.h"
#include "generic_iconv/icv_flags.h"
#include "host/icv_host.h"
#include "host/icvconv/chain.h"
#include "host/icvconv/common.h"
#include "host/icvconv/inexact.h"
#include "host/icvconv/input.h"
#include "host/icvconv/jobs.h"
#include "host/icvconv/output.h"
#include "host/icvconv/progress.h"
#include "host/icvconv/stream.h"
// Made at build time from host/icvconv.help, as the man page is.
#include "icvconv_help.h"

namespace {

using namespace icvconv;

struct Options {
    std::string from = "ISO-2022-KR";
    std::string to = "UCS-2LE";
    std::string output;     // empty: standard output
    std::string module_dir; // empty: the program's own directory
    std::vector<std::string> inputs;
    int flags = 0;
    bool silent = false;  // -s: no warnings (errors and exit statuses stay)
    bool verbose = false;
    bool progress = false;
    unsigned jobs = 1;
};

// The directory of the running executable, where run starts looking for modules when --module-dir
// is absent. Falls back to "." when the link cannot be read or its text holds no slash.
std::string program_dir()
{
    std::vector<char> buf(PATH_MAX + 1);
    // readlink writes no terminating NUL, so the path is built from the count n and not as a C
    // string.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0)
        return ".";
    std::string path(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A program at "/icvconv" has its only slash at index 0, where substr(0, 0) would give an
    // empty name; the root is therefore spelled out.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Parses a flag value: decimal, or hexadecimal after 0x.
bool parse_flags(const char *text, int *value)
{
    // A leading zero alone does not mean octal: "010" is ten, while "0x10" is read from "10" in
    // base 16 and gives 16.
    int base = 10;
    const char *digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so
    // these are refused first. A bare "0x" leaves no digits and fails here too.
    if (*digits == '\0' || *digits == '-' || *digits == '+' || std::isspace(static_cast<unsigned char>(*digits)))
        return false;
    // strtoul reports overflow through errno, which it does not clear on success. Text left over,
    // as in "12k", fails the test of end, and 0x80000000 fails the INT_MAX limit that keeps the
    // cast to int exact. On failure *value stays as it was.
    errno = 0;
    char *end = nullptr;
    const unsigned long v = std::strtoul(digits, &end, base);
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long>(INT_MAX))
        return false;
    *value = static_cast<int>(v);
    return true;
}

// The kernel tier is chosen by the same rule in every process (the
// processor and ICV_KERNELS), so icvconv's own answer is the modules'.
void print_version()
{
    std::printf("%s %s\nkernels: %s\n", PROG, VERSION_TEXT, icv_kernel_tier_name());
}

// The modules icvconv takes (encodings/pairs.def), as ICVCONV_DIRECT
// asks: 1 takes those on request too; 0 leaves out every module that the
// platform's iconv can stand in for on one side (neither side UCS-2LE), so
// that such names go through the chain, as before they had a module. An
// encoding that no module taken touches is the platform's, as if it were
// not ours, so that its paths stay as they are.
enum class DirectRequest { as_listed, all, chain };

DirectRequest direct_request()
{
    const char *v = std::getenv("ICVCONV_DIRECT");
    if (v != nullptr && std::strcmp(v, "1") == 0)
        return DirectRequest::all;
    if (v != nullptr && std::strcmp(v, "0") == 0)
        return DirectRequest::chain;
    return DirectRequest::as_listed;
}

bool takes(const icvreg::pair_info &p)
{
    switch (direct_request()) {
    case DirectRequest::all:
        return true;
    case DirectRequest::chain: {
        const icvreg::encoding_info *middle = icvreg::find_encoding(MIDDLE);
        return !p.on_request && (p.from == middle || p.to == middle);
    }
    case DirectRequest::as_listed:
        break;
    }
    return !p.on_request;
}

// A value of ICVCONV_DIRECT that means nothing is said, as for ICV_KERNELS.
void warn_about_direct(Console &console)
{
    const char *v = std::getenv("ICVCONV_DIRECT");
    if (v != nullptr && *v != '\0' && direct_request() == DirectRequest::as_listed)
        console.complain(std::string("warning: ICVCONV_DIRECT=") + v +
                         " is neither 0 (the platform's iconv) nor 1 (every module); the modules are taken as listed");
}

const icvreg::encoding_info *our_encoding(const std::string &name)
{
    const icvreg::encoding_info *e = icvreg::find_encoding(name);
    for (const icvreg::pair_info &p : icvreg::pairs())
        if ((p.from == e || p.to == e) && takes(p))
            return e;
    return nullptr;
}

const icvreg::pair_info *our_pair(const icvreg::encoding_info *from, const icvreg::encoding_info *to)
{
    const icvreg::pair_info *p = icvreg::find_pair(from, to);
    return p != nullptr && takes(*p) ? p : nullptr;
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
    std::string on_request;
    for (const icvreg::pair_info &p : icvreg::pairs()) {
        if (takes(p))
            std::printf("  %s to %s (%s)\n", p.from->name, p.to->name, p.module_file);
        else
            on_request += std::string("  ") + p.from->name + " to " + p.to->name + " (" + p.module_file + ")\n";
    }
    if (!on_request.empty())
        std::printf(direct_request() == DirectRequest::chain
                        ? "Direct unless ICVCONV_DIRECT=0 (now through the platform's iconv(3)):\n%s"
                        : "Direct with ICVCONV_DIRECT=1 (otherwise through the platform's iconv(3)):\n%s",
                    on_request.c_str());
    // Two of ours that no module joins go through both, UCS-2LE between.
    const icvreg::encoding_info *middle = icvreg::find_encoding(MIDDLE);
    std::string both;
    for (const icvreg::encoding_info &e : icvreg::encodings()) {
        if (&e == middle || our_encoding(e.name) == nullptr || our_pair(&e, &e) != nullptr ||
            our_pair(&e, middle) == nullptr || our_pair(middle, &e) == nullptr)
            continue;
        both += std::string("  ") + e.name + " to " + e.name + "\n";
    }
    if (!both.empty())
        std::printf("Through both modules, with UCS-2LE in between:\n%s", both.c_str());
    std::printf("Names of ours (any case, '-' and '_' optional):\n");
    for (const icvreg::encoding_info &e : icvreg::encodings()) {
        if (our_encoding(e.name) == nullptr)
            continue;
        std::string aliases;
        for (const char *a : e.aliases)
            aliases += std::string(aliases.empty() ? "" : ", ") + a;
        // The spelling without '-' and '_', which the platform's iconv
        // knows too (ISO2022KR).
        std::string compact;
        for (const char *p = e.name; *p != '\0'; ++p)
            if (*p != '-' && *p != '_')
                compact.push_back(*p);
        if (compact != e.name)
            aliases += std::string(aliases.empty() ? "" : ", ") + compact;
        std::printf("  %s%s%s\n", e.name, aliases.empty() ? "" : ": also ", aliases.c_str());
    }
    std::printf("Through the platform's iconv(3), with UCS-2LE in between:\n"
                "  ISO-2022-KR to any encoding that it writes\n"
                "  any encoding that it reads to ISO-2022-KR\n"
                "Among them, available here: %s\n"
                "'iconv -l' lists every name that the platform's iconv knows.\n",
                examples.empty() ? "(none of the common ones)" : examples.c_str());
}

// Starts at 256, above any character that a short option can return, so one switch serves both
// kinds. The error cases of parse_options also use that limit to tell a letter from a long-only
// code.
enum LongOnly {
    OPT_REPLACE = 256,
    OPT_HEX,
    OPT_FROM_HEX,
    OPT_TRANSLIT,
    OPT_FLAGS,
    OPT_VERBOSE,
    OPT_PROGRESS,
};

// The kernel tiers that ICV_KERNELS may name. The modules read the
// variable themselves and never write to a stream, so icvconv says when it
// names none of them.
void warn_about_kernels(Console &console)
{
    const char *request = std::getenv("ICV_KERNELS");
    if (request == nullptr || *request == '\0')
        return;
    std::string names;
    for (int t = 0; t <= static_cast<int>(kernel_tier::avx512); ++t) {
        const char *name = kernel_tier_name(static_cast<kernel_tier>(t));
        if (std::strcmp(request, name) == 0)
            return;
        names += std::string(names.empty() ? "" : ", ") + name;
    }
    console.complain(std::string("warning: ICV_KERNELS=") + request + " names no kernel tier (" + names +
                     "); the modules use " + icv_kernel_tier_name());
}

// What getopt_long refused in a long option, as its own messages put it
// (opterr is off, so that the exit status is ours): an ambiguous prefix,
// a value for an option that takes none, or no such option.
std::string refused_long_option(const std::string &arg, const option *longopts)
{
    if (arg.compare(0, 2, "--") != 0)
        return "unknown option '" + arg + "'";
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const option *exact = nullptr;
    std::vector<const option *> matches;
    for (const option *o = longopts; o->name != nullptr; ++o) {
        if (std::strncmp(o->name, name.c_str(), name.size()) != 0)
            continue;
        if (std::strlen(o->name) == name.size())
            exact = o;
        matches.push_back(o);
    }
    const option *match = exact;
    if (match == nullptr && !matches.empty()) {
        // Names of one option (--from, --from-code) are not ambiguous.
        bool one = true;
        for (const option *o : matches)
            one = one && o->has_arg == matches[0]->has_arg && o->val == matches[0]->val;
        if (one) {
            match = matches[0];
        } else {
            std::string names;
            for (const option *o : matches)
                names += std::string(" '--") + o->name + "'";
            return "option '--" + name + "' is ambiguous; possibilities:" + names;
        }
    }
    if (match != nullptr && eq != std::string::npos && match->has_arg == no_argument)
        return std::string("option '--") + match->name + "' doesn't allow an argument";
    return "unknown option '" + arg + "'";
}

// Returns the exit status as well as printing, so that callers can report and leave in one
// statement.
int usage_error(Console &console, const std::string &message)
{
    console.complain(message);
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROG);
    return EXIT_USAGE;
}

// The status of a run that only printed: what it wrote must have reached
// standard output.
int stdout_status(Console &console)
{
    // Printed text may still sit in stdio's buffer, so a full disk may show only at the flush.
    // ferror also catches a write that failed earlier, after which the flush itself can succeed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        console.complain("write error: " + errno_text(errno));
        return EXIT_IO;
    }
    return EXIT_OK;
}

constexpr const char SHORT_OPTIONS[] = ":f:t:o:m:j:cshlV";

// Returns -1 when the options are good, else the exit status to end with.
int parse_options(int argc, char **argv, Options *opt, Console &console)
{
    static const option longopts[] = {
        {"from", required_argument, nullptr, 'f'},
        {"from-code", required_argument, nullptr, 'f'},
        {"to", required_argument, nullptr, 't'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"module-dir", required_argument, nullptr, 'm'},
        {"replace", no_argument, nullptr, OPT_REPLACE},
        {"hex", no_argument, nullptr, OPT_HEX},
        {"from-hex", no_argument, nullptr, OPT_FROM_HEX},
        {"translit", no_argument, nullptr, OPT_TRANSLIT},
        {"flags", required_argument, nullptr, OPT_FLAGS},
        {"silent", no_argument, nullptr, 's'},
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
        const int c = getopt_long(argc, argv, SHORT_OPTIONS, longopts, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'f': opt->from = optarg; break;
        case 't': opt->to = optarg; break;
        case 'o':
            opt->output = std::strcmp(optarg, "-") == 0 ? std::string() : std::string(optarg);
            break;
        case 'm': opt->module_dir = optarg; break;
        case 'c': opt->flags |= ILLEGAL_DROP | NONID_DROP; break;
        case 's':
            opt->silent = true;
            break;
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
                return usage_error(console, std::string("invalid job count '") + optarg + "'");
            opt->jobs = static_cast<unsigned>(v);
            break;
        }
        case OPT_FLAGS: {
            int v = 0;
            if (!parse_flags(optarg, &v))
                return usage_error(console, std::string("invalid flag value '") + optarg + "'");
            opt->flags |= v;
            break;
        }
        case 'h':
            std::fputs(USAGE_TEXT, stdout);
            return stdout_status(console);
        case 'V':
            if (!opt->silent)
                warn_about_kernels(console);
            print_version();
            return stdout_status(console);
        case 'l':
            print_list();
            return stdout_status(console);
        case ':':
            if (optopt > 0 && optopt < 256)
                return usage_error(console,
                                   std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'");
            return usage_error(console, std::string("option '") + argv[optind - 1] + "' requires an argument");
        default: {
            // A short option that is unknown comes as itself; a long one
            // as 0, or as its value when it was given one it takes not.
            const bool short_unknown = optopt > 0 && optopt < 256 && std::strchr(SHORT_OPTIONS, optopt) == nullptr;
            if (short_unknown)
                return usage_error(console, std::string("unknown option -- '") + static_cast<char>(optopt) + "'");
            return usage_error(console, refused_long_option(argv[optind - 1], longopts));
        }
        }
    }
    for (int i = optind; i < argc; ++i)
        opt->inputs.emplace_back(argv[i]);
    if (opt->inputs.empty())
        opt->inputs.emplace_back("-");
    return -1;
}

int run(int argc, char **argv, Console &console)
{
    Options opt;
    if (const int status = parse_options(argc, argv, &opt, console); status >= 0)
        return status;

    // One module; one module and the platform's iconv(3) on the side that
    // is not ours; or, between two of our names that no module joins
    // (ISO-2022-KR to ISO-2022-KR), our decoder and then our encoder. Every
    // name of ours is looked up in the one list of encodings, on either side.
    enum class Route { direct, to_platform, from_platform, through_ours };
    Route route = Route::direct;
    const icvreg::encoding_info *from_enc = our_encoding(opt.from);
    const icvreg::encoding_info *to_enc = our_encoding(opt.to);
    const icvreg::encoding_info *middle = icvreg::find_encoding(MIDDLE);
    const icvreg::pair_info *pair = nullptr;
    const icvreg::pair_info *second_pair = nullptr;
    if (from_enc != nullptr && to_enc != nullptr) {
        pair = our_pair(from_enc, to_enc);
        if (pair == nullptr && from_enc != middle && to_enc != middle) {
            pair = our_pair(from_enc, middle);
            second_pair = our_pair(middle, to_enc);
            if (pair == nullptr || second_pair == nullptr)
                pair = nullptr;
            route = Route::through_ours;
        }
    } else if (from_enc != nullptr) {
        pair = our_pair(from_enc, middle);
        route = Route::to_platform;
    } else if (to_enc != nullptr) {
        pair = our_pair(middle, to_enc);
        route = Route::from_platform;
    }
    if (pair == nullptr)
        return usage_error(console, "conversion from " + opt.from + " to " + opt.to + " is not supported");
    const std::string file = pair->module_file;
    std::unique_ptr<PlatformStep> far, far_lagging, probe;
    if (route == Route::to_platform || route == Route::through_ours) {
        // Restored bytes would land in the middle text, not in the output.
        if (opt.flags & (ILLEGAL_FROM_HEX | NONID_FROM_HEX))
            return usage_error(console,
                               route == Route::to_platform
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
            console.complain("cannot open the platform's iconv: " + errno_text(err));
            return EXIT_IO;
        }
        return usage_error(console, "conversion from " + opt.from + " to " + opt.to +
                                        " is not supported: the platform's "
                                        "iconv does not know " +
                                        (route == Route::to_platform ? opt.to : opt.from));
    }

    auto load = [&](const std::string &module_file) -> std::unique_ptr<icvhost::Module> {
        const std::string path = opt.module_dir.empty() ? icvhost::locate_module(program_dir(), module_file)
                                                        : opt.module_dir + "/" + module_file;
        std::string why;
        std::unique_ptr<icvhost::Module> m(icvhost::Module::load(path, &why));
        if (!m) {
            console.complain("cannot load module: " + why);
        } else if (m->lib_version() != 1) {
            console.complain("cannot load module: module " + m->path() + ": unsupported version " +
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
        console.complain("cannot open a conversion descriptor: " + errno_text(cv.open_errno()));
        return EXIT_USAGE;
    }
    if (!opt.silent) {
        warn_about_kernels(console);
        warn_about_direct(console);
        if ((opt.flags & NONID_TRANSLIT) && !icvhost::has_transliteration(cv.state()))
            console.complain("warning: --translit has no effect: the module has no transliteration library loaded");
        else if ((opt.flags & NONID_TRANSLIT) && (opt.flags & (NONID_DROP | NONID_TO_HEX)))
            console.complain(std::string("warning: --translit has no effect with ") +
                             ((opt.flags & NONID_DROP) ? "-c" : "--hex") +
                             ": characters that the output encoding lacks are " +
                             ((opt.flags & NONID_DROP) ? "dropped" : "written as hex text") + ", not transliterated");
    }

    // As cat does: output written to an input would be read back again.
    if (const std::string same = input_that_is_output(opt.output, opt.inputs); !same.empty()) {
        console.complain(opt.output.empty() ? "input file " + display_name(same) + " is also standard output"
                                            : "output file " + opt.output + " is also an input");
        return EXIT_USAGE;
    }
    OutputSink sink(console);
    sink.open(opt.output);
    auto start_output = [&sink] { return sink.start(); };

    // A character that the output encoding lacks is written as the
    // module's replacement; unless an option chose that (or a "//" suffix
    // such as //TRANSLIT, which the platform's iconv reads on its output
    // side, as iconv(1) takes it), the run says so and ends with 1.
    const bool chosen = (opt.flags & (NONID_DROP | NONID_TO_HEX | NONID_TRANSLIT | BAD_TO_REPLACEMENT)) != 0 ||
                        (route == Route::to_platform && opt.to.find("//") != std::string::npos);
    Inexact inexact;
    Inexact *report = chosen ? nullptr : &inexact;
    std::unique_ptr<Shadow> shadow, second_shadow;
    if (report) {
        shadow = std::make_unique<Shadow>(*module, opt.flags, *pair);
        if (second_module)
            second_shadow = std::make_unique<Shadow>(*second_module, opt.flags, *second_pair);
    }
    bool skipped = false;

    if (opt.progress)
        console.progress.start(input_size(opt.inputs));
    const Sizes sz = sizes_from_env();
    unsigned long long nonid = 0;
    int status;
    MappedFile mapped;
    if (route != Route::direct) {
        // One thread, from blocks read in turn.
        icvhost::Converter lagging_cv(*module, opt.flags);
        if (!lagging_cv.ok()) {
            console.complain("cannot open a conversion descriptor: " + errno_text(lagging_cv.open_errno()));
            return EXIT_USAGE;
        }
        std::unique_ptr<icvhost::Converter> second_cv;
        std::unique_ptr<ModuleStep> ours_second;
        if (second_module) {
            second_cv = std::make_unique<icvhost::Converter>(*second_module, opt.flags);
            if (!second_cv->ok()) {
                console.complain("cannot open a conversion descriptor: " + errno_text(second_cv->open_errno()));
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
        if (report) {
            chain.inexact = report;
            if (from_far) {
                chain.second_shadow = shadow.get();
                chain.second_state = cv.state();
            } else {
                chain.first_shadow = shadow.get();
                chain.first_state = cv.state();
                chain.second_shadow = second_shadow.get();
                chain.second_state = second_cv ? second_cv->state() : nullptr;
            }
        }
        InputStream in(opt.inputs, console, start_output);
        status = convert_chain(chain, in, sink, sz, &nonid, console);
        skipped = in.skipped();
    } else if (map_input(opt.inputs, &mapped)) {
        if (!sink.start())
            return EXIT_IO;
        report_sigbus_as_read_error(opt.inputs[0], console.progress);
        sink.watch_input([&mapped] { return mapped.shrank(); },
                         "cannot read " + display_name(opt.inputs[0]) + ": the file shrank while it was converted");
        // Several threads only for a file of a few chunks at least.
        std::unique_ptr<icvhost::Converter> reference;
        if (opt.jobs > 1 && mapped.size() >= 2ull * sz.chunk) {
            // The descriptor that every chunk's own is checked against.
            reference = std::make_unique<icvhost::Converter>(*module, opt.flags);
            if (!reference->ok() || !prime(*reference, *pair))
                reference.reset();
        }
        if (reference) {
            const ParallelJob job{*module, opt.flags, *pair, sz, cv};
            status = convert_parallel(job, *reference, mapped, opt.jobs, sink, &nonid, console, report, shadow.get());
        } else {
            status = convert_mapped(cv, mapped, sink, sz, &nonid, console, report, shadow.get());
        }
    } else {
        InputStream in(opt.inputs, console, start_output);
        status = convert_stream(cv, in, sink, sz, &nonid, console, report, shadow.get());
        skipped = in.skipped();
    }
    sink.watch_input(nullptr, {});
    if (!sink.close() && status == EXIT_OK)
        status = EXIT_IO;
    console.progress.clear();
    if (opt.verbose)
        std::fprintf(stderr, "%s: %llu bytes of input replaced or dropped\n", PROG, nonid);
    // An input left out (already reported) or text converted inexactly is
    // a conversion error unless a worse one came.
    if (report && inexact.any()) {
        if (!opt.silent)
            console.complain(inexact.message(to_enc != nullptr ? std::string(to_enc->name) : opt.to));
        if (status == EXIT_OK)
            status = EXIT_CONVERSION;
    }
    if (skipped && status == EXIT_OK)
        status = EXIT_CONVERSION;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    // Outside the try block, so that the handlers can still report through it. An exception that
    // leaves run, such as a failed allocation, ends in EXIT_IO.
    Console console;
    try {
        return run(argc, argv, console);
    } catch (const std::exception &e) {
        console.complain(std::string("fatal error: ") + e.what());
    } catch (...) {
        console.complain("fatal error");
    }
    return EXIT_IO;
}
