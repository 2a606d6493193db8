/*
 * Drives OptionParser over small argument vectors through the CommandLine helper. First() reads
 * the options into SimOptions; Second() reads the comma-separated items of -o and -p into per-core
 * IsaOptions and CpuOptions. Most tests walk a table of words and expected results, building a
 * fresh CommandLine for each row and comparing the log as well as the fields. The log level and
 * the verbose and quiet flags belong to the whole process, so the fixture puts them back after a
 * test. One test compares the usage text with the parser's token tables.
 */
#include "arch/conf/OptionParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "log/Logger.h"
#include "support/LogCapture.h"

namespace kestro::arch::conf {
namespace {

using test::CommandLine;
using test::LogCapture;

// Keeps the process-wide log level and flags of the options under test.
class OptionParserTest : public ::testing::Test {
protected:
    // Options such as -d and -v change the global level, which would otherwise carry over into
    // later tests.
    void SetUp() override { saved_level_ = log::Logger::GetLogLevel(); }
    void TearDown() override {
        log::Logger::SetLogLevel(saved_level_);
        // The two flags are not saved but set to false, so the tests rely on that being their
        // normal state.
        FLAG_verbose = false;
        FLAG_quiet = false;
    }
    int saved_level_ = 0;
};

// One row of the first-pass table: the words after the program name, the expected result and log
// line, and a look at the resulting options.
struct FirstPassCase {
    std::vector<std::string> words;
    bool ok;
    // Given without the ERROR: prefix, which the test adds. With null, the log has to be empty.
    const char* message; // an ERROR line, or null for none
    // May be empty where the result and the message say enough; the loop tests it before calling.
    std::function<void(const SimOptions&)> check;
};

// Must stay above the table that uses it, since objects in one source file are initialised in the
// order they are defined. It ends in a separator, so a file name can be appended directly.
const std::string kTemp = ::testing::TempDir();

// clang-format off
const FirstPassCase kFirstPassCases[] = {
    {{"-G", "8K"}, false, "Illegal memory block size specified.", [](const SimOptions& s) { EXPECT_EQ(s.mem_block_log2, 13u); }},
    {{"-G", "8192"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.mem_block_log2, 13u); }},
    {{"--mem-block-size=512"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.mem_block_log2, 9u); }},
    {{"-G", "16"}, false, "Illegal memory block size specified.", nullptr},
    {{"-G", "-512"}, false, "Illegal memory block size specified.", nullptr},
    // A failed option ends the pass: the options after it are not applied.
    {{"-G", "8K", "-f"}, false, "Illegal memory block size specified.", [](const SimOptions& s) { EXPECT_FALSE(s.fast); }},
    {{"-f", "-G", "3"}, false, "Illegal memory block size specified.", [](const SimOptions& s) { EXPECT_TRUE(s.fast); }},
    {{"-F", "-O2,-g"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.fast_cc_opt, " -O2 -g"); }},
    {{"--fast-cc-opt", ",-O3,,"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.fast_cc_opt, " -O3"); }},
    {{"-D", "0"}, false, "Trace interval size must be > 0.", nullptr},
    {{"-D", "-3"}, false, "Trace interval size must be > 0.", nullptr},
    {{"--fast-trace-size=64"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.fast_trace_size, 64u); }},
    {{"-Q", "0"}, false, "Amount of worker threads used for JIT compilation must be > 0.", nullptr},
    {{"-Q", "3"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.fast_num_threads, 3u); }},
    {{"-n", "7", "-S", "100000", "-Z", "255"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_EQ(s.fast_thresh, 7u);
        EXPECT_EQ(s.sim_period, 100000u);
        // -Z does two things: it stores the value and switches the initialisation on.
        EXPECT_TRUE(s.mem_init);
        EXPECT_EQ(s.mem_init_value, 255u);
    }},
    {{"-t"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.trace_flags, 3); }},
    {{"-T"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.trace_flags, 4); }},
    {{"-t", "--trace-metron"}, true, nullptr, [](const SimOptions& s) { EXPECT_EQ(s.trace_flags, 7); }},
    {{"-M"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_TRUE(s.fast_enable_debug);
        EXPECT_TRUE(s.keep);
        // -M also leaves the default JIT, although no compiler was named.
        EXPECT_FALSE(s.default_jit);
    }},
    {{"-M", "-J", "clang"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_TRUE(s.fast_enable_debug);
        EXPECT_EQ(s.fast_cc, "clang");
    }},
    {{"--fast-cc=clang"}, true, nullptr, [](const SimOptions& s) {
        // Naming a compiler is enough to leave the default JIT, but unlike -M it does not turn on
        // debugging.
        EXPECT_FALSE(s.default_jit);
        EXPECT_FALSE(s.fast_enable_debug);
    }},
    {{"-e", "prog.elf", "one", "two"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_EQ(s.program, "prog.elf");
        EXPECT_EQ(s.program_kind, SimOptions::kProgramElf);
        // The index counts the program's own name as word 0: -e is 1, prog.elf is 2, and the first
        // argument for the simulated program is 3.
        EXPECT_EQ(s.first_argument_index, 3u);
    }},
    {{"--hex", "prog.hex", "--", "-f"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_EQ(s.program_kind, SimOptions::kProgramHex);
        // The -- ends the options, so this -f belongs to the simulated program and must not switch
        // on fast mode. It is word 4, after --hex, prog.hex and --.
        EXPECT_FALSE(s.fast);
        EXPECT_EQ(s.first_argument_index, 4u);
    }},
    {{"-B", "image.bin"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_EQ(s.program, "image.bin");
        EXPECT_EQ(s.program_kind, SimOptions::kProgramBinary);
    }},
    {{"-c"}, true, nullptr, [](const SimOptions& s) { EXPECT_TRUE(s.cycle && s.memory_model); }},
    {{"-g"}, true, nullptr, [](const SimOptions& s) { EXPECT_TRUE(s.memory_model && !s.cycle); }},
    {{"-C"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_TRUE(s.pc_freq_recording && s.inst_cycle_recording && s.inst_kind_cycle_recording &&
                    s.control_flow_recording);
        // -C groups four of the recordings; call frequencies are not part of it.
        EXPECT_FALSE(s.call_freq_recording);
    }},
    {{"-X"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_TRUE(s.halt_on_invalid_instruction && s.halt_on_memory_exception && s.halt_on_other_exception);
    }},
    {{"-w", "-x", "-z", "-P", "-i", "-k", "-l", "-L", "-f"}, true, nullptr, [](const SimOptions& s) {
        // -L also writes an info line, yet this row expects an empty log: that line appears from
        // the info level on, and LogCapture is used here at its default level.
        EXPECT_TRUE(s.exit_on_brk && s.exit_on_sleep && s.exit_system_on_cpu_halt && s.print_arch && s.profile &&
                    s.cache_invalidate && s.keep && s.fast_disable_async_jit && s.cache_model && s.fast);
    }},
    {{"-a", "system.arch", "-j", "jit", "-K", "uart0", "-K", "null", "-N", "dev.so"}, true, nullptr,
     [](const SimOptions& s) {
        EXPECT_EQ(s.arch_file, "system.arch");
        EXPECT_EQ(s.fast_tmp_dir, "jit");
        // Repeated -K options add up instead of replacing each other. The set makes their order on
        // the command line irrelevant.
        EXPECT_EQ(s.mem_devs, (std::set<std::string>{"null", "uart0"}));
        EXPECT_EQ(s.mem_dev_libs, (std::set<std::string>{"dev.so"}));
    }},
    {{"-s", "big_endian=1"}, true, nullptr, [](const SimOptions& s) { EXPECT_TRUE(s.big_endian); }},
    {{"-s", "big_endian=1,big_endian"}, true, nullptr, [](const SimOptions& s) { EXPECT_TRUE(s.big_endian); }},
    {{"--sys-options=big_endian=1,big_endian=0"}, true, nullptr, [](const SimOptions& s) { EXPECT_FALSE(s.big_endian); }},
    // The item lists wait for the second pass; -r has nothing to reuse and is accepted.
    {{"-o", "nonsense", "-p", "nonsense", "-r"}, true, nullptr, nullptr},
    {{"-I", "/nonexistent/in"}, false, "Could not open std input redirection file.", [](const SimOptions& s) {
        // A failed open must leave the descriptor at -1.
        EXPECT_EQ(s.stdin_fd, -1);
    }},
    {{"-U", kTemp}, false, "Could not open instruction trace redirection file.", [](const SimOptions& s) {
        // The path is the temporary directory itself, which cannot be opened as a file for the
        // trace.
        EXPECT_EQ(s.trace_file, nullptr);
    }},
    {{"-O", kTemp + "cosim.out", "-E", kTemp + "cosim.err"}, true, nullptr, [](const SimOptions& s) {
        EXPECT_GE(s.stdout_fd, 0);
        EXPECT_GE(s.stderr_fd, 0);
        EXPECT_EQ(s.stdout_path, kTemp + "cosim.out");
    }},
};
// clang-format on

