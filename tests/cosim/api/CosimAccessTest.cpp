// The co-simulation API's access to core state: debug access to registers and memory, the
// core's own loads and stores, injected exceptions and interrupts and their update records,
// profiling counters, vector registers, the private branch predictor, and the answers of calls
// whose unit the core lacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cosim/api/CosimApi.h"
#include "log/Logger.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/regs/Status32.h"

namespace cosim_access_test {
namespace {

namespace enc = kestro::test;
using kestro::sys::System;
using kestro::sys::cpu::Processor;

// Owns one simulation for the length of a test. Creation can yield a null handle, so tests check
// sim before they use cpu() or core(), which both start from it.
struct Context {
    explicit Context(const std::string& options) {
        // The API takes a non-const character pointer, so it is given a private copy and not the
        // caller's constant string.
        std::string copy = options;
        sim = simCreateContextCosim(copy.data());
    }
    ~Context() { simDestroyContext(sim); }
    // A copy would hold the same handle, and the simulation would then be destroyed twice.
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    cpuContext__* cpu() const { return simGetCpuContext(sim, 0); }
    // Goes past the API to the simulator's own object, so that a test can compare what the API
    // reports with the state of the core.
    Processor& core() const { return *System::FromHandle(sim)->core(0); }
    simContext__* sim;
};

constexpr char kHeron[] = "sim -q -o isa_family=heron,isa_core=0,ll64_option=1";
constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kData = 0x2000;

// Stores the words one after another from kCode and points the core at the first. A word
// 0x11223344 becomes halfword 0x1122 at 0x1000 and 0x3344 at 0x1002. A failed ASSERT leaves only
// this function, and the calling test goes on.
void Program(Context& c, std::initializer_list<uint32_t> words) {
    uint32_t at = kCode;
    for (uint32_t word : words) {
        // The first halfword of an instruction is its high one.
        ASSERT_TRUE(cpuDebugWrite16(c.cpu(), at, word >> 16));
        ASSERT_TRUE(cpuDebugWrite16(c.cpu(), at + 2, word & 0xFFFF));
        at += 4;
    }
    // Writing memory does not move the core, so the start address is set by hand.
    c.core().state().pc = kCode;
}

TEST(CosimAccessTest, DebugAccessWritesAndReadsMemoryAtEveryWidth) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    ASSERT_TRUE(cpuDebugWrite32(c.cpu(), kData, 0x11223344));
    struct Row {
        const char* name;
        bool (*read)(cpuContext__*, uint32_t, uint32_t*);
        uint32_t address;
        uint32_t expected;
    };
    // The word is stored with its low byte first, as 44 33 22 11. The halfword at offset 0 is
    // therefore 0x3344, the one at offset 2 is 0x1122, and the byte at offset 1 is 0x33. Halfword
    // reads clear the upper half of the caller's word, while the byte read keeps its upper 24
    // bits.
    const Row rows[] = {
        {"word", cpuDebugRead32, kData, 0x11223344},
        {"low half", cpuDebugRead16, kData, 0x3344},
        {"high half", cpuDebugRead16, kData + 2, 0x1122},
        {"byte", cpuDebugRead8, kData + 1, 0xAAAAAA33},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The byte read leaves the other bytes of the caller's word.
        uint32_t value = 0xAAAAAAAA;
        EXPECT_TRUE(row.read(c.cpu(), row.address, &value));
        EXPECT_EQ(value, row.expected);
    }
    // Continues from 0x11223344: the byte at offset 3 makes it 0x99223344, and the halfword at
    // offset 0 then makes it 0x99227788. Bytes outside each write must keep their values.
    ASSERT_TRUE(cpuDebugWrite8(c.cpu(), kData + 3, 0x99));
    ASSERT_TRUE(cpuDebugWrite16(c.cpu(), kData, 0x7788));
    uint32_t word = 0;
    EXPECT_TRUE(cpuDebugRead32(c.cpu(), kData, &word));
    EXPECT_EQ(word, 0x99227788u);
}

TEST(CosimAccessTest, DebugAccessToRegistersChecksTheirNumbers) {
    kestro::test::LogCapture log;
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    EXPECT_TRUE(cpuDebugWriteCoreReg(c.cpu(), 13, 0xCAFE));
    uint32_t value = 0;
    EXPECT_TRUE(cpuDebugReadCoreReg(c.cpu(), 13, &value));
    EXPECT_EQ(value, 0xCAFEu);
    EXPECT_EQ(c.core().state().R[13], 0xCAFEu);
    // Valid numbers run from 0 to 63. The list takes the values just outside both ends and one far
    // away; -1 matters because the number is signed.
    for (int n : {-1, 64, 1000}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(cpuDebugWriteCoreReg(c.cpu(), n, 1));
        EXPECT_FALSE(cpuDebugReadCoreReg(c.cpu(), n, &value));
    }
    EXPECT_NE(log.Text().find("core register 64 does not exist"), std::string::npos);

    constexpr uint32_t kErBta = 0x401;
    EXPECT_TRUE(cpuDebugWriteAuxReg(c.cpu(), kErBta, 0x1234));
    EXPECT_TRUE(cpuDebugReadAuxReg(c.cpu(), kErBta, &value));
    EXPECT_EQ(value, 0x1234u);
    EXPECT_NE(cpuGetAuxRegMask(c.cpu(), kErBta), 0u);
    EXPECT_NE(cpuGetAuxRegPerm(c.cpu(), kErBta), 0u);
    // The last entry of the table, and beyond it.
    EXPECT_EQ(cpuGetAuxRegPerm(c.cpu(), 2358), 0u);
    EXPECT_EQ(cpuGetAuxRegMask(c.cpu(), 2358), 0u);
    // The largest 32-bit number must be answered with 0 too, so the lookup may not index the table
    // before checking the range.
    EXPECT_EQ(cpuGetAuxRegMask(c.cpu(), 0xFFFFFFFF), 0u);
}

TEST(CosimAccessTest, LoadAndStoreWordTakeTheWordHoldingTheAddress) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    // The low two address bits are ignored: 0x2003 and 0x2002 both select the word at 0x2000. The
    // debug read in between proves where the store really went.
    EXPECT_EQ(cpuStoreWord(c.cpu(), kData + 3, 0xFEEDF00D), 1);
    uint32_t value = 0;
    EXPECT_TRUE(cpuDebugRead32(c.cpu(), kData, &value));
    EXPECT_EQ(value, 0xFEEDF00Du);
    value = 0;
    EXPECT_EQ(cpuLoadWord(c.cpu(), kData + 2, &value), 1);
    EXPECT_EQ(value, 0xFEEDF00Du);
}

