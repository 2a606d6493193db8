#ifndef KESTRO_SYS_CPU_FETCHUNIT_H
#define KESTRO_SYS_CPU_FETCHUNIT_H

#include <cstdint>

#include "isa/zorn/Dcode.h"
#include "sys/cpu/FetchMemoryInterface.h"

namespace kestro::arch::conf {
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf

namespace kestro::sys::cpu {

class PageCache;
class Processor;
namespace exc {
class InstructionActionpointsInterface;
}

// Turns a program counter into a filled `Dcode`: fetches the instruction bits through the fetch
// table of the page translation cache or the fetch miss path, has the decoder fill the record,
// fetches the long immediate, checks auxiliary-register instructions, looks at the delay-slot
// instruction to learn the branch's full length and matches instruction actionpoints. Every
// failure is left as a pending exception in the core's exception record, with the fault address
// set, for the interpreter to enter. No state survives a call.
class FetchUnit {
public:
    // A delay-slot instruction is looked at through a full fetch and decode, and so is its own
    // delay slot. A run of delayed branches would nest one look-ahead per branch; past this
    // depth the look-ahead is refused and the instruction that would need it is an illegal
    // instruction, so no program can exhaust the host stack.
    static constexpr uint32_t kMaxDelaySlotDepth = 4;
    // The status of the constant fetch when there is no memory to read or a branch-and-link's
    // delay-slot instruction cannot execute.
    static constexpr uint32_t kStatusFailed = 1;

    // The core's pipeline model, as the fetch unit sees it.
    class PipelineModelInterface {
    public:
        virtual ~PipelineModelInterface() = default;
        // Fills the timing fields of a freshly decoded record; `pc` has bits 1..0 cleared.
        virtual void PrecomputeModel(isa::zorn::Dcode* dcode, uint32_t pc) = 0;
    };

    // The extension permissions of an auxiliary register.
    class AuxPermissionsInterface {
    public:
        virtual ~AuxPermissionsInterface() = default;
        virtual uint32_t AuxRegRequiresXpuPerms(uint32_t aux) const = 0;
        virtual bool AuxRegRequiresKernelPerms(uint32_t aux) const = 0;
    };

    // The units the fetch path reaches besides the processor. Null pointers mean none, except
    // `page_cache`, which every core has.
    struct Ports {
        PageCache* page_cache = nullptr;
        // Memory instance 0 has the functional cache model, instance 1 has not.
        FetchMemoryInterface* memory[2] = {nullptr, nullptr};
        // The memory front's selector: 1 selects instance 1, any other value instance 0.
        const uint32_t* memory_selector = nullptr;
        // The fault-address word of the interpreter's instruction context; when null the unit
        // writes a word of its own, which `fault_address()` reads.
        uint32_t* fault_address = nullptr;
        exc::InstructionActionpointsInterface* actionpoints = nullptr;
        PipelineModelInterface* pipeline = nullptr;
        AuxPermissionsInterface* aux_permissions = nullptr;
        isa::zorn::Dcode::XyOperandDecoderInterface* xy = nullptr;
    };

    FetchUnit(Processor* processor, const Ports& ports);
    FetchUnit(const FetchUnit&) = delete;
    FetchUnit& operator=(const FetchUnit&) = delete;

