/*
 * Fetches an instruction from simulated memory, decodes it into a Dcode, and adds its long
 * immediate and the size of its delay slot. There are two paths. The non-const one serves
 * execution: it may leave an exception pending in the processor, set the fault address and apply
 * actionpoints. The const one takes a virtual and a physical address, reports trouble as a status
 * and does no actionpoint matching. Both decode first, then read the long immediate, then look at
 * the delay slot, because each step needs flags or sizes set by the one before. Each path fetches
 * a delay slot by calling itself with a depth one higher.
 */
#include "sys/cpu/FetchUnit.h"

#include <cstring>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/ScalarDecodeTasks.h"
#include "log/Logger.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/InstructionActionpointsInterface.h"
#include "sys/cpu/ext/ExtensionManager.h"

namespace kestro::sys::cpu {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using isa::zorn::Dcode;
using isa::zorn::OpCode;

// Bits 10..3 of DEBUG hold the triggered actionpoints.
constexpr uint32_t kDebugActionpointShift = 3;
// With a shift of 3 the mask is 0x7F8, so a status field of 0x05 is stored as 0x28 and field bits
// above the eighth are dropped.
constexpr uint32_t kDebugActionpointMask = 0xFFu << kDebugActionpointShift;
// DEBUG.UB: actionpoints may break in user mode.
constexpr uint32_t kDebugUserBreak = 1u << 28;

// The instruction word holds the parcel at the lower address in bits 31..16 whatever the
// target's byte order; each parcel is stored in the target's order.
uint16_t ParcelOf(const uint8_t* bytes, bool big_endian) {
    // For the bytes 12 34 (hex) this gives 0x1234 on a big-endian target and 0x3412 on a
    // little-endian one.
    return big_endian ? static_cast<uint16_t>(bytes[0] << 8 | bytes[1])
                      : static_cast<uint16_t>(bytes[1] << 8 | bytes[0]);
}
// Byte order applies inside each parcel, not across the word: on a little-endian target the bytes
// 34 12 78 56 give 0x12345678. A plain 32-bit little-endian load would swap the two parcels. Long
// immediates are built by the same rule.
uint32_t InstructionWordOf(const uint8_t* bytes, bool big_endian) {
    return static_cast<uint32_t>(ParcelOf(bytes, big_endian)) << 16 | ParcelOf(bytes + 2, big_endian);
}

// A conditional exception may turn out not to be taken, so such an instruction still goes through
// the long immediate, actionpoint and delay slot steps like any other.
bool IsUnconditionalException(const Dcode& d) {
    return d.IsException() && (d.flags & Dcode::kFlagConditionalException) == 0;
}

bool NeedsLongImmediate(const Dcode& d) {
    return (d.imm_flags & (Dcode::kImmLimm | Dcode::kImmPluginLimm)) != 0;
}

// The address of the part of `word` that failed.
uint32_t FailingAddress(const FetchWord& word) {
    return word.failing_part == 2 ? word.address + 2 : word.address;
}

// Snapshot of the pending exception and the fault address, taken before a delay slot is fetched
// ahead of time and put back afterwards.
struct PendingNumbers {
    uint32_t vector;
    uint32_t cause;
    uint32_t param;
    uint32_t fault_address;
};

} // namespace

// When the ports supply no fault address location, the unit's own field stands in, so the code
// below can write through the pointer without a null check.
FetchUnit::FetchUnit(Processor* processor, const Ports& ports)
    : processor_(processor), sim_options_(processor->sim_options()), isa_options_(processor->isa_options()),
      ports_(ports),
      fault_address_(ports.fault_address != nullptr ? ports.fault_address : &own_fault_address_) {}

// Index 1 is used only when a selector exists and holds 1; a missing selector or another value
// picks index 0. The result may be null, which callers have to handle.
FetchMemoryInterface* FetchUnit::SelectedMemory() const {
    const bool plain = ports_.memory_selector != nullptr && *ports_.memory_selector == 1;
    return ports_.memory[plain ? 1 : 0];
}

