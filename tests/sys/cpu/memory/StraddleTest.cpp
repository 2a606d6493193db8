#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "sys/cpu/memory/MemoryFixture.h"

namespace kestro::sys::cpu::testing::straddle_test {
namespace {

using exc::ExceptionCauseEnum;

// Every case runs on both instances: the one with the cache model (over pages without a
// cache) and the one without.
class StraddleFixture : public MemoryFixture {
protected:
    void BuildOn(MemoryInstanceKind kind, bool big_endian = false) {
        kind_ = kind;
        Build(arch::conf::IsaOptions::kFamilyWren, big_endian, kind == kMemoryWithCacheModel);
        ASSERT_EQ(proxy_->instance_kind(), kind);
    }
    std::vector<uint8_t> Peek(uint64_t paddr, size_t size) {
        std::vector<uint8_t> bytes(size);
        shared_.Read(paddr, bytes.data(), size);
        return bytes;
    }
    // The caller's side of an unaligned access: probe, miss path, byte order.
    template <typename T, typename R> bool Load(uint32_t address, R* value) {
        if (kind_ == kMemoryWithCacheModel) {
            return impl::R<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal, T,
                           R>::template HandleRead<false>(proxy_->memory_0(), address, value);
        }
        return impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T,
                       R>::template HandleRead<false>(proxy_->memory_1(), address, value);
    }
    template <typename T> bool Store(uint32_t address, T value) {
        if (kind_ == kMemoryWithCacheModel) {
            return impl::W<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal,
                           T>::template HandleWrite<false>(proxy_->memory_0(), address, value);
        }
        return impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                       T>::template HandleWrite<false>(proxy_->memory_1(), address, value);
    }
    bool LoadSized(uint32_t size, uint32_t address, uint64_t* value) {
        uint32_t narrow = 0;
        bool ok = false;
        switch (size) {
        case 2:
            ok = Load<uint16_t>(address, &narrow);
            break;
        case 4:
            ok = Load<uint32_t>(address, &narrow);
            break;
        default:
            return Load<uint64_t>(address, value);
        }
        *value = narrow;
        return ok;
    }
    bool StoreSized(uint32_t size, uint32_t address, uint64_t value) {
        switch (size) {
        case 2:
            return Store<uint16_t>(address, static_cast<uint16_t>(value));
        case 4:
            return Store<uint32_t>(address, static_cast<uint32_t>(value));
        default:
            return Store<uint64_t>(address, value);
        }
    }

