/*
 * Implements the calls through which plug-ins reach a simulated core: tracing, registers, memory,
 * flags, interrupts, console output, exception fields and registration. Core register values pass
 * through the slots of State::R, which are filled from, or forwarded to, the plug-in that owns the
 * register. Memory goes through ReadBlock and WriteBlock, and program accesses that succeed are
 * also put in the memory trace when it is on. Register and memory calls return 0 when refused or
 * failed. Registration hands the plug-in's pointers to the options object.
 */
#include "sys/cpu/ext/ExtensionCallbacks.h"

#include <cstring>

#include "arch/conf/ExtensionOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/trace/Tracer.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/trace/MemoryTrace.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Flags.h"
#include "util/Os.h"

namespace kestro::sys::cpu {

namespace {

constexpr uint32_t kLoopCount = 60;
constexpr uint32_t kLastCoreRegister = 63;
// Memory tracing needs both bits, so callers compare the masked flags with this whole value
// instead of testing for nonzero.
constexpr uint8_t kTraceBoth =
    arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceMemory;

bool Tracing(const Processor* core) {
    return core != nullptr &&
           (core->sim_options().trace_flags & arch::conf::SimOptions::kTraceInstructions) != 0;
}

// True also guarantees a non-null core and memory trace, which TraceTransfer and
// add_inst_memory_transaction dereference without a further test.
bool TracingMemory(const Processor* core) {
    return core != nullptr && (core->sim_options().trace_flags & kTraceBoth) == kTraceBoth &&
           core->memory_trace() != nullptr;
}

// One memory-trace record of a plug-in's access: 1, 2 and 4 bytes zero-extended, other sizes
// their first eight bytes.
void TraceTransfer(Processor* core, bool write, uint32_t address, const void* data, uint32_t size) {
    // Starts at zero because the copy below may fill only part of it; the untouched bytes supply
    // the zero extension.
    uint64_t value = 0;
    // The length works out as the smaller of size and 8, which keeps the copy inside value. A
    // 16-byte transfer copies 8 bytes here, yet the record still carries size 16.
    memcpy(&value, data, size == 1 || size == 2 || size == 4 ? size : (size < 8 ? size : 8));
    core->memory_trace()->AddTransaction(
        write ? isa::trace::MemoryTrace::kWrite : isa::trace::MemoryTrace::kRead, size, address,
        static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
}

// The flag is looked up by name on each call. The kind test must come before the cast, since
// pointer is untyped and may only be read as bool for a kBool flag.
bool Verbose() {
    const util::Flags* flag = util::Flags::lookup("verbose");
    return flag != nullptr && flag->kind == util::Flags::kBool && *static_cast<const bool*>(flag->pointer);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Trace

int ExtensionTraceAccessImpl::is_trace_enabled() {
    if (!Tracing(core_)) {
        return 0;
    }
    return TracingMemory(core_) ? 3 : 1;
}

// Does nothing unless instruction tracing is on and a tracer exists, so plug-ins may call it
// unconditionally. The variable arguments are forwarded as a va_list, which is why the tracer's
// V-prefixed form is used.
void ExtensionTraceAccessImpl::set_inst_disasm(const char* format, ...) {
    if (format == nullptr || !Tracing(core_) || core_->tracer() == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    core_->tracer()->VSetExtInstDisasmString(format, args);
    va_end(args);
}

void ExtensionTraceAccessImpl::set_inst_ops_disasm(const char* format, ...) {
    if (format == nullptr || !Tracing(core_) || core_->tracer() == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    core_->tracer()->VSetExtInstOpsDisasmString(format, args);
    va_end(args);
}

void ExtensionTraceAccessImpl::add_inst_side_effect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AddSideEffect(format, args);
    va_end(args);
}

// Takes a va_list so that add_inst_side_effect and ExtensionAccessImpl::trace_add_inst_side_effect
// can share it. The caller keeps the duty of calling va_end.
void ExtensionTraceAccessImpl::AddSideEffect(const char* format, va_list args) {
    if (format == nullptr || !Tracing(core_) || core_->tracer() == nullptr) {
        return;
    }
    // The text has to be added before the formatting call that follows, which takes no arguments
    // and works on what the tracer already holds.
    core_->tracer()->VAddCustomSideEffectString(format, args);
    core_->tracer()->TraceFormatCustomSideEffect();
}

void ExtensionTraceAccessImpl::set_inst_commit(int commit) {
    if (Tracing(core_) && core_->tracer() != nullptr) {
        core_->tracer()->commit = commit != 0 ? 1 : 0;
    }
}

// The plug-in supplies the complete record here, whereas read_memory, write_memory and Transfer
// build theirs through TraceTransfer.
void ExtensionTraceAccessImpl::add_inst_memory_transaction(ZORN_memory_transaction_info* info) {
    if (info == nullptr || !TracingMemory(core_)) {
        return;
    }
    core_->memory_trace()->AddRecord(*info);
}

// ---------------------------------------------------------------------------------------------
// Access

int ExtensionAccessImpl::FillFromOwner(unsigned reg, unsigned char flag) {
    EiaExtension* owner = manager_->GetCoreRegisterOwner(reg);
    if (owner == nullptr) {
        // An XY register's slot holds what an instruction last moved: the window's word now is
        // in XY memory.
        if (IsXyWindowRegister(reg)) {
            core_->state().R[reg] = core_->xy_memory()->DebugReadWinReg(reg);
        }
        return 1;
    }
    return owner->plugin->read_core_reg(reg, &core_->state().R[reg], flag);
}

int ExtensionAccessImpl::read_core_reg(unsigned reg, unsigned* value, unsigned char flag) {
    // The range test comes before IsReadable so that a number above 63 is never passed on. On a 0
    // return, *value is left as it was.
    if (core_ == nullptr || value == nullptr || reg > kLastCoreRegister ||
        !core_->registers().IsReadable(reg)) {
        return 0;
    }
    const int result = FillFromOwner(reg, flag);
    if (result == 0) {
        return 0;
    }
    *value = core_->state().R[reg];
    return result;
}

int ExtensionAccessImpl::write_core_reg(unsigned reg, unsigned value, unsigned char flag) {
    if (core_ == nullptr || reg > kLastCoreRegister || !core_->registers().IsWritable(reg)) {
        return 0;
    }
    State& s = core_->state();
    // The slot is written before the owner is told, so it holds the new value whatever the owner's
    // plug-in returns.
    s.R[reg] = value;
    // The loop count is also kept in lpc_next, which must follow a write to this register or the
    // two would disagree.
    if (reg == kLoopCount) {
        s.lpc_next = value;
    }
    if (EiaExtension* owner = manager_->GetCoreRegisterOwner(reg)) {
        return owner->plugin->write_core_reg(reg, value, flag);
    }
    if (IsXyWindowRegister(reg)) {
        core_->xy_memory()->DebugWriteWinReg(reg, value);
    }
    return 1;
}

// The test for a non-null xy_memory is part of the answer: both callers dereference it as soon as
// this returns true.
bool ExtensionAccessImpl::IsXyWindowRegister(unsigned reg) const {
    return reg >= 32 && reg <= 55 && core_->isa_options().xy_option && core_->xy_memory() != nullptr;
}

// Only a flag of exactly 1 marks the access as a program access; other values pass 0 as the access
// kind.
int ExtensionAccessImpl::read_aux_reg(unsigned reg, unsigned* value, unsigned char flag) {
    if (core_ == nullptr || value == nullptr) {
        return 0;
    }
    return core_->AuxRegRead(reg, value, flag == 1 ? kAuxAccessProgram : 0) ? 1 : 0;
}

int ExtensionAccessImpl::write_aux_reg(unsigned reg, unsigned value, unsigned char flag) {
    if (core_ == nullptr) {
        return 0;
    }
    return core_->AuxRegWrite(reg, value, flag == 1 ? kAuxAccessProgram : 0) ? 1 : 0;
}

// Returns len on success and 0 on failure, with no partial count; a len of 0 therefore gives 0
// either way. A flag of 1 makes a program access, using ReadBlock's default last argument, and it
// can be traced. Other flags pass 0 and leave no trace record.
unsigned ExtensionAccessImpl::read_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) {
    if (core_ == nullptr || buffer == nullptr) {
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (flag != 1) {
        return core_->ReadBlock(addr, len, bytes, 0) ? len : 0;
    }
    if (!core_->ReadBlock(addr, len, bytes)) {
        return 0;
    }
    if (TracingMemory(core_)) {
        TraceTransfer(core_, false, addr, bytes, len);
    }
    return len;
}

unsigned ExtensionAccessImpl::write_memory(unsigned addr, void* buffer, unsigned len, unsigned char flag) {
    if (core_ == nullptr || buffer == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    if (flag != 1) {
        return core_->WriteBlock(addr, len, bytes, 0) ? len : 0;
    }
    if (!core_->WriteBlock(addr, len, bytes)) {
        return 0;
    }
    // Tracing waits until the write has succeeded, so a failed one leaves no record.
    if (TracingMemory(core_)) {
        TraceTransfer(core_, true, addr, bytes, len);
    }
    return len;
}

// Swaps bytes only for a big-endian core: 0x1234 becomes 0x3412 there and is returned unchanged
// otherwise, or when there is no core.
unsigned short ExtensionAccessImpl::get_short(unsigned short value) {
    return core_ != nullptr && core_->big_endian() ? static_cast<unsigned short>(__builtin_bswap16(value))
                                                   : value;
}

unsigned ExtensionAccessImpl::get_long(unsigned value) {
    return core_ != nullptr && core_->big_endian() ? __builtin_bswap32(value) : value;
}

// Packs the flags as Z in bit 11, N in bit 10, C in bit 9 and V in bit 8. With Z and C set the
// result is 0x800 | 0x200 = 0xA00.
int ExtensionAccessImpl::read_flags(unsigned* flags) {
    if (core_ == nullptr || flags == nullptr) {
        return 0;
    }
    const State& s = core_->state();
    *flags = (s.Z != 0 ? 1u << 11 : 0) | (s.N != 0 ? 1u << 10 : 0) | (s.C != 0 ? 1u << 9 : 0) |
             (s.V != 0 ? 1u << 8 : 0);
    return 1;
}

// Uses the same layout as read_flags and ignores the other bits: 0xA00 sets Z and C and clears N
// and V.
int ExtensionAccessImpl::write_flags(unsigned flags) {
    if (core_ == nullptr) {
        return 0;
    }
    State& s = core_->state();
    s.Z = (flags >> 11) & 1;
    s.N = (flags >> 10) & 1;
    s.C = (flags >> 9) & 1;
    s.V = (flags >> 8) & 1;
    return 1;
}

int ExtensionAccessImpl::generate_interrupt(unsigned line, unsigned) {
    if (core_ == nullptr || core_->units().interrupts == nullptr) {
        return 0;
    }
    core_->units().interrupts->AssertInterrupt(line);
    return 1;
}

int ExtensionAccessImpl::printf(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = vprintf(level, format, args);
    va_end(args);
    return result;
}

// Level 1 messages appear only when the verbose flag is on; other levels are printed regardless. A
// suppressed message returns 0.
int ExtensionAccessImpl::vprintf(unsigned level, const char* format, va_list args) {
    if (format == nullptr || (level == 1 && !Verbose())) {
        return 0;
    }
    return util::Os::VPrint(format, args);
}

void ExtensionAccessImpl::trace_add_inst_side_effect(const char* format, ...) {
    va_list args;
    va_start(args, format);
    trace_->AddSideEffect(format, args);
    va_end(args);
}

// A pair starts at an even register and must end by 63, so 62 is accepted and 64 is not. The
// parity test also rejects 0xFFFFFFFF before reg + 1 could wrap to 0. Both halves need the access
// right.
bool ExtensionAccessImpl::PairAdmitted(unsigned reg, bool write) const {
    if (core_ == nullptr || !core_->isa_options().IsHeron() || (reg & 1) != 0 ||
        reg + 1 > kLastCoreRegister) {
        return false;
    }
    const Registers& r = core_->registers();
    return write ? r.IsWritable(reg) && r.IsWritable(reg + 1) : r.IsReadable(reg) && r.IsReadable(reg + 1);
}

int ExtensionAccessImpl::read_core_reg_pair(unsigned reg, unsigned long long* value, unsigned char flag) {
    if (value == nullptr || !PairAdmitted(reg, false)) {
        return 0;
    }
    int result = 1;
    for (unsigned r = reg; r <= reg + 1; ++r) {
        if (manager_->GetCoreRegisterOwner(r) == nullptr) {
            continue;
        }
        // A plug-in's register may take part in a pair only with the 64-bit extension option; one
        // owned half is enough to require it.
        if (!core_->isa_options().eia64_option) {
            return 0;
        }
        result = FillFromOwner(r, flag);
        if (result == 0) {
            return 0;
        }
    }
    const State& s = core_->state();
    const bool swapped = core_->big_endian();
    // The even register holds the low word on a little-endian core and the high word on a
    // big-endian one. For pair 4 holding 0x1111111122222222, R4 is 0x22222222 in the first case
    // and 0x11111111 in the second. Both halves are 64 bits wide so that the shift by 32 keeps the
    // high word.
    const uint64_t low = s.R[swapped ? reg + 1 : reg];
    const uint64_t high = s.R[swapped ? reg : reg + 1];
    *value = low | high << 32;
    return result;
}

int ExtensionAccessImpl::write_core_reg_pair(unsigned reg, unsigned long long value, unsigned char flag) {
    if (!PairAdmitted(reg, true)) {
        return 0;
    }
    // Both owners are looked up before the state is touched, so a refusal for the missing option
    // leaves the registers unchanged.
    EiaExtension* first = manager_->GetCoreRegisterOwner(reg);
    EiaExtension* second = manager_->GetCoreRegisterOwner(reg + 1);
    if ((first != nullptr || second != nullptr) && !core_->isa_options().eia64_option) {
        return 0;
    }
    State& s = core_->state();
    const bool swapped = core_->big_endian();
    s.R[swapped ? reg + 1 : reg] = static_cast<uint32_t>(value);
    s.R[swapped ? reg : reg + 1] = static_cast<uint32_t>(value >> 32);
    if (reg == kLoopCount) {
        s.lpc_next = static_cast<uint32_t>(value);
    }
    // Each owner receives its own 32-bit half, read back from the slot where the core's word order
    // has already been applied.
    if (first != nullptr && first->plugin->write_core_reg(reg, s.R[reg], flag) == 0) {
        return 0;
    }
    if (second != nullptr) {
        return second->plugin->write_core_reg(reg + 1, s.R[reg + 1], flag);
    }
    return 1;
}

// Stores one field of the pending exception state, cut to 8 bits: 0x1FF is kept as 0xFF.
void ExtensionAccessImpl::set_exception(unsigned kind, unsigned value) {
    switch (kind) {
    case 0:
        state_->cause = static_cast<uint8_t>(value);
        return;
    case 1:
        state_->param = static_cast<uint8_t>(value);
        return;
    default:
        // A plug-in's mistake must not end the simulation.
        KLOG_ERROR("[PLUGIN] set_exception: unknown exception field %u ignored", kind);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Access, extended

void ExtensionAccessExImpl::set_next_pc(unsigned pc) {
    state_->next_pc = pc;
}

// The numbering differs from ExtensionAccessImpl::set_exception: kind 0 is the vector here but the
// cause there, so kinds cannot be carried from one interface to the other. The first three fields
// keep 8 bits, while efa and eret keep the full value.
void ExtensionAccessExImpl::set_exception(unsigned kind, unsigned value) {
    switch (kind) {
    case 0:
        state_->vector = static_cast<uint8_t>(value);
        return;
    case 1:
        state_->cause = static_cast<uint8_t>(value);
        return;
    case 2:
        state_->param = static_cast<uint8_t>(value);
        return;
    case 3:
        state_->efa = value;
        return;
    case 4:
        state_->eret = value;
        return;
    default:
        KLOG_ERROR("[PLUGIN] set_exception: unknown exception field %u ignored", kind);
        return;
    }
}

unsigned ExtensionAccessExImpl::Transfer(ZORN_mem_trans* request, bool write) {
    if (core_ == nullptr || request == nullptr || request->data == nullptr) {
        return 0;
    }
    // Bit 0 set means a debug access, the reverse of the flag in ExtensionAccessImpl::read_memory,
    // where 1 selects a program access. Debug transfers pass 0 to the block call and are not
    // traced.
    const bool debug = (request->flags & 1) != 0;
    auto* data = static_cast<uint8_t*>(request->data);
    bool done;
    if (debug) {
        done = write ? core_->WriteBlock(request->address, request->size, data, 0)
                     : core_->ReadBlock(request->address, request->size, data, 0);
    } else {
        done = write ? core_->WriteBlock(request->address, request->size, data)
                     : core_->ReadBlock(request->address, request->size, data);
    }
    if (!done) {
        return 0;
    }
    if (!debug && TracingMemory(core_)) {
        TraceTransfer(core_, write, request->address, data, request->size);
    }
    return request->size;
}

unsigned ExtensionAccessExImpl::read_memory(ZORN_mem_trans* request) {
    return Transfer(request, false);
}

unsigned ExtensionAccessExImpl::write_memory(ZORN_mem_trans* request) {
    return Transfer(request, true);
}

// ---------------------------------------------------------------------------------------------
// Registration

int ExtensionRegisterImpl::register_kestroext(ZORN_kestroext* extension) {
    if (extension != nullptr) {
        options_->loaded.insert(extension);
    }
    return 0;
}

int ExtensionRegisterImpl::register_kestroext_inst_api(ZORN_kestroext_inst_api* extension) {
    if (extension != nullptr) {
        options_->inst_apis.insert(extension);
    }
    return 0;
}

// Unlike the two calls above, this passes a null pointer on to the options object.
int ExtensionRegisterImpl::register_kestroext_mmu_api(ZORN_kestroext_mmu_api* extension) {
    options_->SetExtensionMemoryManagementUnit(extension);
    return 0;
}

int ExtensionRegisterImpl::register_crypt(User_crypt* extension) {
    options_->SetExtensionCryptUnit(extension);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Crypt

int CryptAccessImpl::write_aux_reg(int reg, unsigned value, unsigned) {
    return core_ != nullptr && core_->AuxRegWrite(static_cast<uint32_t>(reg), value, 0) ? 1 : 0;
}

int CryptAccessImpl::read_aux_reg(int reg, unsigned* value, unsigned) {
    return core_ != nullptr && value != nullptr && core_->AuxRegRead(static_cast<uint32_t>(reg), value, 0)
               ? 1
               : 0;
}

} // namespace kestro::sys::cpu
