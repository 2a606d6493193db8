// Encrypted memory through a core's memory paths: which granules reach the crypt unit, at
// which address, with which length and kind, and what memory holds afterwards. The unit is an
// XOR with a key byte of each address, so memory holds ciphertext that only the right address
// decrypts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "support/Encoder.h"
#include "support/Families.h"
#include "support/LogCapture.h"
#include "support/TestCore.h"
#include "sys/cpu/State.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/cryptplugin/XorCryptNames.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {
namespace {

namespace enc = kestro::test;
using kestro::test::FamilyNamed;
using kestro::test::LogCapture;
using kestro::test::crypt::KeyAt;

constexpr uint32_t kKey = 0xC3;

struct Call {
    uint32_t address, length, kind;
    bool operator==(const Call& o) const {
        return address == o.address && length == o.length && kind == o.kind;
    }
};

std::string Text(const std::vector<Call>& calls) {
    std::string text;
    for (const Call& c : calls) {
        text += "{0x" + std::to_string(c.address) + "," + std::to_string(c.length) + "," +
                std::to_string(c.kind) + "}";
    }
    return text;
}

// Records every call and XORs the buffer, whatever the kind.
class RecordingCrypt final : public User_crypt {
public:
    unsigned version() override { return 3; }
    const char* name() override { return "recording-crypt"; }
    void release() override {}
    void crypt(unsigned address, void* buffer, unsigned length, unsigned direction) override {
        calls.push_back({address, length, direction});
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (unsigned i = 0; i < length; ++i) {
            bytes[i] ^= KeyAt(kKey, address + i);
        }
    }
    void set_callback(User_crypt_callback*) override {}
    unsigned method() override { return 2; }
    int set_property(const char*, const char*) override { return 0; }
    unsigned security_build() override { return 0; }
    unsigned short granule(unsigned, unsigned flags) override {
        return static_cast<unsigned short>(((flags & 2) != 0 ? data_bits : code_bits) << 8);
    }