    static constexpr uint32_t kBase = 0x10000;
    MemoryInstanceKind kind_ = kMemoryWithoutCacheModel;
};

std::string InstanceName(MemoryInstanceKind kind) {
    return kind == kMemoryWithCacheModel ? "WithCacheModel" : "WithoutCacheModel";
}
const auto kInstances = ::testing::Values(kMemoryWithCacheModel, kMemoryWithoutCacheModel);

class Straddle : public StraddleFixture, public ::testing::WithParamInterface<MemoryInstanceKind> {};
INSTANTIATE_TEST_SUITE_P(Instances, Straddle, kInstances,
                         [](const auto& info) { return InstanceName(info.param); });

// A value across the end of a page: bytes in address order from kBase + kPageSize - before.
struct StraddleCase {
    const char* name;
    uint32_t size;
    uint32_t before; // bytes in the lower page
    bool big_endian;
    std::vector<uint8_t> bytes;
    uint64_t value;
};

class StraddleWidths : public StraddleFixture,
                       public ::testing::WithParamInterface<std::tuple<StraddleCase, MemoryInstanceKind>> {};

TEST_P(StraddleWidths, LoadJoinsAndStoreSplitsTheValueInTargetOrder) {
    const StraddleCase& c = std::get<0>(GetParam());
    BuildOn(std::get<1>(GetParam()), c.big_endian);
    state_->AD = 1;
    const uint32_t address = kBase + kPageSize - c.before;

    Poke(address, c.bytes);
    for (int pass = 0; pass < 2; ++pass) { // the second pass runs with both pages refilled
        uint64_t value = 0;
        ASSERT_TRUE(LoadSized(c.size, address, &value));
        EXPECT_EQ(value, c.value) << "pass " << pass;
    }

    Poke(address, std::vector<uint8_t>(c.size, 0));
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(StoreSized(c.size, address, c.value));
        EXPECT_EQ(Peek(address, c.size), c.bytes) << "pass " << pass;
    }
    // Nothing beyond the value was touched.
    EXPECT_EQ(Peek(address - 1, 1), std::vector<uint8_t>{0});
    EXPECT_EQ(Peek(address + c.size, 1), std::vector<uint8_t>{0});
}

INSTANTIATE_TEST_SUITE_P(
    Memory, StraddleWidths,
    ::testing::Combine(
        ::testing::Values(
            StraddleCase{"Half1LE", 2, 1, false, {0x34, 0x12}, 0x1234},
            StraddleCase{"Half1BE", 2, 1, true, {0x12, 0x34}, 0x1234},
            StraddleCase{"Word1LE", 4, 1, false, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
            StraddleCase{"Word1BE", 4, 1, true, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
            StraddleCase{"Word3LE", 4, 3, false, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
            StraddleCase{"Word2BE", 4, 2, true, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
            // A word-aligned 64-bit value can cross a page end too.
            StraddleCase{"Dword4LE", 8, 4, false, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull},
            StraddleCase{"Dword4BE", 8, 4, true, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ull},
            StraddleCase{"Dword7LE", 8, 7, false, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0807060504030201ull},
            StraddleCase{"Dword1BE", 8, 1, true, {1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708ull}),
        kInstances),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + InstanceName(std::get<1>(info.param));
    });

TEST_P(Straddle, SixtyFourBitAccessAtWordOffsetInsideAPageUsesTheWholeAddress) {
    BuildOn(GetParam());
    // The inline probe must not round a word-aligned 64-bit address down to eight bytes.
    const uint32_t address = kBase + 0x14;
    Poke(kBase + 0x10, {0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8});
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t value = 0;
        ASSERT_TRUE(Load<uint64_t>(address, &value));
        EXPECT_EQ(value, 0x0807060504030201ull);
        ASSERT_TRUE(Store<uint64_t>(address, 0x1112131415161718ull + pass));
        EXPECT_EQ(Peek(kBase + 0x10, 4), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE}));
        EXPECT_EQ(Peek(address, 1), std::vector<uint8_t>{static_cast<uint8_t>(0x18 + pass)});
        Poke(address, {1, 2, 3, 4, 5, 6, 7, 8});
    }
}

TEST_P(Straddle, StoreWhoseSecondPageIsRefusedWritesNeitherPage) {
    BuildOn(GetParam());
    const uint32_t second = kBase + kPageSize;
    ClaimPage(second); // claimed, with no block: the map refuses it
    Poke(second - 2, {0xAA, 0xBB});
    StaleRecord();
    EXPECT_FALSE(Store<uint32_t>(second - 2, 0x11223344));
    EXPECT_EQ(Peek(second - 2, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
    ExpectMemoryError(ExceptionCauseEnum::DataFromUnpopulatedRegion, second);
}

TEST_P(Straddle, DeviceRefusingTheSecondPartLeavesTheFirstUnwritten) {
    BuildOn(GetParam());
    const uint32_t second = kBase + kPageSize;
    FakeDevice device(second);
    mem::BlockData block(second, &device);
    ClaimPage(second, &block);
    device.refuse = true;
    Poke(second - 1, {0xAA});
    StaleRecord();
    EXPECT_FALSE(Store<uint32_t>(second - 1, 0x11223344));
    EXPECT_EQ(Peek(second - 1, 1), std::vector<uint8_t>{0xAA});
    ExpectMemoryError(ExceptionCauseEnum::BusErrorFromDataMemory, second);

    // Accepted, both parts land: the device gets the three upper bytes at its page start.
    device.refuse = false;
    ASSERT_TRUE(Store<uint32_t>(second - 1, 0x11223344));
    EXPECT_EQ(Peek(second - 1, 1), std::vector<uint8_t>{0x44});
    EXPECT_EQ(device.last_write.size, 3u);
    EXPECT_EQ((std::vector<uint8_t>(device.bytes, device.bytes + 3)),
              (std::vector<uint8_t>{0x33, 0x22, 0x11}));

    // A load of the same value reads both parts back.
    uint32_t value = 0;
    ASSERT_TRUE(Load<uint32_t>(second - 1, &value));
    EXPECT_EQ(value, 0x11223344u);
}

TEST_P(Straddle, LoadWhoseSecondPageIsRefusedFailsWithThatPagesFault) {
    BuildOn(GetParam());
    const uint32_t second = kBase + kPageSize;
    ClaimPage(second);
    StaleRecord();
    uint32_t value = 0x5A5A5A5A;
    EXPECT_FALSE(Load<uint32_t>(second - 3, &value));
    EXPECT_EQ(value, 0x5A5A5A5Au);
    ExpectMemoryError(ExceptionCauseEnum::DataFromUnpopulatedRegion, second);
}

// A functional cache model over one page that serves from bytes of its own while it is willing
// to, and declines otherwise (the memory behind it is then used).
class StraddleCacheModel final : public CacheModelInterface {
public:
    bool Read(uint32_t vaddr, uint64_t, uint32_t size, void* dest) override {
        if (!serve) {
            return false;
        }
        memcpy(dest, bytes + (vaddr & 0xFFF), size);
        return true;
    }
    bool Fetch(uint32_t, uint64_t, uint16_t*) override { return false; }
    bool Fetch(uint32_t, uint64_t, uint32_t*) override { return false; }
    const uint8_t* FetchPointer(uint32_t, uint64_t) override { return nullptr; }
    bool Write(uint32_t vaddr, uint64_t, uint32_t size, const void* src) override {
        if (!serve) {
            return false;
        }
        memcpy(bytes + (vaddr & 0xFFF), src, size);
        return true;
    }
    bool Write(uint32_t, uint64_t, uint32_t, const void*, const void*) override { return false; }
    void WriteBackRange(uint32_t, uint64_t, uint32_t, bool) override {}

    uint8_t bytes[0x1000] = {};
    bool serve = true;
};

// The instance with the cache model: the part of a straddling access in a cache-model page goes
// to the model, and to the memory behind it when the model declines; the other part goes to
// memory either way.
TEST_F(StraddleFixture, APartInACacheModelPageGoesThroughTheModelOrBehindIt) {
    BuildOn(kMemoryWithCacheModel);
    const uint32_t second = kBase + kPageSize;
    StraddleCacheModel model;
    mem::BlockData cached(second, &model);
    ClaimPage(second, &cached);
    Poke(second - 2, {0xA0, 0xA1});
    model.bytes[0] = 0xB0;
    model.bytes[1] = 0xB1;
    uint32_t value = 0;
    ASSERT_TRUE(Load<uint32_t>(second - 2, &value));
    EXPECT_EQ(value, 0xB1B0A1A0u);

    ASSERT_TRUE(Store<uint32_t>(second - 2, 0x44332211));
    EXPECT_EQ(Peek(second - 2, 4), (std::vector<uint8_t>{0x11, 0x22, 0x00, 0x00}));
    EXPECT_EQ(model.bytes[0], 0x33);
    EXPECT_EQ(model.bytes[1], 0x44);

    // Declined: the memory behind the cache takes and gives the second part.
    model.serve = false;
    map_->claims_uncached = false;
    ASSERT_TRUE(Store<uint32_t>(second - 2, 0x88776655));
    EXPECT_EQ(Peek(second - 2, 4), (std::vector<uint8_t>{0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(model.bytes[0], 0x33) << "the model kept its bytes";
    ASSERT_TRUE(Load<uint32_t>(second - 2, &value));
    EXPECT_EQ(value, 0x88776655u);
}

} // namespace
} // namespace kestro::sys::cpu::testing::straddle_test
