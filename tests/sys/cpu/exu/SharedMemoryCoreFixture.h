/*
 * Builds a core on shared memory and runs single instructions at a fixed address, with helpers to
 * fill and read data. Start() has to come first, because it creates the core and attaches a memory
 * of matching page size before the reset. Exec() then overwrites the same four code bytes on each
 * call, while registers and data carry over.
 */
#ifndef KESTRO_TESTS_SYS_CPU_EXU_SHAREDMEMORYCOREFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_EXU_SHAREDMEMORYCOREFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../CoreFixture.h"
#include "arch/Components.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/mem/Memory.h"

namespace kestro::sys::cpu::testing {

// A running core (Wren unless a family is given) whose code and data both live in shared memory.
class SharedMemoryCoreFixture : public CoreFixture {
public:
    static constexpr uint32_t kCode = 0x4000;
    static constexpr uint32_t kAuxEret = 0x400;
    static constexpr uint32_t kAuxEcr = 0x403;
    static constexpr uint32_t kAuxEfa = 0x404;

    // Picks the default by position, so reordering kFamilies changes the core these tests run on.
    void Start(const Tweak& tweak = nullptr) { Start(kFamilies[2], tweak); }
    void Start(const Family& family, const Tweak& tweak) {
        Build(family, tweak);
        // shared_ keeps ownership; the core is handed a plain pointer.
        shared_ = std::make_unique<mem::Memory>(core_->core_arch()->page.page_size_log2);
        ASSERT_TRUE(core_->AttachSharedMemory(shared_.get()));
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
        S().L = 1;
    }
    uint32_t PageSize() const { return 1u << core_->core_arch()->page.page_size_log2; }
    // Runs one instruction word at kCode: a 16-bit instruction sits in bits 31..16.
    // Parcels are stored in the core's byte order.
    void Exec(uint32_t word) {
        // The high parcel comes first in both byte orders: 0x12345678 becomes 34 12 78 56, or 12
        // 34 56 78 on a big-endian core.
        const uint16_t parcels[2] = {static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word)};
        uint8_t bytes[4];
        for (int k = 0; k < 2; ++k) {
            const bool big = core_->sim_options().big_endian;
            bytes[2 * k] = static_cast<uint8_t>(big ? parcels[k] >> 8 : parcels[k]);
            bytes[2 * k + 1] = static_cast<uint8_t>(big ? parcels[k] : parcels[k] >> 8);
        }
        ASSERT_TRUE(core_->WriteBlock(kCode, 4, bytes));
        S().pc = kCode;
        S().R[63] = kCode;
        core_->current_engine()->Execute();
    }
    void Fill(uint32_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(core_->WriteBlock(address, static_cast<uint32_t>(bytes.size()), bytes.data()));
    }
    std::vector<uint8_t> Bytes(uint32_t address, uint32_t n) {
        std::vector<uint8_t> out(n);
        // EXPECT is needed here, since a fatal ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(core_->ReadBlock(address, n, out.data()));
        return out;
    }
    uint32_t Word(uint32_t address) {
        const std::vector<uint8_t> b = Bytes(address, 4);
        // Combines the bytes low one first, whatever the core's byte order. The top byte is cast
        // before the shift because it would otherwise promote to int, where 0x80 << 24 doesn't
        // fit.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    State& S() { return core_->state(); }
    uint32_t Ecr(exc::ExceptionVectorEnum vector, exc::ExceptionCauseEnum cause) {
        return core_->exception().GetEcrEncoding(vector, cause, exc::ExceptionParamEnum::Zero);
    }

    std::unique_ptr<mem::Memory> shared_;
};

} // namespace kestro::sys::cpu::testing

#endif