TEST_F(OptionParserTest, FirstPassAppliesOptionsInOrderAndStopsAtTheFirstFailure) {
    // The rows share one test, so the parser state and the log capture are created anew inside the
    // loop; otherwise options and messages of one row would show up in the next.
    for (const FirstPassCase& c : kFirstPassCases) {
        std::string words;
        for (const std::string& word : c.words)
            words += word + " ";
        SCOPED_TRACE(words);
        CommandLine line(c.words);
        LogCapture log;
        EXPECT_EQ(line.First(), c.ok);
        if (c.message != nullptr) {
            EXPECT_NE(log.Text().find(std::string("ERROR:") + c.message), std::string::npos) << log.Text();
        } else {
            EXPECT_EQ(log.Text(), "");
        }
        if (c.check)
            c.check(line.sim());
    }
}

TEST_F(OptionParserTest, DebugAndVerboseSetTheLogLevel) {
    struct Case {
        std::vector<std::string> words;
        int before;
        int after;
    };
    // -v raises the level to info but does not lower one that is already more detailed, as the
    // last row shows by starting at debug3.
    const Case cases[] = {
        {{"--debug=2"}, log::kLevelError, log::kLevelDebug2},
        {{"-d"}, log::kLevelError, log::kLevelDebug0},
        {{"-v"}, log::kLevelError, log::kLevelInfo},
        {{"-v"}, log::kLevelDebug3, log::kLevelDebug3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0]);
        // The starting level is part of the case and must be set before the pass reads it.
        log::Logger::SetLogLevel(c.before);
        CommandLine line(c.words);
        ::testing::internal::CaptureStderr();
        // Stderr is captured around the pass and its text dropped, so output at the raised level
        // stays out of the test report.
        EXPECT_TRUE(line.First());
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log::Logger::GetLogLevel(), c.after);
        EXPECT_EQ(line.sim().debug, c.words[0] != "-v");
        EXPECT_EQ(FLAG_verbose, c.words[0] == "-v");
        // TearDown runs once after the whole loop, so the flag has to be cleared here for the next
        // row's comparison to mean anything.
        FLAG_verbose = false;
    }
    CommandLine quiet({"--quiet"});
    EXPECT_TRUE(quiet.First());
    EXPECT_TRUE(FLAG_quiet);
}

