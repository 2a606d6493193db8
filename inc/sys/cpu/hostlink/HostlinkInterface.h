#ifndef KESTRO_SYS_CPU_HOSTLINK_HOSTLINKINTERFACE_H
#define KESTRO_SYS_CPU_HOSTLINK_HOSTLINKINTERFACE_H

#include <cstdint>

#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::hostlink {

// A channel through which the target program asks the host for services. Each core owns one of
// each kind.
class HostlinkInterface {
public:
    enum Kind : uint32_t {
        kGnu = 0,
        kCorvid = 1,
    };
    using Factory = util::ParametricFactory<HostlinkInterface, Kind, Processor>;
    static Factory* GetFactory();

    virtual ~HostlinkInterface() = default;
    virtual void Configure(Processor* core) = 0;
};

} // namespace kestro::sys::cpu::hostlink

#endif
