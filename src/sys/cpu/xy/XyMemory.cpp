// The XY memory of the first-generation families: eight address pointers over the XMEM and
// YMEM, two modifiers per pointer (linear with modulo, or bit-reversed), four banks of
// pointer registers, whole-memory copies and bursts to and from main memory.
#include <algorithm>
#include <array>
#include <vector>

#include "XyCommon.h"
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exu/ProgramAccess.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "sys/mem/Memory.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::xy {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;

// The eight pointers are followed directly by the sixteen modifiers. Range checks use
// kFirstModifier as the end of the pointers, and a bank swap walks both groups as one run of 24
// registers.
constexpr uint32_t kFirstPointer = aux::AUX_080;
constexpr uint32_t kFirstModifier = aux::AUX_088;
constexpr uint32_t kLastModifier = aux::AUX_097;
constexpr uint32_t kConfig = aux::AUX_098;
constexpr uint32_t kBurstMain = aux::AUX_099;
constexpr uint32_t kBurstOffset = aux::AUX_09A;
constexpr uint32_t kBurstControl = aux::AUX_09B;
constexpr uint32_t kBurstFill = aux::AUX_09C;
constexpr uint32_t kXBase = aux::AUX_09D;
// Also the upper bound of the register numbers that AuxRegRead accepts.
constexpr uint32_t kYBase = aux::AUX_09E;

// Pointers 0 to 3 work on the XMEM and 4 to 7 on the YMEM; pointer p owns modifiers 2p and 2p + 1.
constexpr uint32_t kPointers = 8;
constexpr uint32_t kModifiers = 16;
constexpr uint32_t kBanks = 4;
// A bank keeps its 24 pointer and modifier registers and its 16 modulo bases.
constexpr uint32_t kBankWords = 40;

// Modifier word.
constexpr uint32_t kReplicate16 = 1u << 15;
// Halfword operands: the pointer then counts halfwords instead of words.
constexpr uint32_t kData16 = 1u << 29;
constexpr uint32_t Offset14(uint32_t m) {
    return m & 0x3FFF;
}
// Length of the circular buffer in pointer steps, not bytes; zero gives plain linear stepping.
constexpr uint32_t ModuloLength(uint32_t m) {
    return (m >> 16) & 0x1FFF;
}
// 0 is linear with modulo, 1 is bit-reversed, and the other two leave the pointer where it is.
constexpr uint32_t Mode(uint32_t m) {
    return m >> 30;
}

// Configuration register.
constexpr uint32_t kBankMask = 0x3;
constexpr uint32_t kInterruptOnCompletion = 1u << 9;
// One bit per whole-memory copy, bits 10 to 13, tested one by one in WriteConfig.
constexpr uint32_t kCopyCommands = 0xF << 10;
// The bits that stay in the register after a write. The copy commands are not among them, so they
// act once and read back as zero.
constexpr uint32_t kConfigKept = 0x303;

// Burst control word.
constexpr uint32_t kBurstPacked = 1u << 19;
// The source is the fill register instead of a memory; packing is then ignored.
constexpr uint32_t kBurstFillMode = 1u << 28;
constexpr uint32_t kBurstYmem = 1u << 29;
// Set, the burst goes from main memory into the XY memory; clear, it goes the other way.
constexpr uint32_t kBurstInto = 1u << 30;

// Mirrors the low 16 bits, so 0x0001 becomes 0x8000; Advance uses it to make carries run
// downwards.
constexpr uint32_t Reverse16(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 16; ++i) {
        r |= ((v >> i) & 1) << (15 - i);
    }
    return r;
}

// rcmp and rsub; the decoder wires the operands before it names the operation, so the word
// tells them too (the general group, major 4, sub-operations 0x0D and 0x0E).
bool IsReverseOperand(const Dcode& d) {
    if (d.opcode == OpCode::rcmp || d.opcode == OpCode::rsub) {
        return true;
    }
    const uint32_t sub_op = (d.inst >> 16) & 0x3F;
    return (d.flags & Dcode::kFlag16Bit) == 0 && (d.inst >> 27) == 4 && (sub_op == 0x0D || sub_op == 0x0E);
}

