#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/Logger.h"
#include "support/LogCapture.h"
#include "sys/cpu/map/CcmDevice.h"

namespace kestro::sys::cpu::map {
namespace {

using kestro::mem::DefaultTransaction;
using kestro::mem::Transaction;
using kestro::mem::TransformTransaction;

constexpr uint32_t kBase = 0x10000;
constexpr uint32_t kSize = 0x2000;

enum class Kind { kPlain, kNonVolatile, kDirect };

std::unique_ptr<CcmDevice> Make(Kind kind, uint32_t base = kBase, uint32_t size = kSize) {
    std::unique_ptr<CcmDevice> d =
        CcmDevice::Create("ccm", base, size, kind == Kind::kDirect, kind == Kind::kNonVolatile);
    // A direct memory is undefined until Init; give every kind the same start.
    d->Init(0);
    return d;
}

uint32_t Access(CcmDevice& d, bool write, uint64_t address, uint32_t size, uint8_t* data,
                uint32_t flags = 0) {
    Transaction<DefaultTransaction> t;
    t.flags = flags;
    t.address = address;
    t.size = size;
    t.data = data;
    return write ? d.Write(t) : d.Read(t);
}

uint32_t MaskedWrite(CcmDevice& d, uint64_t address, uint32_t size, uint8_t* data, uint64_t mask) {
    Transaction<TransformTransaction> t;
    t.address = address;
    t.size = size;
    t.data = data;
    t.mask = mask;
    return d.Write(t);
}

uint32_t ReadWord(CcmDevice& d, uint64_t address) {
    uint32_t v = 0;
    EXPECT_EQ(Access(d, false, address, 4, reinterpret_cast<uint8_t*>(&v)), 0u);
    return v;
}

void WriteWord(CcmDevice& d, uint64_t address, uint32_t v, uint32_t flags = 0) {
    EXPECT_EQ(Access(d, true, address, 4, reinterpret_cast<uint8_t*>(&v), flags), 0u);
}

class CcmDeviceTest : public ::testing::TestWithParam<Kind> {};

// Every kind reaches its bytes through the size mask: an access across the end continues at the
// start, and an address below the base aliases into the memory.
TEST_P(CcmDeviceTest, AccessesWrapThroughTheSizeMask) {
    std::unique_ptr<CcmDevice> d = Make(GetParam());
    EXPECT_EQ(d->GetRangeBegin(), kBase);
    EXPECT_EQ(d->GetRangeEnd(), kBase + kSize - 1);
    EXPECT_EQ(d->GetSize(), kSize);

    WriteWord(*d, kBase, 0x44332211);
    WriteWord(*d, kBase + kSize - 4, 0xDDCCBBAA);
    // The last two bytes, then the first two.
    EXPECT_EQ(ReadWord(*d, kBase + kSize - 2), 0x2211DDCCu);

    // A wrapping write lands in the same two places.
    WriteWord(*d, kBase + kSize - 2, 0x87654321);
    EXPECT_EQ(ReadWord(*d, kBase + kSize - 4), 0x4321BBAAu);
    EXPECT_EQ(ReadWord(*d, kBase), 0x44338765u);

    // A block larger than the memory runs round it more than once.
    std::vector<uint8_t> block(kSize + 8);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    ASSERT_EQ(Access(*d, true, kBase + 4, static_cast<uint32_t>(block.size()), block.data()), 0u);
    std::vector<uint8_t> back(block.size());
    ASSERT_EQ(Access(*d, false, kBase + 4, static_cast<uint32_t>(back.size()), back.data()), 0u);
    // The last 8 bytes overwrote the first 8 of the same pass.
    EXPECT_TRUE(std::equal(back.begin() + kSize, back.end(), block.begin() + kSize));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 8, block.begin() + kSize));

    // Below the base: 0xFFFC is offset 0x1FFC of an 8 KiB memory at 0x10000.
    WriteWord(*d, kBase + 0x1FFC, 0x0BADF00D);
    EXPECT_EQ(ReadWord(*d, 0xFFFC), 0x0BADF00Du);
}

