// Every shared target program co-simulated twice through the C API, in a simulation built for
// the interpreter and in one built for fast mode with synchronous compilation: the update
// record of every step of the first instructions is the same byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cosim/UpdateRecord.h"
#include "cosim/api/CosimApi.h"
#include "support/ProgramManifest.h"

namespace cosim_modes_test {
namespace {

// Steps each shared program twice through the C API and compares the raw bytes of the update
// records. Cases turns the program manifest into test parameters, and FamilyOptions supplies each
// one's command-line options. For each case the test calls Records for the interpreter and then
// for fast mode; each call creates, steps and destroys its own simulation and returns the records
// back to back in one buffer. The step counts must match before the buffers are compared, since
// record i is found in both at i times the record size.
const std::string kProgs = KESTRO_SHARED_PROGS;

// The steps compared of each program.
constexpr int kSteps = 4000;

// The co-simulation command line's form of each family's properties file.
const char* FamilyOptions(const std::string& family) {
    if (family == "heron") {
        return "-o "
               "isa_family=heron,isa_core=0,mpy_option=wlh1,div_rem_option=1,ll64_option=1,atomic_option=1 "
               "-p emt=1";
    }
    if (family == "wren") {
        return "-o isa_family=wren,isa_core=0,mpy_option=wlh1,div_rem_option=1,code_density_option=2,"
               "swap_option=1,bitscan_option=1,shift_option=3 -p emt=1";
    }
    if (family == "plover") {
        return "-o isa_family=plover,mpy32=1 -p emt=1";
    }
    // Any family not named above ends up here, so a new family in the manifest runs as finch until
    // it gets its own branch.
    return "-o isa_family=finch -p emt=1";
}

struct CosimCase {
    std::string name;
    std::string elf;
    std::string options;
    std::string args;
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the struct's
// bytes.
void PrintTo(const CosimCase& run, std::ostream* out) {
    *out << run.name;
}

std::vector<CosimCase> Cases() {
    std::vector<CosimCase> cases;
    for (const kestro::test::ProgramRun& run : kestro::test::ReadProgramManifest(kProgs)) {
        // A program that reads its standard input would wait for it.
        if (!run.input.empty()) {
            continue;
        }
        std::string args;
        for (const std::string& arg : run.args) {
            // Each argument brings its own leading space, so the result can follow the options
            // directly: "a" and "b" give " a b".
            args += " " + arg;
        }
        cases.push_back(
            {run.Name(), kProgs + "/elf/" + run.Name() + ".elf", FamilyOptions(run.family), args});
    }
    // GoogleTest reports a parameterized suite without parameters as a failure; this placeholder
    // leaves one case, which the test skips.
    if (cases.empty()) {
        cases.push_back({"absent", "", "", ""});
    }
    return cases;
}

// The records of the first kSteps steps, one after another.
std::vector<uint8_t> Records(const CosimCase& run, bool fast, int* steps) {
    std::string options = "sim -q " + std::string(fast ? "--fast --fast-disable-async-jit " : "") + "-e " +
                          run.elf + " " + run.options + run.args;
    std::vector<uint8_t> records;
    ::testing::internal::CaptureStdout();
    simContext__* sim = simCreateContextCosim(options.data());
    *steps = 0;
    // A refused command line leaves zero steps and no records, which the caller's minimum step
    // count turns into a failure.
    if (sim != nullptr) {
        cpuContext__* cpu = simGetCpuContext(sim, 0);
        UpdateInfo info;
        for (int i = 0; i < kSteps && cpu != nullptr; ++i) {
            // Zeroed before every step so that bytes the API leaves unwritten, padding included,
            // cannot differ between the runs.
            std::memset(&info, 0, sizeof(info));
            // The step that returns 0 is neither recorded nor counted, in either mode.
            if (simStepCosim(sim) == 0) {
                break;
            }
            cpuGetCosimUpdateInfo(cpu, &info);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&info.zv2);
            records.insert(records.end(), bytes, bytes + sizeof(info.zv2));
            ++*steps;
        }
        simDestroyContext(sim);
    }
    ::testing::internal::GetCapturedStdout();
    return records;
}

class CosimModes : public ::testing::TestWithParam<CosimCase> {};

TEST_P(CosimModes, RecordsAgreeInBothModes) {
    const CosimCase& run = GetParam();
    if (run.name == "absent" || access(run.elf.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    int interpreted_steps = 0;
    int fast_steps = 0;
    const std::vector<uint8_t> interpreted = Records(run, false, &interpreted_steps);
    const std::vector<uint8_t> fast = Records(run, true, &fast_steps);
    // Without a minimum, two runs that both failed to start would agree at zero steps.
    ASSERT_GT(interpreted_steps, 100);
    // Equal counts mean equal buffer lengths, which keeps the indexing into `fast` below in
    // bounds.
    ASSERT_EQ(fast_steps, interpreted_steps);
    constexpr size_t kRecord = sizeof(Zv2UpdateInfo);
    for (int i = 0; i < interpreted_steps; ++i) {
        if (std::memcmp(interpreted.data() + i * kRecord, fast.data() + i * kRecord, kRecord) != 0) {
            Zv2UpdateInfo a;
            Zv2UpdateInfo b;
            std::memcpy(&a, interpreted.data() + i * kRecord, kRecord);
            std::memcpy(&b, fast.data() + i * kRecord, kRecord);
            ADD_FAILURE() << "step " << i << ": pc 0x" << std::hex << a.header.pc << " / 0x" << b.header.pc
                          << ", micro-operations " << std::dec << a.header.uop_count << " / "
                          << b.header.uop_count;
            // Only the first difference is reported, as later steps may differ merely because of
            // it.
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CosimModes, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CosimCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 // GoogleTest accepts only letters, digits and underscores here.
                                 // Names must also stay distinct after the replacement: "a-b" and
                                 // "a_b" would collide. The cast keeps negative char values out of
                                 // isalnum.
                                 if (!isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

} // namespace

} // namespace cosim_modes_test
