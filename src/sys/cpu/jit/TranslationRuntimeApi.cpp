// The runtime C API of generated code: memory accessors, exclusive accesses, control, tracing,
// instrumentation points, timing queries and the wrappers of the extension units.
#include "sys/cpu/jit/TranslationRuntimeApi.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>

#include "../LoopRegisterWrite.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Histogram.h"
#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "log/Logger.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/InstructionHistoryInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/ext/DspExtension.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/ext/UIXExtension.h"
#include "sys/cpu/exu/LoadStore.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "translate/TranslationRuntime.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using pct::PerformanceCounters;
using LoadStore = exu::LoadStoreUnit<exu::kFastInterpreterMode>;

// The builtin after the failed assertion lets the compiler drop the code behind each call, so
// callers need no return value on such a path.
[[noreturn]] void Unreachable(int line) {
    Assertion{__FILE__, line}.Fail("%s", "UNREACHABLE CODE");
    __builtin_unreachable();
}

// The interpreter's load and store bodies with an instruction record of their own: the
// alignment rule, the page-translation-cache probe, the miss path and the exception entry.
template <typename T, typename U> bool Load(Processor* core, uint32_t address, U* value, bool uncached) {
    // T sets the width and sign of the memory access and U the type the result is widened to. A
    // signed byte 0x80 loaded as int8_t into uint32_t becomes 0xFFFFFF80. False means that the
    // access failed.
    exu::InstructionContext context;
    LoadStore unit(core, &context, core->performance_counters());
    return unit.LoadHelper<T, U>(address, value, uncached);
}

// False means that the access failed; callers then answer 0 to native code.
template <typename T> bool Store(Processor* core, uint32_t address, T value, bool uncached) {
    exu::InstructionContext context;
    LoadStore unit(core, &context, core->performance_counters());
    return unit.StoreHelper<T>(address, value, uncached);
}

// What a completed access answers native code. A device or plug-in that the access reaches may
// halt or reset the core, and the interpreter stops right after that instruction: 2 tells native
// code to commit the instruction and leave; 3 that the core was reset, whose state native code
// keeps, leaving at the initial PC with the instruction counted. 1 otherwise (0 is a failed
// access).
class AccessOutcome {
public:
    // Has to be built before the access, because Done compares the core with the state captured
    // here.
    explicit AccessOutcome(const Processor* core)
        : core_(core), halted_(core->state().H != 0), resets_(core->initial_state_resets()) {}

    int Done() const {
        // The reset is tested before the halt, because after a reset the H flag no longer tells
        // what the access did. The count is compared for inequality, so several resets during one
        // access are also noticed.
        if (core_->initial_state_resets() != resets_) {
            return 3;
        }
        // Only a halt that happened during the access counts. A core that was halted at
        // construction gets 1.
        return !halted_ && core_->state().H != 0 ? 2 : 1;
    }

private:
    const Processor* core_;
    bool halted_;
    uint64_t resets_;
};

// A 64-bit value into the pair of `reg` in the register file's word order.
void WritePair(Processor* core, uint32_t reg, uint64_t value) {
    State& s = core->state();
    const bool high_first = core->sim_options().big_endian;
    // The mask clears bit 0 and keeps the index within 0 to 62, so registers 4 and 5 both name the
    // pair 4, 5. With the low word first, 0x1111111122222222 puts 0x22222222 into R4 and
    // 0x11111111 into R5.
    const uint32_t even = reg & 62;
    s.R[even] = static_cast<uint32_t>(high_first ? value >> 32 : value);
    s.R[even + 1] = static_cast<uint32_t>(high_first ? value : value >> 32);
}

// Generated code passes the operands through the state: the address in m_addr and the destination
// in m_reg. The destination is written only after a successful load, so a failed one leaves it as
// it was.
template <typename T, bool kUncached> int ReadAccessor(Processor* core) {
    State& s = core->state();
    const AccessOutcome outcome(core);
    if constexpr (sizeof(T) == 8) {
        uint64_t value = 0;
        if (!Load<uint64_t, uint64_t>(core, s.m_addr, &value, kUncached)) {
            return 0;
        }
        WritePair(core, s.m_reg, value);
    } else {
        uint32_t value = 0;
        if (!Load<T, uint32_t>(core, s.m_addr, &value, kUncached)) {
            return 0;
        }
        // The mask keeps the index inside the 64 registers.
        s.R[s.m_reg & 63] = value;
    }
    return outcome.Done();
}

template <typename T, bool kUncached> int WriteAccessor(Processor* core) {
    State& s = core->state();
    // The low word comes from m_data[0], and the cast then cuts the value to the width of T. A
    // byte store of 0x12345678 writes 0x78, and what m_data[1] holds matters only for 64-bit
    // stores.
    const uint64_t data = uint64_t{s.m_data[1]} << 32 | s.m_data[0];
    const AccessOutcome outcome(core);
    return Store<T>(core, s.m_addr, static_cast<T>(data), kUncached) ? outcome.Done() : 0;
}

// Both the fault address and the return address are taken from the current PC, so the PC in the
// state has to name the faulting instruction before this is called.
void EnterIllegalInstruction(Processor* core) {
    exc::Exception& e = core->exception();
    e.Vector(ExceptionVectorEnum::InstructionError)
        ->Cause(ExceptionCauseEnum::IllegalInstruction)
        ->Param(ExceptionParamEnum::Zero);
    e.efa = core->state().pc;
    e.eret = core->state().pc;
    core->EnterException();
}

// The second-generation fetch unit refuses an LR or SR of a register that does not exist for
// the access; translated code decoded the instruction without that check, so it is made here.
bool AuxAccessAllowed(Processor* core, uint32_t number, bool read) {
    // On false the exception has already been entered, so the caller only has to leave. Finch and
    // Plover pass without the look-up.
    const arch::conf::IsaOptions& isa = core->isa_options();
    if (isa.IsFinch() || isa.IsPlover() || core->IsAuxRegAddrValid(number, read, !read)) {
        return true;
    }
    EnterIllegalInstruction(core);
    return false;
}

bool Tracing(const Processor* core) {
    return (core->sim_options().trace_flags & arch::conf::SimOptions::kTraceInstructions) != 0;
}

// Adds interpreted and native instructions, so the count runs on evenly when execution switches
// between the two. Without counters it is 0.
uint64_t InstructionCount(const Processor* core) {
    const State& s = core->state();
    return s.pct != nullptr ? s.pct[PerformanceCounters::kInterpretedInstructions] +
                                  s.pct[PerformanceCounters::kNativeInstructions]
                            : 0;
}

// The halt point of the core: the instruction count at which generated code last stopped the
// simulation. Kept by the fast-mode side; a core without one has none.
uint64_t* HaltPoint(Processor* core) {
    // Callers must handle null, which is the answer on a core without a translation port.
    jit::TranslationPort* port = core->translation();
    return port != nullptr ? &port->halt_point() : nullptr;
}

