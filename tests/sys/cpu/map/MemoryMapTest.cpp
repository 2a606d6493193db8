#include <gtest/gtest.h>

#include <string>

#include "MapFixture.h"
#include "log/Logger.h"
#include "support/LogCapture.h"
#include "sys/mem/BlockData.h"

namespace kestro::sys::cpu::map::testing {
namespace {

using arch::conf::IsaOptions;
using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using test::LogCapture;

constexpr uint32_t kDccmAux = 0x18;

class RangeMapTest : public MapFixture {};

// A DCCM found at its base, moved through its base register and found again at the new base
// with its contents, while its old place falls to the ordinary path.
TEST_F(RangeMapTest, DccmPlacedMovedAndFoundAtNewBase) {
    SetFamily(IsaOptions::kFamilyWren, 1);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 32 * 1024);
    LogCapture log(log::kLevelDebug0);
    Build();
    const std::string configured = log.Take();
    EXPECT_NE(configured.find("[MEMMAP] RANGE BASED MEMORY MAP."), std::string::npos) << configured;
    EXPECT_NE(configured.find("[MEMMAP] REGISTERED DCCM: '0x0000000080000000'-'0x0000000080007fff'"),
              std::string::npos)
        << configured;

    MappedBlock b;
    b.virtual_address = 0x80000010;
    b.size = 4;
    EXPECT_EQ(map_->IsMapped(kInitiatorData, b), 0u);
    ASSERT_EQ(Look(kInitiatorData, 0x80000010, 4, &b), kMemoryAccessDoneCacheable);
    ASSERT_EQ(b.block->kind, mem::BlockData::kHostMemory);
    b.block->backing.host[0x10] = 0x5A;

    ASSERT_TRUE(core_->AuxRegWrite(kDccmAux, 0xA0000000, kAuxAccessInternal));
    const std::string moved = log.Take();
    EXPECT_NE(moved.find("MOVING DCCM to base address '0xa0000000'"), std::string::npos) << moved;
    EXPECT_NE(moved.find("[MEMMAP] REGISTERED DCCM: '0x00000000a0000000'-'0x00000000a0007fff'"),
              std::string::npos)
        << moved;

    b.virtual_address = 0x80000010;
    EXPECT_EQ(map_->IsMapped(kInitiatorData, b), 1u);
    b.virtual_address = 0xA0000010;
    EXPECT_EQ(map_->IsMapped(kInitiatorData, b), 0u);
    EXPECT_TRUE(map_->IsTarget(kInitiatorData, 0x01C, 0xA0007FFF));
    EXPECT_FALSE(map_->IsTarget(kInitiatorData, 0x01C, 0x80000010));
    ASSERT_EQ(Look(kInitiatorData, 0xA0000010, 4, &b), kMemoryAccessDoneCacheable);
    ASSERT_EQ(b.block->kind, mem::BlockData::kHostMemory);
    EXPECT_EQ(b.block->address, 0xA0000000u);
    EXPECT_EQ(b.block->backing.host[0x10], 0x5A);
}

// A failed look-up names its exception: the caller enters what the record holds, and an empty
// record would be entered as the reset vector.
TEST_F(RangeMapTest, UnservedAccessRecordsItsBusError) {
    SetFamily(IsaOptions::kFamilyWren, 1);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 32 * 1024);
    Build();
    core_->state().pc = 0x1234;
    MappedBlock b;
    // In the DCCM's region but past its end, with no cache model to serve it.
    ASSERT_EQ(Look(kInitiatorData, 0x80010000, 4, &b), kMemoryAccessFailed);
    EXPECT_EQ(exception().vector_number, exception().GetVectorNumber(ExceptionVectorEnum::MemoryError));
    EXPECT_NE(exception().vector_number, 0u);
    EXPECT_EQ(exception().cause_number,
              exception().GetCauseNumber(ExceptionCauseEnum::BusErrorFromDataMemory));
    EXPECT_EQ(exception().efa, 0x80010000u);
    EXPECT_EQ(exception().eret, 0x1234u);
    // A debugger read there reads zeros instead of failing.
    exception().Clear();
    ASSERT_EQ(Look(kInitiatorRaw, 0x80010000, 4, &b), kMemoryAccessDone);
    ASSERT_NE(b.block, nullptr);
    EXPECT_EQ(exception().vector_number, 0u);
}

