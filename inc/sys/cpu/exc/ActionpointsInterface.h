#ifndef KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H
#define KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H

#include <cstdint>

#include "sys/cpu/exc/InstructionActionpointsInterface.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::exc {

// The core's actionpoints: matching of instructions (the fetch unit's part), of LR and SR
// accesses, the actionpoint registers 0x220-0x237, and the record of a watchpoint hit that the
// core acts on between instructions.
class ActionpointsInterface : public InstructionActionpointsInterface {
public:
    // Actions of a triggered watchpoint.
    enum Action : uint32_t {
        kActionHalt = 0,
        kActionException = 1,
        kNoAction = 0xFFFFFFFF,
    };

    // The core's actionpoints, built for its options (configure sets the count).
    static ActionpointsInterface* Create(Processor* core);

    virtual ~ActionpointsInterface() = default;
    virtual void configure(Processor* core, uint32_t count, bool full_features) = 0;
    virtual bool IsLrAddressArmed() const = 0;
    virtual bool IsLrDataArmed() const = 0;
    virtual bool IsSrArmed() const = 0;
    virtual void MatchLrAddress(uint32_t aux) = 0;
    virtual void MatchLrData(uint32_t value) = 0;
    virtual void MatchSr(uint32_t aux, uint32_t value) = 0;
    virtual bool AuxRegRead(uint32_t aux, uint32_t* out) = 0;
    virtual bool AuxRegWrite(uint32_t aux, uint32_t value) = 0;

    // The watchpoint hit recorded by the last match.
    virtual uint32_t GetPendingWatchpointAction() const = 0;
    virtual uint32_t GetPrimaryHits() const = 0;
    virtual uint32_t GetWatchpointPc() const = 0;
    virtual void CopyMatchingValues() = 0;
};

} // namespace kestro::sys::cpu::exc

#endif