uint16_t Cycles(Processor* core, uint32_t address, uint32_t log2_size,
                kestro::uarch::mem::Property property) {
    // Without a timing model an access costs 0 cycles.
    kestro::uarch::mem::MemoryMapModel* model = core->memory_map_model();
    if (model == nullptr) {
        return 0;
    }
    using kestro::uarch::mem::MemoryModelTransaction;
    // The property is a bit position, turned into a mask by the shift in the last member. The size
    // goes in as a logarithm, so 2 stands for four bytes.
    const MemoryModelTransaction transaction{address,
                                             core->state().pc,
                                             0,
                                             core->core_number(),
                                             MemoryModelTransaction::kCoreSource,
                                             static_cast<uint8_t>(log2_size),
                                             static_cast<uint8_t>(1u << property)};
    if (property == kestro::uarch::mem::kPropertyFetch) {
        return model->Fetch(transaction);
    }
    return property == kestro::uarch::mem::kPropertyWrite ? model->Write(transaction)
                                                          : model->Read(transaction);
}

// A device load of 1, 2 or (when `words`) 4 bytes into R[reg], extended as B and H are.
template <typename B, typename H>
int IoLoad(Processor* core, uint32_t address, uint8_t reg, uint8_t size, bool words) {
    // The value is written to the register only after the load has succeeded. Size 4 is accepted
    // only with `words` set; any size not handled here ends in the assertion.
    uint32_t value = 0;
    bool done;
    const AccessOutcome outcome(core);
    if (size == 1) {
        done = Load<B, uint32_t>(core, address, &value, false);
    } else if (size == 2) {
        done = Load<H, uint32_t>(core, address, &value, false);
    } else if (size == 4 && words) {
        done = Load<uint32_t, uint32_t>(core, address, &value, false);
    } else {
        Unreachable(__LINE__);
    }
    if (!done) {
        return 0;
    }
    core->state().R[reg & 63] = value;
    return outcome.Done();
}

using XmacRoutine = void (DspExtension::*)(const DspExtension::Context&);

// The core's XMAC unit; without one the instruction is illegal, as the interpreter treats it.
DspExtension* XmacUnit(Processor* core, const char* function) {
    // A null result means that the illegal instruction exception has already been entered, so the
    // callers return without doing more.
    DspExtension* unit = core->dsp_extension();
    if (unit == nullptr) {
        KLOG_TO(core->logger(), log::kLevelError, "[DSP] %s: no first-generation DSP unit on this core.",
                function);
        EnterIllegalInstruction(core);
    }
    return unit;
}

// One first-generation DSP instruction of translated code: the operand record the interpreter
// builds, with bit 0 of the flag word the write-back and bit 1 the flag setting.
void Xmac(Processor* core, const char* function, XmacRoutine routine, int32_t opcode, uint32_t* dst,
          uint32_t a, uint32_t b, uint32_t flags) {
    DspExtension* unit = XmacUnit(core, function);
    if (unit == nullptr) {
        return;
    }
    // Generated code always passes a destination; a null one is bad input, not a host crash.
    uint32_t discarded = 0;
    // Flags of 3 ask for write-back and flag setting, 1 for write-back alone. A null destination
    // is replaced by the local word, whose content is dropped.
    const DspExtension::Context context{
        opcode, a, b, dst != nullptr ? dst : &discarded, (flags & 1) != 0, (flags & 2) != 0};
    (unit->*routine)(context);
}

void Dsp2(Processor* core, uint32_t op, uint64_t a, uint64_t b, uint32_t* dst, uint8_t dst_reg,
          uint32_t flags) {
    // An operation out of range or a core without this unit is an assertion here, unlike Xmac,
    // which raises an illegal instruction exception in the simulated core.
    if (op >= kDspOpCount || core->dsp() == nullptr) {
        Unreachable(__LINE__);
    }
    // Each 64-bit operand is passed as low and high word, and the two low words follow once more.
    // For a = 0x100000002 these are 2 and 1. A caller with 32-bit operands gets zero high words
    // through the widening.
    const DspContext context{op,
                             static_cast<uint32_t>(a),
                             static_cast<uint32_t>(a >> 32),
                             static_cast<uint32_t>(b),
                             static_cast<uint32_t>(b >> 32),
                             static_cast<uint32_t>(a),
                             static_cast<uint32_t>(b),
                             dst,
                             dst_reg,
                             flags};
    core->dsp()->Execute(context);
}

// The FPU wrappers: the PC first, then the unit's operation.
template <typename F> int Fpu(Processor* core, uint32_t pc, F&& operation) {
    // Must come before the check for the unit, since EnterIllegalInstruction takes its fault and
    // return addresses from this PC.
    core->state().pc = pc;
    FpuExtensionInterface* fpu = core->fpu();
    if (fpu == nullptr) {
        EnterIllegalInstruction(core);
        return 0;
    }
    // Zero covers both a missing unit and an operation that reported failure, so generated code
    // has a single test for leaving.
    return operation(*fpu) ? 1 : 0;
}

// Copies the extension-owned registers of `mask` between the plug-ins and R: bits 0x1, 0x10,
// 0x2, 0x20 name r1, r1 + 1, r2, r2 + 1 (shifted by 8 for destinations).
uint32_t SyncExtensionRegisters(Processor* core, uint32_t mask, uint32_t r1, uint32_t r2, bool to_plugin) {
    // Without an extension manager no register has an owner, so a mask that selects one fails
    // while an empty mask still succeeds.
    ExtensionManager* extensions = core->units().extensions;
    const uint32_t shift = to_plugin ? 8 : 0;
    const struct {
        uint32_t bit;
        uint32_t reg;
    } slots[] = {{0x1, r1}, {0x10, r1 + 1}, {0x2, r2}, {0x20, r2 + 1}};
    uint32_t result = 1;
    for (const auto& slot : slots) {
        // For sources, mask 0x11 selects r1 and r1 + 1. For destinations the bits move up by 8, so
        // the same registers are selected by 0x1100.
        if ((mask & (slot.bit << shift)) == 0) {
            continue;
        }
        EiaExtension* owner = extensions != nullptr ? extensions->GetCoreRegisterOwner(slot.reg) : nullptr;
        // A register without a plug-in ends the copy at once. Registers handled in earlier rounds
        // stay copied; nothing is rolled back.
        if (owner == nullptr || owner->plugin == nullptr) {
            return 0;
        }
        // For a write to the plug-in this is the value sent. For a read it is only a start value
        // that the plug-in overwrites.
        unsigned value = core->state().R[slot.reg & 63];
        const int done = to_plugin ? owner->plugin->write_core_reg(slot.reg, value, 0)
                                   : owner->plugin->read_core_reg(slot.reg, &value, 0);
        if (done == 0) {
            return 0;
        }
        if (!to_plugin) {
            core->state().R[slot.reg & 63] = value;
        }
        // The plug-in's own non-zero answer is passed on, so the result is that of the last
        // register copied, or 1 if none was selected.
        result = static_cast<uint32_t>(done);
    }
    return result;
}

