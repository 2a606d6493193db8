/*
 * Turns a getopt_long command line into simulation and per-core CPU settings by walking the same
 * argument vector twice. ParseSimOptions makes the first walk, passes letters on to ApplySimOption
 * and records where the operands begin; ParseCoreOptions makes the second and acts on the -o and
 * -p lists alone. Those lists are cut up by SplitItems, checked against the token arrays and
 * applied item by item. Both walks use getopt's global state, so they must not overlap or run on
 * two threads. A false result ends a walk, but settings applied before it stay in place.
 */
#include "arch/conf/OptionParser.h"

#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/OptionValues.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "util/Flags.h"
#include "util/Number.h"
#include "util/Os.h"
#include "util/Version.h"

// The initialiser registers the flag as a side effect of static initialisation, before main runs.
// The -v option sets the same variable later.
bool FLAG_verbose =
    kestro::util::Flags::register_bool("verbose", "Output additional information.", &FLAG_verbose, false);
bool FLAG_quiet =
    kestro::util::Flags::register_bool("quiet", "Minimise output information.", &FLAG_quiet, false);
bool FLAG_print_flags = kestro::util::Flags::register_bool(
    "print_flags", "Print flags as they are being parsed.", &FLAG_print_flags, false);

namespace kestro::arch::conf {

namespace {

// A colon marks a letter that takes an argument, and the letters must agree with the val column of
// kLongOptions. The two differ for `d`: the short form takes no argument, while the long form may
// carry one, as in `--debug=2`.
constexpr char kShortOptions[] = "a:B:cCdD:e:E:fF:gG:hH:iI:j:J:kK:lLMn:N:o:O:p:PqQ:rs:S:tTU:vwxXzZ:";

// clang-format off
constexpr option kLongOptions[] = {
    {"arch",                    required_argument, nullptr, 'a'},
    {"bin",                     required_argument, nullptr, 'B'},
    {"cycle",                   no_argument,       nullptr, 'c'},
    {"cycle-profile",           no_argument,       nullptr, 'C'},
    {"debug",                   optional_argument, nullptr, 'd'},
    {"fast-trace-size",         required_argument, nullptr, 'D'},
    {"elf",                     required_argument, nullptr, 'e'},
    {"error",                   required_argument, nullptr, 'E'},
    {"fast",                    no_argument,       nullptr, 'f'},
    {"fast-cc-opt",             required_argument, nullptr, 'F'},
    {"memory",                  no_argument,       nullptr, 'g'},
    {"mem-block-size",          required_argument, nullptr, 'G'},
    {"help",                    no_argument,       nullptr, 'h'},
    {"hex",                     required_argument, nullptr, 'H'},
    {"cache-invalidate",        no_argument,       nullptr, 'i'},
    {"input",                   required_argument, nullptr, 'I'},
    {"fast-tmp-dir",            required_argument, nullptr, 'j'},
    {"fast-cc",                 required_argument, nullptr, 'J'},
    {"keep",                    no_argument,       nullptr, 'k'},
    {"mem-dev",                 required_argument, nullptr, 'K'},
    {"fast-disable-async-jit",  no_argument,       nullptr, 'l'},
    {"cache",                   no_argument,       nullptr, 'L'},
    {"fast-enable-debug",       no_argument,       nullptr, 'M'},
    {"fast-thresh",             required_argument, nullptr, 'n'},
    {"mem-dev-lib",             required_argument, nullptr, 'N'},
    {"options",                 required_argument, nullptr, 'o'},
    {"output",                  required_argument, nullptr, 'O'},
    {"cpu-options",             required_argument, nullptr, 'p'},
    {"profile",                 no_argument,       nullptr, 'P'},
    {"quiet",                   no_argument,       nullptr, 'q'},
    {"fast-num-threads",        required_argument, nullptr, 'Q'},
    {"reuse",                   no_argument,       nullptr, 'r'},
    {"sys-options",             required_argument, nullptr, 's'},
    {"sim",                     required_argument, nullptr, 'S'},
    {"trace",                   no_argument,       nullptr, 't'},
    {"trace-metron",            no_argument,       nullptr, 'T'},
    {"trace-output",            required_argument, nullptr, 'U'},
    {"verbose",                 no_argument,       nullptr, 'v'},
    {"exit-on-brk-sleep",       no_argument,       nullptr, 'w'},
    {"exit-system-on-cpu-halt", no_argument,       nullptr, 'x'},
    {"exit-on-exception",       no_argument,       nullptr, 'X'},
    {"parch",                   no_argument,       nullptr, 'z'},
    {"mem-init",                required_argument, nullptr, 'Z'},
    {nullptr,                   0,                 nullptr, 0},
};
// clang-format on
static_assert(std::size(kLongOptions) == 43 + 1);

// The included file has to consist of string literals, since its text is pasted in here as the
// initialiser.
constexpr char kUsageText[] =
#include "arch/conf/UsageText.inc"
    ;

// One item of a comma-separated list: "[<core>.]<name>[=<value>]".
struct Item {
    std::string text;   // as written, with the core prefix
    std::string proper; // without the core prefix
    std::string name;   // before the first "="
    uint32_t core = 0;  // 0 without a prefix
    // Separates `name` from `name=`: both leave `value` empty, but an item without "=" is passed
    // on as a null value and one with it as an empty string.
    bool has_value = false;
    std::string value;
};

// Splits at commas; empty items are dropped. Only the -o and -p lists take a core prefix:
// decimal digits that end exactly at a ".".
std::vector<Item> SplitItems(const char* argument, bool core_prefix) {
    std::vector<Item> items;
    const std::string text = argument != nullptr ? argument : "";
    size_t start = 0;
    // The bound is inclusive, yet the loop ends: once no comma is left, `end` is the text size and
    // `start` becomes one more than that. For "a,,2.b=3" with prefixes enabled it yields `a` for
    // core 0 and `b` with value "3" for core 2.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            Item item;
            item.text = text.substr(start, end - start);
            item.proper = item.text;
            // Counts the leading digits, and stays 0 when the list takes no prefix. "12.hlink=1"
            // gives 2 digits, so core 12 and proper text "hlink=1"; "12hlink" has no dot after its
            // digits and stays whole, for core 0.
            size_t digits = 0;
            while (core_prefix && digits < item.text.size() && item.text[digits] >= '0' &&
                   item.text[digits] <= '9')
                ++digits;
            if (digits > 0 && digits < item.text.size() && item.text[digits] == '.') {
                // An id beyond 32 bits names no core; it saturates rather than wrapping onto one.
                const unsigned long long id = ::strtoull(item.text.c_str(), nullptr, 10);
                item.core = id > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(id);
                item.proper = item.text.substr(digits + 1);
            }
            // The search runs on the text after the prefix and stops at the first "=", so "a=b=c"
            // becomes name "a" and value "b=c". Without an "=", `equals` is npos and substr takes
            // the whole text as the name.
            const size_t equals = item.proper.find('=');
            item.name = item.proper.substr(0, equals);
            if (equals != std::string::npos) {
                item.has_value = true;
                item.value = item.proper.substr(equals + 1);
            }
            items.push_back(std::move(item));
        }
        start = end + 1;
    }
    return items;
}

