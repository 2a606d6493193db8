/*
 * Keeps the line numbers passed to assert and rescind calls in two vectors, repeats included, for
 * a test to inspect. The other overrides do nothing or return fixed answers, and both queries
 * about taking an interrupt answer false.
 */
#ifndef KESTRO_TESTS_SUPPORT_LINERECORDER_H
#define KESTRO_TESTS_SUPPORT_LINERECORDER_H

#include <cstdint>
#include <vector>

#include "sys/cpu/irq/InterruptInterface.h"

namespace kestro::test {

// Records the lines a unit raises and drops, in place of a core's interrupt unit.
class LineRecorder final : public sys::cpu::irq::InterruptInterface {
public:
    void Configure(sys::cpu::Processor*) override {}
    // Leaves both vectors alone, so lines recorded before a reset remain.
    void Reset() override {}
    bool EnterInterrupt() override { return false; }
    int ExitInterrupt(int) override { return 0; }
    bool WillInterruptBeTaken() override { return false; }
    bool AssertInterrupt(uint32_t line) override {
        asserted.push_back(line);
        return true;
    }
    bool RescindInterrupt(uint32_t line) override {
        rescinded.push_back(line);
        return true;
    }
    int GetInterruptType(uint32_t) const override { return 0; }
    bool IsExternalInterrupt(uint32_t) const override { return true; }
    bool aux_reg_read(uint32_t, uint32_t*) override { return false; }
    bool aux_reg_write(uint32_t, uint32_t) override { return false; }
    // Call order is kept within each vector, but not between raises and drops.
    std::vector<uint32_t> asserted;
    std::vector<uint32_t> rescinded;
};

} // namespace kestro::test

#endif
