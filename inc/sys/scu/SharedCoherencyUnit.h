#ifndef KESTRO_SYS_SCU_SHAREDCOHERENCYUNIT_H
#define KESTRO_SYS_SCU_SHAREDCOHERENCYUNIT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "sys/cpu/cache/CoherencyTransaction.h"
#include "util/Thread.h"

namespace kestro::log {
class Logger;
}
namespace kestro::sys::cpu {
class Processor;
class SystemInterface;
} // namespace kestro::sys::cpu

namespace kestro::sys::scu {

// One entry of the response stack: a response code and, for a response with dirty data, an owned
// copy of the line.
struct CoherencyResponsePacket {
    CoherencyResponse response = 0;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> data;
};

// The system's shared coherency unit: a registry of the cores, the snoops it applies to a core's
// data cache, and a stack of response packets that a co-simulator pushes and pops. With a unit
// in the system every functional cache keeps MOESI states. The core registry and the response
// stack each have a mutex, held by every access to them, since co-simulators may call from
// threads of their own.
class SharedCoherencyUnit final : public CoherencyUnitInterface {
public:
    // `core_slots` is the number of cores of the system's configuration; every slot starts empty.
    SharedCoherencyUnit(uint32_t core_slots, cpu::SystemInterface* system);
    ~SharedCoherencyUnit() override;
    SharedCoherencyUnit(const SharedCoherencyUnit&) = delete;
    SharedCoherencyUnit& operator=(const SharedCoherencyUnit&) = delete;

    // False, with a warning, for a number out of range or a slot already taken.
    bool RegisterCore(uint32_t core, cpu::Processor* processor);
    cpu::Processor* core(uint32_t index);
    uint32_t core_slots() const { return core_slots_; }

    void HandleCoherencyTransaction(CoherencyTransaction* transaction) override;
    void HandleCoherencyTransactionResponse(CoherencyTransaction* transaction);
    void LogCoherencyTransaction(CoherencyTransaction* transaction);

    void PushToCoherencyResponseStack(CoherencyResponse response, uint32_t size, const uint8_t* data);
    // Drops the top packet; an empty stack stays empty.
    void PopFromCoherencyResponseStack();
    // False on an empty stack. Otherwise copies the top packet's data (at most `size` bytes)
    // to `dst` when it has any, then pops the packet.
    bool PopLineFromCoherencyResponseStack(uint8_t* dst, uint32_t size);
    bool IsEmptyCoherencyResponseStack() const;

private:
    uint32_t core_slots_;
    cpu::SystemInterface* system_;
    cpu::Processor** cores_;
    concurrent::Mutex cores_mutex_;
    std::vector<CoherencyResponsePacket> stack_;
    mutable concurrent::Mutex stack_mutex_;
    log::Logger* logger_;
};

} // namespace kestro::sys::scu

#endif