    // Fetches, decodes and completes the instruction at `pc`. kMemoryAccessFailed means an
    // exception is pending.
    MemoryAccessOutcome FetchAndDecode(uint32_t pc, isa::zorn::Dcode* dcode);
    // Fetches and decodes at a known translation without side effects: no exception is recorded,
    // no actionpoint matched, no cache line refilled. 0 on success (a record that decodes to the
    // exception record is a success describing the error), else the non-zero status of the
    // failing read.
    uint32_t FetchAndDecode(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode) const;
    // The bytes of code at a known translation, read as FetchAndDecode reads them: `bytes` even.
    uint32_t ReadCode(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const {
        return ReadConst(vaddr, paddr, bytes, out);
    }
    // Decodes `word` at `pc`, with its long immediate, as the fetch path does, for the extension
    // permission check: the permissions the decode gathered land in `scratch`.
    void DecodeForPermissions(uint32_t pc, uint32_t word, bool has_limm, uint32_t limm,
                              isa::zorn::Dcode* dcode, isa::zorn::Dcode::PermissionScratch* scratch) const;

    // The completion steps after the instruction word is decoded.
    MemoryAccessOutcome HandleScalar(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome) {
        return HandleScalarAt(pc, dcode, outcome, 0);
    }
    MemoryAccessOutcome HandleVector(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome);
    MemoryAccessOutcome HandleDelaySlot(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome) {
        return HandleDelaySlotAt(pc, dcode, outcome, 0);
    }
    MemoryAccessOutcome HandleAuxInst(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome);
    // The instruction actionpoint check; true when an actionpoint matched.
    bool HandleActionPoint(uint32_t pc, isa::zorn::Dcode* dcode, bool failed);
    // Fixes the pending exception and the fault address after a failed fetch of `word`; `bytes`
    // (4 or 2) is the number of instruction bytes that were decoded.
    void HandleFailedSpeculativeFetch(uint32_t pc, uint32_t bytes, isa::zorn::Dcode* dcode,
                                      const FetchWord& word);

    uint32_t fault_address() const { return *fault_address_; }

    // Takes the breakpoint of the instruction actionpoints `hits` that matched `value` at `pc`
    // and shows them in DEBUG bits 10..3; the interpreter does so for an `ap_break` record.
    // Nothing without instruction actionpoints.
    void TakeBreakpoint(uint32_t pc, uint32_t value, uint32_t hits);

private:
    MemoryAccessOutcome FetchAndDecodeAt(uint32_t pc, isa::zorn::Dcode* dcode, uint32_t depth);
    MemoryAccessOutcome HandleScalarAt(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome,
                                       uint32_t depth);
    MemoryAccessOutcome HandleDelaySlotAt(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome,
                                          uint32_t depth);
    uint32_t FetchAndDecodeAt(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode, uint32_t depth) const;

    FetchMemoryInterface* SelectedMemory() const;
    bool IsBigEndian() const;
    // The 32-bit fetch of both instance kinds: fetch-table probe, else the miss path.
    MemoryAccessOutcome FetchWord32(FetchProperty property, FetchWord* word);
    // A follow-up parcel through the instance without the functional cache model.
    MemoryAccessOutcome FetchParcel(uint32_t address, uint16_t* value);
    // The side-effect-free read of `bytes` (2 or 4) at a known translation; 0 or the status.
    uint32_t ReadConst(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const;
    MemoryAccessOutcome FetchLongImmediate(uint32_t pc, isa::zorn::Dcode* dcode, MemoryAccessOutcome outcome);
    uint32_t FetchLongImmediateConst(uint32_t vaddr, uint64_t paddr, isa::zorn::Dcode* dcode) const;
    void StoreLongImmediate(isa::zorn::Dcode* dcode, uint64_t value, uint8_t size) const;

    void Decode(uint32_t pc, uint32_t avail, isa::zorn::Dcode* dcode) const;
    // An auxiliary access needs the extension permissions of its register (a register number
    // held in a core register is taken as it is now).
    void ApplyAuxPermissions(isa::zorn::Dcode* dcode) const;
    void Precompute(isa::zorn::Dcode* dcode, uint32_t pc) const;
    // Makes `dcode` the illegal-instruction exception record.
    void MakeIllegalInstruction(uint32_t pc, isa::zorn::Dcode* dcode) const;
    // Records the fault of a fetch that did not reach any memory.
    void RaiseNoMemory(FetchWord* word);
    void RaiseIllegalInstruction(uint32_t pc);

    Processor* processor_;
    const arch::conf::SimOptions& sim_options_;
    const arch::conf::IsaOptions& isa_options_;
    Ports ports_;
    uint32_t own_fault_address_ = 0;
    uint32_t* fault_address_;
};

} // namespace kestro::sys::cpu

#endif
