#ifndef KESTRO_SYS_CPU_INSTRUCTIONHISTORYINTERFACE_H
#define KESTRO_SYS_CPU_INSTRUCTIONHISTORYINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// Where the interpreter records the PC of every committed instruction while the
// instruction-history switch is on. A debugger interface provides it and keeps the ring of
// recent PCs; generated code also pops the entry of a break that runs again when restarted.
class InstructionHistoryInterface {
public:
    virtual ~InstructionHistoryInterface() = default;
    virtual void Push(uint32_t pc) = 0;
    // Drops the newest entry.
    virtual void Pop() = 0;
};

} // namespace kestro::sys::cpu

#endif
