/*
 * Models the prioritised interrupt unit: it picks the pending line with the lowest priority
 * number, enters its handler and returns from it. Asserting a line sets a pending bit and posts an
 * action; the entry check then compares the best line with the threshold and the active priorities
 * in AUX_IRQ_ACT. Regular entry pushes a frame laid out by AUX_IRQ_CTRL, and the return rebuilds
 * that layout to pop it. Fast entry, for priority 0, keeps its context in registers. Configure
 * must bind the core before lines are raised, taken or accessed through the aux registers.
 */
#include "InterruptPrioritised.h"

#include <atomic>
#include <bit>
#include <cstdio>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "log/Logger.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/uarch/MemoryModelTransaction.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::irq {

namespace {

constexpr uint32_t kSp = 28;
constexpr uint32_t kIlink = 29;
constexpr uint32_t kBlink = 31;
constexpr uint32_t kLpCount = 60;
// AUX_IRQ_ACT holds one bit per active priority in its low 16 bits; bit 31, masked off here,
// records that the outermost interrupt came from user mode.
constexpr uint32_t kActiveMask = 0xFFFF;
constexpr uint32_t kActiveUser = 0x80000000u;
// Bits 30 and 31 of AUX_103 are cleared on each entry and again in ExitInterrupt.
constexpr uint32_t kRtcClearOnEntry = 0xC0000000u;
// The low five bits of AUX_IRQ_CTRL count the register pairs in the frame. The flags below add
// further items, or with kCtrlUser put the frame on the stack of the interrupted user code.
constexpr uint32_t kCtrlPairs = 0x1F;
constexpr uint32_t kCtrlBlink = 1u << 9;
constexpr uint32_t kCtrlLoop = 1u << 10;
constexpr uint32_t kCtrlUser = 1u << 11;
constexpr uint32_t kCtrlCodeDensity = 1u << 13;
// Where a fast interrupt keeps the interrupted STATUS32 word (the first generation's
// STATUS32_L1).
constexpr uint32_t kFastStatus = aux::STATUS32_L1;

// Maps a pair's index to its even register. The reduced register file skips numbers, so index 2
// means r4 and r5 in this table but r10 and r11 in the next one.
constexpr uint8_t tab_reg_pair_idx_rgf32[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30};
constexpr uint8_t tab_reg_pair_idx_rgf16[8] = {0, 2, 10, 12, 14, 26, 28, 30};

// The pending and enable words are plain integers reached through atomic_ref, so that concurrent
// changes to two lines sharing a word cannot lose one another.
std::atomic_ref<uint32_t> Word(uint32_t& w) {
    return std::atomic_ref<uint32_t>(w);
}
// The const_cast is needed because atomic_ref is built on a non-const word here; the word is only
// loaded, never written.
uint32_t Load(const uint32_t& w) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_acquire);
}

log::Logger* LoggerOf(Processor* core) {
    return core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

// The lowest set bit of the active priorities, or `none`.
uint32_t HighestActive(uint32_t act, uint32_t none) {
    // A lower number is a higher priority, so the lowest set bit is the most urgent one: 0xC gives
    // 2. The mask keeps the user flag in bit 31 from being counted.
    return (act & kActiveMask) != 0 ? static_cast<uint32_t>(std::countr_zero(act & kActiveMask)) : none;
}

} // namespace

// Calls ResetInternal and not Reset, because the timer levels that Reset applies come from a core
// that is bound only in Configure.
InterruptPrioritised::InterruptPrioritised(bool wren11) : wren11_(wren11) {
    ResetInternal();
}

// Copies the core's options into members, which the selection, frame and register code then reads.
// A change of the options after this call does not reach those copies.
void InterruptPrioritised::Configure(Processor* core) {
    processor_ = core;
    const arch::conf::IsaOptions& o = core->isa_options();
    reverse_push_order_ = o.enable_reverse_push_order;
    reverse_pop_order_ = o.enable_reverse_pop_order;
    fast_irq_ = o.fast_irq;
    // Heron10 moves register pairs as one 64-bit word when it has the 64-bit loads and stores.
    pair_items_ = !wren11_ && o.ll64_option;
    interrupt_count_ = o.number_of_interrupts;
    priority_count_ = o.number_of_levels;
    last_line_ = interrupt_count_ + 15;
    timer0_present_ = o.enable_timer_0;
    timer1_present_ = o.enable_timer_1;
    // Zero means no external lines: IsExternalInterrupt needs a line of at least 16 and at most
    // this value, which then nothing satisfies. With 8 external interrupts, both timers and no
    // counter interrupt, the last one is 8 + 15 + 2 = 25.
    last_external_line_ = 0;
    if (o.number_of_external_interrupts != 0) {
        // The timers' lines and the performance-counter line come before the external ones.
        last_external_line_ = o.number_of_external_interrupts + 15 + (timer0_present_ ? 1 : 0) +
                              (timer1_present_ ? 1 : 0) + (o.pm_interrupts ? 1 : 0);
    }
    // This limit matches the length of the table chosen below, and aux_reg_write clamps the pair
    // count to it, which keeps the index in FrameItems inside the table.
    max_register_pairs_ = o.rgf_reduced ? 8 : 16;
    register_pair_table_ = o.rgf_reduced ? tab_reg_pair_idx_rgf16 : tab_reg_pair_idx_rgf32;
    timer0_line_ = 16;
    timer1_line_ = 17;
}

// Nothing is pending afterwards, while each line is enabled at priority 0 with trigger 0. The
// enable words start as all ones, so software has to switch off the lines it does not want.
void InterruptPrioritised::ResetInternal() {
    for (uint32_t w = 0; w < kWords; ++w) {
        Word(pending_bits_[w]).store(0, std::memory_order_release);
        Word(enable_bits_[w]).store(0xFFFFFFFFu, std::memory_order_release);
    }
    for (uint32_t line = 0; line < kLines; ++line) {
        line_priority_[line] = 0;
        line_trigger_[line] = 0;
    }
    for (uint32_t& cause : priority_cause_) {
        cause = 1;
    }
}

