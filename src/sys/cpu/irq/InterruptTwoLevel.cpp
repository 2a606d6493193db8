/*
 * Selects, enters and leaves interrupts of two priority levels for one core. Assertions set bits
 * in a shared pending word and post a pending action; EnterInterrupt then asks
 * GetInterruptToBeTaken for a line, saves PC, status and BTA in the registers of that level and
 * jumps to the line's vector. ExitInterrupt restores the same set and posts the action again, so
 * that lines still waiting are looked at. Register writes that can make a line eligible post it
 * too. Configure has to run first, because the registers are reached through the processor it
 * stores.
 */
#include "InterruptTwoLevel.h"

#include <atomic>
#include <bit>

#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::irq {

namespace {

// Lines 0 to 2 carry exceptions (reset, memory error, instruction error), never device interrupts.
constexpr uint32_t kExceptionLines = 0x7;
// First-generation vector slots hold a jump: eight bytes each.
constexpr uint32_t kVectorSlotSize = 8;
constexpr uint32_t kIlink1 = 29;
constexpr uint32_t kIlink2 = 30;

// The shift count is taken modulo 32, so a line number of 32 or more wraps instead of being an
// undefined shift: Bit(35) is 1 << 3, which is 0x8.
uint32_t Bit(uint32_t line) {
    return 1u << (line & 31);
}

// The pending word is also written by device and timer threads: it is only read and changed
// atomically, so that no assertion is lost against the core's own updates.
std::atomic_ref<uint32_t> PendingWord(State& s) {
    return std::atomic_ref<uint32_t>(s.auxs[aux::AUX_IRQ_PENDING]);
}

// A core without a logger of its own logs through the process-wide instance.
log::Logger* LoggerOf(Processor* core) {
    return core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

} // namespace

// The XY line is 4 whatever the family, so on Plover and on version 1 of Wren it shares its number
// with timer 1. AcknowledgeSource tests the timers before the XY unit for that number.
void GetFixedInterruptLines(const arch::conf::IsaOptions& o, uint32_t* timer0, uint32_t* timer1,
                            uint32_t* xy) {
    *xy = 4;
    if (o.IsFinch()) {
        *timer0 = 3;
        *timer1 = 7;
    } else if (o.IsPlover() || (o.IsWren() && o.version == 1)) {
        *timer0 = 3;
        *timer1 = 4;
    } else {
        *timer0 = 16;
        *timer1 = 17;
    }
}

// The line count and the fixed lines are copied here, so an option changed later reaches them only
// through another Configure.
void InterruptTwoLevel::Configure(Processor* core) {
    processor_ = core;
    line_count_ = core->isa_options().number_of_interrupts;
    GetFixedInterruptLines(core->isa_options(), &timer0_line_, &timer1_line_, &xy_line_);
}

// A count of 0, or of 32 and more, selects all 32 bits, which also avoids shifting a 32-bit value
// by 32. With 8 lines the result is (1 << 8) - 1 = 0xFF.
uint32_t InterruptTwoLevel::LineMask() const {
    return line_count_ == 0 || line_count_ >= 32 ? 0xFFFFFFFFu : (1u << line_count_) - 1;
}

// Finch has no enable or trigger registers: every line is enabled and level-triggered.
uint32_t InterruptTwoLevel::EnabledLines() const {
    return variant_ == kFinch ? 0xFFFFFFFFu : processor_->state().auxs[aux::AUX_IENABLE];
}

uint32_t InterruptTwoLevel::TriggerBits() const {
    return variant_ == kFinch ? 0 : processor_->state().auxs[aux::AUX_ITRIGGER];
}

uint32_t InterruptTwoLevel::PendingLines() const {
    State& s = processor_->state();
    // The hint register holds a line number, not a mask: a hint of 5 adds 0x20. Numbers 0 to 2 and
    // lines past the configured count are masked out, so a hint of 0 asserts nothing.
    const uint32_t hint = Bit(s.auxs[aux::AUX_IRQ_HINT]) & ~kExceptionLines & LineMask();
    return PendingWord(s).load(std::memory_order_acquire) | hint;
}

bool InterruptTwoLevel::AssertInterrupt(uint32_t line) {
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug3, "[IRQ] Assert interrupt %d", line);
    State& s = processor_->state();
    // The bit is set before the action is posted, so that a core reacting to the action finds the
    // line pending. Whether the line is enabled is not asked here; a disabled one simply stays in
    // the word.
    PendingWord(s).fetch_or(Bit(line), std::memory_order_acq_rel);
    PostPendingAction(&s, kPendingInterrupt);
    return true;
}