TEST(CosimAccessTest, ProfilingCountersAreTheImplementedSet) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    for (uint32_t id = 0; id < 40; ++id) {
        // Bit n of the mask stands for counter n + 2, so the set bits 0, 1, 10 to 15, 23, 24 and
        // 29 give the counters 2, 3, 12 to 17, 25, 26 and 31. The range tests come first because
        // they stop the evaluation before id - 2 wraps around or the shift reaches 32 bits.
        const bool implemented = id >= 2 && id <= 31 && ((0x2180FC03u >> (id - 2)) & 1) != 0;
        EXPECT_EQ(cpuHasProfilingCounter(c.cpu(), id), implemented) << id;
        if (!implemented) {
            EXPECT_EQ(cpuGetProfilingCounter(c.cpu(), id), 0u) << id;
        }
    }
    Program(c, {enc::Rrr(enc::op::kAdd, 1, 2, 3), enc::Rrr(enc::op::kAdd, 1, 2, 3)});
    // Read after the program is in place and before the first step, so the difference covers just
    // the two additions: one count for each instruction.
    const uint64_t before = cpuGetProfilingCounter(c.cpu(), 2);
    ASSERT_EQ(simStepCosim(c.sim), 1);
    ASSERT_EQ(simStepCosim(c.sim), 1);
    EXPECT_EQ(cpuGetProfilingCounter(c.cpu(), 2), before + 2);
}

