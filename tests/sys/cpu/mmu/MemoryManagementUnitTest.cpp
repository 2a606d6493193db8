#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TlbUnitFixture.h"
#include "arch/conf/SimOptions.h"
#include "support/Encoder.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/mmu/MemoryManagementUnit.h"

namespace kestro::sys::cpu::mmu::memory_management_unit_test {
namespace {

namespace enc = kestro::test;
using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using test::FamilyNamed;
using test::TestCore;

// The normal 8 KiB descriptor layout.
constexpr uint32_t V = 0x200, G = 0x100, S = 0x80000000;
constexpr uint32_t C = 0x1, UX = 0x2, UW = 0x4, UR = 0x8, KX = 0x10, KW = 0x20, KR = 0x40;
constexpr uint32_t T = 0x80000000, SHARED = 0x20000000;
constexpr uint32_t kAll = C | UX | UW | UR | KX | KW | KR;

struct Geometry {
    uint32_t version = 3;
    uint32_t page = 8192;
    uint32_t sets = 128;
    uint32_t ways = 2;
};

class FirstGenerationMmuTest : public test::TlbUnitFixture {
protected:
    void Start(const Geometry& g = Geometry{}, const TestCore::Tweak& tweak = nullptr) {
        core_.arch_tweak_ = [g](arch::Configuration& config, arch::CoreArch& core) {
            auto* mmu = new arch::MmuArch("test_mmu");
            mmu->kind = arch::MmuArch::kMmu;
            mmu->version = g.version;
            mmu->SetPageSize(g.page);
            mmu->SetJTLBSets(g.sets);
            mmu->SetJTLBWays(g.ways);
            ASSERT_TRUE(config.RegisterInstance(mmu));
            core.mmu = mmu;
        };
        core_.Start(FamilyNamed("Plover"), tweak);
        ASSERT_EQ(unit()->GetKind(), MemoryUnitInterface::kFirstGenerationMmu);
    }
    void Enter(uint32_t pd0, uint32_t pd1) {
        Sr(aux::TLB_PD0, pd0);
        Sr(aux::TLB_PD1, pd1);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdGetIndex);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
    }
};

TEST_F(FirstGenerationMmuTest, WithTranslationOffEveryAddressIsItsOwn) {
    Start();
    uint64_t paddr = 0;
    EXPECT_EQ(Translate(0x40000010, Translation::kRead, 0, &paddr), kTranslationDoneCacheable);
    EXPECT_EQ(paddr, 0x40000010u);
    EXPECT_EQ(Translate(0xC0000010, Translation::kFetch, 0, &paddr), kTranslationDone);
    EXPECT_EQ(paddr, 0xC0000010u);
    // With translation on, the upper half stays untranslated.
    Sr(aux::PID, T | 5);
    EXPECT_EQ(Translate(0x80000010, Translation::kWrite, 0, &paddr), kTranslationDoneCacheable);
    EXPECT_EQ(paddr, 0x80000010u);
}

TEST_F(FirstGenerationMmuTest, EntriesMatchByGlobalSharedAndPrivateRules) {
    struct Row {
        const char* name;
        uint32_t pd0;
        uint32_t pid;
        uint32_t sasid;
        bool match;
    } rows[] = {
        {"global entry, any address space", 0x40000000 | V | G | 0x33, T | 5, 0, true},
        {"private entry of the current space", 0x40000000 | V | 5, T | 5, 0, true},
        {"private entry of another space", 0x40000000 | V | 5, T | 6, 0, false},
        {"reserved bit set", 0x40000000 | V | 5 | 0x400, T | 5, 0, false},
        {"invalid entry", 0x40000000 | 5, T | 5, 0, false},
        {"shared entry, its SASID bit set", S | 0x40000000 | V | 3, T | SHARED | 5, 1u << 3, true},
        {"shared entry, its SASID bit clear", S | 0x40000000 | V | 3, T | SHARED | 5, 1u << 4, false},
        {"shared entry, shared entries off", S | 0x40000000 | V | 3, T | 5, 1u << 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        Enter(row.pd0, 0x80100000 | kAll);
        Sr(aux::AUX_40E, row.sasid);
        Sr(aux::PID, row.pid);
        uint64_t paddr = 0;
        const uint32_t outcome = Translate(0x40000124, Translation::kRead, 0, &paddr);
        if (row.match) {
            EXPECT_EQ(outcome, kTranslationDoneCacheable);
            EXPECT_EQ(paddr, 0x80100124u);
        } else {
            EXPECT_EQ(outcome, kTranslationFailed);
            EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::DataTlbMiss, ExceptionCauseEnum::LoadTLBfault));
            // TLB_PD0 holds the page, the current address space and V, ready for a refill.
            EXPECT_EQ(Lr(aux::TLB_PD0), 0x40000000 | V | (row.pid & 0xFF));
            EXPECT_EQ(core()->exception().efa, 0x40000124u);
        }
    }
}