// Comparing a std::string with a C string compares characters, not addresses, so the match is
// exact and case-sensitive.
template <size_t N> bool IsListed(const std::array<const char*, N>& names, const std::string& name) {
    for (const char* listed : names) {
        if (name == listed)
            return true;
    }
    return false;
}

// The -s list. An unknown name prints the usage and fails the pass: the parser runs inside a
// co-simulator's process, which a bad command line must not end.
bool ParseSysItems(SimOptions& sim, const char* argument) {
    const std::vector<Item> items = SplitItems(argument, false);
    for (const Item& item : items) {
        // Compares with the first token alone, so another entry in sys_tokens would also need its
        // own handling here.
        if (item.name != OptionParser::sys_tokens[0]) {
            // front() is valid because the loop body runs only when the list has at least one
            // item.
            KLOG_ERROR("Unrecognised option '%s' in argument for '-s %s'", item.text.c_str(),
                       items.front().text.c_str());
            OptionParser::PrintUsage();
            return false;
        }
        // A bare `big_endian` is accepted and leaves the setting as it was; `big_endian=0` clears
        // it and a nonzero number sets it.
        if (item.has_value)
            sim.big_endian = values::Decimal(item.value.c_str()) != 0;
    }
    return true;
}

// A decimal option value that must fit in 32 bits: `strtoll` would stop at a stray character
// and the signed reader saturates at 2^31 - 1, so either would store another number than the
// one given without a word.
bool ReadDecimalWord(int letter, const char* argument, uint32_t* field) {
    // Insisting on a leading digit shuts out what strtoull would accept by itself: leading blanks,
    // and a sign, where "-1" would wrap to a huge positive number.
    if (argument != nullptr && argument[0] >= '0' && argument[0] <= '9') {
        // strtoull reports overflow through errno but does not clear it on success, so a stale
        // value would otherwise reject a good number.
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = ::strtoull(argument, &end, 10);
        // Three separate refusals: a number beyond 64 bits sets errno, "12x" leaves `end` on the
        // "x", and 4294967296 parses well but is one more than 32 bits hold. In these cases
        // `*field` keeps its former value.
        if (errno == 0 && *end == '\0' && value <= UINT32_MAX) {
            *field = static_cast<uint32_t>(value);
            return true;
        }
    }
    KLOG_ERROR("Invalid value '%s' for '-%c': a decimal number from 0 to 4294967295",
               argument != nullptr ? argument : "", letter);
    return false;
}

