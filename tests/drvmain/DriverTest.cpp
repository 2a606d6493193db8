/*
 * Checks how Driver turns a command line into properties, settings and a simulated run. Parse()
 * feeds words to ParseOptions() and returns its result with the captured streams; most tests put a
 * recording fake behind the driver and compare what reached it. Two tables hold the bulk of the
 * cases: one looks only at parsing, the other scripts the fake's results first, then calls Run()
 * and compares the passes made. Run() depends on settings left by an earlier Parse() on the same
 * driver, so each case builds a new driver and fake.
 */
#include "drvmain/Driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drvmain/FakeExtendedInterface.h"
#include "util/Version.h"

namespace kestro::drvmain {
namespace {

// Records every property it receives as "name=value" ("name=<null>" for a null value) and
// refuses names that begin with "unknown".
using RecordingSink = test::FakeExtendedInterface;

// The words after the program name; the program name itself is added.
struct Outcome {
    bool ok;
    std::string out;
    std::string err;
};

// Both captures are finished before returning, because googletest allows one active capture per
// stream and the next Parse() starts new ones. The argv array dies on return, yet tests read
// ProgramWords() afterwards, so the characters behind each word must belong to the caller and
// outlive the driver's use of them.
Outcome Parse(Driver& driver, const std::vector<const char*>& words) {
    std::vector<char*> argv{const_cast<char*>("kestro")};
    for (const char* word : words)
        argv.push_back(const_cast<char*>(word));
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The terminating null is in the vector but not in the count, as for main(): with no words at
    // all, argc is 1 and argv[1] is null.
    const bool ok = driver.ParseOptions(static_cast<int>(argv.size() - 1), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    return {ok, testing::internal::GetCapturedStdout(), err};
}

// Returns the path even when the file could not be opened; the test then fails on the driver's own
// "could not read" error. The mode "w" truncates, so a file left by an earlier run does not leak
// into this one.
std::string WriteTempFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    if (FILE* file = fopen(path.c_str(), "w")) {
        fputs(text.c_str(), file);
        fclose(file);
    }
    return path;
}

// Taken from Driver so that the tables follow a changed default. The usage test, in contrast,
// spells the port out as text.
constexpr uint32_t kPass = Driver::kDefaultInstrsPerPass;
constexpr uint32_t kPort = Driver::kDefaultGdbPort;

// One command line and the complete state expected after it. Settings a row does not touch are
// still compared, against their defaults, so a failed parse also has to leave them alone: a
// refused -port 70000 keeps kPort.
struct CommandCase {
    const char* label;
    std::vector<const char*> words;
    bool ok;
    // The whole of what the fake received, space-separated in order of arrival. Repeats stay, so
    // a=1 followed later by a=5 shows both. The driver keeps instrs_per_pass for itself, which is
    // why rows that set it expect an empty string here.
    const char* properties;
    // Counts the program name too: "prog a1 a2" gives 3. It may be nonzero for a refused line,
    // since a word before the failing option has already been collected.
    uint32_t program_words;
    uint32_t port;
    // 0 both without -sim and with -sim 0, so this value alone does not tell the two apart; the
    // run table does, expecting full passes for the first and a single pass of "0" for the second.
    uint32_t budget;
    // Parsing accepts 0, which -off instrs_per_pass produces; Run() is what refuses it. Numbers
    // may be hexadecimal with underscores, so 0x10_00 is 0x1000, and an invalid one leaves the
    // earlier value in place.
    uint32_t pass;
    // Text the standard error stream must hold (empty: anything) and must not hold.
    const char* err_has;
    const char* err_lacks;
    // Whether the banner and usage are printed.
    bool usage;
};

// clang-format off
const CommandCase kCommandCases[] = {
    {"properties in command-line order", {"-p", "a=1", "-props", "b=2,c=3@d=4", "-on", "e", "-off", "f", "-prop", "a=5", "prog"},
     true, "a=1 b=2 c=3 d=4 e=1 f=0 a=5", 1, kPort, 0, kPass, "", "Unhandled", false},
    {"property without value is refused", {"-prop", "bare", "prog"}, false, "", 1, kPort, 0, kPass,
     "ERROR:Property 'bare' has no value: -prop takes name=value", "", false},
    {"property with an empty value is null", {"-prop", "bare=", "prog"}, true, "bare=<null>", 1, kPort, 0, kPass, "", "", false},
    {"pass size from -on", {"-on", "instrs_per_pass", "prog"}, true, "", 1, kPort, 0, 1, "", "", false},
    {"pass size from -off", {"-off", "instrs_per_pass", "prog"}, true, "", 1, kPort, 0, 0, "", "", false},
    {"pass size number forms", {"-p", "instrs_per_pass=0x10_00", "prog"}, true, "", 1, kPort, 0, 0x1000, "", "", false},
    {"later pass size wins", {"-props", "instrs_per_pass=5,instrs_per_pass=7", "prog"}, true, "", 1, kPort, 0, 7, "", "", false},
    {"pass size not a number", {"-p", "instrs_per_pass=junk", "-p", "instrs_per_pass=", "prog"}, true, "", 1, kPort, 0, kPass,
     "ERROR:Invalid value for property instrs_per_pass: 'junk'", "Unhandled", false},
    {"gdb settings and program arguments", {"-gdb", "-port", "4321", "-target", "t.xml", "-reconnect", "-s", "100", "prog", "a1", "a2"},
     true, "", 3, 4321, 100, kPass, "", "", false},
    {"budget attached and long with equals", {"--sim=0", "prog", "-s0x20"}, true, "", 1, kPort, 0x20, kPass, "", "", false},
    {"hidden tether option", {"-tether", "prog"}, true, "", 1, kPort, 0, kPass, "", "", false},
    {"unhandled property warns", {"-p", "unknown_x=1", "prog"}, true, "unknown_x=1", 1, kPort, 0, kPass,
     "WARN:Unhandled property: unknown_x", "", false},
    {"quiet after the property silences it", {"-p", "unknown_x=1", "prog", "-q"}, true, "unknown_x=1", 1, kPort, 0, kPass, "", "Unhandled", false},
    {"options after the program", {"prog", "-p", "a=1", "arg"}, true, "a=1", 2, kPort, 0, kPass, "", "", false},
    {"double dash ends the options", {"prog", "--", "-p", "a=1"}, true, "", 3, kPort, 0, kPass, "", "", false},
    // A configuration file that cannot be read ends the run, saying why.
    {"missing properties file", {"-propsfile", "/nonexistent/x.props", "-p", "a=1", "prog"}, false, "", 1, kPort, 0, kPass,
     "ERROR:Could not read properties file /nonexistent/x.props: no such file", "", false},
    {"properties file that is a directory", {"-propsfile", "/", "prog"}, false, "", 1, kPort, 0, kPass,
     "ERROR:Could not read properties file /: a directory", "", false},
    {"missing tools configuration file", {"-tcf", "/nonexistent/x.tcf", "prog"}, false, "", 1, kPort, 0, kPass,
     "ERROR:Could not read tools configuration file /nonexistent/x.tcf: no such file", "", false},
    {"tools configuration file that is a directory", {"-tcf", "/", "prog"}, false, "", 1, kPort, 0, kPass,
     "ERROR:Could not read tools configuration file /: a directory", "", false},
    {"help applies nothing", {"-p", "a=1", "-h", "prog"}, false, "", 1, kPort, 0, kPass, "", "", true},
    {"no words", {}, false, "", 0, kPort, 0, kPass, "", "", true},
    {"unknown option", {"-bogus", "prog"}, false, "", 0, kPort, 0, kPass, "Unknown option ' -bogus '\n", "", true},
    {"missing argument", {"prog", "-p"}, false, "", 1, kPort, 0, kPass, "Option ' p ' requires a non-empty argument\n", "", true},
    {"budget beyond 32 bits", {"-sim", "99999999999", "prog"}, false, "", 1, kPort, 0, kPass, "ERROR:Invalid simulation period: '99999999999'", "", false},
    {"budget not a number", {"-sim", "12ab", "prog"}, false, "", 1, kPort, 0, kPass, "ERROR:Invalid simulation period: '12ab'", "", false},
    {"port beyond 16 bits", {"-port", "70000", "prog"}, false, "", 1, kPort, 0, kPass, "ERROR:Invalid GDB server port: '70000'", "", false},
    {"port zero", {"-port", "0", "prog"}, false, "", 1, kPort, 0, kPass, "ERROR:Invalid GDB server port: '0'", "", false},
};
// clang-format on

TEST(Driver, CommandLinesBecomePropertiesSettingsAndResults) {
    // EXPECT rather than ASSERT inside the loop lets the remaining rows run after a mismatch; the
    // label tells which row failed.
    for (const CommandCase& c : kCommandCases) {
        RecordingSink sink;
        Driver driver(&sink);
        const Outcome outcome = Parse(driver, c.words);
        EXPECT_EQ(outcome.ok, c.ok) << c.label;
        // Exact equality also proves that nothing is applied too early: "-p a=1 -h" must leave
        // this empty, so properties may go out only once the whole line has been accepted.
        EXPECT_EQ(sink.seen, c.properties) << c.label;
        EXPECT_EQ(driver.ProgramWordCount(), c.program_words) << c.label;
        EXPECT_EQ(driver.gdb_port(), c.port) << c.label;
        EXPECT_EQ(driver.sim_budget(), c.budget) << c.label;
        EXPECT_EQ(driver.instrs_per_pass(), c.pass) << c.label;
        // An empty err_has is found at position 0, so such rows pass whatever was printed.
        EXPECT_NE(outcome.err.find(c.err_has), std::string::npos) << c.label << ": " << outcome.err;
        // The guard is needed because an empty string is found in any text, which would make the
        // negative check fail for each row that leaves err_lacks empty.
        if (c.err_lacks[0] != '\0') {
            EXPECT_EQ(outcome.err.find(c.err_lacks), std::string::npos) << c.label << ": " << outcome.err;
        }
        EXPECT_EQ(outcome.out.find("USAGE: simulator") != std::string::npos, c.usage) << c.label;
    }
}

// Options are still recognised after the program name, so "-target t.xml" is taken out of the
// words, while "-x" behind the double dash stays a program argument. Given() has to report only
// options really present, not those with a default.
TEST(Driver, KeepsProgramWordsTargetAndGivenOptions) {
    RecordingSink sink;
    Driver driver(&sink);
    ASSERT_TRUE(Parse(driver, {"-gdb", "prog", "-target", "t.xml", "--", "-x", "y"}).ok);
    ASSERT_EQ(driver.ProgramWordCount(), 3u);
    EXPECT_STREQ(driver.ProgramWords()[0], "prog");
    EXPECT_STREQ(driver.ProgramWords()[1], "-x");
    EXPECT_STREQ(driver.ProgramWords()[2], "y");
    EXPECT_STREQ(driver.gdb_target(), "t.xml");
    EXPECT_TRUE(driver.Given(Driver::kOptGdb));
    EXPECT_FALSE(driver.Given(Driver::kOptReconnect));
    EXPECT_FALSE(driver.Given(Driver::kOptSim));
}

// A file's properties take effect at the place of its option: x and y come before m=3, and t after
// it. The comment line is skipped, the value of y ends at the blank, and instrs_per_pass=9 goes to
// the driver instead of the fake. unknown_t is both recorded and warned about, since the fake
// notes a property before refusing it.
TEST(Driver, FilesContributeTheirPropertiesInCommandLineOrder) {
    const std::string props =
        WriteTempFile("driver.props", "x=1\n# a comment\ny=2 trailing words\ninstrs_per_pass=9\n");
    const std::string tcf = WriteTempFile(
        "driver.tcf",
        "<r><configuration name=\"Kestro\"><string>t=4\nunknown_t=5\n</string></configuration></r>");
    RecordingSink sink;
    Driver driver(&sink);
    const Outcome outcome =
        Parse(driver, {"-propsfile", props.c_str(), "-p", "m=3", "-tcf", tcf.c_str(), "prog"});
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(sink.seen, "x=1 y=2 m=3 t=4 unknown_t=5");
    EXPECT_EQ(driver.instrs_per_pass(), 9u);
    EXPECT_NE(outcome.err.find("WARN:Unhandled property: unknown_t"), std::string::npos) << outcome.err;
}

// Asking for help makes ParseOptions() return false, as an error does, so the caller stops in both
// cases. No interface is needed for it.
TEST(Driver, PrintsTheBannerAndTheUsage) {
    Driver driver;
    const Outcome outcome = Parse(driver, {"-help"});
    EXPECT_FALSE(outcome.ok);
    const std::string expected =
        std::string("\n\t\t") + util::version::GetCopyrightMessage() +
        "\n"
        "\n"
        "USAGE: simulator [options...] <program> <args>\n"
        "\n"
        "Global options (all modes):\n"
        "  -h | -help                 Print usage and exit.\n"
        "\n"
        "  -p | -prop <prop=value>    Specify Kestro property.\n"
        "  -props <prop=value,...>    Specify list of Kestro properties.\n"
        "  -on prop                   Same as -prop <prop=1>.\n"
        "  -off prop                  Same as -prop <prop=0>.\n"
        "  -propsfile <file>          Specify Kestro properties file.\n"
        "  -tcf <file>                Specify Tools Configuration file.\n"
        "  -q | -quiet                Do not warn about unrecognised properties\n"
        "                             (default disabled).\n"
        "\n"
        "  -s | -sim <num_insns>      Simulation period.\n"
        "\n"
        "GDB server mode options:\n"
        "  -gdb                       Enable Kestro GDB server mode (default disabled).\n";
    EXPECT_EQ(outcome.out.substr(0, expected.size()), expected);
    // Starts in the middle of a line, so the words before "options are" are not pinned down by
    // this test; the double space is part of the expected text.
    EXPECT_NE(
        outcome.out.find("options are  available:\n  -port <port>               Specify GDB server port "
                         "(default 1234)\n  -target  <file>"),
        std::string::npos);
    // -tether is accepted on the command line, as the command table checks, but must stay out of
    // the usage text.
    EXPECT_EQ(outcome.out.find("tether"), std::string::npos);
    const std::string tail =
        "  -reconnect                 Restart GDB server automatically after disconnect.\n"
        "                             (default disabled).\n\n";
    // Must stop the test: with output shorter than the tail, the unsigned subtraction below would
    // wrap and substr() would throw.
    ASSERT_GE(outcome.out.size(), tail.size());
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail);
}

// Uses no fake, so the answers come from whatever interface Init() sets up. An unknown property
// only causes a warning and parsing still succeeds; gverbose is known and must not be warned
// about.
TEST(Driver, RoutesPropertiesToTheExtendedInterface) {
    Driver driver;
    ASSERT_TRUE(driver.Init());
    const Outcome outcome = Parse(driver, {"-off", "gverbose", "-p", "no_such_property=1", "prog"});
    EXPECT_TRUE(outcome.ok);
    EXPECT_NE(outcome.err.find("Unhandled property: no_such_property"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("Unhandled property: gverbose"), std::string::npos) << outcome.err;
}

// The order of the six start-up properties is part of the check. The fake lives outside the inner
// scope so that its counter can be read after the driver is gone; exactly one destroy() is
// expected, and none while the driver lives.
TEST(Driver, InitSetsTheStartUpPropertiesAndTheDriverDestroysTheInterface) {
    RecordingSink extended;
    {
        Driver driver(&extended);
        EXPECT_TRUE(driver.Init());
        EXPECT_EQ(extended.seen, "kestro_isa_halt_on_reset=0 kestro_sc_mode=0 gverbose=0 kestro_hostlink=1 "
                                 "trace_enabled=0 profiling_enabled=0");
        EXPECT_EQ(extended.destroyed, 0);
    }
    EXPECT_EQ(extended.destroyed, 1);
}

// The first group of fields after the words is copied into the fake before Run(); the second is
// compared afterwards.
struct RunCase {
    const char* label;
    std::vector<const char*> words;
    // The script: halted after the download, halting at the end of this run (0 never), results.
    bool halted;
    // Counted from 1: with 2, a budget of 50 in passes of 10 ends after two passes although 30
    // instructions remain.
    int halt_at_run;
    int download_result;
    int prepare_result;
    bool status32_readable;
    // What must happen.
    bool ok;
    // One entry per run() call, holding the pass size as text. A budget of 25 with passes of 10
    // gives "10", "10", "5": the last pass is cut to what is left. Empty means the core was never
    // run.
    std::vector<std::string> passes;
    const char* err_has;
};

// Must stay above kRunCases, which copies it during static initialisation; within one source file
// that follows the order of definition.
const std::string kFull = std::to_string(Driver::kDefaultInstrsPerPass);

// clang-format off
const RunCase kRunCases[] = {
    {"runs until the halt",           {"prog"},                               false, 3, 1, 1, true,  true,  {kFull, kFull, kFull}, ""},
    {"halted after the download",     {"prog"},                               true,  0, 1, 1, true,  true,  {}, ""},
    {"budget below the pass size",    {"-sim", "100", "prog"},                false, 0, 1, 1, true,  true,  {"100"}, ""},
    {"budget of zero",                {"-sim", "0", "prog"},                  false, 0, 1, 1, true,  true,  {"0"}, ""},
    {"budget split into passes",      {"-sim", "25", "-p", "instrs_per_pass=10", "prog"}, false, 0, 1, 1, true, true, {"10", "10", "5"}, ""},
    {"budget a multiple of the pass", {"-sim", "20", "-p", "instrs_per_pass=10", "prog"}, false, 0, 1, 1, true, true, {"10", "10"}, ""},
    {"halt ends a budgeted run",      {"-sim", "50", "-p", "instrs_per_pass=10", "prog"}, false, 2, 1, 1, true, true, {"10", "10"}, ""},
    {"download fails",                {"prog"},                               false, 0, 0, 1, true,  false, {}, ""},
    {"build fails",                   {"prog"},                               false, 0, 1, 0, true,  false, {}, ""},
    {"status32 unreadable",           {"prog"},                               false, 0, 1, 1, false, false, {}, "ERROR:Could not read STATUS32 of the core"},
    {"pass size of zero refused",     {"-off", "instrs_per_pass", "-sim", "5", "prog"}, false, 0, 1, 1, true, false, {},
     "ERROR:Invalid value for property instrs_per_pass: a pass needs at least one instruction"},
    {"gdb mode cannot start",         {"-gdb", "prog"},                       false, 0, 1, 1, true,  false, {}, "ERROR:Error starting GDB RSP server"},
    {"gdb mode download fails",       {"-gdb", "prog"},                       false, 0, 0, 1, true,  false, {},
     "ERROR:Download failed, please use load from GDB"},
};
// clang-format on

TEST(Driver, RunDownloadsThenRunsPassesUntilHaltOrBudget) {
    for (const RunCase& c : kRunCases) {
        RecordingSink extended;
        extended.halted = c.halted;
        extended.halt_at_run = c.halt_at_run;
        extended.download_result = c.download_result;
        extended.prepare_result = c.prepare_result;
        extended.status32_readable = c.status32_readable;
        Driver driver(&extended);
        ASSERT_TRUE(Parse(driver, c.words).ok) << c.label;
        // Parse() has already ended its own capture, so what Run() prints needs a new one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(driver.Run(), c.ok) << c.label;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(extended.passes, c.passes) << c.label;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << c.label << ": " << err;
    }
}

// Once a property fixed the run period, the interface ignores "run_cycles": each pass of a
// budget then sets the period too, or the budget would not bound the run (a period of 0 would
// even run without end).
TEST(Driver, ABudgetBoundsThePassesWhenAPropertyFixedThePeriod) {
    // Both settings must give the same passes, 100 then 50 for a budget of 150; only the way the
    // size reaches the interface differs.
    for (const bool period_given : {false, true}) {
        SCOPED_TRACE(period_given);
        RecordingSink extended;
        Driver driver(&extended);
        std::vector<const char*> words{"-sim", "150", "-p", "instrs_per_pass=100", "prog"};
        if (period_given)
            words.insert(words.begin(), {"-p", "kestro_sim_period=0"});
        ASSERT_TRUE(Parse(driver, words).ok);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(driver.Run());
        testing::internal::GetCapturedStderr();
        const std::vector<std::string> passes{"100", "50"};
        EXPECT_EQ(extended.passes, passes);
        // The two periods stand side by side because the fake keeps run_cycles out of "seen".
        // Without a period property on the command line the pair must be absent, which the
        // comparison with period_given checks.
        const bool set =
            extended.seen.find("kestro_sim_period=100 kestro_sim_period=50") != std::string::npos;
        EXPECT_EQ(set, period_given) << extended.seen;
    }
}

TEST(Driver, RunBuildsTheSystemThenDownloadsTheProgramWithItsArguments) {
    RecordingSink extended;
    Driver driver(&extended);
    // The budget is what ends this run, as the fake does not halt by default. Placing -sim between
    // the arguments also shows that it is removed from what the program receives.
    ASSERT_TRUE(Parse(driver, {"prog", "a1", "-sim", "1", "a2"}).ok);
    EXPECT_TRUE(driver.Run());
    const std::vector<std::string> calls{"init_ex 0 null null", "prepare_for_simulation 0", "download"};
    EXPECT_EQ(extended.calls, calls);
    const std::vector<std::string> downloaded{"prog", "a1", "a2"};
    EXPECT_EQ(extended.downloaded, downloaded);
    EXPECT_EQ(extended.download_offset, 0u);
    EXPECT_EQ(extended.download_format, 0);
}

// The result of Run() is left unchecked; what counts is that the system is still built and that no
// download is tried or reported as failed.
TEST(Driver, GdbModeWithoutProgramDownloadsNothing) {
    RecordingSink extended;
    Driver driver(&extended);
    ASSERT_TRUE(Parse(driver, {"-gdb", "-port", "4000"}).ok);
    testing::internal::CaptureStderr();
    driver.Run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Download failed"), std::string::npos) << err;
    const std::vector<std::string> calls{"init_ex 0 null null", "prepare_for_simulation 0"};
    EXPECT_EQ(extended.calls, calls);
}

// Neither a fake nor Init() gives this driver an interface, so Run() has to return false instead
// of using a null one.
TEST(Driver, RunWithoutInterfaceFails) {
    Driver driver;
    EXPECT_FALSE(driver.Run());
}

} // namespace
} // namespace kestro::drvmain
