#ifndef KESTRO_API_ZORN_PLUGINAPI_H
#define KESTRO_API_ZORN_PLUGINAPI_H

// The C functions that plug-in libraries (extensions, memory devices, co-simulation handlers)
// call back into the simulator with. The executable exports them; a library resolves them when
// it is loaded. Every function checks its handles: a null or wrong handle is logged as an
// ERROR and answered with 0 (or null).

#include <cstdint>

#include "ipt/IPTManager.h"
#include "mem/MemoryDeviceLibrary.h"

#define KESTRO_PLUGIN_API __attribute__((visibility("default")))

extern "C" {

// Core view: exactly the data access of a load or store instruction of the core (translation,
// alignment and stack checks, the functional cache model, timing records, byte order). 1 done;
// 0 after a fault, whose exception the core has then entered, and the out value is unwritten.
KESTRO_PLUGIN_API int simCpuReadByte(cpuContext__* core, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simCpuReadByteSigned(cpuContext__* core, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simCpuReadHalf(cpuContext__* core, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simCpuReadHalfSigned(cpuContext__* core, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simCpuReadWord(cpuContext__* core, uint32_t address, uint32_t* value);
// The low 8, 16 or 32 bits of the value are stored.
KESTRO_PLUGIN_API int simCpuWriteByte(cpuContext__* core, uint32_t address, uint32_t value);
KESTRO_PLUGIN_API int simCpuWriteHalf(cpuContext__* core, uint32_t address, uint32_t value);
KESTRO_PLUGIN_API int simCpuWriteWord(cpuContext__* core, uint32_t address, uint32_t value);

// Core view, blocks, through the core's block path. The agent forms are debug accesses that
// raise no exception; agent 1729 addresses physical memory. 1 when the whole block moved; what
// moved before a failure stays moved.
KESTRO_PLUGIN_API int simCpuReadBlock(cpuContext__* core, uint32_t address, uint32_t length, uint8_t* bytes);
KESTRO_PLUGIN_API int simCpuWriteBlock(cpuContext__* core, uint32_t address, uint32_t length,
                                       const uint8_t* bytes);
KESTRO_PLUGIN_API int simCpuReadBlockExternalAgent(cpuContext__* core, uint32_t address, uint32_t length,
                                                   uint8_t* bytes, int agent);
KESTRO_PLUGIN_API int simCpuWriteBlockExternalAgent(cpuContext__* core, uint32_t address, uint32_t length,
                                                    const uint8_t* bytes, int agent);

// Raw physical accesses of the system's shared memory: no translation, exception, timing or
// byte swap (host byte order). The address is rounded down to the access width. 0 only for a
// page of a device that offers no host memory.
KESTRO_PLUGIN_API int simReadByte(simContext__* system, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simReadHalf(simContext__* system, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simReadWord(simContext__* system, uint32_t address, uint32_t* value);
KESTRO_PLUGIN_API int simWriteByte(simContext__* system, uint32_t address, uint32_t value);
KESTRO_PLUGIN_API int simWriteHalf(simContext__* system, uint32_t address, uint32_t value);
KESTRO_PLUGIN_API int simWriteWord(simContext__* system, uint32_t address, uint32_t value);
// Blocks through shared memory's block transfers, devices included.
KESTRO_PLUGIN_API int simReadBlock(simContext__* system, uint32_t address, uint32_t length, uint8_t* bytes);
KESTRO_PLUGIN_API int simWriteBlock(simContext__* system, uint32_t address, uint32_t length,
                                    const uint8_t* bytes);
KESTRO_PLUGIN_API int simSimReadBlockExternalAgent(simContext__* system, uint32_t address, uint32_t length,
                                                   uint8_t* bytes, int agent);
KESTRO_PLUGIN_API int simSimWriteBlockExternalAgent(simContext__* system, uint32_t address, uint32_t length,
                                                    const uint8_t* bytes, int agent);

// The registry: Global > System > Module > Processor contexts and their named items.
KESTRO_PLUGIN_API IocContext__* iocGetGlobalContext();
KESTRO_PLUGIN_API IocContext__* iocGetContext(IocContext__* context, uint32_t id);
KESTRO_PLUGIN_API uint32_t iocContextGetId(IocContext__* context);
// 0 Global, 1 System, 2 Module, 3 Processor.
KESTRO_PLUGIN_API uint32_t iocContextGetLevel(IocContext__* context);
KESTRO_PLUGIN_API const char* iocContextGetName(IocContext__* context);
KESTRO_PLUGIN_API IocContext__* iocContextGetParent(IocContext__* context);
KESTRO_PLUGIN_API IocContextItem__* iocContextGetItem(IocContext__* context, const char* id);

// The item id of every core's instrumentation-point manager ("ipt.manager").
KESTRO_PLUGIN_API extern const char* kIocContextItemIPTManagerID;

// Subscriptions with a core's instrumentation-point manager (the item found under
// kIocContextItemIPTManagerID). 1 done, 0 not done: a refused handle or callback, a duplicate,
// or nothing to remove.
KESTRO_PLUGIN_API int iptInsertAboutToExecuteInstructionIpt(IocContextItem__* manager,
                                                            HandleAboutToExecuteInstructionObj__* obj,
                                                            kestro::ipt::HandleAboutToExecuteInstructionFn fn,
                                                            uint32_t address);
KESTRO_PLUGIN_API int iptRemoveAboutToExecuteInstructionIpt(IocContextItem__* manager, uint32_t address);
KESTRO_PLUGIN_API int iptRemoveAboutToExecuteInstructionIptSubscriber(
    IocContextItem__* manager, HandleAboutToExecuteInstructionObj__* obj,
    kestro::ipt::HandleAboutToExecuteInstructionFn fn, uint32_t address);
KESTRO_PLUGIN_API int
iptInsertBeginInstructionExecutionIpt(IocContextItem__* manager, HandleBeginInstructionExecutionObj__* obj,
                                      kestro::ipt::HandleBeginInstructionExecutionFn fn);
KESTRO_PLUGIN_API int iptRemoveBeginInstructionExecutionIpt(IocContextItem__* manager);
KESTRO_PLUGIN_API int
iptRemoveBeginInstructionExecutionIptSubscriber(IocContextItem__* manager,
                                                HandleBeginInstructionExecutionObj__* obj,
                                                kestro::ipt::HandleBeginInstructionExecutionFn fn);
KESTRO_PLUGIN_API int iptInsertEndInstructionExecutionIpt(IocContextItem__* manager,
                                                          HandleEndInstructionExecutionObj__* obj,
                                                          kestro::ipt::HandleEndInstructionExecutionFn fn);
KESTRO_PLUGIN_API int iptRemoveEndInstructionExecutionIpt(IocContextItem__* manager);
KESTRO_PLUGIN_API int
iptRemoveEndInstructionExecutionIptSubscriber(IocContextItem__* manager,
                                              HandleEndInstructionExecutionObj__* obj,
                                              kestro::ipt::HandleEndInstructionExecutionFn fn);
KESTRO_PLUGIN_API int iptInsertBeginBasicBlockInstructionIpt(IocContextItem__* manager,
                                                             HandleBeginBasicBlockObj__* obj,
                                                             kestro::ipt::HandleBeginBasicBlockFn fn);
KESTRO_PLUGIN_API int iptRemoveBeginBasicBlockInstructionIpt(IocContextItem__* manager);
KESTRO_PLUGIN_API int
iptRemoveBeginBasicBlockInstructionIptSubscriber(IocContextItem__* manager, HandleBeginBasicBlockObj__* obj,
                                                 kestro::ipt::HandleBeginBasicBlockFn fn);
KESTRO_PLUGIN_API int iptInsertEventIpt(IocContextItem__* manager, HandleEventObj__* obj,
                                        kestro::ipt::HandleEventFn fn, kestro::ipt::EventIPTKind kind);
KESTRO_PLUGIN_API int iptRemoveEventIpt(IocContextItem__* manager, kestro::ipt::EventIPTKind kind);
KESTRO_PLUGIN_API int iptRemoveEventIptSubscriber(IocContextItem__* manager, HandleEventObj__* obj,
                                                  kestro::ipt::HandleEventFn fn,
                                                  kestro::ipt::EventIPTKind kind);

// The value of a 32-bit (item type 0) or 64-bit (item type 1) counter item.
KESTRO_PLUGIN_API uint32_t profCounter32GetValue(IocContextItem__* counter);
KESTRO_PLUGIN_API uint64_t profCounter64GetValue(IocContextItem__* counter);
}

#undef KESTRO_PLUGIN_API

#endif