// The -G argument: its leading decimal digits must be one of the block sizes.
bool SetMemoryBlockSize(SimOptions& sim, const char* argument) {
    const int32_t bytes = values::Decimal(argument);
    // The sign test comes first because a negative number would turn into a large unsigned one in
    // the cast.
    if (bytes <= 0 || !PageArch::IsPageSizeSupported(static_cast<uint32_t>(bytes))) {
        KLOG_ERROR("Illegal memory block size specified.");
        return false;
    }
    // For a power of two, the index of the lowest set bit is its base-2 logarithm: 4096 is 2^12
    // and gives 12.
    sim.mem_block_log2 = util::IndexOfLowestSetBit(static_cast<uint32_t>(bytes));
    return true;
}

// Reads a decimal count of at least 1 into `field`; logs `failure` and answers false for 0 or
// less, and refuses, as ReadDecimalWord does, text that is no decimal number or does not fit.
bool ReadPositiveCount(int letter, const char* argument, uint32_t* field, const char* failure) {
    // This signed reading serves just to detect 0 and less. A count above 2^31 - 1 saturates here,
    // still passes the test, and is then read in full by ReadDecimalWord.
    const int32_t value = values::Decimal(argument);
    if (value < 1) {
        *field = static_cast<uint32_t>(value);
        // The rejected number has already been stored in the field, so the callers, which log the
        // field after a failure too, show what was given: "-5" is logged as -5.
        KLOG_ERROR("%s", failure);
        return false;
    }
    return ReadDecimalWord(letter, argument, field);
}