TEST_F(FirstGenerationMmuTest, RightsDependOnModeAndKind) {
    struct Row {
        const char* name;
        uint32_t rights;
        Translation::Kind kind;
        uint8_t mode;
        bool allowed;
        ExceptionCauseEnum cause;
    } rows[] = {
        {"kernel read with Kr", KR, Translation::kRead, 0, true, ExceptionCauseEnum::LoadTLBfault},
        {"user read with Kr only", KR, Translation::kRead, kTranslationUser, false,
         ExceptionCauseEnum::LoadTLBfault},
        {"user read with Ur", UR, Translation::kRead, kTranslationUser, true,
         ExceptionCauseEnum::LoadTLBfault},
        {"kernel write with Kr only", KR, Translation::kWrite, 0, false, ExceptionCauseEnum::StoreTLBfault},
        {"kernel exchange with Kr only", KR, Translation::kExchange, 0, false,
         ExceptionCauseEnum::ExTLBfault},
        {"kernel exchange with Kr and Kw", KR | KW, Translation::kExchange, 0, true,
         ExceptionCauseEnum::ExTLBfault},
        {"kernel fetch without Kx", KR | UX, Translation::kFetch, 0, false,
         ExceptionCauseEnum::FetchProtectionViolation},
        {"user fetch with Ux", UX, Translation::kFetch, kTranslationUser, true,
         ExceptionCauseEnum::FetchProtectionViolation},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        Enter(0x40000000 | V | G, 0x80100000 | C | row.rights);
        Sr(aux::PID, T | 5);
        const uint32_t outcome = Translate(0x40000010, row.kind, row.mode);
        if (row.allowed) {
            EXPECT_EQ(outcome, kTranslationDoneCacheable);
        } else {
            EXPECT_EQ(outcome, kTranslationFailed);
            EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::ProtectionViolation, row.cause));
        }
    }
}

TEST_F(FirstGenerationMmuTest, MicroTlbsReplaceInCyclicOrder) {
    Start();
    for (uint32_t page = 0; page < 9; ++page) {
        Enter((0x40000000 + page * 0x2000) | V | G, (0x80100000 + page * 0x2000) | kAll);
    }
    Sr(aux::PID, T | 5);
    for (uint32_t page = 0; page < 5; ++page) {
        ASSERT_EQ(Translate(0x40000000 + page * 0x2000, Translation::kFetch), kTranslationDoneCacheable);
    }
    for (uint32_t page = 0; page < 9; ++page) {
        ASSERT_EQ(Translate(0x40000000 + page * 0x2000, Translation::kRead), kTranslationDoneCacheable);
    }
    // The fifth fetched page took the first ITLB entry, the ninth data page the first DTLB one.
    Sr(aux::TLB_Index, MemoryManagementUnit::kItlbFirstIndex);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdRead);
    EXPECT_EQ(Lr(aux::TLB_PD0), 0x40008000 | V | G);
    EXPECT_EQ(Lr(aux::TLB_PD1), 0x80108000 | (kAll & ~(UR | UW | KR | KW)));
    Sr(aux::TLB_Index, MemoryManagementUnit::kDtlbFirstIndex);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdRead);
    EXPECT_EQ(Lr(aux::TLB_PD0), 0x40010000 | V | G);
    EXPECT_EQ(Lr(aux::TLB_PD1), 0x80110000 | (kAll & ~(UX | KX)));
}

