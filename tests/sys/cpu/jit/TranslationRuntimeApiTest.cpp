// The runtime C API of generated code: the exported names, the declaration text generated
// modules carry, and the symbols published for in-process back ends.
#include "sys/cpu/jit/TranslationRuntimeApi.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "sys/cpu/State.h"
#include "translate/TranslationRuntime.h"
#include "util/CodeBuffer.h"

namespace kestro::sys::cpu::jit {
namespace {

// The published runtime API, in no particular order.
const std::set<std::string> kPublished = {
    "cpuEmulateTrap",
    "cpuProcessHostlink",
    "cpuTimerSync",
    "cpuHaltSimulation",
    "cpuExcEnter",
    "cpuExcExit",
    "cpuIrqExit",
    "cpuHalt",
    "cpuBreak",
    "cpuFlag",
    "cpuSleepOrWait",
    "cpuR_AUX",
    "cpuW_AUX",
    "cpuW_LP_END",
    "cpuW_LP_AUX",
    "cpuRegisterTranslationForRemoval",
    "cpuTraceInstruction",
    "cpuTraceSetWriteBackEnabled",
    "cpuTraceWriteBack",
    "cpuTraceException",
    "cpuTraceLpBack",
    "cpuTraceLpCount",
    "cpuTraceLpInst",
    "cpuTraceMul64Inst",
    "cpuTraceMemSideEffect",
    "cpuTraceCustomMemRegSideEffect",
    "cpuHandleMemoryError",
    "cpuTraceLR",
    "cpuTraceSR",
    "cpuTraceRTIE",
    "cpuTraceCommit",
    "cpuTraceXYWriteBack",
    "cpuDSP_TraceMul64",
    "cpuDSP_TraceDmulpf",
    "cpuDSP_TraceMul24",
    "cpuDSP_TraceMuld",
    "cpuDSP_TraceMull",
    "cpuDSP_TraceVbfdw",
    "cpuFPX_TraceInst",
    "cpuIptAboutToExecuteInstr",
    "cpuIptNotifyBeginInstrExecution",
    "cpuIptNotifyEndInstrExecution",
    "cpuIptNotifyBeginBasicBlockExecution",
    "cpuHistInc",
    "cpuMultiHistInc",
    "cpuInstrHistoryPush",
    "cpuInstrHistoryPop",
    "cpuFetchCycles",
    "cpuReadCycles",
    "cpuWriteCycles",
    "cpuEiaCond",
    "cpuEiaSyncSrcs",
    "cpuEiaSyncDsts",
    "cpuEiaInstruction",
    "cpuEiaInstruction64",
    "cpuEiaMissingPerms",
    "cpuEiaGetLastExecLatency",
    "cpuFPX_SPFP",
    "cpuFPX_DPFP",
    "cpuFPX_DEXCL",
    "cpuFPU_FSMUL",
    "cpuFPU_FSADD",
    "cpuFPU_FSSUB",
    "cpuFPU_FSCMP",
    "cpuFPU_FSCMPF",
    "cpuFPU_FSMADD",
    "cpuFPU_FSMSUB",
    "cpuFPU_FSDIV",
    "cpuFPU_FSSQRT",
    "cpuFPU_FDMUL",
    "cpuFPU_FDADD",
    "cpuFPU_FDSUB",
    "cpuFPU_FDCMP",
    "cpuFPU_FDCMPF",
    "cpuFPU_FDMADD",
    "cpuFPU_FDMSUB",
    "cpuFPU_FDDIV",
    "cpuFPU_FDSQRT",
    "cpuFPU_FCVT32",
    "cpuFPU_FCVT32_64",
    "cpuFPU_FCVT64",
    "cpuFPU_FCVT64_32",
    "cpuDSP_MUL24_S",
    "cpuDSP_MUL24_U",
    "cpuDSP_MULL_S",
    "cpuDSP_MULL_U",
    "cpuDSP_MULD_S",
    "cpuDSP_MULD_U",
    "cpuDSP_VBFDW",
    "cpuDSP_FBFDW",
    "cpuDSP_CRC",
    "cpuDSP_MULPF",
    "cpuDSP",
    "cpuDSP_64__32_32",
    "cpuDSP_64__64_32",
    "cpuDSP_64__64_64",
    "cpuEXEC_UIX",
    "cpuXY_UpdateXyPtrReg",
    "cpuRead8U",
    "cpuRead8UDI",
    "cpuRead8S",
    "cpuRead8SDI",
    "cpuRead16U",
    "cpuRead16UDI",
    "cpuRead16S",
    "cpuRead16SDI",
    "cpuRead32U",
    "cpuRead32UDI",
    "cpuRead64U",
    "cpuRead64UDI",
    "cpuWrite8U",
    "cpuWrite8UDI",
    "cpuWrite16U",
    "cpuWrite16UDI",
    "cpuWrite32U",
    "cpuWrite32UDI",
    "cpuWrite64U",
    "cpuWrite64UDI",
    "cpuLLOCK",
    "cpuSCOND",
    "cpuLLOCKD",
    "cpuSCONDD",
    "cpuAtomicExchange",
    "cpuIoWrite",
    "cpuIoRead",
    "cpuIoReadS",
};

// The memory-device registration of plug-in libraries and the co-simulation API's per-core calls
// share the prefix; they are not the runtime's.
const std::set<std::string> kOtherCpuExports = {
    "cpuRegisterMemoryDevice",
    "cpuDecodeInstruction",
    "cpuFetchDecode",
    "cpuGetCosimUpdateInfo",
    "cpuGetCpuId",
    "cpuReset",
    "cpuResetToInitialState",
    "cpuDebugReadAuxReg",
    "cpuDebugWriteAuxReg",
    "cpuGetAuxRegPerm",
    "cpuGetAuxRegMask",
    "cpuDebugReadCoreReg",
    "cpuDebugWriteCoreReg",
    "cpuDebugRead32",
    "cpuDebugRead16",
    "cpuDebugRead8",
    "cpuDebugWrite32",
    "cpuDebugWrite16",
    "cpuDebugWrite8",
    "cpuLoadWord",
    "cpuStoreWord",
    "cpuIsLockAddrMatch",
    "cpuAssertInterrupt",
    "cpuRescindInterrupt",
    "cpuAssertAndEnterInterrupt",
    "cpuEnterException",
    "cpuSetExternalActionpointParameter",
    "cpuTriggerWatchpoint",
    "cpuHasProfilingCounter",
    "cpuGetProfilingCounter",
    "cpuCreateBpuContext",
    "cpuDestroyBpuContext",
};

// The defined symbols of the running executable's dynamic symbol table.
std::set<std::string> ExportedSymbols() {
    // One read of the whole image: the sanitizer build's executable is some 200 MB, which a
    // character-by-character copy takes over a minute to read at -O0.
    std::ifstream file("/proc/self/exe", std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg() is the size of the file. If the open failed the
    // vector is empty, and the read below fails as well.
    std::vector<char> image(file ? static_cast<size_t>(file.tellg()) : 0);
    file.seekg(0);
    // A read that comes up short leaves the stream in a failed state. The image is then dropped
    // whole, so that no half-filled buffer is parsed as ELF.
    if (!file.read(image.data(), static_cast<std::streamsize>(image.size()))) {
        image.clear();
    }
    std::set<std::string> names;
    // Without a complete ELF header there is nothing to walk. The empty set returned here makes
    // the export comparison fail instead of reading outside the buffer.
    if (image.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    // The headers are read in place over the raw bytes using the 64-bit ELF layouts, and e_shoff
    // is an offset from the start of the file.
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (uint32_t i = 0; i < header->e_shnum; ++i) {
        // Only the dynamic symbol table counts, since it lists what the dynamic linker can find.
        // The full symbol table would also bring in functions that are linked but not exported.
        if (sections[i].sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol section, sh_link is the index of the section holding its strings,
        // and each st_name is a byte offset into that string table.
        const char* strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            // Undefined entries are imports from shared libraries and are left out, as are data
            // objects, because the API consists of functions.
            if (symbols[k].st_shndx != SHN_UNDEF && ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC) {
                names.insert(strings + symbols[k].st_name);
            }
        }
    }
    return names;
}

// insert().second is false for a name already in the set, so a function listed twice is reported
// by name. The set alone would hide the duplicate.
TEST(TranslationRuntimeApiTest, TheTableIsThePublishedList) {
    std::set<std::string> names;
    for (const translate::RuntimeFunctionInfo& function : translate::kRuntimeFunctions) {
        EXPECT_TRUE(names.insert(function.name).second) << function.name << " twice";
    }
    // The count is spelled out next to the set comparison, so adding or removing a runtime
    // function means changing this number, kPublished and the table together.
    EXPECT_EQ(translate::kRuntimeFunctionCount, 126u);
    EXPECT_EQ(names, kPublished);
}

TEST(TranslationRuntimeApiTest, TheExecutableExportsExactlyTheRuntimeFunctions) {
    std::set<std::string> exported;
    for (const std::string& name : ExportedSymbols()) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        // Mangled C++ names start with _Z and drop out. An exported function with the prefix that
        // is in neither list ends up in the set and fails the comparison below.
        if (name.rfind("cpu", 0) == 0 && kOtherCpuExports.count(name) == 0) {
            exported.insert(name);
        }
    }
    EXPECT_EQ(exported, kPublished);
    // The symbols in-process back ends resolve are the exported functions themselves.
    EXPECT_EQ(translate::RuntimeSymbols::size(), kPublished.size());
    for (const std::string& name : kPublished) {
        // dlsym finds a symbol of the executable only if it is in the dynamic table. Comparing
        // addresses then shows that the lookup table and the dynamic linker lead to the same
        // function, not merely to the same name.
        void* address = dlsym(RTLD_DEFAULT, name.c_str());
        EXPECT_NE(address, nullptr) << name;
        EXPECT_EQ(translate::RuntimeSymbols::Lookup(name.c_str()), address) << name;
    }
    EXPECT_EQ(translate::RuntimeSymbols::Lookup("cpuNoSuchFunction"), nullptr);
}

TEST(TranslationRuntimeApiTest, TheDeclarationsCompileAfterTheStatePrelude) {
    // The shell's exit status tells whether cc is on the path. A host without a compiler skips the
    // test and does not fail it.
    if (std::system("command -v cc > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no host C compiler";
    }
    util::CodeBuffer buffer(1 << 16);
    buffer.Add("%s", GetStateDeclarationText());
    // The state text has to come first because the declarations use its type names. The append
    // returns false when the text does not fit, which would leave nothing useful to compile.
    ASSERT_TRUE(translate::TranslationRuntime::AppendDeclarations(buffer, translate::kAllRuntimeBlocks));
    // The probe uses both halves of the text: it needs State with its ctx member from the prelude
    // and a declaration of cpuRead32U that accepts that member.
    buffer.Add("\nint probe(State* s) { return cpuRead32U(s->ctx); }\n");
    char path[] = "/tmp/kestro-decl-XXXXXX.c";
    // mkstemps replaces the six X characters in place, so path must be a writable array. The 2 is
    // the length of the ".c" suffix it leaves untouched.
    const int fd = mkstemps(path, 2);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, buffer.text(), buffer.length()), static_cast<ssize_t>(buffer.length()));
    close(fd);
    // The compiler only checks the syntax and types and writes no output file. Its errors are
    // redirected to standard output because that is all popen captures.
    const std::string command = std::string("cc -fsyntax-only -Wall -Werror -x c ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string diagnostics;
    char line[512];
    // The pipe is drained to its end before pclose, so the compiler cannot block on a full pipe
    // while the test waits for it. Lines longer than the buffer arrive in pieces and are joined
    // again.
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        diagnostics += line;
    }
    // pclose waits for the compiler and returns its wait status, which is zero only for a normal
    // exit with code 0. The source file can be removed only after that.
    const int status = pclose(pipe);
    unlink(path);
    EXPECT_EQ(status, 0) << diagnostics;
}

TEST(TranslationRuntimeApiTest, DeclarationTextHasOneBlankWithinABlockAndNoneBetweenBlocks) {
    util::CodeBuffer buffer(1 << 16);
    // Two small blocks are enough to show both spacing rules: Uix contributes one declaration and
    // Xy two. The blank stands between the two of Xy, and none follows the semicolon that ends
    // Uix.
    const uint32_t blocks = translate::RuntimeBlockBit(translate::RuntimeBlock::Uix) |
                            translate::RuntimeBlockBit(translate::RuntimeBlock::Xy);
    ASSERT_TRUE(translate::TranslationRuntime::AppendDeclarations(buffer, blocks));
    EXPECT_STREQ(buffer.text(), "extern void cpuEXEC_UIX(cpuContext, uint32, uint32*, uint32, uint32);"
                                "extern void cpuXY_UpdateXyPtrReg(cpuContext, uint32, uint32, uint8); "
                                "extern void cpuTraceXYWriteBack(cpuContext, uint32, uint32);");
    // The first declaration of the expected text above is already 69 characters long, so a 64-byte
    // buffer cannot take the full set and the append has to report failure.
    util::CodeBuffer small(64);
    EXPECT_FALSE(translate::TranslationRuntime::AppendDeclarations(small, translate::kAllRuntimeBlocks));
}

} // namespace
} // namespace kestro::sys::cpu::jit