TEST(CosimAccessTest, AnInjectedExceptionIsRecordedAsItsEntry) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    Processor& core = c.core();
    core.state().pc = kCode;
    // The values come back in the record below as ecr, efa and eret. In 0x00090000 the vector
    // number 9 stands from bit 16 upwards, and the lower bits are zero.
    ExceptionInfo info{0, 0x00090000, 0x1230, kCode};
    // The entry happens within this call; no step is needed before the record is fetched.
    cpuEnterException(c.cpu(), &info);
    UpdateInfo record;
    cpuGetCosimUpdateInfo(c.cpu(), &record);
    const CosimRecordHeader& h = record.zv2.header;
    // The phase tells what kind of event the record holds: 1 here for an entry, 2 for the return
    // and 4 for an imprecise bus error in later tests.
    EXPECT_EQ(h.exc_phase, 1u);
    EXPECT_EQ(h.pc, kCode);
    EXPECT_EQ(h.ecr, 0x00090000u);
    EXPECT_EQ(h.efa, 0x1230u);
    EXPECT_EQ(h.eret, kCode);
    // The status is compared with the core's value after the entry, not with the one it had
    // before.
    EXPECT_EQ(h.status32, core.status32().GetValue());
    EXPECT_NE(core.state().AE, 0);
    EXPECT_EQ(h.exc_sp, core.state().R[28]);
    // An exception must not show up as an interrupt too; the interrupt test makes the opposite
    // check.
    EXPECT_EQ(h.irq_phase, 0u);
}

TEST(CosimAccessTest, AnInjectedInterruptIsRecordedAsItsEntry) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    Processor& core = c.core();
    core.state().pc = kCode;
    core.state().IE = 1;
    core.state().E = 15;
    constexpr int kLine = 20;
    cpuAssertAndEnterInterrupt(c.cpu(), kLine);
    UpdateInfo record;
    cpuGetCosimUpdateInfo(c.cpu(), &record);
    const CosimRecordHeader& h = record.zv2.header;
    EXPECT_EQ(h.irq_phase, 1u);
    // The record keeps the address at which the interrupt arrived, while the last check of this
    // test shows that the core itself has already moved on to another address.
    EXPECT_EQ(h.pc, kCode);
    EXPECT_EQ(h.irq_cause, static_cast<uint32_t>(kLine));
    EXPECT_EQ(h.irq_link, core.state().R[29]);
    EXPECT_EQ(h.irq_sp, core.state().R[28]);
    EXPECT_EQ(h.irq_status, core.status32().GetValue());
    EXPECT_EQ(h.exc_phase, 0u);
    EXPECT_NE(core.state().pc, kCode);
}

TEST(CosimAccessTest, AReturnFromTheInjectedExceptionIsRecordedAsItsExit) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    Processor& core = c.core();
    // The handler of vector 9, in a table of handler addresses, returns at once.
    constexpr uint32_t kVectors = 0x3000;
    constexpr uint32_t kHandler = kCode + 0x100;
    constexpr uint32_t kVector = 9;
    ASSERT_TRUE(cpuDebugWriteAuxReg(c.cpu(), 0x25, kVectors));
    // The entry for vector 9 is at 0x3000 + 4 * 9 = 0x3024 and holds the handler's address 0x1100.
    // Both the table and the handler must be in memory before the exception is injected.
    ASSERT_TRUE(cpuDebugWrite32(c.cpu(), kVectors + 4 * kVector, kHandler));
    // The handler is written by halves, the high one first, and not through Program, which would
    // store it at kCode and move the core there.
    ASSERT_TRUE(cpuDebugWrite16(c.cpu(), kHandler, enc::Zop(enc::zop::kRtie, 1, 0) >> 16));
    ASSERT_TRUE(cpuDebugWrite16(c.cpu(), kHandler + 2, enc::Zop(enc::zop::kRtie, 1, 0) & 0xFFFF));
    // A first step leaves the core running, so that the status the exception saves, and the
    // return restores, is not a halted one.
    Program(c, {enc::Rrr(enc::op::kAdd, 1, 2, 3), enc::Rrr(enc::op::kAdd, 1, 2, 3)});
    ASSERT_EQ(simStepCosim(c.sim), 1);
    // The first addition at 0x1000 is done, so the return address given here is that of the second
    // one, 0x1004.
    ExceptionInfo info{0, kVector << 16, 0, kCode + 4};
    cpuEnterException(c.cpu(), &info);
    // The next step would run some other instruction if the core were not at the handler, so a
    // mismatch ends the test here.
    ASSERT_EQ(core.state().pc, kHandler);
    ASSERT_EQ(simStepCosim(c.sim), 1);
    UpdateInfo record;
    cpuGetCosimUpdateInfo(c.cpu(), &record);
    const CosimRecordHeader& h = record.zv2.header;
    EXPECT_EQ(h.exc_phase, 2u);
    // The record names the address of the return instruction that was just executed; the core's
    // own address, checked below, is already the resumed one.
    EXPECT_EQ(h.pc, kHandler);
    EXPECT_EQ(h.status32, core.status32().GetValue());
    EXPECT_EQ(h.exc_sp, core.state().R[28]);
    EXPECT_EQ(core.state().pc, kCode + 4);
    EXPECT_EQ(core.state().AE, 0);
}

