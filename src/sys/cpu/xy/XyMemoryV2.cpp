// The address generation unit of the second-generation families: every XY register r32..r55
// has a modifier that names one of up to sixteen pointers and describes the whole access (the
// register width, the memory data format, element reversal or replication, and the linear,
// bit-reversed or circular address update).
#include <array>

#include "XyCommon.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exu/ProgramAccess.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::xy {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionVectorEnum;
using isa::zorn::Dcode;

// The numbers form one run: pointers, offsets, modifiers, then the two bases. Registers are
// reached by adding an index to the first number of their block, and AuxRegRead and AuxRegWrite
// accept the run with a range compare, so a block cannot be moved alone.
constexpr uint32_t kFirstPointer = aux::AUX_5C0;
constexpr uint32_t kFirstOffset = aux::AUX_5D0;
constexpr uint32_t kFirstModifier = aux::AUX_5E0;
constexpr uint32_t kLastModifier = aux::AUX_5F7;
constexpr uint32_t kXBase = aux::AUX_5F8;
constexpr uint32_t kYBase = aux::AUX_5F9;
constexpr uint32_t kXyBuild = aux::AUX_079;
constexpr uint32_t kAguBuild = aux::AUX_0CC;

// How an element sits in its container.
enum ExtendKind : uint8_t {
    // The element is as wide as the container, so there are no spare bits to fill.
    kFills = 0,
    kZeroExtend = 1,
    kSignExtend = 2,
    // The element ends up in the top bits of its container with zeros below, so an 8-bit 0x40 in a
    // 16-bit container becomes 0x4000.
    kFractional = 3,
};

// One row of the format table. An element never exceeds its container, and the two are equal
// exactly for kFills. Reads use both widths; writes use the container alone.
struct FloatExtend {
    uint8_t container; // bits; 0 for an invalid format
    uint8_t element;   // bits
    uint8_t format;
    uint8_t kind;
};

// Indexed directly by the modifier's format field, so each row's position must equal its `format`
// value. Row 15 keeps the numbering intact and is marked invalid by its zero container.
constexpr FloatExtend fx_tab_[] = {
    {16, 8, 0, kSignExtend},   {16, 8, 1, kZeroExtend},   {16, 8, 2, kFractional},   {16, 16, 3, kFills},
    {32, 8, 4, kSignExtend},   {32, 8, 5, kZeroExtend},   {32, 8, 6, kFractional},   {8, 8, 7, kFills},
    {32, 16, 8, kSignExtend},  {32, 16, 9, kZeroExtend},  {32, 16, 10, kFractional}, {32, 32, 11, kFills},
    {64, 8, 12, kSignExtend},  {64, 8, 13, kZeroExtend},  {64, 8, 14, kFractional},  {0, 0, 15, kFills},
    {64, 16, 16, kSignExtend}, {64, 16, 17, kZeroExtend}, {64, 16, 18, kFractional}, {64, 64, 19, kFills},
    {64, 32, 20, kSignExtend}, {64, 32, 21, kZeroExtend}, {64, 32, 22, kFractional},
};
constexpr uint32_t kFormats = sizeof(fx_tab_) / sizeof(fx_tab_[0]);
// The format field has five bits and can reach 31, so lookups must first compare against this
// count.
static_assert(kFormats == 23);

// Addressing modes.
enum AddressMode : uint32_t {
    // The values are the top three bits of a modifier, and their order matters: Parse treats
    // everything up to kReversedImmediate as scaled, and IsCircular tests a range.
    kLinearRegister = 0,
    kLinearImmediate = 1,
    kReversedRegister = 2,
    kReversedImmediate = 3,
    kCircularRegister = 4,
    kCircularPower = 5,
    kCircularPowerRegister = 6,
    kInvalidMode = 7,
};

// A modifier with its fields unpacked and its offset and wrap registers already looked up. It is a
// snapshot: a later write to an offset register does not reach it.
struct ParsedModifier {
    FloatExtend fx;
    // Length of the circular buffer in bytes; zero in the linear and reversed modes.
    uint32_t wrap;
    // The step before scaling. Its direction is kept apart in `decrement`, although a value from
    // an offset register may itself be negative in two's complement.
    uint32_t offset;
    uint32_t scale;
    uint32_t size_code;
    uint32_t pointer;
    uint32_t mode;
    bool decrement;
    bool reverse;
    bool replicate;

    // Size codes 0 to 3 give 8, 16, 32 and 64 bits.
    uint32_t width() const { return 8u << size_code; }
};

constexpr uint32_t PointerOf(uint32_t m) {
    return m & 0xF;
}
constexpr uint32_t SizeCodeOf(uint32_t m) {
    return (m >> 4) & 3;
}
constexpr uint32_t FormatOf(uint32_t m) {
    return (m >> 6) & 0x1F;
}
// An offset register's index in kCircularRegister, but an exponent in the two power modes. The
// linear and reversed modes use the lower two of these bits as the scale.
constexpr uint32_t WrapSelectorOf(uint32_t m) {
    return (m >> 14) & 0xF;
}
// These bits are also the top of the 11-bit immediate, so the index means something only in modes
// that take their offset from a register.
constexpr uint32_t OffsetRegisterOf(uint32_t m) {
    return (m >> 25) & 0xF;
}
constexpr uint32_t ModeOf(uint32_t m) {
    return m >> 29;
}
constexpr bool UsesImmediate(uint32_t mode) {
    return mode == kLinearImmediate || mode == kReversedImmediate || mode == kCircularPower;
}
constexpr bool IsCircular(uint32_t mode) {
    return mode >= kCircularRegister && mode <= kCircularPowerRegister;
}