// The configured timer levels are laid over the common priority 0, so they must be applied after
// ResetInternal, which would wipe them.
void InterruptPrioritised::Reset() {
    ResetInternal();
    if (processor_ == nullptr) {
        return;
    }
    const arch::conf::IsaOptions& o = processor_->isa_options();
    if (timer0_present_) {
        line_priority_[timer0_line_] = static_cast<uint32_t>(o.timer_0_int_level);
    }
    if (timer1_present_) {
        line_priority_[timer1_line_] = static_cast<uint32_t>(o.timer_1_int_level);
    }
}

bool InterruptPrioritised::IsTimerInterrupt(uint32_t line) const {
    return (timer0_present_ && line == timer0_line_) || (timer1_present_ && line == timer1_line_);
}

bool InterruptPrioritised::IsExternalInterrupt(uint32_t line) const {
    return line >= 16 && line <= last_external_line_ && !IsTimerInterrupt(line) &&
           is_interrupt_configured(line);
}

bool InterruptPrioritised::is_interrupt_pending(uint32_t line) const {
    return (Load(pending_bits_[(line / 32) % kWords]) >> (line % 32) & 1) != 0;
}

bool InterruptPrioritised::is_interrupt_enabled(uint32_t line) const {
    return (Load(enable_bits_[(line / 32) % kWords]) >> (line % 32) & 1) != 0;
}

void InterruptPrioritised::set_interrupt_pending(uint32_t line, bool pending) {
    uint32_t& word = pending_bits_[(line / 32) % kWords];
    const uint32_t bit = 1u << (line % 32);
    if (pending) {
        Word(word).fetch_or(bit, std::memory_order_acq_rel);
    } else {
        Word(word).fetch_and(~bit, std::memory_order_acq_rel);
    }
}

void InterruptPrioritised::set_interrupt_enabled(uint32_t line, bool enabled) {
    uint32_t& word = enable_bits_[(line / 32) % kWords];
    const uint32_t bit = 1u << (line % 32);
    if (enabled) {
        Word(word).fetch_or(bit, std::memory_order_acq_rel);
    } else {
        Word(word).fetch_and(~bit, std::memory_order_acq_rel);
    }
}

// The pending bit is set before the action is posted, so that the check the action leads to
// already finds the line.
bool InterruptPrioritised::AssertInterrupt(uint32_t line) {
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug3, "[IRQ] Assert interrupt %d", line);
    set_interrupt_pending(line, true);
    PostPendingAction(&processor_->state(), kPendingInterrupt);
    return true;
}

// Only a line of type 0 follows its source down. A line of type 1 stays pending until it is taken
// or cancelled through AUX_IRQ_PULSE_CANCEL.
bool InterruptPrioritised::RescindInterrupt(uint32_t line) {
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug3, "[IRQ] Rescind interrupt %d", line);
    if (GetInterruptType(line) == 0) {
        set_interrupt_pending(line, false);
    }
    return true;
}

// A quick filter that avoids the scan over the lines. True does not promise a usable line: the
// hint is tested here without regard to 0, and get_pending_interrupt rejects a hint of 0 itself.
bool InterruptPrioritised::is_interrupt_enabled_and_pending() const {
    const State& s = processor_->state();
    if (s.IE == 0) {
        return false;
    }
    for (uint32_t w = 0; w < kWords; ++w) {
        if ((Load(pending_bits_[w]) & Load(enable_bits_[w])) != 0) {
            return true;
        }
    }
    return is_interrupt_enabled(s.auxs[aux::AUX_IRQ_HINT]);
}

int32_t InterruptPrioritised::get_pending_interrupt() const {
    if (!is_interrupt_enabled_and_pending()) {
        return -1;
    }
    int32_t chosen = -1;
    uint32_t best = 0xFFFFFFFFu;
    // The configured range is cut to the size of the per-line arrays, which the loop indexes
    // without a modulo.
    const uint32_t last = last_line_ < kLines ? last_line_ : kLines - 1;
    for (uint32_t line = 16; line <= last; ++line) {
        // Only a strictly higher priority replaces the kept line: the lowest line wins a tie.
        if (is_interrupt_enabled(line) && is_interrupt_pending(line) && line_priority_[line] < best) {
            best = line_priority_[line];
            chosen = static_cast<int32_t>(line);
        }
    }
    if (chosen >= 0) {
        return chosen;
    }
    // The software hint counts only when no pending line was found, whatever priority the hinted
    // line has.
    const uint32_t hint = processor_->state().auxs[aux::AUX_IRQ_HINT];
    return hint != 0 && is_interrupt_enabled(hint) ? static_cast<int32_t>(hint) : -1;
}

// Fills the context for Taken. While D is nonzero it reports no line, and c->line stays -1, which
// Taken refuses as well.
bool InterruptPrioritised::GetInterruptToBeTaken(IrqContext* c) const {
    const State& s = processor_->state();
    c->line = -1;
    if (s.D != 0) {
        return false;
    }
    c->line = get_pending_interrupt();
    if (c->line < 0) {
        return false;
    }
    c->priority = line_priority_[c->line % kLines];
    // A priority beyond the configured levels is treated as the lowest level, so with 4 levels a
    // value of 6 becomes 3.
    if (c->priority >= priority_count_) {
        c->priority = priority_count_ - 1;
    }
    // With nothing active the value is above any clamped priority, so the preemption test in Taken
    // passes: with 4 levels it is 5 against at most 3.
    c->active_priority = HighestActive(s.auxs[aux::AUX_IRQ_ACT], priority_count_ + 1);
    return true;
}

// A threshold of 2 admits priorities 0, 1 and 2, and -1 widens to 0xFFFFFFFF and admits them all.
// The comparison with the active priority is strict, so an interrupt never preempts a handler of
// its own priority.
bool InterruptPrioritised::Taken(const IrqContext& c) const {
    const State& s = processor_->state();
    // The threshold is a signed byte compared as unsigned: a negative E admits every priority.
    const uint32_t threshold = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s.E)));
    return c.line >= 0 && s.AE == 0 && s.IE != 0 && c.priority <= threshold && c.priority < c.active_priority;
}

