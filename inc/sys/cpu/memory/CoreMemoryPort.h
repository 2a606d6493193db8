#ifndef KESTRO_SYS_CPU_MEMORY_COREMEMORYPORT_H
#define KESTRO_SYS_CPU_MEMORY_COREMEMORYPORT_H

#include <cstdint>

#include "sys/cpu/memory/MemoryCoreInterface.h"

namespace kestro::sys::cpu {

struct State;
class MemoryProxy;
class PhysicalBlockLookup;
namespace exc {
class Exception;
}
namespace mmu {
class MemoryUnitInterface;
}

// The memory paths' view of a core built from its units: translation through the core's memory
// unit, the block look-up, and no actionpoints or reservations until those units exist. A core
// without a memory unit, or with the direct-map unit, translates every address to itself and
// applies the stack and code-protection rules of the selected memory instance.
class CoreMemoryPort final : public MemoryCoreInterface {
public:
    CoreMemoryPort(State* state, exc::Exception* exception, mmu::MemoryUnitInterface* unit,
                   PhysicalBlockLookup* blocks);

    // The instances are built over this port, so the proxy comes afterwards.
    void SetProxy(MemoryProxy* proxy) { proxy_ = proxy; }

    MemoryAccessOutcome Translate(Translation* translation) override;
    uint32_t Lookup(Translation* translation) const override;
    MemoryAccessOutcome GetBlockData(MemoryAccessInitiatorKind initiator, map::MappedBlock* block) override;

private:
    // The direct-map rules: true on a violation, with its parameter word.
    bool DirectMapFault(const Translation& translation, uint32_t* param) const;
    bool IsDirectMap() const;

    State* state_;
    exc::Exception* exception_;
    mmu::MemoryUnitInterface* unit_;
    PhysicalBlockLookup* blocks_;
    MemoryProxy* proxy_ = nullptr;
};

} // namespace kestro::sys::cpu

#endif
