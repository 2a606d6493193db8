#include "sys/cpu/exu/ProgramAccess.h"

#include "LoadStore.h"

namespace kestro::sys::cpu::exu {

// The fast engine's unit: a plug-in access joins neither the trace line nor the
// co-simulation record of the instruction in flight. It gets an instruction record of its
// own for the same reason.
template <typename T> bool LoadAsProgram(Processor& core, uint32_t address, uint32_t* value) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context, core.performance_counters());
    uint32_t result = 0;
    if (!unit.template LoadHelper<T, uint32_t>(address, &result, false))
        return false;
    *value = result;
    return true;
}

template <typename T> bool StoreAsProgram(Processor& core, uint32_t address, uint32_t value) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context, core.performance_counters());
    return unit.template StoreHelper<T>(address, static_cast<T>(value), false);
}

template <typename T> bool StoreAsProgram(Processor& core, uint32_t address, uint64_t value, bool counted) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context,
                                             counted ? core.performance_counters() : nullptr);
    return unit.template StoreHelper<T>(address, static_cast<T>(value), false);
}

template bool LoadAsProgram<uint8_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<int8_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<uint16_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<int16_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<uint32_t>(Processor&, uint32_t, uint32_t*);
template bool StoreAsProgram<uint8_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgram<uint16_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgram<uint32_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgram<uint8_t>(Processor&, uint32_t, uint64_t, bool);
template bool StoreAsProgram<uint16_t>(Processor&, uint32_t, uint64_t, bool);
template bool StoreAsProgram<uint32_t>(Processor&, uint32_t, uint64_t, bool);
template bool StoreAsProgram<uint64_t>(Processor&, uint32_t, uint64_t, bool);

} // namespace kestro::sys::cpu::exu