bool FetchUnit::IsBigEndian() const {
    // Both instances serve the same target; either one knows its byte order.
    const FetchMemoryInterface* memory = SelectedMemory();
    // The selected slot may be empty while the other is filled, so the byte order is taken from
    // whichever exists. With neither, the target counts as little-endian.
    if (memory == nullptr) {
        memory = ports_.memory[0] != nullptr ? ports_.memory[0] : ports_.memory[1];
    }
    return memory != nullptr && memory->IsBigEndian();
}

// The caller must have set dcode->inst. `avail` says how many bytes from pc were really fetched:
// 4, or 2 when the second parcel is missing. The two 32-bit register masks are joined into one
// 64-bit set, so bit 0 of read[1] becomes bit 32.
void FetchUnit::Decode(uint32_t pc, uint32_t avail, Dcode* dcode) const {
    const uint32_t* read = processor_->registers().read_mask();
    const uint32_t* write = processor_->registers().write_mask();
    const Dcode::RegisterSets regs{read[0] | static_cast<uint64_t>(read[1]) << 32,
                                   write[0] | static_cast<uint64_t>(write[1]) << 32};
    Dcode::Context context(dcode, pc, avail, processor_->state(), isa_options_, regs, processor_->exception(),
                           processor_->units().extensions, ports_.xy);
    dcode->Decode(context);
}

// Decodes a word the caller already holds, without touching memory. The caller also passes the
// long immediate, and the final decode context is handed back through `scratch`.
void FetchUnit::DecodeForPermissions(uint32_t pc, uint32_t word, bool has_limm, uint32_t limm, Dcode* dcode,
                                     Dcode::PermissionScratch* scratch) const {
    const uint32_t* read = processor_->registers().read_mask();
    const uint32_t* write = processor_->registers().write_mask();
    const Dcode::RegisterSets regs{read[0] | static_cast<uint64_t>(read[1]) << 32,
                                   write[0] | static_cast<uint64_t>(write[1]) << 32};
    dcode->inst = word;
    Dcode::Context context(dcode, pc, 4, processor_->state(), isa_options_, regs, processor_->exception(),
                           processor_->units().extensions, ports_.xy);
    dcode->Decode(context);
    if (has_limm) {
        StoreLongImmediate(dcode, limm, 4);
    }
    *scratch = context;
}

// Does work only in cycle simulation with a pipeline attached. The model gets the address of the
// aligned word, so a pc of 0x1002 is passed as 0x1000.
void FetchUnit::Precompute(Dcode* dcode, uint32_t pc) const {
    if (sim_options_.cycle && ports_.pipeline != nullptr) {
        ports_.pipeline->PrecomputeModel(dcode, pc & ~3u);
    }
}

// Rewrites the Dcode only and raises nothing; the execution path calls RaiseIllegalInstruction as
// well. Clearing the conditional flag keeps IsUnconditionalException from treating the result as
// an exception that might not happen.
void FetchUnit::MakeIllegalInstruction(uint32_t pc, Dcode* dcode) const {
    const Dcode::RegisterSets none{0, 0};
    Dcode::Context context(dcode, pc, 4, processor_->state(), isa_options_, none, processor_->exception());
    Dcode::ScalarDecodeTasks::inst_error(context);
    dcode->flags &= ~Dcode::kFlagConditionalException;
}

// Marks the first part as the failed one, so FailingAddress yields the start of the word and
// FetchAndDecodeAt does not try to save a 16-bit instruction from it.
void FetchUnit::RaiseNoMemory(FetchWord* word) {
    processor_->exception()
        .Vector(ExceptionVectorEnum::MemoryError)
        ->Cause(ExceptionCauseEnum::BusErrorFromInstMemory)
        ->Param(ExceptionParamEnum::Zero);
    word->flags |= FetchWord::kPart1Failed;
    word->failing_part = 1;
}

void FetchUnit::RaiseIllegalInstruction(uint32_t pc) {
    processor_->exception()
        .Vector(ExceptionVectorEnum::InstructionError)
        ->Cause(ExceptionCauseEnum::IllegalInstruction)
        ->Param(ExceptionParamEnum::Zero);
    *fault_address_ = pc;
}