// Applies one option of the first pass; false when it failed.
bool ApplySimOption(SimOptions& sim, int letter, const char* argument) {
    switch (letter) {
    case 'a':
        sim.arch_file = argument;
        return true;
    case 'B':
    case 'e':
    case 'H':
        // The three program options share one path and one kind, so when several are given the
        // last one wins.
        sim.program = argument;
        sim.program_kind = letter == 'e'   ? SimOptions::kProgramElf
                           : letter == 'H' ? SimOptions::kProgramHex
                                           : SimOptions::kProgramBinary;
        return true;
    case 'c':
        // Cycle mode switches on the memory model as well, so -g is not needed beside -c.
        sim.cycle = true;
        sim.memory_model = true;
        return true;
    case 'C':
        sim.pc_freq_recording = true;
        sim.inst_cycle_recording = true;
        sim.inst_kind_cycle_recording = true;
        sim.control_flow_recording = true;
        return true;
    case 'd':
        sim.debug = true;
        // The argument is an offset from the first debug level: `--debug=2` selects kLevelDebug0 +
        // 2. Without one, getopt leaves the argument null and the base level is used.
        log::Logger::SetLogLevel(argument != nullptr ? values::Decimal(argument) + log::kLevelDebug0
                                                     : log::kLevelDebug0);
        return true;
    case 'D': {
        const bool good =
            ReadPositiveCount(letter, argument, &sim.fast_trace_size, "Trace interval size must be > 0.");
        // Runs after a failure as well. If the text was refused by ReadDecimalWord, the value
        // logged is the one the field held before.
        KLOG_INFO("Trace interval size: '%d'", static_cast<int>(sim.fast_trace_size));
        return good;
    }
    case 'E':
        return sim.RedirectStderr(argument);
    case 'f':
        sim.fast = true;
        return true;
    case 'F': {
        // Clearing first makes a repeated -F replace the earlier flags instead of adding to them.
        // "-O3,-g" becomes " -O3 -g", with a blank before each flag.
        sim.fast_cc_opt.clear();
        for (const Item& item : SplitItems(argument, false))
            sim.fast_cc_opt += " " + item.text;
        KLOG_INFO("Additional JIT compilation flags: '%s'", sim.fast_cc_opt.c_str());
        return true;
    }
    case 'g':
        sim.memory_model = true;
        return true;
    case 'G':
        return SetMemoryBlockSize(sim, argument);
    case 'i':
        sim.cache_invalidate = true;
        KLOG_INFO("Internal cache invalidation upon I-CACHE invalidations enabled.");
        return true;
    case 'I':
        return sim.RedirectStdin(argument);
    case 'j':
        sim.fast_tmp_dir = argument;
        return true;
    case 'J':
        // Naming a compiler also turns the default JIT off; setting the path alone would leave
        // default_jit as it was.
        sim.default_jit = false;
        sim.fast_cc = argument;
        KLOG_INFO("JIT compiler: '%s'", sim.fast_cc.c_str());
        return true;
    case 'k':
        sim.keep = true;
        return true;
    case 'K':
        // Devices accumulate over repeated -K options, unlike single-valued settings, where the
        // last one counts.
        sim.mem_devs.insert(argument);
        return true;
    case 'l':
        sim.fast_disable_async_jit = true;
        return true;
    case 'L':
        sim.cache_model = true;
        KLOG_INFO("Functional Cache simulation enabled.");
        return true;
    case 'M':
        // Debugging JIT code also keeps the files and leaves the default JIT, so this one letter
        // changes three settings.
        sim.fast_enable_debug = true;
        sim.keep = true;
        sim.default_jit = false;
        return true;
    case 'n':
        if (!ReadDecimalWord(letter, argument, &sim.fast_thresh))
            return false;
        KLOG_INFO("JIT HotSpot threshold: '%d'", static_cast<int>(sim.fast_thresh));
        return true;
    case 'N':
        sim.mem_dev_libs.insert(argument);
        return true;
    case 'o':
    case 'p':
        // Applied by the second pass, once the first has set up the simulation options.
        return true;
    case 'O':
        return sim.RedirectStdout(argument);
    case 'P':
        sim.profile = true;
        return true;
    case 'q':
        FLAG_quiet = true;
        return true;
    case 'Q': {
        const bool good = ReadPositiveCount(letter, argument, &sim.fast_num_threads,
                                            "Amount of worker threads used for JIT compilation must be > 0.");
        KLOG_INFO("JIT compiler using '%d'", static_cast<int>(sim.fast_num_threads));
        return good;
    }
    case 'r':
        // Fast mode keeps no intermediate files to reuse yet: the option is accepted and has no
        // effect, so that command lines written for later versions still run.
        return true;
    case 's':
        return ParseSysItems(sim, argument);
    case 'S':
        return ReadDecimalWord(letter, argument, &sim.sim_period);
    case 't':
        // The bits are or-ed in, so -t and -T can be combined in either order.
        sim.trace_flags |= SimOptions::kTraceInstructions | SimOptions::kTraceSymbols;
        return true;
    case 'T':
        sim.trace_flags |= SimOptions::kTraceMetron;
        return true;
    case 'U':
        return sim.RedirectTrace(argument);
    case 'v':
        FLAG_verbose = true;
        // The level is raised but not lowered, so a -d given earlier keeps its debug level when -v
        // follows.
        if (log::Logger::GetLogLevel() < log::kLevelInfo)
            log::Logger::SetLogLevel(log::kLevelInfo);
        return true;
    case 'w':
        sim.exit_on_brk = true;
        sim.exit_on_sleep = true;
        return true;
    case 'x':
        sim.exit_system_on_cpu_halt = true;
        return true;
    case 'X':
        sim.halt_on_invalid_instruction = true;
        sim.halt_on_memory_exception = true;
        sim.halt_on_other_exception = true;
        return true;
    case 'z':
        sim.print_arch = true;
        return true;
    case 'Z':
        // mem_init is set after the value has been read, so a refused value does not switch
        // initialisation on.
        if (!ReadDecimalWord(letter, argument, &sim.mem_init_value))
            return false;
        sim.mem_init = true;
        return true;
    default:
        // Reached by a letter that the option tables list but this switch lacks; "?" and "h" are
        // dealt with by ParseSimOptions before it calls here.
        KLOG_ERROR("?? getopt returned character code '%c' ??", letter);
        return false;
    }
}