// A co-simulation reports an uncached load of a line that its data cache holds modified, and an
// uncached store to a line that it holds at all; the simulation goes on.
TEST(CosimAccessTest, UncachedAccessesThatHitTheDataCacheAreReported) {
    // The process number in the name keeps test programs that run at the same time from writing
    // the same file.
    const std::string arch = ::testing::TempDir() + "kestro_uncached_" + std::to_string(getpid()) + ".arch";
    {
        FILE* out = fopen(arch.c_str(), "w");
        ASSERT_NE(out, nullptr);
        // Each ADD_ line names an item that is declared above it, so the order of the lines has to
        // be kept.
        fputs("CACHE  ic 32768 6 4 R 64 1 1\n"
              "CACHE  dc 16384 6 2 R 64 2 1\n"
              "CORE   c 1 32 ZV2 0\n"
              "ADD_CACHE ic I\n"
              "ADD_CACHE dc D\n"
              "MODULE m\n"
              "ADD_CORE c 1\n"
              "SYSTEM s 250 0 4294967292 32 5 1\n"
              "ADD_MODULE m 1\n",
              out);
        // Closing brings the buffered text into the file, which must happen before the context
        // reads it.
        fclose(out);
    }
    // On Heron the cycle model times the accesses itself; a Wren core is timed by the memory map.
    Context c("sim -q -a " + arch + " -o isa_family=wren,isa_core=0");
    // The description has been read once the context exists. Removing the file before the
    // assertion means that a failed creation leaves nothing behind.
    unlink(arch.c_str());
    ASSERT_NE(c.sim, nullptr);
    namespace m = enc::mem;
    // The last true in the braces makes an access uncached. The store at 0x1000 modifies the line
    // of 0x2000 that the uncached load at 0x1004 then reads. The load at 0x1008 brings in the line
    // of 0x2040 without changing it, and the uncached store at 0x100c hits it. The load at 0x1010
    // reads 0x2080, which no earlier instruction touched.
    Program(c, {enc::St({m::kWord}, 1, 2, 0), enc::Ld({m::kWord, m::kNoUpdate, false, true}, 3, 2, 0),
                enc::Ld({m::kWord}, 4, 2, 0x40), enc::St({m::kWord, m::kNoUpdate, false, true}, 1, 2, 0x40),
                enc::Ld({m::kWord, m::kNoUpdate, false, true}, 5, 2, 0x80)});
    c.core().state().R[1] = 0x1234;
    // The base for all five accesses, so an offset of 0x40 gives 0x2040 in the messages below.
    c.core().state().R[2] = kData;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(simStepCosim(c.sim), 1);
    }
    // The capture began after the context was built, so the text holds only what the five steps
    // printed. It has to end before the checks, or their failure messages would be captured as
    // well.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("**** Error: uncached load from address that is modified in data cache: at 0x00001004, an "
                 "uncached load from 0x00002000, is a dirty dcache hit.\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("**** Error: uncached store to address that is in the data cache: at 0x0000100c, an "
                       "uncached store to 0x00002040, is a dcache hit.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("0x00002080"), std::string::npos) << "a line the cache does not hold: " << out;
    // Five instructions of 4 bytes lead to 0x1014, so neither report stopped the core or sent it
    // elsewhere.
    EXPECT_EQ(c.core().state().pc, kCode + 20);
}

