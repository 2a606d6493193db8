#ifndef KESTRO_SRC_SYS_CPU_UARCH_MEMORY_REGISTRATION_H
#define KESTRO_SRC_SYS_CPU_UARCH_MEMORY_REGISTRATION_H

#include "sys/cpu/uarch/memory/MemoryModelInterface.h"

// Each model's file registers its creators with the factory when the factory is first asked for.
namespace kestro::uarch::mem {

void RegisterCacheModelL1(MemoryModelInterface::Factory* factory);
void RegisterCacheModelL2(MemoryModelInterface::Factory* factory);
void RegisterCacheModelL3(MemoryModelInterface::Factory* factory);
void RegisterCCMModel(MemoryModelInterface::Factory* factory);
void RegisterMainMemoryModel(MemoryModelInterface::Factory* factory);

} // namespace kestro::uarch::mem

#endif