// After a move the same contents appear at the new base.
TEST_P(CcmDeviceTest, MoveKeepsTheContents) {
    std::unique_ptr<CcmDevice> d = Make(GetParam());
    WriteWord(*d, kBase + 0x10, 0xCAFEF00D);
    test::LogCapture log(log::kLevelDebug4);
    d->Move(0x40000);
    EXPECT_NE(log.Take().find("[ccm] Moving base 0x00010000 -> 0x00040000"), std::string::npos);
    EXPECT_EQ(d->GetRangeBegin(), 0x40000u);
    EXPECT_EQ(d->GetRangeEnd(), 0x40000u + kSize - 1);
    EXPECT_EQ(ReadWord(*d, 0x40010), 0xCAFEF00Du);
}

// A memory of no bytes refuses every access rather than reaching outside its storage.
TEST_P(CcmDeviceTest, EmptyMemoryRefusesAccesses) {
    std::unique_ptr<CcmDevice> d = Make(GetParam(), kBase, 0);
    uint32_t v = 0;
    EXPECT_NE(Access(*d, false, kBase, 4, reinterpret_cast<uint8_t*>(&v)), 0u);
    EXPECT_NE(Access(*d, true, kBase, 4, reinterpret_cast<uint8_t*>(&v)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CcmDeviceTest,
                         ::testing::Values(Kind::kPlain, Kind::kNonVolatile, Kind::kDirect),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             switch (info.param) {
                             case Kind::kPlain:
                                 return std::string("Plain");
                             case Kind::kNonVolatile:
                                 return std::string("NonVolatile");
                             default:
                                 return std::string("Direct");
                             }
                         });

// Masked writes of the transaction memory merge under the mask, do not wrap, and take a byte
// only when the mask selects it.
TEST(CcmMaskedWriteTest, MergesUnderTheMaskWithoutWrapping) {
    struct Row {
        const char* name;
        uint32_t offset;
        uint32_t size;
        uint32_t data;
        uint64_t mask;
        uint32_t result; // 0 accepted
        uint32_t word;   // the word at offset 0x100 afterwards
    };
    const Row rows[] = {
        {"word merge", 0x100, 4, 0xAABBCCDD, 0x00FF00FF, 0, 0x11BB33DD},
        {"half merge", 0x100, 2, 0x0000CCDD, 0xF00F, 0, 0x1122C34D},
        {"byte selected", 0x100, 1, 0x000000DD, 0x01, 0, 0x112233DD},
        {"byte not selected", 0x100, 1, 0x000000DD, 0xFF00, 0, 0x11223344},
        {"block all bytes", 0x100, 8, 0xAABBCCDD, 0x1, 0, 0xAABBCCDD},
        {"block no byte", 0x100, 8, 0xAABBCCDD, 0x0, 0, 0x11223344},
        {"past the end", kSize - 2, 4, 0xAABBCCDD, 0xFFFFFFFF, 1, 0x11223344},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CcmDevice> d = Make(Kind::kPlain);
        WriteWord(*d, kBase + 0x100, 0x11223344);
        WriteWord(*d, kBase, 0x55667788);
        uint8_t data[8];
        memcpy(data, &row.data, 4);
        memcpy(data + 4, &row.data, 4);
        EXPECT_EQ(MaskedWrite(*d, kBase + row.offset, row.size, data, row.mask), row.result);
        EXPECT_EQ(ReadWord(*d, kBase + 0x100), row.word);
        // A refused access past the end left the start alone too.
        EXPECT_EQ(ReadWord(*d, kBase), 0x55667788u);
    }
}

// Programming ORs a word into the non-volatile memory; a plain write replaces it, and a masked
// write is a plain write.
TEST(NvCcmTest, ProgramSetsBitsOnly) {
    std::unique_ptr<CcmDevice> d = Make(Kind::kNonVolatile);
    EXPECT_TRUE(d->non_volatile());
    WriteWord(*d, kBase + 0x20, 0xF0);
    WriteWord(*d, kBase + 0x20, 0x0F, CcmDevice::kProgram);
    EXPECT_EQ(ReadWord(*d, kBase + 0x20), 0xFFu);
    WriteWord(*d, kBase + 0x20, 0, CcmDevice::kProgram);
    EXPECT_EQ(ReadWord(*d, kBase + 0x20), 0xFFu);
    WriteWord(*d, kBase + 0x20, 0x12);
    EXPECT_EQ(ReadWord(*d, kBase + 0x20), 0x12u);

    uint32_t v = 0xABCD;
    EXPECT_EQ(MaskedWrite(*d, kBase + 0x20, 4, reinterpret_cast<uint8_t*>(&v), 0xFF), 0u);
    EXPECT_EQ(ReadWord(*d, kBase + 0x20), 0xABCDu);

    // A program word that would lie past the end is refused.
    v = 1;
    EXPECT_NE(Access(*d, true, kBase + kSize - 2, 4, reinterpret_cast<uint8_t*>(&v), CcmDevice::kProgram),
              0u);
}

// The direct memory hands out its bytes through the mask and fills them on Init and Clear with
// the low byte of the value.
TEST(DmaCcmTest, HostBytesThroughTheMask) {
    std::unique_ptr<CcmDevice> d = CcmDevice::Create("dccm", kBase, kSize, true, false);
    EXPECT_TRUE(d->direct());
    d->Init(0x178);
    uint8_t* first = d->GetHostAddress(kBase);
    ASSERT_NE(first, nullptr);
    for (uint32_t i = 0; i < kSize; ++i) {
        ASSERT_EQ(first[i], 0x78) << i;
    }
    EXPECT_EQ(d->GetHostAddress(kBase + 0x123), first + 0x123);
    EXPECT_EQ(d->GetHostAddress(kBase + kSize + 0x10), first + 0x10);
    WriteWord(*d, kBase + 0x40, 0x01020304);
    uint32_t v = 0;
    memcpy(&v, first + 0x40, 4);
    EXPECT_EQ(v, 0x01020304u);
    d->Clear(0x2);
    EXPECT_EQ(first[0x40], 0x2);
    EXPECT_EQ(first[kSize - 1], 0x2);
}

// The transaction memory starts zero-filled, and a reset of memory does not reach it.
TEST(CcmInitTest, PlainMemoryKeepsItsContentsOverInitAndClear) {
    std::unique_ptr<CcmDevice> d = CcmDevice::Create("iccm", kBase, kSize, false, false);
    EXPECT_EQ(ReadWord(*d, kBase + 0x80), 0u);
    EXPECT_EQ(d->GetHostAddress(kBase), nullptr);
    WriteWord(*d, kBase + 0x80, 0x5A5A5A5A);
    EXPECT_EQ(d->Init(0xFF), 0);
    EXPECT_EQ(d->Clear(0xFF), 0);
    EXPECT_EQ(ReadWord(*d, kBase + 0x80), 0x5A5A5A5Au);
}

// A memory whose size is not a power of two answers only its own addresses; an access across
// its end still continues at its start.
TEST(CcmOddSizeTest, AnswersOnlyItsOwnAddresses) {
    constexpr uint32_t kOdd = 0x3000;
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "transactions");
        std::unique_ptr<CcmDevice> d = CcmDevice::Create("odd", kBase, kOdd, direct, false);
        d->Init(0);
        WriteWord(*d, kBase, 0x44332211);
        WriteWord(*d, kBase + kOdd - 4, 0xDDCCBBAA);
        EXPECT_EQ(ReadWord(*d, kBase + kOdd - 2), 0x2211DDCCu);
        uint32_t v = 0;
        EXPECT_NE(Access(*d, false, kBase + kOdd, 4, reinterpret_cast<uint8_t*>(&v)), 0u);
        EXPECT_NE(Access(*d, false, kBase - 4, 4, reinterpret_cast<uint8_t*>(&v)), 0u);
        if (direct) {
            EXPECT_EQ(d->GetHostAddress(kBase + kOdd), nullptr);
            EXPECT_NE(d->GetHostAddress(kBase + kOdd - 1), nullptr);
        }
    }
}

} // namespace
} // namespace kestro::sys::cpu::map