// A DCCM that does not fill its last page must not hand out host bytes for that page: accesses
// near its end would read and write past the device's buffer.
TEST_F(RangeMapTest, PartialLastPageIsNotHostMemory) {
    SetFamily(IsaOptions::kFamilyPlover, 1);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 12 * 1024);
    Build();
    MappedBlock b;
    ASSERT_EQ(Look(kInitiatorData, 0x80000000, 4, &b), kMemoryAccessDoneCacheable);
    EXPECT_EQ(b.block->kind, mem::BlockData::kHostMemory);
    ASSERT_EQ(Look(kInitiatorData, 0x80002000, 4, &b), kMemoryAccessDone);
    EXPECT_EQ(b.block->kind, mem::BlockData::kDirectDevice);
    EXPECT_NE(b.block->GetHostAddress(0xFFF), nullptr);
    EXPECT_EQ(b.block->GetHostAddress(0x1000), nullptr);
}

// A core whose only instruction memory is ICCM1: its accesses reach that memory. The range of
// the absent ICCM0 is all zeros, and serving address 0 with it reached no device at all.
TEST_F(RangeMapTest, OnlyIccm1ServesItsRange) {
    SetFamily(IsaOptions::kFamilyWren, 1);
    AddCcm(arch::SpadArch::kIccm1, 0, 32 * 1024);
    Build();
    MappedBlock b;
    for (const uint32_t address : {0x0u, 0x10u, 0x7FFCu}) {
        SCOPED_TRACE(address);
        b.virtual_address = address;
        b.size = 4;
        EXPECT_EQ(map_->IsMapped(kInitiatorData, b), 0u);
        ASSERT_EQ(Look(kInitiatorData, address, 4, &b), kMemoryAccessDoneCacheable);
        ASSERT_NE(b.block, nullptr);
        EXPECT_EQ(b.block->kind, mem::BlockData::kHostMemory);
    }
    EXPECT_TRUE(map_->IsTarget(kInitiatorFetch, 0x203, 0x10));
    EXPECT_FALSE(map_->IsTarget(kInitiatorFetch, 0x203, 0x8000));
}

class RegionMapTest : public MapFixture {};

// A DCCM claims its region: the map logs the placement, serves the region's accesses from
// the device and raises the memory errors of the region beyond the device on Heron.
TEST_F(RegionMapTest, DccmClaimsItsRegion) {
    SetFamily(IsaOptions::kFamilyHeron, 1);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 64 * 1024);
    AddCcm(arch::SpadArch::kIccm0, 0x90000000, 64 * 1024);
    LogCapture log(log::kLevelDebug0);
    Build();
    const std::string text = log.Take();
    for (const char* line : {"[MEMMAP] REGION BASED MEMORY MAP - REGION SIZE: 268435456 (0x10000000)",
                             "[MEMMAP] REGISTERED DCCM - REGION:8  ADDR:0x80000000",
                             "[MEMMAP] Requested mapping ICCM0 onto region 9 - ICCM UNREACHABLE."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("REGISTERED ICCM0"), std::string::npos);

    MappedBlock b;
    b.virtual_address = 0x80000000;
    b.size = 4;
    EXPECT_EQ(map_->IsMapped(kInitiatorData, b), 0u);
    ASSERT_EQ(Look(kInitiatorData, 0x80000000, 4, &b), kMemoryAccessDoneCacheable);
    EXPECT_EQ(b.block->kind, mem::BlockData::kHostMemory);
    // The unreachable ICCM0 takes no region: its addresses take the ordinary path.
    b.virtual_address = 0x90000000;
    EXPECT_EQ(map_->IsMapped(kInitiatorFetch, b), 1u);

    struct Case {
        uint32_t address;
        uint32_t size;
        ExceptionCauseEnum cause;
    };
    for (const Case& c : {Case{0x80010000, 4, ExceptionCauseEnum::DataFromUnpopulatedRegion},
                          Case{0x8000FFFE, 4, ExceptionCauseEnum::DataSpanMultipleTargets}}) {
        exception().Clear();
        EXPECT_EQ(Look(kInitiatorData, c.address, c.size, &b), kMemoryAccessFailed) << std::hex << c.address;
        EXPECT_EQ(exception().vector_number, 0x01u);
        EXPECT_EQ(exception().cause_number, exception().GetCauseNumber(c.cause)) << std::hex << c.address;
        EXPECT_EQ(exception().efa, c.address);
    }
}

// On Wren the DCCM claims the rest of its last region, so the same accesses are served.
TEST_F(RegionMapTest, WrenDccmClaimsTheWholeRegion) {
    SetFamily(IsaOptions::kFamilyWren, 2);
    AddCcm(arch::SpadArch::kDccm, 0x80000000, 64 * 1024);
    Build();
    MappedBlock b;
    for (uint32_t address : {0x80010000u, 0x8000FFFEu}) {
        EXPECT_NE(Look(kInitiatorData, address, 4, &b), kMemoryAccessFailed) << std::hex << address;
        EXPECT_EQ(exception().vector_number, 0u);
    }
}

} // namespace
} // namespace kestro::sys::cpu::map::testing
