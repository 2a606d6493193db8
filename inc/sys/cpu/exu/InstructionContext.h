#ifndef KESTRO_SYS_CPU_EXU_INSTRUCTIONCONTEXT_H
#define KESTRO_SYS_CPU_EXU_INSTRUCTIONCONTEXT_H

#include <cstdint>

namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::sys::cpu::exu {

// Bits of the instruction context's flag word.
enum InstructionFlag : uint16_t {
    kInstExecuted = 0x1,
    kInstTaken = 0x2,
    kInstJotter = 0x4,
    kInstLoopEnd = 0x8,        // a loop end redirected the next PC
    kInstLoopDecrement = 0x10, // LP_COUNT decremented by the loop end
    kInstDelaySlotFollows = 0x20,
    kInstExecutionSlotFollows = 0x40,
    kInstNotCompleted = 0x80, // retried: nothing is committed
};

// The interpreter's record of the instruction being executed, which the stateless engines,
// the extensions and the pipeline models read.
struct InstructionContext {
    const isa::zorn::Dcode* dcode = nullptr;
    // The pending exception of the instruction (an ECR) and its fault address.
    uint32_t exception = 0;
    uint32_t fault_address = 0;
    // The engine's per-instruction flags (InstructionFlag).
    uint16_t flags = 0;
    // Basic-block ends: `block_end` for the instruction in flight (0x1 control transfer,
    // 0x2 loop end), `pending_block_end` for the next one (a delay-slot branch's end).
    uint8_t block_end = 0;
    uint8_t pending_block_end = 0;
    // Counter 3 at the start of the instruction, for the end-instruction subscribers.
    uint64_t cycle_stamp = 0;
    // The instruction count at the last about-to-execute stop.
    uint64_t about_to_execute_stop = ~uint64_t{0};
};

} // namespace kestro::sys::cpu::exu

#endif
