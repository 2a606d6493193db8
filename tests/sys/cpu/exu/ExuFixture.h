/*
 * Runs short programs on a core by placing instruction words in a sparse byte map and calling the
 * current engine once per step. Start() has to come first: it builds the core, attaches the map as
 * fetch memory, resets and moves the PC to kBase. Program() then fills the map and Step() executes
 * from it. The map belongs to the fixture and Start() doesn't clear it, so words placed earlier
 * stay until they are overwritten.
 */
#ifndef KESTRO_TESTS_SYS_CPU_EXU_EXUFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_EXU_EXUFIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "../CoreFixture.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"

namespace kestro::sys::cpu::testing {

// A small little-endian program memory behind the core's fetch path.
class ProgramMemory : public FetchMemoryInterface {
public:
    // An instruction word: the parcel of bits 31..16 first.
    void Put32(uint32_t address, uint32_t word) {
        // Each parcel is little-endian but the high one comes first: Put32(0x4000, 0x12345678)
        // leaves the bytes 34 12 78 56.
        Put16(address, static_cast<uint16_t>(word >> 16));
        Put16(address + 2, static_cast<uint16_t>(word));
    }
    void Put16(uint32_t address, uint16_t parcel) {
        bytes[address] = static_cast<uint8_t>(parcel);
        bytes[address + 1] = static_cast<uint8_t>(parcel >> 8);
    }
    MemoryAccessOutcome HandleFetchPTCMiss(FetchProperty, FetchWord* word) override {
        Read(word->address, 4, word->dest);
        return kMemoryAccessDoneCacheable;
    }
    MemoryAccessOutcome HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) override {
        Read(address, 2, reinterpret_cast<uint8_t*>(parcel));
        return kMemoryAccessDoneCacheable;
    }
    uint32_t HandleFetchTracePTCMiss(uint32_t, uint64_t, uint16_t*) const override { return 1; }
    const uint8_t* FetchFromCacheModel(uint8_t*, uint32_t) override { return nullptr; }
    bool IsBigEndian() const override { return false; }

    std::map<uint32_t, uint8_t> bytes;

private:
    // Addresses that were never placed read as zero, so a fetch beyond the program gets zeros
    // instead of failing.
    void Read(uint32_t address, uint32_t n, uint8_t* out) {
        for (uint32_t i = 0; i < n; ++i) {
            auto it = bytes.find(address + i);
            out[i] = it != bytes.end() ? it->second : 0;
        }
    }
};

// A running core of one family with the program memory attached, its PC at kBase.
class ExuFixture : public CoreFixture {
public:
    static constexpr uint32_t kBase = 0x4000;

    void Start(const Family& family, const Tweak& tweak = nullptr) {
        Build(family, tweak);
        core_->AttachFetchMemory(&memory_, &memory_, 1);
        ASSERT_TRUE(core_->Reset());
        core_->RestartFromHalted();
        State& s = core_->state();
        // The PC is held both in pc and in R63; they are set together, after the reset, so that
        // they agree.
        s.pc = kBase;
        s.R[63] = kBase;
        s.L = 1;
    }
    // Places the words from kBase on, each at the previous one's end (32-bit words).
    void Program(std::initializer_list<uint32_t> words, uint32_t at = kBase) {
        for (uint32_t w : words) {
            memory_.Put32(at, w);
            at += 4;
        }
    }
    void Step(int n = 1) {
        // Execute()'s result is dropped, so a halt in the middle doesn't end the loop.
        for (int i = 0; i < n; ++i) {
            core_->current_engine()->Execute();
        }
    }
    State& S() { return core_->state(); }
    uint32_t Ecr(exc::ExceptionCauseEnum cause) {
        return core_->exception().GetEcrEncoding(exc::ExceptionVectorEnum::InstructionError, cause,
                                                 exc::ExceptionParamEnum::Zero);
    }
    static constexpr uint32_t kAuxEret = 0x400;
    static constexpr uint32_t kAuxEcr = 0x403;
    static constexpr uint32_t kAuxBta = 0x412;

    ProgramMemory memory_;
};

} // namespace kestro::sys::cpu::testing

#endif