// On Heron the Tarpon model times the data accesses itself: while the instructions are traced
// it reports the uncached accesses that hit the data cache, and at log level 4 its diagram notes
// the data banks, a same-unit load that needs no wait and a load that waits for a busy bank.
TEST(CosimAccessTest, TheTarponModelReportsUncachedCacheHitsAndItsBanksOnHeron) {
    const std::string arch = ::testing::TempDir() + "kestro_tarpon_" + std::to_string(getpid()) + ".arch";
    {
        FILE* out = fopen(arch.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("CACHE  ic 32768 6 4 R 64 1 1\n"
              "CACHE  dc 16384 6 2 R 64 2 1\n"
              "CORE   c 1 32 TARPON 0\n"
              "ADD_CACHE ic I\n"
              "ADD_CACHE dc D\n"
              "MODULE m\n"
              "ADD_CORE c 1\n"
              "SYSTEM s 250 0 4294967292 32 5 1\n"
              "ADD_MODULE m 1\n",
              out);
        fclose(out);
    }
    // The option sets the process's log level; the next tests get it back.
    struct LevelRestorer {
        // The level is read before the context is created with its debug option. As this object is
        // declared first it is destroyed last, so the old level returns only after the context is
        // gone.
        int level = kestro::log::Logger::GetLogLevel();
        ~LevelRestorer() { kestro::log::Logger::SetLogLevel(level); }
    } restorer;
    Context c("sim -q -t -T --debug=1 -a " + arch + " -o isa_family=heron,isa_core=0");
    unlink(arch.c_str());
    ASSERT_NE(c.sim, nullptr);
    namespace m = enc::mem;
    // A cached store and an uncached load of its line; a cached load from the bank the load
    // before still holds, an uncached store to its line; two loads of one 8-byte unit and one
    // of the other bank; three stores to lines the cache does not hold.
    Program(c, {enc::St({m::kWord}, 1, 2, 0), enc::Ld({m::kWord, m::kNoUpdate, false, true}, 3, 2, 0),
                enc::Ld({m::kWord}, 4, 2, 0x40), enc::St({m::kWord, m::kNoUpdate, false, true}, 1, 2, 0x40),
                enc::Ld({m::kWord}, 5, 2, 0x80), enc::Ld({m::kWord}, 6, 2, 0x80),
                enc::Ld({m::kWord}, 7, 2, 0x84), enc::St({m::kWord}, 1, 2, 0xC0),
                enc::St({m::kWord}, 1, 2, -0x40), enc::St({m::kWord}, 1, 2, -0x80)});
    c.core().state().R[1] = 0x1234;
    // With the base at 0x2000, the last three stores go to 0x20C0, 0x1FC0 and 0x1F80. No earlier
    // access brought in those lines, which is what makes all three miss.
    c.core().state().R[2] = kData;
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(simStepCosim(c.sim), 1);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("**** Error: uncached load from address that is modified in data cache: at 0x00001004, an "
                 "uncached load from 0x00002000, is a dirty dcache hit.\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("**** Error: uncached store to address that is in the data cache: at 0x0000100c, an "
                       "uncached store to 0x00002040, is a dcache hit.\n"),
              std::string::npos)
        << out;
    // Each uncached access is reported once, by the model alone.
    EXPECT_EQ(out.find("uncached load from 0x00002000", out.find("uncached load from 0x00002000") + 1),
              std::string::npos)
        << out;
    // The load from 0x2040 needs bank 0 while the uncached load from 0x2000 before it still holds
    // it, so it is noted with a cost of 1.
    EXPECT_NE(out.find("BC: ADDR 0x00002040, BANK 0, COST  1, FREE "), std::string::npos) << out;
    // The two loads from 0x2080 read the same 8-byte unit, so the second gets this other note and
    // does not wait.
    EXPECT_NE(out.find("BM: ADDR 0x00002080, BANK 0, COST "), std::string::npos) << out;
    // Four bytes further on, 0x2084 belongs to the other bank and must not be noted at all.
    EXPECT_EQ(out.find("ADDR 0x00002084"), std::string::npos) << "the other bank is free: " << out;
    EXPECT_NE(out.find("CA_ST stalls for "), std::string::npos) << out;
    // Three store misses: the third takes the first buffer while the refill of the second still
    // holds the port.
    EXPECT_NE(out.find("STORE MISS: using st-buff[0] free at "), std::string::npos) << out;
    EXPECT_NE(out.find(" waits for refill until "), std::string::npos) << out;
    EXPECT_EQ(c.core().state().pc, kCode + 40);
}