TEST_F(FirstGenerationMmuTest, ProbeAndIndexReportMatchesAndErrors) {
    Start();
    Enter(0x40000000 | V | 5, 0x80100000 | kAll);
    const uint32_t first = Lr(aux::TLB_Index);
    Sr(aux::TLB_PD0, 0x40000000 | 5);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdProbe);
    EXPECT_EQ(Lr(aux::TLB_Index), first);
    Sr(aux::TLB_PD0, 0x40020000 | 5);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdProbe);
    EXPECT_EQ(Lr(aux::TLB_Index), MemoryManagementUnit::kIndexError);
    // A program's write of the index keeps the error bit.
    Sr(aux::TLB_Index, 0x123);
    EXPECT_EQ(Lr(aux::TLB_Index), 0x80000123u);
    // The same page in the other way of its set: two matches.
    Sr(aux::TLB_Index, first ^ 1);
    Sr(aux::TLB_PD0, 0x40000000 | V | 5);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdProbe);
    EXPECT_EQ(Lr(aux::TLB_Index), 0x80000001u);
    // With both ways valid GetIndex answers the way counter, advanced by each write.
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdGetIndex);
    EXPECT_EQ(Lr(aux::TLB_Index), first & ~1u);
}

// With more JTLB entries than the micro-TLB indices leave room for, a write of such an index
// reaches the JTLB while a read of it shows the micro-TLB entry.
TEST_F(FirstGenerationMmuTest, MicroTlbIndicesReadTheMicroTlbsEvenInsideTheJtlb) {
    struct Row {
        const char* name;
        uint32_t sets;
        uint32_t index;
        uint32_t va; // in the set of the index
        Translation::Kind kind;
        uint32_t rights_shown;
    } rows[] = {
        {"micro ITLB inside 1024 entries", 256, MemoryManagementUnit::kItlbFirstIndex, 0x40100000,
         Translation::kFetch, kAll & ~(UR | UW | KR | KW)},
        {"micro DTLB inside 2048 entries", 512, MemoryManagementUnit::kDtlbFirstIndex, 0x40200000,
         Translation::kRead, kAll & ~(UX | KX)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(Geometry{3, 8192, row.sets, 4});
        Sr(aux::TLB_Index, row.index);
        Sr(aux::TLB_PD0, row.va | V | G);
        Sr(aux::TLB_PD1, 0x80100000 | kAll);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdRead);
        EXPECT_EQ(Lr(aux::TLB_PD0), 0u) << "the micro entry is still empty";
        EXPECT_EQ(Lr(aux::TLB_PD1), 0u);
        // The JTLB entry the write made serves the access and is copied into the micro TLB.
        Sr(aux::PID, T | 5);
        uint64_t paddr = 0;
        ASSERT_EQ(Translate(row.va | 0x10, row.kind, 0, &paddr), kTranslationDoneCacheable);
        EXPECT_EQ(paddr, 0x80100010u);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdRead);
        EXPECT_EQ(Lr(aux::TLB_PD0), row.va | V | G);
        EXPECT_EQ(Lr(aux::TLB_PD1), 0x80100000 | row.rights_shown);
    }
}

TEST_F(FirstGenerationMmuTest, CommandsOutsideTheVersionAreMachineChecks) {
    struct Row {
        uint32_t version;
        uint32_t command;
        bool refused;
    } rows[] = {{1, MemoryManagementUnit::kCmdWriteNI, true},
                {1, MemoryManagementUnit::kCmdIVUTLB, true},
                {2, MemoryManagementUnit::kCmdIVUTLB, false},
                {3, 0, true},
                {3, 7, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "version " << row.version << " command " << row.command);
        Start(Geometry{row.version, 8192, 128, 2});
        core()->state().pc = 0x4010;
        Sr(aux::TLB_Command, row.command);
        if (row.refused) {
            EXPECT_EQ(Lr(aux::ECR), Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::Zero));
            EXPECT_EQ(Lr(aux::EFA), 0x4010u);
            EXPECT_EQ(Lr(aux::ERET), 0x4010u);
        } else {
            EXPECT_EQ(Lr(aux::ECR), 0u);
        }
    }
}

