#ifndef KESTRO_SYS_CPU_XY_XYMEMORYINTERFACE_H
#define KESTRO_SYS_CPU_XY_XYMEMORYINTERFACE_H

#include <cstdint>

#include "isa/zorn/Dcode.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"
#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::xy {

// Operand slots of a decoded instruction: 0 and 1 sources, 2 and 3 destinations.
enum XyOperandKind : uint8_t {
    kXySource = 0,
    kXyDestination = 1,
};

template <uint8_t kKind> struct XyOperand;

// An XY source: the register r32..r55 that receives the memory word, with its pointer and
// modifier registers.
template <> struct XyOperand<kXySource> {
    uint8_t pointer = 0;
    uint8_t modifier = 0;
    uint8_t reg = 0;
};

// An XY destination: the same, and the register whose value the instruction produced (its
// first destination for slot 2, its second for slot 3).
template <> struct XyOperand<kXyDestination> {
    uint8_t dst_reg = 0;
    uint8_t pointer = 0;
    uint8_t modifier = 0;
    uint8_t reg = 0;
};

// The two source (kKind 0) or destination (kKind 1) slots of an instruction; a slot is present
// when it names an XY register.
template <uint8_t kKind> struct XyOperandPair {
    bool has_first = false;
    bool has_second = false;
    XyOperand<kKind> first;
    XyOperand<kKind> second;

    static XyOperandPair From(const isa::zorn::Dcode& d) {
        constexpr unsigned kSlot = kKind == kXySource ? 0 : 2;
        XyOperandPair pair;
        pair.has_first = d.xy_ops[kSlot].reg != 0;
        pair.has_second = d.xy_ops[kSlot + 1].reg != 0;
        Fill(d, kSlot, &pair.first);
        Fill(d, kSlot + 1, &pair.second);
        return pair;
    }

private:
    static void Fill(const isa::zorn::Dcode& d, unsigned slot, XyOperand<kKind>* op) {
        op->pointer = d.xy_ops[slot].pointer;
        op->modifier = d.xy_ops[slot].modifier;
        op->reg = d.xy_ops[slot].reg;
        if constexpr (kKind == kXyDestination) {
            op->dst_reg = slot == 2 ? d.dst1_reg : d.dst2_reg;
        }
    }
};

// The pointer updates of an instruction: bit i of `mask` advances the pointer of slot i, whose
// modifier and pointer numbers are byte i of `modifiers` and `pointers`.
struct XyPtrRegOperand {
    uint8_t mask = 0;
    uint32_t modifiers = 0;
    uint32_t pointers = 0;

    static XyPtrRegOperand From(const isa::zorn::Dcode& d) {
        XyPtrRegOperand op;
        op.mask = d.xy_mask;
        for (unsigned i = 0; i < 4; ++i) {
            op.modifiers |= uint32_t{d.xy_ops[i].modifier} << (8 * i);
            op.pointers |= uint32_t{d.xy_ops[i].pointer} << (8 * i);
        }
        return op;
    }
    uint8_t Modifier(unsigned slot) const { return static_cast<uint8_t>(modifiers >> (8 * slot)); }
    uint8_t Pointer(unsigned slot) const { return static_cast<uint8_t>(pointers >> (8 * slot)); }
};

// The core's XY memory unit: it annotates decoded instructions with their XY operands, reads
// the sources into the register file before an instruction executes, writes the destinations
// and advances the pointers after it has committed, and owns the XY auxiliary registers. Kind 0
// serves the first-generation families, kind 1 (the address generation unit) the second.
class XyMemoryInterface : public isa::zorn::Dcode::XyOperandDecoderInterface,
                          public aux::AuxRegisterInterface {
public:
    enum Kind : uint32_t {
        kXyMemory = 0,
        kXyMemoryV2 = 1,
    };
    // MapRegisterTo: the implied partner of an XY register, or its modifier register.
    enum RegisterMapKind : uint32_t {
        kMapImplied = 0,
        kMapModifier = 1,
    };
    struct CustomAction {
        uint32_t kind = 0;
        uint32_t value = 0;
    };
    // Kinds of DoCustomAction (the address generation unit's; the first generation ignores them).
    enum CustomActionKind : uint32_t {
        kActionAdvancePointer = 0,
        kActionRecordResult = 1,
        kActionProbeDestinations = 2,
        kActionEnableCommit = 3,
    };
    // The interrupt line that completed copies and bursts raise.
    static constexpr uint32_t kCompletionLine = 4;

    using Factory = util::ParametricFactory<XyMemoryInterface, Kind, Processor>;
    static Factory* GetFactory();
    // The factory key for the core's family: 1 for the second-generation families, else 0.
    static Kind DetermineImplementation(const arch::conf::IsaOptions& options);

    ~XyMemoryInterface() override = default;
    virtual Kind GetKind() const = 0;
    // Only the first call binds the unit to its core.
    virtual void Configure(Processor* core) = 0;
    virtual void Reset() = 0;
    // The debugger's view of an XY register: the memory word it names, without pointer update;
    // a failed read gives 0.
    virtual uint32_t DebugReadWinReg(uint32_t reg) = 0;
    virtual void DebugWriteWinReg(uint32_t reg, uint32_t value) = 0;
    // Dcode::XyOperandDecoderInterface.
    uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) override = 0;
    void DecodeXyOperand(uint32_t reg, uint32_t slot, isa::zorn::Dcode* dcode) override = 0;
    // A false result of SyncSrc or DoCustomAction has entered the core's exception. One of
    // CommitDst or UpdatePtrReg leaves it recorded: the instruction has run, and the caller puts
    // STATUS32 back before it enters the exception.
    virtual bool SyncSrc(const XyOperand<kXySource>& op) = 0;
    virtual bool SyncSrc(const XyOperandPair<kXySource>& pair) = 0;
    virtual bool CommitDst(const XyOperand<kXyDestination>& op) = 0;
    virtual bool CommitDst(const XyOperandPair<kXyDestination>& pair) = 0;
    virtual bool UpdatePtrReg(const XyPtrRegOperand& op) = 0;
    virtual void Acknowledge(uint32_t line) = 0;
    virtual bool AuxRegRead(uint32_t number, uint32_t* value) = 0;
    virtual bool AuxRegWrite(uint32_t number, uint32_t value) = 0;
    virtual bool DoCustomAction(const CustomAction& action) = 0;

protected:
    // Slot 0, then slot 1, each if present; false at the first that failed.
    bool SyncEachSource(const XyOperandPair<kXySource>& pair) {
        return (!pair.has_first || SyncSrc(pair.first)) && (!pair.has_second || SyncSrc(pair.second));
    }

public:
    // aux::AuxRegisterInterface, for the core's dispatch of the unit's numbers; a write is
    // always the unit's, whatever it answers.
    bool AuxRead(aux::Register* reg) override { return AuxRegRead(reg->number, &reg->value); }
    bool AuxWrite(const aux::Register& reg) override {
        AuxRegWrite(reg.number, reg.value);
        return true;
    }
};

} // namespace kestro::sys::cpu::xy

#endif