// Bit 0 trades places with bit 31, and so on inward: 0x00000008 becomes 0x10000000.
constexpr uint32_t Reverse32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r |= ((v >> i) & 1) << (31 - i);
    }
    return r;
}

// Rounds down, and gives 0 for both 0 and 1.
constexpr uint32_t Log2(uint32_t v) {
    uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// Every bit from bit 0 up to and including the highest set bit of `length` - 1.
constexpr uint32_t WrapMask(uint32_t length) {
    // A length of 24 gives 23, which takes five shifts to reach zero, so the mask is 0x1F; 32
    // gives the same mask. A buffer is thus aligned to its length rounded up to a power of two.
    uint32_t m = 0;
    for (uint32_t v = length - 1; v != 0; v >>= 1) {
        m = m << 1 | 1;
    }
    return m;
}

// Shifting a 64-bit value by 64 is undefined in C++, so full width is handled apart.
constexpr uint64_t LowBits(uint32_t bits) {
    return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// Reverses the bytes of every `unit`-bit group of the low `bits` of `v`.
constexpr uint64_t SwapUnits(uint64_t v, uint32_t bits, uint32_t unit) {
    // Single bytes have no inner order. This path returns `v` whole, while the loop below drops
    // everything above `bits`. With 16-bit units, 0x11223344 becomes 0x22114433.
    if (unit <= 8) {
        return v;
    }
    uint64_t out = 0;
    for (uint32_t at = 0; at < bits; at += unit) {
        const uint64_t part = (v >> at) & LowBits(unit);
        uint64_t swapped = 0;
        for (uint32_t b = 0; b < unit; b += 8) {
            swapped |= ((part >> b) & 0xFF) << (unit - 8 - b);
        }
        out |= swapped << at;
    }
    return out;
}

// Reverses the order of the `unit`-bit groups within the low `bits` of `v`.
constexpr uint64_t ReverseUnits(uint64_t v, uint32_t bits, uint32_t unit) {
    uint64_t out = 0;
    // `bits` must be a multiple of a nonzero `unit`. With 16-bit units, 0x11223344 becomes
    // 0x33441122: the groups trade places but keep their inner byte order.
    const uint32_t n = bits / unit;
    for (uint32_t i = 0; i < n; ++i) {
        out |= ((v >> (i * unit)) & LowBits(unit)) << ((n - 1 - i) * unit);
    }
    return out;
}

// Turns accesses to XY registers into memory accesses. SyncSrc loads a source from memory into the
// core's register array, CommitDst stores a destination from that array to memory, and
// UpdatePtrReg then moves the pointers. Reads and writes use a pointer as it stands and never
// advance it, so operands sharing a pointer see the same address until the update. Pointers,
// offsets and modifiers live in the core's auxiliary array, not here. Configure must run first,
// since the other methods use `core_` unchecked.
class XyMemoryV2 final : public XyMemoryInterface {
public:
    Kind GetKind() const override { return kXyMemoryV2; }

    void Configure(Processor* core) override {
        // Only the first call counts; later ones leave the core and the cached options as they
        // are.
        if (core_ != nullptr) {
            return;
        }
        core_ = core;
        const arch::conf::IsaOptions& o = core->isa_options();
        // Keeps the top four bits of an address: with 32 address bits the mask is 0xF0000000.
        // Below four bits the shift count would wrap around, so the mask is zero.
        base_mask_ = o.addr_size >= 4 ? uint32_t{0xF} << (o.addr_size - 4) : 0;
        const arch::conf::IsaOptions::AguConfiguration& agu = o.GetAguConfiguration();
        pointers_ = agu.address_pointers;
        offsets_ = agu.offsets;
        // Selects where the high word of a 64-bit value lives: in the state's `xy_msw` when set,
        // otherwise in the other register of an even/odd pair.
        wren_pairs_ = o.IsWren() && o.xy_option;
    }

    void Reset() override {}
    void Acknowledge(uint32_t) override {}

    uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) override {
        if (kind == kMapModifier) {
            // The modifiers follow register order, so r33 maps to the second one. Zero means that
            // the register has no modifier.
            return IsXyRegister(reg) ? kFirstModifier + reg - Dcode::kRegFirstXy : 0;
        }
        if (kind == kMapImplied) {
            // No register has an implied partner here (a first-generation instruction that
            // asks for one decodes with none).
            return 0;
        }
        KESTRO_UNREACHABLE();
    }

    void DecodeXyOperand(uint32_t reg, uint32_t slot, Dcode* d) override {
        // The number is cut to six bits, and the slot's bit is added to those set by earlier
        // operands: slot 2 adds 0x4.
        const auto r = static_cast<uint8_t>(reg & 63);
        d->xy_ops[slot] = {r, 0, r};
        d->xy_mask |= static_cast<uint8_t>(1u << slot);
    }

    bool SyncSrc(const XyOperand<kXySource>& op) override {
        uint32_t value = 0;
        // On failure the register keeps its old value, and ReadOperand has already entered the
        // exception, so the caller must not enter it again.
        if (!ReadOperand(kOperandAccess, op.reg, &value)) {
            return false;
        }
        // The instruction finds its operand here as an ordinary register value.
        core_->state().R[op.reg] = value;
        if (Tracing(*core_)) {
            TraceXyWriteBack(*core_, op.reg, value);
        }
        return true;
    }

    bool SyncSrc(const XyOperandPair<kXySource>& pair) override { return SyncEachSource(pair); }

    // A failed destination leaves its exception recorded: the instruction has run, and the
    // caller puts STATUS32 back before it enters the exception.
    bool CommitDst(const XyOperand<kXyDestination>& op) override {
        // The null value makes WriteOperand store what the instruction left in the register array.
        return WriteOperand(kCommitAccess, op.reg, nullptr);
    }

    bool CommitDst(const XyOperandPair<kXyDestination>& pair) override {
        // The switch set by kActionEnableCommit is honoured only in this pair form; the
        // single-operand form stores regardless. A skipped commit counts as success.
        if (!commit_enabled_) {
            return true;
        }
        if (pair.has_first && !CommitDst(pair.first)) {
            return false;
        }
        return !pair.has_second || CommitDst(pair.second);
    }

    bool UpdatePtrReg(const XyPtrRegOperand& op) override {
        // Priority of the slots when several name the same pointer: the first in this order with a
        // nonzero offset moves it, and the rest are ignored. If slots 3 and 0 both use pointer 5
        // with offsets 4 and 2, the pointer moves by slot 3's 4 alone.
        static constexpr unsigned kOrder[] = {3, 2, 0, 1};
        uint32_t advanced = 0;
        for (unsigned slot : kOrder) {
            if ((op.mask & (1u << slot)) == 0 || !IsXyRegister(op.Pointer(slot))) {
                continue;
            }
            const ParsedModifier pm = Parse(ModifierOf(op.Pointer(slot)));
            // A zero offset is passed over without claiming the pointer, so a lower-priority slot
            // can still move it.
            if (pm.offset == 0 || (advanced & (1u << pm.pointer)) != 0) {
                continue;
            }
            // Modifiers are not validated here. Parse copes with any value, and Advance refuses
            // the one mode that has no calculation, which likewise leaves the pointer unclaimed.
            if (Advance(pm)) {
                advanced |= 1u << pm.pointer;
                if (cosim::Delta* delta = Recording()) {
                    const uint32_t number = kFirstPointer + pm.pointer;
                    delta->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, number,
                                                          core_->state().auxs[number]});
                }
            }
        }
        return true;
    }

    bool AuxRegRead(uint32_t number, uint32_t* value) override {
        // The two build registers lie outside the run and can only be read; AuxRegWrite does not
        // accept them.
        if (number != kXyBuild && number != kAguBuild && (number < kFirstPointer || number > kYBase)) {
            KESTRO_UNREACHABLE();
        }
        *value = core_->state().auxs[number];
        return true;
    }

    bool AuxRegWrite(uint32_t number, uint32_t value) override {
        if (number >= kFirstPointer && number <= kLastModifier) {
            core_->state().auxs[number] = value;
        } else if (number == kXBase || number == kYBase) {
            // The base goes along twice: reduced to the bits a base can have, and as it was
            // written.
            MoveXyBase(*core_, number == kYBase, number, value & base_mask_, value);
        } else {
            KESTRO_UNREACHABLE();
        }
        return false;
    }

    bool DoCustomAction(const CustomAction& action) override {
        switch (action.kind) {
        case kActionAdvancePointer:
            // The value is the modifier word itself, not a register number. Unlike UpdatePtrReg,
            // this path adds no co-simulation record for the pointer.
            Advance(Parse(action.value));
            return true;
        case kActionRecordResult:
            // The low byte is the register, and bit 31 chooses operand slot 1 over 0.
            RecordResult(action.value & 0xFF, (action.value >> 31) != 0 ? 1 : 0);
            return true;
        case kActionProbeDestinations:
            // The top two bytes of the value hold the destination registers, slot 2 in bits 16 to
            // 23 and slot 3 in bits 24 to 31. Numbers outside the XY range are passed over.
            for (unsigned slot = 2; slot < 4; ++slot) {
                const uint32_t r = (action.value >> (8 * slot)) & 0xFF;
                if (IsXyRegister(r) && !ProbeDestination(r)) {
                    // A failed probe has only recorded its exception, so it is entered here,
                    // before the instruction runs.
                    core_->EnterException();
                    return false;
                }
            }
            return true;
        case kActionEnableCommit:
            commit_enabled_ = action.value != 0;
            return true;
        default:
            KESTRO_UNREACHABLE();
        }
    }

    uint32_t DebugReadWinReg(uint32_t reg) override {
        uint32_t value = 0;
        // An access that fails reads as zero, and no exception is raised.
        return IsXyRegister(reg) && ReadOperand(kDebugAccess, reg, &value) ? value : 0;
    }

    void DebugWriteWinReg(uint32_t reg, uint32_t value) override {
        if (IsXyRegister(reg)) {
            // The register array receives the value too, as WriteOperand takes its data from
            // there. The pointer does not move.
            WriteOperand(kDebugAccess, reg, &value);
        }
    }

