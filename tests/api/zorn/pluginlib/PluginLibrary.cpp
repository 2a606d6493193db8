// A plug-in as a user would write one: loaded as a memory-device library, it reaches the
// simulator through its exported C functions only.
#include "PluginProbe.h"
#include "api/zorn/PluginApi.h"

namespace {

// Set when the simulator calls simLoadMemoryDevice; the probe passes it to the raw word accesses,
// so the library must be loaded before the probe runs.
simContext__* loaded_by = nullptr;
int loads = 0;

void CountBegin(IocContext__*, IocContextItem__*, HandleBeginInstructionExecutionObj__* obj, uint32_t,
                uint32_t) {
    // The object pointer is no real handler object: the probe registers the address of
    // begin_count, so the cast back to int* reaches that counter.
    ++*reinterpret_cast<int*>(obj);
}
int begin_count = 0;

} // namespace

extern "C" __attribute__((visibility("default"))) void simLoadMemoryDevice(simContext__* system) {
    loaded_by = system;
    ++loads;
}

extern "C" __attribute__((visibility("default"))) void
kestroTestPluginProbe(cpuContext__* core, uint32_t system_id, uint32_t module_id, uint32_t core_id,
                      uint32_t address, PluginProbeReport* report) {
    report->loads = loads;
    report->core_write = simCpuWriteWord(core, address, 0x12345678);
    // Reads raw what the core just stored at the same address; the opposite direction uses address
    // + 4, so neither check can pass on the other's word.
    report->raw_read = simReadWord(loaded_by, address, &report->raw_value);
    report->raw_write = simWriteWord(loaded_by, address + 4, 0xCAFEF00D);
    report->core_read = simCpuReadWord(core, address + 4, &report->core_value);

    IocContext__* system = iocGetContext(iocGetGlobalContext(), system_id);
    IocContext__* module = iocGetContext(system, module_id);
    IocContext__* processor = iocGetContext(module, core_id);
    report->level = iocContextGetLevel(processor);
    report->id = iocContextGetId(processor);
    report->parent_matches = processor != nullptr && iocContextGetParent(processor) == module;
    IocContextItem__* manager = iocContextGetItem(processor, kIocContextItemIPTManagerID);
    report->manager_found = manager != nullptr;
    // With && the removal is tried only after a successful insertion, and the field becomes 1 only
    // if both calls succeed.
    report->manager_subscribed =
        iptInsertBeginInstructionExecutionIpt(
            manager, reinterpret_cast<HandleBeginInstructionExecutionObj__*>(&begin_count), CountBegin) &&
        iptRemoveBeginInstructionExecutionIpt(manager);
    report->counter32 = profCounter32GetValue(iocContextGetItem(processor, "test.counter32"));
    report->counter64 = profCounter64GetValue(iocContextGetItem(processor, "test.counter64"));
}
