// A hostlink channel that serves no request.
#include "../BuiltinUnits.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"

namespace kestro::sys::cpu::hostlink {

namespace {

// Holds no state, so one object behaves like another and the processor passed to it is not kept.
class InactiveHostlink final : public HostlinkInterface {
public:
    void Configure(Processor*) override {}
    uint32_t DoAction(uint32_t) override { return 0; }
    bool ProcessRequest() override { return false; }
};

HostlinkInterface* Create(Processor*) {
    return new InactiveHostlink();
}

} // namespace

void RegisterInactiveHostlink() {
    // One creator serves both kinds: either way the channel answers an action with 0 and reports
    // no request processed.
    HostlinkInterface::GetFactory()->Register(HostlinkInterface::kGnu, Create);
    HostlinkInterface::GetFactory()->Register(HostlinkInterface::kCorvid, Create);
}

} // namespace kestro::sys::cpu::hostlink