bool InterruptPrioritised::WillInterruptBeTaken() {
    IrqContext c;
    return GetInterruptToBeTaken(&c) && Taken(c);
}

// Returns true when an entry was started, even if that entry itself ended in a fault.
bool InterruptPrioritised::EnterInterrupt() {
    State& s = processor_->state();
    if (s.D != 0) {
        // The action is posted again so that the interrupt is looked at later instead of being
        // forgotten while D is nonzero.
        PostPendingAction(&s, kPendingInterrupt);
        return false;
    }
    IrqContext c;
    if (!GetInterruptToBeTaken(&c) || !Taken(c)) {
        return false;
    }
    // Only priority 0 can use the fast path, which is why EnterFastInterrupt and its return work
    // with bit 0 of AUX_IRQ_ACT and nesting value 3.
    if (fast_irq_ && c.priority == 0) {
        EnterFastInterrupt(static_cast<uint32_t>(c.line));
    } else {
        EnterInterrupt(static_cast<uint32_t>(c.line), c.priority);
    }
    return true;
}

// Taking a line uses up its pending bit only for type 1. A type 0 line stays pending until
// RescindInterrupt clears it, so it can interrupt again if its source is still raised.
void InterruptPrioritised::CancelInterrupt(uint32_t line) {
    if (GetInterruptType(line) == 1) {
        set_interrupt_pending(line, false);
    }
}

// An extension that accepts the acknowledgement ends the matter; otherwise it goes to the timer
// that owns the line. For other lines nothing is done.
void InterruptPrioritised::AcknowledgeInterrupt(uint32_t line) const {
    if (const ExtensionManager* extensions = processor_->units().extensions;
        extensions != nullptr && extensions->HasInterruptAcks() && extensions->AcknowledgeInterrupt(line)) {
        return;
    }
    timer::TimerInterface* timer = processor_->units().timer;
    if (timer == nullptr) {
        return;
    }
    if (timer0_present_ && line == timer0_line_) {
        timer->DoAction(timer::TimerAction{timer::TimerAction::kAcknowledgeTimer0, 0, true});
    } else if (timer1_present_ && line == timer1_line_) {
        timer->DoAction(timer::TimerAction{timer::TimerAction::kAcknowledgeTimer1, 0, true});
    }
}

// Lists the frame from its highest address down. Two pairs with no flags give STATUS32, PC, r3,
// r2, r1, r0, which is 24 bytes with r0 at the bottom. Entry and return each build this list from
// the current AUX_IRQ_CTRL, so a handler that changes that register before returning changes where
// its frame is read from.
std::vector<InterruptPrioritised::StackItem> InterruptPrioritised::FrameItems() const {
    const State& s = processor_->state();
    const uint32_t ctrl = s.auxs[aux::AUX_IRQ_CTRL];
    const uint32_t pairs = ctrl & kCtrlPairs;
    const uint32_t density = processor_->isa_options().code_density_option;
    std::vector<StackItem> items = {{StackItem::kAux, aux::STATUS32}, {StackItem::kAux, aux::PC}};
    if ((ctrl & kCtrlCodeDensity) != 0 && density != 0) {
        items.push_back({StackItem::kAux, aux::JLI_BASE});
        if (density == 2) {
            items.push_back({StackItem::kAux, aux::AUX_291});
            items.push_back({StackItem::kAux, aux::AUX_292});
        }
    }
    if ((ctrl & kCtrlLoop) != 0) {
        items.push_back({StackItem::kCore, kLpCount});
        items.push_back({StackItem::kAux, aux::LP_START});
        items.push_back({StackItem::kAux, aux::LP_END});
    }
    // When the pair count is at its limit the last pair, r30 and r31, already holds BLINK, and
    // pushing it here too would save it twice.
    if ((ctrl & kCtrlBlink) != 0 && pairs != max_register_pairs_) {
        items.push_back({StackItem::kCore, kBlink});
    }
    // Pairs go in from the highest index to the lowest, and odd before even, so that the lowest
    // register ends at the lowest address.
    for (uint32_t i = pairs; i-- > 0;) {
        const uint32_t even = register_pair_table_[i];
        if (pair_items_) {
            items.push_back({StackItem::kPair, even});
        } else {
            items.push_back({StackItem::kCore, even + 1});
            items.push_back({StackItem::kCore, even});
        }
    }
    return items;
}

// The callers' 16-byte buffers fit the longest aux name: six characters before the number, up to
// eight hex digits, the bracket and the terminator.
const char* InterruptPrioritised::ItemName(const StackItem& item, char* buffer, size_t size) const {
    if (item.kind == StackItem::kAux) {
        snprintf(buffer, size, "AUX[0x%04x]", item.number);
    } else {
        snprintf(buffer, size, "R%u", item.number);
    }
    return buffer;
}

namespace {

// A register pair as the 64-bit loads and stores move it: the even register is the low word,
// or the high word on a big-endian target.
uint64_t ReadPair(const Processor& core, uint32_t even) {
    const State& s = core.state();
    const uint64_t first = s.R[even & 63];
    const uint64_t second = s.R[(even + 1) & 63];
    // With 0x11111111 in the even register and 0x22222222 in the odd one, this gives
    // 0x2222222211111111, or 0x1111111122222222 on a big-endian target. WritePair undoes it with
    // the same test, so the two must change together.
    return core.sim_options().big_endian ? first << 32 | second : second << 32 | first;
}

void WritePair(Processor* core, uint32_t even, uint64_t value) {
    State& s = core->state();
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    const bool high_first = core->sim_options().big_endian;
    s.R[even & 63] = high_first ? high : low;
    s.R[(even + 1) & 63] = high_first ? low : high;
}

// The offset below the old stack pointer of each push item, or equally above the new stack
// pointer of the frame's top minus the offset; the sum is the frame size.
std::vector<uint32_t> Offsets(const std::vector<InterruptPrioritised::StackItem>& items, uint32_t* size) {
    // Each offset includes the item's own size. STATUS32, PC and one pair give 4, 8 and 16. Below
    // an old stack pointer of 0x1000 they lie at 0xFFC, 0xFF8 and 0xFF0, and the return finds
    // STATUS32 again at 0xFF0 + 16 - 4 = 0xFFC.
    std::vector<uint32_t> offsets(items.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        offset += items[i].size();
        offsets[i] = offset;
    }
    *size = offset;
    return offsets;
}

} // namespace

