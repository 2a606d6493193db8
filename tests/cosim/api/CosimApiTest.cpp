// The co-simulation C API: contexts from command lines and strings, handle checks, stepping a
// small program with its update records, resets, decoding and disassembly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/conf/SimOptions.h"
#include "cosim/api/CosimApi.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/regs/Status32.h"
#include "util/Arguments.h"

namespace cosim_api_test {
namespace {

namespace enc = kestro::test;
using kestro::sys::System;
using kestro::sys::cpu::Processor;

const std::string kProgs = KESTRO_SHARED_PROGS;

// Callers use the result without a null check, so pass only a handle whose context was created and
// is still alive.
System* SystemOf(simContext__* sim) {
    return System::FromHandle(sim);
}

// A context destroyed at the end of the test.
struct Context {
    // Takes ownership of the handle, which may be null when creation failed: the destructor passes
    // it on, and simDestroyContext accepts null. Copying is deleted because two wrappers would
    // destroy the same context twice.
    explicit Context(simContext__* sim) : sim(sim) {}
    ~Context() { simDestroyContext(sim); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    cpuContext__* cpu() const { return simGetCpuContext(sim, 0); }
    // Reaches past the C API to the same core 0 that cpu() names, so a test can set registers and
    // check state that the API calls leave behind.
    Processor* core() const { return SystemOf(sim)->core(0); }
    simContext__* sim;
};

// The create calls take a writable char*, so the text is copied rather than passed as a literal.
// The copy is gone when this returns, yet the tests still read the program and its arguments
// afterwards, so a context must not keep pointers into the string.
simContext__* FromString(bool cosim, const char* text) {
    std::string copy = text;
    return cosim ? simCreateContextCosim(copy.data()) : simCreateContextStandalone(copy.data());
}

TEST(CosimContextTest, StringsSplitIntoWordsAsTheirFormSays) {
    struct Row {
        const char* name;
        bool cosim;
        const char* options;
        const char* program;             // the program the options name
        std::vector<const char*> target; // the target's arguments after the program
    };
    // The last two rows differ in what a tab does: the Cosim form splits "one\ttwo" into two
    // arguments, while the Standalone form splits at blanks only and keeps it as one. Runs of
    // blanks, leading and trailing ones included, add no empty words.
    const Row rows[] = {
        {"blanks", false, "  sim  -q  -e  a.elf  one  two  ", "a.elf", {"one", "two"}},
        {"Cosim tabs", true, "sim\t-q\t-e\ta.elf one\ttwo", "a.elf", {"one", "two"}},
        {"Standalone tabs", false, "sim -q -e a.elf one\ttwo", "a.elf", {"one\ttwo"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Context c(FromString(row.cosim, row.options));
        ASSERT_NE(c.sim, nullptr);
        EXPECT_EQ(SystemOf(c.sim)->sim_options().program, row.program);
        EXPECT_EQ(SystemOf(c.sim)->sim_options().cosim, row.cosim);
        const kestro::util::Arguments* arguments = c.core()->arguments();
        ASSERT_NE(arguments, nullptr);
        // The program itself is argument 0, so the size is one more than the target list: "one
        // two" gives 3, and the unsplit "one\ttwo" gives 2.
        ASSERT_EQ(arguments->Size(), static_cast<int32_t>(row.target.size() + 1));
        EXPECT_STREQ((*arguments)[0], row.program);
        for (size_t i = 0; i < row.target.size(); ++i) {
            EXPECT_STREQ((*arguments)[static_cast<int32_t>(i + 1)], row.target[i]);
        }
    }
}

TEST(CosimContextTest, AnEmptyStringBuildsTheDefaultCoreAndOnlyCosimRecords) {
    for (bool cosim : {false, true}) {
        for (const char* text : {"", "   "}) {
            SCOPED_TRACE(std::string(cosim ? "Cosim '" : "Standalone '") + text + "'");
            Context c(FromString(cosim, text));
            ASSERT_NE(c.sim, nullptr);
            EXPECT_EQ(SystemOf(c.sim)->core_count(), 1u);
            EXPECT_EQ(simGetSystemId(c.sim), static_cast<int>(SystemOf(c.sim)->id()));
            // Every core of a context is built to record; only the Cosim form keeps recording.
            EXPECT_NE(c.core()->delta(), nullptr);
            EXPECT_EQ(SystemOf(c.sim)->sim_options().cosim, cosim);
            // The record exists in both forms until this reset. Afterwards delta() is null in a
            // Standalone context and still set in a Cosim one, which is why the check is made
            // before and after.
            simHardReset(c.sim);
            EXPECT_EQ(c.core()->delta() != nullptr, cosim);
        }
    }
    // Called directly, because FromString would build a std::string from the null pointer, which
    // is undefined.
    Context null_string(simCreateContextStandalone(nullptr));
    EXPECT_NE(null_string.sim, nullptr);
}

TEST(CosimContextTest, RefusedOptionsGiveNoContext) {
    kestro::test::LogCapture log;
    // The results are compared without a Context wrapper, since a refused command line leaves
    // nothing to destroy. The three cases are an unknown option name, a refused -G value and an
    // architecture file that does not exist.
    EXPECT_EQ(FromString(false, "sim -q -o no_such_option=1"), nullptr);
    EXPECT_EQ(FromString(true, "sim -q -G 3"), nullptr);
    EXPECT_EQ(FromString(true, "sim -q -a /no/such/architecture"), nullptr);
}

TEST(CosimContextTest, BadHandlesAndNumbersAreAnsweredWithNothing) {
    kestro::test::LogCapture log;
    Context c(FromString(false, "sim -q"));
    // Gives a non-null address of readable memory that no create call returned, so a plain null
    // check is not enough to refuse it.
    int bogus_object = 0;
    auto* bogus_sim = reinterpret_cast<simContext__*>(&bogus_object);
    auto* bogus_cpu = reinterpret_cast<cpuContext__*>(&bogus_object);
    // The default context has one core, numbered 0, so 1 is the first number past the end and -1
    // the first below the range.
    EXPECT_EQ(simGetCpuContext(c.sim, 1), nullptr);
    EXPECT_EQ(simGetCpuContext(c.sim, -1), nullptr);
    EXPECT_EQ(simGetCpuContext(nullptr, 0), nullptr);
    EXPECT_EQ(simGetCpuContext(bogus_sim, 0), nullptr);
    EXPECT_EQ(simGetSystemId(bogus_sim), 0);
    EXPECT_EQ(cpuGetCpuId(bogus_cpu), 0);
    EXPECT_EQ(simStep(nullptr), 0);
    EXPECT_EQ(simStepCoreCosim(c.sim, 7), 0);
    EXPECT_EQ(simRun(bogus_sim), 0);
    // A failed load answers 3, unlike the step and run calls, where 0 is the answer to a bad
    // handle. A missing file gives the same 3 in CosimLoadTest.
    EXPECT_EQ(simLoadElfBinary(bogus_sim, "x.elf"), 3);
    EXPECT_EQ(simLoadElfBinary(c.sim, nullptr), 3);
    EXPECT_EQ(simGetEntryPoint(nullptr), 0u);
    // A marker value: if it is still there after the call, nothing was written through the
    // pointer. It is used again below for the destroyed context.
    uint32_t pc = 0x5A5A;
    simGetPC(bogus_cpu, &pc);
    EXPECT_EQ(pc, 0x5A5Au);
    simGetPC(c.cpu(), nullptr);
    char text[256] = "untouched";
    EXPECT_EQ(simDisasmInstruction(bogus_cpu, 0, 0, text), 0);
    EXPECT_STREQ(text, "untouched");
    UpdateInfo info;
    EXPECT_EQ(cpuFetchDecode(bogus_cpu, 0, &info), 0);
    EXPECT_EQ(cpuFetchDecode(c.cpu(), 0, nullptr), 0);
    // From here on the calls return nothing, so the test is that each one comes back without
    // touching the bad handle or the null pointer.
    cpuGetCosimUpdateInfo(c.cpu(), nullptr);
    simHalt(bogus_sim);
    simSoftReset(nullptr);
    simHardReset(bogus_sim);
    cpuReset(nullptr, kPowerDomainCore);
    cpuResetToInitialState(bogus_cpu);
    cpuDecodeInstruction(c.cpu(), nullptr);
    simDestroyContext(bogus_sim);
    simDestroyContext(nullptr);
    EXPECT_NE(log.Text().find("[COSIM]"), std::string::npos);
    // A destroyed context's core is no longer accepted.
    cpuContext__* gone;
    {
        // The inner scope destroys this context while c stays alive, leaving a stale core pointer
        // in gone. The handle has to be refused even though it was once valid and another context
        // still exists.
        Context d(FromString(false, "sim -q"));
        gone = d.cpu();
        ASSERT_NE(gone, nullptr);
    }
    EXPECT_EQ(cpuGetCpuId(gone), 0);
    simGetPC(gone, &pc);
    EXPECT_EQ(pc, 0x5A5Au);
}

TEST(CosimContextTest, ACoreWithoutARecordIsNeitherSteppedNorCopied) {
    kestro::test::LogCapture log;
    Context c(FromString(false, "sim -q"));
    // This reset is what removes the record from a Standalone context; before it, the core would
    // still have one.
    simHardReset(c.sim);
    ASSERT_EQ(c.core()->delta(), nullptr);
    const uint32_t pc = c.core()->state().pc;
    EXPECT_EQ(simStepCosim(c.sim), 0);
    EXPECT_EQ(c.core()->state().pc, pc);
    UpdateInfo info;
    // Filling the struct with 0x77 makes an untouched 32-bit field read 0x77777777, so the check
    // below shows that nothing was copied out.
    memset(&info, 0x77, sizeof(info));
    cpuGetCosimUpdateInfo(c.cpu(), &info);
    EXPECT_EQ(info.zv2.header.pc, 0x77777777u);
    EXPECT_NE(log.Text().find("not built to record"), std::string::npos);
}

TEST(CosimDisasmTest, OperatorNamesEndAtTheExceptionOpcode) {
    // 179 is the last opcode with a name, 180 the first without one. The name must be known to be
    // non-null before it is compared as a string.
    ASSERT_NE(simDisasmOperator(179), nullptr);
    EXPECT_STREQ(simDisasmOperator(179), "exception");
    EXPECT_EQ(simDisasmOperator(180), nullptr);
    EXPECT_EQ(simDisasmOperator(255), nullptr);
    EXPECT_NE(simDisasmOperator(0), nullptr);
}

// A program of a few instructions in memory, stepped with its update records.
class CosimStepTest : public ::testing::Test {
protected:
    // Code and data lie 0x1000 bytes apart, and the longest program here is three instructions, or
    // 12 bytes, so a store to kData cannot overwrite the code.
    static constexpr uint32_t kCode = 0x1000;
    static constexpr uint32_t kData = 0x2000;
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can use context_
        // without checking it.
        context_ = std::make_unique<Context>(
            FromString(true, "sim -q -o isa_family=heron,isa_core=0,ll64_option=1"));
        ASSERT_NE(context_->sim, nullptr);
    }
    void Program(std::initializer_list<uint32_t> words) {
        uint32_t at = kCode;
        for (uint32_t word : words) {
            // A 32-bit instruction is stored as its two halfwords, the first one first.
            for (const uint32_t parcel : {word >> 16, word & 0xFFFF}) {
                // For example, the word 0x12345678 is written as 0x1234 at 0x1000 and 0x5678 at
                // 0x1002, and the next word starts at 0x1004.
                ASSERT_TRUE(
                    SystemOf(context_->sim)->LoadData<kestro::sys::TargetMemorySize::kHalf>(at, parcel));
                at += 2;
            }
        }
        context_->core()->state().pc = kCode;
    }
    // Returns a copy of the record, so the results of earlier steps stay comparable after a later
    // step has replaced the core's own record.
    Zv2UpdateInfo Step() {
        EXPECT_EQ(simStepCosim(context_->sim), 1);
        UpdateInfo info;
        cpuGetCosimUpdateInfo(context_->cpu(), &info);
        return info.zv2;
    }
    // Built in SetUp rather than as a plain member because Context has no default constructor and
    // cannot be copied or moved.
    std::unique_ptr<Context> context_;
};

TEST_F(CosimStepTest, EachStepLeavesItsPcWritesAndAccesses) {
    // The add puts its sum in register 1, the store writes that register to kData, and the load
    // brings the same word back into register 5. The value 11, from 5 + 6, should therefore appear
    // in all three records.
    Program({enc::Rrr(enc::op::kAdd, 1, 2, 3), enc::St({}, 1, 4, 0), enc::Ld({}, 5, 4, 0)});
    Processor& core = *context_->core();
    core.state().R[2] = 5;
    core.state().R[3] = 6;
    core.state().R[4] = kData;

    Zv2UpdateInfo add = Step();
    EXPECT_EQ(add.header.pc, kCode);
    EXPECT_EQ(add.header.inst, enc::Rrr(enc::op::kAdd, 1, 2, 3));
    EXPECT_EQ(add.header.status32, core.status32().GetValue());
    // The count is 0 although uops[0] holds the result of the add, so a reader must not take it as
    // the number of filled entries.
    EXPECT_EQ(add.header.uop_count, 0u);
    EXPECT_EQ(add.uops[0].reg[0].words, 1u);
    EXPECT_EQ(add.uops[0].reg[0].reg, 1u);
    EXPECT_EQ(add.uops[0].reg[0].data[0], 11u);
    // The three steps show the values in use: 0 for no memory access, 1 for a load and 2 for a
    // store.
    EXPECT_EQ(add.uops[0].mem_kind, 0u);

    Zv2UpdateInfo store = Step();
    EXPECT_EQ(store.header.pc, kCode + 4);
    EXPECT_EQ(store.uops[0].mem_kind, 2u);
    EXPECT_EQ(store.uops[0].mem_address, kData);
    EXPECT_EQ(store.uops[0].mem_size, 4u);
    EXPECT_EQ(store.uops[0].mem_data[0], 11u);
    EXPECT_EQ(store.uops[0].reg[0].words, 0u); // the step's record was cleared first

    Zv2UpdateInfo load = Step();
    EXPECT_EQ(load.uops[0].mem_kind, 1u);
    EXPECT_EQ(load.uops[0].mem_data[0], 11u);
    EXPECT_EQ(load.uops[0].reg[1].reg, 5u); // a load result is the second destination

    uint32_t pc = 0;
    simGetPC(context_->cpu(), &pc);
    // Three instructions of four bytes each lead from 0x1000 to 0x100C.
    EXPECT_EQ(pc, kCode + 12);
}

TEST_F(CosimStepTest, FetchDecodeDescribesWithoutExecuting) {
    Program({enc::Rrr(enc::op::kAdd, 1, 2, 3)});
    Processor& core = *context_->core();
    core.state().R[2] = 5;
    UpdateInfo info;
    // The fill is nonzero so that the fields expected to be 0 below pass only if the call really
    // wrote them.
    memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(cpuFetchDecode(context_->cpu(), kCode, &info), 1);
    EXPECT_EQ(core.state().R[1], 0u);
    EXPECT_EQ(core.state().pc, kCode);
    EXPECT_EQ(info.zv2.header.pc, kCode);
    EXPECT_EQ(info.zv2.header.inst, enc::Rrr(enc::op::kAdd, 1, 2, 3));
    EXPECT_EQ(info.zv2.header.fetch_exception, 0u);
    EXPECT_EQ(info.zv2.header.wp_action, 2u);
    EXPECT_EQ(info.zv2.uops[0].reg[0].reg, 1u);
    EXPECT_EQ(info.zv2.uops[0].reg[0].words, 1u);
    // The destination is named with its size, but its value is 0 because the add has not run.
    EXPECT_EQ(info.zv2.uops[0].reg[0].data[0], 0u);
    // Without a branch predictor the next address is the sequential one.
    EXPECT_EQ(info.zv2.header.pred_target, kCode + 4);
    EXPECT_EQ(info.zv2.header.pred_outcome, 0u);
}

TEST_F(CosimStepTest, DecodeInstructionNamesOperands) {
    // No program is loaded here: the instruction word and its address come in through the struct,
    // and only the source value is read from the core.
    Processor& core = *context_->core();
    core.state().R[2] = 0x22;
    DecodedInst inst;
    memset(&inst, 0, sizeof(inst));
    inst.pc = kCode;
    inst.inst = enc::Rrr(enc::op::kAdd, 1, 2, 3);
    cpuDecodeInstruction(context_->cpu(), &inst);
    EXPECT_EQ(inst.valid, 1);
    // The major opcode is the top five bits of the 32-bit word.
    EXPECT_EQ(inst.major_opcode, inst.inst >> 27);
    EXPECT_EQ(inst.src1_present, 1);
    EXPECT_EQ(inst.src1_reg, 2u);
    EXPECT_EQ(inst.src1_value, 0x22u);
    EXPECT_EQ(inst.src1_is_imm, 0);
    EXPECT_EQ(inst.dst1_present, 1);
    EXPECT_EQ(inst.dst1_reg, 1u);

    char text[256];
    const int flags = simDisasmInstruction(context_->cpu(), inst.inst, 0, text);
    EXPECT_EQ(flags, 0);
    EXPECT_NE(std::string(text).find("add"), std::string::npos) << text;
}

TEST_F(CosimStepTest, ResetsByPowerDomain) {
    Program({enc::Rrr(enc::op::kAdd, 1, 2, 3)});
    Processor& core = *context_->core();
    core.state().R[1] = 0x1234;
    // The cast makes a domain number that must be ignored, so both the register and pc keep their
    // values.
    cpuReset(context_->cpu(), static_cast<PowerDomain>(3));
    EXPECT_EQ(core.state().R[1], 0x1234u);
    EXPECT_EQ(core.state().pc, kCode);
    cpuReset(context_->cpu(), kPowerDomainCcms); // no closely coupled memory: nothing happens
    EXPECT_EQ(core.state().pc, kCode);
    // Only the core domain moves pc away from kCode. The two calls before it must leave pc there
    // for this check to mean anything.
    cpuReset(context_->cpu(), kPowerDomainCore);
    EXPECT_NE(core.state().pc, kCode);
}

TEST(CosimLoadTest, ProgramImagesLoadAndReportTheirFailures) {
    const std::string elf = kProgs + "/elf/greet-heron-O2.elf";
    if (access(elf.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    kestro::test::LogCapture log;
    Context c(FromString(false, "sim -q -o isa_family=heron -p emt=1"));
    EXPECT_EQ(simLoadElfBinary(c.sim, elf.c_str()), 0);
    // Loading the ELF file also places the core at its entry point, so both values agree before
    // anything is stepped.
    EXPECT_EQ(simGetEntryPoint(c.sim), c.core()->state().pc);
    EXPECT_NE(simGetEntryPoint(c.sim), 0u);
    EXPECT_EQ(simLoadHexBinary(c.sim, (kProgs + "/image/greet-heron-O2.hex").c_str()), 0);
    EXPECT_EQ(simLoadBinaryImage(c.sim, (kProgs + "/image/greet-heron-O2.bin").c_str()), 0);
    EXPECT_EQ(simLoadElfBinary(c.sim, "/no/such/program.elf"), 3);
}

} // namespace
} // namespace cosim_api_test

namespace cosim_api_test {
namespace {

// A file that cannot be opened reads as an empty string. The loop ends when fread returns 0, and a
// short last block is appended with its true length.
std::string ReadFile(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
            text.append(buffer, n);
        }
        fclose(f);
    }
    return text;
}

// simStepCosim answers 0 at the step that ends the program, and the program's output is whole.
TEST(CosimRunTest, SteppingEndsAtTheProgramsExit) {
    const std::string elf = kProgs + "/elf/greet-heron-O2.elf";
    if (access(elf.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    // The process id keeps test processes running side by side from writing to the same file.
    const std::string out = ::testing::TempDir() + "kestro_cosim_run_" + std::to_string(getpid()) + ".out";
    const std::string options = "sim -q -O " + out + " -e " + elf +
                                " -o isa_family=heron,ll64_option=1,mpy_option=wlh1 -p emt=1 one two";
    Context c(FromString(true, options.c_str()));
    ASSERT_NE(c.sim, nullptr);
    ASSERT_EQ(simLoadElfBinary(c.sim, elf.c_str()), 0);
    long steps = 0;
    // The final step answers 0 and is not counted. The limit turns a program that never ends into
    // a failed check below instead of a hang.
    while (steps < 1000000 && simStepCosim(c.sim) == 1) {
        ++steps;
    }
    EXPECT_LT(steps, 1000000);
    EXPECT_NE(c.core()->state().H, 0);
    // The context is still alive here, so output may still sit in stdio buffers; flushing all
    // streams puts it in the file before the comparison.
    fflush(nullptr);
    EXPECT_EQ(ReadFile(out), ReadFile(kProgs + "/expected/greet.out"));
    unlink(out.c_str());
}

} // namespace
} // namespace cosim_api_test