TEST_F(OptionParserTest, InfoLinesAppearFromTheInfoLevelOn) {
    CommandLine line({"-L", "-Q", "0"});
    // Captures from the info level on, where the table test above sees errors only.
    LogCapture log(log::kLevelInfo);
    EXPECT_FALSE(line.First());
    const std::string text = log.Text();
    EXPECT_NE(text.find("INFO:Functional Cache simulation enabled."), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR:Amount of worker threads used for JIT compilation must be > 0."),
              std::string::npos);
    // The info line about -Q is written even though its value is refused and the pass fails.
    EXPECT_NE(text.find("INFO:JIT compiler using '0'"), std::string::npos) << text;
}

TEST_F(OptionParserTest, AnEmptyOrDisabledVectorReadsNothing) {
    CommandLine empty({});
    // Not even the program name is left. Both passes have to accept that, and the argument index
    // stays 0.
    empty.context.argc = 0;
    EXPECT_TRUE(empty.First());
    EXPECT_EQ(empty.sim().first_argument_index, 0u);
    EXPECT_TRUE(empty.Second());

    // bogus=1 would fail the second pass if it were read, so success shows that a disabled context
    // skips the vector.
    CommandLine disabled({"-f", "-o", "bogus=1"});
    disabled.context.enabled = false;
    EXPECT_TRUE(disabled.First());
    EXPECT_TRUE(disabled.Second());
    EXPECT_FALSE(disabled.sim().fast);
}