    std::vector<Call> calls;
    unsigned code_bits = 16, data_bits = 32;
};

// The core's extension manager releases the unit when the core goes, so the unit is a base that
// the test core's destruction comes before.
struct CryptUnitHolder {
    RecordingCrypt unit_;
};

// The memory paths of one instance of the core: the one with the cache model or the one without.
struct Instance {
    MemoryProxy* proxy;
    MemoryInstanceKind kind;
    template <typename F> decltype(auto) On(F&& f) {
        return kind == kMemoryWithCacheModel ? f(proxy->memory_0()) : f(proxy->memory_1());
    }
};

template <typename M>
constexpr MemoryInstanceKind kKindOf =
    std::decay_t<M>::kHasCacheModel ? kMemoryWithCacheModel : kMemoryWithoutCacheModel;

std::string InstanceName(MemoryInstanceKind kind) {
    return kind == kMemoryWithCacheModel ? "WithCacheModel" : "WithoutCacheModel";
}

// Every case on both instances; the core has no caches, so the instance with the cache model
// reaches memory as the other does.
class CryptFixture : protected CryptUnitHolder,
                     public test::TestCore,
                     public ::testing::TestWithParam<MemoryInstanceKind> {
protected:
    static constexpr uint32_t kData = 0x8000;

    // With `caches`, the core has instruction and data caches of 1 KiB, 32-byte lines, 2 ways.
    void StartWithGranules(unsigned code_bits, unsigned data_bits, bool big_endian = false,
                           bool caches = false) {
        unit_.code_bits = code_bits;
        unit_.data_bits = data_bits;
        arch_tweak_ = nullptr;
        if (caches) {
            arch_tweak_ = [](arch::Configuration& config, arch::CoreArch& core) {
                for (const arch::CacheArch::CacheKind kind :
                     {arch::CacheArch::kInstructionCache, arch::CacheArch::kDataCache}) {
                    auto* cache =
                        new arch::CacheArch(kind == arch::CacheArch::kDataCache ? "CRYPT_D" : "CRYPT_I");
                    cache->size = 1024;
                    cache->ways = 2;
                    cache->block_offset = 5;
                    cache->MarkAsConfigured();
                    ASSERT_TRUE(config.RegisterInstance(cache));
                    core.caches.emplace(kind, cache);
                }
            };
        }
        Start(FamilyNamed("Wren11"), [&](arch::conf::SimOptions& sim, arch::conf::IsaOptions& isa) {
            sim.big_endian = big_endian;
            sim.cache_model = GetParam() == kMemoryWithCacheModel;
            isa.extensions.SetExtensionCryptUnit(&unit_);
        });
        ASSERT_NE(core_, nullptr);
        ASSERT_EQ(core_->memory_proxy()->instance_kind(), GetParam());
        ASSERT_EQ(core_->cache(1) != nullptr, caches);
        core_->units().extensions->LoadExtensions();
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
        SetPc(kCode);
        S().L = 1;
        unit_.calls.clear();
    }
    Instance M() { return Instance{core_->memory_proxy(), GetParam()}; }

    // The plaintext of every byte, and memory filled with its ciphertext.
    static uint8_t Plain(uint32_t address) { return static_cast<uint8_t>(address * 7 + 3); }
    void FillEncrypted(uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        for (uint32_t i = 0; i < n; ++i) {
            bytes[i] = Plain(address + i) ^ KeyAt(kKey, address + i);
        }
        Fill(address, bytes);
    }
    // Memory decrypted.
    std::vector<uint8_t> Decrypted(uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes = Bytes(address, n);
        for (uint32_t i = 0; i < n; ++i) {
            bytes[i] ^= KeyAt(kKey, address + i);
        }
        return bytes;
    }

    // The unit saw `calls`, their addresses relative to `base`.
    void ExpectCalls(uint32_t base, std::vector<Call> calls) {
        for (Call& call : calls) {
            call.address += base;
        }
        EXPECT_EQ(unit_.calls, calls) << Text(unit_.calls);
    }
};

INSTANTIATE_TEST_SUITE_P(Instances, CryptFixture,
                         ::testing::Values(kMemoryWithCacheModel, kMemoryWithoutCacheModel),
                         [](const auto& info) { return InstanceName(info.param); });

template <typename T> bool Load(Instance m, uint32_t address, uint64_t* value) {
    using R = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    R result = 0;
    const bool ok = m.On([&](auto& memory) {
        return impl::R<kKindOf<decltype(memory)>, kInstOperation, kCacheModeNormal, T,
                       R>::template HandleRead<false>(memory, address, &result);
    });
    *value = result;
    return ok;
}

template <typename T> bool Store(Instance m, uint32_t address, uint64_t value) {
    return m.On([&](auto& memory) {
        return impl::W<kKindOf<decltype(memory)>, kInstOperation, kCacheModeNormal,
                       T>::template HandleWrite<false>(memory, address, static_cast<T>(value));
    });
}

// One data access: the data granule in bits, a load or a store of `size` bytes at kData +
// `offset`, and the calls the unit sees, their addresses relative to kData.
struct DataCase {
    const char* name;
    unsigned data_bits;
    bool store;
    uint32_t size;
    int32_t offset;
    std::vector<Call> calls;
};

TEST_P(CryptFixture, DataAccessesReachTheUnitGranuleByGranule) {
    const DataCase cases[] = {
        {"byte store inside a granule: read back, merged, written whole",
         32,
         true,
         1,
         1,
         {{0, 4, 2}, {0, 4, 3}}},
        {"aligned word store: no read-back", 32, true, 4, 0, {{0, 4, 3}}},
        {"aligned double-word load over half-word granules: one granule", 16, false, 8, 0, {{0, 8, 2}}},
        {"word load at granule offset 3: two granules in one call", 32, false, 4, 3, {{0, 8, 2}}},
        {"half-word store over two granules: each read back alone",
         32,
         true,
         2,
         3,
         {{0, 4, 2}, {4, 4, 2}, {0, 8, 3}}},
        {"byte granules: an unaligned half-word is one granule", 8, true, 2, 1, {{1, 2, 3}}},
        {"double-word store at word offset 2 over word granules",
         32,
         true,
         8,
         2,
         {{0, 4, 2}, {4, 4, 2}, {8, 4, 2}, {0, 12, 3}}},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithGranules(16, c.data_bits);
        FillEncrypted(kData - 16, 48);
        const uint32_t address = kData + c.offset;
        uint64_t value = 0;
        if (c.store) {
            const uint64_t stored = 0x1122334455667788ull;
            ASSERT_TRUE(c.size == 1   ? Store<uint8_t>(M(), address, stored)
                        : c.size == 2 ? Store<uint16_t>(M(), address, stored)
                        : c.size == 4 ? Store<uint32_t>(M(), address, stored)
                                      : Store<uint64_t>(M(), address, stored));
            // The stored bytes replace theirs, every other byte keeps its plaintext.
            const std::vector<uint8_t> now = Decrypted(kData - 16, 48);
            for (uint32_t i = 0; i < 48; ++i) {
                const uint32_t at = kData - 16 + i;
                const bool stored_here = at >= address && at < address + c.size;
                EXPECT_EQ(now[i],
                          stored_here ? static_cast<uint8_t>(stored >> 8 * (at - address)) : Plain(at))
                    << "byte " << at - kData;
            }
        } else {
            ASSERT_TRUE(c.size == 4 ? Load<uint32_t>(M(), address, &value)
                                    : Load<uint64_t>(M(), address, &value));
            uint64_t expected = 0;
            for (uint32_t i = 0; i < c.size; ++i) {
                expected |= static_cast<uint64_t>(Plain(address + i)) << 8 * i;
            }
            EXPECT_EQ(value, expected);
        }
        ExpectCalls(kData, c.calls);
        Destroy();
    }
}

// An access across a page end is one call for both pages' granules.
TEST_P(CryptFixture, PageStraddlingAccessesTranslateEachGranuleOnItsPage) {
    StartWithGranules(16, 32);
    const uint32_t end = kData + PageSize();
    FillEncrypted(end - 8, 16);
    uint64_t value = 0;
    ASSERT_TRUE(Load<uint32_t>(M(), end - 2, &value));
    EXPECT_EQ(value, Plain(end - 2) | Plain(end - 1) << 8 | Plain(end) << 16 |
                         static_cast<uint32_t>(Plain(end + 1)) << 24);
    EXPECT_EQ(unit_.calls, (std::vector<Call>{{end - 4, 8, 2}})) << Text(unit_.calls);

    unit_.calls.clear();
    ASSERT_TRUE(Store<uint32_t>(M(), end - 2, 0xA1B2C3D4));
    EXPECT_EQ(unit_.calls, (std::vector<Call>{{end - 4, 4, 2}, {end, 4, 2}, {end - 4, 8, 3}}))
        << Text(unit_.calls);
    EXPECT_EQ(Decrypted(end - 4, 8), (std::vector<uint8_t>{Plain(end - 4), Plain(end - 3), 0xD4, 0xC3, 0xB2,
                                                           0xA1, Plain(end + 2), Plain(end + 3)}));
}

// Instruction fetches and breakpoint writes with the code granule, and the trace fetch.
struct CodeCase {
    const char* name;
    unsigned code_bits;
    enum { kFetch16, kFetch32, kTrace16, kBreak } access;
    int32_t offset;
    std::vector<Call> calls;
};

TEST_P(CryptFixture, CodeAccessesReachTheUnitGranuleByGranule) {
    const CodeCase cases[] = {
        {"word fetch over half-word granules: widened to one", 16, CodeCase::kFetch32, 0, {{0, 4, 0}}},
        {"parcel fetch at granule offset 2: the granule is decrypted",
         32,
         CodeCase::kFetch16,
         2,
         {{0, 4, 0}}},
        {"side-effect-free parcel fetch alike", 32, CodeCase::kTrace16, 2, {{0, 4, 0}}},
        {"breakpoint parcel at granule offset 2: read back, merged",
         32,
         CodeCase::kBreak,
         2,
         {{0, 4, 0}, {0, 4, 1}}},
        {"breakpoint parcel on a half-word granule: no read-back", 16, CodeCase::kBreak, 2, {{2, 2, 1}}},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithGranules(c.code_bits, 32);
        FillEncrypted(kCode, 16);
        const uint32_t address = kCode + c.offset;
        const uint32_t parcel = Plain(address) | Plain(address + 1) << 8;
        switch (c.access) {
        case CodeCase::kFetch16: {
            uint16_t value = 0;
            ASSERT_NE(M().On([&](auto& m) {
                return m.template HandleFetchPTCMiss<kFetchFirst, uint16_t>(address, &value);
            }),
                      kMemoryAccessFailed);
            EXPECT_EQ(value, parcel);
            break;
        }
        case CodeCase::kFetch32: {
            uint32_t value = 0;
            ASSERT_NE(M().On([&](auto& m) {
                return m.template HandleFetchPTCMiss<kFetchFirst, uint32_t>(address, &value);
            }),
                      kMemoryAccessFailed);
            EXPECT_EQ(value, parcel | static_cast<uint32_t>(Plain(address + 2) | Plain(address + 3) << 8)
                                          << 16);
            break;
        }
        case CodeCase::kTrace16: {
            uint16_t value = 0;
            EXPECT_EQ(M().On([&](auto& m) {
                return m.template HandleFetchTracePTCMiss<uint16_t>(address, address, &value);
            }),
                      0u);
            EXPECT_EQ(value, parcel);
            break;
        }
        case CodeCase::kBreak:
            EXPECT_TRUE(M().On([&](auto& m) { return m.InstBreakPointWrite16U(address, 0x78E0); }));
            EXPECT_EQ(Decrypted(kCode, 8),
                      (std::vector<uint8_t>{Plain(kCode), Plain(kCode + 1), 0xE0, 0x78, Plain(kCode + 4),
                                            Plain(kCode + 5), Plain(kCode + 6), Plain(kCode + 7)}));
            break;
        }
        ExpectCalls(kCode, c.calls);
        Destroy();
    }
}

// With code and data encrypted the core runs from ciphertext: a program stores over its own
// next instruction and runs the new one, and a replaced break instruction runs as its
// replacement.
TEST_P(CryptFixture, EncryptedCodeRunsAndStaysCoherentWithStoresAndBreakReplacement) {
    StartWithGranules(16, 32);
    const uint32_t mov_r1 = enc::Rs12(enc::op::kMov, 1, 0x12);
    const uint32_t mov_r2 = enc::Rs12(enc::op::kMov, 2, 0x34);
    Program({mov_r1, enc::Rs12(enc::op::kMov, 3, 0x56)});
    // The program as ciphertext.
    std::vector<uint8_t> code = Bytes(kCode, 8);
    for (uint32_t i = 0; i < 8; ++i) {
        code[i] ^= KeyAt(kKey, kCode + i);
    }
    Fill(kCode, code);
    SetPc(kCode);
    Step();
    EXPECT_EQ(S().R[1], 0x12u);
    // The decoded second instruction is replaced by a store of the core itself.
    SetPc(kCode + 4);
    Step();
    EXPECT_EQ(S().R[3], 0x56u);
    const uint32_t word = mov_r2 >> 16 | mov_r2 << 16; // parcel order in memory
    ASSERT_TRUE(Store<uint32_t>(M(), kCode + 4, word));
    SetPc(kCode + 4);
    Step();
    EXPECT_EQ(S().R[2], 0x34u);
    // The first instruction, decoded, is replaced as a break would be.
    core_->ReplaceBreakInst(kCode, mov_r2, false);
    S().R[2] = 0;
    SetPc(kCode);
    Step();
    EXPECT_EQ(S().R[2], 0x34u);
}

// The exchange writes the register encrypted and hands back the old word decrypted.
TEST_P(CryptFixture, ExchangeEncryptsTheRegisterAndDecryptsTheOldWord) {
    StartWithGranules(16, 32);
    FillEncrypted(kData, 8);
    uint32_t reg = 0x12345678;
    ASSERT_NE(M().On([&](auto& m) { return m.template AtomicExchange<kCacheModeNormal>(kData, &reg); }),
              kMemoryAccessFailed);
    EXPECT_EQ(reg, Plain(kData) | Plain(kData + 1) << 8 | Plain(kData + 2) << 16 |
                       static_cast<uint32_t>(Plain(kData + 3)) << 24);
    EXPECT_EQ(Decrypted(kData, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(unit_.calls, (std::vector<Call>{{kData, 4, 3}, {kData, 4, 2}})) << Text(unit_.calls);
}

// The instance with the cache model over data-cache lines: the lines hold ciphertext, so that
// loads, stores and the exchange see plaintext and memory receives ciphertext once the lines
// are written back.
class CryptWithCaches : public CryptFixture {};

INSTANTIATE_TEST_SUITE_P(CacheModel, CryptWithCaches, ::testing::Values(kMemoryWithCacheModel),
                         [](const auto& info) { return InstanceName(info.param); });

TEST_P(CryptWithCaches, DataCacheLinesHoldCiphertext) {
    StartWithGranules(16, 32, false, true);
    FillEncrypted(kData, 16);
    uint64_t value = 0;
    ASSERT_TRUE(Load<uint32_t>(M(), kData, &value));
    EXPECT_EQ(value, Plain(kData) | Plain(kData + 1) << 8 | Plain(kData + 2) << 16 |
                         static_cast<uint32_t>(Plain(kData + 3)) << 24);
    ASSERT_TRUE(Store<uint32_t>(M(), kData + 4, 0xA1B2C3D4));
    uint32_t reg = 0x11223344;
    ASSERT_NE(M().On([&](auto& m) { return m.template AtomicExchange<kCacheModeNormal>(kData + 8, &reg); }),
              kMemoryAccessFailed);
    EXPECT_EQ(reg, Plain(kData + 8) | Plain(kData + 9) << 8 | Plain(kData + 10) << 16 |
                       static_cast<uint32_t>(Plain(kData + 11)) << 24);
    ASSERT_TRUE(Load<uint32_t>(M(), kData + 4, &value));
    EXPECT_EQ(value, 0xA1B2C3D4u);
    // The memory behind the cache, decrypted.
    const auto behind = [&](uint32_t address, uint32_t n) {
        std::vector<uint8_t> bytes(n);
        EXPECT_TRUE(shared_->ReadBlock(address, n, bytes.data()));
        for (uint32_t i = 0; i < n; ++i) {
            bytes[i] ^= KeyAt(kKey, address + i);
        }
        return bytes;
    };
    // The lines are dirty: memory keeps the old ciphertext until they are written back.
    EXPECT_EQ(behind(kData + 4, 4),
              (std::vector<uint8_t>{Plain(kData + 4), Plain(kData + 5), Plain(kData + 6), Plain(kData + 7)}));
    core_->cache(1)->Flush(true);
    EXPECT_EQ(behind(kData + 4, 8), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(behind(kData, 4),
              (std::vector<uint8_t>{Plain(kData), Plain(kData + 1), Plain(kData + 2), Plain(kData + 3)}));
}

TEST_P(CryptFixture, BreakpointWriteRefusesAnOddAddressAndStoresInTheCoresByteOrder) {
    struct Case {
        const char* name;
        bool big_endian;
        uint32_t address;
        bool written;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"little-endian", false, kCode, true, {0xE0, 0x78}},
        {"big-endian", true, kCode, true, {0x78, 0xE0}},
        {"odd address", false, kCode + 1, false, {0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartWithGranules(16, 32, c.big_endian);
        M().On([](auto& m) { m.SetIsCryptEnabled(false, false); });
        Fill(kCode, {0, 0, 0, 0});
        {
            // The capture ends before the core, whose logger it holds, is destroyed.
            LogCapture log(log::kLevelError, core_->logger());
            EXPECT_EQ(M().On([&](auto& m) { return m.InstBreakPointWrite16U(c.address, 0x78E0); }),
                      c.written);
            const std::vector<uint8_t> at = Bytes(kCode, 4);
            EXPECT_EQ((std::vector<uint8_t>{at[0], at[1]}), c.bytes);
            EXPECT_EQ(at[2] | at[3], 0);
            const bool logged =
                log.Take().find("[BreakPointWrite] addr:0x00004001 misaligned") != std::string::npos;
            EXPECT_EQ(logged, !c.written);
            EXPECT_TRUE(unit_.calls.empty());
        }
        Destroy();
    }
}

} // namespace
} // namespace kestro::sys::cpu