// Registers 32 to 55 stand for memory operands. Decoding annotates each with a pointer and a
// modifier, SyncSrc loads a source into its register, CommitDst stores a destination, and
// UpdatePtrReg advances the pointers whose slots are set in its mask. Writes to the auxiliary
// registers set up the pointers, switch banks and run copies and bursts to completion within the
// write.
class XyMemory final : public XyMemoryInterface {
public:
    XyMemory() {
        // Two neighbouring registers share a pointer but have a modifier each: register 35 uses
        // pointer 1 with modifier 3.
        for (uint32_t r = 32; r <= 47; ++r) {
            pointer_of_[r] = static_cast<uint8_t>(kFirstPointer + (r - 32) / 2);
            modifier_of_[r] = static_cast<uint8_t>(kFirstModifier + (r - 32));
        }
        // These use the first modifier of their pointer, so register 50 means pointer 2 with
        // modifier 4. DecodeXyOperand never lets them advance it.
        for (uint32_t r = 48; r <= 55; ++r) {
            pointer_of_[r] = static_cast<uint8_t>(kFirstPointer + (r - 48));
            modifier_of_[r] = static_cast<uint8_t>(kFirstModifier + 2 * (r - 48));
        }
        // Pairs each XMEM register with its YMEM counterpart in both directions, for example 32
        // with 40, which are pointers 0 and 4.
        for (uint32_t r = 32; r <= 39; ++r) {
            implied_of_[r] = static_cast<uint8_t>(r + 8);
            implied_of_[r + 8] = static_cast<uint8_t>(r);
        }
        for (uint32_t r = 48; r <= 51; ++r) {
            implied_of_[r] = static_cast<uint8_t>(r + 4);
            implied_of_[r + 4] = static_cast<uint8_t>(r);
        }
        implied_of_[Dcode::kRegLimm] = Dcode::kRegLimm;
    }

    Kind GetKind() const override { return kXyMemory; }

    void Configure(Processor* core) override {
        // The first call settles everything; later calls return at once and keep the size, the
        // buffers and the saved banks.
        if (core_ != nullptr) {
            return;
        }
        core_ = core;
        const arch::conf::IsaOptions& o = core->isa_options();
        enabled_ = o.xy_option;
        size_ = o.xy_size;
        // The highest halfword index, which works as a mask only for a power-of-two size: 8192
        // bytes give 4095.
        pointer_mask_ = size_ / 2 - 1;
        // Without the option the buffers and banks stay empty, so the code that indexes them must
        // check enabled_ first.
        if (enabled_) {
            copy_buffer_.resize(size_);
            burst_buffer_.resize(size_);
            banks_.assign(kBanks * kBankWords, 0);
        }
    }

    // Clears the saved banks and the modulo bases; the live pointer and modifier registers are not
    // touched here.
    void Reset() override {
        if (!enabled_) {
            return;
        }
        std::fill(banks_.begin(), banks_.end(), 0);
        modulo_base_.fill(0);
    }