// A frame access is timed by the memory model and counted as a memory read or write.
void InterruptPrioritised::CountStackAccess(uint32_t address, const StackItem& item, bool store) {
    // Push and pop call this before they touch memory, so an access that then faults is timed and
    // counted too. The 3 or 2 passed below is the base-two logarithm of the size, for 8 or 4
    // bytes.
    if (processor_->sim_options().memory_model) {
        processor_->RecordMemoryTransaction(
            address, store ? kestro::uarch::mem::kPropertyWrite : kestro::uarch::mem::kPropertyRead,
            item.kind == StackItem::kPair ? 3 : 2, true, false);
    }
    if (pct::PerformanceCounters* counters = processor_->performance_counters()) {
        counters->IncIfEnabled(store ? pct::PerformanceCounters::kMemoryWrite
                                     : pct::PerformanceCounters::kMemoryRead);
    }
}

// Returns false once the access exception has been entered, and the caller must then stop building
// the frame. A core without a memory unit is handled like a failed write.
bool InterruptPrioritised::PushStackItem(uint32_t address, const StackItem& item) {
    State& s = processor_->state();
    uint64_t value = 0;
    switch (item.kind) {
    case StackItem::kAux:
        // Aux items come from the stored words and not from live state, so the caller must have
        // put STATUS32 and PC there beforehand.
        value = s.auxs[item.number];
        break;
    case StackItem::kCore:
        value = processor_->registers().read(item.number);
        break;
    case StackItem::kPair:
        value = ReadPair(*processor_, item.number);
        break;
    }
    CountStackAccess(address, item, true);
    char name[16];
    ItemName(item, name, sizeof name);
    log::Logger* logger = LoggerOf(processor_);
    MemoryAccessInterface* memory = processor_->units().memory;
    if (memory == nullptr || !memory->WriteStack(address, item.size(), value)) {
        processor_->EnterOrForwardAccessException();
        if (item.kind == StackItem::kPair) {
            KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   STD 0x%016llx to [0x%08x] from %s FAILED",
                    static_cast<unsigned long long>(value), address, name);
        } else {
            KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   ST 0x%08x to [0x%08x] from %s FAILED",
                    static_cast<uint32_t>(value), address, name);
        }
        return false;
    }
    // Only an access that succeeded is recorded in the delta.
    RecordStackWords(cosim::delta::kUopStore, address, item, value);
    if (item.kind == StackItem::kPair) {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   STD 0x%016llx => [0x%08x] from %s",
                static_cast<unsigned long long>(value), address, name);
    } else if (wren11_) {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   ST 0x%08x to [0x%08x] from %s",
                static_cast<uint32_t>(value), address, name);
    } else {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   ST 0x%08x => [0x%08x] from %s",
                static_cast<uint32_t>(value), address, name);
    }
    return true;
}

// Reads one item and puts it in its register. On a failed read the exception is entered, the
// target register is left alone, and false tells the caller to give up the return.
bool InterruptPrioritised::PopStackItem(uint32_t address, const StackItem& item) {
    State& s = processor_->state();
    CountStackAccess(address, item, false);
    char name[16];
    ItemName(item, name, sizeof name);
    log::Logger* logger = LoggerOf(processor_);
    uint64_t value = 0;
    MemoryAccessInterface* memory = processor_->units().memory;
    if (memory == nullptr || !memory->ReadStack(address, item.size(), &value)) {
        processor_->EnterOrForwardAccessException();
        KLOG_TO(logger, log::kLevelDebug2,
                item.kind == StackItem::kPair ? "[IRQ]   LDD from [0x%08x] to %s FAILED"
                                              : "[IRQ]   LD from [0x%08x] to %s FAILED",
                address, name);
        return false;
    }
    RecordStackWords(cosim::delta::kUopLoad, address, item, value);
    if (item.kind == StackItem::kPair) {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   LDD [0x%08x] => 0x%016llx to %s", address,
                static_cast<unsigned long long>(value), name);
    } else if (wren11_) {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   LD 0x%08x from [0x%08x] to %s",
                static_cast<uint32_t>(value), address, name);
    } else {
        KLOG_TO(logger, log::kLevelDebug2, "[IRQ]   LD  [0x%08x] => 0x%08x to %s", address,
                static_cast<uint32_t>(value), name);
    }
    const auto word = static_cast<uint32_t>(value);
    switch (item.kind) {
    case StackItem::kAux:
        if (item.number == aux::STATUS32) {
            // Applied by the return once the whole frame is in.
            s.auxs[item.number] = word;
        } else {
            processor_->AuxRegWrite(item.number, word, 0);
        }
        break;
    case StackItem::kCore:
        processor_->registers().write(item.number, word);
        // The loop count has a second copy in lpc_next, which must follow the popped value.
        if (item.number == kLpCount) {
            s.lpc_next = word;
        }
        break;
    case StackItem::kPair:
        WritePair(processor_, item.number, value);
        break;
    }
    return true;
}

// A pair is two words, its first register's at the lower address in either byte order.
void InterruptPrioritised::RecordStackWords(uint32_t kind, uint32_t address, const StackItem& item,
                                            uint64_t value) const {
    // The delta is optional, and without one nothing is recorded.
    cosim::Delta* delta = processor_->delta();
    if (delta == nullptr) {
        return;
    }
    if (item.kind != StackItem::kPair) {
        delta->AddUop(cosim::MemUop<uint32_t>{kind, 4, address, static_cast<uint32_t>(value)});
        return;
    }
    const bool big = processor_->sim_options().big_endian;
    delta->AddUop(
        cosim::MemUop<uint32_t>{kind, 4, address, static_cast<uint32_t>(big ? value >> 32 : value)});
    delta->AddUop(
        cosim::MemUop<uint32_t>{kind, 4, address + 4, static_cast<uint32_t>(big ? value : value >> 32)});
}