// The -p items: the core's CpuOptions and, for `emt`, memory initialisation.
struct CpuTarget {
    // Holds references, so it must not outlive the options it points at; ParseCpuOption builds one
    // for a single item.
    CpuOptions& cpu;
    SimOptions& sim;
};
struct CpuItem {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing, and
    // this lets the table be constexpr. The handler gets the value both as text and as a decimal
    // reading `v`, and uses whichever suits its field.
    void (*apply)(CpuTarget& target, const char* text, int32_t v);
};

// clang-format off
constexpr CpuItem kCpuItems[] = {
    {"hlink",              [](CpuTarget& t, const char*, int32_t v) { t.cpu.hlink = t.cpu.corvid_hostlink = v != 0; }},
    {"hlink_gnu_io_ext",   [](CpuTarget& t, const char*, int32_t v) { t.cpu.hlink_gnu_io_ext = v != 0; }},
    {"hlink_buf",          [](CpuTarget& t, const char* text, int32_t) { t.cpu.hlink_buf = static_cast<int32_t>(util::strtoul(text)); }},
    {"hlink_blocked_peek", [](CpuTarget& t, const char* text, int32_t) { t.cpu.hlink_blocked_peek = static_cast<int32_t>(util::strtoul(text)); }},
    {"disable_stack_setup",[](CpuTarget& t, const char*, int32_t v) { t.cpu.disable_stack_setup = v != 0; }},
    {"emt",                [](CpuTarget& t, const char*, int32_t v) {
                               t.cpu.emt = v != 0;
                               // These two move opposite to `emt`: 1 clears both and 0 sets both.
                               // Items apply from left to right, so "emt=1,hlink=1" ends with
                               // corvid_hostlink set, while "hlink=1,emt=1" ends with it cleared.
                               t.cpu.corvid_hostlink = t.cpu.disable_stack_setup = v == 0;
                               // Memory initialisation belongs to the whole simulation, so a core
                               // prefix on `emt` does not confine it to that core. A value that -Z
                               // stored in the first pass is replaced by 0, and `emt=0` turns
                               // initialisation off again.
                               t.sim.mem_init = v != 0;
                               t.sim.mem_init_value = 0;
                           }},
    {"app_mem_size",       [](CpuTarget& t, const char* text, int32_t) { t.cpu.app_mem_size = static_cast<int32_t>(util::strtoul(text)); }},
    {"disable_ptc",        [](CpuTarget& t, const char*, int32_t v) { t.cpu.disable_ptc = v != 0; }},
};
// clang-format on
static_assert(std::size(kCpuItems) == OptionParser::kCpuTokenCount);

