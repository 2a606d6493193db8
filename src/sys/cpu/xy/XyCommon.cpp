/*
 * Puts XY memory activity into the instruction trace and carries out moves of the XMEM and YMEM.
 * The load, store and pointer texts are handed to the core's tracer and then formatted by a second
 * call. None of them checks the tracer, so Tracing must have returned true first. A base move goes
 * from the stored auxiliary register to the memory map, and stops early when the core lacks that
 * memory or the base is unchanged.
 */
#include "XyCommon.h"

#include "arch/Components.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/Disasm.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/map/MemoryMapInterface.h"

namespace kestro::sys::cpu::xy {

namespace {

// The value is printed as an unsigned long long in each format, which is why the callers cast it.
// Sizes other than 1 and 2 print as a word.
const char* LoadText(uint32_t bytes, bool done) {
    switch (bytes) {
    case 1:
        return done ? " : lb [0x%08x] => 0x%02llx" : " : lb EXCEPTION [0x%08x] => 0x%02llx";
    case 2:
        return done ? " : lh [0x%08x] => 0x%04llx" : " : lh EXCEPTION [0x%08x] => 0x%04llx";
    default:
        return done ? " : lw [0x%08x] => 0x%08llx" : " : lw EXCEPTION [0x%08x] => 0x%08llx";
    }
}

// Unlike loads, stores have a 24-bit form, and sizes outside 1 to 4 print 16 digits.
const char* StoreText(uint32_t bytes, bool done) {
    switch (bytes) {
    case 1:
        return done ? " : sb [0x%08x] <= 0x%02llx" : " : sb EXCEPTION [0x%08x] <= 0x%02llx";
    case 2:
        return done ? " : sh [0x%08x] <= 0x%04llx" : " : sh EXCEPTION [0x%08x] <= 0x%04llx";
    case 3:
        return done ? " : s24 [0x%08x] <= 0x%06llx" : " : s24 EXCEPTION [0x%08x] <= 0x%06llx";
    case 4:
        return done ? " : sw [0x%08x] <= 0x%08llx" : " : sw EXCEPTION [0x%08x] <= 0x%08llx";
    default:
        return done ? " : sw [0x%08x] <= 0x%016llx" : " : sw EXCEPTION [0x%08x] <= 0x%016llx";
    }
}

// Keeps the low bytes, so Bits(2, 0x12345678) gives 0x5678. Eight bytes or more skip the mask,
// because shifting a 64-bit value by 64 is undefined.
uint64_t Bits(uint32_t bytes, uint64_t value) {
    return bytes >= 8 ? value : value & ((uint64_t{1} << (8 * bytes)) - 1);
}

} // namespace

bool Tracing(const Processor& core) {
    return core.trace_flag() && core.tracer() != nullptr;
}

// Several XY accesses may share one trace line, so each is a side-effect text of its own
// rather than the line's single memory item.
void TraceLoad(Processor& core, uint32_t bytes, uint32_t address, uint64_t value, bool done) {
    // A failed load has no value to show, so zero is printed in its place.
    core.tracer()->AddCustomSideEffectString(LoadText(bytes, done), address,
                                             static_cast<unsigned long long>(Bits(bytes, done ? value : 0)));
    core.tracer()->TraceFormatCustomSideEffect();
}

void TraceStore(Processor& core, uint32_t bytes, uint32_t address, uint64_t value, bool done) {
    core.tracer()->AddCustomSideEffectString(StoreText(bytes, done), address,
                                             static_cast<unsigned long long>(Bits(bytes, value)));
    core.tracer()->TraceFormatCustomSideEffect();
}

void TraceXyWriteBack(Processor& core, uint32_t reg, uint32_t value) {
    core.TraceXYWriteBack(reg & 63, value);
}

void TracePointer(Processor& core, uint32_t index, uint32_t value) {
    core.tracer()->AddCustomSideEffectString(" : AP%u <= 0x%08x", index, value);
    core.tracer()->TraceFormatCustomSideEffect();
}

void MoveXyBase(Processor& core, bool ymem, uint32_t aux, uint32_t base, uint32_t written) {
    const arch::CoreArch* arch = core.core_arch();
    const arch::SpadArch::Kind kind = ymem ? arch::SpadArch::kYmem : arch::SpadArch::kXmem;
    if (arch == nullptr || arch->ccms.count(kind) == 0) {
        return;
    }
    // A reference into the auxiliary registers, so the assignment below updates the register
    // itself.
    uint32_t& slot = core.state().auxs[aux];
    if (slot == base) {
        return;
    }
    // The log shows the value as written, which a caller may pass separately from the base that
    // takes effect.
    if (core.logger() != nullptr) {
        KLOG_TO(core.logger(), log::kLevelDebug0,
                ymem ? "MOVING YMEM to start address '0x%08x'" : "MOVING XMEM to start address '0x%08x'",
                written);
    }
    // The register takes the new base even when there is no memory map to tell.
    slot = base;
    if (core.units().memory_map != nullptr) {
        core.units().memory_map->DoAction(
            ymem ? map::MemoryMapInterface::kActionMoveYmem : map::MemoryMapInterface::kActionMoveXmem, base);
    }
}

} // namespace kestro::sys::cpu::xy
