#ifndef KESTRO_SYS_CPU_XY_XYMEMORYINTERFACE_H
#define KESTRO_SYS_CPU_XY_XYMEMORYINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}
namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::xy {

// The core's XY memory.
class XyMemoryInterface {
public:
    enum Kind : uint32_t {
        kNone = 0,
        kXy = 1,
    };
    using Factory = util::ParametricFactory<XyMemoryInterface, Kind, Processor>;
    static Factory* GetFactory();
    // The factory key for the core's options.
    static Kind DetermineImplementation(const arch::conf::IsaOptions& options);

    virtual ~XyMemoryInterface() = default;
    virtual void Configure(Processor* core) = 0;
    virtual void Reset() = 0;
    // The register the unit maps `reg` to for `kind`; 0 when none.
    virtual uint32_t MapRegisterTo(uint32_t kind, uint32_t reg) const = 0;
};

} // namespace kestro::sys::cpu::xy

#endif
