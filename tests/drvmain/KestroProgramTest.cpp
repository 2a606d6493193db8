// The built stand-alone program as its users meet it: the exit status and messages of bad
// command lines, small faulting target programs of our own, and the shipped sample program.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drvmain/KestroProcess.h"
#include "support/ElfImageWriter.h"
#include "support/Encoder.h"
#include "support/GreetingSample.h"

namespace kestro::drvmain::test {
namespace {

namespace enc = kestro::test;
using enc::ElfImageWriter;
using enc::TargetCode;

// The entry point and the address of the first code word. The PC values that the fault messages
// must name count up from it in steps of four bytes.
constexpr uint32_t kBase = 0x10000;
// As the last register field of an instruction, this value makes the next code word the operand,
// so such an instruction takes eight bytes instead of four.
constexpr uint32_t kLongImmediate = 62;
const std::string kSample = std::string(KESTRO_SAMPLES) + "/greeting.elf";
const std::string kSampleProps = std::string(KESTRO_SAMPLES) + "/greeting.props";

// Writes `code` as the .text section of an ELF program at kBase and answers its path.
std::string WriteProgram(const std::string& name, const TargetCode& code) {
    ElfImageWriter elf;
    elf.SetEntry(kBase);
    elf.AddSection(".text", ElfImageWriter::kShtProgbits, ElfImageWriter::kShfExecInstr, kBase, code.bytes());
    const std::string path = TempPath(name) + ".elf";
    std::string error;
    // A failed write marks the test as failed but does not stop it: the path is returned either
    // way, and the caller removes the file.
    EXPECT_TRUE(elf.Write(path, &error)) << error;
    return path;
}

// The move fills the word at 0x10000, so the unused opcode sits at 0x10004, the PC in the expected
// messages. A word added before it would shift that address. The last word is a halt.
TargetCode IllegalInstruction() {
    TargetCode code;
    code.Word(enc::Rs12(enc::op::kMov, 0, 1));
    code.Word(enc::Rrr(enc::op::kUnused, 1, 2, 3));
    code.Word(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    return code;
}

// A word load from an odd address.
TargetCode MisalignedLoad() {
    TargetCode code;
    code.Word(enc::Rrr(enc::op::kMov, 0, 1, kLongImmediate));
    // The operand of the move: 0x10000 + 0x101 = 0x10101, which is odd. Move and operand take
    // eight bytes, so the load that faults is at 0x10008.
    code.Word(kBase + 0x101);
    code.Word(enc::Ld({enc::mem::kWord}, 0, 1, 0));
    code.Word(enc::Rru6(enc::op::kFlag, 0, 0, 1));
    return code;
}

// Branches to itself for ever: only the instruction budget ends it.
TargetCode EndlessLoop() {
    TargetCode code;
    code.Word(enc::B(0));
    return code;
}

struct CommandCase {
    const char* label;
    std::vector<std::string> args;
    int status;
    // Texts that the standard output and the standard error stream must hold ("" for any).
    const char* out_has;
    const char* err_has;
};

// Even a plain request for help ends with status 1. The option errors are expected on standard
// error, while the usage text and the failed download are looked for on standard output.
TEST(KestroProgram, CommandLineErrorsEndWithStatusOne) {
    // clang-format off
    const CommandCase cases[] = {
        {"help",             {"-h"},                                  1, "\nUSAGE: simulator [options...] <program> <args>\n", ""},
        {"long help",        {"-help", kSample},                      1, "GDB server mode options:\n", ""},
        {"no arguments",     {},                                      1, "\nUSAGE: simulator [options...] <program> <args>\n", ""},
        {"unknown option",   {"-bogus", kSample},                     1, "USAGE: simulator", "Unknown option ' -bogus '\n"},
        {"missing argument", {kSample, "-propsfile"},                 1, "USAGE: simulator", "Option ' -propsfile ' requires a non-empty argument\n"},
        {"missing file",     {"/nonexistent/prog.elf"},               1, "Download of \"/nonexistent/prog.elf\" failed\n", ""},
        {"zero pass size",   {"-off", "instrs_per_pass", kSample},    1, "", "instrs_per_pass"},
    };
    // clang-format on
    int n = 0;
    for (const CommandCase& c : cases) {
        // The labels hold spaces, so a running number names the capture files instead:
        // "command-0", "command-1" and so on.
        const ProcessResult result = RunKestro(c.args, "command-" + std::to_string(n++));
        EXPECT_EQ(result.signal, 0) << c.label;
        EXPECT_EQ(result.status, c.status) << c.label << "\n" << result.err;
        // Searching for "" succeeds at position 0, so an empty expectation accepts whatever the
        // stream holds.
        EXPECT_NE(result.out.find(c.out_has), std::string::npos) << c.label << ":\n" << result.out;
        EXPECT_NE(result.err.find(c.err_has), std::string::npos) << c.label << ":\n" << result.err;
    }
}

struct FaultCase {
    const char* label;
    // Builds the code when the case runs, so several cases can share one generator.
    TargetCode (*program)();
    std::vector<std::string> props;
    const char* err_has;
};

// The simulator halts on the fault by itself and still ends with status 0, so only the message on
// standard error tells that the fault was met, and where.
TEST(KestroProgram, FaultingProgramsEndWithTheExceptionMessage) {
    // clang-format off
    const FaultCase cases[] = {
        {"illegal instruction, exceptions off", IllegalInstruction, {"-off", "enable_exceptions"},
         "Encountered 'InstructionError' exception while Kestro exceptions are disabled - halting. PC:0x00010004"},
        {"illegal instruction, that exception off", IllegalInstruction, {"-off", "invalid_instruction_interrupt"},
         "Encountered 'InstructionError' exception while this exception is disabled in Kestro - halting. PC:0x00010004"},
        {"misaligned load, exceptions off", MisalignedLoad, {"-off", "enable_exceptions"},
         "Encountered 'MisalignedAccess' exception while Kestro exceptions are disabled - halting. PC:0x00010008"},
    };
    // clang-format on
    int n = 0;
    for (const FaultCase& c : cases) {
        // The number is raised only at the run below, so a case's program and its captures share
        // one stem, such as "fault-0", and differ in their suffixes.
        const std::string path = WriteProgram("fault-" + std::to_string(n), c.program());
        std::vector<std::string> args{"-p", "kestro_isa_heron10=1", "-on", "kestro_emt", "-sim", "100000"};
        args.insert(args.end(), c.props.begin(), c.props.end());
        args.push_back(path);
        const ProcessResult result = RunKestro(args, "fault-" + std::to_string(n++));
        // The run has been waited for by now, so nothing needs the program file any more.
        unlink(path.c_str());
        EXPECT_EQ(result.signal, 0) << c.label;
        EXPECT_EQ(result.status, 0) << c.label << "\n" << result.err;
        EXPECT_NE(result.err.find(c.err_has), std::string::npos) << c.label << ":\n" << result.err;
    }
}

// With exceptions enabled the core takes them (into a vector table of zeros here) and the
// budget ends the run: no host fault, status 0.
TEST(KestroProgram, FaultsTakenByTheCoreEndWithTheBudget) {
    // The labels become part of file names here. The first two programs are those of the fault
    // cases above, run this time without switching any exception off.
    const std::pair<const char*, TargetCode (*)()> programs[] = {
        {"illegal", IllegalInstruction}, {"misaligned", MisalignedLoad}, {"loop", EndlessLoop}};
    for (const auto& [label, program] : programs) {
        const std::string path = WriteProgram(std::string("taken-") + label, program());
        // The budget is not a multiple of the pass size: two passes of 7000 make 14000 and leave
        // 6000, so the run must end inside a pass.
        const ProcessResult result = RunKestro({"-p", "kestro_isa_heron10=1", "-on", "kestro_emt", "-sim",
                                                "20000", "-p", "instrs_per_pass=7000", path},
                                               std::string("taken-") + label);
        unlink(path.c_str());
        EXPECT_EQ(result.signal, 0) << label;
        EXPECT_EQ(result.status, 0) << label << "\n" << result.err;
    }
}

TEST(KestroProgram, CommittedSampleIsWhatTheGeneratorWrites) {
    // A missing sample reads as an empty string and so shows up as a mismatch, not as an error of
    // its own.
    const std::string committed = ReadWholeFile(kSample);
    const std::vector<uint8_t> built = enc::BuildGreetingElf();
    // Building the string from a range keeps the zero bytes of the image, so the whole file is
    // compared.
    EXPECT_EQ(committed, std::string(built.begin(), built.end()))
        << "samples/greeting.elf is stale: rebuild it with `ninja sample-greeting`";
}

TEST(KestroProgram, SamplePrintsItsGreeting) {
    // The sample has to print its whole greeting within 1000 instructions, since the output is
    // compared in full.
    const ProcessResult result = RunKestro({"-propsfile", kSampleProps, "-sim", "1000", kSample}, "sample");
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, enc::kGreetingText);
}

} // namespace
} // namespace kestro::drvmain::test
