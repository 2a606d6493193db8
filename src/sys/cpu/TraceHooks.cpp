// The trace hooks of the debug engine: what an instruction did goes into the tracer's records,
// and TraceEmit turns them into the instruction's trace line.
#include "sys/cpu/TraceHooks.h"

#include "arch/conf/SimOptions.h"
#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/Disasm.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/DspExtension.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/trace/MemoryTrace.h"
#include "sys/cpu/trace/TraceAccessImpl.h"

namespace kestro::sys::cpu {

namespace {

using isa::trace::Tracer;

// The hooks copy the effects of one instruction from the core's state into the tracer's records
// and have the tracer format them piece by piece. TraceEmit then prints the pieces as one line and
// clears the records for the next instruction, so it must come last. The hooks read registers at
// the moment of the call and therefore have to run after the effect they report has reached the
// state. Without an attached tracer each hook returns at once.
enum : uint32_t {
    kRegSp = 28,
    kRegLpCount = 60,
    kRegCount = 64,
};

} // namespace

TraceHooks::TraceHooks(const State& state) : state_(state) {}

TraceHooks::~TraceHooks() {
    Release();
}

// Takes ownership of the tracer, the memory trace and the trace access, and only borrows the other
// three pointers. With a tracer attached, status32 must not be null because the hooks dereference
// it unchecked; ipt and memory_unit may be null.
void TraceHooks::Attach(std::unique_ptr<Tracer> tracer, std::unique_ptr<isa::trace::MemoryTrace> memory_trace,
                        std::unique_ptr<isa::trace::TraceAccessImpl> trace_access,
                        const aux::Status32* status32, ipt::IPTManager* ipt,
                        mmu::MemoryUnitInterface* const* memory_unit) {
    // The address of the owner's pointer is kept, not the unit itself, so a unit that is created
    // or replaced after this call is picked up at the next instruction.
    memory_unit_ = memory_unit;
    tracer_ = std::move(tracer);
    memory_trace_ = std::move(memory_trace);
    trace_access_ = std::move(trace_access);
    status32_ = status32;
    ipt_ = ipt;
}

// Frees the owned objects in the reverse of the order Attach stores them, the tracer last.
// Afterwards tracer_ is null, which turns the hooks into no-ops, and a second call does nothing,
// so the destructor may follow an explicit release.
void TraceHooks::Release() {
    trace_access_.reset();
    memory_trace_.reset();
    tracer_.reset();
}

void TraceHooks::TraceInstruction(uint32_t pc, const isa::zorn::Dcode* dcode) {
    if (tracer_ == nullptr || dcode == nullptr) {
        return;
    }
    Tracer::InstructionRecord& r = tracer_->instruction;
    r.pc = pc;
    // The fetch's translation in the current mode; a PC the unit would refuse keeps its
    // virtual address.
    r.physical_pc = pc;
    if (memory_unit_ != nullptr && *memory_unit_ != nullptr) {
        Translation t;
        t.virtual_address = pc;
        t.kind = Translation::kFetch;
        t.mode = state_.U != 0 ? Translation::kModeUser : 0;
        // Zero means the lookup succeeded; only then does t.physical_address replace the virtual
        // address stored above.
        if ((*memory_unit_)->Lookup(&t) == 0) {
            r.physical_pc = t.physical_address;
        }
    }
    r.status32 = status32_->GetValue();
    r.inst = dcode->inst;
    // The long immediate is recorded only when the flag says the instruction has one; otherwise
    // the field is zeroed so that no earlier value shows.
    r.limm = (dcode->imm_flags & isa::zorn::Dcode::kImmLimm) != 0 ? dcode->imm1 : 0;
    if (dcode->opcode != isa::zorn::OpCode::ext_inst) {
        tracer_->TraceFormatInstruction();
        return;
    }
    // A plug-in's instruction: its own sizes, and texts that its execution may replace.
    Tracer::ExtensionInstructionRecord& e = tracer_->extension_instruction;
    e.size = dcode->size;
    const bool limm = (dcode->imm_flags & isa::zorn::Dcode::kImmPluginLimm) != 0;
    e.limm_size = limm ? dcode->limm_size : 0;
    // imm2 forms the upper word: imm2 = 1 and imm1 = 2 give 0x0000000100000002. The cast must come
    // before the shift, since shifting a 32-bit value by 32 is undefined.
    e.limm = limm ? (static_cast<uint64_t>(dcode->imm2) << 32 | dcode->imm1) : 0;
    tracer_->SetExtInstDisasmString("ext_inst");
    tracer_->SetExtInstOpsDisasmString("???");
    tracer_->TraceFormatExtensionInstruction();
}

// Stores the flag only and formats nothing.
void TraceHooks::TraceCommit(bool executed) {
    if (tracer_ != nullptr) {
        tracer_->commit = executed ? 1 : 0;
    }
}

// Takes a snapshot of the exception registers, so ECR, ERET, ERSTATUS, BTA and EFA must already
// hold the values of this exception when it is called.
void TraceHooks::TraceException() {
    if (tracer_ == nullptr) {
        return;
    }
    Tracer::ExceptionRecord& e = tracer_->exception;
    e.ecr = state_.auxs[aux::ECR];
    e.eret = state_.auxs[aux::ERET];
    e.erstatus = state_.auxs[aux::ERSTATUS];
    e.bta = state_.auxs[aux::BTA];
    e.efa = state_.auxs[aux::EFA];
    e.pc = state_.pc;
    e.status32 = status32_->GetValue();
    // The bounds of the mode the core is in, then those of the other mode.
    e.kernel_stack_base = state_.stack_base;
    e.kernel_stack_top = state_.stack_top;
    e.user_stack_base = state_.sstack_base;
    e.user_stack_top = state_.sstack_top;
    e.sp = state_.R[kRegSp];
    e.user_sp = state_.auxs[aux::AUX_USER_SP];
    tracer_->TraceFormatException();
}

void TraceHooks::TraceRTIE() {
    if (tracer_ == nullptr) {
        return;
    }
    tracer_->rtie.bta = state_.auxs[aux::BTA];
    // The recorded pc is next_pc, where execution continues, and not the address of the returning
    // instruction.
    tracer_->rtie.pc = state_.next_pc;
    tracer_->rtie.status32 = status32_->GetValue();
    tracer_->TraceFormatRtie();
}

// The record's first field is a failure flag, the inverse of ok: 0 for a completed access and 1
// for a failed one. Failed reads are traced too.
void TraceHooks::TraceLR(uint32_t aux, uint32_t value, bool ok) {
    if (tracer_ == nullptr) {
        return;
    }
    tracer_->aux = {static_cast<uint8_t>(ok ? 0 : 1), aux, value};
    tracer_->TraceFormatAuxRead();
}

// Fills the same aux record as TraceLR and differs only in the formatter, so each access has to be
// formatted before the next one overwrites it.
void TraceHooks::TraceSR(uint32_t aux, uint32_t value, bool ok) {
    if (tracer_ == nullptr) {
        return;
    }
    tracer_->aux = {static_cast<uint8_t>(ok ? 0 : 1), aux, value};
    tracer_->TraceFormatAuxWrite();
}

// Each argument packs a register number together with flag bits for "destination enabled" and
// "register pair". The values come from the register file, so the write-back must already have
// happened.
void TraceHooks::TraceWriteBack(uint32_t first, uint32_t second) {
    if (tracer_ == nullptr) {
        return;
    }
    // Returns false and leaves the record untouched when the word names no enabled destination or
    // a register number outside the file.
    auto fill = [this](uint32_t word, Tracer::WriteBack* out) {
        if ((word & Tracer::kTraceWriteBackIsDestinationEnabled) == 0) {
            return false;
        }
        const uint32_t reg = word & Tracer::kTraceWriteBackRegisterNumberMask;
        if (reg >= kRegCount) {
            return false;
        }
        out->present = 1;
        out->reg = reg;
        out->value = state_.R[reg];
        // A pair starting at r2 records r2 and r3 with size 8. A pair starting at r63 has no
        // second register within the file and is recorded as a single word of size 4.
        if ((word & Tracer::kTraceWriteBackIsDestinationRegisterPair) != 0 && reg + 1 < kRegCount) {
            out->size = 8;
            out->value2 = state_.R[reg + 1];
        } else {
            out->size = 4;
            out->value2 = 0;
        }
        return true;
    };
    // Both calls are made before the results are combined; writing them directly into the || would
    // skip the second destination whenever the first one is present.
    const bool a = fill(first, &tracer_->write_back.first);
    const bool b = fill(second, &tracer_->write_back.second);
    if (a || b) {
        tracer_->TraceFormatWriteback();
    }
}

void TraceHooks::TraceXYWriteBack(const char* name, uint32_t value) {
    if (tracer_ == nullptr) {
        return;
    }
    tracer_->AddCustomSideEffectString(" : (XY) %s <= 0x%08x", name, value);
    tracer_->TraceFormatCustomSideEffect();
}

void TraceHooks::TraceLoopBack() {
    if (tracer_ != nullptr) {
        // The start address is taken from the current pc and not from LP_START, so the pc must
        // already be at the loop's first instruction.
        tracer_->loop.lp_start = state_.pc;
        tracer_->TraceFormatLoopBack();
    }
}

void TraceHooks::TraceLoopCount() {
    if (tracer_ != nullptr) {
        tracer_->loop.lp_count = state_.R[kRegLpCount];
        tracer_->TraceFormatLoopCount();
    }
}

// Only kind 0 is traced. The bounds come from LP_START and LP_END rather than from loop_end, so
// both registers must be written before the call.
void TraceHooks::TraceLoopInst(int kind, uint32_t loop_end) {
    (void)loop_end;
    if (tracer_ == nullptr || kind != 0) {
        return;
    }
    tracer_->loop.lp_start = state_.auxs[aux::LP_START];
    tracer_->loop.lp_end = state_.auxs[aux::LP_END];
    tracer_->loop.lp_count = state_.R[kRegLpCount];
    tracer_->TraceFormatLoopSetup();
}

void TraceHooks::TraceMULL() {
    if (tracer_ != nullptr) {
        tracer_->AddCustomSideEffectString(" : (ACC1) r%u <= 0x%08x, (ACC2) r%u <= 0x%08x", 56u, state_.R[56],
                                           57u, state_.R[57]);
        tracer_->TraceFormatCustomSideEffect();
    }
}

// The register numbering depends on the form: with two views r58 is the low word, while with three
// views r57 is the low word and r58 the middle one. r59 is the high word in both.
void TraceHooks::TraceMUL64(bool two_views) {
    if (tracer_ == nullptr) {
        return;
    }
    if (two_views) {
        tracer_->AddCustomSideEffectString(" : (MLO) r%u <= 0x%08x, (MHI) r%u <= 0x%08x", 58u, state_.R[58],
                                           59u, state_.R[59]);
    } else {
        tracer_->AddCustomSideEffectString(
            " : (MLO) r%u <= 0x%08x, (MMID) r%u <= 0x%08x, (MHI) r%u <= 0x%08x", 57u, state_.R[57], 58u,
            state_.R[58], 59u, state_.R[59]);
    }
    tracer_->TraceFormatCustomSideEffect();
}

void TraceHooks::TraceMUL24() {
    if (tracer_ == nullptr) {
        return;
    }
    // The three words as the auxiliary registers 0x2C, 0x2D and 0x2E read them.
    const auto acc = static_cast<uint64_t>(state_.xmac24_a);
    // An accumulator of 0x000123456789ABCD prints as 0x00000001, 0x23456789 and 0xABCD0000: the
    // top 16 bits, the middle 32, and the low 16 moved to the upper half of their word.
    tracer_->AddCustomSideEffectString(" : (XMAC0_24) <= 0x%08x, (XMAC1_24) <= 0x%08x, (XMAC2_24) <= 0x%08x",
                                       static_cast<uint32_t>(acc >> 48) & 0xFFFF,
                                       static_cast<uint32_t>(acc >> 16),
                                       static_cast<uint32_t>(acc & 0xFFFF) << 16);
    tracer_->TraceFormatCustomSideEffect();
}

void TraceHooks::TraceVBFDW(uint32_t reg) {
    if (tracer_ == nullptr || reg >= kRegCount) {
        return;
    }
    tracer_->AddCustomSideEffectString(" : (SRC) %s <= 0x%08x, (VBFDW_INTSTAT) <= 0x%08x, (ACCU) <= 0x%08x",
                                       isa::zorn::Disasm::RegToString(reg), state_.R[reg], state_.auxs[0x2B],
                                       state_.auxs[0x29]);
    tracer_->TraceFormatCustomSideEffect();
}

void TraceHooks::TraceDMULPF(uint32_t reg_b, uint32_t reg_c) {
    if (tracer_ == nullptr || reg_b >= kRegCount || reg_c >= kRegCount) {
        return;
    }
    // The third source is not an argument; it follows from the first source register.
    const uint32_t partner = DspExtension::PartnerRegister(static_cast<uint8_t>(reg_b));
    tracer_->AddCustomSideEffectString(
        " : (SRC1) %s <= 0x%08x : (SRC2) %s <= 0x%08x : (SRC3) %s <= 0x%08x, (A1) <= 0x%04x, (A2) <= "
        "0x%04x%08x",
        isa::zorn::Disasm::RegToString(reg_b), state_.R[reg_b], isa::zorn::Disasm::RegToString(reg_c),
        state_.R[reg_c], isa::zorn::Disasm::RegToString(partner), state_.R[partner],
        static_cast<uint32_t>(state_.xmac_a1h) & 0xFFFF, static_cast<uint32_t>(state_.xmac_a2h) & 0xFFFF,
        static_cast<uint32_t>(static_cast<uint64_t>(state_.xmac_a2) >> 32));
    tracer_->TraceFormatCustomSideEffect();
}

// The order of steps matters: copy the records, add the timing, print the line, put the copies
// back for the subscribers, and only then reset.
void TraceHooks::TraceEmit() {
    if (tracer_ == nullptr) {
        return;
    }
    // The formatters clear the records they print; the trace-event subscribers read the
    // instruction through the trace-access interface after the line, so it is kept for them.
    const Tracer::InstructionRecord instruction = tracer_->instruction;
    const Tracer::ExtensionInstructionRecord extension = tracer_->extension_instruction;
    if (show_cycles_ && state_.pct != nullptr) {
        const uint64_t cycles = state_.pct[pct::PerformanceCounters::kCycles];
        tracer_->timing.cycles = cycles;
        // A count going from 100 to 130 gives 30. previous_cycles_ advances only while cycles are
        // shown, so the first line after a pause covers the whole gap.
        tracer_->timing.cycles_since_previous = static_cast<int32_t>(cycles - previous_cycles_);
        previous_cycles_ = cycles;
        tracer_->TraceFormatMetron();
    }
    // Without a flags pointer symbols are printed.
    tracer_->FormatAndEmit(trace_flags_ == nullptr ||
                           (*trace_flags_ & arch::conf::SimOptions::kTraceSymbols) != 0);
    // The records are restored only when somebody is subscribed, and before the notification,
    // because the handlers read them during that call.
    if (ipt_ != nullptr && ipt_->event_subscriber_count() != 0) {
        tracer_->instruction = instruction;
        tracer_->extension_instruction = extension;
        ipt_->notify_event_ipt_handlers(ipt::kEventIPTTraceLineEmitted);
    }
    tracer_->Reset();
    // A write-back that an instruction suppressed and no formatter printed stays its own.
    tracer_->write_back = {};
    // The assignment above clears the whole record, so enabled has to be set again or the next
    // instruction would start with its write-back switched off.
    tracer_->write_back.enabled = 1;
    if (memory_trace_ != nullptr) {
        memory_trace_->Clear();
    }
}

} // namespace kestro::sys::cpu
