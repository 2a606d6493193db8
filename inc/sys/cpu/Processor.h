#ifndef KESTRO_SYS_CPU_PROCESSOR_H
#define KESTRO_SYS_CPU_PROCESSOR_H

#include <cstdint>
#include <memory>

#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::arch {
class CoreArch;
}
namespace kestro::arch::conf {
class CpuOptions;
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf
namespace kestro::isa::zorn {
class DcodeCache;
}

namespace kestro::sys::cpu {

class BranchPredictorInterface;
class ExtensionManager;
class LoopRegistryInterface;
class MemoryAccessInterface;
class TranslationPurgeInterface;
namespace aux {
class AuxRegisterInterface;
class AuxRegisterTable;
class Status32;
} // namespace aux
namespace cache {
class CacheInterface;
}
namespace exc {
class ActionpointsInterface;
class ExceptionHandlerInterface;
} // namespace exc
namespace irq {
class InterruptInterface;
}
namespace map {
class MemoryMapInterface;
}
namespace mmu {
class MemoryUnitInterface;
}
namespace pct {
class PerformanceCountersHW;
}
namespace timer {
class TimerInterface;
}

// Flags of the access kind passed with every auxiliary-register access.
enum AuxAccessKind : uint8_t {
    // An instruction of the target program: presence and privilege are enforced with
    // exceptions and the LR and SR actionpoints are matched.
    kAuxAccessProgram = 0x1,
    // The caller matches the LR-data and SR actionpoints itself.
    kAuxAccessCallerMatchesActionpoints = 0x2,
    // A core-internal access: no presence or privilege check.
    kAuxAccessInternal = 0x4,
};

// The two exchanges of AuxRegSwap.
enum InstOperationKind : uint8_t {
    kInstOperation = 0,     // the AEX instruction
    kInternalOperation = 1, // exception and interrupt entry and exit
};

// One simulated core.
class Processor {
public:
    static constexpr uint32_t kAuxRegisterCount = 0x936;

    // The units the core's auxiliary registers reach. A null pointer means that the core has no
    // such unit; the registers it would serve then keep their plain slot.
    struct Units {
        exc::ExceptionHandlerInterface* exception_handler = nullptr;
        irq::InterruptInterface* interrupts = nullptr;
        timer::TimerInterface* timer = nullptr;
        exc::ActionpointsInterface* actionpoints = nullptr;
        mmu::MemoryUnitInterface* memory_unit = nullptr;
        map::MemoryMapInterface* memory_map = nullptr;
        MemoryAccessInterface* memory = nullptr;
        // Functional caches and the cache timing models of the instruction (0) and data (1) sides.
        cache::CacheInterface* caches[2] = {nullptr, nullptr};
        cache::CacheInterface* cache_models[2] = {nullptr, nullptr};
        BranchPredictorInterface* branch_predictor = nullptr;
        LoopRegistryInterface* loops = nullptr;
        TranslationPurgeInterface* translations = nullptr;
        isa::zorn::DcodeCache* dcode_cache = nullptr;
        ExtensionManager* extensions = nullptr;
        pct::PerformanceCountersHW* hw_counters = nullptr;
        aux::AuxRegisterInterface* xy_memory = nullptr;
        aux::AuxRegisterInterface* bitstream = nullptr;
        aux::AuxRegisterInterface* dma = nullptr;
        aux::AuxRegisterInterface* zornlink = nullptr;
        aux::AuxRegisterInterface* nvm = nullptr;
        aux::AuxRegisterInterface* fpu = nullptr;
        aux::AuxRegisterInterface* vector_fpu = nullptr;
        aux::AuxRegisterInterface* jotter = nullptr;
        aux::AuxRegisterInterface* real_time_counter = nullptr;
    };

    // The core's options records and architecture component must outlive it; `core_arch` may be
    // null for a core without closely coupled memories or branch predictor.
    Processor(const arch::conf::SimOptions& sim_options, const arch::conf::IsaOptions& isa_options,
              const arch::conf::CpuOptions& cpu_options, const Units& units,
              arch::CoreArch* core_arch = nullptr);
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Register file, banks and auxiliary registers back to their reset values.
    void ResetRegisters();

    bool AuxRegRead(uint32_t aux, uint32_t* out, uint8_t kind);
    bool AuxRegWrite(uint32_t aux, uint32_t value, uint8_t kind);
    template <InstOperationKind kKind> bool AuxRegSwap(uint32_t aux, uint32_t core_reg, bool check);
    bool IsAuxRegAddrValid(uint32_t aux, bool read, bool write) const;

    // Makes `bank` the live register bank (the bank field of STATUS32). A bank beyond the
    // configured ones is refused: a program access raises the illegal-instruction exception,
    // any other access is logged; both answer false.
    bool SelectRegisterBank(uint32_t bank, uint8_t kind);

    // The uncached 32-bit load behind the XY window; false when it failed (and entered its
    // exception).
    bool Read(uint32_t address, uint32_t* out);

    // Enters the exception that the exception record describes, then clears the record.
    void EnterException();
    void Halt(bool self_halt);

    State& state() { return state_; }
    const State& state() const { return state_; }
    exc::Exception& exception() { return exception_; }
    Registers& registers() { return *registers_; }
    RegisterBanks& register_banks() { return *register_banks_; }
    aux::Status32& status32() { return *status32_; }
    aux::AuxRegisterTable& aux_registers() { return *aux_registers_; }
    const arch::conf::SimOptions& sim_options() const { return sim_options_; }
    const arch::conf::IsaOptions& isa_options() const { return isa_options_; }
    const arch::conf::CpuOptions& cpu_options() const { return cpu_options_; }
    Units& units() { return units_; }

private:
    bool IsFinchOrSiskin() const;
    bool IsZornv2() const;
    bool InUserMode() const { return state_.U != 0; }
    void RaiseIllegalInstruction();
    void RaisePrivilegeViolation();
    void InvalidateDecodedCode();
    uint32_t ReadSource(uint32_t aux, bool program);
    bool ReadFromUnit(uint32_t aux, uint32_t* value, bool* failed);
    // Carries out the write of a present register; false when the whole write fails.
    // `finished` is set when the write returns at once (no actionpoints, no trace line).
    bool WriteRegister(uint32_t aux, uint32_t value, uint32_t unmasked, uint8_t kind, bool* finished);
    void CacheProbe(int side, uint32_t address, bool by_address, bool program);
    void CacheTagOrDataWrite(int side, bool data, uint32_t value);
    void CacheStatusBit(int side, bool success);
    void WriteLoopEnd(uint32_t value);
    void MoveCcm(uint32_t aux, uint32_t value);

    const arch::conf::SimOptions& sim_options_;
    const arch::conf::IsaOptions& isa_options_;
    const arch::conf::CpuOptions& cpu_options_;
    arch::CoreArch* core_arch_;
    Units units_;
    exc::Exception exception_;
    State state_;
    std::unique_ptr<Registers> registers_;
    std::unique_ptr<RegisterBanks> register_banks_;
    std::unique_ptr<aux::Status32> status32_;
    std::unique_ptr<aux::AuxRegisterInterface> vec_ctrl_;
    std::unique_ptr<aux::AuxRegisterTable> aux_registers_;
};

} // namespace kestro::sys::cpu

#endif
