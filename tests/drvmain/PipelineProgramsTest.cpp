// Runs every shared target program of the Wren family, the family that cycle mode times, in
// cycle mode with each pipeline model: the program prints what it prints untimed, and the cycle
// count at the end of the run is not below the instruction count.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/ElfImageWriter.h"
#include "support/Encoder.h"
#include "support/ProgramManifest.h"

namespace kestro::drvmain::test::pipeline_programs_test {
namespace {

namespace enc = kestro::test;

const std::string kProgs = KESTRO_SHARED_PROGS;
constexpr const char* kBudget = "400000000";

struct PipelineRun {
    kestro::test::ProgramRun program;
    // The pipeline word of the CORE statement.
    std::string pipeline;
};

void PrintTo(const PipelineRun& run, std::ostream* out) {
    *out << run.program.Name() << " on " << run.pipeline;
}

std::vector<PipelineRun> Runs() {
    std::vector<PipelineRun> runs;
    for (const kestro::test::ProgramRun& program : kestro::test::ReadProgramManifest(kProgs)) {
        if (program.family != "wren") {
            continue;
        }
        for (const char* pipeline : {"WAHOO", "TARPON", "Egret"}) {
            runs.push_back({program, pipeline});
        }
    }
    // Without the programs one case stands for the whole suite and says why it is skipped.
    if (runs.empty()) {
        runs.push_back({{"absent", {}, "", "none", "none"}, "none"});
    }
    return runs;
}

// The number after `label` in `text`, or -1.
long long Figure(const std::string& text, const std::string& label) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(label + " *= *([0-9]+)"))) {
        return -1;
    }
    return std::stoll(match[1]);
}

class PipelineProgram : public ::testing::TestWithParam<PipelineRun> {};