bool InterruptTwoLevel::RescindInterrupt(uint32_t line) {
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug3, "[IRQ] Rescind interrupt %d", line);
    // A pulse-triggered line stays latched until it is taken or cancelled.
    PendingWord(processor_->state()).fetch_and(~Bit(line) | TriggerBits(), std::memory_order_acq_rel);
    return true;
}

// Answers 1 for a pulse-triggered line and 0 for a level-triggered one. On Finch the answer is 0
// for all lines, since TriggerBits is 0 there.
int InterruptTwoLevel::GetInterruptType(uint32_t line) const {
    return (TriggerBits() & Bit(line)) != 0 ? 1 : 0;
}

// Changes no state, so WillInterruptBeTaken and EnterInterrupt can share it and agree. A line
// belongs to level 2 when its bit in AUX_IRQ_LEVEL is set, and level 2 is tried before level 1.
InterruptTwoLevel::IrqContext InterruptTwoLevel::GetInterruptToBeTaken() const {
    const State& s = processor_->state();
    IrqContext c;
    if (s.D != 0 && variant_ != kPlover) {
        return c;
    }
    const uint32_t pending = PendingLines();
    const uint32_t enabled = pending & EnabledLines();
    const uint32_t levels = s.auxs[aux::AUX_IRQ_LEVEL];
    const uint32_t high = enabled & levels;
    const uint32_t low = enabled & ~levels;
    if (variant_ == kFinch) {
        // Line 7 first, then the highest-numbered line of the level.
        auto finch_pick = [](uint32_t set) { return (set & Bit(7)) != 0 ? 7u : 31u - std::countl_zero(set); };
        if ((pending & kExceptionLines) != 0) {
            c = IrqContext{static_cast<uint32_t>(std::countr_zero(pending & kExceptionLines)), 2, 0, 0, 0, 0};
        } else if (high != 0 && s.E2 != 0) {
            c = IrqContext{finch_pick(high), 2, 0, 0, 0, 0};
        } else if (low != 0 && s.E1 != 0) {
            // E2 is carried over while E1 becomes 0, so a level 2 interrupt can still nest inside
            // a level 1 handler.
            c = IrqContext{finch_pick(low), 1, 0, static_cast<uint8_t>(s.E2), 0, 0};
        }
    } else if (s.AE == 0 && high != 0 && s.E2 != 0) {
        // Outside Finch the lowest-numbered line of the level wins, and none is taken while AE is
        // set. A1 is kept, so a level 1 handler that is interrupted here still counts as active.
        c = IrqContext{static_cast<uint32_t>(std::countr_zero(high)), 2, 0, 0, static_cast<uint8_t>(s.A1), 1};
    } else if (s.AE == 0 && s.A2 == 0 && low != 0 && s.E1 != 0) {
        // A level 1 line also has to wait for A2 to clear, so it cannot interrupt a level 2
        // handler even if that handler sets E1 again.
        c = IrqContext{static_cast<uint32_t>(std::countr_zero(low)), 1, 0, static_cast<uint8_t>(s.E2), 1, 0};
    }
    // Line 0 is never taken; on Finch a pending line 0 hides every other line.
    if (c.line == 0) {
        c = IrqContext{};
    }
    return c;
}

