#ifndef KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTTWOLEVEL_H
#define KESTRO_SRC_SYS_CPU_IRQ_INTERRUPTTWOLEVEL_H

#include <cstdint>

#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::sys::cpu::irq {

// The 32-line, two-level interrupt unit of the first-generation families and Wren10. Every
// register lives in the core's auxiliary-register array; the unit keeps only its line numbers.
// The three families differ in their selection rule, in which flags an entry sets and in
// whether a delay slot postpones the entry; a family class fills in Variant.
class InterruptTwoLevel : public InterruptInterface {
public:
    enum Variant : uint8_t {
        kFinch,
        kPlover,
        kWren10,
    };

    // The choice of the line to take and the flags to apply on entry.
    struct IrqContext {
        uint32_t line = 0; // 0: no interrupt
        uint32_t level = 0;
        uint8_t e1 = 0;
        uint8_t e2 = 0;
        uint8_t a1 = 0;
        uint8_t a2 = 0;
    };

    explicit InterruptTwoLevel(Variant variant) : variant_(variant) {}

    void Configure(Processor* core) override;
    void Reset() override {}
    bool EnterInterrupt() override;
    int ExitInterrupt(int level) override;
    bool WillInterruptBeTaken() override;
    bool AssertInterrupt(uint32_t line) override;
    bool RescindInterrupt(uint32_t line) override;
    int GetInterruptType(uint32_t line) const override;
    bool IsExternalInterrupt(uint32_t line) const override { return line > 2; }
    bool aux_reg_read(uint32_t aux, uint32_t* out) override;
    bool aux_reg_write(uint32_t aux, uint32_t value) override;

    // The selection of the next boundary; `line` is 0 when nothing would be taken.
    IrqContext GetInterruptToBeTaken() const;
    // The pending lines as selection sees them, the hint line included.
    uint32_t PendingLines() const;

    uint32_t timer0_line() const { return timer0_line_; }
    uint32_t timer1_line() const { return timer1_line_; }

private:
    uint32_t LineMask() const;
    uint32_t EnabledLines() const;
    uint32_t TriggerBits() const;
    void AcknowledgeSource(uint32_t line);

    Variant variant_;
    Processor* processor_ = nullptr;
    uint32_t line_count_ = 32;
    uint32_t timer0_line_ = 3;
    uint32_t timer1_line_ = 4;
    uint32_t xy_line_ = 4;
};

// The unit's line numbers of timer 0, timer 1 and the XY memory by family, as every interrupt
// unit computes them.
void GetFixedInterruptLines(const arch::conf::IsaOptions& options, uint32_t* timer0, uint32_t* timer1,
                            uint32_t* xy);

} // namespace kestro::sys::cpu::irq

#endif