    // A register without a partner or modifier maps to 0.
    uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) override {
        switch (kind) {
        case kMapImplied:
            return implied_of_[reg & 63];
        case kMapModifier:
            return modifier_of_[reg & 63];
        default:
            KESTRO_UNREACHABLE();
        }
    }

    // Slots 0 and 1 are the sources, 2 and 3 the destinations. A set bit in xy_mask means that the
    // slot advances its pointer.
    void DecodeXyOperand(uint32_t reg, uint32_t slot, Dcode* d) override {
        const uint8_t r = static_cast<uint8_t>(reg & 63);
        d->xy_ops[slot] = {pointer_of_[r], modifier_of_[r], r};
        const uint8_t bit = static_cast<uint8_t>(1u << slot);
        // Registers up to 47 step their pointer after use; 48 and above read or write through it
        // and leave it alone.
        if (r <= 47) {
            d->xy_mask |= bit;
        } else {
            d->xy_mask &= static_cast<uint8_t>(~bit);
        }
        // A destination returns here without looking back at the sources, so the next rule works
        // only if destinations are decoded before sources.
        if (slot >= 2 || (d->xy_mask & bit) == 0) {
            return;
        }
        // A destination that advances the same pointer does it for the instruction.
        for (unsigned dst = 2; dst < 4; ++dst) {
            if ((d->xy_mask & (1u << dst)) != 0 && d->xy_ops[dst].pointer == pointer_of_[r]) {
                d->xy_mask &= static_cast<uint8_t>(~bit);
                return;
            }
        }
        // Two sources on one pointer advance it once: the reverse-operand instructions by
        // their second source, every other one by its first.
        if ((d->xy_mask & 0x3) == 0x3 && d->xy_ops[0].pointer == d->xy_ops[1].pointer) {
            const bool reverse = IsReverseOperand(*d);
            d->xy_mask &= static_cast<uint8_t>(reverse ? ~0x1u : ~0x2u);
        }
    }

    // Returns false when the load fails, with the register left as it was. The pointer is not
    // moved here; that is left to UpdatePtrReg.
    bool SyncSrc(const XyOperand<kXySource>& op) override {
        State& s = core_->state();
        const uint32_t m = s.auxs[op.modifier];
        const uint32_t address = AddressOf(op.pointer, m);
        const bool half = (m & kData16) != 0;
        uint32_t value = 0;
        const bool done = half ? exu::LoadAsProgram<uint16_t>(*core_, address, &value)
                               : exu::LoadAsProgram<uint32_t>(*core_, address, &value);
        if (Tracing(*core_)) {
            TraceLoad(*core_, half ? 2 : 4, address, value, done);
        }
        if (!done) {
            return false;
        }
        // A halfword lands in the upper half or in both: 0x1234 becomes 0x12340000, or 0x12341234
        // with replication.
        if (half) {
            value = (m & kReplicate16) != 0 ? value * 0x10001u : value << 16;
            if (Tracing(*core_)) {
                TraceXyWriteBack(*core_, op.reg, value);
            }
        }
        s.R[op.reg] = value;
        return true;
    }

    bool SyncSrc(const XyOperandPair<kXySource>& pair) override { return SyncEachSource(pair); }

    bool CommitDst(const XyOperand<kXyDestination>& op) override {
        State& s = core_->state();
        const uint32_t m = s.auxs[op.modifier];
        const uint32_t address = AddressOf(op.pointer, m);
        const bool half = (m & kData16) != 0;
        // Halfword results are taken from the upper half of the register, where SyncSrc places
        // halfword sources.
        const uint32_t value = half ? s.R[op.dst_reg & 63] >> 16 : s.R[op.dst_reg & 63];
        const bool done = half ? exu::StoreAsProgram<uint16_t>(*core_, address, value)
                               : exu::StoreAsProgram<uint32_t>(*core_, address, value);
        if (Tracing(*core_)) {
            TraceStore(*core_, half ? 2 : 4, address, value, done);
        }
        return done;
    }

    bool CommitDst(const XyOperandPair<kXyDestination>& pair) override {
        // A failed store has entered its exception; the instruction has committed already.
        if (pair.has_first) {
            CommitDst(pair.first);
        }
        if (pair.has_second) {
            CommitDst(pair.second);
        }
        return true;
    }

    // Works from the slots that decoding left in the mask, so a pointer shared by several operands
    // is not stepped twice by the rules above.
    bool UpdatePtrReg(const XyPtrRegOperand& op) override {
        State& s = core_->state();
        for (unsigned slot = 0; slot < 4; ++slot) {
            if ((op.mask & (1u << slot)) == 0) {
                continue;
            }
            const uint32_t modifier = op.Modifier(slot);
            const uint32_t pointer = op.Pointer(slot);
            if (modifier < kFirstModifier || modifier > kLastModifier || pointer < kFirstPointer ||
                pointer >= kFirstModifier) {
                continue; // a slot the unit did not annotate
            }
            // Stored directly, not through AuxRegWrite, because that would recompute the modulo
            // base. The base must stay where the last register write put it, or the buffer would
            // drift along with the pointer.
            s.auxs[pointer] =
                Advance(s.auxs[pointer], s.auxs[modifier], modulo_base_[modifier - kFirstModifier]);
        }
        return true;
    }

    // Takes back the interrupt line that RaiseCompletion asserts.
    void Acknowledge(uint32_t line) override {
        if (enabled_ && core_->units().interrupts != nullptr) {
            core_->units().interrupts->RescindInterrupt(line);
        }
    }

    // Accepts only the unit's own register range; any other number is a caller's error.
    bool AuxRegRead(uint32_t number, uint32_t* value) override {
        if (number < kFirstPointer || number > kYBase) {
            KESTRO_UNREACHABLE();
        }
        *value = core_->state().auxs[number];
        return true;
    }

    bool AuxRegWrite(uint32_t number, uint32_t value) override {
        uint32_t* auxs = core_->state().auxs;
        if (number >= kFirstPointer && number < kFirstModifier) {
            auxs[number] = value;
            const uint32_t p = number - kFirstPointer;
            // Both modifiers of a pointer derive their base from it, so both are renewed. The
            // register must be stored first, since RecomputeBase reads it back.
            RecomputeBase(2 * p);
            RecomputeBase(2 * p + 1);
            return true;
        }
        if (number >= kFirstModifier && number <= kLastModifier) {
            auxs[number] = value;
            RecomputeBase(number - kFirstModifier);
            return true;
        }
        switch (number) {
        case kConfig:
            WriteConfig(value);
            return true;
        // These three only hold parameters, which a burst picks up when the control register is
        // written.
        case kBurstMain:
        case kBurstOffset:
        case kBurstFill:
            auxs[number] = value;
            return true;
        case kBurstControl:
            // The write itself runs the burst, so main address, offset and fill value have to be
            // set beforehand. Burst works from its argument, not from the stored register.
            Burst(value);
            auxs[number] = value;
            return true;
        case kXBase:
        case kYBase:
            MoveXyBase(*core_, number == kYBase, number, value, value);
            return true;
        default:
            KESTRO_UNREACHABLE();
        }
    }

    bool DoCustomAction(const CustomAction&) override { return true; }

    // Shows what a register would load, using a block read instead of a program load: nothing is
    // traced, no pointer moves and the register file stays unchanged. A failed read gives 0.
    uint32_t DebugReadWinReg(uint32_t reg) override {
        const uint32_t r = reg % 64;
        const uint32_t m = core_->state().auxs[modifier_of_[r]];
        const uint32_t address = AddressOf(pointer_of_[r], m);
        if ((m & kData16) != 0) {
            uint8_t bytes[2] = {};
            if (!core_->ReadBlock(address, 2, bytes, kXyAgent)) {
                return 0;
            }
            // Assembles the halfword in the core's byte order; the next line places it just as
            // SyncSrc does.
            const uint32_t half = core_->big_endian() ? bytes[0] << 8 | bytes[1] : bytes[1] << 8 | bytes[0];
            return (m & kReplicate16) != 0 ? half * 0x10001u : half << 16;
        }
        uint8_t bytes[4] = {};
        if (!core_->ReadBlock(address, 4, bytes, kXyAgent)) {
            return 0;
        }
        return core_->big_endian() ? uint32_t{bytes[0]} << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]
                                   : uint32_t{bytes[3]} << 24 | bytes[2] << 16 | bytes[1] << 8 | bytes[0];
    }

    // The counterpart of CommitDst for a debugger: it writes through the current pointer without
    // advancing it. For halfword operands the upper half of the value is stored.
    void DebugWriteWinReg(uint32_t reg, uint32_t value) override {
        const uint32_t r = reg % 64;
        const uint32_t m = core_->state().auxs[modifier_of_[r]];
        const uint32_t address = AddressOf(pointer_of_[r], m);
        const bool big = core_->big_endian();
        if ((m & kData16) != 0) {
            const uint32_t half = value >> 16;
            const uint8_t bytes[2] = {static_cast<uint8_t>(big ? half >> 8 : half),
                                      static_cast<uint8_t>(big ? half : half >> 8)};
            core_->WriteBlock(address, 2, bytes, kXyAgent);
            return;
        }
        uint8_t bytes[4];
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * (big ? 3 - i : i)));
        }
        core_->WriteBlock(address, 4, bytes, kXyAgent);
    }

