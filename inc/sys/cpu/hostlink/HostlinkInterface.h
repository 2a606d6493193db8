#ifndef KESTRO_SYS_CPU_HOSTLINK_HOSTLINKINTERFACE_H
#define KESTRO_SYS_CPU_HOSTLINK_HOSTLINKINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::hostlink {

// A channel through which the target program asks the host for services: emulated system
// calls (kGnu) or request packets left in target memory (kCorvid). Each core owns one of each
// kind; both are served on the thread that runs the core.
class HostlinkInterface {
public:
    enum Kind : uint32_t {
        kGnu = 0,
        kCorvid = 1,
    };
    using HostlinkKind = Kind;
    using Factory = util::ParametricFactory<HostlinkInterface, Kind, Processor>;
    static Factory* GetFactory();

    virtual ~HostlinkInterface() = default;
    // Binds the hostlink to its core; called again whenever the core's hostlink options change.
    virtual void Configure(Processor* core) = 0;
    // No action is defined for either kind: 0.
    virtual uint32_t DoAction(uint32_t action) = 0;
    // Serves one request of the target program. Callers ignore the result.
    virtual bool ProcessRequest() = 0;
};

} // namespace kestro::sys::cpu::hostlink

#endif