// The operand block of an extension instruction from the core's operand area.
template <typename Block> Block EiaOperandsOf(const State& s) {
    Block block{};
    // Only core registers and immediates keep their description; other kinds are reported to the
    // plug-in as 0.
    auto kind = [](OperandDescription d) -> uint8_t {
        return d == kOperandDescription_CORE_REG || d == kOperandDescription_IMM ? static_cast<uint8_t>(d)
                                                                                 : 0;
    };
    const EiaOperands_& area = s.eia_opds;
    // Destinations fill slots 0 and 1 and sources slots 2 to 4, whatever num_dests and num_sources
    // say; the counts tell the plug-in which of them are in use.
    for (uint32_t i = 0; i < 2; ++i) {
        // The cast follows the slot's own type, so one template fills both the 32-bit and the
        // 64-bit block.
        block.slots[i].value = static_cast<decltype(block.slots[i].value)>(area.dests[i].operand);
        block.slots[i].kind = kind(area.dests[i].description);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        block.slots[2 + i].value = static_cast<decltype(block.slots[i].value)>(area.sources[i].operand);
        block.slots[2 + i].kind = kind(area.sources[i].description);
    }
    block.num_dests = area.num_dests;
    block.num_sources = area.num_sources;
    block.set_flags = area.set_flags;
    block.instruction_word = area.instruction_word;
    return block;
}

template <bool kWide> uint32_t RunEiaInstruction(Processor* core, void* record) {
    // Returns 1 when the plug-in executed the instruction. On 0 an exception has been entered
    // already and native code must leave.
    const auto* instruction = static_cast<const isa::zorn::EiaInstruction*>(record);
    ExtensionManager* extensions = core->units().extensions;
    State& s = core->state();
    // A record that does not lead to a plug-in is an illegal instruction of the simulated program,
    // not a failure of the simulator.
    if (instruction == nullptr || instruction->extension == nullptr ||
        instruction->extension->plugin == nullptr || extensions == nullptr) {
        EnterIllegalInstruction(core);
        return 0;
    }
    ExtensionState& es = extensions->GetExtensionState();
    // Cleared before the plug-in runs, so that a cause left by an earlier instruction cannot be
    // taken for this one's.
    es.ClearException();
    ZORN_kestroext* plugin = instruction->extension->plugin;
    uint32_t result;
    if constexpr (kWide) {
        EiaOperands64 block = EiaOperandsOf<EiaOperands64>(s);
        block.core_number = core->isa_options().zornnum;
        result = plugin->execute64(instruction->descriptor, block);
    } else {
        EiaOperands32 block = EiaOperandsOf<EiaOperands32>(s);
        block.core_number = core->isa_options().zornnum;
        result = plugin->execute(instruction->descriptor, block);
    }
    exc::Exception& e = core->exception();
    // A plug-in that refuses the instruction makes it illegal, and what it put into the extension
    // state is ignored.
    if (result == kEiaNotImplemented) {
        EnterIllegalInstruction(core);
        return 0;
    }
    if (result == kEiaException) {
        // The plug-in reported its own exception in the extension state.
        e.Vector(ExceptionVectorEnum::Extension);
        // The vector number is copied back, so that the extension state and the core's exception
        // record name the same vector; cause and parameter travel the other way.
        es.vector = static_cast<uint8_t>(e.vector_number);
        e.cause_number = es.cause;
        e.param_number = es.param;
        e.efa = s.pc;
        e.eret = s.pc;
        core->EnterException();
        return 0;
    }
    return 1;
}

// Decodes the instruction at `pc` again, without side effects; false when it cannot be read.
bool DecodeAt(Processor* core, uint32_t pc, isa::zorn::Dcode* dcode) {
    if (core->fetch_unit() == nullptr) {
        return false;
    }
    // Without a memory unit there is no translation, and the PC itself serves as the physical
    // address.
    uint64_t paddr = pc;
    if (mmu::MemoryUnitInterface* unit = core->units().memory_unit;
        unit != nullptr && !unit->Translate(pc, true, &paddr)) {
        return false;
    }
    return core->fetch_unit()->FetchAndDecode(pc, paddr, dcode) == 0;
}

} // namespace

