#ifndef KESTRO_SYS_CPU_EXC_JOTTER_H
#define KESTRO_SYS_CPU_EXC_JOTTER_H

#include <cstdint>
#include <memory>

#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/regs/AuxRegisterInterface.h"

namespace kestro::sys::cpu {

class Processor;

// The branch-history stack: while enabled, every taken branch and every exception or interrupt
// entry pushes {source, destination, flags} onto a ring; the program walks it by writing the
// entry and field to read into JOTTER_CONTROL and reading JOTTER_DATA.
class Jotter : public aux::AuxRegisterInterface {
public:
    static constexpr uint32_t kBuild = aux::JOTTER_BUILD;
    static constexpr uint32_t kControl = aux::JOTTER_CONTROL;
    static constexpr uint32_t kData = aux::JOTTER_DATA;
    // Entry flags.
    static constexpr uint32_t kValid = 1u << 31;
    static constexpr uint32_t kRepeated = 1u << 10;
    static constexpr uint32_t kException = 1u << 9;
    static constexpr uint32_t kUserMode = 1u << 8;

    Jotter() = default;
    Jotter(const Jotter&) = delete;
    Jotter& operator=(const Jotter&) = delete;

    // Depth 0 keeps the previous configuration; a depth that is not a power of two from 8 to
    // 4096 is logged and changes nothing.
    void configure(Processor* processor, uint32_t depth);
    bool is_configured() const { return depth_ != 0; }
    bool enabled() const { return enabled_; }

    // False for a register that is not the Jotter's.
    bool AuxRegRead(uint32_t number, uint32_t* value);
    bool AuxRegWrite(uint32_t number, uint32_t value);
    bool AuxRead(aux::Register* reg) override { return AuxRegRead(reg->number, &reg->value); }
    bool AuxWrite(const aux::Register& reg) override { return AuxRegWrite(reg.number, reg.value); }

    // Callers push only while enabled() holds.
    void push_branch(uint32_t source, uint32_t destination) { Push(source, destination, false); }
    void push_exception(uint32_t source, uint32_t destination) { Push(source, destination, true); }

private:
    void Push(uint32_t source, uint32_t destination, bool exception);

    bool enabled_ = false;
    Processor* processor_ = nullptr;
    std::unique_ptr<uint32_t[]> sources_;
    std::unique_ptr<uint32_t[]> destinations_;
    std::unique_ptr<uint32_t[]> entry_flags_;
    uint32_t depth_ = 0;
    uint32_t head_ = 0;
    uint32_t index_mask_ = 0;
    uint32_t control_write_mask_ = 0;
    uint32_t build_value_ = 0;
    uint32_t control_ = 0;
    uint32_t last_read_ = 0;
};

// Records an exception or interrupt entry on the core's Jotter when it is enabled.
void RecordJotterException(Processor* processor, uint32_t source, uint32_t destination);

} // namespace kestro::sys::cpu

#endif