// A load of an unmapped page inside an exception handler is a machine check: its entry turns
// translation off, so the vector and its handler are reached untranslated, and keeps the
// address space.
TEST_F(FirstGenerationMmuTest, AMachineCheckStopsTranslating) {
    constexpr uint32_t kMachineCheckVector = 0x100;
    Start();
    Enter(TestCore::kCode | V | G, TestCore::kCode | kAll);
    core_.Program({enc::Ld({}, 0, 1, 0)});
    const uint32_t handler = Lr(aux::INT_VECTOR_BASE) + kMachineCheckVector;
    core_.Program({enc::Rru6(enc::op::kMov, 0, 3, 7)}, handler);
    Sr(aux::PID, T | 5);
    State& s = core()->state();
    s.AE = 1;
    s.R[1] = 0x40002000;
    core_.Step();
    EXPECT_EQ(Lr(aux::ECR), Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::Zero));
    EXPECT_EQ(s.pc, handler);
    EXPECT_EQ(Lr(aux::PID), 5u);
    core_.Step();
    EXPECT_EQ(s.R[3], 7u) << "the handler runs untranslated";
    uint64_t paddr = 0;
    EXPECT_EQ(Translate(0x40002010, Translation::kRead, 0, &paddr), kTranslationDoneCacheable);
    EXPECT_EQ(paddr, 0x40002010u);
}

TEST_F(FirstGenerationMmuTest, ChangesOfMappingDropCachedTranslations) {
    Start();
    Enter(S | 0x40000000 | V | 3, 0x80100000 | kAll);
    Sr(aux::AUX_40E, 1u << 3);
    Sr(aux::PID, T | SHARED | 5);
    ASSERT_EQ(Translate(0x40000010, Translation::kRead), kTranslationDoneCacheable);
    // A new shared-library mask ends the shared page's translation, cached ones included.
    CachePage(0x40000000);
    Sr(aux::AUX_40E, 0);
    EXPECT_FALSE(IsCached(kPageCacheRead, 0x40000000));
    EXPECT_FALSE(IsCached(kPageCacheFetch, 0x40000000));
    EXPECT_EQ(Translate(0x40000010, Translation::kRead), kTranslationFailed);
    // The same mask again drops nothing; nor does the same PID.
    CachePage(0x40000000);
    Sr(aux::AUX_40E, 0);
    Sr(aux::PID, T | SHARED | 5);
    EXPECT_TRUE(IsCached(kPageCacheRead, 0x40000000));
    // A Write over the entry drops the page it mapped.
    Sr(aux::TLB_PD0, 0x40000000 | V | G);
    Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
    EXPECT_FALSE(IsCached(kPageCacheRead, 0x40000000));
}