TEST_F(OptionParserTest, ItemsGoToTheCoresTheirPrefixesName) {
    // A core prefix covers its own item and not the rest of the list: 1.mpy_option goes to core 1,
    // while isa_family after the comma goes to core 0.
    CommandLine line({"-f", "-o", "1.mpy_option=2,isa_family=wren", "--options=3.sat=1", "-p", "2.hlink=1"});
    // The global record does not seed the per-core ones.
    line.configuration.isa_options->family = IsaOptions::kFamilyHeron;
    ASSERT_TRUE(line.First());
    ASSERT_TRUE(line.Second());
    // The item value 2 is a choice, not the stored mask: it is turned into the bits 0x09 and a
    // latency of 1.
    EXPECT_EQ(line.isa(1).mpy_options, 0x09u);
    EXPECT_EQ(line.isa(1).mpy_latency, 1u);
    // Plover is the default. Wren would mean that the prefix-free item had leaked into core 1, and
    // Heron that the global record had been copied.
    EXPECT_EQ(line.isa(1).family, IsaOptions::kFamilyPlover);
    EXPECT_EQ(line.isa(0).family, IsaOptions::kFamilyWren);
    EXPECT_EQ(line.isa(0).mpy_options, 0u);
    EXPECT_TRUE(line.isa(3).sat);
    EXPECT_FALSE(line.isa(0).sat);
    EXPECT_TRUE(line.cpu(2).hlink);
    EXPECT_FALSE(line.cpu(0).hlink);
    // Items without a prefix change core 0's own record and leave the global one as it was.
    EXPECT_EQ(line.configuration.isa_options->family, IsaOptions::kFamilyHeron);
}

TEST_F(OptionParserTest, SecondPassStopsAtAnUnknownOrFailingItem) {
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    const Case cases[] = {
        {{"-o", "sat=1,bogus=1,crc=1"}, "Unrecognised option 'bogus=1' in argument for '-o bogus=1'"},
        {{"-o", "2.bogus=3"}, "Unrecognised option 'bogus=3' in argument for '-o 2.bogus=3'"},
        {{"-o", "sat=1,12,crc=1"}, "Unrecognised option '12' in argument for '-o 12'"},
        {{"-p", "sat"}, "Unrecognised option 'sat' in argument for '-p sat'"},
        {{"-o", "sat=1,dmac_channels=0,crc=1"}, "[OPTIONS] Number of DMAC channels must be bigger than 0."},
        {{"-o", "sat=1", "-o", "isa_family_x=1", "-o", "crc=1"}, "Unrecognised option 'isa_family_x=1'"},
    };
    // Whether sat is expected is read from the words themselves: rfind with position 0 is a
    // starts-with test, true for "sat=1,12,crc=1" and false for "2.bogus=3" or a bare "sat".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CommandLine line(c.words);
        LogCapture log;
        // Called without First(), so the second pass has to find the -o and -p options in the
        // vector by itself.
        EXPECT_FALSE(line.Second());
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        // What came before the failure stays applied; nothing after it is.
        EXPECT_EQ(line.isa(0).sat, c.words[1].rfind("sat=1", 0) == 0);
        // In the last row crc=1 sits in an -o of its own, so a failure ends the whole pass and not
        // just the current list.
        EXPECT_FALSE(line.isa(0).crc);
    }
}

TEST_F(OptionParserTest, CorePrefixesAreDigitsEndingAtADot) {
    // The dot in lib.so does not end a core prefix, because the text before it is not made of
    // digits. 4294967297 is 2^32 + 1, which would become 1 if it were cut to 32 bits.
    CommandLine line({"-o", "ext=lib.so@mode=1,4294967297.sat=1,0.crc=1"});
    ASSERT_TRUE(line.Second());
    // The value runs to the next comma, so the second equals sign stays part of it.
    EXPECT_EQ(line.isa(0).extensions.ext, (std::set<std::string>{"lib.so@mode=1"}));
    EXPECT_TRUE(line.isa(0).crc);
    // An id beyond 32 bits does not wrap onto core 1.
    EXPECT_EQ(line.configuration.isa_options_by_core.count(1), 0u);
    // The oversized id is held at the largest 32-bit value instead.
    EXPECT_TRUE(line.isa(0xFFFFFFFFu).sat);
}