// SP, ILINK and AUX_IRQ_ACT always; the interrupted STATUS32 that a fast entry keeps, and the
// cause of an entry.
void InterruptPrioritised::RecordContextWrites(bool cause, bool fast_status) const {
    cosim::Delta* delta = processor_->delta();
    if (delta == nullptr) {
        return;
    }
    // The values are read from the live state, so callers must have updated AUX_IRQ_ACT, SP, ILINK
    // and, for an entry, ICAUSE1 before calling.
    const State& s = processor_->state();
    delta->AddUop(cosim::RegUop<uint32_t>{kSp, s.R[kSp], 0, 1});
    delta->AddUop(cosim::RegUop<uint32_t>{kIlink, s.R[kIlink], 0, 1});
    const auto aux_write = [&](uint32_t number) {
        delta->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, number, s.auxs[number]});
    };
    aux_write(aux::AUX_IRQ_ACT);
    if (fast_status) {
        aux_write(kFastStatus);
    }
    if (cause) {
        aux_write(aux::ICAUSE1);
    }
}

// A plain swap, so a second call restores the first state. Entry and return must therefore agree
// on how often it runs. The log line comes first because it prints the values from before the
// swap.
void InterruptPrioritised::ExchangeStackPointers() {
    State& s = processor_->state();
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
            "[IRQ] AEX r28,[AUX_USER_SP] : r28 <= 0x%08x  [AUX_USER_SP] <= 0x%08x", s.auxs[aux::AUX_USER_SP],
            s.R[kSp]);
    processor_->AuxRegSwap<kInternalOperation>(aux::AUX_USER_SP, kSp, false);
}

// The bank switch of interrupt entry and return: the selected bank's registers become live.
void InterruptPrioritised::SelectBank(uint32_t bank) {
    State& s = processor_->state();
    RegisterBanks& banks = processor_->register_banks();
    if (bank != banks.current_bank()) {
        // A bank the core lacks is refused and logged: the core stays on its current bank.
        processor_->SelectRegisterBank(bank, 0);
    }
    // RB is taken from the bank that is really current, so after a refused switch it does not name
    // a bank the core is not using.
    s.RB = static_cast<char>(banks.current_bank());
}

// Regular entry: saves the context in a memory frame, marks the priority active, switches to
// kernel mode and jumps to the vector. ReturnFromInterrupt undoes these steps, so a change to the
// frame or the stack exchange here needs its counterpart there.
void InterruptPrioritised::EnterInterrupt(uint32_t line, uint32_t priority) {
    State& s = processor_->state();
    s.auxs[aux::AUX_103] &= ~kRtcClearOnEntry;
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "[IRQ] ENTER IRQ PI:%d W:%d .U:%d .AE:%d .IE:%d .E:%d",
            line, priority, s.U, s.AE, s.IE, s.E);
    s.irq_in_prologue = 1;
    // Both words are stored before the mode changes below, so that the frame holds the interrupted
    // status and PC; PushStackItem reads them from here.
    s.auxs[aux::STATUS32] = processor_->status32().GetValue();
    s.auxs[aux::PC] = s.pc;
    const uint32_t ctrl = s.auxs[aux::AUX_IRQ_CTRL];
    // Without kCtrlUser the frame belongs on the kernel stack, so the stack pointers are exchanged
    // before the first push. With it the frame goes on the user stack and the exchange waits until
    // the pushes are done.
    if (s.U != 0 && (ctrl & kCtrlUser) == 0) {
        ExchangeStackPointers();
        processor_->SetOperatingMode(s.U, kKernelMode);
    }
    s.R[kIlink] = s.pc;
    if (wren11_) {
        s.auxs[aux::ERET] = s.pc;
    }
    const std::vector<StackItem> items = FrameItems();
    uint32_t size = 0;
    const std::vector<uint32_t> offsets = Offsets(items, &size);
    const uint32_t top = s.R[kSp];
    for (size_t k = 0; k < items.size(); ++k) {
        // The option changes only the order of the accesses. Each address comes from the item's
        // own offset, so the finished frame is the same either way.
        const size_t i = reverse_push_order_ ? items.size() - 1 - k : k;
        if (!PushStackItem(top - offsets[i], items[i])) {
            // The fault is entered with the prologue flag set; the line stays pending.
            if (processor_->trace_flag()) {
                processor_->TraceException();
            }
            return;
        }
    }
    // SP moves only after the last push, so a fault in the middle leaves it at the top the frame
    // started from.
    s.R[kSp] = top - size;
    if (s.U != 0 && (ctrl & kCtrlUser) != 0) {
        ExchangeStackPointers();
    }
    // Only the outermost entry records the interrupted mode in bit 31. A nested one leaves it
    // alone, since the return to user mode happens when the last active priority ends.
    if ((s.auxs[aux::AUX_IRQ_ACT] & kActiveMask) == 0) {
        s.auxs[aux::AUX_IRQ_ACT] =
            (s.auxs[aux::AUX_IRQ_ACT] & ~kActiveUser) | (s.irq_arch_U != 0 ? kActiveUser : 0);
    }
    s.auxs[aux::AUX_IRQ_ACT] |= 1u << (priority % 32);
    // Z passes the interrupted irq_arch_U to the handler, so it has to be copied before that field
    // is cleared at the end.
    s.Z = s.irq_arch_U;
    processor_->SetOperatingMode(s.U, kKernelMode);
    s.L = 1;
    s.ES = 0;
    s.DZ = 0;
    s.D = 0;
    s.auxs[aux::ICAUSE1] = line;
    RecordContextWrites(true, false);
    // The cause is kept per priority, so that a nested entry at another priority does not
    // overwrite it and ICAUSE1 reads correctly again after the nested return.
    priority_cause_[priority % kPriorities] = line;
    // Priorities are stored from 3 upwards, so priority 2 pushes 5. The returns pop the entry only
    // if it matches their own priority.
    processor_->nesting_stack().push_back(static_cast<uint8_t>(3 + priority));
    if (!processor_->JumpToVector(line)) {
        processor_->exception().eret = s.pc;
        processor_->EnterException();
        return;
    }
    // Acknowledging after the jump means that a failed vector fetch leaves the line unacknowledged
    // and its pending bit untouched.
    AcknowledgeInterrupt(line);
    CancelInterrupt(line);
    s.irq_in_prologue = 0;
    s.irq_arch_U = 0;
}