private:
    // The ways of reaching the memories: an instruction's source (faults enter their
    // exception) and its destination (faults stay recorded for the caller), the zero write
    // that checks a destination before its instruction runs (faults stay recorded), and the
    // debugger's (faults make the access fail, and nothing is raised).
    enum AccessMode { kOperandAccess, kCommitAccess, kProbeAccess, kDebugAccess };

    // The zero write's switches: every lane, the stack check without the alignment check, and
    // of the access's own steps only the crypt unit's; it is neither translated, watched nor
    // written, so that it checks the destination and leaves memory as it was.
    static constexpr MemoryContext kProbeContext{1, 0xFF, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFE4};
    // The context above is filled by position, so a change in the number of words must stop the
    // build instead of shifting the switches.
    static_assert(sizeof(MemoryContext) == 5 * sizeof(uint32_t));

    // The co-simulation record of the step being run; null when none is recorded.
    cosim::Delta* Recording() const { return core_->sim_options().cosim ? core_->delta() : nullptr; }

    static bool IsXyRegister(uint32_t reg) { return reg >= Dcode::kRegFirstXy && reg <= Dcode::kRegLastXy; }

    uint32_t ModifierOf(uint32_t reg) const {
        // Valid only for XY registers: a lower number would index in front of the modifier block.
        // Callers check the range first or pass a decoded XY operand.
        return core_->state().auxs[kFirstModifier + reg - Dcode::kRegFirstXy];
    }
    uint32_t OffsetRegister(uint32_t index) const {
        return core_->state().auxs[kFirstOffset + (index & 0xF)];
    }

    ParsedModifier Parse(uint32_t m) const {
        ParsedModifier pm{};
        const uint32_t f = FormatOf(m);
        // An out-of-range format gets a zero container, so unvalidated modifiers can be parsed
        // without reading past the table.
        pm.fx = f < kFormats ? fx_tab_[f] : FloatExtend{0, 0, static_cast<uint8_t>(f), kFills};
        pm.mode = ModeOf(m);
        pm.pointer = PointerOf(m);
        pm.size_code = SizeCodeOf(m);
        pm.decrement = (m & (1u << 11)) != 0;
        pm.reverse = (m & (1u << 12)) != 0;
        pm.replicate = (m & (1u << 13)) != 0;
        // The circular modes use these bits for the wrap selector, so their steps are always in
        // bytes, unscaled.
        pm.scale = pm.mode <= kReversedImmediate ? (m >> 14) & 3 : 0;
        // The immediate covers bits 18 to 28 and is unsigned, 0 to 2047; backward steps come from
        // `decrement`.
        pm.offset = UsesImmediate(pm.mode) ? (m >> 18) & 0x7FF : OffsetRegister(OffsetRegisterOf(m));
        switch (pm.mode) {
        case kCircularRegister:
            // The register holds the length minus one: 23 means 24 bytes. All ones overflows to a
            // length of zero, which CircularSplit refuses as shorter than any access.
            pm.wrap = OffsetRegister(WrapSelectorOf(m)) + 1;
            break;
        case kCircularPower:
        case kCircularPowerRegister:
            // Selector 0 gives 2 bytes and selector 15 gives 65536.
            pm.wrap = uint32_t{2} << WrapSelectorOf(m);
            break;
        default:
            pm.wrap = 0;
            break;
        }
        return pm;
    }

    bool IsValid(uint32_t m, bool source) const {
        const uint32_t mode = ModeOf(m);
        const uint32_t f = FormatOf(m);
        // The zero container must be caught here, because the read and write algorithms divide by
        // it.
        if (mode == kInvalidMode || f >= kFormats || fx_tab_[f].container == 0) {
            return false;
        }
        // A source delivers one 32-bit register, so 64-bit reads are refused while 64-bit writes
        // are allowed.
        if (source && SizeCodeOf(m) == 3) {
            return false;
        }
        // At least one whole container must fit the access: a 32-bit container with 16-bit size is
        // refused. This keeps the later width / container at one or more.
        if ((8u << SizeCodeOf(m)) < fx_tab_[f].container || PointerOf(m) >= pointers_) {
            return false;
        }
        const uint32_t o = OffsetRegisterOf(m);
        if ((mode == kLinearRegister || mode == kReversedRegister || mode == kCircularPowerRegister) &&
            o >= offsets_) {
            return false;
        }
        // This mode reads two offset registers, the step and the length, and both must exist in
        // the configuration.
        return mode != kCircularRegister || (o < offsets_ && WrapSelectorOf(m) < offsets_);
    }

    // False after the illegal-instruction exception was entered (or, for the debugger, at once).
    bool CheckModifier(AccessMode mode, uint32_t m, bool source) {
        if (IsValid(m, source)) {
            return true;
        }
        if (mode != kDebugAccess) {
            Raise(mode, ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction,
                  core_->state().pc);
        }
        return false;
    }

    // Records the exception; a source's is entered at once, the others' by their callers.
    void Raise(AccessMode mode, ExceptionVectorEnum vector, ExceptionCauseEnum cause, uint32_t efa) {
        exc::Exception& e = core_->exception();
        e.Vector(vector)->Cause(cause)->ParamValue(0);
        e.efa = efa;
        // The return address is the current instruction, and all fields are set before the
        // exception is entered.
        e.eret = core_->state().pc;
        if (mode == kOperandAccess) {
            core_->EnterException();
        }
    }

    // The co-simulation record of an XY register an instruction wrote, in its operand slot: a
    // 64-bit register as the destination algorithm assembles it, else the register's slot.
    void RecordResult(uint32_t reg, uint32_t slot) {
        cosim::Delta* delta = Recording();
        if (delta == nullptr || !IsXyRegister(reg)) {
            return;
        }
        const State& s = core_->state();
        // For sizes below 64 bits one register holds the whole result.
        if (SizeCodeOf(ModifierOf(reg)) != 3) {
            delta->AssignUopAtFront(cosim::RegUop<uint32_t>{reg, s.R[reg], slot, 1});
            return;
        }
        // The low word first, as the words of a pair are recorded.
        const uint32_t even = reg & ~1u;
        const uint64_t value =
            wren_pairs_ ? uint64_t{s.xy_msw} << 32 | s.R[reg] : uint64_t{s.R[even + 1]} << 32 | s.R[even];
        delta->AssignUopAtFront(cosim::RegUop<uint64_t>{reg, value, slot, 2});
    }

    uint32_t CalculateNewAddress(uint32_t p, const ParsedModifier& pm) const {
        // Unsigned negation gives the two's complement step, so adding it modulo 2^32 moves
        // backward: 12 becomes 0xFFFFFFF4.
        const uint32_t g = pm.decrement ? 0u - pm.offset : pm.offset;
        switch (pm.mode) {
        case kLinearRegister:
        case kLinearImmediate:
            return p + (g << pm.scale);
        case kReversedRegister:
        case kReversedImmediate: {
            // Adding in mirrored form makes carries run from high address bits to low ones. With a
            // scaled step of 8 and 16-bit accesses, a pointer starting at 0 visits 8, 4, 12, 2,
            // 10, 6, 14 and returns to 0.
            const uint32_t step = Reverse32(pm.offset << pm.scale);
            const uint32_t sum = pm.decrement ? Reverse32(p) - step : Reverse32(p) + step;
            // `t` is the log2 of the bytes one access touches: two 8-bit elements give 1, a
            // replicated one gives 0. Clearing that many low bits discards carries that run below
            // the access size; in the sequence above, the eighth step yields 1 and is cut to 0.
            const uint32_t element_log2 = Log2(pm.fx.element / 8);
            const uint32_t t =
                pm.replicate ? element_log2 : element_log2 + pm.size_code - Log2(pm.fx.container / 8);
            return Reverse32(sum) & ~static_cast<uint32_t>(LowBits(t));
        }
        case kCircularRegister:
        case kCircularPower:
        case kCircularPowerRegister: {
            const uint32_t length = pm.wrap;
            const uint32_t m = WrapMask(length);
            const uint32_t base = p & ~m;
            // The pointer is in the aligned block but beyond the buffer, as with offsets 24 to 31
            // for a length of 24. It restarts at the base whatever the step.
            if (p >= base + length) {
                return base;
            }
            const uint32_t next = p + g;
            // The step left the aligned block or passed the length. With length 24, 0x1014 plus 8
            // is 0x101C, which wraps to 0x1004; 0x1004 minus 8 is 0xFFC, which wraps to 0x1014.
            // Just one length is corrected, so the result stays inside only for steps no larger
            // than the buffer.
            if (((next ^ p) & ~m) != 0 || (next & m) >= length) {
                return static_cast<int32_t>(g) < 0 ? next + length : next - length;
            }
            return next;
        }
        default:
            KESTRO_UNREACHABLE();
        }
    }

    // Advances the modifier's pointer; a modifier without an address calculation leaves it.
    bool Advance(const ParsedModifier& pm) {
        if (pm.mode == kInvalidMode) {
            return false;
        }
        uint32_t& pointer = core_->state().auxs[kFirstPointer + pm.pointer];
        pointer = CalculateNewAddress(pointer, pm);
        if (Tracing(*core_)) {
            TracePointer(*core_, pm.pointer, pointer);
        }
        return true;
    }

    // The target and region checks of one access, and the 64-bit write's alignment.
    bool CheckAccess(AccessMode mode, uint32_t address, uint32_t bytes) {
        map::MemoryMapInterface* map = core_->units().memory_map;
        const bool raise = mode != kDebugAccess;
        // A core without a memory map fails the same way as an address outside the two XY targets.
        if (map == nullptr || !map->IsTarget(kInitiatorData, map::kTargetXmem | map::kTargetYmem, address)) {
            if (raise) {
                Raise(mode, ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::DataFromUnpopulatedRegion,
                      address);
            }
            return false;
        }
        // The first and last byte must share a region, since the target test above looks at the
        // start address alone.
        if (map->GetRegionIndex(address) != map->GetRegionIndex(address + bytes - 1)) {
            if (raise) {
                Raise(mode, ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::DataSpanMultipleTargets,
                      address);
            }
            return false;
        }
        // Eight-byte writes need only word alignment, so an address ending in 4 passes. Smaller
        // accesses are not checked for alignment here.
        if (bytes == 8 && (address & 3) != 0) {
            if (raise) {
                Raise(mode, ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::BusErrorFromDataMemory,
                      core_->state().pc);
            }
            return false;
        }
        return true;
    }

    // One access of 1, 2 or 4 bytes (reads) or 1, 2, 3, 4 or 8 bytes (writes). `raw` holds the
    // bytes in memory order, the first in the low bits: the unit orders bytes itself.
    bool RawRead(AccessMode mode, uint32_t address, uint32_t bytes, uint32_t* raw) {
        if (!CheckAccess(mode, address, bytes)) {
            return false;
        }
        State& s = core_->state();
        // Set for this one access. Both outcomes must reach the line that clears it; a return in
        // between would leave it set for later accesses.
        s.AD_override = 1;
        bool done = false;
        if (mode == kDebugAccess) {
            uint8_t buffer[4] = {};
            done = core_->ReadBlock(address, bytes, buffer, kXyAgent);
            *raw = 0;
            for (uint32_t i = 0; i < bytes; ++i) {
                *raw |= uint32_t{buffer[i]} << (8 * i);
            }
        } else {
            // The record keeps the value as the core loaded it, while `raw` is brought back to
            // memory order. On a big-endian core, bytes 11 22 load as 0x1122 and are swapped to
            // 0x2211, so the first byte is lowest again.
            uint32_t value = 0;
            switch (bytes) {
            case 1:
                done = exu::LoadAsProgram<uint8_t>(*core_, address, &value);
                break;
            case 2:
                done = exu::LoadAsProgram<uint16_t>(*core_, address, &value);
                break;
            default:
                done = exu::LoadAsProgram<uint32_t>(*core_, address, &value);
                break;
            }
            // A co-simulation sees the operand's read after it was made.
            cosim::Delta* delta = Recording();
            if (done && delta != nullptr) {
                delta->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopLoad, bytes, address, value});
            }
            // The core's path delivered the value in its byte order.
            *raw =
                core_->big_endian() ? static_cast<uint32_t>(SwapUnits(value, 8 * bytes, 8 * bytes)) : value;
        }
        s.AD_override = 0;
        return done;
    }

    bool RawWrite(AccessMode mode, uint32_t address, uint32_t bytes, uint64_t raw) {
        if (!CheckAccess(mode, address, bytes)) {
            return false;
        }
        if (bytes == 3) {
            // A byte, then the halfword above it.
            return RawWrite(mode, address, 1, raw & 0xFF) &&
                   RawWrite(mode, address + 1, 2, (raw >> 8) & 0xFFFF);
        }
        if (mode == kProbeAccess) {
            // The value is zero in either byte order, and the context has no alignment check.
            switch (bytes) {
            case 1:
                return exu::StoreInContext<uint8_t>(*core_, address, 0, kProbeContext);
            case 2:
                return exu::StoreInContext<uint16_t>(*core_, address, 0, kProbeContext);
            case 4:
                return exu::StoreInContext<uint32_t>(*core_, address, 0, kProbeContext);
            default:
                return exu::StoreInContext<uint64_t>(*core_, address, 0, kProbeContext);
            }
        }
        State& s = core_->state();
        s.AD_override = 1;
        bool done = false;
        if (mode == kDebugAccess) {
            // Filled straight from memory order, so the debugger's path needs no swap on a
            // big-endian core.
            uint8_t buffer[8];
            for (uint32_t i = 0; i < bytes; ++i) {
                buffer[i] = static_cast<uint8_t>(raw >> (8 * i));
            }
            done = core_->WriteBlock(address, bytes, buffer, kXyAgent);
        } else {
            // The core's path stores in its byte order.
            const uint64_t value = core_->big_endian() ? SwapUnits(raw, 8 * bytes, 8 * bytes) : raw;
            // A co-simulation sees the destination's write before it is made.
            if (cosim::Delta* delta = Recording()) {
                if (bytes == 8) {
                    delta->AddUop(cosim::MemUop<uint64_t>{cosim::delta::kUopStore, bytes, address, value});
                } else {
                    delta->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopStore, bytes, address,
                                                          static_cast<uint32_t>(value)});
                }
            }
            switch (bytes) {
            case 1:
                done = exu::StoreAsProgramRecorded<uint8_t>(*core_, address, value);
                break;
            case 2:
                done = exu::StoreAsProgramRecorded<uint16_t>(*core_, address, value);
                break;
            case 4:
                done = exu::StoreAsProgramRecorded<uint32_t>(*core_, address, value);
                break;
            default:
                done = exu::StoreAsProgramRecorded<uint64_t>(*core_, address, value);
                break;
            }
        }
        s.AD_override = 0;
        return done;
    }

    // The circular rule: whether an access of `bytes` at `p` with wrap length `length` runs
    // past the buffer's end and must be split there. False when it is refused.
    bool CircularSplit(AccessMode mode, uint32_t p, uint32_t bytes, uint32_t length, uint32_t* base,
                       uint32_t* first_bytes) {
        *first_bytes = bytes;
        // Such an access would have to wrap more than once.
        if (length < bytes) {
            if (mode != kDebugAccess) {
                Raise(mode, ExceptionVectorEnum::InstructionError, ExceptionCauseEnum::IllegalInstruction,
                      core_->state().pc);
            }
            return false;
        }
        const uint32_t m = WrapMask(length);
        *base = p & ~m;
        // Computed in 64 bits, because a buffer at the top of the address space ends at 2^32,
        // which would become zero in 32 bits.
        const uint64_t end = uint64_t{*base} + length;
        // A pointer beyond the buffer but within its aligned block is accessed whole, without a
        // split.
        if (p >= end || p + uint64_t{bytes} <= end) {
            return true;
        }
        // Only buffers that are a multiple of 8 bytes long can be split. With length 24 and base
        // 0x1000, four bytes at 0x1016 pass the end at 0x1018, so two are taken there and two from
        // the base.
        if (length % 8 != 0) {
            if (mode != kDebugAccess) {
                Raise(mode, ExceptionVectorEnum::MisalignedAccess, ExceptionCauseEnum::BusErrorFromDataMemory,
                      core_->state().pc);
            }
            return false;
        }
        *first_bytes = static_cast<uint32_t>(end - p);
        return true;
    }

    bool Read(AccessMode mode, const ParsedModifier& pm, uint32_t p, uint32_t bytes, uint32_t* raw) {
        uint32_t base = 0;
        uint32_t first = bytes;
        if (IsCircular(pm.mode) && !CircularSplit(mode, p, bytes, pm.wrap, &base, &first)) {
            return false;
        }
        if (first == bytes) {
            return RawRead(mode, p, bytes, raw);
        }
        uint32_t low = 0;
        uint32_t high = 0;
        // Each part is read as a full word and trimmed afterwards, so the first read also fetches
        // bytes beyond the buffer's end. With `first` equal to 2, the low half comes from `p` and
        // the high half from the base.
        if (!RawRead(mode, p, 4, &low) || !RawRead(mode, base, 4, &high)) {
            return false;
        }
        *raw = static_cast<uint32_t>(((low & LowBits(8 * first)) | uint64_t{high} << (8 * first)) &
                                     LowBits(8 * bytes));
        return true;
    }

    // Pieces of at most 32 bits, low bytes first.
    bool WritePieces(AccessMode mode, uint32_t address, uint32_t bytes, uint64_t raw) {
        while (bytes != 0) {
            // Seven bytes go out as 4, 2 and 1. No piece has 8 bytes, so CheckAccess applies no
            // alignment rule to a split 64-bit write.
            const uint32_t piece = bytes >= 4 ? 4 : bytes >= 2 ? 2 : 1;
            if (!RawWrite(mode, address, piece, raw & LowBits(8 * piece))) {
                return false;
            }
            address += piece;
            bytes -= piece;
            raw >>= 8 * piece;
        }
        return true;
    }

    bool Write(AccessMode mode, const ParsedModifier& pm, uint32_t p, uint32_t bytes, uint64_t raw) {
        uint32_t base = 0;
        uint32_t first = bytes;
        if (IsCircular(pm.mode) && !CircularSplit(mode, p, bytes, pm.wrap, &base, &first)) {
            return false;
        }
        if (first == bytes) {
            return RawWrite(mode, p, bytes, raw);
        }
        // The low bytes of `raw` come first in memory, so they fill the buffer's end and the
        // remainder continues at its base.
        return WritePieces(mode, p, first, raw & LowBits(8 * first)) &&
               WritePieces(mode, base, bytes - first, raw >> (8 * first));
    }

    // The source algorithm: read the elements at the pointer and widen them into the register.
    bool ReadOperand(AccessMode mode, uint32_t reg, uint32_t* out) {
        const uint32_t m = ModifierOf(reg);
        if (!CheckModifier(mode, m, true)) {
            return false;
        }
        const ParsedModifier pm = Parse(m);
        const uint32_t width = pm.width();
        const uint32_t container = pm.fx.container;
        const uint32_t element = pm.fx.element;
        // Elements are packed in memory, so the access may be narrower than the register: two
        // 8-bit elements for 16-bit containers in a 32-bit register read just 2 bytes. Replication
        // reads one element.
        const uint32_t n = pm.replicate ? 1 : width / container;
        const uint32_t bits = element * n;
        uint32_t raw = 0;
        if (!Read(mode, pm, core_->state().auxs[kFirstPointer + pm.pointer], bits / 8, &raw)) {
            return false;
        }
        // Only the bytes within an element are swapped; the first element stays in the low bits on
        // either byte order.
        uint64_t v = core_->big_endian() ? SwapUnits(raw, bits, element) : raw;
        // With a single container the element is already in place. Otherwise each one moves to the
        // bottom of its own container: bytes 7F 80 in 16-bit containers give 0x0080007F.
        if (container != width) {
            uint64_t widened = 0;
            if (pm.replicate) {
                for (uint32_t at = 0; at < width; at += container) {
                    widened |= (v & LowBits(element)) << at;
                }
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    widened |= ((v >> (i * element)) & LowBits(element)) << (i * container);
                }
            }
            v = widened;
        }
        if (pm.fx.kind == kSignExtend) {
            uint64_t extended = 0;
            for (uint32_t at = 0; at < width; at += container) {
                uint64_t part = (v >> at) & LowBits(element);
                // A set top bit fills the rest of its container with ones, turning 0x0080007F into
                // 0xFF80007F.
                if ((part >> (element - 1)) & 1) {
                    part |= LowBits(container) & ~LowBits(element);
                }
                extended |= part << at;
            }
            v = extended;
        } else if (pm.fx.kind == kFractional) {
            // One shift serves all containers, because the bits above each element are still zero:
            // 0x0080007F becomes 0x80007F00.
            v <<= container - element;
        }
        // Whole containers change places after widening, so 0xFF80007F becomes 0x007FFF80.
        if (pm.reverse && width / container > 1) {
            v = ReverseUnits(v, width, container);
        }
        *out = static_cast<uint32_t>(v & LowBits(width));
        return true;
    }

    // The destination algorithm; `value` stands for the register's value when given.
    bool WriteOperand(AccessMode mode, uint32_t reg, const uint32_t* value) {
        const uint32_t m = ModifierOf(reg);
        if (!CheckModifier(mode, m, false)) {
            return false;
        }
        const ParsedModifier pm = Parse(m);
        const uint32_t width = pm.width();
        const uint32_t container = pm.fx.container;
        State& s = core_->state();
        // Must precede load(), which reads the value back from the register array.
        if (value != nullptr) {
            s.R[reg] = *value;
        }
        // Replication uses only the lowest container, so it needs a second word just for 64-bit
        // containers, even when the access itself is 64 bits wide.
        const bool wide = pm.replicate ? container == 64 : width == 64;
        // On a big-endian core the even register of a pair holds the high word. Load and store
        // must agree on this.
        const bool high_first = core_->big_endian();
        const uint32_t even = reg & ~1u;
        auto load = [&]() -> uint64_t {
            if (!wide) {
                return s.R[reg];
            }
            if (wren_pairs_) {
                return uint64_t{s.xy_msw} << 32 | s.R[reg];
            }
            const uint64_t first = s.R[even];
            const uint64_t second = s.R[even + 1];
            return high_first ? first << 32 | second : second << 32 | first;
        };
        auto store = [&](uint64_t v) {
            if (!wide) {
                s.R[reg] = static_cast<uint32_t>(v);
            } else if (wren_pairs_) {
                s.R[reg] = static_cast<uint32_t>(v);
                s.xy_msw = static_cast<uint32_t>(v >> 32);
            } else {
                s.R[even] = static_cast<uint32_t>(high_first ? v >> 32 : v);
                s.R[even + 1] = static_cast<uint32_t>(high_first ? v : v >> 32);
            }
        };
        uint64_t v = load();
        if (width != container) {
            // Replication takes precedence, and reversing equal copies would change nothing. With
            // 8-bit containers and a 32-bit access, 0x12 becomes 0x12121212.
            if (pm.replicate) {
                const uint64_t low = v & LowBits(container);
                v = 0;
                for (uint32_t at = 0; at < width; at += container) {
                    v |= low << at;
                }
            } else if (pm.reverse) {
                v = ReverseUnits(v, width, container);
            }
        }
        // The register keeps the replicated or reversed value, before any byte swap, and whether
        // or not the write below succeeds.
        store(v);
        v &= LowBits(width);
        if (core_->big_endian()) {
            // Write expects bytes in memory order, so each container is swapped while the first
            // container stays lowest.
            v = SwapUnits(v, width, container);
        }
        const uint32_t address = s.auxs[kFirstPointer + pm.pointer];
        const bool done = Write(mode, pm, address, width / 8, v);
        if (mode == kCommitAccess && Tracing(*core_)) {
            TraceStore(*core_, width / 8, address, v, done);
        }
        return done;
    }

    // The zero write that makes a destination fault before its instruction changes anything.
    bool ProbeDestination(uint32_t reg) {
        const uint32_t m = ModifierOf(reg);
        if (!CheckModifier(kProbeAccess, m, false)) {
            return false;
        }
        const ParsedModifier pm = Parse(m);
        // Going through Write gives the probe the same circular split and checks as the real
        // store, and neither the register nor the pointer changes.
        return Write(kProbeAccess, pm, core_->state().auxs[kFirstPointer + pm.pointer], pm.width() / 8, 0);
    }

    // Set once by Configure and not deleted here.
    Processor* core_ = nullptr;
    uint32_t base_mask_ = 0;
    uint32_t pointers_ = 0;
    uint32_t offsets_ = 0;
    bool wren_pairs_ = false;
    bool commit_enabled_ = true;
};

// The new object is not yet tied to a core: the argument is ignored, and Configure makes the
// connection.
XyMemoryInterface* Create(Processor*) {
    return new XyMemoryV2();
}

} // namespace

// Must run before the factory is asked for this kind, as nothing here registers it automatically.
void RegisterXyMemoryV2() {
    XyMemoryInterface::GetFactory()->Register(XyMemoryInterface::kXyMemoryV2, Create);
}

} // namespace kestro::sys::cpu::xy