private:
    // The memory address of a pointer's operand: halfwords index the memory directly, words
    // wrap within its size.
    uint32_t AddressOf(uint32_t pointer, uint32_t modifier) const {
        const uint32_t* auxs = core_->state().auxs;
        // The pointer's number alone chooses the memory: the first four use the XMEM base, the
        // rest the YMEM base.
        const uint32_t base = pointer - kFirstPointer < 4 ? auxs[kXBase] : auxs[kYBase];
        const uint32_t p = auxs[pointer];
        // With 8192 bytes, word pointer 2049 gives 8196, which wraps to byte 4 past the base.
        return (modifier & kData16) != 0 ? base + 2 * p : base + ((4 * p) & (size_ - 1));
    }

    // Returns the next pointer value and stores nothing; the base is the one kept for this
    // modifier.
    uint32_t Advance(uint32_t p, uint32_t m, uint32_t base) const {
        switch (Mode(m)) {
        case 0: {
            // Sign-extends the 14-bit offset: 0x3FFF becomes 0x1FFF after the exclusive or, and
            // subtracting 0x2000 leaves -1.
            const uint32_t offset = (Offset14(m) ^ 0x2000) - 0x2000;
            const uint32_t length = ModuloLength(m);
            uint32_t next = p + offset;
            // The comparison is signed so that stepping below zero counts as below the base. With
            // base 0x40 and length 10, 0x40 stepped by -1 gives 0x3F and wraps to 0x49, while 0x49
            // stepped by 1 gives 0x4A and wraps to 0x40. One correction is applied, so a step is
            // expected to be no longer than the buffer.
            if (static_cast<int32_t>(next) < static_cast<int32_t>(base)) {
                next += length;
            } else if (next >= base + length) {
                next -= length;
            }
            return next & pointer_mask_;
        }
        case 1:
            // Adding the mirrored values makes the carry run from high bits to low. An offset of 4
            // steps a pointer through 0, 4, 2, 6, 1, 5, 3, 7, the order of an eight-point FFT.
            return Reverse16((Reverse16(p & 0xFFFF) + Reverse16(Offset14(m))) & 0xFFFF) & pointer_mask_;
        default:
            return p & pointer_mask_;
        }
    }

    // A modifier's modulo base: its pointer rounded down to the power of two that holds the
    // modulo length.
    void RecomputeBase(uint32_t modifier) {
        const uint32_t* auxs = core_->state().auxs;
        const uint32_t length = ModuloLength(auxs[kFirstModifier + modifier]);
        // Length 10 gives a span of 16, so pointer 0x4A has base 0x40. Lengths 0 and 1 give a span
        // of 1 and the pointer itself as base.
        uint32_t span = 1;
        while (span < length) {
            span <<= 1;
        }
        modulo_base_[modifier] = auxs[kFirstPointer + modifier / 2] & ~(span - 1);
    }

    // Changes only which bank's memory the core sees, not the pointer registers, so Burst can use
    // it for a temporary switch. The page cache is purged so that accesses go through the new
    // mapping.
    void SelectBank(uint32_t bank) {
        core_->page_cache().Purge(kPageCacheAll);
        if (core_->units().memory_map != nullptr) {
            map::MemoryMapInterface::Action action;
            action.kind = map::MemoryMapInterface::kActionSelectXyBank;
            action.value = bank;
            core_->units().memory_map->DoAction(action);
        }
    }

    // The order matters: the bank is switched first, so copies requested by the same write work on
    // the new bank, and the completion interrupt follows the copies.
    void WriteConfig(uint32_t value) {
        uint32_t* auxs = core_->state().auxs;
        const uint32_t current = auxs[kConfig] & kBankMask;
        const uint32_t bank = value & kBankMask;
        if (bank != current && enabled_) {
            // Bank b occupies words 40b to 40b + 39: pointers, modifiers, then modulo bases.
            uint32_t* save = &banks_[current * kBankWords];
            uint32_t* load = &banks_[bank * kBankWords];
            // Saving and loading in one pass works because the two banks differ, so the areas do
            // not overlap.
            for (uint32_t i = 0; i < kPointers + kModifiers; ++i) {
                save[i] = auxs[kFirstPointer + i];
                auxs[kFirstPointer + i] = load[i];
            }
            // The modulo bases travel with the bank. They could not be recomputed from the loaded
            // pointers, which may have advanced since their base was set.
            for (uint32_t i = 0; i < kModifiers; ++i) {
                save[kPointers + kModifiers + i] = modulo_base_[i];
                modulo_base_[i] = load[kPointers + kModifiers + i];
            }
            SelectBank(bank);
        }
        if (enabled_) {
            // Whole-memory copies: XMEM in, YMEM in, XMEM out, YMEM out.
            if ((value & (1u << 10)) != 0) {
                CopyWhole(auxs[kXBase], true);
            }
            if ((value & (1u << 11)) != 0) {
                CopyWhole(auxs[kYBase], true);
            }
            if ((value & (1u << 12)) != 0) {
                CopyWhole(auxs[kXBase], false);
            }
            if ((value & (1u << 13)) != 0) {
                CopyWhole(auxs[kYBase], false);
            }
            // The interrupt bit is taken from the value being written, not from the old register,
            // and without a copy command no interrupt is raised.
            if ((value & kCopyCommands) != 0 && (value & kInterruptOnCompletion) != 0) {
                RaiseCompletion();
            }
        }
        // Stored on cores without XY memory too, although the bank and copy bits then have no
        // effect.
        auxs[kConfig] = value & kConfigKept;
    }

    // Main memory at the memory's own address, behind the XY memory of the core's view.
    void CopyWhole(uint32_t base, bool into) {
        mem::Memory* shared = core_->shared_memory();
        if (into) {
            // Reads main memory directly and writes through the core's view, where the XY memory
            // lies at the same address. If the read fails, nothing is written.
            if (shared != nullptr && shared->ReadBlock(base, size_, copy_buffer_.data())) {
                core_->WriteBlock(base, size_, copy_buffer_.data(), kXyAgent);
            }
        } else if (core_->ReadBlock(base, size_, copy_buffer_.data(), kXyAgent) && shared != nullptr) {
            shared->WriteBlock(base, size_, copy_buffer_.data());
        }
    }

    void RaiseCompletion() {
        if (core_->units().interrupts != nullptr) {
            core_->units().interrupts->AssertInterrupt(kCompletionLine);
        }
    }

    // Runs the transfer described by the control word in one go. A fill towards main memory needs
    // no XY memory; the other forms select a bank, limit the length and move the data through
    // burst_buffer_.
    void Burst(uint32_t control) {
        if (!enabled_) {
            return;
        }
        uint32_t* auxs = core_->state().auxs;
        // The field holds the number of XY words less one, so 0 moves one word and 0x1FFF moves
        // 8192.
        uint64_t count = ((control >> 2) & 0x1FFF) + 1;
        const bool fill = (control & kBurstFillMode) != 0;
        const bool into = (control & kBurstInto) != 0;
        const bool packed = (control & kBurstPacked) != 0 && !fill;
        // Main memory addresses are rounded down to a word.
        const uint32_t main = auxs[kBurstMain] & ~3u;
        mem::Memory* shared = core_->shared_memory();
        // No XY memory takes part here, so there is neither a bank switch nor a limit by its size.
        if (fill && !into) {
            std::vector<uint8_t> words(count * 4);
            for (uint64_t i = 0; i < count; ++i) {
                PutWord(&words[i * 4], auxs[kBurstFill]);
            }
            if (shared != nullptr) {
                shared->WriteBlock(main, static_cast<uint32_t>(words.size()), words.data());
            }
        } else {
            const uint32_t current = auxs[kConfig] & kBankMask;
            // A burst names its own bank, which may differ from the one in the configuration
            // register.
            const uint32_t bank = (control >> 24) & kBankMask;
            if (bank != current) {
                SelectBank(bank);
            }
            // The transfer stays within the memory: a burst that would run past its end is
            // cut there, and one whose offset lies beyond it moves nothing.
            const uint64_t words_in_memory = size_ / 4;
            const uint64_t offset = auxs[kBurstOffset];
            // Four packed XY words take three main-memory words, in whole groups: 5 words are
            // rounded up to two groups, or 6 main words.
            uint64_t main_words = packed ? (count + 3) / 4 * 3 : count;
            // The sums are 64 bits wide, so a huge offset cannot wrap around and pass the test.
            // With 8192 bytes, offset 2040 and 16 words, 8 words are left.
            if ((offset + count) * 4 > size_) {
                count = offset < words_in_memory ? words_in_memory - offset : 0;
                main_words = packed ? count * 3 / 4 : count;
            }
            const uint32_t base = ((control & kBurstYmem) != 0 ? auxs[kYBase] : auxs[kXBase]) +
                                  static_cast<uint32_t>(offset * 4);
            const auto bytes = static_cast<uint32_t>(count * 4);
            // Capped at the size of burst_buffer_, which the transfer passes through.
            const auto main_bytes = static_cast<uint32_t>(std::min<uint64_t>(main_words * 4, size_));
            if (count != 0) {
                if (fill) {
                    for (uint64_t i = 0; i < count; ++i) {
                        PutWord(&burst_buffer_[i * 4], auxs[kBurstFill]);
                    }
                    core_->WriteBlock(base, bytes, burst_buffer_.data(), kXyAgent);
                } else if (into) {
                    CopyIn(shared, main, main_bytes, base, bytes, packed);
                } else {
                    CopyOut(shared, main, main_bytes, base, bytes, packed);
                }
            }
            // Puts the program's own bank back, so the switch is not visible after the burst.
            if (bank != current) {
                SelectBank(current);
            }
        }
        // The configuration register decides this, not the control word, and a burst that moved
        // nothing raises it as well.
        if ((auxs[kConfig] & kInterruptOnCompletion) != 0) {
            RaiseCompletion();
        }
    }

    // Packed main memory holds three bytes per XY word: the word's upper three bytes, its low
    // byte cleared.
    void CopyIn(mem::Memory* shared, uint32_t main, uint32_t main_bytes, uint32_t base, uint32_t bytes,
                bool packed) {
        // Without main memory or after a failed read, the XY memory keeps its contents.
        if (shared == nullptr || !shared->ReadBlock(main, main_bytes, burst_buffer_.data())) {
            return;
        }
        if (packed) {
            // Back to front, so that every word's source bytes are read before it is written.
            for (uint32_t word = bytes / 4; word-- > 0;) {
                const uint32_t from = word * 3;
                uint8_t* to = &burst_buffer_[word * 4];
                // Bytes past what was read count as zero, so nothing left in the buffer by an
                // earlier transfer gets in. Word 1 takes bytes 3 to 5 and places them at 5 to 7,
                // with byte 4 cleared.
                const uint8_t b0 = from < main_bytes ? burst_buffer_[from] : 0;
                const uint8_t b1 = from + 1 < main_bytes ? burst_buffer_[from + 1] : 0;
                const uint8_t b2 = from + 2 < main_bytes ? burst_buffer_[from + 2] : 0;
                to[0] = 0;
                to[1] = b0;
                to[2] = b1;
                to[3] = b2;
            }
        }
        core_->WriteBlock(base, bytes, burst_buffer_.data(), kXyAgent);
    }

    void CopyOut(mem::Memory* shared, uint32_t main, uint32_t main_bytes, uint32_t base, uint32_t bytes,
                 bool packed) {
        // A failed read leaves main memory unwritten.
        if (!core_->ReadBlock(base, bytes, burst_buffer_.data(), kXyAgent)) {
            return;
        }
        if (packed) {
            // Front to back is right in this direction: the target 3w + i lies before the source
            // 4w + 1 + i, so no byte is overwritten before it is read.
            for (uint32_t word = 0; word < bytes / 4; ++word) {
                for (uint32_t i = 0; i < 3; ++i) {
                    burst_buffer_[word * 3 + i] = burst_buffer_[word * 4 + 1 + i];
                }
            }
            // The last group of main-memory words is filled with zeros past the data.
            std::fill(burst_buffer_.begin() + bytes / 4 * 3,
                      burst_buffer_.begin() + std::max(main_bytes, bytes / 4 * 3), 0);
        }
        if (shared != nullptr) {
            shared->WriteBlock(main, main_bytes, burst_buffer_.data());
        }
    }

    // A word in the core's byte order.
    void PutWord(uint8_t* to, uint32_t value) const {
        // In big-endian order byte 0 gets bits 24 to 31, in little-endian order bits 0 to 7.
        const bool big = core_->big_endian();
        for (int i = 0; i < 4; ++i) {
            to[i] = static_cast<uint8_t>(value >> (8 * (big ? 3 - i : i)));
        }
    }

    // Null until Configure, which also uses it to tell whether it has run.
    Processor* core_ = nullptr;
    bool enabled_ = false;
    // Size in bytes of one memory; the address masks need it to be a power of two.
    uint32_t size_ = 0;
    uint32_t pointer_mask_ = 0;
    std::vector<uint8_t> copy_buffer_;
    // Holds one memory's worth of bytes, which is why Burst limits both lengths to size_.
    std::vector<uint8_t> burst_buffer_;
    // While a bank is selected its entry here is out of date, because the live values are in the
    // auxiliary registers and modulo_base_.
    std::vector<uint32_t> banks_;
    // Indexed by modifier, for the selected bank; renewed when a pointer or modifier register is
    // written, not when a pointer advances.
    std::array<uint32_t, kModifiers> modulo_base_{};
    // Auxiliary register numbers, not indices from 0; registers outside 32 to 55 have 0 here and
    // in modifier_of_.
    std::array<uint8_t, 64> pointer_of_{};
    std::array<uint8_t, 64> modifier_of_{};
    std::array<uint8_t, 64> implied_of_{};
};

// The new unit is unusable until Configure gives it its core, since the creator's argument is not
// used.
XyMemoryInterface* Create(Processor*) {
    return new XyMemory();
}

} // namespace

void RegisterXyMemory() {
    XyMemoryInterface::GetFactory()->Register(XyMemoryInterface::kXyMemory, Create);
}

} // namespace kestro::sys::cpu::xy
