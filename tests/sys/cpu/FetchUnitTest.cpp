/*
 * Tests how the fetch unit turns memory parcels into decoded instructions, and which exception and
 * fault address it leaves when a parcel cannot be read. A bench joins a core, a page cache and a
 * test memory; a test writes instructions, fetches at a PC and inspects the decoded record and the
 * pending exception. Fetches take the memory's miss path until the page is put into the fetch
 * table, after which bytes come from host memory. The memory writes faults straight into the
 * core's exception numbers, so checks on them also show whether the unit kept, replaced or cleared
 * a fault.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "arch/Components.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "support/Encoder.h"
#include "support/ProgramMemory.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/InstructionActionpointsInterface.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using arch::conf::IsaOptions;
using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using isa::zorn::Dcode;
using isa::zorn::OpCode;

constexpr uint32_t kPageSize = test::ProgramMemory::kPageSize;
constexpr uint32_t kBase = 0x10000;
// The first address of the following page, which stays unmapped unless a test writes to it.
constexpr uint32_t kPageEnd = kBase + kPageSize;

// Program memory in 4 KiB pages that faults as target memory does: a page that was never
// written is unmapped (instruction TLB miss); a protected page still yields its bytes but fails
// with a protection violation, as an execute-protected page does. The miss path splits a word
// that crosses a page end into two parcels, as the memory front does.
class TestMemory : public test::ProgramMemory {
public:
    TestMemory(exc::Exception* exception, bool big_endian)
        : ProgramMemory(big_endian), exception_(exception) {}

    // Protection covers the whole page that holds the address, since only the page number is kept.
    void Protect(uint32_t address) { protected_.push_back(address / kPageSize); }

    MemoryAccessOutcome HandleFetchPTCMiss(FetchProperty, FetchWord* word) override {
        ++misses;
        const uint32_t address = word->address;
        // The word fits when its last byte is still on the page: at offset 0xFFC, 0xFFC + 4 =
        // 0x1000 is read in one piece, while offset 0xFFE gives 0x1002 and is split.
        if (address % kPageSize + 4 <= kPageSize) {
            const uint32_t fault = ReadOrFault(address, 4, word->dest);
            if (fault != 0) {
                word->flags |= FetchWord::kPart1Failed;
                word->failing_part = 1;
                word->exception1 = fault;
                return kMemoryAccessFailed;
            }
            return kMemoryAccessDoneCacheable;
        }
        const uint32_t first = ReadOrFault(address, 2, word->dest);
        if (first != 0) {
            word->flags |= FetchWord::kPart1Failed;
            word->failing_part = 1;
            word->exception1 = first;
            // An unmapped first parcel ends the fetch because there are no bytes to decode. A
            // protected one has delivered its bytes, so the second parcel is still tried and may
            // add a fault of its own.
            if (first != Packed(ExceptionVectorEnum::ProtectionViolation)) {
                return kMemoryAccessFailed;
            }
        }
        const uint32_t second = ReadOrFault(address + 2, 2, word->dest + 2);
        // A second fault is noted only when it differs from the first. With a protected page
        // before an unmapped one both part flags are set, exception1 holds the protection
        // violation and exception2 the TLB miss; two protected pages are reported as a failure of
        // part 1 alone.
        if (second != 0 && second != first) {
            word->flags |= FetchWord::kPart2Failed;
            word->failing_part = 2;
            word->exception2 = second;
        }
        return first == 0 && second == 0 ? kMemoryAccessDoneCacheable : kMemoryAccessFailed;
    }
    // Single-parcel form: there is no word record to fill in, so the reason for a failure is found
    // only in the exception numbers that ReadOrFault sets.
    MemoryAccessOutcome HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) override {
        ++misses;
        return ReadOrFault(address, 2, reinterpret_cast<uint8_t*>(parcel)) == 0 ? kMemoryAccessDoneCacheable
                                                                                : kMemoryAccessFailed;
    }
    // The path for const fetches: it neither counts a miss nor touches the pending exception, and
    // reports trouble only by a nonzero answer. Pages map to themselves here, so a paddr that
    // differs from vaddr is refused.
    uint32_t HandleFetchTracePTCMiss(uint32_t vaddr, uint64_t paddr, uint16_t* parcel) const override {
        const uint8_t* page = FindPage(vaddr);
        if (page == nullptr || paddr != vaddr) {
            return 7;
        }
        memcpy(parcel, &page[vaddr % kPageSize], 2);
        return 0;
    }

    uint32_t Packed(ExceptionVectorEnum vector) const {
        // Only two vectors are told apart: anything but a protection violation gets the TLB miss
        // cause.
        const ExceptionCauseEnum cause = vector == ExceptionVectorEnum::ProtectionViolation
                                             ? ExceptionCauseEnum::FetchProtectionViolation
                                             : ExceptionCauseEnum::FetchTlbMiss;
        return exception_->GetEcrEncoding(vector, cause, ExceptionParamEnum::Zero);
    }

private:
    // Copies the bytes and answers 0, or records the fault and answers it packed.
    uint32_t ReadOrFault(uint32_t address, uint32_t bytes, uint8_t* out) {
        // Starts from the unmapped case; a page that exists either returns 0 below or turns the
        // vector into a protection violation.
        ExceptionVectorEnum vector = ExceptionVectorEnum::InstructionTlbMiss;
        if (FindPage(address) != nullptr) {
            // Copied before the protection check, so the caller has the bytes even when the answer
            // is a fault.
            ProgramMemory::Read(address, bytes, out);
            bool is_protected = false;
            for (uint32_t p : protected_) {
                is_protected |= p == address / kPageSize;
            }
            if (!is_protected) {
                return 0;
            }
            vector = ExceptionVectorEnum::ProtectionViolation;
        }
        const uint32_t packed = Packed(vector);
        // The packed form is vector << 16 | cause << 8 | parameter. Storing the three fields makes
        // this fault the pending one and overwrites an earlier one, so after a split word with two
        // faults the numbers are those of the second parcel. A packed fault must not be 0, because
        // 0 means success to the callers.
        exception_->vector_number = packed >> 16;
        exception_->cause_number = packed >> 8 & 0xFF;
        exception_->param_number = packed & 0xFF;
        return packed;
    }

    exc::Exception* exception_;
    std::vector<uint32_t> protected_;
};

// Triggers on one PC with one action and records the breakpoints taken.
class TestActionpoints : public exc::InstructionActionpointsInterface {
public:
    bool MatchInstruction(uint32_t pc, uint32_t value, uint32_t* hits, uint32_t* action) override {
        // Recorded before the PC is compared, so a test can check which instruction word was
        // offered even when nothing triggers.
        matched_value = value;
        if (pc != armed_pc) {
            return false;
        }
        *hits = 0x1;
        *action = armed_action;
        return true;
    }
    void TakeBreakpoint(uint32_t hits, uint32_t, uint32_t) override { breakpoints.push_back(hits); }
    uint32_t GetActionPointStatusRegisterField(bool) const override { return 0x81; }
    // Expected again in the parameter byte of the pending exception when an actionpoint exception
    // is taken.
    uint32_t GetExceptionParameterValueForHit(uint32_t) const override { return 0x5; }
    bool AnyTriggeredPrimaryHasHaltAction() const override { return false; }
    uint32_t GetTriggeredCount() const override { return 1; }

    uint32_t armed_pc = 1; // matches nothing
    uint32_t armed_action = exc::kActionpointHalt;
    uint32_t matched_value = 0;
    std::vector<uint32_t> breakpoints;
};

// One core of a family with its page translation cache, test memory (the instance without the
// functional cache model selected) and fetch unit.
class FetchBench {
public:
    explicit FetchBench(uint32_t family = IsaOptions::kFamilyWren, uint32_t version = 2,
                        bool big_endian = false) {
        isa_.family = family;
        isa_.version = version;
        // Must follow the choice of family and version and precede the core, which is built from
        // these options.
        isa_.SanitizeOptions();
        core_ = std::make_unique<Processor>(sim, isa_, cpu_, Processor::Units{});
        core_->state().H = 0;
        page_cache_.Init(&core_->state(), &page_arch_, false);
        // The memory raises its faults on the core's own exception object, so the core has to
        // exist first.
        memory = std::make_unique<TestMemory>(&core_->exception(), big_endian);
        Rebuild();
    }
    // Runs before the members are destroyed, so the core whose state was handed to the page cache
    // is still alive.
    ~FetchBench() { page_cache_.Destroy(); }

    // Builds the fetch unit again, e.g. after arming actionpoints.
    void Rebuild(exc::InstructionActionpointsInterface* actionpoints = nullptr) {
        // The ports hold addresses of the bench's own members, so a bench has to stay where it was
        // constructed. Both memory slots lead to the same test memory, so either selection is
        // served by it.
        FetchUnit::Ports ports;
        ports.page_cache = &page_cache_;
        ports.memory[0] = memory.get();
        ports.memory[1] = memory.get();
        ports.memory_selector = &selector_;
        ports.fault_address = &fault_address;
        ports.actionpoints = actionpoints;
        unit = std::make_unique<FetchUnit>(core_.get(), ports);
    }

    MemoryAccessOutcome Fetch(uint32_t pc) {
        // Clears what an earlier fetch decoded, so a check cannot pass on a leftover value.
        d.Reset();
        return unit->FetchAndDecode(pc, &d);
    }
    // The pending exception packed as vector << 16 | cause << 8 | parameter; 0 when none.
    uint32_t Pending() const {
        const exc::Exception& e = core_->exception();
        return e.vector_number << 16 | e.cause_number << 8 | e.param_number;
    }
    uint32_t Ecr(ExceptionVectorEnum vector, ExceptionCauseEnum cause) const {
        return core_->exception().GetEcrEncoding(vector, cause, ExceptionParamEnum::Zero);
    }
    // Puts the page of `address` into the fetch table as host memory.
    void CachePage(uint32_t address) {
        // Virtual and physical address are the same, matching the rule in HandleFetchTracePTCMiss.
        // Fetches that hit this entry read the page's bytes directly and leave the miss counter
        // alone.
        page_cache_.ReplaceEntry<kPageCacheFetch>(address, address, PageCache::kKindHostMemory,
                                                  memory->Page(address));
    }

    Processor& core() { return *core_; }

    arch::conf::SimOptions sim;
    std::unique_ptr<TestMemory> memory;
    std::unique_ptr<FetchUnit> unit;
    Dcode d;
    uint32_t fault_address = 0;

private:
    IsaOptions isa_;
    arch::conf::CpuOptions cpu_;
    std::unique_ptr<Processor> core_;
    arch::PageArch page_arch_{12};
    PageCache page_cache_;
    uint32_t selector_ = 1;
};

// 16-bit instructions are encoded in the high half of the word, hence the shifts by 16 wherever
// one is written to memory.
const uint32_t kNop16 = enc::Zop16(enc::s16::kNop);
const uint32_t kAddLimm = enc::Rrr(enc::op::kAdd, 1, 2, Dcode::kRegLimm); // add r1, r2, limm
const uint32_t kAdd = enc::Rrr(enc::op::kAdd, 1, 2, 3);
constexpr uint32_t kLimm = 0x12345678;

// --- Instruction words and long immediates, on both byte orders ------------------------------

class FetchByteOrderTest : public ::testing::TestWithParam<bool> {};

// Each case runs in a fresh bench, so the pages mapped by one cannot hide a fault in the next. The
// two page-end cases write across the boundary, which maps both pages and makes the split read
// succeed.
TEST_P(FetchByteOrderTest, ParcelAtPcLandsInTheHighHalfAndLimmFollows) {
    struct Case {
        const char* name;
        uint32_t address;
        uint32_t word;
        bool is16;
        bool limm;
    };
    const Case cases[] = {
        {"32-bit", kBase + 0x100, kAdd, false, false},
        {"16-bit", kBase + 0x102, kNop16, true, false},
        {"32-bit at a halfword", kBase + 0x202, kAdd, false, false},
        {"long immediate", kBase + 0x300, kAddLimm, false, true},
        {"word across a page end", kPageEnd - 2, kAdd, false, false},
        {"long immediate across a page end", kPageEnd - 6, kAddLimm, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench(IsaOptions::kFamilyWren, 2, GetParam());
        c.is16 ? bench.memory->Put16(c.address, c.word >> 16) : bench.memory->Put32(c.address, c.word);
        // Puts a known parcel behind the instruction. For a 16-bit instruction at 0x10102 it goes
        // to 0x10104 and must show up in the low half of inst; for one with a long immediate it is
        // overwritten just below.
        bench.memory->Put16(c.address + 2 * (c.is16 ? 1 : 2), kNop16 >> 16);
        if (c.limm) {
            bench.memory->Put32(c.address + 4, kLimm);
        }
        ASSERT_EQ(bench.Fetch(c.address), kMemoryAccessDoneCacheable);
        EXPECT_EQ(bench.Pending(), 0u);
        EXPECT_EQ(bench.d.inst, c.is16 ? (c.word & 0xFFFF0000u) | (kNop16 >> 16) : c.word);
        // 2 bytes for a 16-bit instruction, 4 for a 32-bit one, and 4 + 4 = 8 with a long
        // immediate.
        const uint32_t size = c.is16 ? 2 : (c.limm ? 8 : 4);
        EXPECT_EQ(bench.d.size, size);
        EXPECT_EQ(bench.d.fetch_size, size);
        if (c.limm) {
            EXPECT_EQ(bench.d.imm1, kLimm);
            ASSERT_NE(bench.d.src2, nullptr);
            // Filling imm1 is not enough: the second operand must also be resolved so that reading
            // through it yields the immediate.
            EXPECT_EQ(*bench.d.src2, kLimm);
            EXPECT_NE(bench.d.imm_flags & Dcode::kImmLimm, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, FetchByteOrderTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

// Calls HandleScalar directly on a hand-made record instead of fetching and decoding one. The
// immediate starts right behind the 4-byte instruction, at pc + 4, and its first two parcels form
// imm2 while the last two form imm1.
TEST(FetchUnitTest, EightByteLongImmediateFillsBothSlotsHighParcelFirst) {
    FetchBench bench;
    const uint32_t pc = kBase + 0x40;
    const uint16_t parcels[4] = {0x1111, 0x2222, 0x3333, 0x4444};
    for (uint32_t k = 0; k < 4; ++k) {
        bench.memory->Put16(pc + 4 + 2 * k, parcels[k]);
    }
    // What an extension plug-in's decode leaves: a 4-byte instruction with an 8-byte immediate.
    Dcode& d = bench.d;
    d.opcode = OpCode::ext_inst;
    d.kind = Dcode::kKindExtension;
    d.size = 4;
    d.limm_size = 8;
    d.imm_flags = Dcode::kImmPluginLimm;
    EXPECT_EQ(bench.unit->HandleScalar(pc, &d, kMemoryAccessDoneCacheable), kMemoryAccessDoneCacheable);
    EXPECT_EQ(d.imm2, 0x11112222u);
    EXPECT_EQ(d.imm1, 0x33334444u);
    // The immediate is added to the instruction's size: 4 + 8 = 12.
    EXPECT_EQ(d.size, 12);
    EXPECT_EQ(d.imm_flags & Dcode::kImmPluginLimm, Dcode::kImmPluginLimm);

    // The third parcel is on an unmapped page: the fault is that parcel's.
    FetchBench edge;
    // The immediate starts at kPageEnd - 4, so two of its parcels are mapped and the third falls
    // exactly on kPageEnd.
    const uint32_t at = kPageEnd - 8;
    edge.memory->Put16(at + 4, 0x1111);
    edge.memory->Put16(at + 6, 0x2222);
    Dcode& e = edge.d;
    e = d;
    // The copied record carries the size of 12 left by the first call; it goes back to 4 so that
    // the immediate again starts at at + 4.
    e.size = 4;
    EXPECT_EQ(edge.unit->HandleScalar(at, &e, kMemoryAccessDoneCacheable), kMemoryAccessFailed);
    EXPECT_EQ(edge.fault_address, kPageEnd);
    EXPECT_EQ(edge.Pending(),
              edge.Ecr(ExceptionVectorEnum::InstructionTlbMiss, ExceptionCauseEnum::FetchTlbMiss));
}

TEST(FetchUnitTest, FetchTableHitReadsHostMemoryWithoutTheMissPath) {
    FetchBench bench;
    bench.memory->Put32(kBase + 0x10, kAddLimm);
    bench.memory->Put32(kBase + 0x14, kLimm);
    // Cached before the first fetch, so both the instruction and its immediate must come from the
    // table; a miss count of 0 proves it.
    bench.CachePage(kBase);
    ASSERT_EQ(bench.Fetch(kBase + 0x10), kMemoryAccessDoneCacheable);
    EXPECT_EQ(bench.memory->misses, 0);
    EXPECT_EQ(bench.d.inst, kAddLimm);
    EXPECT_EQ(bench.d.imm1, kLimm);

    // The constant form reads the same instruction at its translation, and refuses one that no
    // longer maps where the caller thinks.
    Dcode d;
    // This form takes the PC and its translation and answers 0 on success. It fills only the
    // record passed in, so the miss count and pending exception checked at the end must be
    // unchanged.
    EXPECT_EQ(bench.unit->FetchAndDecode(kBase + 0x10, kBase + 0x10, &d), 0u);
    EXPECT_EQ(d.inst, kAddLimm);
    EXPECT_EQ(d.imm1, kLimm);
    EXPECT_EQ(d.fetch_size, 8);
    EXPECT_NE(bench.unit->FetchAndDecode(kBase + 0x10, 0x900010, &d), 0u);
    EXPECT_EQ(bench.memory->misses, 0);
    EXPECT_EQ(bench.Pending(), 0u);
}

// --- Fetch faults ----------------------------------------------------------------------------

TEST(FetchUnitTest, FetchFaultBecomesThePendingExceptionWithTheFailingParcel) {
    // Short-lived benches supply the expected encodings; they use the default family, as do the
    // benches in the loop.
    const uint32_t tlb =
        FetchBench().Ecr(ExceptionVectorEnum::InstructionTlbMiss, ExceptionCauseEnum::FetchTlbMiss);
    const uint32_t protection = FetchBench().Ecr(ExceptionVectorEnum::ProtectionViolation,
                                                 ExceptionCauseEnum::FetchProtectionViolation);
    struct Case {
        const char* name;
        uint32_t pc;
        uint32_t word; // 0: nothing written at pc
        bool is16;
        bool protect_own_page;
        MemoryAccessOutcome outcome;
        uint32_t pending;
        uint32_t fault_address;
    };
    // At kPageEnd - 2 the miss path reads four bytes and faults on the second parcel. A 32-bit
    // instruction needs that parcel, so the fetch fails at kPageEnd. A 16-bit one does not, so the
    // fault must be dropped; if its own page is protected, that violation is reported instead of
    // the neighbour's TLB miss, although the miss was the last fault written.
    const Case cases[] = {
        {"unmapped pc", kPageEnd + 0x10, 0, false, false, kMemoryAccessFailed, tlb, kPageEnd + 0x10},
        {"second half unmapped", kPageEnd - 2, kAdd, false, false, kMemoryAccessFailed, tlb, kPageEnd},
        {"16-bit before an unmapped page", kPageEnd - 2, kNop16, true, false, kMemoryAccessDoneCacheable, 0,
         0},
        {"16-bit protected, next page unmapped", kPageEnd - 2, kNop16, true, true, kMemoryAccessFailed,
         protection, kPageEnd - 2},
        {"long immediate unmapped", kPageEnd - 4, kAddLimm, false, false, kMemoryAccessFailed, tlb, kPageEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench;
        // Only the first parcel when the word would reach into the next page.
        if (c.word != 0 && (c.is16 || c.pc == kPageEnd - 2)) {
            // A 32-bit write here would also map the next page and remove the fault that the case
            // expects.
            bench.memory->Put16(c.pc, c.word >> 16);
        } else if (c.word != 0) {
            bench.memory->Put32(c.pc, c.word);
        }
        if (c.protect_own_page) {
            bench.memory->Protect(c.pc);
        }
        EXPECT_EQ(bench.Fetch(c.pc), c.outcome);
        EXPECT_EQ(bench.Pending(), c.pending);
        if (c.outcome == kMemoryAccessFailed) {
            EXPECT_EQ(bench.fault_address, c.fault_address);
        } else {
            // The only case that succeeds is a 16-bit instruction.
            EXPECT_EQ(bench.d.size, 2);
        }
    }
}

TEST(FetchUnitTest, ProtectedInstructionWithLongImmediateReportsTheLimmMiss) {
    // The instruction's page is execute-protected and its long immediate is on an unmapped page:
    // the miss on the long immediate is the exception taken.
    FetchBench bench;
    // The instruction fills the last four bytes of its page, so the immediate starts at kPageEnd.
    // The protected read still delivers the instruction's bytes, which is how the unit can learn
    // that an immediate follows and run into the second fault.
    const uint32_t pc = kPageEnd - 4;
    bench.memory->Put32(pc, kAddLimm);
    bench.memory->Protect(pc);
    EXPECT_EQ(bench.Fetch(pc), kMemoryAccessFailed);
    EXPECT_EQ(bench.Pending(),
              bench.Ecr(ExceptionVectorEnum::InstructionTlbMiss, ExceptionCauseEnum::FetchTlbMiss));
    EXPECT_EQ(bench.fault_address, kPageEnd);
}

// --- Delay slots ------------------------------------------------------------------------------

TEST(FetchUnitTest, DelaySlotLengthCountsTheSlotInstruction) {
    struct Case {
        const char* name;
        uint32_t family;
        uint32_t version;
        uint32_t slot;
        bool slot_limm;
        uint32_t fetch_size;
    };
    // The expected length is the 4-byte branch plus its slot: 4 + 2 = 6, 4 + 4 = 8, and 4 + 4 + 4
    // = 12 with a long immediate. On Finch and Plover the last one stays at 4 + 4 = 8.
    const Case cases[] = {
        {"16-bit slot", IsaOptions::kFamilyWren, 2, kNop16, false, 6},
        {"32-bit slot", IsaOptions::kFamilyWren, 2, kAdd, false, 8},
        // First-generation cores do not count the slot's long immediate.
        {"slot with limm on Wren", IsaOptions::kFamilyWren, 2, kAddLimm, true, 12},
        {"slot with limm on Finch", IsaOptions::kFamilyFinch, 1, kAddLimm, true, 8},
        {"slot with limm on Plover", IsaOptions::kFamilyPlover, 1, kAddLimm, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench(c.family, c.version);
        const uint32_t pc = kBase + 0x20;
        bench.memory->Put32(pc, enc::B(0x40, true));
        c.slot == kNop16 ? bench.memory->Put16(pc + 4, c.slot >> 16) : bench.memory->Put32(pc + 4, c.slot);
        if (c.slot_limm) {
            bench.memory->Put32(pc + 8, kLimm);
        }
        ASSERT_EQ(bench.Fetch(pc), kMemoryAccessDoneCacheable);
        EXPECT_EQ(bench.d.fetch_size, c.fetch_size);
        // Only fetch_size covers the slot; size remains that of the branch alone.
        EXPECT_EQ(bench.d.size, 4);
        // The constant form agrees.
        bench.CachePage(kBase);
        Dcode d;
        EXPECT_EQ(bench.unit->FetchAndDecode(pc, pc, &d), 0u);
        EXPECT_EQ(d.fetch_size, c.fetch_size);
    }
}

TEST(FetchUnitTest, FailedDelaySlotIsForgottenExceptAfterBranchAndLink) {
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "bl.d" : "b.d");
        FetchBench bench;
        const uint32_t pc = kPageEnd - 4; // the slot is on the unmapped next page
        bench.memory->Put32(pc, link ? enc::Bl(0x40, true) : enc::B(0x40, true));
        if (link) {
            // For the linking branch the slot's fault decides the outcome: the fetch fails with
            // the miss at the slot's address, not at the branch.
            EXPECT_EQ(bench.Fetch(pc), kMemoryAccessFailed);
            EXPECT_EQ(bench.Pending(),
                      bench.Ecr(ExceptionVectorEnum::InstructionTlbMiss, ExceptionCauseEnum::FetchTlbMiss));
            EXPECT_EQ(bench.fault_address, kPageEnd);
        } else {
            EXPECT_EQ(bench.Fetch(pc), kMemoryAccessDoneCacheable);
            // Looking ahead made the memory record a TLB miss, so an empty pending exception shows
            // that the unit cleared it again.
            EXPECT_EQ(bench.Pending(), 0u);
            // The unreadable slot is still counted as 4 bytes: 4 + 4 = 8.
            EXPECT_EQ(bench.d.fetch_size, 8);
        }
    }
}

// A program of nothing but delayed branches would make every look-ahead look further ahead; the
// depth is bounded, so the fetch ends with a sound answer instead of exhausting the host stack.
TEST(FetchUnitTest, RunOfDelayedBranchesIsBounded) {
    constexpr uint32_t kBranches = 200000;
    struct Case {
        const char* name;
        uint32_t count;
        bool link;
        MemoryAccessOutcome outcome;
        bool illegal_pending;
    };
    // A short run ends at the nop and decodes either way. In a long run the look-ahead is refused
    // at the depth limit: a b.d forgets the failed slot, as with an unmapped one, while a bl.d
    // passes the failure outwards until the first fetch fails too.
    const Case cases[] = {
        {"two b.d then nop", 2, false, kMemoryAccessDoneCacheable, false},
        {"two bl.d then nop", 2, true, kMemoryAccessDoneCacheable, false},
        {"long run of b.d", kBranches, false, kMemoryAccessDoneCacheable, false},
        {"long run of bl.d", kBranches, true, kMemoryAccessFailed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench;
        for (uint32_t i = 0; i < c.count; ++i) {
            bench.memory->Put32(kBase + 4 * i, c.link ? enc::Bl(0x40, true) : enc::B(0x40, true));
        }
        // Ends the run with an ordinary slot instruction, so the last branch of a short run has
        // something to decode.
        bench.memory->Put16(kBase + 4 * c.count, kNop16 >> 16);
        EXPECT_EQ(bench.Fetch(kBase), c.outcome);
        if (c.illegal_pending) {
            EXPECT_EQ(bench.Pending(), bench.Ecr(ExceptionVectorEnum::InstructionError,
                                                 ExceptionCauseEnum::IllegalInstruction));
            // The branch whose own look-ahead was refused.
            EXPECT_EQ(bench.fault_address, kBase + 4 * FetchUnit::kMaxDelaySlotDepth);
        } else {
            EXPECT_EQ(bench.Pending(), 0u);
            // Only the next instruction counts, however long the run: 4 for the branch and 4 for
            // the branch in its slot.
            EXPECT_EQ(bench.d.fetch_size, 8);
        }
        // The constant form is bounded the same way; it fails only for a branch-and-link whose
        // slot did not decode, which here is only the innermost pair of the run.
        Dcode d;
        EXPECT_EQ(bench.unit->FetchAndDecode(kBase, kBase, &d), 0u);
        EXPECT_EQ(d.fetch_size, 8);
    }
}

// --- Auxiliary-register instructions ------------------------------------------------------------

TEST(FetchUnitTest, LrOfAMissingRegisterIsIllegalOnSecondGenerationCores) {
    struct Case {
        const char* name;
        uint32_t family;
        uint32_t version;
        uint32_t aux;
        bool illegal;
    };
    const Case cases[] = {
        {"Wren, missing register", IsaOptions::kFamilyWren, 2, 0x7FFF, true},
        {"Wren, IDENTITY", IsaOptions::kFamilyWren, 2, 0x004, false},
        {"Plover, missing register", IsaOptions::kFamilyPlover, 1, 0x7FFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench(c.family, c.version);
        bench.memory->Put32(kBase, enc::Rrr(enc::op::kLr, 0, 1, Dcode::kRegLimm)); // lr r1, [limm]
        // The long immediate is the register number that lr reads, so it must be fetched before
        // the register can be checked.
        bench.memory->Put32(kBase + 4, c.aux);
        // An illegal register does not make the fetch itself fail: the record still decodes as lr,
        // and the refusal shows only in the pending exception and the fault address.
        EXPECT_NE(bench.Fetch(kBase), kMemoryAccessFailed);
        ASSERT_EQ(bench.d.opcode, OpCode::lr);
        if (c.illegal) {
            EXPECT_EQ(bench.Pending(), bench.Ecr(ExceptionVectorEnum::InstructionError,
                                                 ExceptionCauseEnum::IllegalInstruction));
            EXPECT_EQ(bench.fault_address, kBase);
        } else {
            EXPECT_EQ(bench.Pending(), 0u);
        }
    }
}

// --- Instruction actionpoints -------------------------------------------------------------------

TEST(FetchUnitTest, InstructionActionpointHit) {
    const uint32_t undecodable = enc::Rrr(enc::op::kUnused, 0, 0, 0);
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t action;
        bool ignore_brk_sleep;
        bool user_mode;
        bool hit;
        uint8_t opcode; // the record's opcode afterwards
        bool breakpoint;
        bool actionpoint_exception;
    };
    // A plain hit only rewrites the record to ap_break and takes no breakpoint during the fetch.
    // With ignore_brk_sleep the halt is taken at once and the add stays in the record. In user
    // mode the match has no effect. An undecodable word cannot wait for execution either, so its
    // breakpoint and exception are raised during the fetch.
    const Case cases[] = {
        {"halt becomes ap_break", kAdd, exc::kActionpointHalt, false, false, true, OpCode::ap_break, false,
         false},
        {"exception becomes ap_break", kAdd, exc::kActionpointException, false, false, true, OpCode::ap_break,
         false, false},
        {"halt at fetch with ignore_brk_sleep", kAdd, exc::kActionpointHalt, true, false, false, OpCode::add,
         true, false},
        {"user mode without UB", kAdd, exc::kActionpointHalt, false, true, false, OpCode::add, false, false},
        {"exception on an undecodable instruction", undecodable, exc::kActionpointException, false, false,
         true, OpCode::exception, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FetchBench bench;
        TestActionpoints actionpoints;
        actionpoints.armed_pc = kBase;
        actionpoints.armed_action = c.action;
        bench.sim.ignore_brk_sleep = c.ignore_brk_sleep;
        bench.core().state().U = c.user_mode ? 1 : 0;
        bench.Rebuild(&actionpoints);
        bench.memory->Put32(kBase, c.word);
        // A marker different from kBase, so the check below can tell an untouched fault address
        // from a written one.
        bench.fault_address = 0xFFFF;
        bench.Fetch(kBase);
        // Holds for every case, including user mode: the unit offers the word for matching even
        // when the hit is then disregarded.
        EXPECT_EQ(actionpoints.matched_value, c.word);
        EXPECT_EQ(bench.d.opcode, c.opcode);
        EXPECT_EQ(bench.fault_address, c.hit ? kBase : 0xFFFFu);
        EXPECT_EQ(actionpoints.breakpoints.size(), c.breakpoint ? 1u : 0u);
        if (c.opcode == OpCode::ap_break) {
            // The action travels in imm2 of the rewritten record.
            EXPECT_EQ(bench.d.imm2, c.action);
        }
        if (c.breakpoint) {
            // The shift binds before the mask, so this reads bits 3 to 10, where the 0x81 supplied
            // by TestActionpoints must arrive once a breakpoint is taken.
            EXPECT_EQ(bench.core().state().auxs[0x005] >> 3 & 0xFF, 0x81u);
        }
        if (c.actionpoint_exception) {
            const exc::Exception& e = bench.core().exception();
            // The encoding is built with a zero parameter, and the 0x5 that TestActionpoints gives
            // for the hit is then put into the low byte.
            EXPECT_EQ(bench.Pending(),
                      e.GetEcrEncoding(ExceptionVectorEnum::PrivilegeViolation,
                                       ExceptionCauseEnum::ActionPointHit, ExceptionParamEnum::Zero) |
                          0x5);
        } else {
            EXPECT_EQ(bench.Pending(), 0u);
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu
