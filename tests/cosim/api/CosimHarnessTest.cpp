// The C co-simulator (harness/CosimHarness.c), linked only against the exported API, steps real
// target programs and checks every update record against the debug interpreter's trace.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace cosim_harness_test {
namespace {

const std::string kProgs = KESTRO_SHARED_PROGS;

using HarnessFunction = int (*)(char* options, const char* program, const char* trace_path, long budget,
                                char* text, int room);

// The elf field serves as the file name under the shared programs, as part of the temporary file
// names and as the source of the test's name, so each row needs a different one.
struct CosimRun {
    const char* elf;
    const char* options;
    const char* arguments;
};

// The co-simulation command line's form of each family's properties file.
const CosimRun kRuns[] = {
    {"greet-heron-O2.elf",
     "-o isa_family=heron,isa_core=0,mpy_option=wlh1,div_rem_option=1,ll64_option=1,atomic_option=1 -p emt=1",
     "one two"},
    {"exitcode-heron-Os.elf",
     "-o isa_family=heron,isa_core=0,mpy_option=wlh1,div_rem_option=1,ll64_option=1,atomic_option=1 -p emt=1",
     ""},
    {"fletcher-wren-O2.elf",
     "-o isa_family=wren,isa_core=0,mpy_option=wlh1,div_rem_option=1,code_density_option=2,swap_option=1,"
     "bitscan_option=1,shift_option=3 -p emt=1",
     ""},
    {"greet-plover-Os.elf", "-o isa_family=plover,mpy32=1 -p emt=1", "one two"},
    {"greet-finch-O2.elf", "-o isa_family=finch -p emt=1", "one"},
};

class CosimHarnessTest : public ::testing::TestWithParam<CosimRun> {};

TEST_P(CosimHarnessTest, EveryRecordAgreesWithTheTrace) {
    const CosimRun& run = GetParam();
    const std::string elf = kProgs + "/elf/" + run.elf;
    if (access(elf.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    // RTLD_NOW resolves the library's functions at once, so a missing API export fails here with a
    // message and not in the middle of a run. RTLD_LOCAL keeps its symbols from being used by
    // libraries loaded later.
    void* library = dlopen(KESTRO_TEST_COSIM_HARNESS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // dlsym returns an untyped pointer, so the compiler cannot compare HarnessFunction with the C
    // definition. A change to the parameters has to be made on both sides.
    auto harness = reinterpret_cast<HarnessFunction>(dlsym(library, "kestro_cosim_harness"));
    ASSERT_NE(harness, nullptr);
    // The process id and program name keep the files of parallel processes and of different rows
    // apart.
    const std::string base =
        ::testing::TempDir() + "kestro_cosim_" + std::to_string(getpid()) + "_" + run.elf;
    const std::string trace = base + ".trace";
    // The trace path goes in twice, here in the options and again as an argument to the harness,
    // and both must name the same file. The string is not const because the harness takes a
    // writable char*.
    std::string options = "harness -q -t -U " + trace + " -O " + base + ".out -e " + elf + " " + run.options +
                          " " + run.arguments;
    std::vector<char> report(16384);
    const int mismatches =
        harness(options.data(), elf.c_str(), trace.c_str(), 5000000, report.data(), int(report.size()));
    EXPECT_EQ(mismatches, 0) << report.data();
    // The run ended by itself, well within the budget.
    EXPECT_NE(std::string(report.data()).find(" steps compared"), std::string::npos) << report.data();
    // atol reads the number at the start of the report, so "1234 steps compared" gives 1234. Text
    // that starts with no number gives 0 and fails the lower bound, which also catches a program
    // that stopped almost at once.
    EXPECT_LT(atol(report.data()), 1000000) << report.data();
    EXPECT_GT(atol(report.data()), 1000) << report.data();
    // The report lies in this test's own buffer, so closing the library does not affect it.
    dlclose(library);
    unlink(trace.c_str());
    unlink((base + ".out").c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, CosimHarnessTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<CosimRun>& info) {
                             // Googletest allows only letters, digits and underscores in these
                             // names, so greet-heron-O2.elf becomes greet_heron_O2_elf. Names must
                             // still differ after the replacement.
                             std::string name = info.param.elf;
                             for (char& c : name) {
                                 // isalnum is undefined for negative values other than EOF, and a
                                 // plain char may be negative, hence the cast.
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

} // namespace
} // namespace cosim_harness_test

namespace cosim_harness_test {
namespace {

using AccessHarnessFunction = int (*)(char* options, const char* program, long budget, char* text, int room);

// The C co-simulator reads and writes registers and memory, finds the TLB entry and the cache line
// that a Heron program made, and trains its own predictor with a loop branch.
TEST(CosimAccessHarnessTest, ACoSimulatorInspectsAndSteersAHeronCore) {
    const std::string elf = kProgs + "/features/elf/mmu2-heron-mmu.elf";
    if (access(elf.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    void* library = dlopen(KESTRO_TEST_COSIM_HARNESS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    // This entry point takes no trace path, so it needs its own function type; calling it through
    // HarnessFunction would shift the later arguments.
    auto harness = reinterpret_cast<AccessHarnessFunction>(dlsym(library, "kestro_cosim_access_harness"));
    ASSERT_NE(harness, nullptr);
    const std::string base = ::testing::TempDir() + "kestro_cosim_access_" + std::to_string(getpid());
    const std::string arch = base + ".arch";
    {
        FILE* out = fopen(arch.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // Each ADD_ line refers by name to a part described on an earlier line: the caches,
        // predictor and MMU come after their own descriptions, the core is added to the module,
        // and the module to the system.
        fputs("CACHE  ic 32768 6 4 R 64 1 1\n"
              "CACHE  dc 16384 6 2 R 64 2 1\n"
              "BPU    bp A 1024 2 256 8 0 32 0\n"
              "MMU    u 0 4 8192 128 2 8388608 16\n"
              "CORE   c 1 32 ZV2 0\n"
              "ADD_CACHE ic I\n"
              "ADD_CACHE dc D\n"
              "ADD_BPU bp\n"
              "ADD_MMU u\n"
              "MODULE m\n"
              "ADD_CORE c 1\n"
              "SYSTEM s 250 0 4294967292 32 5 1\n"
              "ADD_MODULE m 1\n",
              out);
        // Closing the file writes out its buffered text, which must be complete before the harness
        // opens it through -a.
        fclose(out);
    }
    std::string options = "harness -q -L -a " + arch + " -O " + base + ".out -e " + elf +
                          " -o isa_family=heron,isa_core=0,mpy_option=wlh1,div_rem_option=1,ll64_option=1,"
                          "atomic_option=1,has_interrupts=1 -p emt=1";
    std::vector<char> report(8192);
    // Any answer other than 0 fails the test and prints the harness's report.
    EXPECT_EQ(harness(options.data(), elf.c_str(), 5000000, report.data(), int(report.size())), 0)
        << report.data();
    dlclose(library);
    unlink(arch.c_str());
    unlink((base + ".out").c_str());
}

} // namespace
} // namespace cosim_harness_test