TEST_F(OptionParserTest, CoreOptionItems) {
    struct Case {
        const char* argument;
        std::function<void(const CpuOptions&, const SimOptions&)> check;
    };
    const Case cases[] = {
        {"app_mem_size=0x100000",
         [](const CpuOptions& c, const SimOptions&) { EXPECT_EQ(c.app_mem_size, 0x100000); }},
        {"hlink=1",
         [](const CpuOptions& c, const SimOptions&) { EXPECT_TRUE(c.hlink && c.corvid_hostlink); }},
        {"hlink_gnu_io_ext=1,disable_ptc=1",
         [](const CpuOptions& c, const SimOptions&) { EXPECT_TRUE(c.hlink_gnu_io_ext && c.disable_ptc); }},
        {"hlink_buf=0x8000,hlink_blocked_peek=0xFFFFFFF0",
         [](const CpuOptions& c, const SimOptions&) {
             EXPECT_EQ(c.hlink_buf, 0x8000);
             // Compared as unsigned, since a value with the top bit set would read as negative in
             // a signed field.
             EXPECT_EQ(static_cast<uint32_t>(c.hlink_blocked_peek), 0xFFFFFFF0u);
         }},
        {"emt=1",
         [](const CpuOptions& c, const SimOptions& s) {
             EXPECT_TRUE(c.emt);
             EXPECT_FALSE(c.corvid_hostlink || c.disable_stack_setup);
             // emt=1 asks for memory filled with zeros and so overrides the 7 that -Z gave in the
             // first pass.
             EXPECT_TRUE(s.mem_init);
             EXPECT_EQ(s.mem_init_value, 0u);
         }},
        {"emt=0",
         [](const CpuOptions& c, const SimOptions& s) {
             EXPECT_FALSE(c.emt);
             // emt=0 is not a plain "off": it sets the two flags that emt=1 clears.
             EXPECT_TRUE(c.corvid_hostlink && c.disable_stack_setup);
             // The initialisation that -Z had switched on is cancelled too.
             EXPECT_FALSE(s.mem_init);
         }},
        {"disable_stack_setup=0,hlink",
         [](const CpuOptions& c, const SimOptions&) {
             EXPECT_FALSE(c.disable_stack_setup);
             // An item without a value is accepted, but it does not switch the flag on.
             EXPECT_FALSE(c.hlink);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // -Z 7 comes first in each case so that the effect of emt on the memory initialisation can
        // be told from the defaults.
        CommandLine line({"-Z", "7", "-p", c.argument});
        ASSERT_TRUE(line.First());
        EXPECT_TRUE(line.Second());
        c.check(line.cpu(0), line.sim());
    }
}

// Every item the usage text offers is one the parser takes.
TEST_F(OptionParserTest, TheUsageTextOffersOnlyKnownItems) {
    const std::string usage = OptionParser::UsageText();
    EXPECT_EQ(usage.rfind("kestro [options] -e <program>\n\nKestro Command Line Options\n", 0), 0u);
    std::istringstream lines(usage);
    std::string line;
    // The token table of the section being read, or null outside the two item sections.
    const std::vector<const char*>* list = nullptr;
    // Copying both tables into vectors gives them one type, so that list can point to either.
    const std::vector<const char*> isa(OptionParser::isa_tokens.begin(), OptionParser::isa_tokens.end());
    const std::vector<const char*> cpu(OptionParser::cpu_tokens.begin(), OptionParser::cpu_tokens.end());
    size_t offered = 0;
    while (std::getline(lines, line)) {
        if (line.find("to be used with '-o'") != std::string::npos)
            list = &isa;
        else if (line.find("to be used with '-p'") != std::string::npos)
            list = &cpu;
        else if (!line.empty() && line[0] != ' ')
            list = nullptr;
        const size_t start = line.find_first_not_of(' ');
        const size_t equals = line.find('=');
        // Keeps the lines that define an item: indented by at most four spaces, with an equals
        // sign before any later space. Deeper lines, and text where a space comes first, are taken
        // as description and skipped.
        if (list == nullptr || start == std::string::npos || equals == std::string::npos || start > 4 ||
            line.find(' ', start) < equals)
            continue;
        const std::string name = line.substr(start, equals - start);
        bool known = false;
        for (const char* token : *list)
            known = known || name == token;
        // The loop above compares the text of the names, as one side is a std::string, so the
        // tokens need not share an address with anything.
        EXPECT_TRUE(known) << name;
        ++offered;
    }
    // Guards against an empty success: if the headings or the indentation changed, the loop would
    // find no items and every check in it would be skipped.
    EXPECT_GT(offered, 100u);
}

// The parser runs inside a co-simulator's process: help, an unknown option, a missing argument
// and an unknown -s item print the usage and fail the pass, and the process goes on.
TEST_F(OptionParserTest, HelpUnknownOptionsAndUnknownSysItemsPrintTheUsageAndFail) {
    const std::vector<std::vector<std::string>> cases = {
        {"-h"}, {"--help"}, {"--no-such-option"}, {"-y"}, {"-e"}, {"-s", "big_endian=1,little=1"},
    };
    for (const auto& words : cases) {
        SCOPED_TRACE(words[0]);
        CommandLine line(words);
        ::testing::internal::CaptureStderr();
        // The result is kept until the captured stderr has been taken back, so a failing
        // expectation is not swallowed by the capture.
        const bool ok = line.First();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(printed.find("Usage: kestro [options] -e <program>"), std::string::npos);
    }
    // The usage text goes to stderr but the reason goes to the log, so the -s case is run again
    // with the log captured.
    LogCapture log;
    CommandLine line({"-s", "big_endian=1,little=1"});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(line.First());
    ::testing::internal::GetCapturedStderr();
    // The message names the refused item, but after -s it quotes just the first item of the list.
    EXPECT_NE(log.Text().find("Unrecognised option 'little=1' in argument for '-s big_endian=1'"),
              std::string::npos);
}

// Numbers of the first pass read the whole 32-bit range and refuse what does not fit or is not
// a decimal number, instead of storing a saturated or truncated value.
TEST_F(OptionParserTest, DecimalValuesReadTheWholeWordAndRefuseTheRest) {
    struct Row {
        std::vector<std::string> words;
        bool ok;
        // A pointer to the member lets one loop check options that are stored in different fields.
        uint32_t SimOptions::*field;
        // For a refused value this is what the field held before, for example 4 for fast_thresh
        // and 1024 for fast_trace_size.
        uint32_t expected;
    };
    // 4294967295 is the largest 32-bit value and must be taken. 4294967296 is one more and would
    // turn into 0 if truncated. 2147483648 is the first value beyond the signed range.
    const Row rows[] = {
        {{"-Z", "4294967295"}, true, &SimOptions::mem_init_value, 0xFFFFFFFFu},
        {{"-Z", "3735928559"}, true, &SimOptions::mem_init_value, 0xDEADBEEFu},
        {{"-Z", "2147483648"}, true, &SimOptions::mem_init_value, 0x80000000u},
        {{"-Z", "4294967296"}, false, &SimOptions::mem_init_value, 0},
        {{"-Z", "-1"}, false, &SimOptions::mem_init_value, 0},
        {{"-Z", "12abc"}, false, &SimOptions::mem_init_value, 0},
        {{"-Z", ""}, false, &SimOptions::mem_init_value, 0},
        {{"-S", "4294967295"}, true, &SimOptions::sim_period, 0xFFFFFFFFu},
        {{"-S", "99999999999"}, false, &SimOptions::sim_period, 0},
        {{"-n", "3000000000"}, true, &SimOptions::fast_thresh, 3000000000u},
        {{"-n", "x"}, false, &SimOptions::fast_thresh, 4},
        {{"-D", "4294967295"}, true, &SimOptions::fast_trace_size, 0xFFFFFFFFu},
        {{"-D", "4294967296"}, false, &SimOptions::fast_trace_size, 1024},
        {{"-Q", "2x"}, false, &SimOptions::fast_num_threads, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.words[0] + " " + row.words[1]);
        LogCapture log;
        CommandLine line(row.words);
        EXPECT_EQ(line.First(), row.ok);
        EXPECT_EQ(line.sim().*row.field, row.expected);
        if (!row.ok) {
            // The message repeats the value as typed, including an empty one, which gives two
            // quotes with nothing between them.
            EXPECT_NE(log.Text().find("Invalid value '" + row.words[1] + "' for '" + row.words[0] + "'"),
                      std::string::npos);
            // A refused -Z must not leave the initialisation switched on with a value nobody asked
            // for.
            EXPECT_FALSE(line.sim().mem_init);
        }
    }
}

} // namespace
} // namespace kestro::arch::conf