bool InterruptTwoLevel::WillInterruptBeTaken() {
    return GetInterruptToBeTaken().line != 0;
}

void InterruptTwoLevel::AcknowledgeSource(uint32_t line) {
    // An extension that asked for the line hears of it; the line's own source is acknowledged
    // all the same.
    if (const ExtensionManager* extensions = processor_->units().extensions;
        extensions != nullptr && extensions->HasInterruptAcks()) {
        extensions->AcknowledgeInterrupt(line);
    }
    const arch::conf::IsaOptions& o = processor_->isa_options();
    timer::TimerInterface* timer = processor_->units().timer;
    // A line that belongs to an enabled timer ends in its branch even when the core has no timer
    // unit, and is then not offered to the XY unit.
    if (o.enable_timer_0 && line == timer0_line_) {
        if (timer != nullptr) {
            timer->DoAction(timer::TimerAction{timer::TimerAction::kAcknowledgeTimer0, 0, true});
        }
    } else if (o.enable_timer_1 && line == timer1_line_) {
        if (timer != nullptr) {
            timer->DoAction(timer::TimerAction{timer::TimerAction::kAcknowledgeTimer1, 0, true});
        }
    } else if (o.xy_option && line == xy_line_ && processor_->xy_memory() != nullptr) {
        // The XY unit's completion interrupt is rescinded once taken.
        processor_->xy_memory()->Acknowledge(line);
    }
}

// Returns false only when a delay slot postpones the entry. True does not mean that an interrupt
// was entered: it is also the answer when no line qualifies.
bool InterruptTwoLevel::EnterInterrupt() {
    State& s = processor_->state();
    if (s.D != 0 && variant_ != kPlover) {
        // Taken once the delay slot has executed.
        PostPendingAction(&s, kPendingInterrupt);
        return false;
    }
    const IrqContext c = GetInterruptToBeTaken();
    if (c.line == 0) {
        return true;
    }
    // The status is read before the flags change below, so the saved image holds the interrupted
    // code's E1, E2, D and mode, which ExitInterrupt puts back.
    const uint32_t status = processor_->status32().GetValue();
    // The level number serves as its own bit: level 1 sets bit 0 and level 2 sets bit 1.
    s.auxs[aux::AUX_IRQ_LV12] |= c.level;
    const bool level2 = c.level == 2;
    s.R[level2 ? kIlink2 : kIlink1] = s.pc;
    s.auxs[level2 ? aux::STATUS32_L2 : aux::STATUS32_L1] = status;
    s.auxs[level2 ? aux::ICAUSE2 : aux::ICAUSE1] = c.line;
    s.auxs[level2 ? aux::BTA_L2 : aux::BTA_L1] = s.auxs[aux::BTA];
    processor_->nesting_stack().push_back(level2 ? 2 : 1);

    // What is cleared on entry is an exception line on Finch and a pulse-triggered line elsewhere.
    // A level-triggered line stays pending until its source rescinds it.
    const bool cancel =
        variant_ == kFinch ? (Bit(c.line) & kExceptionLines) != 0 : GetInterruptType(c.line) == 1;
    if (cancel) {
        PendingWord(s).fetch_and(~Bit(c.line), std::memory_order_acq_rel);
    }
    AcknowledgeSource(c.line);

    s.E1 = c.e1;
    s.E2 = c.e2;
    s.D = 0;
    s.DZ = 0;
    if (variant_ != kFinch) {
        s.L = 1;
        s.A1 = c.a1;
        s.A2 = c.a2;
    }
    processor_->SetOperatingMode(s.U, kKernelMode);
    const uint32_t vector = s.auxs[aux::INT_VECTOR_BASE] + kVectorSlotSize * c.line;
    // Recorded while s.pc still holds the interrupted address, since the record takes both source
    // and target.
    RecordJotterException(processor_, s.pc, vector);
    s.pc = vector;
    return true;
}

