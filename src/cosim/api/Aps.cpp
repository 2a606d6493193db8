// The co-simulation API's actionpoint calls: external parameters, and the delivery of a
// watchpoint that the core left to the co-simulator.
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exc/ActionpointsInterface.h"

namespace kestro::cosim::CosimRuntimeApi {

// Accepts index 0 or 1. A higher index, or a core without an actionpoints unit, is logged and
// changes nothing.
void Aps::cpuSetExternalActionpointParameter(cpuContext__* cpu, uint32_t index, uint32_t value,
                                             kActionPointTransactionType type) {
    sys::cpu::Processor* core = Handles::Core(cpu, "cpuSetExternalActionpointParameter");
    if (core == nullptr) {
        return;
    }
    if (core->units().actionpoints == nullptr || index > 1) {
        KLOG_ERROR("[COSIM] 'cpuSetExternalActionpointParameter': core %u has no external parameter %u.",
                   core->core_number(), index);
        return;
    }
    core->units().actionpoints->SetExtParam(static_cast<int>(index), value, type);
    // Must follow SetExtParam, so that whatever the new value has made pending is handled before
    // the call returns.
    core->HandlePendingActions();
}

// Does nothing, and logs nothing, on a core whose options leave ignore_ap_watchpoints off.
void Aps::cpuTriggerWatchpoint(cpuContext__* cpu, WatchpointInfo* info) {
    sys::cpu::Processor* core = Handles::Core(cpu, "cpuTriggerWatchpoint");
    if (core == nullptr || !core->sim_options().ignore_ap_watchpoints) {
        return;
    }
    Delta* delta = Handles::Record(cpu, "cpuTriggerWatchpoint");
    if (delta == nullptr || !Handles::Buffer(info, "cpuTriggerWatchpoint")) {
        return;
    }
    // The record's delayed watchpoint is active only around the trigger. The info has to be in
    // place before the core triggers, and deactivating afterwards keeps it from applying to later
    // steps.
    delta->ActivateDelayedWatchpoint().SetWatchpointInfo(info);
    core->TriggerWatchpoint();
    delta->DeactivateDelayedWatchpoint();
}

} // namespace kestro::cosim::CosimRuntimeApi
