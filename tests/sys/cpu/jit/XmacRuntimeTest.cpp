// The first-generation DSP entry points of translated code against the interpreter: each call
// leaves the core as the same instruction interpreted does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "isa/trace/Tracer.h"
#include "isa/zorn/OpCode.h"
#include "support/Encoder.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/jit/TranslationRuntimeApi.h"

namespace kestro::sys::cpu::jit {
namespace {

namespace enc = kestro::test;
namespace x5 = enc::x5;
namespace x5sop = enc::x5sop;
using arch::conf::IsaOptions;
using isa::zorn::OpCode;

constexpr uint32_t kMacMode = 0x41;
// The two buffers lie 0x1000 apart, so one read of 0x1020 bytes from the first covers both 32-byte
// areas and the gap between them.
constexpr uint32_t kBuffer0 = 0x10000;
constexpr uint32_t kBuffer1 = 0x11000;

// What an XMAC instruction may change besides the registers below the loop count: the
// accumulators, the flags and the unit's auxiliary registers.
struct Field {
    const char* name;
    // Each reader widens its member to int64_t, so that accumulators, flags and auxiliary
    // registers of different widths fit in one vector. The name serves only to label a mismatch.
    int64_t (*read)(const State& s);
};
// clang-format off
const Field kFields[] = {
    {"xmac_aa",     [](const State& s) -> int64_t { return s.xmac_aa; }},
    {"xmac24_a",    [](const State& s) -> int64_t { return s.xmac24_a; }},
    {"xmac_a1",     [](const State& s) -> int64_t { return s.xmac_a1; }},
    {"xmac_a2",     [](const State& s) -> int64_t { return s.xmac_a2; }},
    {"xmac_a1h",    [](const State& s) -> int64_t { return s.xmac_a1h; }},
    {"xmac_a2h",    [](const State& s) -> int64_t { return s.xmac_a2h; }},
    {"Z",           [](const State& s) -> int64_t { return s.Z; }},
    {"N",           [](const State& s) -> int64_t { return s.N; }},
    {"V",           [](const State& s) -> int64_t { return s.V; }},
    {"C",           [](const State& s) -> int64_t { return s.C; }},
    {"AUX_MACMODE", [](const State& s) -> int64_t { return s.auxs[kMacMode]; }},
    {"aux 0x26",    [](const State& s) -> int64_t { return s.auxs[0x26]; }},
    {"aux 0x27",    [](const State& s) -> int64_t { return s.auxs[0x27]; }},
    {"aux 0x28",    [](const State& s) -> int64_t { return s.auxs[0x28]; }},
    {"aux 0x29",    [](const State& s) -> int64_t { return s.auxs[0x29]; }},
    {"aux 0x2A",    [](const State& s) -> int64_t { return s.auxs[0x2A]; }},
    {"aux 0x2B",    [](const State& s) -> int64_t { return s.auxs[0x2B]; }},
    {"aux 0x2F",    [](const State& s) -> int64_t { return s.auxs[0x2F]; }},
};
// clang-format on
constexpr uint32_t kRegisters = 60;

// The order is fixed: r0 to r59 first, then the entries of kFields as they stand in the table.
// ExpectSame turns an index back into a name by relying on this order.
std::vector<int64_t> Snapshot(const State& s) {
    std::vector<int64_t> values(s.R, s.R + kRegisters);
    for (const Field& field : kFields) {
        values.push_back(field.read(s));
    }
    return values;
}

void ExpectSame(const std::vector<int64_t>& translated, const std::vector<int64_t>& interpreted) {
    for (size_t i = 0; i < translated.size(); ++i) {
        // Index 60 is the first entry past the registers and maps to kFields[0], xmac_aa; index 66
        // maps to Z. Changing the layout in Snapshot means changing this line too.
        const std::string name = i < kRegisters ? "r" + std::to_string(i) : kFields[i - kRegisters].name;
        EXPECT_EQ(translated[i], interpreted[i]) << name;
    }
}

// One instruction on r3 <- r1, r2 (r3 <- r2 for the butterflies) and the call that translated
// code makes for it, with the flag word its emitter gives.
struct Row {
    const char* name;
    // The encoded instruction and the call must describe the same operation. Rows encoded with a
    // trailing true pass 3 as the flag word, while vbfdw, encoded without it, passes 1.
    uint32_t word;
    uint32_t r1, r2;
    uint32_t mode;
    // The operand values are handed over directly, as r1 and r2 of the row. The dmulpf and dmacpf
    // rows ignore them and pass the register numbers 1 and 2 instead, which works because Prepare
    // has loaded those registers.
    void (*call)(Processor* core, uint32_t* dst, uint32_t a, uint32_t b);
};

// clang-format off
const Row kRows[] = {
    {"mult", enc::Rrr(x5::kMult, 3, 1, 2, true), 0x40000100, 0xC0000200, 0x10000,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MUL24_S(p, OpCode::mult, d, a, b, 3); }},
    {"mulut", enc::Rrr(x5::kMulut, 3, 1, 2, true), 0xFFFFFF00, 0x80000000, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MUL24_U(p, OpCode::mulut, d, a, b, 3); }},
    {"mullw", enc::Rrr(x5::kMullw, 3, 1, 2, true), 0x7FFFFFFF, 0x0000FFFF, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULL_S(p, OpCode::mullw, d, a, b, 3); }},
    {"machlw", enc::Rrr(x5::kMachlw, 3, 1, 2, true), 0x80000000, 0x80000000, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULL_S(p, OpCode::machlw, d, a, b, 3); }},
    {"mululw", enc::Rrr(x5::kMululw, 3, 1, 2, true), 0xFFFFFFFF, 0x0000FFFF, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULL_U(p, OpCode::mululw, d, a, b, 3); }},
    {"machulw", enc::Rrr(x5::kMachulw, 3, 1, 2, true), 0x12345678, 0xFFFF0000, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULL_U(p, OpCode::machulw, d, a, b, 3); }},
    {"muldw", enc::Rrr(x5::kMuldw, 3, 1, 2, true), 0x80007FFF, 0x80000003, 0x4,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULD_S(p, OpCode::muldw, d, a, b, 3); }},
    {"macdw", enc::Rrr(x5::kMacdw, 3, 1, 2, true), 0x7FFF7FFF, 0x7FFF7FFF, 0x4008,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULD_S(p, OpCode::macdw, d, a, b, 3); }},
    {"muludw", enc::Rrr(x5::kMuludw, 3, 1, 2, true), 0xFFFF0002, 0xFFFF0003, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_MULD_U(p, OpCode::muludw, d, a, b, 3); }},
    {"vbfdw", enc::Sop(x5::kSingle, x5sop::kVbfdw, 3, 2), 0, 0x00050007, 0,
     [](Processor* p, uint32_t* d, uint32_t, uint32_t b) { cpuDSP_VBFDW(p, d, b, 1); }},
    {"fbfdw", enc::Sop(x5::kSingle, x5sop::kFbfdw, 3, 2, 0, true), 0, 0x40003000, 0x4,
     [](Processor* p, uint32_t* d, uint32_t, uint32_t b) { cpuDSP_FBFDW(p, d, b, 3); }},
    {"crc", enc::Rrr(x5::kCrc, 3, 1, 2, true), 0xA5C30000, 0x0000FFFF, 0,
     [](Processor* p, uint32_t* d, uint32_t a, uint32_t b) { cpuDSP_CRC(p, d, a, b, 3); }},
    {"dmulpf", enc::Rrr(x5::kDmulpf, 3, 1, 2, true), 0x40002000, 0x80007FFF, 0,
     [](Processor* p, uint32_t* d, uint32_t, uint32_t) { cpuDSP_MULPF(p, OpCode::dmulpf, d, nullptr, 1, 2, 3); }},
    {"dmacpf", enc::Rrr(x5::kDmacpf, 3, 1, 2, true), 0x7FFF7FFF, 0x7FFF8000, 0,
     [](Processor* p, uint32_t* d, uint32_t, uint32_t) { cpuDSP_MULPF(p, OpCode::dmacpf, d, nullptr, 1, 2, 3); }},
};
// clang-format on

