#ifndef KESTRO_SYS_CPU_EXC_INSTRUCTIONACTIONPOINTSINTERFACE_H
#define KESTRO_SYS_CPU_EXC_INSTRUCTIONACTIONPOINTSINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::exc {

// The action of a triggered instruction actionpoint.
enum ActionpointAction : uint32_t {
    kActionpointHalt = 0,
    kActionpointException = 1,
};

// What the fetch unit needs of the core's actionpoints: matching of instruction actionpoints and
// taking the breakpoint of a match.
class InstructionActionpointsInterface {
public:
    virtual ~InstructionActionpointsInterface() = default;
    // True when a primary actionpoint triggered on the instruction `value` at `pc`; fills the hit
    // mask and the action (an ActionpointAction).
    virtual bool MatchInstruction(uint32_t pc, uint32_t value, uint32_t* hits, uint32_t* action) = 0;
    // Commits the triggered actionpoints (their match values are recorded) and halts the core.
    virtual void TakeBreakpoint(uint32_t hits, uint32_t pc, uint32_t value) = 0;
    // The triggered bits for the DEBUG register; only those with the halt action when true.
    virtual uint32_t GetActionPointStatusRegisterField(bool halt_only) const = 0;
    // The ECR parameter of a hit.
    virtual uint32_t GetExceptionParameterValueForHit(uint32_t hits) const = 0;
    virtual bool AnyTriggeredPrimaryHasHaltAction() const = 0;
    // How many actionpoints the last match triggered.
    virtual uint32_t GetTriggeredCount() const = 0;
};

} // namespace kestro::sys::cpu::exc

#endif