// Fast entry writes no memory: the PC goes to ILINK and the status word to kFastStatus, where
// ReturnFromFastInterrupt finds them. One set of these is enough, because a second priority 0
// interrupt cannot preempt the first.
void InterruptPrioritised::EnterFastInterrupt(uint32_t line) {
    State& s = processor_->state();
    s.auxs[aux::AUX_103] &= ~kRtcClearOnEntry;
    // Taken before anything below alters the status fields, because this is the word the return
    // restores.
    const uint32_t status = processor_->status32().GetValue();
    log::Logger* logger = LoggerOf(processor_);
    KLOG_TO(logger, log::kLevelDebug2, "[IRQ] ENTER IRQ PI:%d W:0 .U:%d .AE:%d .IE:%d .E:%d", line, s.U, s.AE,
            s.IE, s.E);
    KLOG_TO(logger, log::kLevelDebug2, "[IRQ] ENTER FAST IRQ: U=%d, AUX_IRQ_CTRL.U=%d", s.U,
            (s.auxs[aux::AUX_IRQ_CTRL] & kCtrlUser) != 0 ? 1 : 0);
    AcknowledgeInterrupt(line);
    CancelInterrupt(line);
    s.R[kIlink] = s.pc;
    s.auxs[kFastStatus] = status;
    if (wren11_) {
        s.auxs[aux::ERET] = s.pc;
    }
    if ((s.auxs[aux::AUX_IRQ_ACT] & kActiveMask) == 0) {
        s.auxs[aux::AUX_IRQ_ACT] =
            (s.auxs[aux::AUX_IRQ_ACT] & ~kActiveUser) | (s.irq_arch_U != 0 ? kActiveUser : 0);
    }
    s.auxs[aux::AUX_IRQ_ACT] |= 1u;
    s.auxs[aux::ICAUSE1] = line;
    // Recorded before the bank switch and the stack exchange, so the SP and ILINK entries show the
    // interrupted context's registers.
    RecordContextWrites(true, true);
    priority_cause_[0] = line;
    if (processor_->isa_options().rgf_num_banks != 0) {
        SelectBank(1);
    }
    if (s.U != 0) {
        // After the bank switch, so that the handler's bank receives the kernel stack pointer.
        ExchangeStackPointers();
        processor_->SetOperatingMode(s.U, kKernelMode);
    }
    s.L = 1;
    s.Z = s.irq_arch_U;
    s.U = 0;
    s.irq_arch_U = 0;
    s.ES = 0;
    s.DZ = 0;
    s.D = 0;
    if (!processor_->JumpToVector(line)) {
        processor_->exception().eret = s.pc;
        processor_->EnterException();
        return;
    }
    processor_->nesting_stack().push_back(3);
}

// Returns 2 when the interrupted code resumes, 4 when another handler is chained, and 1 when a
// frame pop or the vector jump of a fast chain fails.
int InterruptPrioritised::ExitInterrupt(int level) {
    State& s = processor_->state();
    s.auxs[aux::AUX_103] &= ~kRtcClearOnEntry;
    const int32_t line = get_pending_interrupt();
    // Without a pending line the priority is set beyond the configured levels. With IE at 0
    // get_pending_interrupt returns -1, so no chaining takes place then.
    const uint32_t q = line >= 0 ? line_priority_[line % kLines] : priority_count_ + 1;
    if (fast_irq_ && level == 0) {
        return ReturnFromFastInterrupt(line, q);
    }
    return ReturnFromInterrupt(line, q);
}

int InterruptPrioritised::ReturnFromFastInterrupt(int32_t line, uint32_t q) {
    State& s = processor_->state();
    // Only another priority 0 interrupt can be chained. Bit 0 of AUX_IRQ_ACT and the nesting entry
    // are left as they are, because the same level simply continues.
    if (line != -1 && q == 0) {
        // Chaining: the next handler runs on the state that the first entry saved.
        s.Z = s.irq_arch_U;
        priority_cause_[0] = static_cast<uint32_t>(line);
        AcknowledgeInterrupt(static_cast<uint32_t>(line));
        CancelInterrupt(static_cast<uint32_t>(line));
        if (!processor_->JumpToVector(static_cast<uint32_t>(line))) {
            processor_->exception().eret = s.pc;
            processor_->EnterException();
            return 1;
        }
        return 4;
    }
    // Cleared first, because the test below must see whether any other priority is still active.
    // If one is, the core goes back to a handler and the stack pointers stay as they are.
    s.auxs[aux::AUX_IRQ_ACT] &= ~1u;
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "[IRQ] EXIT FAST IRQ: U=%d, AUX_IRQ_ACT.U=%d", s.U,
            (s.auxs[aux::AUX_IRQ_ACT] & kActiveUser) != 0 ? 1 : 0);
    if ((s.auxs[aux::AUX_IRQ_ACT] & kActiveMask) == 0 && (s.auxs[aux::AUX_IRQ_ACT] & kActiveUser) != 0) {
        // In the handler's bank, before the switch back.
        ExchangeStackPointers();
        s.auxs[aux::AUX_IRQ_ACT] &= ~kActiveUser;
    }
    // The old mode is kept because the status word restored next replaces U, and SetOperatingMode
    // needs both sides of the change.
    const uint8_t old_mode = s.U;
    processor_->status32().SetValue(s.auxs[kFastStatus]);
    s.irq_arch_U = s.U;
    if (processor_->isa_options().rgf_num_banks != 0) {
        SelectBank(static_cast<uint32_t>(s.RB));
    }
    // ILINK is read after the switch back, matching the entry, which wrote it before leaving the
    // interrupted bank.
    s.next_pc = s.R[kIlink];
    processor_->SetOperatingMode(old_mode, s.U != 0 ? kUserMode : kKernelMode);
    std::vector<uint8_t>& nesting = processor_->nesting_stack();
    if (!nesting.empty() && nesting.back() == 3) {
        nesting.pop_back();
    }
    RecordContextWrites(false, false);
    // The restored status may admit a line that was held back during the handler, so the pending
    // lines are looked at again.
    PostPendingAction(&s, kPendingInterrupt);
    return 2;
}

