#ifndef KESTRO_SYS_CPU_SYSTEMINTERFACE_H
#define KESTRO_SYS_CPU_SYSTEMINTERFACE_H

#include <cstdint>

namespace kestro::sys::scu {
class CoherencyUnitInterface;
}

namespace kestro::uarch::mem {
class SharedMemoryModelsInterface;
}

namespace kestro::translate {
class TranslationDispatchInterface;
}

namespace kestro::sys::cpu {

// What a core needs of the system that built it. The system implements it; a core built
// without a system keeps these services to itself (its own running flag and reservation, no
// barriers, events handled at once).
class SystemInterface {
public:
    // A report from a core thread to the main thread.
    struct Event {
        enum Kind : uint32_t {
            kRunEnded = 0,
            kTransitionDone = 1,
        };
        // Values of a kTransitionDone event.
        static constexpr uint32_t kStopped = 0;
        static constexpr uint32_t kPaused = 1;
        // Value of a kRunEnded event that asks the whole system to stop.
        static constexpr uint32_t kStopSystem = 2;

        uint32_t kind;
        uint32_t value;
        uint32_t core;
        uint8_t handled;
    };

    virtual ~SystemInterface() = default;
    // The running flag that every run loop reads between instructions; written by other
    // threads, so it is only ever accessed atomically.
    virtual uint32_t* GetRunningFlag() = 0;
    // The core's entry in the table of LLOCK reservations (bit 0 set while valid).
    virtual uint64_t* GetReservation(uint32_t core) = 0;
    // Masking an entry with it drops the reservation.
    virtual uint64_t GetReservationInvalidationMask() const = 0;
    virtual void WaitAtStartBarrier() = 0;
    virtual void WaitAtEndBarrier() = 0;
    // Queues the event and returns once the main thread has handled it.
    virtual void AddEvent(Event* event) = 0;
    // The system's shared coherency unit, which the cores' caches bind to when they are built;
    // null when the system has none.
    virtual scu::CoherencyUnitInterface* GetCoherencyUnit() { return nullptr; }
    // The memory timing models shared by the cores; null while memory timing is off.
    virtual const kestro::uarch::mem::SharedMemoryModelsInterface* GetSharedMemoryModels() const {
        return nullptr;
    }
    // Where the cores' run loops hand their hot pages in fast mode; null for nowhere.
    virtual translate::TranslationDispatchInterface* GetTranslationDispatcher() { return nullptr; }
};

// The instruction-parcel write of break replacement. The system provides it with its memory;
// without one the write is dropped.
class InstructionMemoryInterface {
public:
    virtual ~InstructionMemoryInterface() = default;
    // Writes one instruction parcel and drops what depended on it.
    virtual void InstBreakPointWrite16U(uint32_t address, uint16_t value) = 0;
};

} // namespace kestro::sys::cpu

#endif
