/*
 * Performs loads and stores on a core's memory from outside the instruction in flight. The first
 * three templates build a throwaway record and a fast-mode unit, pass the access to the unit's
 * helper and return its success flag. StoreInContext takes another path: it turns the context's
 * lanes into a byte mask and gives value and mask to the memory proxy. The explicit instantiations
 * at the end fix the element types that other translation units can link against.
 */
#include "sys/cpu/exu/ProgramAccess.h"

#include "LoadStore.h"

namespace kestro::sys::cpu::exu {

// The fast engine's unit: a plug-in access joins neither the trace line nor the
// co-simulation record of the instruction in flight. It gets an instruction record of its
// own for the same reason.
template <typename T> bool LoadAsProgram(Processor& core, uint32_t address, uint32_t* value) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context, core.performance_counters());
    // The load lands in a local first, so *value keeps its old content when the access fails.
    uint32_t result = 0;
    if (!unit.template LoadHelper<T, uint32_t>(address, &result, false))
        return false;
    *value = result;
    return true;
}

template <typename T> bool StoreAsProgram(Processor& core, uint32_t address, uint32_t value) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context, core.performance_counters());
    // The cast keeps the low bits: 0x1234 stored as uint8_t writes 0x34.
    return unit.template StoreHelper<T>(address, static_cast<T>(value), false);
}

template <typename T> bool StoreAsProgramRecorded(Processor& core, uint32_t address, uint64_t value) {
    InstructionContext context;
    LoadStoreUnit<kFastInterpreterMode> unit(&core, &context, core.performance_counters());
    // This call is the one step that differs from StoreAsProgram, and it must come before the
    // store it applies to.
    unit.LeaveFaultsRecorded();
    return unit.template StoreHelper<T>(address, static_cast<T>(value), false);
}

template <typename T>
bool StoreInContext(Processor& core, uint32_t address, T value, const MemoryContext& context) {
    if (core.sim_options().memory_model) {
        const uint8_t log2_size = sizeof(T) == 8 ? 3 : sizeof(T) == 4 ? 2 : sizeof(T) == 2 ? 1 : 0;
        // Recorded before the store is tried, so a store that then fails, even for lack of a
        // proxy, has still been recorded.
        core.RecordMemoryTransaction(address, kestro::uarch::mem::kPropertyWrite, log2_size, false, true);
    }
    // Each enabled lane keeps its byte of the value; the others leave memory as it is.
    T mask = 0;
    // Lane bits 0b0101 with a 32-bit T give the mask 0x00FF00FF; lane bits at or above sizeof(T)
    // are ignored.
    for (unsigned lane = 0; lane < sizeof(T); ++lane) {
        if ((context.lanes & (1u << lane)) != 0) {
            mask |= static_cast<T>(T{0xFF} << (8 * lane));
        }
    }
    MemoryProxy* proxy = core.memory_proxy();
    // Without a memory proxy the store fails as a data bus error, with the target address in efa
    // and the current pc in eret.
    if (proxy == nullptr) {
        exc::Exception& e = core.exception();
        e.Vector(exc::ExceptionVectorEnum::MemoryError)
            ->Cause(exc::ExceptionCauseEnum::BusErrorFromDataMemory)
            ->Param(exc::ExceptionParamEnum::Zero);
        e.efa = address;
        e.eret = core.state().pc;
        return false;
    }
    return proxy->Dispatch([&]<MemoryInstanceKind K>(Memory<K>& memory) {
        // The memory gets the address of this local, so it is valid only until the call returns.
        const typename Memory<K>::template Container<T> masked{value, mask};
        return memory.template HandleUnalignedWritePTCMiss<kInstOperation, T>(
                   address, kCacheModeUncached, &masked, context) != kMemoryAccessFailed;
    });
}

template bool LoadAsProgram<uint8_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<int8_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<uint16_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<int16_t>(Processor&, uint32_t, uint32_t*);
template bool LoadAsProgram<uint32_t>(Processor&, uint32_t, uint32_t*);
template bool StoreAsProgram<uint8_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgram<uint16_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgram<uint32_t>(Processor&, uint32_t, uint32_t);
template bool StoreAsProgramRecorded<uint8_t>(Processor&, uint32_t, uint64_t);
template bool StoreAsProgramRecorded<uint16_t>(Processor&, uint32_t, uint64_t);
template bool StoreAsProgramRecorded<uint32_t>(Processor&, uint32_t, uint64_t);
template bool StoreAsProgramRecorded<uint64_t>(Processor&, uint32_t, uint64_t);
template bool StoreInContext<uint8_t>(Processor&, uint32_t, uint8_t, const MemoryContext&);
template bool StoreInContext<uint16_t>(Processor&, uint32_t, uint16_t, const MemoryContext&);
template bool StoreInContext<uint32_t>(Processor&, uint32_t, uint32_t, const MemoryContext&);
template bool StoreInContext<uint64_t>(Processor&, uint32_t, uint64_t, const MemoryContext&);

} // namespace kestro::sys::cpu::exu