TEST_P(PipelineProgram, KeepsItsOutputAndCountsAtLeastACycleAnInstruction) {
    const PipelineRun& run = GetParam();
    const kestro::test::ProgramRun& program = run.program;
    struct stat info {};
    if (program.program == "absent" || stat(kProgs.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target programs not found in " << kProgs;
    }
    const std::string name = program.Name() + "-" + run.pipeline;
    const std::string arch = TempPath(name + ".arch");
    {
        std::ofstream out(arch);
        out << "CORE   c 1 32 " << run.pipeline << " 0\n"
            << "MODULE m\n"
            << "ADD_CORE c 1\n"
            << "SYSTEM s 250 0 4294967292 32 5 1\n"
            << "ADD_MODULE m 1\n";
    }
    std::vector<std::string> args{"-propsfile",
                                  kProgs + "/" + program.family + ".props",
                                  "-sim",
                                  kBudget,
                                  "-p",
                                  "kestro_arch=" + arch,
                                  "-p",
                                  "kestro_cycle=1",
                                  "-p",
                                  "kestro_print_stats_on_exit=1",
                                  kProgs + "/elf/" + program.Name() + ".elf"};
    args.insert(args.end(), program.args.begin(), program.args.end());
    const ProcessResult result =
        RunKestro(args, name, program.input.empty() ? "/dev/null" : kProgs + "/input/" + program.input);
    std::remove(arch.c_str());

    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    // The program's own output comes first and unchanged; cycle mode prints the main-memory
    // statistics after it.
    const std::string expected = ReadWholeFile(kProgs + "/expected/" + program.program + ".out");
    ASSERT_GE(result.out.size(), expected.size()) << result.out;
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    const std::string rest = result.out.substr(expected.size());
    EXPECT_TRUE(rest.empty() || rest.rfind("MAIN Memory Statistics\n-----", 0) == 0) << rest;

    const std::string report = result.out + result.err;
    const long long instructions = Figure(report, "Total instructions");
    const long long cycles = Figure(report, "Cycle count");
    ASSERT_GT(instructions, 0) << result.err;
    ASSERT_GT(cycles, 0) << result.err;
    EXPECT_GE(cycles, instructions);
}

INSTANTIATE_TEST_SUITE_P(Manifest, PipelineProgram, ::testing::ValuesIn(Runs()),
                         [](const ::testing::TestParamInfo<PipelineRun>& info) {
                             return TestCaseName(info.param.program.program + "_" + info.param.program.level +
                                                 "_" + info.param.pipeline);
                         });

// A traced run in cycle mode begins each line with the cycle columns; with the timing columns
// on, the twelve-stage models append their pipeline diagram to them.
TEST(PipelineTrace, LinesCarryTheCyclesAndTheDiagramOfTheTwelveStageModels) {
    const std::string elf = kProgs + "/elf/greet-wren-O2.elf";
    struct stat info {};
    if (stat(elf.c_str(), &info) != 0) {
        GTEST_SKIP() << "shared target program not found: " << elf;
    }
    for (const std::string pipeline : {"WAHOO", "TARPON", "Egret"}) {
        SCOPED_TRACE(pipeline);
        const std::string arch = TempPath("trace-" + pipeline + ".arch");
        {
            std::ofstream out(arch);
            out << "CORE   c 1 32 " << pipeline << " 0\n"
                << "MODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
        }
        const ProcessResult result = RunKestro(
            {"-propsfile", kProgs + "/wren.props", "-p", "kestro_arch=" + arch, "-p", "kestro_cycle=1", "-p",
             "kestro_trace=1", "-p", "kestro_trace-metron=1", "-sim", "40", elf},
            "trace-" + pipeline, "/dev/null");
        std::remove(arch.c_str());
        EXPECT_EQ(result.status, 0) << result.err;
        std::istringstream lines(result.out);
        std::string line;
        int traced = 0;
        unsigned long long previous = 0;
        while (std::getline(lines, line) && traced < 40) {
            const size_t at = line.find("[0x");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string timing = line.substr(0, at);
            int since = 0;
            unsigned long long cycles = 0;
            ASSERT_EQ(sscanf(timing.c_str(), "%d %llu", &since, &cycles), 2) << line;
            EXPECT_GE(cycles, previous) << line;
            EXPECT_EQ(static_cast<unsigned long long>(since), cycles - previous) << line;
            previous = cycles;
            const bool diagram =
                timing.find("| ") != std::string::npos && timing.find(" ]") != std::string::npos;
            EXPECT_EQ(diagram, pipeline != "WAHOO") << line;
            ++traced;
        }
        EXPECT_EQ(traced, 40);
    }
}

// A Wren program of our own whose loads wait for late address registers and whose multiply
// waits for a loaded value: r1 = [data], r2 = [r1] (late base), r3 = [data + r2] (late offset),
// r4 = r3 * r3 (late source), then four stores and a halt.
constexpr uint32_t kCodeBase = 0x10000;
constexpr uint32_t kDataBase = 0x20000;

std::string WriteLateOperandProgram() {
    enc::TargetCode code;
    code.Word(enc::Rrr(enc::op::kMov, 0, 0, 62));
    code.Word(kDataBase);
    code.Word(enc::Ld({enc::mem::kWord}, 1, 0, 0));
    code.Word(enc::Ld({enc::mem::kWord}, 2, 1, 0));
    code.Word(enc::LdRr({enc::mem::kWord}, 3, 0, 2));
    code.Word(enc::Rrr(enc::op::kMpy, 4, 3, 3));
    for (int32_t k = 0; k < 4; ++k) {
        code.Word(enc::St({enc::mem::kWord}, 4, 0, 16 + 4 * k));
    }
    code.Word(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    // [data] = data + 8, [data + 4] = 7, [data + 8] = 4.
    const std::vector<uint8_t> data{0x08, 0x00, 0x02, 0x00, 7, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    enc::ElfImageWriter elf;
    elf.SetEntry(kCodeBase);
    elf.AddSection(".text", enc::ElfImageWriter::kShtProgbits,
                   enc::ElfImageWriter::kShfAlloc | enc::ElfImageWriter::kShfExecInstr, kCodeBase,
                   code.bytes());
    elf.AddSection(".data", enc::ElfImageWriter::kShtProgbits,
                   enc::ElfImageWriter::kShfAlloc | enc::ElfImageWriter::kShfWrite, kDataBase, data);
    const std::string path = TempPath("late-operands") + ".elf";
    std::string error;
    EXPECT_TRUE(elf.Write(path, &error)) << error;
    return path;
}

// The trace records of a traced run, one per instruction: the diagram's notes end some of
// their lines, so a record runs up to the line that holds the instruction's address.
std::vector<std::string> TraceRecords(const std::string& out) {
    std::vector<std::string> records;
    std::istringstream lines(out);
    std::string line;
    std::string record;
    while (std::getline(lines, line)) {
        record += line + "\n";
        if (line.find("[0x") != std::string::npos) {
            records.push_back(record);
            record.clear();
        }
    }
    return records;
}

// The record of the instruction at `pc`, or "".
std::string RecordAt(const std::vector<std::string>& records, uint32_t pc) {
    char address[16];
    snprintf(address, sizeof(address), "[0x%08x]", pc);
    for (const std::string& record : records) {
        if (record.find(address) != std::string::npos) {
            return record;
        }
    }
    return "";
}

// Tarpon's diagram notes what the memory stage and the operand waits did: the late address
// registers and late sources and every load's result at log level 4 exactly, the load and
// store buffers from level 4 on, and nothing of this below level 4.
TEST(PipelineTrace, TarponNotesItsOperandWaitsAndBuffersByLogLevel) {
    const std::string elf = WriteLateOperandProgram();
    const std::string arch = TempPath("late-operands.arch");
    {
        std::ofstream out(arch);
        out << "CORE   c 1 32 TARPON 0\n"
            << "MODULE m\nADD_CORE c 1\nSYSTEM s 250 0 4294967292 32 5 1\nADD_MODULE m 1\n";
    }
    struct Row {
        const char* name;
        const char* debug; // kestro_debug: log level 3 + this; null for none
        bool exact;        // level 4 exactly
        bool notes;        // level 4 or more
    };
    const Row rows[] = {
        {"level 4", "1", true, true},
        {"level 5", "2", false, true},
        {"default level", nullptr, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"-p", "kestro_arch=" + arch, "-p", "kestro_cycle=1",
                                      "-p", "kestro_trace=1",      "-p", "kestro_trace-metron=1",
                                      "-p", "kestro_isa_wren10=1", "-p", "kestro_isa_mpy_option=wlh1"};
        if (row.debug != nullptr) {
            args.insert(args.end(), {"-p", std::string("kestro_debug=") + row.debug});
        }
        args.insert(args.end(), {"-sim", "100", elf});
        const ProcessResult result = RunKestro(
            args, std::string("late-operands-") + (row.debug != nullptr ? row.debug : "0"), "/dev/null");
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> records = TraceRecords(result.out);
        const auto has = [](const std::string& record, const char* text) {
            return record.find(text) != std::string::npos;
        };

        const std::string pointer = RecordAt(records, kCodeBase + 12);
        ASSERT_NE(pointer, "") << result.out;
        EXPECT_EQ(has(pointer, "RAW_BASE: R1 COST "), row.exact) << pointer;
        EXPECT_EQ(has(pointer, ", earliest read time was "), row.exact) << pointer;
        EXPECT_EQ(has(pointer, "Load info: avail(R2) <= "), row.exact) << pointer;
        EXPECT_EQ(has(pointer, "LOAD ACCESS: cost = "), row.notes) << pointer;
        if (row.notes) {
            // The notes of the steps come before the stage times, the load's result after
            // its buffer.
            EXPECT_LT(pointer.find("LOAD ACCESS: cost = "), pointer.find("| ")) << pointer;
            if (row.exact) {
                EXPECT_LT(pointer.find("RAW_BASE: "), pointer.find("LOAD ACCESS: ")) << pointer;
                EXPECT_LT(pointer.find("LOAD ACCESS: "), pointer.find("Load info: ")) << pointer;
            }
        }
        const std::string indexed = RecordAt(records, kCodeBase + 16);
        EXPECT_EQ(has(indexed, "RAW_OFFS: R2 COST "), row.exact) << indexed;
        const std::string multiply = RecordAt(records, kCodeBase + 20);
        EXPECT_EQ(has(multiply, "RAW: R3 COST "), row.exact) << multiply;
        EXPECT_FALSE(has(multiply, "LOAD ACCESS")) << multiply;
        for (uint32_t k = 0; k < 4; ++k) {
            const std::string store = RecordAt(records, kCodeBase + 24 + 4 * k);
            SCOPED_TRACE(store);
            const bool buffer =
                has(store, "STORE HIT:  using st-buff[") || has(store, "STORE MISS: using st-buff[");
            EXPECT_EQ(buffer, row.notes);
            EXPECT_EQ(has(store, "] released at cycle "), row.notes);
            EXPECT_FALSE(has(store, "RAW_BASE"));
        }
        EXPECT_FALSE(has(result.out, "RAW_BASE") && !row.exact);
    }
    std::remove(arch.c_str());
    std::remove(elf.c_str());
}

} // namespace
} // namespace kestro::drvmain::test::pipeline_programs_test