// Tries the page cache first and falls back to the memory interface, which handles the miss. On
// success the four bytes are at word->dest in target memory order; on failure the word's flags and
// failing_part tell the caller which half was at fault.
MemoryAccessOutcome FetchUnit::FetchWord32(FetchProperty property, FetchWord* word) {
    const PageCache& ptc = *ports_.page_cache;
    const uint32_t vaddr = word->address;
    const bool plain = ports_.memory_selector != nullptr && *ports_.memory_selector == 1;
    if (plain) {
        // In plain mode a hit gives a host pointer to the bytes. In the other mode the entry holds
        // a cache model descriptor, which must go through FetchFromCacheModel and cannot be read
        // as instruction bytes.
        if (const uint8_t* host = ptc.LookupUnaligned<kPageCacheFetch, uint32_t>(vaddr)) {
            memcpy(word->dest, host, 4);
            return kMemoryAccessDoneCacheable;
        }
    } else if (uint8_t* descriptor =
                   ptc.Lookup<kPageCacheFetch, uint32_t>(vaddr, PageCache::kKindCacheModel)) {
        if (ports_.memory[0] != nullptr) {
            // The model may return no line; control then drops to the miss handler below, just as
            // for a page cache miss.
            if (const uint8_t* line = ports_.memory[0]->FetchFromCacheModel(descriptor, vaddr)) {
                memcpy(word->dest, line, 4);
                return kMemoryAccessDoneCacheable;
            }
        }
    }
    FetchMemoryInterface* memory = ports_.memory[plain ? 1 : 0];
    if (memory == nullptr) {
        RaiseNoMemory(word);
        return kMemoryAccessFailed;
    }
    return memory->HandleFetchPTCMiss(property, word);
}