TEST(CosimAccessTest, ABusErrorOfARecordedStepIsHandedOverAsImprecise) {
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    Processor& core = c.core();
    core.state().pc = kCode;
    // The exception is put together by hand, as if a memory access had just failed, so no
    // instruction has to run.
    core.exception()
        .Vector(kestro::sys::cpu::exc::ExceptionVectorEnum::MemoryError)
        ->Cause(kestro::sys::cpu::exc::ExceptionCauseEnum::BusErrorFromDataMemory)
        ->ParamValue(0);
    core.exception().efa = kData;
    // The lowest bit is set on purpose: 0x1001 goes in and 0x1000 is expected in the record, which
    // shows that the bit is dropped.
    core.exception().eret = kCode | 1;
    // Computed before the handover, because that call clears the vector number. The vector goes to
    // bit 16 and the cause to bit 8; the parameter is 0 and adds nothing.
    const uint32_t ecr = core.exception().vector_number << 16 | core.exception().cause_number << 8;
    core.EnterOrForwardAccessException();
    UpdateInfo record;
    cpuGetCosimUpdateInfo(c.cpu(), &record);
    EXPECT_EQ(record.zv2.header.exc_phase, 4u);
    EXPECT_EQ(record.zv2.header.ecr, ecr);
    EXPECT_EQ(record.zv2.header.efa, kData);
    EXPECT_EQ(record.zv2.header.eret, kCode);
    // Not entered: the co-simulator decides when.
    EXPECT_EQ(core.state().AE, 0);
    EXPECT_EQ(core.state().pc, kCode);
    // The pending exception has been used up by the handover, so the core cannot enter it on its
    // own later.
    EXPECT_EQ(core.exception().vector_number, 0u);
}

TEST(CosimAccessTest, AWatchpointLeftToTheCoSimulatorHaltsWhenItIsDelivered) {
    // The last option is the one that leaves a hit to the co-simulator, so the step below only
    // records it.
    Context c("sim -q -o isa_family=heron,isa_core=0,num_actionpoints=2,ignore_ap_watchpoints=1");
    ASSERT_NE(c.sim, nullptr);
    Processor& core = c.core();
    constexpr uint32_t kAmv = 0x220;
    constexpr uint32_t kCtrl = 0x222;
    constexpr uint32_t kStoreAddress = 0x12;
    // The watched address is 0x2004. The program's first instruction stores to R[2] + 4, which is
    // that same address, so one step is enough for a hit.
    ASSERT_TRUE(cpuDebugWriteAuxReg(c.cpu(), kAmv, kData + 4));
    ASSERT_TRUE(cpuDebugWriteAuxReg(c.cpu(), kCtrl, kStoreAddress));
    Program(c, {enc::St({}, 7, 2, 4), enc::Rrr(enc::op::kAdd, 1, 2, 3)});
    core.state().R[2] = kData;
    core.state().R[7] = 0x77;
    ASSERT_EQ(simStepCosim(c.sim), 1);
    UpdateInfo record;
    cpuGetCosimUpdateInfo(c.cpu(), &record);
    const CosimRecordHeader& h = record.zv2.header;
    EXPECT_EQ(h.wp_action, 0u) << "halt";
    EXPECT_EQ(h.wp_primary_hits, 1u);
    EXPECT_EQ(h.wp_pc, kCode);
    EXPECT_EQ(h.match_values[0], kData + 4);
    EXPECT_EQ(core.state().H, 0) << "the core goes on until the co-simulator delivers it";
    WatchpointInfo info;
    // Copies the run of header fields that begins at wp_action straight into the structure. This
    // works only while those fields stay next to each other in the order and with the sizes that
    // WatchpointInfo has.
    memcpy(&info, &h.wp_action, sizeof(info));
    cpuTriggerWatchpoint(c.cpu(), &info);
    EXPECT_EQ(core.state().H, 1);
    uint32_t wp_pc = 0;
    // The core has already executed the store, yet the register names the address of the
    // instruction that hit, 0x1000, as delivered in the structure.
    EXPECT_TRUE(cpuDebugReadAuxReg(c.cpu(), 0x23F, &wp_pc));
    EXPECT_EQ(wp_pc, kCode);
}

