/*
 * Compares the text that print_stats writes with expected reports, character for character in
 * nearly every test. No program is simulated: each test builds a core with chosen options, writes
 * counters and histograms by hand, and prints. The times are therefore zero, and the expected text
 * can be put together from a common part plus the sections that the options switch on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ioc/Histogram.h"
#include "isa/zorn/OpCode.h"
#include "support/TestCore.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {
namespace {

using Counter = pct::PerformanceCounters;

class StatisticsReportTest : public test::TestCore, public ::testing::Test {
protected:
    // Build must have run first, as this prints from core_. The report goes through a temporary
    // file because print_stats writes to a FILE, and the text is read back whole.
    std::string Report() {
        FILE* out = std::tmpfile();
        // An ASSERT would not compile here, since it returns without a value; hence the check and
        // the early return.
        EXPECT_NE(out, nullptr);
        if (out == nullptr) {
            return "";
        }
        core_->print_stats(out);
        // Goes back to the start before reading; without it the read would begin behind the
        // report.
        std::rewind(out);
        std::string text;
        char buffer[512];
        // A line longer than the buffer arrives in pieces, which join up again unchanged.
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
            text += buffer;
        }
        std::fclose(out);
        return text;
    }
};

const std::string kDash49(49, '-');
const std::string kDash53(53, '-');
const std::string kDash50(50, '-');

// The part every report has, for the given instruction counts of a run that took no time.
std::string CommonPart(unsigned translated, unsigned interpreted, const char* translated_pct,
                       const char* interpreted_pct) {
    char lines[2048];
    // The table names translated instructions first and the plain lines below it name interpreted
    // ones first, so the two arguments change places. The shares come in as finished text, while
    // the total is the sum: 1 and 3 give 4.
    std::snprintf(
        lines, sizeof lines,
        "\nInstruction Execution Profile\n%s\n"
        "                            Instructions   %%Total\n%s\n"
        " Translated instructions:  %12u%10s\n"
        " Interpreted instructions: %12u%10s\n"
        " Total instructions:       %12u    100.00\n%s\n\n"
        "Simulation Time Statistics [Seconds]\n%s\n"
        "        Simulation  JIT-Profiling  Hostlink   Total\n"
        " Time:        0.00           0.00      0.00    0.00\n%s\n\n"
        "Interpreted instructions = %u\nTranslated instructions  = %u\nTotal instructions       = %u\n"
        "\nSimulation time = 0.00 [Seconds]\nSimulation rate = 0.00 [MIPS]\n",
        kDash49.c_str(), kDash49.c_str(), translated, translated_pct, interpreted, interpreted_pct,
        translated + interpreted, kDash49.c_str(), kDash53.c_str(), kDash53.c_str(), interpreted, translated,
        translated + interpreted);
    return lines;
}

TEST_F(StatisticsReportTest, ARunWithoutInstructionsReportsZeroes) {
    Build(test::FamilyNamed("Wren10"));
    // With a total of 0 the shares print as 0.00 instead of dividing by zero, yet the total line
    // still says 100.00.
    EXPECT_EQ(Report(), CommonPart(0, 0, "0.00", "0.00") + "\n");
}

TEST_F(StatisticsReportTest, InstructionCountsAndShares) {
    Build(test::FamilyNamed("Wren10"));
    // 3 of 4 instructions are 75.00 percent and 1 of 4 is 25.00.
    core_->performance_counters()->counters()[Counter::kInterpretedInstructions] = 3;
    core_->performance_counters()->counters()[Counter::kNativeInstructions] = 1;
    EXPECT_EQ(Report(), CommonPart(1, 3, "25.00", "75.00") + "\n");
}

TEST_F(StatisticsReportTest, CycleLinesOnlyWithCycleCounting) {
    Build(test::FamilyNamed("Wren10"),
          [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.cycle = true; });
    core_->performance_counters()->counters()[Counter::kInterpretedInstructions] = 4;
    // 10 cycles over 4 instructions give 2.500 cycles per instruction, and the inverse is 0.400.
    // The clock rate stays 0.0 because no time passed.
    core_->performance_counters()->counters()[Counter::kCycles] = 10;
    EXPECT_EQ(Report(), CommonPart(0, 4, "0.00", "100.00") +
                            "Cycle count     = 10 [Cycles]\nCPI             =  2.500\n"
                            "IPC             =  0.400\nEffective clock = 0.0 [MHz]\n\n");
}

TEST_F(StatisticsReportTest, TheProfileListsOpcodesMostFrequentFirst) {
    Build(test::FamilyNamed("Wren10"),
          [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.profile = true; });
    util::Histogram* opcodes = core_->performance_counters()->histogram(Counter::kOpcodeFrequency);
    ASSERT_NE(opcodes, nullptr);
    // Opcode 1 gets the higher count, so a listing sorted by opcode number instead of frequency
    // would fail.
    opcodes->inc(1, 3); // add
    opcodes->inc(0, 1); // mov
    // Shown on its own line and not added to the total of 4. The histogram does not feed the
    // instruction counters either, so the common part still shows zeroes.
    core_->performance_counters()->counters()[Counter::kDelaySlotInstructions] = 2;
    const std::string profile = "Dynamic instruction frequencies, out of total 4\n" + kDash50 +
                                "\n add       \t3\t 75.00\n mov       \t1\t 25.00\n" + kDash50 +
                                "\n Delay slot instructions:2\n" + kDash50 + "\n\n";
    EXPECT_EQ(Report(), profile + CommonPart(0, 0, "0.00", "0.00") + "\n");
}

// Branch PCs by opcode, with the outcomes of their predictions: bcc ran 3 times at 0x100 (two
// correct predictions, one wrong) and once at 0x108 (never predicted).
void FillBranches(Counter& counters) {
    // The branch histogram is keyed by opcode and then PC, the prediction histogram by PC and then
    // outcome. Outcome 1 is printed as CT and 16 as IT.
    counters.multi_histogram(Counter::kBranchPc)->inc(isa::zorn::OpCode::bcc, 0x100, 3);
    counters.multi_histogram(Counter::kBranchPc)->inc(isa::zorn::OpCode::bcc, 0x108, 1);
    counters.multi_histogram(Counter::kBranchPrediction)->inc(0x100, 1, 2);
    counters.multi_histogram(Counter::kBranchPrediction)->inc(0x100, 16, 1);
}

const std::string kDash66(66, '-');
const std::string kControlFlowHeader = kDash66 +
                                       "\nControl-Flow Statistics: [kind: [# frequency total]}\n  [PC:  [# "
                                       "frequency] [C cycles]] [pred kind: [# "
                                       "frequency] ...] ]\n" +
                                       kDash66 + "\n";

TEST_F(StatisticsReportTest, ControlFlowListsBranchPcsWithTheirPredictionOutcomes) {
    Build(test::FamilyNamed("Wren10"), [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        sim.cycle = true;
        sim.control_flow_recording = true;
    });
    FillBranches(*core_->performance_counters());
    const std::string bcc = isa::zorn::OpCode::ToString(isa::zorn::OpCode::bcc);
    // The hit rate counts predicted branches alone: 2 of 3 is 66.67, although bcc ran 4 times. The
    // branch at 0x108 has no outcomes and so no outcome brackets.
    const std::string section = kControlFlowHeader + "\n " + bcc +
                                ":      4[#] 66.67[%HITS]\n"
                                "   [0x00000100:     3[#] [CT :   2[#]] [IT :   1[#]]]\n"
                                "   [0x00000108:     1[#]]\n" +
                                kDash66 + "\n\n";
    // Cycles and instructions are both 0 here, and the ratios must print as 0.000.
    EXPECT_EQ(Report(), section + CommonPart(0, 0, "0.00", "0.00") +
                            "Cycle count     = 0 [Cycles]\nCPI             =  0.000\n"
                            "IPC             =  0.000\nEffective clock = 0.0 [MHz]\n\n");
}

TEST_F(StatisticsReportTest, ControlFlowShowsCyclesWhenInstructionCyclesAreRecorded) {
    Build(test::FamilyNamed("Wren10"), [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) {
        sim.cycle = true;
        sim.control_flow_recording = true;
        sim.inst_cycle_recording = true;
    });
    FillBranches(*core_->performance_counters());
    // All 9 cycles belong to 0x100. The PC without an entry shows 0, and the opcode line shows the
    // sum.
    core_->performance_counters()->histogram(Counter::kCyclesPerInstruction)->inc(0x100, 9);
    const std::string bcc = isa::zorn::OpCode::ToString(isa::zorn::OpCode::bcc);
    const std::string report = Report();
    // Looks for the section inside the report, so the parts around it are not checked again here.
    EXPECT_NE(report.find(kControlFlowHeader + "\n " + bcc +
                          ":      4[#]      9[C] 66.67[%HITS]\n"
                          "   [0x00000100:     3[#]     9[C] [CT :   2[#]] "
                          "[IT :   1[#]]]\n"
                          "   [0x00000108:     1[#]     0[C]]\n"),
              std::string::npos)
        << report;
}

TEST_F(StatisticsReportTest, WithoutCycleCountingThereIsNoControlFlowSection) {
    Build(test::FamilyNamed("Wren10"),
          [](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.control_flow_recording = true; });
    // The histograms are filled, so the section is missing because sim.cycle is off and not for
    // want of data.
    FillBranches(*core_->performance_counters());
    EXPECT_EQ(Report(), CommonPart(0, 0, "0.00", "0.00") + "\n");
}

} // namespace
} // namespace kestro::sys::cpu
