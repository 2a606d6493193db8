#ifndef KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTPRIORITISED_H
#define KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTPRIORITISED_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::irq {

// The prioritised interrupt unit of Wren11 and Heron10: lines 16 to 255, each with its own
// priority, enable bit, trigger mode and pending bit, up to 16 priority levels, and entry and
// return with the interrupted context saved in a stack frame through the core's data path.
class InterruptPrioritised : public InterruptInterface {
public:
    static constexpr uint32_t kLines = 256;
    static constexpr uint32_t kPriorities = 16;
    static constexpr uint32_t kWords = kLines / 32;

    struct IrqContext {
        int32_t line = -1;
        uint32_t priority = 0;
        uint32_t active_priority = 0;
    };

    // One frame item: a core register, a register pair (Heron10 with the 64-bit loads and
    // stores; `number` is the even register) or an auxiliary register.
    struct StackItem {
        enum Kind : uint8_t { kCore, kPair, kAux };
        Kind kind;
        uint32_t number;

        uint32_t size() const { return kind == kPair ? 8 : 4; }
        bool operator==(const StackItem&) const = default;
    };

    explicit InterruptPrioritised(bool wren11);

    void Configure(Processor* core) override;
    void Reset() override;
    bool EnterInterrupt() override;
    int ExitInterrupt(int level) override;
    bool WillInterruptBeTaken() override;
    bool AssertInterrupt(uint32_t line) override;
    bool RescindInterrupt(uint32_t line) override;
    int GetInterruptType(uint32_t line) const override { return line_trigger_[line % kLines] != 0 ? 1 : 0; }
    bool IsExternalInterrupt(uint32_t line) const override;
    bool aux_reg_read(uint32_t aux, uint32_t* out) override;
    bool aux_reg_write(uint32_t aux, uint32_t value) override;

    bool GetInterruptToBeTaken(IrqContext* context) const;
    int32_t get_pending_interrupt() const;
    bool is_interrupt_configured(uint32_t line) const { return line >= 16 && line <= last_line_; }
    bool IsTimerInterrupt(uint32_t line) const;
    bool is_interrupt_pending(uint32_t line) const;
    bool is_interrupt_enabled(uint32_t line) const;
    void set_interrupt_pending(uint32_t line, bool pending);
    void set_interrupt_enabled(uint32_t line, bool enabled);
    uint32_t line_priority(uint32_t line) const { return line_priority_[line % kLines]; }
    uint32_t last_line() const { return last_line_; }

    // Entry after the taken test, and the return of RTIE: 1 when a frame word could not be
    // loaded (an exception was entered), 2 after a normal return, 4 after chaining.
    void EnterInterrupt(uint32_t line, uint32_t priority);
    int ReturnFromInterrupt(int32_t line, uint32_t q);
    // Priority 0 with fast interrupts: no frame, the interrupted STATUS32 in auxiliary register
    // 0x0B, the return address in ILINK and the handler in register bank 1. The return gives
    // 2 after a return, 4 after chaining and 1 when the chained vector could not be fetched.
    void EnterFastInterrupt(uint32_t line);
    int ReturnFromFastInterrupt(int32_t line, uint32_t q);

    // The frame items that the current AUX_IRQ_CTRL asks for, from the word just below the
    // stack pointer of the interrupted code downwards.
    std::vector<StackItem> FrameItems() const;

private:
    void ResetInternal();
    bool Taken(const IrqContext& c) const;
    bool is_interrupt_enabled_and_pending() const;
    void CancelInterrupt(uint32_t line);
    void AcknowledgeInterrupt(uint32_t line) const;
    void CountStackAccess(uint32_t address, const StackItem& item, bool store);
    bool PushStackItem(uint32_t address, const StackItem& item);
    bool PopStackItem(uint32_t address, const StackItem& item);
    // The update record of a co-simulated step: each frame word stored or loaded (`kind`), and
    // the registers an entry or return writes besides the frame.
    void RecordStackWords(uint32_t kind, uint32_t address, const StackItem& item, uint64_t value) const;
    void RecordContextWrites(bool cause, bool fast_status) const;
    void ExchangeStackPointers();
    void SelectBank(uint32_t bank);
    const char* ItemName(const StackItem& item, char* buffer, size_t size) const;

    bool wren11_;
    Processor* processor_ = nullptr;
    bool reverse_push_order_ = true;
    bool reverse_pop_order_ = true;
    bool fast_irq_ = true;
    bool pair_items_ = false;
    uint32_t interrupt_count_ = 0;
    uint32_t priority_count_ = 0;
    uint32_t last_line_ = 0;
    uint32_t last_external_line_ = 0;
    uint8_t max_register_pairs_ = 16;
    const uint8_t* register_pair_table_ = nullptr;
    bool timer0_present_ = false;
    bool timer1_present_ = false;
    uint32_t timer0_line_ = 16;
    uint32_t timer1_line_ = 17;

    uint32_t line_priority_[kLines] = {};
    uint32_t line_trigger_[kLines] = {};
    uint32_t priority_cause_[kPriorities] = {};
    // Written by device and timer threads too: changed only with atomic operations.
    uint32_t pending_bits_[kWords] = {};
    uint32_t enable_bits_[kWords] = {};
};

} // namespace kestro::sys::cpu::irq

#endif