MemoryAccessOutcome FetchUnit::FetchParcel(uint32_t address, uint16_t* value) {
    FetchMemoryInterface* memory = ports_.memory[1];
    uint8_t bytes[2] = {};
    if (const uint8_t* host = ports_.page_cache->LookupAligned<kPageCacheFetch, uint16_t>(address)) {
        memcpy(bytes, host, 2);
    } else if (memory == nullptr) {
        // This word exists only to satisfy RaiseNoMemory. Its failure marks are discarded, and the
        // caller sets the fault address itself.
        FetchWord word{address, bytes};
        RaiseNoMemory(&word);
        return kMemoryAccessFailed;
    } else {
        uint16_t raw = 0;
        if (memory->HandleFetchPTCMiss(address, &raw) == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
        // The raw value is copied back to bytes in memory order, so that ParcelOf applies the
        // target's byte order the same way for a hit and for a miss.
        memcpy(bytes, &raw, 2);
    }
    *value = ParcelOf(bytes, IsBigEndian());
    return kMemoryAccessDoneCacheable;
}

MemoryAccessOutcome FetchUnit::FetchAndDecode(uint32_t pc, Dcode* dcode) {
    return FetchAndDecodeAt(pc, dcode, 0);
}

// The instruction is decoded even after a failed fetch, because the failure handling needs its
// flags, its size class and its word for actionpoint matching. `depth` is 0 for the instruction
// asked for and grows by one for each nested delay slot.
MemoryAccessOutcome FetchUnit::FetchAndDecodeAt(uint32_t pc, Dcode* dcode, uint32_t depth) {
    // Zeroed so that the bytes of a failed part decode the same way every time.
    uint8_t bytes[4] = {};
    FetchWord word{pc, bytes};
    MemoryAccessOutcome outcome = FetchWord32(kFetchFirst, &word);
    dcode->inst = InstructionWordOf(bytes, IsBigEndian());
    if (outcome != kMemoryAccessFailed) {
        Decode(pc, 4, dcode);
    } else if (word.failing_part != 2) {
        // The missing bytes are zero here unless the fetch filled some in, so this decode only
        // serves the failure handling; the outcome stays failed.
        Decode(pc, 4, dcode);
        HandleFailedSpeculativeFetch(pc, 4, dcode, word);
        return kMemoryAccessFailed;
    } else {
        // Only the first parcel is usable, so the decoder is told that 2 bytes are available.
        // Whether the failure matters depends on the instruction turning out to be 16 bits long.
        Decode(pc, 2, dcode);
        if ((dcode->flags & Dcode::kFlag16Bit) != 0 && (word.flags & FetchWord::kPart1Failed) == 0) {
            // A 16-bit instruction does not need the parcel that could not be fetched.
            processor_->exception().Clear();
            outcome = kMemoryAccessDoneCacheable;
        } else {
            HandleFailedSpeculativeFetch(pc, 2, dcode, word);
            return kMemoryAccessFailed;
        }
    }
    Precompute(dcode, pc);
    if (dcode->opcode == OpCode::vec_inst) {
        return HandleVector(pc, dcode, outcome);
    }
    return HandleScalarAt(pc, dcode, outcome, depth);
}

// The low 32 bits go to imm1. imm2 is written only for immediates longer than 4 bytes and is
// otherwise left alone, since it may hold another operand.
void FetchUnit::StoreLongImmediate(Dcode* dcode, uint64_t value, uint8_t size) const {
    dcode->imm1 = static_cast<uint32_t>(value);
    if (size > 4) {
        dcode->imm2 = static_cast<uint32_t>(value >> 32);
    }
}

// Reads the immediate that follows the instruction and adds its length to dcode->size. Without
// one, or with a length of 0, the outcome passes through unchanged. On failure it sets the fault
// address and runs the actionpoint check itself, so callers just return.
MemoryAccessOutcome FetchUnit::FetchLongImmediate(uint32_t pc, Dcode* dcode, MemoryAccessOutcome outcome) {
    if (!NeedsLongImmediate(*dcode)) {
        return outcome;
    }
    const uint8_t limm_flags = dcode->imm_flags & (Dcode::kImmLimm | Dcode::kImmPluginLimm);
    // The immediate starts right after the instruction: for a pc of 0x1000 that is 0x1002 after a
    // 16-bit instruction and 0x1004 after a 32-bit one.
    const uint32_t address = pc + ((dcode->flags & Dcode::kFlag16Bit) != 0 ? 2 : 4);
    const uint8_t size = dcode->limm_size;
    if (size == 0) {
        return outcome;
    }
    uint64_t value = 0;
    if (size == 4) {
        uint8_t bytes[4] = {};
        FetchWord word{address, bytes};
        if (FetchWord32(kFetchFollowUp, &word) == kMemoryAccessFailed) {
            *fault_address_ = FailingAddress(word);
            HandleActionPoint(pc, dcode, true);
            return kMemoryAccessFailed;
        }
        value = InstructionWordOf(bytes, IsBigEndian());
    } else {
        // Parcels, the first most significant. A trailing odd byte cannot be a parcel and is
        // not fetched.
        for (uint32_t k = 0; 2 * k + 2 <= size; ++k) {
            uint16_t parcel = 0;
            if (FetchParcel(address + 2 * k, &parcel) == kMemoryAccessFailed) {
                *fault_address_ = address + 2 * k;
                HandleActionPoint(pc, dcode, true);
                return kMemoryAccessFailed;
            }
            // For a size of 6 the shifts are 32, 16 and 0; for 8 they are 48, 32, 16 and 0. The
            // last whole parcel of an even size therefore lands in the lowest bits.
            value |= static_cast<uint64_t>(parcel) << ((size - 2 * k) * 8 - 16);
        }
    }
    StoreLongImmediate(dcode, value, size);
    // The delay slot address is computed as pc + dcode->size, so the size has to include the
    // immediate before HandleDelaySlotAt runs.
    dcode->size += size;
    dcode->imm_flags |= limm_flags;
    return outcome;
}

// The immediate comes first because a failure there ends the instruction and because it fixes the
// delay slot's address. An unconditional exception stops after its actionpoint check, so neither
// its auxiliary register nor a delay slot is looked at.
MemoryAccessOutcome FetchUnit::HandleScalarAt(uint32_t pc, Dcode* dcode, MemoryAccessOutcome outcome,
                                              uint32_t depth) {
    outcome = FetchLongImmediate(pc, dcode, outcome);
    if (outcome == kMemoryAccessFailed) {
        return outcome;
    }
    if (IsUnconditionalException(*dcode)) {
        HandleActionPoint(pc, dcode, true);
        return outcome;
    }
    HandleActionPoint(pc, dcode, false);
    if ((dcode->flags & Dcode::kFlagAuxAccess) != 0) {
        outcome = HandleAuxInst(pc, dcode, outcome);
        if (outcome == kMemoryAccessFailed) {
            return outcome;
        }
    }
    if ((dcode->flags & Dcode::kFlagDelaySlot) != 0) {
        return HandleDelaySlotAt(pc, dcode, outcome, depth);
    }
    dcode->fetch_size = dcode->size;
    return outcome;
}

// Vector instructions get the long immediate and actionpoint steps but no auxiliary register or
// delay slot handling.
MemoryAccessOutcome FetchUnit::HandleVector(uint32_t pc, Dcode* dcode, MemoryAccessOutcome outcome) {
    outcome = FetchLongImmediate(pc, dcode, outcome);
    if (outcome == kMemoryAccessFailed) {
        return outcome;
    }
    HandleActionPoint(pc, dcode, IsUnconditionalException(*dcode));
    return outcome;
}

// Permissions are ORed in, so what the decoder already required is kept. Both fetch paths call
// this, which keeps their permission demands equal.
void FetchUnit::ApplyAuxPermissions(Dcode* dcode) const {
    const ExtensionManager* extensions = processor_->units().extensions;
    if (dcode->src2 != nullptr && extensions != nullptr && extensions->IsPermissionCheckingEnabled() &&
        ports_.aux_permissions != nullptr) {
        const uint32_t number = *dcode->src2;
        dcode->xpu_perms |= ports_.aux_permissions->AuxRegRequiresXpuPerms(number);
        dcode->kernel_only |= ports_.aux_permissions->AuxRegRequiresKernelPerms(number) ? 1 : 0;
    }
}

MemoryAccessOutcome FetchUnit::HandleAuxInst(uint32_t pc, Dcode* dcode, MemoryAccessOutcome outcome) {
    const bool have_number = dcode->src2 != nullptr;
    const uint32_t number = have_number ? *dcode->src2 : 0;
    ApplyAuxPermissions(dcode);
    // On these two cores an invalid register number raises nothing here; the permissions above
    // have been applied by then.
    if (isa_options_.IsFinch() || isa_options_.IsPlover()) {
        return outcome;
    }
    const bool read = dcode->opcode == OpCode::lr;
    const bool write = dcode->opcode == OpCode::sr;
    if (have_number && (read || write) && !processor_->IsAuxRegAddrValid(number, read, write)) {
        // The outcome stays as it is: the interpreter enters the exception now pending.
        RaiseIllegalInstruction(pc);
    }
    return outcome;
}

// Fetches the slot ahead of time to learn its size and, for a linking branch, whether it can be
// fetched at all. The decoded slot itself is thrown away.
MemoryAccessOutcome FetchUnit::HandleDelaySlotAt(uint32_t pc, Dcode* dcode, MemoryAccessOutcome outcome,
                                                 uint32_t depth) {
    // Delay slots that themselves have delay slots would make this recursion follow memory without
    // end. At the limit the instruction becomes an illegal one, raised at its own pc.
    if (depth >= kMaxDelaySlotDepth) {
        MakeIllegalInstruction(pc, dcode);
        RaiseIllegalInstruction(pc);
        return kMemoryAccessFailed;
    }
    exc::Exception& exception = processor_->exception();
    // The slot's fetch can overwrite or clear these numbers, also when it succeeds, so they are
    // saved before the call.
    const PendingNumbers saved{exception.vector_number, exception.cause_number, exception.param_number,
                               *fault_address_};
    Dcode slot;
    const MemoryAccessOutcome slot_outcome = FetchAndDecodeAt(pc + dcode->size, &slot, depth + 1);
    if (slot_outcome == kMemoryAccessFailed && (dcode->flags & Dcode::kFlagLink) != 0) {
        // The link register would be written before the slot's exception: it stays pending.
        return kMemoryAccessFailed;
    }
    // A failure of the slot is forgotten: it is fetched again, and raises, when it executes.
    exception.vector_number = saved.vector;
    exception.cause_number = saved.cause;
    exception.param_number = saved.param;
    *fault_address_ = saved.fault_address;
    // Example: a 4-byte branch whose slot is a 4-byte instruction with a 4-byte immediate gives 4
    // + 8 = 12, and 8 on the two cores that leave the slot's immediate out.
    uint32_t fetch_size = dcode->size + slot.size;
    if ((isa_options_.IsFinch() || isa_options_.IsPlover()) && (slot.imm_flags & Dcode::kImmLimm) != 0) {
        fetch_size -= 4;
    }
    dcode->fetch_size = static_cast<uint8_t>(fetch_size);
    return outcome;
}

// Records the hit and copies the actionpoint status into its field of DEBUG, leaving the other
// bits of that register as they were.
void FetchUnit::TakeBreakpoint(uint32_t pc, uint32_t value, uint32_t hits) {
    exc::InstructionActionpointsInterface* ap = ports_.actionpoints;
    if (ap == nullptr) {
        return;
    }
    ap->TakeBreakpoint(hits, pc, value);
    uint32_t& debug = processor_->state().auxs[aux::DEBUG];
    const uint32_t field = ap->GetActionPointStatusRegisterField(processor_->state().AE != 0);
    debug = (debug & ~kDebugActionpointMask) | ((field << kDebugActionpointShift) & kDebugActionpointMask);
}

// Matches the instruction at pc against the actionpoints. `failed` means the instruction already
// ends in a fault or an unconditional exception. A hit either replaces the pending exception with
// a breakpoint exception or turns the Dcode into ap_break, which carries the action for execution
// to carry out. Returns true only if one of these was done.
bool FetchUnit::HandleActionPoint(uint32_t pc, Dcode* dcode, bool failed) {
    exc::InstructionActionpointsInterface* ap = ports_.actionpoints;
    if (ap == nullptr) {
        return false;
    }
    // A 16-bit instruction is compared by its own parcel only, so 0x78E01234 is matched as 0x78E0;
    // the following parcel belongs to other code.
    const uint32_t value = (dcode->flags & Dcode::kFlag16Bit) != 0 ? dcode->inst >> 16 : dcode->inst;
    uint32_t action = exc::kActionpointHalt;
    if (!ap->MatchInstruction(pc, value, &dcode->ap_matches, &action)) {
        return false;
    }
    exc::Exception& exception = processor_->exception();
    State& state = processor_->state();
    if (failed && action == exc::kActionpointException) {
        TakeBreakpoint(pc, value, dcode->ap_matches);
        KLOG_DEBUG(4, "[APS] Raising Breakpoint exception with aps_inst_matches = 0x%08x", dcode->ap_matches);
        exception.Vector(ExceptionVectorEnum::PrivilegeViolation)
            ->Cause(ExceptionCauseEnum::ActionPointHit)
            ->ParamValue(ap->GetExceptionParameterValueForHit(dcode->ap_matches));
        KLOG_DEBUG(4, "[APS] Raising exception with ECR 0x%08x",
                   exception.vector_number << 16 | exception.cause_number << 8 | exception.param_number);
    } else {
        // In user mode a hit is ignored unless DEBUG allows user breaks.
        if (state.U != 0 && (state.auxs[aux::DEBUG] & kDebugUserBreak) == 0) {
            return false;
        }
        // An exception action also counts as a halt when several actionpoints triggered together
        // and one of the primaries asks for a halt.
        const bool halt_now = action == exc::kActionpointHalt ||
                              (action == exc::kActionpointException && ap->GetTriggeredCount() > 1 &&
                               ap->AnyTriggeredPrimaryHasHaltAction());
        // With this option a halting hit is still recorded in DEBUG, but the instruction stays as
        // decoded and execution goes on.
        if (sim_options_.ignore_brk_sleep && halt_now) {
            TakeBreakpoint(pc, value, dcode->ap_matches);
            return false;
        }
        dcode->opcode = OpCode::ap_break;
        dcode->imm_flags |= Dcode::kImmSrc2;
        dcode->imm2 = action;
        // src2 points into this same Dcode, so the operand is valid only while the object stays
        // where it is.
        dcode->src2 = &dcode->imm2;
        // The break takes the place of a pending exception, which is therefore wiped; a machine
        // check is the one kind that stays pending.
        if (exception.vector_number != exception.GetVectorNumber(ExceptionVectorEnum::MachineCheck)) {
            exception.vector_number = 0;
            exception.cause_number = 0;
            exception.param_number = 0;
        }
    }
    *fault_address_ = pc;
    return true;
}

// Settles which fault is reported when the first fetch failed, then lets an actionpoint override
// it. `bytes` is the distance from pc at which the long immediate is tried.
void FetchUnit::HandleFailedSpeculativeFetch(uint32_t pc, uint32_t bytes, Dcode* dcode,
                                             const FetchWord& word) {
    exc::Exception& exception = processor_->exception();
    const uint32_t protection = exception.GetVectorNumber(ExceptionVectorEnum::ProtectionViolation);
    *fault_address_ = FailingAddress(word);
    if (NeedsLongImmediate(*dcode) && exception.vector_number == protection) {
        // A miss on the long immediate takes precedence over the protection violation.
        uint8_t limm[4] = {};
        FetchWord limm_word{pc + bytes, limm};
        // The fault address moves to the immediate only if this fetch fails with something other
        // than a protection violation; otherwise it stays at the instruction word.
        if (FetchWord32(kFetchFollowUp, &limm_word) == kMemoryAccessFailed &&
            exception.vector_number != protection) {
            *fault_address_ = FailingAddress(limm_word);
        }
    } else if ((dcode->flags & Dcode::kFlag16Bit) != 0 && (word.flags & FetchWord::kPart1Failed) != 0 &&
               word.failing_part == 2) {
        // The parcel after a 16-bit instruction is not part of it: its own fault is the one.
        exception.vector_number = word.exception1 >> 16 & 0xFF;
        exception.cause_number = word.exception1 >> 8 & 0xFF;
        exception.param_number = word.exception1 & 0xFF;
        *fault_address_ = word.address;
    }
    HandleActionPoint(pc, dcode, true);
}

// Reads bytes without raising a fault through this unit. A page cache entry is used only if the
// read also ends inside the page; otherwise the memory interface is asked for one parcel at a
// time. Returns 0 on success.
uint32_t FetchUnit::ReadConst(uint32_t vaddr, uint64_t paddr, uint32_t bytes, uint8_t* out) const {
    const PageCache& ptc = *ports_.page_cache;
    const PTCEntry& entry = ptc.EntryOf<kPageCacheFetch>(vaddr);
    const uint32_t offset = vaddr & ptc.GetPageOffsetMask();
    // Only a host page that still maps the given physical page can be read directly.
    if (PageCache::LoadTag(entry) == ptc.TagOf(vaddr) && entry.blk_ != nullptr &&
        entry.frame_ == ptc.PageOf(paddr) && offset + bytes <= ptc.GetPageOffsetMask() + 1) {
        memcpy(out, entry.blk_ + offset, bytes);
        return 0;
    }
    if (bytes != 2) {
        // Parcel by parcel; `out` keeps whatever parcels were read.
        for (uint32_t k = 0; 2 * k + 2 <= bytes; ++k) {
            // The recursive call has a length of 2, which skips this loop, so the nesting is one
            // level deep. The first failing parcel ends the read.
            if (const uint32_t status = ReadConst(vaddr + 2 * k, paddr + 2 * k, 2, out + 2 * k)) {
                return status;
            }
        }
        return 0;
    }
    const FetchMemoryInterface* memory = SelectedMemory();
    if (memory == nullptr) {
        return kStatusFailed;
    }
    uint16_t raw = 0;
    if (const uint32_t status = memory->HandleFetchTracePTCMiss(vaddr, paddr, &raw)) {
        return status;
    }
    memcpy(out, &raw, 2);
    return 0;
}

// Counterpart of FetchLongImmediate that reads parcels for every size and returns a status. It
// sets no fault address and matches no actionpoints. On failure the Dcode's immediate and size are
// unchanged.
uint32_t FetchUnit::FetchLongImmediateConst(uint32_t vaddr, uint64_t paddr, Dcode* dcode) const {
    if (!NeedsLongImmediate(*dcode)) {
        return 0;
    }
    const uint8_t limm_flags = dcode->imm_flags & (Dcode::kImmLimm | Dcode::kImmPluginLimm);
    const uint8_t size = dcode->limm_size;
    if (size == 0) {
        return 0;
    }
    // dcode->size is still the length of the bare instruction here, so it is also the offset of
    // the immediate.
    const uint32_t offset = dcode->size;
    const bool big_endian = IsBigEndian();
    uint64_t value = 0;
    for (uint32_t k = 0; 2 * k + 2 <= size; ++k) {
        uint8_t bytes[2] = {};
        if (const uint32_t status = ReadConst(vaddr + offset + 2 * k, paddr + offset + 2 * k, 2, bytes)) {
            return status;
        }
        value |= static_cast<uint64_t>(ParcelOf(bytes, big_endian)) << ((size - 2 * k) * 8 - 16);
    }
    StoreLongImmediate(dcode, value, size);
    dcode->size += size;
    dcode->imm_flags |= limm_flags;
    return 0;
}

uint32_t FetchUnit::FetchAndDecode(uint32_t vaddr, uint64_t paddr, Dcode* dcode) const {
    return FetchAndDecodeAt(vaddr, paddr, dcode, 0);
}

uint32_t FetchUnit::FetchAndDecodeAt(uint32_t vaddr, uint64_t paddr, Dcode* dcode, uint32_t depth) const {
    uint8_t bytes[4] = {};
    const bool big_endian = IsBigEndian();
    if (const uint32_t status = ReadConst(vaddr, paddr, 2, bytes)) {
        return status;
    }
    // A failure of the second parcel is held back until the decode shows whether the instruction
    // needs it: a 16-bit one at the end of a readable page is still usable.
    const uint32_t second = ReadConst(vaddr + 2, paddr + 2, 2, bytes + 2);
    dcode->inst = InstructionWordOf(bytes, big_endian);
    Decode(vaddr, second == 0 ? 4 : 2, dcode);
    if (second != 0 && (dcode->flags & Dcode::kFlag16Bit) == 0) {
        return second;
    }
    Precompute(dcode, vaddr);
    // Returns success with the exception as the decoded result, before any immediate or delay slot
    // is read.
    if (IsUnconditionalException(*dcode)) {
        return 0;
    }
    if (const uint32_t limm_status = FetchLongImmediateConst(vaddr, paddr, dcode)) {
        return limm_status;
    }
    // Translated code checks the permissions of the register as the interpreter does.
    if ((dcode->flags & Dcode::kFlagAuxAccess) != 0) {
        ApplyAuxPermissions(dcode);
    }
    if ((dcode->flags & Dcode::kFlagDelaySlot) == 0) {
        dcode->fetch_size = dcode->size;
        return 0;
    }
    if (depth >= kMaxDelaySlotDepth) {
        // Unlike the execution path this returns 0 and raises nothing: the caller receives an
        // illegal instruction as the decoded result.
        MakeIllegalInstruction(vaddr, dcode);
        return 0;
    }
    Dcode slot;
    const uint32_t slot_status = FetchAndDecodeAt(vaddr + dcode->size, paddr + dcode->size, &slot, depth + 1);
    // A linking branch whose slot is bound to raise an exception is refused, so the status is
    // non-zero even if the slot itself was fetched without trouble.
    if ((dcode->flags & Dcode::kFlagLink) != 0 && IsUnconditionalException(slot)) {
        return slot_status != 0 ? slot_status : kStatusFailed;
    }
    // Any other slot failure is not passed on; the size then counts what the slot's Dcode holds at
    // that point.
    uint32_t fetch_size = dcode->size + slot.size;
    if ((isa_options_.IsFinch() || isa_options_.IsPlover()) && (slot.imm_flags & Dcode::kImmLimm) != 0) {
        fetch_size -= 4;
    }
    dcode->fetch_size = static_cast<uint8_t>(fetch_size);
    return 0;
}

} // namespace kestro::sys::cpu