// Walks the options of the vector; `apply` answers false to end the walk.
template <typename Apply> bool ForEachOption(OptionParser::OptionContext& context, bool report, Apply apply) {
    // Zero makes glibc's getopt start afresh, including its hidden position inside a group of
    // short letters. Without it the second walk would begin where the first one stopped and find
    // nothing.
    optind = 0;
    // The second walk sees the same vector, so getopt's own messages are silenced there to avoid
    // printing them twice.
    opterr = report ? 1 : 0;
    // An empty vector counts as success, and optind stays at the 0 set above.
    if (context.argc <= 0 || context.argv == nullptr)
        return true;
    int letter;
    // After the final -1, optind is the index of the first operand, which ParseSimOptions reads.
    // glibc may reorder argv on the way so that operands follow the options.
    while ((letter = getopt_long(context.argc, context.argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (!apply(letter, optarg))
            return false;
    }
    return true;
}

} // namespace

// Derived from the handler table, so the names ParseCoreOptions accepts and those ParseCpuOption
// can apply come from one list.
const std::array<const char*, OptionParser::kCpuTokenCount> OptionParser::cpu_tokens =
    values::NamesOf(kCpuItems);

const std::array<const char*, OptionParser::kSysTokenCount> OptionParser::sys_tokens = {"big_endian"};

// A disabled context reports success and leaves the configuration untouched.
bool OptionParser::ParseSimOptions(OptionContext& context) {
    if (!context.enabled)
        return true;
    SimOptions& sim = *context.configuration->sim_options;
    const bool good = ForEachOption(context, true, [&](int letter, const char* argument) {
        // getopt answers "?" for an unknown option or a missing argument. A request for help takes
        // the same path, so it too makes the pass return false, and the caller should not read
        // false as an error alone.
        if (letter == '?' || letter == 'h') {
            PrintUsage();
            return false;
        }
        return ApplySimOption(sim, letter, argument);
    });
    if (!good)
        return false;
    // For {"sim", "-c", "prog", "x"} optind ends at 2, the position of "prog". A failed pass
    // returns before this and leaves the index as it was.
    sim.first_argument_index = context.argc <= 0 && optind == 1 ? 0 : static_cast<uint32_t>(optind);
    return true;
}

bool OptionParser::ParseCoreOptions(OptionContext& context) {
    if (!context.enabled)
        return true;
    return ForEachOption(context, false, [&](int letter, const char* argument) {
        // Other letters, including "?" for a bad option, are skipped here because the first pass
        // has already handled them.
        if (letter != 'o' && letter != 'p')
            return true;
        for (const Item& item : SplitItems(argument, true)) {
            const bool isa = letter == 'o';
            // The name is checked before its parser is called, so an unknown one is logged with
            // its list letter. In "1.hlink=1,foo" the first item has already been applied to core
            // 1 when `foo` fails the pass.
            if (isa ? !IsListed(isa_tokens, item.name) : !IsListed(cpu_tokens, item.name)) {
                KLOG_ERROR("Unrecognised option '%s' in argument for '-%c %s'", item.proper.c_str(), letter,
                           item.text.c_str());
                return false;
            }
            // Points into the item's own string, so it is valid for this iteration and the parsers
            // must copy what they keep.
            const char* value = item.has_value ? item.value.c_str() : nullptr;
            if (!(isa ? ParseIsaOption(context, item.core, item.name.c_str(), value)
                      : ParseCpuOption(context, item.core, item.name.c_str(), value)))
                return false;
        }
        return true;
    });
}

bool OptionParser::ParseCpuOption(OptionContext& context, uint32_t core, const char* token,
                                  const char* value) {
    for (const CpuItem& item : kCpuItems) {
        if (strcmp(item.name, token) != 0)
            continue;
        // A known name without a value is accepted with no effect. Returning here also avoids
        // creating options for a core that nothing is being set on.
        if (value == nullptr)
            return true;
        CpuTarget target{*context.configuration->GetOrCreateCpuOptionsForCoreId(core),
                         *context.configuration->sim_options};
        item.apply(target, value, values::Decimal(value));
        return true;
    }
    // False means the name is not in the table; a poor value is not reported through this result.
    return false;
}

void OptionParser::PrintUsage() {
    util::Os::PrintErr("\n\t\t%s\n\n\nUsage: %s\n", util::version::GetCopyrightMessage(), kUsageText);
}

// The text has static storage, so callers must not free it.
const char* OptionParser::UsageText() {
    return kUsageText;
}

} // namespace kestro::arch::conf