// A user program at a virtual page traps to the kernel, which maps the page to other code and
// returns to it: the new code runs. Every change of mode empties the page translation cache, so
// the fetch table no longer holds the page when the kernel's TLB write drops it, while the
// instructions decoded in user mode are still cached.
TEST_F(FirstGenerationMmuTest, ARemappedCodePageRunsItsNewCode) {
    using namespace enc::op;
    constexpr uint32_t kUserPage = 0x10000, kFirst = 0x20000, kSecond = 0x22000;
    constexpr uint32_t kTrapVector = 0x25, kUserBit = 0x80;
    constexpr uint32_t kThen = TestCore::kCode + 12, kDone = TestCore::kCode + 36;
    for (bool profiling : {false, true}) {
        SCOPED_TRACE(profiling ? "full cycle (profiling)" : "lean cycle");
        Start(Geometry{},
              [profiling](arch::conf::SimOptions& sim, arch::conf::IsaOptions&) { sim.profile = profiling; });
        auto* engine =
            dynamic_cast<exu::InterpreterEngine<exu::kFastInterpreterMode>*>(core()->current_engine());
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->IsLean(), !profiling);
        // The kernel: enter the user page, then, from its trap, map the page to the second copy
        // and enter it again; from the second trap, halt.
        core_.Program({
            enc::Rs12(kSr, 7, aux::ERET),         // 0: enter the user page
            enc::Rs12(kSr, 4, aux::ERSTATUS),     // 4
            enc::Zop(enc::zop::kRtie, 1, 0),      // 8
            enc::Rs12(kSr, 11, aux::TLB_PD0),     // 12: the first trap continues here
            enc::Rs12(kSr, 8, aux::TLB_PD1),      // 16
            enc::Rs12(kSr, 9, aux::TLB_Index),    // 20
            enc::Rs12(kSr, 10, aux::TLB_Command), // 24
            enc::Rrr(kMov, 0, 5, 6),              // 28: the next trap halts
            enc::B(-32),                          // 32
            enc::Rru6(kFlag, 0, 0, 1),            // 36: halt
        });
        const uint32_t handler = Lr(aux::INT_VECTOR_BASE) + 8 * kTrapVector;
        core_.Program({enc::Rrr(kJ, 0, 0, 5)}, handler);
        // Two copies of the user code that differ after the first instruction, where the
        // fetch table has the page again.
        for (const auto& [at, step] : {std::pair{kFirst, 1u}, std::pair{kSecond, 16u}}) {
            core_.Program(
                {enc::Rru6(kAdd, 1, 1, 1), enc::Rru6(kAdd, 0, 0, step), enc::Trap16(enc::s16::kTrap, 0)}, at);
        }
        Enter(0x0000 | V | G, 0x0000 | kAll);
        Enter(TestCore::kCode | V | G, TestCore::kCode | kAll);
        Enter(kUserPage | V | G, kFirst | kAll);
        const uint32_t user_index = Lr(aux::TLB_Index);
        Sr(aux::PID, T | 5);

        State& s = core()->state();
        s.R[0] = 0;
        s.R[1] = 0;
        s.R[4] = kUserBit;
        s.R[5] = kThen;
        s.R[6] = kDone;
        s.R[7] = kUserPage;
        s.R[8] = kSecond | kAll;
        s.R[9] = user_index;
        s.R[10] = MemoryManagementUnit::kCmdWrite;
        s.R[11] = kUserPage | V | G;
        core()->RunInInterpreter(200);
        EXPECT_EQ(s.H, 1) << "pc 0x" << std::hex << s.pc;
        EXPECT_EQ(s.R[1], 2u) << "the user code ran twice";
        EXPECT_EQ(s.R[0], 1u + 16u) << "the second run took the second copy";
    }
}

// A program fills the TLB with arbitrary words and jumps through them: whatever the words, the
// run ends in simulated exceptions.
TEST_F(FirstGenerationMmuTest, GarbageInTheTlbEndsInExceptions) {
    uint32_t seed = 0x2545F491;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    Start();
    for (uint32_t index = 0; index < 256; ++index) {
        Sr(aux::TLB_Index, index);
        Sr(aux::TLB_PD0, next() & 0x7FFFFFFF);
        Sr(aux::TLB_PD1, next());
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
    }
    // Some valid garbage as well, mapped over every page it names.
    for (uint32_t k = 0; k < 32; ++k) {
        const uint32_t va = next() & 0x7FFFE000;
        Sr(aux::TLB_PD0, va | V | G);
        Sr(aux::TLB_PD1, next());
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdGetIndex);
        Sr(aux::TLB_Command, MemoryManagementUnit::kCmdWrite);
    }
    Sr(aux::PID, T | (next() & 0xFF));
    for (int jump = 0; jump < 64; ++jump) {
        core_.SetPc(next() & 0x7FFFFFFE);
        core_.Step(16);
    }
    // The core took exceptions and still answers.
    EXPECT_NE(Lr(aux::ECR), 0u);
}

} // namespace
} // namespace kestro::sys::cpu::mmu::memory_management_unit_test
