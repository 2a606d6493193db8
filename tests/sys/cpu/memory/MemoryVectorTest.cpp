/*
 * Checks vector loads and stores against a core's vector memory: wrapping at its end, crossing a
 * page, refusals, misaligned lanes and empty vectors. The fixture starts a core and fills the
 * memory with a pattern that follows from the offset, so an expected byte can be worked out from
 * its position. Its helpers wrap plain vectors of lanes in register views and send the access
 * through the proxy's Dispatch; the tests then compare outcome, lanes and exception record. The
 * fixture's tests run once for each kind of device behind the memory, and a separate test covers
 * cores that have no vector memory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/VectorCore.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
template <typename T> using View = reg::Vector<T, reg::vec::Reg>;

class MemoryVectorTest : public test::VectorCore, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        StartVector(GetParam());
        // Every byte of the vector memory holds the low byte of its offset plus one.
        std::vector<uint8_t> bytes(vecmem_size());
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            // The pattern repeats every 256 bytes: offset 0xFE holds 0xFF, 0xFF holds 0x00 and
            // 0x100 holds 0x01 again.
            bytes[i] = static_cast<uint8_t>(i + 1);
        }
        Fill(kVecmem, bytes);
    }
    template <typename T> MemoryAccessOutcome Load(uint32_t address, std::vector<T>& lanes) {
        // The view points at the caller's own storage, so loaded lanes appear in `lanes`. Its size
        // sets the length of the access: eight lanes of uint32_t move 32 bytes.
        const View<T> dest{lanes.data(), static_cast<uint16_t>(lanes.size())};
        return core_->memory_proxy()->Dispatch(
            [&](auto& m) { return m.template VectorLoad<T>(address, dest); });
    }
    // The addresses come by value, so one const list can be gathered from twice. Passing a view of
    // addresses instead of a single address selects the overload that loads each lane from its own
    // place.
    template <typename T> MemoryAccessOutcome Gather(std::vector<T> addresses, std::vector<T>& lanes) {
        const View<T> from{addresses.data(), static_cast<uint16_t>(addresses.size())};
        const View<T> dest{lanes.data(), static_cast<uint16_t>(lanes.size())};
        return core_->memory_proxy()->Dispatch([&](auto& m) { return m.template VectorLoad<T>(from, dest); });
    }
    template <typename T> MemoryAccessOutcome Scatter(std::vector<T> addresses, std::vector<T> lanes) {
        const View<T> to{addresses.data(), static_cast<uint16_t>(addresses.size())};
        const View<T> source{lanes.data(), static_cast<uint16_t>(lanes.size())};
        return core_->memory_proxy()->Dispatch(
            [&](auto& m) { return m.template VectorStore<T>(to, source); });
    }
    // The byte the vector memory holds at `offset`, as the fill left it.
    static uint8_t Filled(uint32_t offset) { return static_cast<uint8_t>(offset + 1); }
    // Packs the record as vector, cause and parameter from the high bits down, to compare with Ecr
    // in one step. Vector 2, cause 3 and parameter 0 give 0x020300, and 0 means that nothing was
    // recorded.
    uint32_t Recorded() const {
        const exc::Exception& e = core_->exception();
        return e.vector_number << 16 | e.cause_number << 8 | e.param_number;
    }
};

TEST_P(MemoryVectorTest, ContiguousAccessPastTheEndGoesOnAtTheStart) {
    std::vector<uint32_t> lanes(8);
    // Twelve bytes remain before the end, so the first three lanes come from there and the other
    // five from the start of the memory.
    const uint32_t start = kVecmem + vecmem_size() - 12;
    ASSERT_EQ(Load(start, lanes), kMemoryAccessDone);
    std::vector<uint8_t> bytes(32);
    std::memcpy(bytes.data(), lanes.data(), 32);
    for (uint32_t i = 0; i < 32; ++i) {
        // Byte 11 is the last of the memory, and byte 12 has offset 0.
        const uint32_t offset = i < 12 ? vecmem_size() - 12 + i : i - 12;
        EXPECT_EQ(bytes[i], Filled(offset)) << i;
    }
}

TEST_P(MemoryVectorTest, ContiguousAccessAcrossAPageInsideTheMemory) {
    std::vector<uint16_t> lanes(8);
    // Six bytes before the page boundary, three lanes lie in the first page and five in the next.
    // The offset is even, so no lane is misaligned or split by the boundary.
    const uint32_t offset = PageSize() - 6;
    ASSERT_EQ(Load(kVecmem + offset, lanes), kMemoryAccessDone);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(lanes.data());
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(bytes[i], Filled(offset + i)) << i;
    }
}

TEST_P(MemoryVectorTest, ContiguousAccessLongerThanTheMemoryIsRefused) {
    // One lane more than the memory holds, so wrapping round would read the first bytes twice. The
    // preset value shows that the refusal leaves the front lane untouched.
    std::vector<uint32_t> lanes(vecmem_size() / 4 + 1, 0xA5A5A5A5);
    EXPECT_EQ(Load(kVecmem, lanes), kMemoryAccessFailed);
    EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::BusErrorFromDataMemory));
    EXPECT_EQ(lanes.front(), 0xA5A5A5A5u);
}

TEST_P(MemoryVectorTest, GatherStopsAtTheFirstMisalignedLane) {
    // Only the third address is misaligned, as 18 is not a multiple of 4. Lanes are served in
    // order, so the two before it are loaded and the two from it on keep their preset value.
    const std::vector<uint32_t> addresses = {kVecmem + 8, kVecmem + 4, kVecmem + 18, kVecmem + 0};
    std::vector<uint32_t> lanes(4, 0xEEEEEEEE);
    EXPECT_EQ(Gather(addresses, lanes), kMemoryAccessFailed);
    EXPECT_EQ(Recorded(), Ecr(ExceptionVectorEnum::VectorUnit, ExceptionCauseEnum::MisalignedVectorAccess));
    EXPECT_EQ(core_->exception().efa, kVecmem + 18);
    // Offsets 8 to 11 hold 09, 0A, 0B and 0C, and the lowest address gives the lowest byte of the
    // lane.
    EXPECT_EQ(lanes[0], 0x0C0B0A09u);
    EXPECT_EQ(lanes[1], 0x08070605u);
    EXPECT_EQ(lanes[2], 0xEEEEEEEEu);
    EXPECT_EQ(lanes[3], 0xEEEEEEEEu);

    // With VAD set the same list goes through, and the misaligned lane reads offsets 18 to 21,
    // which hold 13 to 16 in hex.
    core_->exception().Clear();
    S().VAD = 1;
    ASSERT_EQ(Gather(addresses, lanes), kMemoryAccessDone);
    EXPECT_EQ(lanes[2], 0x16151413u);
    EXPECT_EQ(lanes[3], 0x04030201u);
}

TEST_P(MemoryVectorTest, GatherWithoutLanesMovesNothing) {
    std::vector<uint32_t> lanes;
    EXPECT_EQ(Gather<uint32_t>({}, lanes), kMemoryAccessDone);
}

TEST_P(MemoryVectorTest, ByteScatterReachesTheFirst256BytesOfTheMemory) {
    // A lane's address is as wide as its data, so byte lanes carry only an offset from 0 to 0xFF,
    // counted from the start of the vector memory.
    ASSERT_EQ(Scatter<uint8_t>({0x00, 0x10, 0xFF}, {0xA1, 0xA2, 0xA3}), kMemoryAccessDone);
    EXPECT_EQ(Bytes(kVecmem + 0x00, 1)[0], 0xA1);
    EXPECT_EQ(Bytes(kVecmem + 0x10, 1)[0], 0xA2);
    EXPECT_EQ(Bytes(kVecmem + 0xFF, 1)[0], 0xA3);
    // The first byte out of reach must still hold its fill value.
    EXPECT_EQ(Bytes(kVecmem + 0x100, 1)[0], Filled(0x100));
}

INSTANTIATE_TEST_SUITE_P(DeviceKinds, MemoryVectorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TransactionDevice" : "DirectMemory";
                         });

// A core without vector memory (a range-based map, or a region-based one without a VECMEM)
// has no target for a vector access: it fails and records nothing, with lanes or without.
TEST(MemoryVectorWithoutVectorMemory, EveryAccessFailsAndRecordsNothing) {
    struct Case {
        const char* family;
        uint16_t lanes;
    };
    // The cases of no lanes show that a missing target fails the access even when there is nothing
    // to move.
    const Case cases[] = {{"Wren10", 2}, {"Wren10", 0}, {"Heron10", 2}, {"Heron10", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " with " + std::to_string(c.lanes) + " lanes");
        test::TestCore core;
        core.Start(test::FamilyNamed(c.family),
                   [](arch::conf::SimOptions&, arch::conf::IsaOptions& isa) { isa.vec_option = true; });
        // The buffer has two lanes whatever the view's count, so lanes[0] can be checked in the
        // empty cases too.
        std::vector<uint32_t> lanes(2, 0x5A5A5A5A);
        const View<uint32_t> view{lanes.data(), c.lanes};
        for (const bool store : {false, true}) {
            const MemoryAccessOutcome outcome = core.core_->memory_proxy()->Dispatch([&](auto& m) {
                return store ? m.template VectorStore<uint32_t>(0x100, view)
                             : m.template VectorLoad<uint32_t>(0x100, view);
            });
            EXPECT_EQ(outcome, kMemoryAccessFailed);
            const exc::Exception& e = core.core_->exception();
            // The load and the store share one core and the record is not cleared between them, so
            // a trace left by the load would also fail the store's round.
            EXPECT_EQ(e.vector_number << 16 | e.cause_number << 8 | e.param_number, 0u);
            EXPECT_EQ(e.efa, 0u);
            EXPECT_EQ(lanes[0], 0x5A5A5A5Au);
        }
    }
}

// With vector memory, an access of no lanes looks the target up and moves nothing.
TEST_P(MemoryVectorTest, ContiguousAccessWithoutLanesMovesNothing) {
    std::vector<uint32_t> none;
    EXPECT_EQ(Load(kVecmem + 8, none), kMemoryAccessDone);
    EXPECT_EQ(Recorded(), 0u);
}

} // namespace
} // namespace kestro::sys::cpu
