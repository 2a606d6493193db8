// Every access to an auxiliary register: presence and privilege rules, the read sources and the
// side effects of writes.
#include <mutex>

#include "LoopRegisterWrite.h"
#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "isa/zorn/DcodeCache.h"
#include "log/Logger.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/TranslationPurgeInterface.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/bitstream/BitStreamProcessor.h"
#include "sys/cpu/cache/CacheInterface.h"
#include "sys/cpu/dma/DMAController.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/NvmExtension.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCountersHW.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"

namespace kestro::sys::cpu {

namespace {

using timer::TimerAction;
using namespace aux;

// ReadSource and WriteRegister index state_.auxs with the register number and do no bound test of
// their own. AuxRegRead and AuxRegWrite keep that sound by settling every number above this limit
// before they call them.
constexpr uint32_t kLastAux = Processor::kAuxRegisterCount - 1;

// The XY window of non-program accesses, over the X and Y bases AUX_09D and AUX_09E.
constexpr uint32_t kXWindow = 0x2000;
constexpr uint32_t kYWindow = 0x4000;

// Both ends belong to the range, so In(aux, 0x220, 0x27F) accepts 0x27F as well as 0x220.
bool In(uint32_t aux, uint32_t first, uint32_t last) {
    return aux >= first && aux <= last;
}

// The address half of an LR; without address actionpoints the data half still starts without
// the trigger of an earlier access.
void MatchLrAddressOf(exc::ActionpointsInterface* actionpoints, uint32_t aux) {
    if (actionpoints->IsLrAddressArmed()) {
        actionpoints->MatchLrAddress(aux);
    } else {
        actionpoints->ClearAccessTriggered();
    }
}

// ReadSource answers these numbers with 0 whatever their slot holds. 0x901 and the ranges from
// 0x903 up are also in kPlainWrites, so a write to them is stored and a later read still gives 0.
bool IsAlwaysZero(uint32_t aux) {
    return aux == 0xFC || aux == 0xFD || aux == 0x901 || In(aux, 0x903, 0x91D) || In(aux, 0x91F, 0x92A) ||
           In(aux, 0x92E, 0x935);
}

// Registers whose write is a plain store of the masked value, as a bit per register number, so
// that every write (the two of each lp among them) tests one bit rather than each range.
struct PlainWrites {
    // One 64-bit word covers 64 register numbers, and the count is rounded up so that a last
    // partial group still has a word. Register 0x200 is number 512, which lands in word 8 at bit
    // 0.
    uint64_t bits[(kAuxRegCount + 63) / 64] = {};
};
// The table is built at compile time from inclusive ranges. WriteRegister consults it before it
// looks up the owning unit or enters its switch, so a number listed here never reaches either of
// them. A register that gains a write side effect has to leave this list first, or the effect will
// not run.
constexpr PlainWrites kPlainWrites = [] {
    constexpr struct {
        uint16_t first;
        uint16_t last;
    } kPlain[] = {
        {0x001, 0x001}, {0x007, 0x007}, {0x00B, 0x00D}, {0x00F, 0x00F}, {0x017, 0x017}, {0x01E, 0x01F},
        {0x025, 0x025}, {0x027, 0x02B}, {0x02F, 0x02F}, {0x032, 0x033}, {0x03E, 0x040}, {0x04E, 0x04E},
        {0x05C, 0x05C}, {0x05E, 0x05F}, {0x0A4, 0x0A7}, {0x200, 0x200}, {0x290, 0x292}, {0x302, 0x305},
        {0x380, 0x382}, {0x400, 0x404}, {0x410, 0x414}, {0x417, 0x417}, {0x481, 0x481}, {0x500, 0x501},
        {0x508, 0x509}, {0x545, 0x545}, {0x547, 0x549}, {0x54C, 0x54F}, {0x581, 0x581}, {0x583, 0x583},
        {0x598, 0x598}, {0x59D, 0x59F}, {0x611, 0x613}, {0x901, 0x901}, {0x903, 0x91D}, {0x91F, 0x92A},
        {0x92E, 0x935},
    };
    PlainWrites table;
    for (const auto& range : kPlain) {
        // The last number of a range is included. The entry {0x01E, 0x01F} therefore sets bits 30
        // and 31 of word 0.
        for (uint32_t n = range.first; n <= range.last; ++n) {
            table.bits[n / 64] |= uint64_t{1} << (n % 64);
        }
    }
    return table;
}();
// 0x935 is the highest number in kPlain. A range added above it needs this bound raised too, as
// the check does not look at the table itself.
static_assert(0x935 < kAuxRegCount, "every plain register has its bit");

// The bound is tested first because the number indexes the array. For 0x935, which is 2357, the
// test reads word 36 and bit 53.
bool IsPlainWrite(uint32_t aux) {
    return aux < kAuxRegCount && ((kPlainWrites.bits[aux / 64] >> (aux % 64)) & 1) != 0;
}

// Keeps the low `bits` bits and copies the topmost of them upwards, dropping whatever stood above.
// Flipping the sign bit and then subtracting it does this without a branch: with 8 bits, 0x80
// becomes 0x00 - 0x80 = -128, and 0x7F becomes 0xFF - 0x80 = 127. `bits` must lie between 1 and
// 64, or the shift is out of range.
int64_t SignExtend(uint64_t value, int bits) {
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>(((value & ((sign << 1) - 1)) ^ sign) - sign);
}

// The shift is made on the unsigned form, so no copies of the sign bit enter from above.
uint32_t High(int64_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}

uint32_t Low(int64_t value) {
    return static_cast<uint32_t>(value);
}

// Replaces the upper 32 bits and leaves the lower ones as they are. WithHigh(-1, 0) gives
// 0x00000000FFFFFFFF. The accumulator registers rely on this to be written one half at a time.
int64_t WithHigh(int64_t value, uint32_t high) {
    return static_cast<int64_t>((uint64_t{high} << 32) | Low(value));
}

int64_t WithLow(int64_t value, uint32_t low) {
    return static_cast<int64_t>((uint64_t{High(value)} << 32) | low);
}

// Per cache side: control, RAM address, tag and data registers, and the status bit of control.
struct CacheSide {
    uint32_t ctrl;
    uint32_t ram_address;
    uint32_t tag;
    uint32_t data;
    uint32_t status_bit;
};
// The index is the `side` argument used throughout: 0 is the instruction cache and 1 the data
// cache. The same index selects from units_.caches and units_.cache_models, so the order of these
// two rows is fixed. The status bit differs between them, bit 3 in IC_CTRL and bit 2 in DC_CTRL.
constexpr CacheSide kCacheSides[2] = {
    {IC_CTRL, IC_RAM_ADDRESS, IC_TAG, IC_DATA, 1u << 3},
    {DC_CTRL, DC_RAM_ADDRESS, DC_TAG, DC_DATA, 1u << 2},
};
// IC_CTRL / DC_CTRL bit 5: the debug registers look lines up by address.
constexpr uint32_t kCtrlIndirect = 1u << 5;
// DC_CTRL bits 6 and 7: invalidate and lock/flush by address; bit 8 is read-only.
constexpr uint32_t kDcInvalidateMode = 1u << 6;
constexpr uint32_t kDcFlushMode = 1u << 7;
constexpr uint32_t kDcKeptBit = 1u << 8;

} // namespace

// Tells whether the register exists for the wanted directions, and raises nothing. Privilege is
// left out: a register that only kernel mode may touch still counts as valid here, and the access
// itself decides on the mode. When both directions are asked for, both must be allowed.
bool Processor::IsAuxRegAddrValid(uint32_t aux, bool read, bool write) const {
    // On these two families a program's access to an absent register is no fault: AuxRegRead
    // answers with IDENTITY and AuxRegWrite ignores the write. Hence no number is invalid.
    if (IsFinchOrSiskin()) {
        return true;
    }
    // An extension's range is asked before the core's own table and its answer is final, even for
    // a number the core also implements. AuxRegRead and AuxRegWrite keep the same precedence, and
    // the three must agree.
    if (units_.extensions != nullptr && units_.extensions->HasAuxRanges()) {
        if (const EiaAuxRangeRecord* range = units_.extensions->FindAuxRange(aux)) {
            return (!read || range->readable) && (!write || range->writable);
        }
    }
    if (aux > kLastAux) {
        return false;
    }
    // These are tested ahead of the attributes because one may have none at all and still be
    // readable, in which case AuxRegRead yields 0 for it.
    if (IsBuildConfigurationRegister(aux)) {
        return !write;
    }
    const uint8_t attributes = aux_registers_->attributes(aux);
    if (attributes == 0) {
        return false;
    }
    if (read && (attributes & (kAuxKernelRead | kAuxUserRead)) == 0) {
        return false;
    }
    if (write && (attributes & (kAuxKernelWrite | kAuxUserWrite)) == 0) {
        return false;
    }
    return true;
}

// Returns the permission groups the register needs as a bit mask in the layout of XPU, or 0 when
// it needs none. Whether the program holds them is for the caller to compare.
uint32_t Processor::AuxRegRequiresXpuPerms(uint32_t aux) const {
    const ExtensionManager* extensions = units_.extensions;
    if (IsFinchOrSiskin() || extensions == nullptr || !extensions->IsPermissionCheckingEnabled()) {
        return 0;
    }
    if (extensions->HasAuxRanges()) {
        if (const EiaAuxRangeRecord* range = extensions->FindAuxRange(aux)) {
            // A negative group means the range asks for no permission, and it must not reach the
            // shift. Group 3 gives the mask 8.
            return range->permission_group >= 0 ? 1u << range->permission_group : 0;
        }
    }
    const arch::conf::IsaOptions& o = isa_options_;
    uint32_t group = 0;
    if (aux == FP_STATUS && o.spfp) {
        group = isa::zorn::kExtensionPermissionSpfp;
    } else if (aux > FP_STATUS && aux <= DPFP_STATUS && o.dpfp) {
        group = isa::zorn::kExtensionPermissionDpfp;
    } else if (aux >= AUX_079 && aux <= AUX_097 && o.xy_option) {
        // The XY registers are split over two neighbouring groups: AUX_079 to AUX_097 use the
        // first, AUX_098 to AUX_09E the one after it.
        group = isa::zorn::kExtensionPermissionXyAndCoreRegs;
    } else if (aux >= AUX_098 && aux <= AUX_09E && o.xy_option) {
        group = isa::zorn::kExtensionPermissionXyAndCoreRegs + 1;
    } else {
        return 0;
    }
    return extensions->GetExtensionPermission(group);
}

// Covers extension ranges only. For the core's own registers the kernel-only rule lives in the
// attribute bits, which AuxRegRead and AuxRegWrite test.
bool Processor::AuxRegRequiresKernelPerms(uint32_t aux) const {
    const ExtensionManager* extensions = units_.extensions;
    if (extensions == nullptr || !extensions->IsPermissionCheckingEnabled() || !extensions->HasAuxRanges()) {
        return false;
    }
    const EiaAuxRangeRecord* range = extensions->FindAuxRange(aux);
    return range != nullptr && range->kernel_only;
}

namespace {

// One step of the permission check: the missing bits of `mask`, all ones when the step demands
// kernel mode (with or without missing bits), 0 when it passes.
uint32_t MissingFor(uint32_t missing, uint32_t mask, bool kernel_only) {
    if ((missing & mask) != 0 || kernel_only) {
        return kernel_only ? 0xFFFFFFFFu : missing & mask;
    }
    return 0;
}

} // namespace

// Decodes the instruction again to find out which permission it lacks. The result is a mask of
// missing groups, 0 when nothing is missing, or all ones when kernel mode is demanded. All ones is
// also the answer when there is no fetch unit to decode with.
uint32_t Processor::GetMissingExtPermissions(uint32_t pc, uint32_t word, bool has_limm, uint32_t limm) {
    if (fetch_unit_ == nullptr) {
        return 0xFFFFFFFFu;
    }
    isa::zorn::Dcode d;
    isa::zorn::Dcode::PermissionScratch p;
    fetch_unit_->DecodeForPermissions(pc, word, has_limm, limm, &d, &p);
    // An encoding that decodes to the exception opcode reports no missing permission.
    if (d.opcode == isa::zorn::OpCode::exception) {
        return 0;
    }
    // A set bit in m is a group that XPU does not grant. With XPU ending in 0101 and a need of
    // 0110, the and with m leaves 0010, the one group that is missing.
    const uint32_t m = ~state_.auxs[XPU];
    // 1. An auxiliary access to a register it may not reach faults for that instead; a reachable
    // one needs what its register needs, as its destination.
    const bool aux_access = d.opcode == isa::zorn::OpCode::lr || d.opcode == isa::zorn::OpCode::sr ||
                            d.opcode == isa::zorn::OpCode::aex;
    if (aux_access) {
        const uint32_t number = d.src2 != nullptr ? *d.src2 : 0;
        // LR only reads, SR only writes and AEX does both, so AEX needs a register that allows
        // both directions.
        const bool read = d.opcode != isa::zorn::OpCode::sr;
        const bool write = d.opcode != isa::zorn::OpCode::lr;
        if (!IsAuxRegAddrValid(number, read, write)) {
            return 0;
        }
        const uint32_t perms = AuxRegRequiresXpuPerms(number);
        const bool kernel = AuxRegRequiresKernelPerms(number);
        // The register's need goes into the instruction's total, which step 4 looks at, and into
        // slot 2, which step 5 looks at. Updating just one of them would make the two steps
        // disagree. Slot 3 is cleared so that it adds no need of its own.
        d.xpu_perms |= perms;
        d.kernel_only |= kernel ? 1 : 0;
        p.perms[2] = perms;
        p.kernel_only[2] = kernel ? 1 : 0;
        p.perms[3] = 0;
        p.kernel_only[3] = 0;
    }
    // 2. The condition's own group comes first: it is evaluated only when it may be.
    if ((m & p.cond_perms) != 0 || p.cond_kernel_only != 0) {
        // Once the condition is found to lack something, the instruction's own missing groups are
        // still reported ahead of it. The condition's groups are returned only when the
        // instruction misses none and neither part demands kernel mode.
        if ((m & p.inst_perms) != 0) {
            return p.inst_kernel_only != 0 ? 0xFFFFFFFFu : m & p.inst_perms;
        }
        if (p.inst_kernel_only != 0 || p.cond_kernel_only != 0) {
            return 0xFFFFFFFFu;
        }
        return m & p.cond_perms;
    }
    // 3. An instruction whose condition fails runs nothing that needs a permission.
    if (d.cc != 0 && condition_code_ != nullptr && !condition_code_->Eval(d.cc)) {
        return 0;
    }
    // 4. The instruction's whole need, when it settles the answer.
    const uint32_t f = m & d.xpu_perms;
    if (f == 0 && d.kernel_only != 0) {
        return 0xFFFFFFFFu;
    }
    // f & (f - 1) removes the lowest set bit, so a result of 0 means that exactly one group is
    // missing and it can be returned at once. 0100 leaves 0, while 0110 leaves 0100: with several
    // groups missing, the step below has to pick the part that comes first.
    if (f != 0 && (f & (f - 1)) == 0 && d.kernel_only == 0) {
        return f;
    }
    // 5. Else the first part that misses something: the instruction, its sources, its
    // destinations.
    if (const uint32_t missing = MissingFor(m, p.inst_perms, p.inst_kernel_only != 0)) {
        return missing;
    }
    // The slot order decides which lack is reported when several parts miss something, so it is
    // part of the result. The first slot that fails ends the search.
    for (unsigned slot = 0; slot < 4; ++slot) {
        if (const uint32_t missing = MissingFor(m, p.perms[slot], p.kernel_only[slot] != 0)) {
            return missing;
        }
    }
    return 0;
}

// The decoded-instruction cache and the translations both hold code derived from memory. They are
// dropped together, since an instruction stale in one would keep running after only the other had
// been emptied.
void Processor::InvalidateDecodedCode() {
    if (units_.dcode_cache != nullptr) {
        units_.dcode_cache->InvalidateAll();
    }
    // Generated code reaches here through its auxiliary-register writes: the removal waits for
    // native code to return.
    RemoveTranslations();
}

// ---------------------------------------------------------------------------------------------
// Read

bool Processor::ReadFromUnit(uint32_t aux, uint32_t* value, bool* failed) {
    // Adapts units that share the register interface. A missing unit and one that declines both
    // give false and leave *value alone, and AuxRegRead then falls back to ReadSource.
    auto via = [&](aux::AuxRegisterInterface* unit) {
        if (unit == nullptr) {
            return false;
        }
        aux::Register reg{aux, 0};
        if (!unit->AuxRead(&reg)) {
            return false;
        }
        *value = reg.value;
        return true;
    };
    // The owner is looked up per direction: this call passes false and WriteRegister passes true.
    // Two outcomes must be kept apart here. Returning false means that no unit answered and
    // ReadSource should, while setting *failed ends the whole access without a value.
    switch (AuxOwnerOf(aux, false)) {
    case AuxOwner::kXyMemory:
        return via(units_.xy_memory);
    case AuxOwner::kBitstream:
        // When the bit-stream, DMA or NVM unit refuses, the read fails and does not fall back to
        // the slot. Only the absence of the unit leads to ReadSource.
        if (units_.bitstream != nullptr && !units_.bitstream->AuxRegRead(aux, value)) {
            *failed = true;
        }
        return units_.bitstream != nullptr;
    case AuxOwner::kDma:
        if (units_.dma != nullptr && !units_.dma->AuxRegRead(aux, value)) {
            *failed = true;
        }
        return units_.dma != nullptr;
    case AuxOwner::kZornLink:
        return via(units_.zornlink);
    case AuxOwner::kNvm:
        if (units_.nvm != nullptr && !units_.nvm->AuxRegRead(aux, value, 0)) {
            *failed = true;
        }
        return units_.nvm != nullptr;
    case AuxOwner::kVectorFile:
        return via(registers_.get());
    case AuxOwner::kVecCtrl:
        return via(vec_ctrl_.get());
    case AuxOwner::kJotter:
        return via(units_.jotter);
    case AuxOwner::kRealTimeCounter:
        return via(units_.real_time_counter);
    case AuxOwner::kHwCounters:
        // A refusal by the counters, the interrupt unit or the actionpoints is no failure. It
        // returns false, and the value comes from ReadSource.
        return units_.hw_counters != nullptr && units_.hw_counters->AuxRegRead(aux, value);
    case AuxOwner::kInterrupts:
        return units_.interrupts != nullptr && units_.interrupts->aux_reg_read(aux, value);
    case AuxOwner::kActionpoints:
        return units_.actionpoints != nullptr && units_.actionpoints->AuxRegRead(aux, value);
    // No unit is asked when one of these is read: the value comes from ReadSource.
    case AuxOwner::kCore:
    case AuxOwner::kMemoryUnit:
    case AuxOwner::kFpu:
        break;
    }
    return false;
}

// Gives the raw value, and AuxRegRead applies the register's mask afterwards. Reading is not free
// of effects: some cases run a cache look-up, synchronise the timer or refresh the slot. `program`
// selects what the running code sees where that differs from a debugger's view.
uint32_t Processor::ReadSource(uint32_t aux, bool program) {
    State& s = state_;
    uint32_t* const slot = &s.auxs[aux];
    switch (aux) {
    case STATUS:
        // The word is put together from the separate flags, in bits 31 down to 25, and the word
        // address of the next instruction in the low 24 bits. With only Z set and next_pc at
        // 0x1000 it reads 0x80000400.
        return uint32_t(s.Z != 0) << 31 | uint32_t(s.N != 0) << 30 | uint32_t(s.C != 0) << 29 |
               uint32_t(s.V != 0) << 28 | uint32_t(s.E2 != 0) << 27 | uint32_t(s.E1 != 0) << 26 |
               uint32_t(s.H != 0) << 25 | ((s.next_pc >> 2) & 0xFFFFFF);
    case DEBUG:
        // Bit 1 always reads as 0. On a write that bit is the request to halt.
        return *slot & ~2u;
    case PC:
        // On families other than Zornv2 a program sees the address of the next instruction, while
        // a debugger sees the current one.
        return (program && !IsZornv2()) ? s.next_pc : s.pc;
    case STATUS32: {
        const uint32_t value = status32_->GetValue();
        // User mode sees only the condition flags.
        return (program && InUserMode()) ? (value & 0xF00) : value;
    }
    case IC_TAG:
    case IC_DATA:
    case DC_TAG:
    case DC_DATA:
        // Outside Zornv2 the look-up is made by this read, and CacheProbe leaves its result in the
        // slots before one is returned. On Zornv2 the write of the RAM address register has
        // already made it, so the slot is current.
        if (!IsZornv2()) {
            const int side = (aux == IC_TAG || aux == IC_DATA) ? 0 : 1;
            const CacheSide& regs = kCacheSides[side];
            CacheProbe(side, s.auxs[regs.ram_address] & ~3u, (s.auxs[regs.ctrl] & kCtrlIndirect) != 0,
                       program);
        }
        return *slot;
    case COUNT0:
    case COUNT1:
    case WDT_COUNT:
        // Without a timer the slot serves as plain storage, which matches what timer_action does
        // on the write side.
        if (units_.timer == nullptr) {
            return *slot;
        }
        // Only a program's read brings the timer up to date first. A debugger gets the value as it
        // stands and does not disturb the timer.
        if (program) {
            units_.timer->Synchronise();
        }
        return units_.timer->GetValue(aux == COUNT0   ? timer::TimerInterface::kCount0
                                      : aux == COUNT1 ? timer::TimerInterface::kCount1
                                                      : timer::TimerInterface::kWatchdogCount);
    // The 64-bit accumulator is spread over three registers. If it holds 0x000123456789ABCD, 0x02C
    // reads 0x0001, 0x02D reads 0x23456789 and 0x02E reads 0xABCD0000, with its 16 bits in the
    // upper half.
    case 0x02C:
        return static_cast<uint32_t>(static_cast<uint64_t>(s.xmac24_a) >> 48) & 0xFFFF;
    case 0x02D:
        return static_cast<uint32_t>(static_cast<uint64_t>(s.xmac24_a) >> 16);
    case 0x02E:
        return static_cast<uint32_t>(s.xmac24_a & 0xFFFF) << 16;
    case 0x044:
        // The low 16 bits of each upper word share one register, xmac_a1 above xmac_a2. Upper
        // words of 0xFFFFFFFE and 0x00000003 read as 0xFFFE0003.
        return (High(s.xmac_a1) << 16) | (High(s.xmac_a2) & 0xFFFF);
    case 0x045:
        return Low(s.xmac_a1);
    case 0x046:
        return Low(s.xmac_a2);
    case 0x09F:
        return High(s.xmac_aa);
    case 0x0A0:
        return Low(s.xmac_aa);
    case 0x800:
        return High(s.xmac_a1);
    case 0x801:
        return High(s.xmac_a2);
    case 0x802:
        return static_cast<uint32_t>(s.xmac_a1h);
    case 0x803:
        return static_cast<uint32_t>(s.xmac_a2h);
    case 0x110:
    case 0x111: {
        const uint64_t cycles = s.pct != nullptr ? s.pct[3] : 0;
        *slot = aux == 0x110 ? static_cast<uint32_t>(cycles) : static_cast<uint32_t>(cycles >> 32);
        return *slot;
    }
    case 0x112:
    case 0x113: {
        // The count is the sum of two counters and is taken afresh on each read. It is 0 while no
        // counter block is attached.
        const uint64_t instructions = s.pct != nullptr ? s.pct[0] + s.pct[1] : 0;
        *slot =
            aux == 0x112 ? static_cast<uint32_t>(instructions) : static_cast<uint32_t>(instructions >> 32);
        return *slot;
    }
    case STACK_TOP:
        // Plover keeps these bounds in stack_top and stack_base, the other families in the sstack
        // fields. The registers 0x264 and 0x265 reach stack_top and stack_base on every family.
        return isa_options_.IsPlover() ? s.stack_top : s.sstack_top;
    case STACK_BASE:
        return isa_options_.IsPlover() ? s.stack_base : s.sstack_base;
    case 0x262:
        // The slot is refreshed from the live location when there is one. Otherwise the value last
        // stored is returned.
        if (s.LPA != nullptr) {
            *slot = static_cast<uint32_t>(*s.LPA);
        }
        return *slot;
    case 0x264:
        return s.stack_top;
    case 0x265:
        return s.stack_base;
    case XFLAGS:
        // Each flag is reduced to 0 or 1 before it is shifted, so a flag that holds another
        // non-zero value cannot spill into its neighbour.
        return uint32_t(s.X0 != 0) | uint32_t(s.X1 != 0) << 1 | uint32_t(s.X2 != 0) << 2 |
               uint32_t(s.X3 != 0) << 3;
    case 0x580:
    case 0x582:
        return registers_->read(registers_->AccumulatorRegister(aux == 0x580));
    default:
        break;
    }
    if (IsAlwaysZero(aux)) {
        return 0;
    }
    return *slot;
}

// Serves reads and writes alike: `value` receives the result of a read and supplies the data of a
// write. False means that the access did not complete, whether or not an exception was raised on
// the way.
bool Processor::ExtensionAuxRegAccess(const EiaAuxRangeRecord& range, uint32_t aux, uint32_t* value,
                                      bool write, uint8_t kind) {
    const bool program = (kind & kAuxAccessProgram) != 0;
    if ((kind & kAuxAccessInternal) != 0) {
        // The core's own access: the extension answers, and nothing is raised.
        ZORN_kestroext* plugin = range.extension->plugin;
        return (write ? plugin->write_aux_reg(aux, *value, 1) : plugin->read_aux_reg(aux, value, 1)) == 1;
    }
    if (program) {
        // The direction is checked before the privilege, so a register that cannot be accessed
        // this way at all raises the illegal-instruction exception even in user mode.
        if (!(write ? range.writable : range.readable)) {
            // Finch and Siskin read such a register as IDENTITY and ignore a write to it.
            if (IsFinchOrSiskin()) {
                if (!write) {
                    *value = state_.auxs[IDENTITY];
                }
                return true;
            }
            if (write) {
                KLOG_DEBUG(0, "AUX-WRITE WRITE PERMISSION DENIED - (EXT) AUX REG: 0x%08x", aux);
            } else {
                KLOG_DEBUG(0, "AUX-READ READ PERMISSION DENIED - (EXT) AUX REG: 0x%08x", aux);
            }
            RaiseIllegalInstruction();
            return false;
        }
        if (range.kernel_only && state_.U != 0) {
            RaisePrivilegeViolation();
            return false;
        }
    }
    ZORN_kestroext* plugin = range.extension->plugin;
    // Tells the plug-in whether the running program or an outside observer is asking. Internal
    // accesses above pass 1 as well.
    const unsigned char debug = program ? 0 : 1;
    const int result =
        write ? plugin->write_aux_reg(aux, *value, debug) : plugin->read_aux_reg(aux, value, debug);
    // The extension's status is the one way a debugger or co-simulator access can enter an
    // exception: the plug-in, told that the access is not the program's, chose to refuse it so.
    switch (result) {
    case 1:
        return true;
    case 2:
        RaisePrivilegeViolation();
        return false;
    case 4:
        RaiseIllegalInstruction();
        return false;
    // Any other status fails the access quietly, with no exception.
    default:
        return false;
    }
}

// Goes through the sources in a fixed order: extension ranges, numbers beyond the table, the
// attribute checks, the owning unit, and last ReadSource. The result is cleared at the start, so a
// read that the core itself refuses leaves 0 behind. True means that *out counts as the answer,
// even where that answer is a substitute such as IDENTITY.
bool Processor::AuxRegRead(uint32_t aux, uint32_t* out, uint8_t kind) {
    *out = 0;
    const bool program = (kind & kAuxAccessProgram) != 0;
    const bool internal = (kind & kAuxAccessInternal) != 0;
    if (units_.extensions != nullptr && units_.extensions->HasAuxRanges()) {
        if (const EiaAuxRangeRecord* range = units_.extensions->FindAuxRange(aux)) {
            return ExtensionAuxRegAccess(*range, aux, out, false, kind);
        }
    }

    if (aux > kLastAux) {
        // This test comes ahead of the program test because one access can carry both flags, as
        // the internal exchange does. Such an access must fail here without raising anything.
        if (internal) {
            return false;
        }
        if (program) {
            if (IsFinchOrSiskin()) {
                *out = state_.auxs[IDENTITY];
                return true;
            }
            KLOG_DEBUG(0, "AUX-READ Unimplemented EXT AUX REG: 0x%08x", aux);
            RaiseIllegalInstruction();
            return false;
        }
        if (isa_options_.xy_option) {
            // Only a debugger or similar access gets this far. The windows count 32-bit words:
            // with an xy_size of 0x1000 there are 0x400 of them, so 0x2000 to 0x23FF are accepted
            // and 0x2003 reads the word 12 bytes above the address in AUX_09D.
            const uint32_t words = isa_options_.xy_size / 4;
            if (aux >= kXWindow && aux - kXWindow < words) {
                return Read(state_.auxs[AUX_09D] + (aux - kXWindow) * 4, out);
            }
            if (aux >= kYWindow && aux - kYWindow < words) {
                return Read(state_.auxs[AUX_09E] + (aux - kYWindow) * 4, out);
            }
        }
        if (IsFinchOrSiskin()) {
            *out = state_.auxs[IDENTITY];
            return true;
        }
        return false;
    }

    if (!internal) {
        const uint8_t attributes = aux_registers_->attributes(aux);
        if (attributes == 0) {
            if (!program) {
                return true;
            }
            // A build register without attributes reads as 0 for a program. User mode may not ask
            // except on Finch. The actionpoints still see the access, address first and then the
            // value 0, because this path returns before the usual matching.
            if (IsBuildConfigurationRegister(aux)) {
                if (InUserMode() && !isa_options_.IsFinch()) {
                    RaisePrivilegeViolation();
                    return false;
                }
                if (units_.actionpoints != nullptr) {
                    MatchLrAddressOf(units_.actionpoints, aux);
                    if (units_.actionpoints->IsLrDataArmed()) {
                        units_.actionpoints->MatchLrData(0, false);
                    }
                }
                return true;
            }
            KLOG_DEBUG(0, "AUX-READ Unimplemented AUX REG: 0x%08x", aux);
            if (IsFinchOrSiskin()) {
                *out = state_.auxs[IDENTITY];
                return true;
            }
            RaiseIllegalInstruction();
            return false;
        }
        if (program) {
            // Two refusals follow in this order. A register that neither mode can read is an
            // illegal instruction, and one that only the other mode can read is a privilege
            // violation. Swapping the tests would report the first kind as the second.
            if ((attributes & (kAuxKernelRead | kAuxUserRead)) == 0) {
                KLOG_DEBUG(0, "AUX-READ READ PERMISSION DENIED AUX REG: 0x%08x", aux);
                if (IsFinchOrSiskin()) {
                    *out = state_.auxs[IDENTITY];
                    return true;
                }
                RaiseIllegalInstruction();
                return false;
            }
            if ((attributes & (InUserMode() ? kAuxUserRead : kAuxKernelRead)) == 0) {
                RaisePrivilegeViolation();
                return false;
            }
            // The address is matched only once the access is known to be allowed, and before the
            // value is fetched. The data half has to wait for the masked value further down.
            if (units_.actionpoints != nullptr) {
                MatchLrAddressOf(units_.actionpoints, aux);
            }
        }
    }

    uint32_t value = 0;
    bool failed = false;
    if (!ReadFromUnit(aux, &value, &failed)) {
        value = ReadSource(aux, program);
    }
    // The value is not copied out here, so the caller finds the 0 set at the start.
    if (failed) {
        return false;
    }
    // The mask also applies to what a unit returned, so bits the register does not implement read
    // as 0 whatever the source.
    value &= aux_registers_->mask(aux);
    *out = value;

    // An exchange sets the caller flag because it matches data itself, together with the write
    // half. Without the flag its value would be matched twice.
    if (program && (kind & kAuxAccessCallerMatchesActionpoints) == 0 && units_.actionpoints != nullptr &&
        units_.actionpoints->IsLrDataArmed()) {
        units_.actionpoints->MatchLrData(value, false);
    }
    KLOG_DEBUG(3, "[AUX-R] [0x%08x] => 0x%08x", aux, value);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Cache debug and maintenance

void Processor::CacheStatusBit(int side, bool success) {
    const CacheSide& regs = kCacheSides[side];
    if (success) {
        state_.auxs[regs.ctrl] |= regs.status_bit;
    } else {
        state_.auxs[regs.ctrl] &= ~regs.status_bit;
    }
}

// Looks up one line and leaves the outcome in the side's tag and data registers. When both a
// timing model and a functional cache exist, both are probed but the functional one decides, since
// it is asked last and overwrites the hit. The status bit reports a search by address only.
void Processor::CacheProbe(int side, uint32_t address, bool by_address, bool program) {
    const CacheSide& regs = kCacheSides[side];
    cache::CacheInterface* model = units_.cache_models[side];
    cache::CacheInterface* functional = units_.caches[side];
    // Starting from the current slot values means that with no cache on this side the tag stored
    // back below is unchanged.
    uint32_t tag = state_.auxs[regs.tag];
    uint32_t data = state_.auxs[regs.data];
    bool model_hit = false;
    bool hit = false;
    if (model != nullptr) {
        model_hit = model->Probe(address, by_address, &tag, &data);
        hit = model_hit;
    }
    if (functional != nullptr) {
        hit = functional->Probe(address, by_address, &tag, &data);
    } else if (model_hit && units_.memory != nullptr) {
        // Only the timing model holds the line: the word comes from memory, through the core's
        // own read for a program, and untimed and uncounted for a debugger or the core itself.
        if (program) {
            units_.memory->Read32(address, &data);
        } else {
            uint8_t bytes[4] = {};
            if (ReadBlock(address, 4, bytes)) {
                // The four bytes are joined in the core's own byte order: 11 22 33 44 gives
                // 0x11223344 when big-endian and 0x44332211 otherwise. If the block cannot be
                // read, the word keeps what the timing model supplied.
                data = big_endian_ ? uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 |
                                         uint32_t{bytes[2]} << 8 | bytes[3]
                                   : uint32_t{bytes[3]} << 24 | uint32_t{bytes[2]} << 16 |
                                         uint32_t{bytes[1]} << 8 | bytes[0];
            }
        }
    }
    // The tag is stored even after a miss, while the data register changes only on a hit and
    // otherwise keeps its earlier word.
    state_.auxs[regs.tag] = tag;
    if (hit) {
        state_.auxs[regs.data] = data;
    }
    if (by_address) {
        CacheStatusBit(side, hit);
    }
}

// Writes through the debug registers work only in the direct mode, where the RAM address register
// says which entry is meant. In the indirect mode the call does nothing, and not even the slot
// changes.
void Processor::CacheTagOrDataWrite(int side, bool data, uint32_t value) {
    const CacheSide& regs = kCacheSides[side];
    if ((state_.auxs[regs.ctrl] & kCtrlIndirect) != 0) {
        return;
    }
    const uint32_t address = state_.auxs[regs.ram_address];
    cache::CacheInterface* model = units_.cache_models[side];
    cache::CacheInterface* functional = units_.caches[side];
    state_.auxs[data ? regs.data : regs.tag] = value;
    if (!data) {
        if (model != nullptr) {
            model->WriteTag(address, value);
        }
        if (functional != nullptr) {
            functional->WriteTag(address, value);
        }
        return;
    }
    bool model_hit = false;
    if (model != nullptr) {
        model_hit = model->WriteData(address, value);
    }
    if (functional != nullptr) {
        // The changed word may already have been decoded, so the decoded instructions are dropped
        // when the cache took the write.
        if (functional->WriteData(address, value) && units_.dcode_cache != nullptr) {
            units_.dcode_cache->InvalidateAll();
        }
    } else if (model_hit && units_.memory != nullptr) {
        // With only a timing model present the data itself lives in memory, so the word goes
        // there, with the address aligned down to 4 bytes. This happens only if the model found
        // the line.
        units_.memory->Write32(address & ~3u, value);
    }
}

// ---------------------------------------------------------------------------------------------
// Write

void Processor::RemoveLoopEndTranslations(uint32_t value) {
    uint64_t paddr = value;
    bool translated = true;
    // RemoveTranslation wants a physical address. The loop end is tried with both settings of the
    // Translate flag, and if neither maps there is nothing to remove. Without a memory unit the
    // value is already the address to use.
    if (units_.memory_unit != nullptr) {
        translated = units_.memory_unit->Translate(value, true, &paddr) ||
                     units_.memory_unit->Translate(value, false, &paddr);
    }
    if (translated) {
        RemoveTranslation(paddr);
    }
}

// Writing one of these registers moves a memory, not just a number. The new start and the slot are
// set first and Configure runs last, so that the map is rebuilt from the new position. Without an
// architecture description or a memory map the write is a plain store.
void Processor::MoveCcm(uint32_t aux, uint32_t value) {
    if (core_arch_ == nullptr || units_.memory_map == nullptr) {
        state_.auxs[aux] = value;
        return;
    }
    auto& ccms = core_arch_->ccms;
    auto find = [&](arch::SpadArch::Kind kind) -> arch::SpadArch* {
        auto it = ccms.find(kind);
        return it != ccms.end() ? it->second : nullptr;
    };
    if (aux == DCCM || aux == AUX_544) { // AUX_544: the VECMEM base
        arch::SpadArch* ccm = find(aux == DCCM ? arch::SpadArch::kDccm : arch::SpadArch::kVecmem);
        if (ccm == nullptr) {
            state_.auxs[aux] = value;
            return;
        }
        // The comparison uses the region base, so writing another address inside the current
        // region leaves everything in place and spares the rebuild.
        const uint32_t base = units_.memory_map->GetRegionBase(value);
        if (base == state_.auxs[aux]) {
            return;
        }
        KLOG_DEBUG(0,
                   aux == DCCM ? "MOVING DCCM to base address '0x%08x'"
                               : "MOVING VECMEM to base address '0x%08x'",
                   base);
        state_.auxs[aux] = base;
        ccm->start = aux == DCCM ? value : base;
        units_.memory_map->Configure();
        return;
    }
    // ICCM: one 4-bit region field per instruction memory, from the top of the address.
    if (value == state_.auxs[ICCM]) {
        return;
    }
    KLOG_DEBUG(0, "MOVING ICCMs");
    const uint32_t width = isa_options_.addr_size;
    // Picks one 4-bit field and turns it back into an address at the top of the address space.
    // With 32 address bits and the value 0x12300000, the shifts 4, 8 and 12 give the starts
    // 0x10000000, 0x20000000 and 0x30000000.
    auto start = [&](uint32_t shift) {
        // addr_size is at least 4, so only the ICCM1 and NV-ICCM fields can fall off the bottom.
        const uint32_t field = width >= shift ? (value >> (width - shift)) & 0xF : 0;
        return field << (width - 4);
    };
    static constexpr struct {
        arch::SpadArch::Kind kind;
        uint32_t shift;
        const char* message;
    } kIccms[] = {
        {arch::SpadArch::kIccm0, 4, "ICCM0 start address '0x%08x'"},
        {arch::SpadArch::kIccm1, 8, "ICCM1 start address '0x%08x'"},
        {arch::SpadArch::kNvIccm, 12, "NV-ICCM start address '0x%08x'"},
    };
    // Memories the core does not have are skipped, but the register keeps the full value,
    // including their fields. One Configure call after the loop covers all the moves.
    for (const auto& iccm : kIccms) {
        if (arch::SpadArch* ccm = find(iccm.kind)) {
            ccm->start = start(iccm.shift);
            KLOG_DEBUG(0, iccm.message, ccm->start);
        }
    }
    state_.auxs[ICCM] = value;
    units_.memory_map->Configure();
}

// Carries out a write that has passed its checks. `value` is already masked, while `unmasked` is
// the word as the program gave it, for the few uses that need the dropped bits. The order is loop
// registers, plain stores, owning unit, then the switch by number. False means that the access was
// refused; *finished tells AuxRegWrite to skip its own matching and logging.
bool Processor::WriteRegister(uint32_t aux, uint32_t value, uint32_t unmasked, uint8_t kind, bool* finished) {
    State& s = state_;
    uint32_t* const slot = &s.auxs[aux];
    const bool program = (kind & kAuxAccessProgram) != 0;

    // A cache timing model's maintenance takes cycles of the instruction that asked for it: its
    // latency adds to the instruction's memory cycles, which the pipeline model charges to the
    // auxiliary-register write and sets back after the instruction.
    auto charge = [&](uint32_t cycles) {
        if (sim_options_.cycle) {
            s.cyc_mem += cycles;
        }
    };
    // If the unit is missing or declines the write, the slot takes the value. The write counts as
    // done in either case.
    auto via = [&](aux::AuxRegisterInterface* unit) {
        if (unit == nullptr || !unit->AuxWrite(aux::Register{aux, value})) {
            *slot = value;
        }
        return true;
    };
    // The value goes to the timer, and the slot is used only when there is none. The watchdog
    // control and period writes pass on who is really asking, whereas the other timer registers
    // report a program's write even for a debugger.
    auto timer_action = [&](TimerAction::Type action, bool by_program) {
        if (units_.timer != nullptr) {
            units_.timer->DoAction(TimerAction{action, value, by_program});
        } else {
            *slot = value;
        }
        return true;
    };

    // The loop registers first: a program writes them at every zero-overhead loop it sets up.
    if (aux == LP_START || aux == LP_END) {
        StoreLoopRegister(aux, value);
        return true;
    }
    if (IsPlainWrite(aux)) {
        *slot = value;
        return true;
    }
    switch (AuxOwnerOf(aux, true)) {
    case AuxOwner::kInterrupts:
        // The unit refuses what it derives itself (the prioritised unit's cause register): a
        // debugger's write fails instead of storing a value that reads never show. A program's
        // write was already checked against the register's attributes and completes.
        if (units_.interrupts == nullptr) {
            *slot = value;
            return true;
        }
        if (!units_.interrupts->aux_reg_write(aux, value)) {
            if (program) {
                *slot = value;
            }
            return program;
        }
        return true;
    case AuxOwner::kMemoryUnit:
        if (units_.memory_unit == nullptr || !units_.memory_unit->aux_reg_write(aux, value)) {
            *slot = value;
        }
        return true;
    case AuxOwner::kXyMemory:
        return via(units_.xy_memory);
    case AuxOwner::kBitstream:
        if (units_.bitstream == nullptr) {
            *slot = value;
            return true;
        }
        // A refusal by the unit fails the access, unlike the units reached through `via`, where it
        // would fall back to the slot.
        return units_.bitstream->AuxRegWrite(aux, value);
    case AuxOwner::kDma:
        if (units_.dma == nullptr) {
            *slot = value;
            return true;
        }
        return units_.dma->AuxRegWrite(aux, value);
    case AuxOwner::kZornLink:
        return via(units_.zornlink);
    case AuxOwner::kNvm:
        if (units_.nvm == nullptr) {
            *slot = value;
            return true;
        }
        // The NV-ICCM erase and program use the address as written.
        return units_.nvm->AuxRegWrite(aux, aux == AUX_355 || aux == AUX_356 ? unmasked : value, kind);
    case AuxOwner::kFpu: {
        const arch::conf::IsaOptions& o = isa_options_;
        // The unit is offered the write only if at least one floating-point option is configured.
        // Otherwise the register is plain storage.
        if (o.fpus_option || o.fpus_div_option || o.fpud_option || o.fpud_div_option) {
            return via(units_.fpu);
        }
        *slot = value;
        return true;
    }
    case AuxOwner::kHwCounters:
        if (units_.hw_counters == nullptr) {
            *slot = value;
        } else {
            units_.hw_counters->AuxRegWrite(aux, value);
        }
        return true;
    case AuxOwner::kActionpoints:
        // The match comes before the write because the write may change the very conditions it is
        // matched against. It uses the settings in force when the instruction began. *finished
        // then keeps AuxRegWrite from matching a second time under the new settings.
        if (program && (kind & kAuxAccessCallerMatchesActionpoints) == 0 && units_.actionpoints != nullptr &&
            units_.actionpoints->IsSrArmed()) {
            units_.actionpoints->MatchSr(aux, unmasked);
        }
        if (units_.actionpoints == nullptr || !units_.actionpoints->AuxRegWrite(aux, value)) {
            *slot = value;
        }
        *finished = true;
        return true;
    case AuxOwner::kRealTimeCounter:
        return via(units_.real_time_counter);
    case AuxOwner::kVecCtrl:
        vec_ctrl_->AuxWrite(aux::Register{aux, value});
        return true;
    case AuxOwner::kVectorFile:
        registers_->AuxWrite(aux::Register{aux, value});
        return true;
    case AuxOwner::kJotter: {
        // The state is taken before the write and compared with the state after it, so
        // translations are dropped only when recording was really switched on or off.
        const bool was_enabled = jotter_ != nullptr && jotter_->enabled();
        const bool owned = via(units_.jotter);
        if (jotter_ != nullptr && jotter_->enabled() != was_enabled) {
            // Generated code pushes no branches: it runs only while the Jotter records none.
            RemoveTranslations();
        }
        return owned;
    }
    case AuxOwner::kCore:
        break;
    }

    switch (aux) {
    case DEBUG:
        if (program) {
            RaiseIllegalInstruction();
            return true;
        }
        *slot = value;
        if ((value & 2) != 0) {
            Halt(false);
        }
        return true;
    case PC:
        if (program) {
            RaiseIllegalInstruction();
            return true;
        }
        // The value is limited to the implemented address bits and kept in three places that must
        // agree: pc, the slot and R[63]. The last holds it aligned to a word, so 0x1002 puts
        // 0x1000 there.
        value &= s.pc_mask;
        s.pc = value;
        *slot = value;
        s.R[63] = value & ~3u;
        return true;
    case STATUS32:
        // A program changes STATUS32 through FLAG and the exception returns, never through SR.
        if (program) {
            return true;
        }
        *slot = value;
        // This comes before the bank selection and the halt test, which look at s.RB and s.H and
        // have to see the state that the new value leaves.
        status32_->SetValue(value);
        if (register_banks_->HasBanks()) {
            SelectRegisterBank(static_cast<uint8_t>(s.RB), kind);
        }
        // If the core is no longer halted, bits 2, 23, 29 and 30 of DEBUG are cleared with it.
        if (s.H == 0) {
            s.auxs[DEBUG] &= ~((1u << 2) | (1u << 23) | (1u << 29) | (1u << 30));
        }
        return true;
    case IC_IVIC: {
        cache::CacheInterface* model = units_.cache_models[0];
        if (model != nullptr) {
            charge(model->InvalidateAll(false));
        }
        if (units_.caches[0] != nullptr) {
            units_.caches[0]->InvalidateAll(false);
        }
        InvalidateDecodedCode();
        if (sim_options_.cache_invalidate && (!sim_options_.cache_model || sim_options_.cosim)) {
            KLOG_DEBUG(2, "Clearing KESTRO internal caches due to ICACHE invalidation.");
            InvalidateDecodedCode();
        }
        return true;
    }
    case IC_CTRL:
    case DC_CTRL: {
        const int side = aux == IC_CTRL ? 0 : 1;
        // The old value serves twice: to see whether bit 0 really changes, so that a write
        // repeating it does not enable or disable the cache again, and to keep bit 8 of DC_CTRL.
        // Writing 0x001 over 0x100 stores 0x101.
        const uint32_t old = *slot;
        if (((old ^ value) & 1) != 0) {
            if (side == 0 && units_.dcode_cache != nullptr) {
                units_.dcode_cache->InvalidateAll();
            }
            // Bit 0 disables the cache; the switch also turns the timing model's side off or on.
            if ((value & 1) != 0) {
                Disable(static_cast<uint32_t>(side));
            } else {
                Enable(static_cast<uint32_t>(side));
            }
        }
        *slot = side == 0 ? value : ((value & ~kDcKeptBit) | (old & kDcKeptBit));
        if (IsZornv2()) {
            const CacheSide& regs = kCacheSides[side];
            const bool indirect = (value & kCtrlIndirect) != 0;
            // In the indirect mode the tag and data registers report look-ups and take no writes.
            for (const uint32_t reg : {regs.tag, regs.data}) {
                const uint8_t attributes = aux_registers_->attributes(reg);
                // A register without attributes does not exist on this core. Giving it the write
                // bit would make it appear, so it is left alone.
                if (attributes != 0) {
                    aux_registers_->set_attributes(reg, indirect ? (attributes & ~kAuxKernelWrite)
                                                                 : (attributes | kAuxKernelWrite));
                }
            }
        }
        return true;
    }
    case MULHI:
        *slot = value;
        // Finch mirrors the multiply result in core registers. R[58] is the middle word, made of
        // the upper half of R[57] and the lower half of the new value: R[57] at 0xAAAABBBB and a
        // write of 0xCCCCDDDD give 0xDDDDAAAA.
        if (isa_options_.IsFinch()) {
            s.R[59] = value;
            if ((isa_options_.mpy_options & arch::conf::IsaOptions::kMult32Dsp) == 0) {
                s.R[58] = (s.R[57] >> 16) | (s.R[59] & 0xFFFF) << 16;
            }
        }
        return true;
    case IC_LIL:
    case IC_IVIL: {
        const cache::CacheInterface::LineOp op =
            aux == IC_LIL ? cache::CacheInterface::kLock : cache::CacheInterface::kInvalidate;
        bool success = false;
        uint32_t cycles = 0;
        // The timing model and the functional cache both perform the operation. The functional
        // cache comes second, so its success is the one shown in the status bit if it exists.
        if (units_.cache_models[0] != nullptr) {
            success = units_.cache_models[0]->LineOperation(op, value, true, &cycles);
        }
        if (units_.caches[0] != nullptr) {
            success = units_.caches[0]->LineOperation(op, value, true, &cycles);
            if (aux == IC_IVIL) {
                InvalidateDecodedCode();
            }
        }
        if (aux == IC_IVIL && sim_options_.cache_invalidate && !sim_options_.cache_model) {
            KLOG_DEBUG(2, "Clearing KESTRO internal caches due to ICACHE line invalidation.");
            InvalidateDecodedCode();
        }
        charge(cycles);
        CacheStatusBit(0, success);
        return true;
    }
    case AUX_016: { // I-cache region invalidation up to AUX_017
        bool success = false;
        uint32_t cycles = 0;
        // The write that starts the operation carries only the first address. The end has to be in
        // AUX_017 beforehand.
        const uint32_t end = s.auxs[AUX_017];
        if (units_.cache_models[0] != nullptr) {
            success = units_.cache_models[0]->RegionOperation(cache::CacheInterface::kInvalidate, value, end,
                                                              true, &cycles);
        }
        if (units_.caches[0] != nullptr) {
            success = units_.caches[0]->RegionOperation(cache::CacheInterface::kInvalidate, value, end, true,
                                                        &cycles);
        }
        charge(cycles);
        CacheStatusBit(0, success);
        return true;
    }
    case DCCM:
    case AUX_544:
    case ICCM:
        MoveCcm(aux, value);
        return true;
    case IC_RAM_ADDRESS:
    case DC_RAM_ADDRESS: {
        *slot = value;
        if (IsZornv2()) {
            const int side = aux == IC_RAM_ADDRESS ? 0 : 1;
            CacheProbe(side, value & ~3u, (s.auxs[kCacheSides[side].ctrl] & kCtrlIndirect) != 0, program);
        }
        return true;
    }
    case IC_TAG:
    case IC_DATA:
    case DC_TAG:
    case DC_DATA: {
        const int side = (aux == IC_TAG || aux == IC_DATA) ? 0 : 1;
        CacheTagOrDataWrite(side, aux == IC_DATA || aux == DC_DATA, value);
        return true;
    }
    case COUNT0:
        return timer_action(TimerAction::kWriteCount0, true);
    case CONTROL0:
        return timer_action(TimerAction::kWriteControl0, true);
    case LIMIT0:
        return timer_action(TimerAction::kWriteLimit0, true);
    case COUNT1:
        return timer_action(TimerAction::kWriteCount1, true);
    case CONTROL1:
        return timer_action(TimerAction::kWriteControl1, true);
    case LIMIT1:
        return timer_action(TimerAction::kWriteLimit1, true);
    case WDT_PASSWD:
        return timer_action(TimerAction::kWriteWatchdogPassword, true);
    case WDT_CTRL:
        return timer_action(TimerAction::kWriteWatchdogControl, program);
    case WDT_PERIOD:
        return timer_action(TimerAction::kWriteWatchdogPeriod, program);
    // Bit 5 follows bit 0 of the written value, bits 3 and 4 and the upper half keep their old
    // state, and the other low bits are taken over. With 0x00010018 in the slot, writing 1 stores
    // 0x00010039.
    case 0x026:
        *slot = (value & 0xFFC7) | (*slot & 0xFFFF0018) | (value & 1) << 5;
        return true;
    // This replaces the whole accumulator: the low 16 bits become 0 and the sign spreads upwards,
    // so 0x80000000 gives 0xFFFF800000000000. Code that restores all three parts has to write this
    // register first, because it would wipe out the other two.
    case 0x02D:
        s.xmac24_a = SignExtend(uint64_t{value} << 16, 48);
        return true;
    // Only the low 8 bits count. They are sign-extended to fill the top 16 bits, and the 48 bits
    // below stay.
    case 0x02C:
        s.xmac24_a = static_cast<int64_t>((static_cast<uint64_t>(SignExtend(value & 0xFF, 8)) << 48) |
                                          (static_cast<uint64_t>(s.xmac24_a) & 0xFFFFFFFFFFFFull));
        return true;
    case 0x02E:
        s.xmac24_a = static_cast<int64_t>((static_cast<uint64_t>(s.xmac24_a) & ~0xFFFFull) | (value >> 16));
        return true;
    case 0x045:
    case 0x046: {
        // Only the dual multiply options use two accumulators. Without them a write of 0x045
        // clears xmac_a2 and a write of 0x046 has no effect. Either low half is sign-extended over
        // its upper half, so the guard bits in 0x044 have to be written afterwards.
        const bool dual = isa_options_.xmac_d16 || isa_options_.dmulpf;
        if (aux == 0x045) {
            s.xmac_a1 = static_cast<int32_t>(value);
            if (!dual) {
                s.xmac_a2 = 0;
            }
        } else if (dual) {
            s.xmac_a2 = static_cast<int32_t>(value);
        }
        return true;
    }
    case 0x044:
        // With two accumulators, bits 23 to 16 belong to xmac_a1 and bits 7 to 0 to xmac_a2, each
        // sign-extended into its upper word. 0x00FF0001 gives the upper words 0xFFFFFFFF and
        // 0x00000001. With one accumulator the low byte goes to xmac_a1.
        if (isa_options_.xmac_d16 || isa_options_.dmulpf) {
            s.xmac_a1 = WithHigh(s.xmac_a1, static_cast<uint32_t>(SignExtend((value >> 16) & 0xFF, 8)));
            s.xmac_a2 = WithHigh(s.xmac_a2, static_cast<uint32_t>(SignExtend(value & 0xFF, 8)));
        } else {
            s.xmac_a1 = WithHigh(s.xmac_a1, static_cast<uint32_t>(SignExtend(value & 0xFF, 8)));
        }
        return true;
    // Each of the two registers replaces its own half and keeps the other, so they can be written
    // in either order.
    case 0x09F:
        s.xmac_aa = WithHigh(s.xmac_aa, value);
        return true;
    case 0x0A0:
        s.xmac_aa = WithLow(s.xmac_aa, value);
        return true;
    case 0x800:
        s.xmac_a1 = WithHigh(s.xmac_a1, value);
        return true;
    case 0x801:
        s.xmac_a2 = WithHigh(s.xmac_a2, value);
        return true;
    case 0x802:
        s.xmac_a1h = static_cast<int16_t>(value);
        return true;
    case 0x803:
        s.xmac_a2h = static_cast<int16_t>(value);
        return true;
    case AUX_MACMODE:
        if ((isa_options_.IsHeron() && isa_options_.version == 1) ||
            (isa_options_.IsWren() && isa_options_.version >= 2) || (unmasked & 3) == 0) {
            *slot = value;
        } else {
            // The low two bits act as commands and are taken from the unmasked word, in case the
            // mask drops them. Bit 0 clears bits 8 and 13, bit 1 clears bits 4 and 9. A value of
            // 0x2310 with only command bit 0 set is stored as 0x0210.
            uint32_t stored = value;
            if ((unmasked & 1) != 0) {
                stored &= ~((1u << 8) | (1u << 13));
            }
            if ((unmasked & 2) != 0) {
                stored &= ~((1u << 4) | (1u << 9));
            }
            *slot = stored;
        }
        return true;
    case DC_IVDC: {
        // The mode comes from DC_CTRL at the moment of the write, so a program has to choose it
        // there before it starts the invalidation.
        const bool flush = (s.auxs[DC_CTRL] & kDcInvalidateMode) != 0;
        if (units_.cache_models[1] != nullptr) {
            charge(units_.cache_models[1]->InvalidateAll(flush));
        }
        if (units_.caches[1] != nullptr) {
            units_.caches[1]->InvalidateAll(flush);
        }
        return true;
    }
    case DC_LDL:
    case DC_IVDL:
    case DC_FLDL: {
        const cache::CacheInterface::LineOp op = aux == DC_LDL    ? cache::CacheInterface::kLock
                                                 : aux == DC_IVDL ? cache::CacheInterface::kInvalidate
                                                                  : cache::CacheInterface::kFlush;
        // The bit that selects operation by address differs: bit 6 of DC_CTRL for the
        // invalidation, bit 7 for lock and flush.
        const bool by_address = (s.auxs[DC_CTRL] & (aux == DC_IVDL ? kDcInvalidateMode : kDcFlushMode)) != 0;
        bool success = false;
        uint32_t cycles = 0;
        if (units_.cache_models[1] != nullptr) {
            success = units_.cache_models[1]->LineOperation(op, value, by_address, &cycles);
        }
        if (units_.caches[1] != nullptr) {
            success = units_.caches[1]->LineOperation(op, value, by_address, &cycles);
        }
        charge(cycles);
        CacheStatusBit(1, success);
        return true;
    }
    case DC_FLSH: {
        const bool by_address = (s.auxs[DC_CTRL] & kDcFlushMode) != 0;
        if (units_.cache_models[1] != nullptr) {
            charge(units_.cache_models[1]->FlushAll(by_address));
        }
        if (units_.caches[1] != nullptr) {
            units_.caches[1]->FlushAll(by_address);
        }
        return true;
    }
    case AUX_04D: { // D-cache region operation up to AUX_04E
        // Bits 11 to 9 of DC_CTRL choose the operation: 0 flushes and 1 invalidates, so 0x200
        // there means invalidate. Other codes touch no cache and report success. The end address
        // is taken from AUX_04E, which has to be set beforehand.
        const uint32_t operation = (s.auxs[DC_CTRL] >> 9) & 7;
        if (operation > 1) {
            CacheStatusBit(1, true);
            return true;
        }
        const cache::CacheInterface::LineOp op =
            operation == 0 ? cache::CacheInterface::kFlush : cache::CacheInterface::kInvalidate;
        const bool by_address = (s.auxs[DC_CTRL] & (operation == 0 ? kDcFlushMode : kDcInvalidateMode)) != 0;
        const uint32_t end = s.auxs[AUX_04E];
        bool success = false;
        uint32_t cycles = 0;
        if (units_.cache_models[1] != nullptr) {
            success = units_.cache_models[1]->RegionOperation(op, value, end, by_address, &cycles);
        }
        if (units_.caches[1] != nullptr) {
            success = units_.caches[1]->RegionOperation(op, value, end, by_address, &cycles);
        }
        charge(cycles);
        CacheStatusBit(1, success);
        return true;
    }
    case 0x05D:
    case CACHE_LIMIT:
        *slot = value;
        if (units_.memory_map != nullptr) {
            units_.memory_map->DoAction(map::MemoryMapInterface::kSetCacheLimit, value);
        }
        return true;
    case DMP_PER:
        *slot = value;
        if (units_.memory_map != nullptr) {
            units_.memory_map->DoAction(map::MemoryMapInterface::kSetPeripheralBase, value);
        }
        return true;
    // The write is accepted and dropped, with neither the slot nor a unit changed.
    case D_CACHE_BUILD:
    case I_CACHE_BUILD:
    case 0x610:
        return true;
    case STACK_TOP:
        (isa_options_.IsPlover() ? s.stack_top : s.sstack_top) = value;
        return true;
    case STACK_BASE:
        (isa_options_.IsPlover() ? s.stack_base : s.sstack_base) = value;
        return true;
    case 0x264:
        s.stack_top = value;
        return true;
    case 0x265:
        s.stack_base = value;
        return true;
    // The four flags are what a read is rebuilt from, so they must be updated along with the slot.
    case XFLAGS:
        s.X0 = value & 1;
        s.X1 = (value >> 1) & 1;
        s.X2 = (value >> 2) & 1;
        s.X3 = (value >> 3) & 1;
        *slot = value;
        return true;
    // The write itself clears the predictor, whatever the value.
    case 0x480:
        if (units_.branch_predictor != nullptr) {
            units_.branch_predictor->Clear();
        }
        *slot = value;
        return true;
    case 0x580:
    case 0x582:
        registers_->write(registers_->AccumulatorRegister(aux == 0x580), value);
        return true;
    default:
        break;
    }
    // No write handling: the debugger may still set the slot, a program may not.
    if (program) {
        RaiseIllegalInstruction();
    } else {
        *slot = value;
    }
    return true;
}

// Works out whether a write of LP_START or LP_END would pass AuxRegWrite with nothing to do beyond
// the store: no extension ranges, no armed SR actionpoint and no logging at this level. The answer
// is a snapshot in state_.loop_writes_plain. It has to be refreshed whenever one of these inputs,
// the attributes or the masks change, or it will describe a state that is gone.
void Processor::RefreshLoopRegisterWrites() {
    constexpr uint8_t kBothModes = aux::kAuxUserWrite | aux::kAuxKernelWrite;
    bool plain = (units_.extensions == nullptr || !units_.extensions->HasAuxRanges()) &&
                 (units_.actionpoints == nullptr || !units_.actionpoints->IsSrArmed()) &&
                 log::Logger::level_ < log::kLevelDebug0 + 3;
    for (uint32_t aux : {aux::LP_START, aux::LP_END}) {
        // Write permission in both modes makes the current mode irrelevant. The mask must also
        // keep each bit that pc_mask keeps: with pc_mask 0xFFFFFFFE a mask of 0xFFFFFFFF
        // qualifies, while 0x00FFFFFF would drop address bits and does not.
        plain = plain && (aux_registers_->attributes(aux) & kBothModes) == kBothModes &&
                (aux_registers_->mask(aux) & state_.pc_mask) == state_.pc_mask;
    }
    state_.loop_writes_plain = plain ? 1 : 0;
}

// Tries the short path for the loop registers first, then applies the checks in the same order as
// AuxRegRead and hands over to WriteRegister. True does not prove that a value was stored: an
// ignored write on Finch or Siskin also returns true.
bool Processor::AuxRegWrite(uint32_t aux, uint32_t value, uint8_t kind) {
    if (WriteLoopRegisterUnchecked(aux, value, kind)) {
        return true;
    }
    const bool program = (kind & kAuxAccessProgram) != 0;
    const bool internal = (kind & kAuxAccessInternal) != 0;
    if (units_.extensions != nullptr && units_.extensions->HasAuxRanges()) {
        if (const EiaAuxRangeRecord* range = units_.extensions->FindAuxRange(aux)) {
            return ExtensionAuxRegAccess(*range, aux, &value, true, kind);
        }
    }

    if (aux > kLastAux) {
        // Only a program's own access raises or is ignored here. A debugger's or internal write
        // just fails, and the XY windows that AuxRegRead offers have no counterpart for writing.
        if (program && !internal) {
            KLOG_DEBUG(0, "AUX-WRITE Unimplemented AUX REG: 0x%08x, 0x%08x", aux, kLastAux + 1);
            if (IsFinchOrSiskin()) {
                return true;
            }
            RaiseIllegalInstruction();
        }
        return false;
    }
    if (!internal) {
        const uint8_t attributes = aux_registers_->attributes(aux);
        if (attributes == 0) {
            // A debugger learns of an absent register through this failure, whereas its read of
            // the same number succeeds with 0.
            if (!program) {
                return false;
            }
            KLOG_DEBUG(0, "AUX-WRITE Unimplemented AUX REG: 0x%08x", aux);
            if (IsFinchOrSiskin()) {
                return true;
            }
            RaiseIllegalInstruction();
            return false;
        }
        if (program) {
            if ((attributes & (kAuxKernelWrite | kAuxUserWrite)) == 0) {
                // Finch ignores such writes, except those of DEBUG and PC, which raise the
                // bad-register exception on every family.
                if (IsFinchOrSiskin()) {
                    if (aux == DEBUG || aux == PC) {
                        RaiseIllegalInstruction();
                    }
                    return true;
                }
                KLOG_DEBUG(0, "AUX-WRITE WRITE PERMISSION DENIED - AUX REG: 0x%08x", aux);
                RaiseIllegalInstruction();
                return false;
            }
            if ((attributes & (InUserMode() ? kAuxUserWrite : kAuxKernelWrite)) == 0) {
                RaisePrivilegeViolation();
                return false;
            }
        }
    }

    // Both forms travel on: the masked value is what is normally stored, while the actionpoints
    // are matched against the word the program supplied.
    const uint32_t masked = value & aux_registers_->mask(aux);
    bool finished = false;
    if (!WriteRegister(aux, masked, value, kind, &finished)) {
        return false;
    }
    if (finished) {
        return true;
    }
    // The match follows a completed write, so a refused one triggers nothing here.
    if (program && (kind & kAuxAccessCallerMatchesActionpoints) == 0 && units_.actionpoints != nullptr &&
        units_.actionpoints->IsSrArmed()) {
        units_.actionpoints->MatchSr(aux, value);
    }
    KLOG_DEBUG(3, "[AUX-W] [0x%08x] <= 0x%08x", aux, masked);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Exchange

template <> bool Processor::AuxRegSwap<kInstOperation>(uint32_t aux, uint32_t core_reg, bool check) {
    // Both directions are checked before either half runs. Otherwise a read-only register would be
    // read, with any side effect of that read, before the write half was refused.
    if (!IsAuxRegAddrValid(aux, true, true)) {
        RaiseIllegalInstruction();
        return false;
    }
    if (InUserMode() && check) {
        RaisePrivilegeViolation();
        return false;
    }
    // The exchange does its own data and SR matching below, so the flag keeps AuxRegRead and the
    // general path of AuxRegWrite from doing it as well.
    constexpr uint8_t kKind = kAuxAccessProgram | kAuxAccessCallerMatchesActionpoints;
    uint32_t old_aux = 0;
    // False is kept for the two refusals above. If the read or the write fails later, the result
    // is still true and the core register keeps its value.
    if (!AuxRegRead(aux, &old_aux, kKind)) {
        return true;
    }
    const uint32_t old_core = registers_->read(core_reg);
    exc::ActionpointsInterface* ap = units_.actionpoints;
    // These are matched before the write, as the write can alter the actionpoints themselves.
    // Other registers are matched after the write has succeeded.
    const bool actionpoint_register = In(aux, 0x220, 0x27F);
    if (ap != nullptr) {
        MatchLrAddressOf(ap, aux);
        if (ap->IsLrDataArmed()) {
            ap->MatchLrData(old_aux, true);
        }
        if (actionpoint_register && ap->IsSrArmed()) {
            ap->MatchSr(aux, old_core);
        }
    }
    if (AuxRegWrite(aux, old_core, kKind)) {
        if (ap != nullptr && !actionpoint_register && ap->IsSrArmed()) {
            ap->MatchSr(aux, old_core);
        }
        // The core register is overwritten only now, after the auxiliary write has succeeded, so a
        // failed exchange does not lose its content.
        registers_->write(core_reg, old_aux);
        if (trace_flag_) {
            TraceSR(aux, old_core, true);
        }
        if (sim_options_.cosim && delta_ != nullptr) {
            delta_->AssignUopAtFront(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxExchange, 4, aux, old_aux});
            delta_->SetSwapTransactionData(old_aux, old_core);
        }
    } else if (trace_flag_) {
        TraceSR(aux, old_core, false);
    }
    return true;
}

template <> bool Processor::AuxRegSwap<kInternalOperation>(uint32_t aux, uint32_t core_reg, bool) {
    // The internal flag skips the attribute and privilege checks, and the program flag keeps the
    // program's view of registers such as PC. This form does no matching and no tracing of its
    // own, and it ignores the check argument.
    constexpr uint8_t kKind = kAuxAccessProgram | kAuxAccessCallerMatchesActionpoints | kAuxAccessInternal;
    uint32_t old_aux = 0;
    if (!AuxRegRead(aux, &old_aux, kKind)) {
        return true;
    }
    const uint32_t old_core = registers_->read(core_reg);
    if (AuxRegWrite(aux, old_core, kKind)) {
        registers_->write(core_reg, old_aux);
        // The co-simulator is told of both halves, the auxiliary write with the old core value and
        // the core register write with the old auxiliary value.
        if (sim_options_.cosim && delta_ != nullptr) {
            delta_->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, aux, old_core});
            delta_->AddUop(cosim::RegUop<uint32_t>{core_reg, old_aux, 0, 1});
        }
    }
    return true;
}

} // namespace kestro::sys::cpu
