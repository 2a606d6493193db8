#ifndef KESTRO_SRC_SYS_CPU_AUX_AUXREGISTERSETUP_H
#define KESTRO_SRC_SYS_CPU_AUX_AUXREGISTERSETUP_H

#include <cstdint>
#include <initializer_list>

#include "arch/Components.h"
#include "sys/cpu/aux/AuxRegisterTable.h"

namespace kestro::sys::cpu::aux {

namespace setup {
// floor(log2(v)); 0 for 0 and 1.
inline uint32_t Log2(uint64_t v) {
    uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}
inline bool IsPowerOfTwo(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}
// The low n bits set; all 32 for n of 32 or more.
inline uint32_t LowBits(uint32_t n) {
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1;
}
// v << s, 0 when the shift leaves the word, so that odd option values cannot shift by a
// negative or oversized amount.
inline uint32_t ShiftLeft(uint32_t v, int32_t s) {
    return s < 0 || s >= 32 ? 0 : v << s;
}
} // namespace setup

// One run of the per-family set-up over freshly loaded catalogue tables. Each family set-up and
// option block returns false (after one error line) for a configuration its build registers
// cannot describe; the caller then leaves no register present.
class AuxRegisterSetup {
public:
    enum Family { kFinch, kPlover, kWren10, kWren11, kHeron10 };

    AuxRegisterSetup(const AuxRegisterSetupInputs& inputs, Family family, uint32_t* values, uint32_t* masks,
                     uint8_t* attributes, const State& state);

    bool InitAuxRegisters_finch();
    bool InitAuxRegisters_plover();
    bool InitAuxRegisters_wren10();
    bool InitAuxRegisters_wren11();
    bool InitAuxRegisters_heron10();

    const AuxRegisterSetupResult& result() const { return result_; }

private:
    // Option blocks, run by the family set-ups at fixed places.
    bool InitAuxRegistersMmu();
    void InitAuxRegistersXmac();
    bool InitAuxRegistersXy();
    void InitAuxRegistersPct();
    void InitAuxRegistersConnect();
    bool InitAuxRegistersDMA();
    void InitAuxRegistersBitstream();
    void InitAuxRegistersNVM();
    void InitAuxRegistersDsp();
    void InitAuxRegistersErrorProt();
    bool InitAuxRegistersVdsp();

    // One step of a family set-up: a row that always applies, or one that may refuse the
    // configuration and so stop the set-up.
    struct Step {
        constexpr Step(void (AuxRegisterSetup::*step)()) : apply(step) {}
        constexpr Step(bool (AuxRegisterSetup::*step)()) : check(step) {}
        void (AuxRegisterSetup::*apply)() = nullptr;
        bool (AuxRegisterSetup::*check)() = nullptr;
    };
    // Loads the family register set and the common rows, then runs `steps` in order.
    bool RunFamily(const uint16_t* registers, std::initializer_list<Step> steps);

    // Rows shared by several families, in the order the set-ups apply them.
    bool BeginFamily(const uint16_t* registers);
    bool CheckConfiguration();
    void NarrowAddressMasks();
    void SetFamilyValues();
    void SetIdentityAndBuildVersions();
    void SetVectorBaseBuild();
    void SetRegisterFileBuild();
    void SetIsaConfig();
    void SetStatus32Masks();
    void SetupDebugRegisters();
    void SetupFaultAddress();
    void SetupLockAddress();
    void SetupLoopAndJumpTables();
    void SetupStackChecking();
    void SetupInterruptsZv21();
    void SetupTimers();
    void SetupMultiplyBuild();
    void SetupSwapNormBarrel();
    void SetupUncachedAndPeripheral();
    void SetupInstructionCache();
    void SetupDataCache();
    void SetupInstructionFetchQueue();
    void SetupCcmsFirstGeneration();
    void SetupCcmsWren10();
    void SetupCcmsZv21();
    void SetupActionpoints();
    void SetupJotter();
    void SetupFeatureBuilds();
    void SetupFloatingPointExtensions();
    void SetupFpuWren11();
    void SetupFpuHeron10();
    void SetupPermissionRegisters();
    bool SetupMpu();
    bool SetupMemoryUnit();
    bool SetupBranchPredictor();
    void SetupHeronSystem();

    bool Is(Family f) const { return family_ == f; }
    bool IsFirstGeneration() const { return family_ == kFinch || family_ == kPlover; }
    bool IsZv2() const { return !IsFirstGeneration(); }
    bool IsZv21() const { return family_ == kWren11 || family_ == kHeron10; }

    void Present(uint32_t number) { attributes_[number] |= kAuxPresent; }
    void PresentRange(uint32_t first, uint32_t last);
    void PresentList(const uint16_t* list);
    // Makes a register present with exactly these attributes (the present bit included), mask
    // and value.
    void Define(uint32_t number, uint8_t attributes, uint32_t mask, uint32_t value);

    const arch::CacheArch* Cache(arch::CacheArch::CacheKind kind) const;
    const arch::SpadArch* Ccm(arch::SpadArch::Kind kind) const;
    const arch::MmuArch* MemoryUnit() const;
    bool HasMmu() const;
    bool HasMpu() const;
    uint32_t RegionBase(uint32_t address) const;
    uint32_t ProtectionViolationVector() const;

    const AuxRegisterSetupInputs& in_;
    const arch::conf::IsaOptions& isa_;
    const Family family_;
    uint32_t* const values_;
    uint32_t* const masks_;
    uint8_t* const attributes_;
    const uint32_t pc_mask_;
    const uint32_t addr_mask_;
    AuxRegisterSetupResult result_;
};

} // namespace kestro::sys::cpu::aux

#endif