extern "C" {

// Memory accessors.

int cpuRead8U(cpuContext ctx) {
    // The accessors differ only in width, extension and caching, all fixed at compile time.
    // Generated code has to fill m_addr and m_reg before a call, and the answer is 0 for a failed
    // access or one of AccessOutcome's values.
    return ReadAccessor<uint8_t, false>(ctx);
}
int cpuRead8UDI(cpuContext ctx) {
    // The DI forms run the same body with the uncached switch on.
    return ReadAccessor<uint8_t, true>(ctx);
}
int cpuRead8S(cpuContext ctx) {
    // The signed type makes the load extend the sign: byte 0xFF arrives in the register as
    // 0xFFFFFFFF, where cpuRead8U gives 0x000000FF.
    return ReadAccessor<int8_t, false>(ctx);
}
int cpuRead8SDI(cpuContext ctx) {
    return ReadAccessor<int8_t, true>(ctx);
}
int cpuRead16U(cpuContext ctx) {
    return ReadAccessor<uint16_t, false>(ctx);
}
int cpuRead16UDI(cpuContext ctx) {
    return ReadAccessor<uint16_t, true>(ctx);
}
int cpuRead16S(cpuContext ctx) {
    return ReadAccessor<int16_t, false>(ctx);
}
int cpuRead16SDI(cpuContext ctx) {
    return ReadAccessor<int16_t, true>(ctx);
}
int cpuRead32U(cpuContext ctx) {
    return ReadAccessor<uint32_t, false>(ctx);
}
int cpuRead32UDI(cpuContext ctx) {
    return ReadAccessor<uint32_t, true>(ctx);
}
int cpuRead64U(cpuContext ctx) {
    // A 64-bit load writes a register pair, so m_reg is rounded down to an even number.
    return ReadAccessor<uint64_t, false>(ctx);
}
int cpuRead64UDI(cpuContext ctx) {
    return ReadAccessor<uint64_t, true>(ctx);
}
int cpuWrite8U(cpuContext ctx) {
    // Writes take their value from m_data and ignore m_reg. Signed forms are not needed, since a
    // store only cuts the value to its width.
    return WriteAccessor<uint8_t, false>(ctx);
}
int cpuWrite8UDI(cpuContext ctx) {
    return WriteAccessor<uint8_t, true>(ctx);
}
int cpuWrite16U(cpuContext ctx) {
    return WriteAccessor<uint16_t, false>(ctx);
}
int cpuWrite16UDI(cpuContext ctx) {
    return WriteAccessor<uint16_t, true>(ctx);
}
int cpuWrite32U(cpuContext ctx) {
    return WriteAccessor<uint32_t, false>(ctx);
}
int cpuWrite32UDI(cpuContext ctx) {
    return WriteAccessor<uint32_t, true>(ctx);
}
int cpuWrite64U(cpuContext ctx) {
    // The only width for which m_data[1] matters, so generated code has to set both words.
    return WriteAccessor<uint64_t, false>(ctx);
}
int cpuWrite64UDI(cpuContext ctx) {
    return WriteAccessor<uint64_t, true>(ctx);
}

// Exclusive and atomic accesses.

int cpuLLOCK(cpuContext ctx, uint8 uncached) {
    // Only an `uncached` of exactly 1 bypasses the cache; other values mean a normal access. The
    // answer is 0 or 1, without the halt and reset codes of the plain accessors.
    State& s = ctx->state();
    uint32_t value = 0;
    if (ctx->LoadLocked<uint32_t>(s.m_addr, &value, uncached == 1 ? kCacheModeUncached : kCacheModeNormal) ==
        kMemoryAccessFailed) {
        return 0;
    }
    s.R[s.m_reg & 63] = value;
    return 1;
}

int cpuLLOCKD(cpuContext ctx, uint8 uncached) {
    State& s = ctx->state();
    uint64_t value = 0;
    if (ctx->LoadLocked<uint64_t>(s.m_addr, &value, uncached == 1 ? kCacheModeUncached : kCacheModeNormal) ==
        kMemoryAccessFailed) {
        return 0;
    }
    // The pair is written in one go after the whole value has been loaded, so a failed access
    // changes neither register.
    WritePair(ctx, s.m_reg, value);
    return 1;
}

int cpuSCOND(cpuContext ctx, uint8 uncached) {
    State& s = ctx->state();
    // The core's result is handed to generated code as it is, so its values are those of
    // StoreConditional and not those of AccessOutcome.
    return ctx->StoreConditional<uint32_t>(s.m_addr, s.m_data[0],
                                           uncached == 1 ? kCacheModeUncached : kCacheModeNormal);
}

int cpuSCONDD(cpuContext ctx, uint8 uncached) {
    State& s = ctx->state();
    // The words are joined low word first, the same order that WriteAccessor expects in m_data.
    const uint64_t value = uint64_t{s.m_data[1]} << 32 | s.m_data[0];
    return ctx->StoreConditional<uint64_t>(s.m_addr, value,
                                           uncached == 1 ? kCacheModeUncached : kCacheModeNormal);
}

int cpuAtomicExchange(cpuContext ctx, uint32 address, uint32* value, uint8 uncached) {
    // The core gets the caller's pointer, so the value to store and the value read back share one
    // variable.
    return ctx->AtomicExchange(address, value, uncached == 1 ? kCacheModeUncached : kCacheModeNormal);
}

// Records a failed access for the trace and nothing else: it enters no exception and does nothing
// while instruction tracing is off.
void cpuHandleMemoryError(cpuContext ctx, uint32 address, uint32 formatter) {
    if (!Tracing(ctx)) {
        return;
    }
    if (isa::trace::Tracer* tracer = ctx->tracer()) {
        // The access item of the failed access, marked as an exception, before the entry.
        tracer->memory.exception = 1;
        tracer->memory.addr = address;
        tracer->memory.data[0] = 0;
        tracer->memory.data[1] = 0;
        tracer->RegisterTraceFormaterByIndex(formatter);
    }
    // Called even without a tracer object; the block above only adds the details of the access.
    ctx->TraceException();
}

// Device I/O: the access goes through the selected memory instance, whose miss path reaches
// the device that owns the page.
int cpuIoWrite(cpuContext ctx, void* block, uint32 address, void* data, uint8 size) {
    (void)block;
    // Captured before the store, because the device reached by it may halt or reset the core.
    // `data` must point to a host value of at least `size` bytes, which is read at exactly that
    // width.
    const AccessOutcome outcome(ctx);
    switch (size) {
    case 1:
        return Store<uint8_t>(ctx, address, *static_cast<uint8_t*>(data), false) ? outcome.Done() : 0;
    case 2:
        return Store<uint16_t>(ctx, address, *static_cast<uint16_t*>(data), false) ? outcome.Done() : 0;
    case 4:
        return Store<uint32_t>(ctx, address, *static_cast<uint32_t*>(data), false) ? outcome.Done() : 0;
    case 8:
        return Store<uint64_t>(ctx, address, *static_cast<uint64_t*>(data), false) ? outcome.Done() : 0;
    default:
        Unreachable(__LINE__);
    }
}

int cpuIoRead(cpuContext ctx, void* block, uint32 address, uint8 reg, uint8 size) {
    (void)block;
    // Eight bytes are handled apart, because IoLoad writes a single register and this case fills a
    // pair.
    if (size == 8) {
        const AccessOutcome outcome(ctx);
        uint64_t pair = 0;
        if (!Load<uint64_t, uint64_t>(ctx, address, &pair, false)) {
            return 0;
        }
        WritePair(ctx, reg, pair);
        return outcome.Done();
    }
    return IoLoad<uint8_t, uint16_t>(ctx, address, reg, size, true);
}

int cpuIoReadS(cpuContext ctx, void* block, uint32 address, uint8 reg, uint8 size) {
    (void)block;
    // Only the narrow sizes need sign extension, so 4-byte loads are switched off here and belong
    // to cpuIoRead.
    return IoLoad<int8_t, int16_t>(ctx, address, reg, size, false);
}

// Control and system functions.

void cpuEmulateTrap(cpuContext ctx) {
    // A core without this host link ignores the request.
    if (hostlink::HostlinkInterface* gnu = ctx->hostlink(hostlink::HostlinkInterface::kGnu)) {
        gnu->ProcessRequest();
    }
}

void cpuProcessHostlink(cpuContext ctx) {
    if (hostlink::HostlinkInterface* corvid = ctx->hostlink(hostlink::HostlinkInterface::kCorvid)) {
        corvid->ProcessRequest();
    }
}

void cpuTimerSync(cpuContext ctx) {
    if (timer::TimerInterface* timer = ctx->units().timer) {
        timer->Synchronise();
    }
}

int cpuHaltSimulation(cpuContext ctx, uint32 pc) {
    const uint64_t n = InstructionCount(ctx);
    uint64_t* halt_point = HaltPoint(ctx);
    // The instruction count identifies the stop. The first call at count 100 stores 100 and
    // answers 1; when the run resumes at the same instruction the count is still 100, and the
    // answer 0 lets it execute. Without a halt point each call stops.
    if (halt_point != nullptr && *halt_point == n) {
        // Stopped at this instruction once already: go on past it.
        return 0;
    }
    ctx->SetRunning(false);
    if (halt_point != nullptr) {
        *halt_point = n;
    }
    // The PC is set back to this instruction, so that a resumed run starts with it.
    ctx->state().pc = pc;
    return 1;
}

void cpuExcEnter(cpuContext ctx, uint32 ecr, uint32 efa, uint32 eret) {
    exc::Exception& e = ctx->exception();
    // The register packs vector, cause and parameter in one byte each: 0x00060102 gives vector 6,
    // cause 1 and parameter 2. The top byte is ignored.
    e.vector_number = (ecr >> 16) & 0xFF;
    e.cause_number = (ecr >> 8) & 0xFF;
    e.param_number = ecr & 0xFF;
    e.efa = efa;
    e.eret = eret;
    ctx->EnterException();
}

void cpuExcExit(cpuContext ctx) {
    ctx->ExitException();
}

void cpuIrqExit(cpuContext ctx, int level) {
    ctx->ExitInterrupt(level);
}

void cpuHalt(cpuContext ctx) {
    ctx->Halt(true);
}

int cpuBreak(cpuContext ctx) {
    // On 1 the core has taken the break. On 0 an exception has been entered instead, so native
    // code has to leave through the new PC.
    if (ctx->BreakInst(true, false)) {
        return 1;
    }
    // A break the core refuses (user mode without user breaks) left its exception prepared.
    ctx->EnterException();
    return 0;
}

void cpuFlag(cpuContext ctx, uint32 value, uint32 operand) {
    // The operand arrives as a number, and any non-zero value counts as true.
    ctx->FlagInst(value, operand != 0);
}

// The kind is the instruction's opcode: 'W' is sleep, 'Z' wlfc.
static_assert(isa::zorn::OpCode::sleep == 'W' && isa::zorn::OpCode::wlfc == 'Z');
int cpuSleepOrWait(cpuContext ctx, uint32 operand, uint8 kind) {
    State& s = ctx->state();
    // The range test rests on the order of the opcodes, with sleep as the lowest and wlfc as the
    // highest accepted kind.
    if (kind < isa::zorn::OpCode::sleep || kind > isa::zorn::OpCode::wlfc) {
        Unreachable(__LINE__);
    }
    if (kind == isa::zorn::OpCode::sleep) {
        // Only a sleep is counted; wlfc has no counter here.
        if (PerformanceCounters* counters = ctx->performance_counters()) {
            counters->IncIfEnabled(PerformanceCounters::kSleep);
        }
    } else if (kind == isa::zorn::OpCode::wlfc) {
        // Bit 0 of the word behind LPA tells whether a reservation is held. Without one, or in
        // user mode with US clear, wlfc does not wait and answers 1 at once. A null LPA counts as
        // no reservation.
        const bool reserved = s.LPA != nullptr && (*s.LPA & 1) != 0;
        if (!reserved || (s.U != 0 && s.US == 0)) {
            return 1;
        }
    }
    // A sleep counts the rest of the whole budget, not of native code's slice of it.
    ctx->run_loop().ReturnHeldBudget();
    // The interpreter hands the core the operand's low byte.
    return ctx->SleepOrWaitInst(operand & 0xFF, kind) ? 1 : 0;
}

// Zero means that the instruction did not complete, either because the check raised an exception
// or because the read itself failed.
int cpuR_AUX(cpuContext ctx, uint32 number, uint32* value) {
    if (!AuxAccessAllowed(ctx, number, true)) {
        return 0;
    }
    return ctx->AuxRegRead(number, value, kAuxAccessProgram) ? 1 : 0;
}

// Answers 2 when the write did not complete, 1 when it did but actions are now pending, and 0 when
// native code can simply go on. Zero is the good case here, unlike in the accessors.
int cpuW_AUX(cpuContext ctx, uint32 number, uint32 value) {
    // A write of LP_START or LP_END that the core takes without its checks would pass the access
    // check here too.
    if (!ctx->WriteLoopRegisterUnchecked(number, value, kAuxAccessProgram) &&
        (!AuxAccessAllowed(ctx, number, false) || !ctx->AuxRegWrite(number, value, kAuxAccessProgram))) {
        return 2;
    }
    // Read after the write, because the write itself may post an action, such as an interrupt that
    // it has just enabled.
    return LoadPendingActions(&ctx->state()) != 0 ? 1 : 0;
}

// An lp's own writes of LP_START and LP_END: the core makes them as the interpreter's lp does,
// without the access checks and SR actionpoints of a program's sr, which cpuW_AUX applies.
void cpuW_LP_AUX(cpuContext ctx, uint32 number, uint32 value) {
    // The last argument is 0 instead of kAuxAccessProgram, which marks the write as the core's
    // own. A register that the short path does not take goes through the general write.
    if (!ctx->WriteLoopRegisterUnchecked(number, value, 0)) {
        ctx->AuxRegWrite(number, value, 0);
    }
}

void cpuW_LP_END(cpuContext ctx, uint32 loop_end, uint32 loop_start) {
    // The registry belongs to the translation port, so a core without one has nowhere to note the
    // loop.
    jit::TranslationPort* port = ctx->translation();
    if (port == nullptr) {
        return;
    }
    profile::ImplicitControlFlow& loops = port->profile().loops();
    // Only this thread writes the registry, so the look-up needs no lock.
    if (loops.HasLoop(loop_end, loop_start)) {
        return;
    }
    loops.Add(loop_end, loop_start);
}

void cpuRegisterTranslationForRemoval(cpuContext ctx, uint32 address) {
    // The 32-bit address is widened with zeros and passed on as it is; no page translation takes
    // place here.
    ctx->RemoveTranslation(uint64_t{address});
}

// Histograms, instruction history and instrumentation points.

void cpuHistInc(cpuContext ctx, uint32 index, uint32 key) {
    PerformanceCounters* counters = ctx->performance_counters();
    // Three things make this a no-op: no counters, an index past the last histogram, or a
    // histogram that was not created. The index is checked before the cast to the enumeration.
    if (counters != nullptr && index < PerformanceCounters::kHistogramCount) {
        if (util::Histogram* histogram =
                counters->histogram(static_cast<PerformanceCounters::HistogramId>(index))) {
            histogram->inc(key);
        }
    }
}

void cpuMultiHistInc(cpuContext ctx, uint32 index, uint32 key1, uint32 key2) {
    PerformanceCounters* counters = ctx->performance_counters();
    // Works like cpuHistInc but has its own limit, as the two-key histograms are numbered
    // separately.
    if (counters != nullptr && index < PerformanceCounters::kMultiHistogramCount) {
        if (util::MultiHistogram* histogram =
                counters->multi_histogram(static_cast<PerformanceCounters::MultiHistogramId>(index))) {
            histogram->inc(key1, key2);
        }
    }
}

void cpuInstrHistoryPush(cpuContext ctx, uint32 pc) {
    if (InstructionHistoryInterface* history = ctx->instruction_history()) {
        history->Push(pc);
    }
}

void cpuInstrHistoryPop(cpuContext ctx) {
    if (InstructionHistoryInterface* history = ctx->instruction_history()) {
        history->Pop();
    }
}

// Answers 1 when a handler wants to stop before the instruction at the current PC, which therefore
// must be up to date in the state. The activity bit is tested first, so that the handlers are not
// searched for nothing.
int cpuIptAboutToExecuteInstr(cpuContext ctx) {
    ipt::IPTManager* ipt = ctx->ipt_manager();
    if (ipt == nullptr || (ipt->active_kinds() & ipt::IPTManager::kAboutToExecuteActive) == 0) {
        return 0;
    }
    if (!ipt->exec_about_to_execute_instruction_ipt_handlers(ctx->state().pc)) {
        return 0;
    }
    // The posted action makes the core stop. The halt point is then set to the current count, so
    // cpuHaltSimulation does not stop a second time at the same instruction.
    PostPendingAction(&ctx->state(), kPendingIptStop);
    if (uint64_t* halt_point = HaltPoint(ctx)) {
        *halt_point = InstructionCount(ctx);
    }
    return 1;
}

void cpuIptNotifyBeginInstrExecution(cpuContext ctx, uint32 pc, uint32 size) {
    ipt::IPTManager* ipt = ctx->ipt_manager();
    // The handlers are called only while at least one of this kind is active; the end and
    // basic-block notifications follow the same pattern.
    if (ipt != nullptr && (ipt->active_kinds() & ipt::IPTManager::kBeginInstructionActive) != 0) {
        ipt->notify_begin_instruction_execution_ipt_handlers(pc, size);
    }
}

void cpuIptNotifyEndInstrExecution(cpuContext ctx, uint32 pc, uint32 cycles) {
    ipt::IPTManager* ipt = ctx->ipt_manager();
    if (ipt != nullptr && (ipt->active_kinds() & ipt::IPTManager::kEndInstructionActive) != 0) {
        ipt->notify_end_instruction_execution_ipt_handlers(pc, cycles);
    }
}

void cpuIptNotifyBeginBasicBlockExecution(cpuContext ctx, uint32 address) {
    ipt::IPTManager* ipt = ctx->ipt_manager();
    if (ipt != nullptr && (ipt->active_kinds() & ipt::IPTManager::kBeginBasicBlockActive) != 0) {
        ipt->notify_begin_basic_block_instruction_execution_ipt_handlers(address);
    }
}

// Tracing: nothing unless instruction tracing is on.

void cpuTraceInstruction(cpuContext ctx, uint32 pc, uint32 word, uint32 limm) {
    (void)word;
    (void)limm;
    if (!Tracing(ctx)) {
        return;
    }
    // The instruction is decoded afresh from its PC, and the word and long immediate passed in are
    // not used. If it cannot be read, no trace line is started.
    isa::zorn::Dcode dcode;
    if (DecodeAt(ctx, pc, &dcode)) {
        ctx->TraceInstruction(pc, &dcode);
    }
}

void cpuTraceSetWriteBackEnabled(cpuContext ctx, uint8 enabled) {
    // Works whether or not instruction tracing is on, as it sets a switch and prints nothing.
    if (isa::trace::Tracer* tracer = ctx->tracer()) {
        tracer->write_back.enabled = enabled != 0 ? 1 : 0;
    }
}

void cpuTraceWriteBack(cpuContext ctx, uint32 reg, uint32 value) {
    if (Tracing(ctx)) {
        ctx->TraceWriteBack(reg, value);
    }
}

void cpuTraceException(cpuContext ctx) {
    if (Tracing(ctx)) {
        ctx->TraceException();
    }
}

void cpuTraceLpBack(cpuContext ctx) {
    if (Tracing(ctx)) {
        ctx->TraceLoopBack();
    }
}

void cpuTraceLpCount(cpuContext ctx) {
    if (Tracing(ctx)) {
        ctx->TraceLoopCount();
    }
}

void cpuTraceLpInst(cpuContext ctx, int kind, uint32 address) {
    if (Tracing(ctx)) {
        ctx->TraceLoopInst(kind, address);
    }
}

void cpuTraceMul64Inst(cpuContext ctx) {
    if (Tracing(ctx)) {
        // The trace function is told whether the multiplier is the 32-bit DSP option, which is
        // read from the options on each call.
        ctx->TraceMUL64((ctx->isa_options().mpy_options & arch::conf::IsaOptions::kMult32Dsp) != 0);
    }
}

void cpuTraceMemSideEffect(cpuContext ctx) {
    // Generated code leaves address, data, kind and bit set in the t_ fields before calling. Only
    // the tracer's presence is tested, not the trace option.
    isa::trace::Tracer* tracer = ctx->tracer();
    if (tracer == nullptr) {
        return;
    }
    const State& s = ctx->state();
    // A non-zero bit set marks the access as one that raised an exception.
    tracer->memory.exception = s.t_bitset != 0 ? 1 : 0;
    tracer->memory.addr = s.t_addr;
    // The value is split low word first: 0x0000000200000001 gives data[0] = 1 and data[1] = 2.
    tracer->memory.data[0] = static_cast<uint32_t>(s.t_data);
    tracer->memory.data[1] = static_cast<uint32_t>(s.t_data >> 32);
    tracer->RegisterTraceFormaterByIndex(s.t_kind);
}

void cpuTraceCustomMemRegSideEffect(cpuContext ctx) {
    isa::trace::Tracer* tracer = ctx->tracer();
    if (tracer == nullptr) {
        return;
    }
    // Uses the same t_ fields as cpuTraceMemSideEffect, so they must be filled anew before each of
    // the two calls.
    const State& s = ctx->state();
    // Here the bit set carries the register number.
    tracer->custom.addr = s.t_addr;
    tracer->custom.value[0] = static_cast<uint32_t>(s.t_data);
    tracer->custom.value[1] = static_cast<uint32_t>(s.t_data >> 32);
    tracer->custom.reg = s.t_bitset;
    // Dispatch comes before formatting, and both rely on the record that was filled just above.
    tracer->DispatchCustomSideEffect(s.t_kind);
    tracer->TraceFormatCustomSideEffect();
}

void cpuTraceLR(cpuContext ctx, uint32 reg, uint32 value, int ok) {
    if (Tracing(ctx)) {
        ctx->TraceLR(reg, value, ok != 0);
    }
}

void cpuTraceSR(cpuContext ctx, uint32 reg, uint32 value, int ok) {
    if (Tracing(ctx)) {
        ctx->TraceSR(reg, value, ok != 0);
    }
}

void cpuTraceRTIE(cpuContext ctx) {
    if (Tracing(ctx)) {
        ctx->TraceRTIE();
    }
}

void cpuTraceCommit(cpuContext ctx, int executed) {
    if (Tracing(ctx)) {
        // The commit closes the instruction's record and the emit hands it on, so this has to be
        // the last trace call of an instruction.
        ctx->TraceCommit(executed != 0);
        ctx->TraceEmit();
    }
}

void cpuTraceXYWriteBack(cpuContext ctx, uint32 reg, uint32 value) {
    if (Tracing(ctx)) {
        ctx->TraceXYWriteBack(reg, value);
    }
}

// Cycle queries of the memory timing model.

uint16 cpuFetchCycles(cpuContext ctx, uint32 address) {
    // A fetch is timed as a 4-byte read of the instruction side.
    return Cycles(ctx, address, 2, kestro::uarch::mem::kPropertyFetch);
}

uint16 cpuReadCycles(cpuContext ctx, uint32 address, uint32 log2_size) {
    // The size is given as a logarithm, so 3 asks for the cost of an 8-byte read. As in the other
    // queries, a core without a timing model answers 0.
    return Cycles(ctx, address, log2_size, kestro::uarch::mem::kPropertyRead);
}

uint16 cpuWriteCycles(cpuContext ctx, uint32 address, uint32 log2_size) {
    return Cycles(ctx, address, log2_size, kestro::uarch::mem::kPropertyWrite);
}

// FPX.

void cpuFPX_SPFP(cpuContext ctx, uint32 op, uint32* dst, uint32 a, uint32 b, int flags) {
    // Without the unit the call does nothing and leaves the destination unchanged. No exception is
    // raised, unlike in the FPU wrappers below.
    if (FpxExtensionInterface* fpx = ctx->fpx()) {
        fpx->SPFPInst(op, dst, a, b, flags != 0);
    }
}

void cpuFPX_DPFP(cpuContext ctx, uint32 op, uint32* dst, uint32 a, uint32 b, int flags) {
    if (FpxExtensionInterface* fpx = ctx->fpx()) {
        fpx->DPFPInst(op, dst, a, b, flags != 0);
    }
}

void cpuFPX_DEXCL(cpuContext ctx, uint32 op, uint32* dst, uint32 a, uint32 b) {
    if (FpxExtensionInterface* fpx = ctx->fpx()) {
        fpx->DEXCLInst(op, dst, a, b);
    }
}

void cpuFPX_TraceInst(cpuContext ctx, uint32 op) {
    if (FpxExtensionInterface* fpx = ctx->fpx()) {
        fpx->TraceInst(op);
    }
}

// FPU.

#define KESTRO_FPU_BINARY(name, member, type)                                                                \
    int name(cpuContext ctx, uint32 pc, type* dst, type a, type b) {                                         \
        return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.member(dst, a, b); });              \
    }
// Each line defines one exported function that forwards its operands to the unit's member of
// similar name. The last argument sets the operand width, uint32 for single and uint64 for double
// precision.
KESTRO_FPU_BINARY(cpuFPU_FSMUL, FSMul, uint32)
KESTRO_FPU_BINARY(cpuFPU_FSADD, FSAdd, uint32)
KESTRO_FPU_BINARY(cpuFPU_FSSUB, FSSub, uint32)
KESTRO_FPU_BINARY(cpuFPU_FSMADD, FSMadd, uint32)
KESTRO_FPU_BINARY(cpuFPU_FSMSUB, FSMsub, uint32)
KESTRO_FPU_BINARY(cpuFPU_FSDIV, FSDiv, uint32)
KESTRO_FPU_BINARY(cpuFPU_FDMUL, FDMul, uint64)
KESTRO_FPU_BINARY(cpuFPU_FDADD, FDAdd, uint64)
KESTRO_FPU_BINARY(cpuFPU_FDSUB, FDSub, uint64)
KESTRO_FPU_BINARY(cpuFPU_FDMADD, FDMadd, uint64)
KESTRO_FPU_BINARY(cpuFPU_FDMSUB, FDMsub, uint64)
KESTRO_FPU_BINARY(cpuFPU_FDDIV, FDDiv, uint64)
#undef KESTRO_FPU_BINARY

int cpuFPU_FSCMP(cpuContext ctx, uint32 pc, uint32 a, uint32 b) {
    // The compares have no destination operand; otherwise they follow the same path through Fpu,
    // with the PC stored first.
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FSCmp(a, b); });
}
int cpuFPU_FSCMPF(cpuContext ctx, uint32 pc, uint32 a, uint32 b) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FSCmpf(a, b); });
}
int cpuFPU_FDCMP(cpuContext ctx, uint32 pc, uint64 a, uint64 b) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FDCmp(a, b); });
}
int cpuFPU_FDCMPF(cpuContext ctx, uint32 pc, uint64 a, uint64 b) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FDCmpf(a, b); });
}
int cpuFPU_FSSQRT(cpuContext ctx, uint32 pc, uint32* dst, uint32 a) {
    // The square roots take one source operand, which is why the two-operand macro does not cover
    // them.
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FSSqrt(dst, a); });
}
int cpuFPU_FDSQRT(cpuContext ctx, uint32 pc, uint64* dst, uint64 a) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FDSqrt(dst, a); });
}
int cpuFPU_FCVT32(cpuContext ctx, uint32 pc, uint32* dst, uint32 a, uint32 mode) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FCvt32(dst, a, mode); });
}
int cpuFPU_FCVT32_64(cpuContext ctx, uint32 pc, uint64* dst, uint32 a, uint32 mode) {
    // The two numbers in the name are source and destination width: this one reads 32 bits and
    // writes 64, and cpuFPU_FCVT64_32 does the reverse.
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FCvt32_64(dst, a, mode); });
}
int cpuFPU_FCVT64(cpuContext ctx, uint32 pc, uint64* dst, uint64 a, uint32 mode) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FCvt64(dst, a, mode); });
}
int cpuFPU_FCVT64_32(cpuContext ctx, uint32 pc, uint32* dst, uint64 a, uint32 mode) {
    return Fpu(ctx, pc, [&](FpuExtensionInterface& fpu) { return fpu.FCvt64_32(dst, a, mode); });
}

// First-generation DSP.

#define KESTRO_DSP1(name, routine)                                                                           \
    void name(cpuContext ctx, int op, uint32* dst, uint32 a, uint32 b, uint32 flags) {                       \
        Xmac(ctx, #name, &DspExtension::routine, op, dst, a, b, flags);                                      \
    }
// The macro passes the function's own name along, so the error logged on a core without the unit
// names the call that failed.
KESTRO_DSP1(cpuDSP_MUL24_S, MUL24S)
KESTRO_DSP1(cpuDSP_MUL24_U, MUL24U)
KESTRO_DSP1(cpuDSP_MULL_S, MULLS)
KESTRO_DSP1(cpuDSP_MULL_U, MULLU)
KESTRO_DSP1(cpuDSP_MULD_S, MULDS)
KESTRO_DSP1(cpuDSP_MULD_U, MULDU)
#undef KESTRO_DSP1

void cpuDSP_VBFDW(cpuContext ctx, uint32* dst, uint32 a, uint32 flags) {
    // Only the write-back bit is passed on, so flags of 3 arrive as 1 and no flag setting is
    // requested. The unused second operand is 0.
    Xmac(ctx, "cpuDSP_VBFDW", &DspExtension::VBFDW, DspExtension::kNoOpcode, dst, a, 0, flags & 1);
}

void cpuDSP_FBFDW(cpuContext ctx, uint32* dst, uint32 a, uint32 flags) {
    // Unlike cpuDSP_VBFDW this passes the flag word whole, so bit 1 can ask for flag setting.
    Xmac(ctx, "cpuDSP_FBFDW", &DspExtension::FBFDW, DspExtension::kNoOpcode, dst, a, 0, flags);
}

void cpuDSP_CRC(cpuContext ctx, uint32* dst, uint32 a, uint32 b, uint32 flags) {
    Xmac(ctx, "cpuDSP_CRC", &DspExtension::CRC, DspExtension::kNoOpcode, dst, a, b, flags);
}

void cpuDSP_MULPF(cpuContext ctx, int op, uint32* dst1, uint32* dst2, uint8 b, uint8 c, uint32 flags) {
    // Calls the unit directly, because the operand record used by Xmac has room for one
    // destination and this instruction has two. The flag bits keep their meaning.
    if (DspExtension* unit = XmacUnit(ctx, "cpuDSP_MULPF")) {
        unit->MULPF(op, dst1, dst2, b, c, (flags & 1) != 0, (flags & 2) != 0);
    }
}

// Generated code carries these calls only when it was translated with tracing on, so they do
// not test the trace switch.
void cpuDSP_TraceMul64(cpuContext ctx) {
    ctx->TraceMUL64((ctx->isa_options().mpy_options & arch::conf::IsaOptions::kMult32Dsp) != 0);
}
void cpuDSP_TraceDmulpf(cpuContext ctx, uint8 b, uint8 c) {
    ctx->TraceDMULPF(b, c);
}
void cpuDSP_TraceMul24(cpuContext ctx) {
    ctx->TraceMUL24();
}
void cpuDSP_TraceMuld(cpuContext ctx) {
    ctx->TraceMULD();
}
void cpuDSP_TraceMull(cpuContext ctx) {
    ctx->TraceMULL();
}
void cpuDSP_TraceVbfdw(cpuContext ctx, uint8 reg) {
    ctx->TraceVBFDW(reg);
}

// UIX and XY memory.

void cpuEXEC_UIX(cpuContext ctx, uint32 index, uint32* dst, uint32 a, uint32 b) {
    UIXExtension* uix = ctx->uix();
    // The index is checked before use, and a missing unit or an index out of range is an
    // assertion, not an exception of the simulated program.
    if (uix == nullptr || index >= UIXExtension::kOperationCount) {
        Unreachable(__LINE__);
    }
    uix->Execute(index, dst, a, b);
}

void cpuXY_UpdateXyPtrReg(cpuContext ctx, uint32 modifiers, uint32 pointers, uint8 mask) {
    // Without XY memory there are no pointer registers to update, and the call does nothing.
    if (xy::XyMemoryInterface* xy = ctx->xy_memory()) {
        xy::XyPtrRegOperand op;
        op.mask = mask;
        op.modifiers = modifiers;
        op.pointers = pointers;
        xy->UpdatePtrReg(op);
    }
}

// User extension instructions.

int cpuEiaCond(cpuContext ctx, void* record, uint8 cc) {
    // The core's own evaluator, as the interpreter asks it: in user mode a protected condition of
    // a Mode2 extension holds, so that the instruction reaches its permission check.
    if (const ConditionCode* evaluator = ctx->condition_code()) {
        return evaluator->Eval(cc) ? 1 : 0;
    }
    // Reached only on a core without an evaluator of its own. The record then supplies the
    // extension to ask, and a null record makes the condition false.
    const auto* condition = static_cast<const isa::zorn::EiaCondition*>(record);
    return condition != nullptr
               ? static_cast<int>(ExtensionManager::EvaluateCondition(condition->extension, cc))
               : 0;
}

uint32 cpuEiaSyncSrcs(cpuContext ctx, uint32 r1, uint32 r2, uint16 mask) {
    // Copies from the plug-ins into R, so that code working on R sees the extension's current
    // source values. A result of 0 means that a register had no owner or that its plug-in refused.
    return SyncExtensionRegisters(ctx, mask, r1, r2, false);
}

uint32 cpuEiaSyncDsts(cpuContext ctx, uint32 r1, uint32 r2, uint16 mask) {
    // The opposite direction: what is in R is sent to the plug-ins, selected by the upper byte of
    // the mask.
    return SyncExtensionRegisters(ctx, mask, r1, r2, true);
}

uint32 cpuEiaInstruction(cpuContext ctx, void* record) {
    return RunEiaInstruction<false>(ctx, record);
}

uint32 cpuEiaInstruction64(cpuContext ctx, void* record) {
    return RunEiaInstruction<true>(ctx, record);
}

int cpuEiaMissingPerms(cpuContext ctx, uint32 pc, uint32 word, uint8 has_limm, uint32 limm) {
    State& s = ctx->state();
    const ExtensionManager* extensions = ctx->units().extensions;
    // Kernel mode is not restricted, and neither is a core whose permission checking is off. Both
    // are settled before the instruction is examined.
    if (s.U == 0 || extensions == nullptr || !extensions->IsPermissionCheckingEnabled()) {
        return 0;
    }
    const uint32_t missing = ctx->GetMissingExtPermissions(pc, word, has_limm != 0, limm);
    if (missing == 0) {
        return 0;
    }
    exc::Exception& e = ctx->exception();
    e.Vector(ExceptionVectorEnum::PrivilegeViolation);
    // All ones is a special answer for an extension that user mode may not use at all, so there is
    // no single extension number to report.
    if (missing == 0xFFFFFFFFu) {
        e.Cause(ExceptionCauseEnum::KernelOnlyExtension)->ParamValue(0);
    } else {
        // The parameter is the number of the highest missing bit: for 0x12 there are 27 leading
        // zeros, and 31 - 27 gives 4. `missing` is not 0 here, so the result stays within 0 to 31.
        e.Cause(ExceptionCauseEnum::DisabledExtension)
            ->ParamValue(31 - static_cast<uint32_t>(std::countl_zero(missing)));
    }
    e.efa = pc;
    e.eret = pc;
    ctx->EnterException();
    // Traced after the entry. The answer 1 then tells native code to leave, as the instruction
    // must not run.
    if (Tracing(ctx)) {
        ctx->TraceException();
    }
    return 1;
}

uint32 cpuEiaGetLastExecLatency(cpuContext ctx, void* record) {
    (void)ctx;
    const auto* instruction = static_cast<const isa::zorn::EiaInstruction*>(record);
    // A record without a plug-in costs 0 cycles and raises nothing, because this is only a timing
    // query.
    if (instruction == nullptr || instruction->extension == nullptr ||
        instruction->extension->plugin == nullptr) {
        return 0;
    }
    return instruction->extension->plugin->get_latency();
}

// Second-generation DSP.

void cpuDSP(cpuContext ctx, uint32 op, uint32 a, uint32 b, uint32* dst, uint32 flags) {
    // A result of this form goes through the pointer, so the pair register is marked as absent.
    // The 64-bit forms do the opposite: they pass a null pointer and name the pair.
    Dsp2(ctx, op, a, b, dst, DspContext::kNoPairRegister, flags);
}

void cpuDSP_64__32_32(cpuContext ctx, uint32 op, uint32 a, uint32 b, uint8 reg, uint32 flags) {
    // The 32-bit operands are widened with zeros, so the unit sees zero high words.
    Dsp2(ctx, op, a, b, nullptr, reg, flags);
}

void cpuDSP_64__64_32(cpuContext ctx, uint32 op, uint64 a, uint32 b, uint8 reg, uint32 flags) {
    Dsp2(ctx, op, a, b, nullptr, reg, flags);
}

void cpuDSP_64__64_64(cpuContext ctx, uint32 op, uint64 a, uint64 b, uint8 reg, uint32 flags) {
    Dsp2(ctx, op, a, b, nullptr, reg, flags);
}

} // extern "C"

namespace jit {

bool GlobalRuntimeApiLlvmRegistrar::DoRegister() {
    static std::atomic<bool> registered{false};
    // The exchange lets exactly one call fill the table; later calls find the flag set and return
    // without adding the names twice.
    if (registered.exchange(true)) {
        return true;
    }
#define KESTRO_RUNTIME_FUNCTION(block, result, name, parameters)                                             \
    translate::RuntimeSymbols::Add(#name, reinterpret_cast<void*>(&name));
#include "translate/RuntimeApi.inc"
#undef KESTRO_RUNTIME_FUNCTION
    // The include above expands to one Add per entry of the list, pairing the function's name with
    // its address. A function must therefore be defined under exactly the listed name, or the
    // build fails.
    return true;
}

namespace {
// Before main: every in-process module of the run can resolve its calls.
const bool kRegistered = GlobalRuntimeApiLlvmRegistrar::DoRegister();
} // namespace

} // namespace jit

} // namespace kestro::sys::cpu
