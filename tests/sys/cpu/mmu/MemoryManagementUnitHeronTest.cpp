/*
 * Drives the Heron memory management unit through its auxiliary registers and checks the entries,
 * translations and exceptions that result. A typical test starts a core, loads a descriptor into
 * PD0 and PD1, places it with a command that works on INDEX, sets T in PID to turn translation on,
 * and then translates. A failing Translate leaves its fault in the core's exception record, while
 * a refused command is read from ECR, EFA and ERET. Normal entries are numbered from 0 and super
 * pages from 2048, and two micro TLBs hold copies of entries in recent use.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "TlbUnitFixture.h"
#include "support/Encoder.h"
#include "support/LogCapture.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryManagementUnitHeron.h"

namespace kestro::sys::cpu::mmu {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using test::FamilyNamed;
using test::LogCapture;
using test::TestCore;
using Heron = MemoryManagementUnitHeron;

// The 8 KiB descriptor layout.
constexpr uint32_t V = 0x200, G = 0x100, SZ = 0x400, S = 0x80000000;
// These bits go into PD1 beside the physical page. The K rights decide for mode 0 and the U rights
// for kTranslationUser, so a page with KR alone refuses a user read.
constexpr uint32_t C = 0x1, UX = 0x2, UW = 0x4, UR = 0x8, KX = 0x10, KW = 0x20, KR = 0x40;
// These two belong to PID. T has the same value as S, which belongs to PD0, so mixing them up
// compiles without complaint.
constexpr uint32_t T = 0x80000000, SHARED = 0x20000000;
constexpr uint32_t kAll = C | UX | UW | UR | KX | KW | KR;
constexpr uint32_t kPage = 0x2000;
// 8 MiB, or 1024 normal pages. One such entry therefore covers addresses that fall into every set
// of the normal TLB.
constexpr uint32_t kSuperPage = 0x800000;

constexpr uint32_t PD0 = aux::AUX_460, PD1 = aux::AUX_461, PD3 = aux::AUX_463, INDEX = aux::AUX_464,
                   COMMAND = aux::AUX_465, PID = aux::AUX_468, SASID0 = aux::AUX_46A, SASID1 = aux::AUX_46B;

// With the defaults the normal TLB has 128 * 2 = 256 entries, and an entry's index is set * 2 +
// way. The page at 0x40006000 has set (0x40006000 / 0x2000) % 128 = 3 and so index 6 or 7. The
// tests write such indexes as plain numbers, so a change of these defaults breaks them.
struct Geometry {
    uint32_t page = kPage;
    uint32_t sets = 128;
    uint32_t ways = 2;
    // Zero builds a core without super pages: Start then sets neither their size nor their number
    // of entries.
    uint32_t stlb_entries = 16;
    bool pae = false;
    bool data_cache = false;
};

class HeronMmuTest : public test::TlbUnitFixture {
protected:
    void Start(const Geometry& g = Geometry{}, const char* family = "Heron10") {
        // The geometry is captured by value because the lambda is stored in core_, so it does not
        // depend on the lifetime of the caller's argument.
        core_.arch_tweak_ = [g](arch::Configuration& config, arch::CoreArch& core) {
            auto* mmu = new arch::MmuArch("test_mmu");
            mmu->kind = arch::MmuArch::kMmuV4;
            mmu->version = 4;
            mmu->SetPageSize(g.page);
            mmu->SetJTLBSets(g.sets);
            mmu->SetJTLBWays(g.ways);
            if (g.stlb_entries != 0) {
                mmu->SetSuperPageSize(kSuperPage);
                mmu->SetSTLBEntries(g.stlb_entries);
            }
            mmu->pae = g.pae;
            ASSERT_TRUE(config.RegisterInstance(mmu));
            core.mmu = mmu;
            if (g.data_cache) {
                auto* cache = new arch::CacheArch("test_dcache");
                cache->size = 16384;
                cache->ways = 2;
                cache->block_offset = 5;
                ASSERT_TRUE(config.RegisterInstance(cache));
                core.caches[arch::CacheArch::kDataCache] = cache;
            }
        };
        // The tweak has to be in place before this call, which starts the core with the
        // configuration that the tweak completes.
        core_.Start(FamilyNamed(family));
        // mmu() casts the unit without a check of its own, so its kind is verified here.
        ASSERT_EQ(unit()->GetKind(), MemoryUnitInterface::kHeronMmu);
    }
    Heron* mmu() { return static_cast<Heron*>(unit()); }
    void Command(uint32_t command) { Sr(COMMAND, command); }
    // An entry where GetIndex puts it; answers its index.
    uint32_t Enter(uint32_t pd0, uint32_t pd1) {
        // The descriptor is loaded first, because GetIndex takes the set from PD0 and Write stores
        // both words. GetIndex leaves its answer in INDEX, where Write looks for the entry to
        // fill. In an empty set 0 the first page gets index 0 and a second page of that set gets
        // index 1.
        Sr(PD0, pd0);
        Sr(PD1, pd1);
        Command(Heron::kCmdTLBGetIndex);
        const uint32_t index = Lr(INDEX) & Heron::kIndexMask;
        Command(Heron::kCmdTLBWrite);
        return index;
    }
    // Here the caller picks the index, which lets a test place two entries for one address. Write
    // may still replace the set bits of the page or refuse the index, and INDEX tells the result
    // afterwards.
    void EnterAt(uint32_t index, uint32_t pd0, uint32_t pd1) {
        Sr(INDEX, index);
        Sr(PD0, pd0);
        Sr(PD1, pd1);
        Command(Heron::kCmdTLBWrite);
    }
    // A debug read leaves the replacement state alone, so checking an entry does not alter which
    // one is evicted next. An unknown index fails the test, but the function still returns to its
    // caller.
    Heron::EntryTLB Entry(uint32_t index) {
        Heron::EntryTLB entry;
        EXPECT_TRUE(mmu()->TlbRead(Heron::kTlbReadDebug, index, &entry));
        return entry;
    }
};

TEST_F(HeronMmuTest, TranslatesThroughNormalAndSuperPages) {
    struct Row {
        const char* name;
        bool translation_on;
        uint32_t va;
        Translation::Kind kind;
        uint32_t outcome;
        uint64_t paddr;
    } rows[] = {
        {"translation off, cacheable half", false, 0x40000010, Translation::kRead, kTranslationDoneCacheable,
         0x40000010},
        {"translation off, uncached quarter", false, 0xC0000010, Translation::kFetch, kTranslationDone,
         0xC0000010},
        {"upper half never translated", true, 0x80000010, Translation::kWrite, kTranslationDoneCacheable,
         0x80000010},
        {"normal page", true, 0x40002010, Translation::kRead, kTranslationDoneCacheable, 0x80102010},
        {"uncacheable normal page", true, 0x40004010, Translation::kFetch, kTranslationDone, 0x80104010},
        {"super page", true, 0x20123456, Translation::kWrite, kTranslationDoneCacheable, 0x81123456},
        {"unmapped", true, 0x40008010, Translation::kRead, kTranslationFailed, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows count on Start to give empty TLBs with translation off: the first two never
        // write PID.
        Start();
        Enter(0x40002000 | V | G, 0x80102000 | kAll);
        Enter(0x40004000 | V | G, 0x80104000 | (kAll & ~C));
        Enter(0x20000000 | SZ | V | G, 0x81000000 | kAll);
        if (row.translation_on) {
            Sr(PID, T | 5);
        }
        // The offset within the page is carried over. 0x20123456 lies 0x123456 bytes into the
        // super page at 0x20000000 and gives 0x81000000 + 0x123456 = 0x81123456, while a normal
        // page carries over the low 13 bits.
        uint64_t paddr = 0;
        EXPECT_EQ(Translate(row.va, row.kind, 0, &paddr), row.outcome);
        if (row.outcome != kTranslationFailed) {
            EXPECT_EQ(paddr, row.paddr);
        }
    }
}

TEST_F(HeronMmuTest, TwoEntriesForOneAddressAreAMachineCheck) {
    struct Row {
        const char* name;
        uint32_t first_index, first_pd0;
        uint32_t second_index, second_pd0;
        Translation::Kind kind;
        // The report shows both entries as they are stored. 0x40000000 | SZ | V | G reads
        // 0x40000700, and the same PD1 of 0x80100000 | kAll reads 0x8010007f for a normal page but
        // 0x8000007f for a super page, which drops the address bits below 8 MiB.
        const char* report;
    } rows[] = {
        {"super page over a normal page, fetch", 2048, 0x40000000 | SZ | V | G, 0, 0x40000000 | V | G,
         Translation::kFetch, "[STLB[0x0]-PD0:0x40000700 PD1:0x8000007f] [NTLB[0x0]-PD0:0x40000300"},
        {"super page over a normal page, load", 2048, 0x40000000 | SZ | V | G, 1, 0x40000000 | V | G,
         Translation::kRead, "[STLB[0x0]-PD0:0x40000700 PD1:0x8000007f] [NTLB[0x1]-PD0:0x40000300"},
        {"two ways of one set", 0, 0x40000000 | V | G, 1, 0x40000000 | V | 5, Translation::kRead,
         "[NTLB[0x0]-PD0:0x40000300 PD1:0x8010007f] [NTLB[0x1]-PD0:0x40000205"},
        {"two super pages", 2049, 0x40000000 | SZ | V | G, 2051, 0x40000000 | SZ | V | 5, Translation::kWrite,
         "[STLB[0x1]-PD0:0x40000700 PD1:0x8000007f] [STLB[0x3]-PD0:0x40000605"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        EnterAt(row.first_index, row.first_pd0, 0x80100000 | kAll);
        EnterAt(row.second_index, row.second_pd0, 0x80100000 | kAll);
        Sr(PID, T | 5);
        core()->state().pc = 0x4010;
        // The capture attaches to the logger of the core that Start has just set up, so it has to
        // come after Start and before the access that writes the report.
        LogCapture log(log::kLevelDebug2, core()->logger());
        EXPECT_EQ(Translate(0x40000010, row.kind), kTranslationFailed);
        EXPECT_EQ(Recorded(),
                  Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::OverlappingTlbEntries));
        // A fetch leaves the report's fault address, the PC; a data access names its address.
        EXPECT_EQ(core()->exception().efa, row.kind == Translation::kFetch ? 0x4010u : 0x40000010u);
        EXPECT_NE(log.Text().find(row.report), std::string::npos) << log.Text();
        // TLB_PD0 is loaded after a miss only.
        EXPECT_EQ(Lr(PD0), row.second_pd0);
    }
}

// The machine check of an overlap turns translation off before its vector is fetched: the
// table and the handler lie in no page of the TLBs, and the address space stays.
TEST_F(HeronMmuTest, AnOverlapMachineCheckStopsTranslatingBeforeItsVectorIsFetched) {
    namespace enc = kestro::test;
    constexpr uint32_t kHandler = 0x5000;
    for (const char* family : {"Heron10", "Wren11"}) {
        SCOPED_TRACE(family);
        Start(Geometry{}, family);
        // Two ways of the code page's set both map it.
        const uint32_t set = (TestCore::kCode / kPage) % 128;
        // The first entry is global and the second carries address space 5, the one PID gets
        // below, so both match the next fetch of the code page.
        EnterAt(2 * set, TestCore::kCode | V | G, TestCore::kCode | kAll);
        EnterAt(2 * set + 1, TestCore::kCode | V | 5, TestCore::kCode | kAll);
        const uint32_t entry = Lr(aux::INT_VECTOR_BASE) +
                               4 * core()->exception().GetVectorNumber(ExceptionVectorEnum::MachineCheck);
        // The vector is a 32-bit address in the byte order of the core: 0x5000 is stored as 00 00
        // 50 00 on a big-endian core and as 00 50 00 00 on a little-endian one.
        const std::vector<uint8_t> word = core_.BigEndian() ? std::vector<uint8_t>{0, 0, kHandler >> 8, 0}
                                                            : std::vector<uint8_t>{0, kHandler >> 8, 0, 0};
        core_.Fill(entry, word);
        core_.Program({enc::Rru6(enc::op::kMov, 0, 3, 7)}, kHandler);
        // PID is written last, because from here on the core's fetches are translated and run into
        // the overlap.
        Sr(PID, T | 5);

        State& s = core()->state();
        core_.Step();
        EXPECT_EQ(s.H, 0) << "the vector was read";
        EXPECT_EQ(s.pc, kHandler);
        EXPECT_EQ(Lr(aux::ECR) & 0xFFFFFF,
                  Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::OverlappingTlbEntries));
        // Only T is gone from the T | 5 written above; address space 5 stays.
        EXPECT_EQ(Lr(PID), 5u);
        core_.Step();
        EXPECT_EQ(s.R[3], 7u) << "the handler runs untranslated";
        uint64_t paddr = 0;
        // Nothing has removed the two entries of the code page. This fetch passes because T is
        // off, and its address comes back unchanged.
        EXPECT_EQ(Translate(TestCore::kCode, Translation::kFetch, 0, &paddr), kTranslationDoneCacheable);
        EXPECT_EQ(paddr, TestCore::kCode);
    }
}

TEST_F(HeronMmuTest, ASpeculativeLookupReportsNoOverlap) {
    Start();
    EnterAt(2048, 0x40000000 | SZ | V | G, 0x80100000 | kAll);
    EnterAt(0, 0x40000000 | V | G, 0x80100000 | kAll);
    Sr(PID, T | 5);
    // Starting from an empty record makes the zeros below the result of these lookups alone.
    core()->exception().Clear();
    Translation t;
    t.virtual_address = 0x40000010;
    t.kind = Translation::kRead;
    Heron::TranslationContext context{&t};
    // The same two entries make an ordinary Translate record a machine check. With kSpeculative
    // the lookup just fails, so a guess that is never used cannot raise an exception.
    EXPECT_EQ((mmu()->Lookup<Heron::kDataUtlb, Heron::kSpeculative>(&context)), kTranslationFailed);
    EXPECT_EQ(Recorded(), 0u);
    // The probe of the debugger finds a miss, and records nothing either.
    EXPECT_EQ(mmu()->Lookup(&t), Ecr(ExceptionVectorEnum::DataTlbMiss, ExceptionCauseEnum::LoadTLBfault));
    EXPECT_EQ(Recorded(), 0u);
}

TEST_F(HeronMmuTest, ProbeAnswersTheIndexOrAStatus) {
    struct Entry {
        uint32_t index;
        uint32_t pd0;
    };
    struct Row {
        const char* name;
        Entry entries[2];
        // A key is a page and an address space without V. A probe finds the entry all the same,
        // whereas a delete needs V in its key.
        uint32_t key;
        uint32_t index;
    } rows[] = {
        {"no entry", {{0, 0}, {0, 0}}, 0x40000000 | 5, Heron::kIndexNotFound},
        {"one normal entry", {{7, 0x40006000 | V | 5}, {0, 0}}, 0x40006000 | 5, 7},
        {"one super page", {{2048 + 4, 0x40000000 | SZ | V | 5}, {0, 0}}, 0x40006000 | 5, 2048 + 4},
        {"the key's address space decides", {{7, 0x40006000 | V | 6}, {0, 0}}, 0x40006000 | 6, 7},
        {"another address space", {{7, 0x40006000 | V | 6}, {0, 0}}, 0x40006000 | 5, Heron::kIndexNotFound},
        {"a global entry", {{7, 0x40006000 | V | G}, {0, 0}}, 0x40006000 | 9, 7},
        {"two ways of a set",
         {{6, 0x40006000 | V | 5}, {7, 0x40006000 | V | G}},
         0x40006000 | 5,
         Heron::kIndexSeveral},
        {"a normal and a super page",
         {{6, 0x40006000 | V | 5}, {2048, 0x40000000 | SZ | V | 5}},
         0x40006000 | 5,
         Heron::kIndexSeveral},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        for (const Entry& entry : row.entries) {
            // A zero pd0 marks an unused place in the row, so nothing is written for it.
            if (entry.pd0 != 0) {
                EnterAt(entry.index, entry.pd0, 0x80100000 | kAll);
            }
        }
        // PID names another address space: a probe compares with the key's.
        Sr(PID, T | 1);
        Sr(PD0, row.key);
        // The super page at 0x40000000 covers 0x40006000 too, so one key can match in both TLBs.
        // More than one match gives kIndexSeveral in place of an index.
        Command(Heron::kCmdTLBProbe);
        EXPECT_EQ(Lr(INDEX), row.index);
    }
}

TEST_F(HeronMmuTest, WriteCorrectsTheSetBitsAndChecksThePageSize) {
    struct Row {
        const char* name;
        uint32_t index;
        // The set in the stored page comes from the index, not from this value. 0x40000000 belongs
        // to set 0, but at index 7, which is set 3, it is stored as 0x40006000. Likewise
        // 0x40001800 at index 2 loses its bits below the page size, takes set 1 and becomes
        // 0x40002000.
        uint32_t pd0;
        uint32_t index_after;
        uint32_t stored_pd0; // 0: whatever the index names keeps what it had
    } rows[] = {
        {"VPN of set 0 written to set 3", 3 * 2 + 1, 0x40000000 | V | 5, 7, 0x40006000 | V | 5},
        {"VPN of set 3 written to set 3", 3 * 2, 0x40006000 | V | 5, 6, 0x40006000 | V | 5},
        {"reserved bits dropped", 2, 0x40001800 | V | 5, 2, 0x40002000 | V | 5},
        {"super page into the sJTLB", 2048 + 1, 0x40000000 | SZ | V | 5, 2048 + 1, 0x40000000 | SZ | V | 5},
        {"super page into the nJTLB", 5, 0x40000000 | SZ | V | 5, Heron::kIndexSizeMismatch | 5, 0},
        {"normal page into the sJTLB", 2048, 0x40000000 | V | 5, Heron::kIndexSizeMismatch | 2048, 0},
        {"index between the TLBs", 1000, 0x40000000 | V | 5, Heron::kIndexNotFound, 0},
        {"micro-TLB index", Heron::kItlbFirstIndex, 0x40000000 | V | 5, Heron::kIndexNotFound, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        Heron::EntryTLB before;
        // The index may name no entry at all, as 1000 does, since normal entries end at 255 and
        // super pages begin at 2048. The answer is kept so that the read after the refused write
        // can be held against it.
        const bool named = mmu()->TlbRead(Heron::kTlbReadDebug, row.index, &before);
        EnterAt(row.index, row.pd0, 0x80100000 | kAll);
        EXPECT_EQ(Lr(INDEX), row.index_after);
        if (row.stored_pd0 == 0) {
            Heron::EntryTLB after;
            EXPECT_EQ(mmu()->TlbRead(Heron::kTlbReadDebug, row.index, &after), named);
            EXPECT_EQ(after.pd0, before.pd0);
            continue;
        }
        EXPECT_EQ(Entry(row.index).pd0, row.stored_pd0);
        // TLBRead shows the corrected entry and clears the status bits.
        Sr(INDEX, row.index);
        Command(Heron::kCmdTLBRead);
        EXPECT_EQ(Lr(PD0), row.stored_pd0);
        // A super page keeps the PPN bits of its size.
        EXPECT_EQ(Lr(PD1), ((row.stored_pd0 & SZ) != 0 ? 0x80000000 : 0x80100000) | kAll);
        EXPECT_EQ(Lr(INDEX), row.index);
    }
}

TEST_F(HeronMmuTest, ReadOfAMicroEntryShowsOnlyItsSidesRights) {
    Start();
    Enter(0x40000000 | V | G, 0x80100000 | kAll);
    Sr(PID, T);
    // These two accesses copy the one normal entry into slot 0 of each micro TLB: the fetch fills
    // the instruction side and the read the data side.
    ASSERT_EQ(Translate(0x40000010, Translation::kFetch), kTranslationDoneCacheable);
    ASSERT_EQ(Translate(0x40000010, Translation::kRead), kTranslationDoneCacheable);
    struct Row {
        uint32_t index;
        uint32_t pd1;
    } rows[] = {{Heron::kItlbFirstIndex, 0x80100000 | C | UX | KX},
                {Heron::kDtlbFirstIndex, 0x80100000 | C | UR | UW | KR | KW},
                {Heron::kDtlbFirstIndex + 8, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        Sr(INDEX, row.index);
        Command(Heron::kCmdTLBRead);
        // Slot 8 lies past the end of the data micro TLB, so the last row expects a zero PD1 and
        // kIndexNotFound in place of the index.
        EXPECT_EQ(Lr(PD1), row.pd1);
        EXPECT_EQ(Lr(INDEX), row.pd1 != 0 ? row.index : Heron::kIndexNotFound);
    }
}

TEST_F(HeronMmuTest, InsertReplacesInPlaceAndPreloadsAMicroTlb) {
    struct Row {
        const char* name;
        uint32_t rights;
        bool in_itlb;
    } rows[] = {
        {"executable", KR | KX | C, true},
        {"not executable", KR | KW | C, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        const uint32_t first = Enter(0x40000000 | V | 5, 0x80100000 | kAll);
        // 0x40100000 lies 128 pages above 0x40000000, so it falls into set 0 as well and takes the
        // second way. With the set full, an insert that picked a victim instead of the matching
        // entry could overwrite this unrelated page.
        const uint32_t other = Enter(0x40100000 | V | 5, 0x80200000 | kAll);
        ASSERT_EQ(first, 0u);
        ASSERT_EQ(other, 1u);
        Sr(PID, T | 5);
        // Both micro TLBs hold the old translation of the page.
        ASSERT_EQ(Translate(0x40000010, Translation::kFetch), kTranslationDoneCacheable);
        ASSERT_EQ(Translate(0x40000010, Translation::kRead), kTranslationDoneCacheable);
        // The page must be cached before the insert, or the IsCached checks below would hold even
        // if the insert dropped nothing.
        CachePage(0x40000000);

        Sr(PD0, 0x40000000 | V | 5);
        Sr(PD1, 0x80300000 | row.rights);
        Command(Heron::kCmdTLBInsertEntry);
        // The probe's index: the page's own way, not the free one.
        EXPECT_EQ(Lr(INDEX), first);
        EXPECT_EQ(Entry(first).pd1, 0x80300000 | row.rights);
        EXPECT_EQ(Entry(other).pd1, 0x80200000 | kAll);
        // The old translation is gone from the page cache.
        EXPECT_FALSE(IsCached(kPageCacheFetch, 0x40000000));
        EXPECT_FALSE(IsCached(kPageCacheRead, 0x40000000));
        // The rights choose the micro TLB that is preloaded: with KX the new entry goes to the
        // instruction side, without it to the data side. The copy on the other side must be
        // invalid, because it still held the old translation.
        const Heron::EntryTLB itlb = Entry(Heron::kItlbFirstIndex);
        const Heron::EntryTLB dtlb = Entry(Heron::kDtlbFirstIndex);
        EXPECT_EQ((itlb.pd0 & V) != 0, row.in_itlb);
        EXPECT_EQ((dtlb.pd0 & V) != 0, !row.in_itlb);
        const Heron::EntryTLB& preloaded = row.in_itlb ? itlb : dtlb;
        // Entry reads in debug mode, which shows all stored rights. In the executable row the
        // instruction side therefore shows KR too, which the TLBRead command would leave out.
        EXPECT_EQ(preloaded.pd1, 0x80300000 | row.rights);
        uint64_t paddr = 0;
        // In the executable row the data side no longer holds the page, so this read has to fetch
        // the new translation from the normal TLB; in the other row it finds the preloaded copy.
        EXPECT_EQ(Translate(0x40000010, Translation::kRead, 0, &paddr), kTranslationDoneCacheable);
        EXPECT_EQ(paddr, 0x80300010u);
    }
}

TEST_F(HeronMmuTest, InsertAndDeleteManageEntries) {
    Start();
    Sr(PID, T | 5);
    Sr(PD0, 0x40012000 | V | 5);
    Sr(PD1, 0x80110000 | KR | KW | C);
    Command(Heron::kCmdTLBInsertEntry);
    ASSERT_EQ(Translate(0x40012010, Translation::kRead), kTranslationDoneCacheable);
    Sr(PD0, 0x40012000 | 5);
    Command(Heron::kCmdTLBProbe);
    const uint32_t index = Lr(INDEX);
    EXPECT_EQ(index & Heron::kIndexStatusBits, 0u);
    // A key without V deletes nothing.
    Command(Heron::kCmdTLBDeleteEntry);
    // The failed delete overwrites INDEX, which is why the probe's answer was saved first.
    EXPECT_EQ(Lr(INDEX), Heron::kIndexNotFound);
    EXPECT_EQ(Translate(0x40012010, Translation::kRead), kTranslationDoneCacheable);
    Sr(PD0, 0x40012000 | V | 5);
    Command(Heron::kCmdTLBDeleteEntry);
    EXPECT_EQ(Lr(INDEX), index);
    EXPECT_EQ(Entry(index).pd0 & V, 0u);
    // The micro DTLB held the page too.
    EXPECT_EQ(Translate(0x40012010, Translation::kRead), kTranslationFailed);
    EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::DataTlbMiss, ExceptionCauseEnum::LoadTLBfault));
}

TEST_F(HeronMmuTest, DeleteEntryISDeletesSharedEntriesWhateverTheirSasidBit) {
    struct Row {
        const char* name;
        const char* family;
        uint32_t command;
        bool deleted;
        bool refused;
    } rows[] = {
        {"Delete keeps a shared entry of a clear SASID bit", "Heron10", Heron::kCmdTLBDeleteEntry, false,
         false},
        {"DeleteEntryIS deletes it", "Heron10", Heron::kCmdTLBDeleteEntryIS, true, false},
        {"DeleteEntryIS on Wren is a machine check", "Wren11", Heron::kCmdTLBDeleteEntryIS, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start(Geometry{}, row.family);
        // For a shared entry the field 3 names a bit of SASID, not an address space, and this test
        // sets no such bit. The plain delete therefore finds no match, whereas DeleteEntryIS does
        // not look at the bit.
        const uint32_t index = Enter(S | 0x40000000 | V | 3, 0x80100000 | kAll);
        Sr(PID, T | SHARED | 5);
        core()->state().pc = 0x4010;
        Sr(PD0, 0x40000000 | V | 5);
        Command(row.command);
        // This holds for the refused command as well: on Wren the entry must survive it.
        EXPECT_EQ((Entry(index).pd0 & V) == 0, row.deleted);
        if (row.refused) {
            EXPECT_EQ(Lr(aux::ECR),
                      Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::FatalTlbError));
            // A refused command has no data address to report, so both the fault address and the
            // return address are the PC.
            EXPECT_EQ(Lr(aux::EFA), 0x4010u);
            EXPECT_EQ(Lr(aux::ERET), 0x4010u);
        } else {
            EXPECT_EQ(Lr(INDEX), row.deleted ? index : Heron::kIndexNotFound);
        }
    }
}

TEST_F(HeronMmuTest, UnknownCommandsAreMachineChecks) {
    // 0 and 11 are the neighbours of 1 to 10, the range from which the garbage test draws its
    // commands.
    for (uint32_t command : {0u, 11u, 63u}) {
        SCOPED_TRACE(command);
        Start();
        core()->state().pc = 0x4010;
        Command(command);
        EXPECT_EQ(Lr(aux::ECR), Ecr(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::FatalTlbError));
        EXPECT_EQ(Lr(aux::EFA), 0x4010u);
        EXPECT_EQ(Lr(aux::ERET), 0x4010u);
        // The register is write-only; the command stays stored.
        EXPECT_EQ(core()->state().auxs[COMMAND], command);
    }
}

TEST_F(HeronMmuTest, SharedEntriesFollowTheSixtyFourBitSasid) {
    struct Row {
        const char* name;
        // A shared entry matches when SHARED is on in PID and the SASID bit named by its field is
        // set; address space 5 plays no part. Field 40 is bit 40 - 32 = 8 of SASID1. The second
        // row sets every bit but this one and must still miss.
        uint32_t sasid0, sasid1;
        uint32_t pid;
        bool match;
    } rows[] = {
        {"SASID1 bit 8", 0, 1u << 8, T | SHARED | 5, true},
        {"SASID1 bit 8 clear", 0xFFFFFFFF, ~(1u << 8), T | SHARED | 5, false},
        {"shared entries off", 0, 1u << 8, T | 5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        // ASID field 40: SASID bit 40.
        Enter(S | 0x40000000 | V | 40, 0x80100000 | kAll);
        Sr(SASID0, row.sasid0);
        Sr(SASID1, row.sasid1);
        Sr(PID, row.pid);
        EXPECT_EQ(Translate(0x40000010, Translation::kRead) != kTranslationFailed, row.match);
    }
}

TEST_F(HeronMmuTest, SasidWritesDropCachedTranslationsOnlyWhenTheyChange) {
    Start();
    // This makes 5 the current value before the page is cached, so that the next write of 5
    // changes nothing and the write of 4 is a real change.
    Sr(SASID1, 5);
    CachePage(0x40000000);
    Sr(SASID1, 5);
    EXPECT_TRUE(IsCached(kPageCacheRead, 0x40000000));
    EXPECT_TRUE(IsCached(kPageCacheFetch, 0x40000000));
    Sr(SASID1, 4);
    EXPECT_FALSE(IsCached(kPageCacheRead, 0x40000000));
    EXPECT_FALSE(IsCached(kPageCacheFetch, 0x40000000));
    // SASID1 supplies the upper 32 bits, so the 4 written there stands at bit 34.
    EXPECT_EQ(mmu()->sasid(), uint64_t{4} << 32);
}

TEST_F(HeronMmuTest, WrenHasNoSuperPages) {
    Start(Geometry{}, "Wren11");
    Sr(PD0, 0x40000000 | SZ | V | 5);
    // SZ is dropped as PD0 is written, before a command can use it, so the descriptor stays that
    // of a normal page.
    EXPECT_EQ(Lr(PD0), 0x40000000 | V | 5);
}

TEST_F(HeronMmuTest, ThePhysicalExtensionGivesAddressBits32To39) {
    Geometry g;
    g.pae = true;
    Start(g);
    // PD3 has to be loaded before Enter, whose Write stores it with the entry. Its 0x12 goes above
    // the 32 bits 0x80100010, which gives 0x1280100010.
    Sr(PD3, 0x12);
    Enter(0x40000000 | V | G, 0x80100000 | kAll);
    Sr(PID, T);
    uint64_t paddr = 0;
    EXPECT_EQ(Translate(0x40000010, Translation::kRead, 0, &paddr), kTranslationDoneCacheable);
    EXPECT_EQ(paddr, 0x1280100010u);
}

TEST_F(HeronMmuTest, RightsAndMissesDecideTheDataFault) {
    struct Row {
        const char* name;
        uint32_t va;
        Translation::Kind kind;
        uint8_t mode;
        ExceptionCauseEnum cause;
        bool miss;
    } rows[] = {
        {"load miss", 0x40008010, Translation::kRead, 0, ExceptionCauseEnum::LoadTLBfault, true},
        {"store to a read-only page", 0x40006004, Translation::kWrite, 0, ExceptionCauseEnum::StoreTLBfault,
         false},
        {"user read of a kernel page", 0x40006004, Translation::kRead, kTranslationUser,
         ExceptionCauseEnum::LoadTLBfault, false},
        {"exchange needs both rights", 0x40006004, Translation::kExchange, 0, ExceptionCauseEnum::ExTLBfault,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        // The page grants a kernel read and nothing else. The store lacks KW, the user read lacks
        // UR, and the exchange has KR but lacks KW, so all three are refused although the entry
        // matches.
        Enter(0x40006000 | V | 5, 0x80106000 | KR | C);
        Sr(PID, T | 5);
        // Clears what Enter left in PD0. A miss can then be seen to load the register, and a
        // protection fault to leave it alone.
        Sr(PD0, 0);
        core()->state().pc = 0x4010;
        EXPECT_EQ(Translate(row.va, row.kind, row.mode), kTranslationFailed);
        if (row.miss) {
            EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::DataTlbMiss, row.cause));
            // TLB_PD0 holds the page, the current address space and V, ready for a refill.
            EXPECT_EQ(Lr(PD0), 0x40008000 | V | 5);
        } else {
            EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::ProtectionViolation, row.cause,
                                      ExceptionParamEnum::MemoryManagementUnit));
            EXPECT_EQ(Lr(PD0), 0u);
        }
        EXPECT_EQ(core()->exception().efa, row.va);
        EXPECT_EQ(core()->exception().eret, 0x4010u);
    }
}

TEST_F(HeronMmuTest, StraddlingAccesses) {
    // The values are indexes into the ecr array below, so both must keep the same order.
    enum Fault { kNone, kSpan, kRefusedStore, kStoreMiss };
    struct Row {
        const char* name;
        bool data_cache;
        CacheMode cache_mode;
        Translation::Kind kind;
        uint32_t second_page_pd1; // 0: the second page is not mapped
        // One outcome for each part. Both are 0 when the access fails, even if one part could have
        // been translated by itself, as in the first row.
        uint32_t outcome[2];
        Fault fault;
        uint32_t efa;
    } rows[] = {
        {"cacheable then uncacheable through a data cache",
         true,
         kCacheModeNormal,
         Translation::kRead,
         KR | KW,
         {0, 0},
         kSpan,
         0x40001FFE},
        {"the same without the cache",
         true,
         kCacheModeUncached,
         Translation::kRead,
         KR | KW,
         {kTranslationDoneCacheable, kTranslationDone},
         kNone,
         0},
        {"the same on a core without a data cache",
         false,
         kCacheModeNormal,
         Translation::kRead,
         KR | KW,
         {kTranslationDoneCacheable, kTranslationDone},
         kNone,
         0},
        {"both pages refuse the store: the first page's fault stands",
         false,
         kCacheModeNormal,
         Translation::kWrite,
         KR | C,
         {0, 0},
         kRefusedStore,
         0x40001FFE},
        {"a miss of the second page replaces the first page's fault",
         false,
         kCacheModeNormal,
         Translation::kWrite,
         0,
         {0, 0},
         kStoreMiss,
         0x40002000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Geometry g;
        g.data_cache = row.data_cache;
        Start(g);
        const uint32_t ecr[] = {
            0,
            Ecr(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::DataSpanMultipleTargets),
            Ecr(ExceptionVectorEnum::ProtectionViolation, ExceptionCauseEnum::StoreTLBfault,
                ExceptionParamEnum::MemoryManagementUnit),
            Ecr(ExceptionVectorEnum::DataTlbMiss, ExceptionCauseEnum::StoreTLBfault),
        };
        // The first page is cacheable in all rows. It lacks KW in the store rows, so there the
        // first part is refused whatever the second page allows.
        Enter(0x40000000 | V | G, 0x80100000 | KR | C | (row.kind == Translation::kWrite ? 0 : KW));
        if (row.second_page_pd1 != 0) {
            Enter(0x40002000 | V | G, 0x80102000 | row.second_page_pd1);
        }
        Sr(PID, T);
        core()->exception().Clear();
        TranslationPair pair;
        pair.cache_mode = row.cache_mode;
        // The access starts two bytes before the page boundary at 0x40002000, where its second
        // part begins.
        pair.first.virtual_address = 0x40001FFE;
        pair.first.kind = row.kind;
        pair.second.virtual_address = 0x40002000;
        pair.second.kind = row.kind;
        // The second part is looked up even when the first is refused, which is how its miss can
        // replace the first fault. Pages that differ in cacheability are a fault only with a data
        // cache and the normal cache mode.
        mmu()->Translate(&pair);
        EXPECT_EQ(pair.outcome[0], row.outcome[0]);
        EXPECT_EQ(pair.outcome[1], row.outcome[1]);
        EXPECT_EQ(Recorded(), ecr[row.fault]);
        if (row.fault != kNone) {
            EXPECT_EQ(core()->exception().efa, row.efa);
        }
    }
}

TEST_F(HeronMmuTest, MicroTlbVictimsDropTheirPageOnlyWhenNoSingleEntryStillMapsIt) {
    Start();
    // Five pages are one more than the instruction micro TLB has slots. They fall into sets 0 to 4
    // and each takes the first way, so page n has index 2 * n, and page 2 is the index 4 used
    // below.
    for (uint32_t page = 0; page < 5; ++page) {
        Enter((0x40000000 + page * kPage) | V | G, (0x80100000 + page * kPage) | kAll);
    }
    Sr(PID, T);
    // Free slots first, in order.
    for (uint32_t page = 0; page < 4; ++page) {
        ASSERT_EQ(Translate(0x40000000 + page * kPage, Translation::kFetch), kTranslationDoneCacheable);
        EXPECT_EQ(Entry(Heron::kItlbFirstIndex + page).pd0, (0x40000000 + page * kPage) | V | G);
    }
    // Page 0 is still in the nJTLB, once: evicting it keeps its cached translation.
    CachePage(0x40000000);
    ASSERT_EQ(Translate(0x40008000, Translation::kFetch), kTranslationDoneCacheable);
    EXPECT_EQ(Entry(Heron::kItlbFirstIndex).pd0, 0x40008000 | V | G);
    EXPECT_TRUE(IsCached(kPageCacheFetch, 0x40000000));
    // Page 2, the next victim, is remapped behind the micro TLB's back (WriteNi keeps the micro
    // entry and what the page cache holds of it): its eviction drops the old translation.
    Sr(INDEX, 4);
    Sr(PD0, 0x40004000 | V | G);
    Sr(PD1, 0x80400000 | kAll);
    Command(Heron::kCmdTLBWriteNi);
    // The page is cached after the command, so only the eviction caused by the next fetch can have
    // dropped it.
    CachePage(0x40004000);
    ASSERT_EQ(Translate(0x40000000, Translation::kFetch), kTranslationDoneCacheable);
    // The slots were last filled in the order 1, 2, 3, 0, yet slot 2 goes before slot 1: the
    // replacement does not strictly follow the age of the entries.
    EXPECT_EQ(Entry(Heron::kItlbFirstIndex + 2).pd0, 0x40000000 | V | G);
    EXPECT_FALSE(IsCached(kPageCacheFetch, 0x40004000));
}

TEST_F(HeronMmuTest, RawAccessAndVictimPatterns) {
    Start();
    // 0x1800 in PD0 and 0xF80 in PD1 are bits that an entry does not keep. They must be gone when
    // it is read back, while both extension words return unchanged.
    const Heron::EntryTLB raw{0x40000000 | V | G | 0x1800, 0x55, 0x80100000 | kAll | 0xF80, 0x12};
    // A raw write reaches the slots of a micro TLB, which the TLBWrite command refuses with
    // kIndexNotFound.
    EXPECT_TRUE(mmu()->TlbWriteRaw(Heron::kDtlbFirstIndex + 2, raw));
    const Heron::EntryTLB read = Entry(Heron::kDtlbFirstIndex + 2);
    EXPECT_EQ(read.pd0, 0x40000000 | V | G);
    EXPECT_EQ(read.pd0_ext, 0x55u);
    EXPECT_EQ(read.pd1, 0x80100000 | kAll);
    EXPECT_EQ(read.pd1_ext, 0x12u);
    Heron::EntryTLB none;
    EXPECT_FALSE(mmu()->TlbWriteRaw(Heron::kDtlbFirstIndex + 8, raw));
    EXPECT_FALSE(mmu()->TlbRead(Heron::kTlbReadDebug, 1000, &none));

    struct Row {
        Heron::TLBKind kind;
        uint32_t set;
        // The value read back can be narrower than the one set: the two-way normal TLB keeps only
        // the lowest bit, so 7 returns as 1.
        uint32_t get;
    } rows[] = {{Heron::kItlb, 0x5, 0x5},
                {Heron::kDtlb, 0x7F, 0x7F},
                {Heron::kStlb, 0x1234, 0x1234},
                {Heron::kNtlb, 7, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        mmu()->SetVictimPattern(row.kind, row.set);
        EXPECT_EQ(mmu()->GetVictimPattern(row.kind), row.get);
    }
    // A read for an access touches the entry's replacement state; a debug read does not.
    mmu()->SetVictimPattern(Heron::kDtlb, 0);
    EXPECT_TRUE(mmu()->TlbRead(Heron::kTlbReadDebug, Heron::kDtlbFirstIndex + 2, &none));
    EXPECT_EQ(mmu()->GetVictimPattern(Heron::kDtlb), 0u);
    EXPECT_TRUE(mmu()->TlbRead(Heron::kTlbReadAccess, Heron::kDtlbFirstIndex + 2, &none));
    EXPECT_NE(mmu()->GetVictimPattern(Heron::kDtlb), 0u);
}

TEST_F(HeronMmuTest, WithoutSuperPagesTheSjtlbIsAbsent) {
    Geometry g;
    g.stlb_entries = 0;
    Start(g);
    EXPECT_EQ(mmu()->GetVictimPattern(Heron::kStlb), 0u);
    Heron::EntryTLB entry;
    // With the default geometry 2048 is the first super page entry; here the index names nothing.
    EXPECT_FALSE(mmu()->TlbRead(Heron::kTlbReadDebug, 2048, &entry));
    // GetIndex answers an nJTLB index for any key.
    Sr(PD0, 0x40002000 | V);
    Command(Heron::kCmdTLBGetIndex);
    EXPECT_EQ(Lr(INDEX), 2u);
}

// A program fills the TLBs with arbitrary words through every command and runs through them:
// whatever the words, the run ends in simulated exceptions.
TEST_F(HeronMmuTest, GarbageInTheTlbsEndsInExceptions) {
    // The fixed seed gives the same words on each run, so a failure can be repeated. It must not
    // be 0, because these shifts and exclusive ors would then yield 0 for ever.
    uint32_t seed = 0x9E3779B9;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    Start();
    Sr(PID, T | SHARED | (next() & 0xFF));
    for (int k = 0; k < 2000; ++k) {
        Sr(INDEX, next());
        Sr(PD0, next());
        Sr(PD1, next());
        Sr(SASID0, next());
        core()->state().pc = TestCore::kCode;
        // The remainder plus 1 gives 1 to 10, which leaves out the 0 and 11 that are refused as
        // unknown.
        Command(1 + next() % 10);
        Translation t;
        t.virtual_address = next();
        t.kind = static_cast<Translation::Kind>(next() % 4);
        // The record is emptied so that each translation starts without the fault of the round
        // before.
        core()->exception().Clear();
        mmu()->Translate(&t);
    }
    // Turns translation on again for the run, in case a machine check has cleared T, and this time
    // without SHARED.
    Sr(PID, T | (next() & 0xFF));
    for (int jump = 0; jump < 64; ++jump) {
        // The mask keeps the address even and below 0x80000000, since the upper half is never
        // translated and would bypass the TLBs.
        core_.SetPc(next() & 0x7FFFFFFE);
        core_.Step(16);
    }
    // At least one exception must have been delivered. Beyond that, the test passes by reaching
    // this line at all.
    EXPECT_NE(Lr(aux::ECR), 0u);
}

} // namespace
} // namespace kestro::sys::cpu::mmu