// A traced Plover core with the XMAC options: the interpreter runs its debug engine, and the
// trace entry points have a tracer to queue items on.
class XmacRuntimeTest : public ::testing::Test, public test::TestCore {
protected:
    void SetUp() override {
        Start(test::FamilyNamed("Plover"), [](arch::conf::SimOptions& sim, IsaOptions& isa) {
            sim.trace_flags = arch::conf::SimOptions::kTraceInstructions;
            isa.mul32x16 = true;
            isa.xmac_24 = true;
            isa.xmac_d16 = true;
            isa.crc = true;
            isa.vbfdw = true;
            isa.dmulpf = true;
            isa.xy_option = true;
            isa.xmac_group = true;
        });
        // tmpfile gives a file that disappears when it is closed. It is checked before the tracer
        // receives it, so trace output never goes to a null handle.
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        core_->tracer()->SetOutHandle(out_);
    }
    void TearDown() override {
        // googletest calls TearDown even after a fatal failure in SetUp, so the handle may still
        // be null here.
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }

    // Accumulators with history, so that the accumulating forms and the butterflies have
    // something to work on, and Viterbi buffers in memory.
    void Prepare(const Row& row) {
        // This runs before the interpreted run and again before the call, on the same core.
        // Whatever an instruction can read or change must be set here, or the second run would
        // start from the results of the first.
        State& s = S();
        s.pc = kCode;
        s.R[1] = row.r1;
        s.R[2] = row.r2;
        // This is a marker: the test checks that the interpreter replaced it, so a row that never
        // writes r3 cannot pass by comparing two untouched registers.
        s.R[3] = 0xDEADBEEF;
        // The value lies 0xFFFFEDCB below the largest signed 64-bit number, and several of the
        // accumulators below start out negative, so the runs begin from both signs.
        s.xmac_aa = 0x7FFFFFFF00001234;
        s.xmac24_a = -0x123456789;
        s.xmac_a1 = 0x7FFF0000;
        s.xmac_a2 = -0x40000000;
        s.xmac_a1h = 0x12;
        s.xmac_a2h = -3;
        // With the flags cleared, one that is set afterwards was set by the run itself.
        s.Z = s.N = s.V = s.C = 0;
        s.auxs[kMacMode] = row.mode;
        s.auxs[0x26] = 0x80;
        s.auxs[0x27] = 0x00030001;
        s.auxs[0x28] = 0x00020004;
        s.auxs[0x29] = 0;
        s.auxs[0x2A] = 0;
        s.auxs[0x2B] = 1;
        s.auxs[0x2F] = 0x00010002;
        // Auxiliary registers 0x32, 0x33, 0x9D and 0x9E are inputs only: both runs get the same
        // values, but they are not in kFields and so are not compared.
        s.auxs[0x32] = 0x04C11DB7;
        s.auxs[0x33] = 1;
        s.auxs[0x9D] = kBuffer0;
        s.auxs[0x9E] = kBuffer1;
        // The buffers get different fill bytes, so data taken from the wrong one shows. Refilling
        // also removes what the interpreted run wrote.
        Fill(kBuffer0, std::vector<uint8_t>(32, 0x11));
        Fill(kBuffer1, std::vector<uint8_t>(32, 0x22));
    }

    FILE* out_ = nullptr;
};

TEST_F(XmacRuntimeTest, EachEntryPointLeavesTheCoreAsTheInterpreterDoes) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Prepare(row);
        Exec(row.word);
        // An instruction refused for a missing option would raise an exception and leave a nonzero
        // ECR. Stopping here keeps such a state from becoming the reference.
        ASSERT_EQ(S().auxs[aux::ECR], 0u) << "the interpreter ran the instruction";
        ASSERT_NE(S().R[3], 0xDEADBEEFu) << "and wrote its destination";
        // The results must be copied out now, since the second Prepare overwrites the same core
        // and the same memory.
        const std::vector<int64_t> interpreted = Snapshot(S());
        const std::vector<uint8_t> memory = Bytes(kBuffer0, 0x1020);

        Prepare(row);
        // The call writes its result straight into the register file through the pointer to r3. No
        // instruction is fetched, which is why the program counter is not part of the snapshot.
        row.call(core_, &S().R[3], row.r1, row.r2);
        ExpectSame(Snapshot(S()), interpreted);
        EXPECT_EQ(Bytes(kBuffer0, 0x1020), memory);
    }
}

// The trace entry points queue the items of the interpreter's trace hooks.
TEST_F(XmacRuntimeTest, TraceEntryPointsQueueTheUnitsItems) {
    struct TraceRow {
        const char* name;
        void (*call)(Processor* core);
        // This text is searched for within the emitted line and need not be the whole of it.
        const char* side_effect;
    };
    const TraceRow rows[] = {
        {"mull", [](Processor* p) { cpuDSP_TraceMull(p); },
         " : (ACC1) r56 <= 0x00000007, (ACC2) r57 <= 0x00000008"},
        {"muld", [](Processor* p) { cpuDSP_TraceMuld(p); },
         " : (ACC1) r56 <= 0x00000007, (ACC2) r57 <= 0x00000008"},
        {"mul24", [](Processor* p) { cpuDSP_TraceMul24(p); },
         " : (XMAC0_24) <= 0x00000000, (XMAC1_24) <= 0x00000000, (XMAC2_24) <= 0x000c0000"},
        {"vbfdw", [](Processor* p) { cpuDSP_TraceVbfdw(p, 2); },
         " : (SRC) r2 <= 0x00000005, (VBFDW_INTSTAT) <= 0x0000002b, (ACCU) <= 0x00000029"},
        {"dmulpf", [](Processor* p) { cpuDSP_TraceDmulpf(p, 1, 2); },
         " : (SRC1) r1 <= 0x00000004 : (SRC2) r2 <= 0x00000005 : (SRC3) r0 <= 0x00000000, (A1) <= 0x0012, "
         "(A2) "
         "<= 0x0003ffffffff"},
    };
    for (const TraceRow& row : rows) {
        SCOPED_TRACE(row.name);
        // No instruction is executed here: the state is set by hand, and the differing values show
        // which register each printed item was taken from.
        State& s = S();
        s.R[0] = 0;
        s.R[1] = 4;
        s.R[2] = 5;
        s.R[56] = 7;
        s.R[57] = 8;
        // The expected text shows this value 16 bits higher, as 0x000c0000 in XMAC2_24, with the
        // other two parts zero.
        s.xmac24_a = 0xC;
        // The two auxiliary registers hold their own numbers, so 0x2b under VBFDW_INTSTAT and 0x29
        // under ACCU name the register that was read.
        s.auxs[0x2B] = 0x2B;
        s.auxs[0x29] = 0x29;
        s.xmac_a1h = 0x12;
        s.xmac_a2h = 3;
        // The low 32 bits of this value are zero and the next 32 are all ones. The expected A2
        // shows those ones as ffffffff after the 0003 that comes from xmac_a2h.
        s.xmac_a2 = -0x100000000;
        row.call(core_);
        // The entry point only queues its items. They have to be emitted before the tracer can
        // return them as text.
        core_->TraceEmit();
        const std::string text = core_->tracer()->GetEmittedSideEffects();
        EXPECT_NE(text.find(row.side_effect), std::string::npos) << text;
    }
}

} // namespace
} // namespace kestro::sys::cpu::jit