// Ends the highest active priority, then either chains to a pending interrupt or pops the frame.
// With AUX_IRQ_ACT at 0xC, p is 2 and next is 3. A pending line of priority 2 is chained if the
// threshold admits it; one of priority 3 is not, and the frame is popped.
int InterruptPrioritised::ReturnFromInterrupt(int32_t line, uint32_t q) {
    State& s = processor_->state();
    const uint32_t p = HighestActive(s.auxs[aux::AUX_IRQ_ACT], 0);
    s.auxs[aux::AUX_IRQ_ACT] &= ~(1u << p);
    // With nothing else active the value is 16, one above the highest priority the mask can hold.
    const uint32_t next = HighestActive(s.auxs[aux::AUX_IRQ_ACT], 16);
    std::vector<uint8_t>& nesting = processor_->nesting_stack();
    if (!nesting.empty() && nesting.back() == 3 + p) {
        nesting.pop_back();
    }
    const uint32_t threshold = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(s.E)));
    if (line > 0 && q < next && q <= threshold) {
        // Chaining: the next interrupt runs on the frame of the one that ends.
        s.auxs[aux::AUX_IRQ_ACT] |= 1u << (q % 32);
        s.Z = s.irq_arch_U;
        s.R[kIlink] = s.pc;
        priority_cause_[q % kPriorities] = static_cast<uint32_t>(line);
        nesting.push_back(static_cast<uint8_t>(3 + q));
        if (!processor_->JumpToVector(static_cast<uint32_t>(line))) {
            processor_->exception().eret = s.pc;
            processor_->EnterException();
        }
        KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
                "[IRQ] ENTER IRQ PI:%d P:%d W:%d Q:%d .U:%d .AE:%d .IE:%d .E:%d", line, p, q, next, s.U, s.AE,
                s.IE, s.E);
        AcknowledgeInterrupt(static_cast<uint32_t>(line));
        CancelInterrupt(static_cast<uint32_t>(line));
        RecordContextWrites(false, false);
        return 4;
    }
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "[IRQ] EXIT IRQ P:%d Q:%d .U:%d .AE:%d .IE:%d .E:%d", p,
            next, s.U, s.AE, s.IE, s.E);
    // Bit p is already cleared, so an empty mask means that this return leaves the last handler.
    const bool outermost = (s.auxs[aux::AUX_IRQ_ACT] & kActiveMask) == 0;
    const bool user_frame = (s.auxs[aux::AUX_IRQ_CTRL] & kCtrlUser) != 0;
    // A frame on the user stack is reached by exchanging the stack pointers before the pops, and
    // it is then read in user mode. A frame on the kernel stack is popped first and the exchange
    // follows below.
    if (outermost && (s.auxs[aux::AUX_IRQ_ACT] & kActiveUser) != 0 && user_frame) {
        ExchangeStackPointers();
        processor_->SetOperatingMode(s.U, kUserMode);
    }
    // The frame is popped from the bottom: the push list reversed, with the PC going to ILINK.
    const std::vector<StackItem> items = FrameItems();
    uint32_t size = 0;
    const std::vector<uint32_t> offsets = Offsets(items, &size);
    // The base is held in a local, because with a high pair count r28 is itself in the frame and
    // its pop overwrites the live SP. The assignment after the loop puts the right value back.
    const uint32_t bottom = s.R[kSp];
    for (size_t k = 0; k < items.size(); ++k) {
        const size_t i = reverse_pop_order_ ? k : items.size() - 1 - k;
        StackItem item = items[i];
        // The saved PC goes to ILINK because the resume address is taken from there once the frame
        // is complete.
        if (item == StackItem{StackItem::kAux, aux::PC}) {
            item = StackItem{StackItem::kCore, kIlink};
        }
        if (!PopStackItem(bottom + size - offsets[i], item)) {
            // After a failed pop the interrupt counts as active again, since its return did not
            // happen.
            s.auxs[aux::AUX_IRQ_ACT] |= 1u << p;
            return 1;
        }
    }
    s.R[kSp] = bottom + size;
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "[IRQ]   R28 <= 0x%08x", s.R[kSp]);
    if (outermost && (s.auxs[aux::AUX_IRQ_ACT] & kActiveUser) != 0) {
        if (!user_frame) {
            ExchangeStackPointers();
        }
        s.auxs[aux::AUX_IRQ_ACT] &= ~kActiveUser;
    }
    // As in the fast return, the mode must be noted before the popped status replaces U.
    const uint8_t old_mode = s.U;
    processor_->status32().SetValue(s.auxs[aux::STATUS32]);
    if (processor_->isa_options().rgf_num_banks != 0) {
        SelectBank(static_cast<uint32_t>(s.RB));
    }
    s.irq_arch_U = s.U;
    s.next_pc = s.R[kIlink];
    processor_->SetOperatingMode(old_mode, s.U != 0 ? kUserMode : kKernelMode);
    RecordContextWrites(false, false);
    PostPendingAction(&s, kPendingInterrupt);
    return 2;
}