TEST(CosimAccessTest, CallsWhoseUnitIsMissingAnswerNothing) {
    kestro::test::LogCapture log;
    Context c(kHeron);
    ASSERT_NE(c.sim, nullptr);
    MmuTlbEntry entry{};
    // An arbitrary value that must still be there after the failed translation: a call without its
    // unit leaves the caller's output alone. The cache queries below use 9 and 5 in the same way.
    uint64_t physical = 77;
    EXPECT_FALSE(cosimMmuAccess(c.cpu(), 0, &entry));
    EXPECT_FALSE(cosimMmuTlbRead(c.cpu(), 0, &entry));
    EXPECT_FALSE(cosimMmuTlbWriteRaw(c.cpu(), 0, &entry));
    EXPECT_EQ(cosimMmuTlbVictim(c.cpu(), 0), 0u);
    EXPECT_EQ(cosimMmuTlbVictimPattern(c.cpu(), 0), 0u);
    EXPECT_FALSE(cosimMmuTlbSetVictimPattern(c.cpu(), 0, 1));
    EXPECT_EQ(cosimMmuTranslate(c.cpu(), 0, kCode, &physical), 0u);
    EXPECT_EQ(physical, 77u);
    EXPECT_NE(log.Text().find("has no Heron MMU"), std::string::npos);

    CacheQuery query{2, kCode, 0};
    CacheQueryOutcome outcome{};
    outcome.status = 9;
    EXPECT_EQ(CacheLookup(c.cpu(), &query, &outcome), 0u);
    EXPECT_EQ(outcome.status, 9u);
    uint64_t tag = 5;
    uint32_t data = 6;
    CacheRawLookup(c.cpu(), 1, kData, &tag, &data);
    EXPECT_EQ(tag, 5u);
    EXPECT_NE(log.Text().find("has no functional data cache"), std::string::npos);

    CacheCoherencyTransaction transaction{1, c.cpu(), kData, 0, 1, 0};
    EXPECT_EQ(ScuHandleCoherencyTransaction(c.sim, &transaction), 0u);
    EXPECT_FALSE(ScuIsEmptyResponseStack(c.sim));
    // These two calls return nothing to compare, so the test only needs them to come back without
    // a coherency unit.
    ScuPushResponseOnStack(c.sim, 3, 0, nullptr);
    ScuPopResponseFromStack(c.sim);
    EXPECT_NE(log.Text().find("has no coherency unit"), std::string::npos);

    EXPECT_EQ(cpuCreateBpuContext(c.cpu()), nullptr);
    // The null pointer that a failed creation returns may be handed to the destroying call as it
    // is.
    cpuDestroyBpuContext(nullptr);
}

TEST(CosimAccessTest, VectorAndPredicateRegistersAreCheckedByNumberAndSize) {
    kestro::test::LogCapture log;
    // A register width of 64 bits means 8 bytes, and 16 registers mean the numbers 0 to 15. The
    // limits tested below follow from these two options.
    Context c("sim -q -o isa_family=heron,isa_core=0,vec_option=1,vec_rf_width=64,vec_rf_regs=16");
    ASSERT_NE(c.sim, nullptr);
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[8] = {};
    ASSERT_EQ(VdspDebugWriteVecReg(c.cpu(), 3, 8, in), 1);
    EXPECT_EQ(VdspDebugReadVecReg(c.cpu(), 3, 8, out), 1);
    EXPECT_EQ(memcmp(in, out, 8), 0);
    struct Row {
        const char* name;
        int n, index, width, result;
    };
    // Word 1 covers bytes 4 to 7 and double word 0 all eight, so both fit. Double word 1 would
    // begin at byte 8, past the end. The others fail on a width that is not accepted, or on a
    // register or index out of range.
    const Row elements[] = {
        {"word 1", 3, 1, 4, 1},    {"double word 0", 3, 0, 8, 1}, {"double word 1", 3, 1, 8, 0},
        {"width 3", 3, 0, 3, 0},   {"register 16", 16, 0, 4, 0},  {"register -1", -1, 0, 4, 0},
        {"index -1", 3, -1, 4, 0},
    };
    for (const Row& row : elements) {
        SCOPED_TRACE(row.name);
        // Room for the widest element.
        uint8_t bytes[8] = {};
        EXPECT_EQ(VdspDebugReadVecElem(c.cpu(), row.n, row.index, row.width, bytes), row.result);
        if (row.result == 1 && row.width == 4) {
            uint32_t element = 0;
            memcpy(&element, bytes, sizeof element);
            // Bytes 4 to 7 of the written data are 5, 6, 7 and 8; read as a word with the low byte
            // first they give 0x08070605.
            EXPECT_EQ(element, 0x08070605u);
        }
    }
    // A size of 9 is one byte more than the register holds, and 0 asks for nothing; both are
    // refused.
    EXPECT_EQ(VdspDebugReadVecReg(c.cpu(), 3, 9, out), 0);
    EXPECT_EQ(VdspDebugReadVecReg(c.cpu(), 3, 0, out), 0);
    EXPECT_EQ(VdspDebugWritePredReg(c.cpu(), 7, 8, in), 1);
    EXPECT_EQ(VdspDebugReadPredReg(c.cpu(), 7, 8, out), 1);
    EXPECT_EQ(memcmp(in, out, 8), 0);
    // There are fewer predicate registers than vector registers: 7 was accepted above and 8 is
    // already too high.
    EXPECT_EQ(VdspDebugReadPredReg(c.cpu(), 8, 8, out), 0);
}

