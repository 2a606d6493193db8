#ifndef KESTRO_SRC_SYS_CPU_XY_XYCOMMON_H
#define KESTRO_SRC_SYS_CPU_XY_XYCOMMON_H

// What both XY memory units do alike: their trace texts, the moves of the memories' base
// addresses and the block transfers of the XY view.

#include <cstdint>

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::xy {

// The agent of the units' block reads and writes through the core's view.
inline constexpr uint32_t kXyAgent = 42;

// Whether the core traces the instruction in flight.
bool Tracing(const Processor& core);
// Trace texts of the instruction in flight: an XY load or store of `bytes` (failed or not), the
// register an XY source filled, and any other side effect. Call only while Tracing.
void TraceLoad(Processor& core, uint32_t bytes, uint32_t address, uint64_t value, bool done);
void TraceStore(Processor& core, uint32_t bytes, uint32_t address, uint64_t value, bool done);
void TraceXyWriteBack(Processor& core, uint32_t reg, uint32_t value);
// An address pointer the address generation unit advanced.
void TracePointer(Processor& core, uint32_t index, uint32_t value);

// The write of a base register: only on a core with that memory, and only when the base
// changes, the memory moves to `base` (a logged move of the XMEM, or with `ymem` the YMEM).
void MoveXyBase(Processor& core, bool ymem, uint32_t aux, uint32_t base, uint32_t written);

} // namespace kestro::sys::cpu::xy

#endif