// Restores the register set that EnterInterrupt filled for this level. The target goes to next_pc,
// not pc, and the result is 2 in all cases.
int InterruptTwoLevel::ExitInterrupt(int level) {
    State& s = processor_->state();
    const bool level2 = level == 2;
    s.next_pc = s.R[level2 ? kIlink2 : kIlink1];
    s.auxs[aux::Status32::kStatus32Register] = s.auxs[level2 ? aux::STATUS32_L2 : aux::STATUS32_L1];
    s.auxs[aux::BTA] = s.auxs[level2 ? aux::BTA_L2 : aux::BTA_L1];
    std::vector<uint8_t>& nesting = processor_->nesting_stack();
    // The entry is popped only if the innermost one has this level, so an exit without a matching
    // entry leaves the stack as it was.
    if (!nesting.empty() && nesting.back() == (level2 ? 2 : 1)) {
        nesting.pop_back();
    }
    // SetOperatingMode needs the mode on both sides of the return, so U is read before the
    // restored status is applied and again after it.
    const uint8_t old_mode = s.U;
    processor_->status32().SetValue(s.auxs[aux::Status32::kStatus32Register]);
    processor_->SetOperatingMode(old_mode, s.U != 0 ? kUserMode : kKernelMode);
    // The restored E1 and E2 may admit a line that the handler held back, so selection has to run
    // again.
    PostPendingAction(&s, kPendingInterrupt);
    return 2;
}

bool InterruptTwoLevel::aux_reg_write(uint32_t aux, uint32_t value) {
    State& s = processor_->state();
    switch (aux) {
    case aux::AUX_IRQ_LV12:
        // Writing a one clears that level's bit: with 3 stored, writing 2 leaves 1.
        s.auxs[aux::AUX_IRQ_LV12] &= ~value;
        break;
    case aux::AUX_IRQ_HINT:
        s.auxs[aux::AUX_IRQ_HINT] = value;
        // Numbers below 3 name exception lines, which PendingLines masks out of the hint, so there
        // would be nothing to take.
        if (value >= 3) {
            PostPendingAction(&s, kPendingInterrupt);
        }
        break;
    case aux::ICAUSE1:
    case aux::ICAUSE2:
    case aux::AUX_ITRIGGER:
        s.auxs[aux] = value;
        break;
    case aux::AUX_IENABLE:
        // Lines beyond the count cannot be enabled and the exception lines cannot be disabled.
        // With 8 lines, writing 0xF00 stores 0x07.
        s.auxs[aux::AUX_IENABLE] = (value & LineMask()) | kExceptionLines;
        PostPendingAction(&s, kPendingInterrupt);
        break;
    case aux::AUX_IRQ_PULSE_CANCEL:
        // Only pulse-triggered lines can be cancelled; a bit written for a level-triggered line
        // has no effect.
        PendingWord(s).fetch_and(~(value & TriggerBits()), std::memory_order_acq_rel);
        break;
    default:
        // A number the unit does not serve this way (a debugger may write or read any).
        return false;
    }
    return true;
}

// On false nothing is stored in `out`. A read of the pending register includes the hint line, so
// it shows what selection sees and not just the stored word.
bool InterruptTwoLevel::aux_reg_read(uint32_t aux, uint32_t* out) {
    const State& s = processor_->state();
    switch (aux) {
    case aux::AUX_IRQ_LEVEL:
    case aux::ICAUSE1:
    case aux::ICAUSE2:
    case aux::AUX_IENABLE:
    case aux::AUX_ITRIGGER:
        *out = s.auxs[aux];
        break;
    case aux::AUX_IRQ_PENDING:
        *out = PendingLines();
        break;
    default:
        // A number the unit does not serve this way (a debugger may write or read any).
        return false;
    }
    return true;
}

} // namespace kestro::sys::cpu::irq