TEST(CosimAccessTest, ThePrivatePredictorLearnsALoopBranch) {
    const std::string arch = ::testing::TempDir() + "kestro_cosim_bpu_" + std::to_string(getpid()) + ".arch";
    {
        // The stream lives only in this inner block, so the file is complete before the context
        // reads it.
        std::ofstream out(arch);
        out << "BPU    bp A 1024 2 256 8 0 32 0\n"
            << "CORE   c 1 32 ZV2 0\n"
            << "ADD_BPU bp\n"
            << "MODULE m\n"
            << "ADD_CORE c 1\n"
            << "SYSTEM s 250 0 4294967292 32 5 1\n"
            << "ADD_MODULE m 1\n";
    }
    // On Heron the cycle model times the accesses itself; a Wren core is timed by the memory map.
    Context c("sim -q -a " + arch + " -o isa_family=wren,isa_core=0");
    std::remove(arch.c_str());
    ASSERT_NE(c.sim, nullptr);
    BpuContext__* bpu = cpuCreateBpuContext(c.cpu());
    ASSERT_NE(bpu, nullptr);
    // A loop's backward branch at 0x1010 to 0x1000, taken every time.
    BpuCommit commit{};
    commit.kind = 2;
    commit.address = 0x1010;
    commit.size = 4;
    // Without the jump the next instruction would be at 0x1010 + 4 = 0x1014; the branch goes back
    // to 0x1000 instead.
    commit.next_address = 0x1000;
    commit.update_pattern_table = commit.update_branch_cache = commit.update_speculative = 1;
    commit.taken = 1;
    commit.direct = 1;
    uint32_t outcomes[4];
    // The same commit is repeated so that later rounds meet what earlier ones taught the
    // predictor.
    for (uint32_t& outcome : outcomes) {
        outcome = bpuCommitBranch(bpu, &commit);
    }
    // Not in the branch cache at first, then predicted taken.
    EXPECT_EQ(outcomes[0], 64u);
    // The second and third outcomes are left unchecked; the test asks only that the predictor has
    // learned the branch by the fourth commit.
    EXPECT_EQ(outcomes[3], 1u);
    BpuPrediction prediction{};
    // Only the address is given here, so the target and the kind in the answer must come from what
    // the commits stored.
    bpuPredictAddress(bpu, 0x1010, &prediction);
    EXPECT_EQ(prediction.taken, 1u);
    EXPECT_EQ(prediction.next_address, 0x1000u);
    EXPECT_EQ(prediction.kind, 2u);
    cpuDestroyBpuContext(bpu);
    kestro::test::LogCapture log;
    // The predictor has just been destroyed. The stale handle must be recognised as no longer
    // live, so the call logs this and answers 0.
    EXPECT_EQ(bpuCommitBranch(bpu, &commit), 0u);
    EXPECT_NE(log.Text().find("not a live predictor"), std::string::npos);
}

} // namespace

} // namespace cosim_access_test