// Returns true for a register the unit serves. The per-line registers act on the line named by
// AUX_IRQ_SELECT, so software must write the select register first.
bool InterruptPrioritised::aux_reg_write(uint32_t aux, uint32_t value) {
    State& s = processor_->state();
    const uint32_t sel = s.auxs[aux::AUX_IRQ_SELECT];
    switch (aux) {
    case aux::AUX_IRQ_CTRL:
        // Holds the pair count within the register table and leaves the flags alone: with a limit
        // of 8, 0x20C becomes 0x208.
        if ((value & kCtrlPairs) > max_register_pairs_) {
            value = (value & ~kCtrlPairs) | max_register_pairs_;
        }
        s.auxs[aux::AUX_IRQ_CTRL] = value;
        break;
    case aux::AUX_IRQ_ACT:
        s.auxs[aux::AUX_IRQ_ACT] = value;
        break;
    case aux::AUX_IRQ_HINT:
        s.auxs[aux::AUX_IRQ_HINT] = value;
        // Lines start at 16, so a smaller hint, such as 0 to withdraw it, raises nothing.
        if (value > 15) {
            PostPendingAction(&s, kPendingInterrupt);
        }
        break;
    case aux::AUX_IRQ_PRIORITY:
        if (sel > last_line_) {
            break;
        }
        s.auxs[aux::AUX_IRQ_PRIORITY] = value;
        if (is_interrupt_configured(sel)) {
            // The line gets the clamped value while the aux word keeps what was written; with 4
            // levels a write of 7 gives the line priority 3. Reads go through aux_reg_read and
            // return the line's value.
            line_priority_[sel % kLines] = value >= priority_count_ ? priority_count_ - 1 : value;
        } else {
            s.auxs[aux::AUX_IRQ_PRIORITY] = 0;
        }
        break;
    case aux::AUX_IRQ_SELECT:
        // Any number can be selected. For a line that is not configured the three stored words are
        // set to 0, so they do not keep the previous line's values.
        s.auxs[aux::AUX_IRQ_SELECT] = value;
        if (value <= last_line_ && is_interrupt_configured(value)) {
            s.auxs[aux::AUX_IRQ_PRIORITY] = line_priority_[value % kLines];
            s.auxs[aux::AUX_IRQ_ENABLE] = is_interrupt_enabled(value) ? 1 : 0;
            s.auxs[aux::AUX_IRQ_TRIGGER] = line_trigger_[value % kLines];
        } else {
            s.auxs[aux::AUX_IRQ_PRIORITY] = 0;
            s.auxs[aux::AUX_IRQ_ENABLE] = 0;
            s.auxs[aux::AUX_IRQ_TRIGGER] = 0;
        }
        break;
    case aux::AUX_IRQ_ENABLE:
        if (sel > last_line_ || !is_interrupt_configured(sel)) {
            break;
        }
        // Any nonzero value enables the line. The action is posted afterwards because a line that
        // was already pending may have become eligible.
        set_interrupt_enabled(sel, value != 0);
        s.auxs[aux::AUX_IRQ_ENABLE] = value;
        PostPendingAction(&s, kPendingInterrupt);
        break;
    case aux::AUX_IRQ_TRIGGER:
        if (sel <= last_line_) {
            line_trigger_[sel % kLines] = value & 1;
        }
        break;
    case aux::AUX_IRQ_PULSE_CANCEL:
        // Only a configured external line of type 1 can be cancelled this way; timer lines and
        // type 0 lines keep their pending bit.
        if ((value & 1) != 0 && is_interrupt_configured(sel) && !IsTimerInterrupt(sel) &&
            GetInterruptType(sel) == 1 && sel >= 16 && sel <= last_external_line_) {
            set_interrupt_pending(sel, false);
        }
        break;
    default:
        // A number the unit does not serve this way (a debugger may write or read any).
        return false;
    }
    return true;
}

// Most values are computed from the per-line arrays instead of the stored aux words. False means
// that the unit does not serve the number, and the output is then left unwritten.
bool InterruptPrioritised::aux_reg_read(uint32_t aux, uint32_t* out) {
    const State& s = processor_->state();
    const uint32_t sel = s.auxs[aux::AUX_IRQ_SELECT];
    const bool configured = is_interrupt_configured(sel);
    switch (aux) {
    case aux::AUX_IRQ_LEVEL: {
        // Builds one bit per priority that has a pending line, whether or not the line is enabled:
        // lines at priorities 1 and 3 give 0xA. A configured hint adds its own priority.
        uint32_t mask = 0;
        const uint32_t hint = s.auxs[aux::AUX_IRQ_HINT];
        if (is_interrupt_configured(hint)) {
            mask |= 1u << (line_priority_[hint % kLines] % 32);
        }
        const uint32_t last = last_line_ < kLines ? last_line_ : kLines - 1;
        for (uint32_t line = 16; line <= last; ++line) {
            if (is_interrupt_pending(line)) {
                mask |= 1u << (line_priority_[line] % 32);
            }
        }
        *out = mask;
        break;
    }
    case aux::AUX_IRQ_PRIORITY:
        *out = configured ? line_priority_[sel % kLines] : 0;
        break;
    // The cause belongs to the highest active priority. With AUX_IRQ_ACT at 0x5 it is the one
    // stored for priority 0, and once that handler ends the one for priority 2 shows again.
    case aux::ICAUSE1:
        *out = (s.auxs[aux::AUX_IRQ_ACT] & kActiveMask) == 0
                   ? 0
                   : priority_cause_[HighestActive(s.auxs[aux::AUX_IRQ_ACT], 0)];
        break;
    case aux::AUX_IRQ_SELECT:
        *out = sel;
        break;
    case aux::AUX_IRQ_ENABLE:
        *out = configured && is_interrupt_enabled(sel) ? 1 : 0;
        break;
    // Timer lines read as 0 here, whatever was written to their trigger.
    case aux::AUX_IRQ_TRIGGER:
        *out = IsExternalInterrupt(sel) ? line_trigger_[sel % kLines] : 0;
        break;
    // Packs the selected line into one word: priority from bit 0, enable in bit 4, trigger in bit
    // 5 and pending in bit 31. An enabled, pending line with priority 2 and trigger 1 reads
    // 0x80000032.
    case aux::AUX_40F:
        *out = !configured
                   ? 0
                   : line_priority_[sel % kLines] | (is_interrupt_enabled(sel) ? 1u : 0) << 4 |
                         line_trigger_[sel % kLines] << 5 |
                         (is_interrupt_pending(sel) || sel == s.auxs[aux::AUX_IRQ_HINT] ? 1u : 0) << 31;
        break;
    // A line named by the hint reads as pending even when its pending bit is clear.
    case aux::AUX_IRQ_PENDING:
        *out = configured && (is_interrupt_pending(sel) || sel == s.auxs[aux::AUX_IRQ_HINT]) ? 1 : 0;
        break;
    default:
        // A number the unit does not serve this way (a debugger may write or read any).
        return false;
    }
    return true;
}

} // namespace kestro::sys::cpu::irq
