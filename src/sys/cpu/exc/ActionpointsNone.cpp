// The actionpoints of a core until the actionpoint unit exists: zero actionpoints, so nothing is
// ever armed or triggered and the actionpoint registers keep their plain values.
#include "sys/cpu/exc/ActionpointsInterface.h"

namespace kestro::sys::cpu::exc {

namespace {

class ActionpointsNone final : public ActionpointsInterface {
public:
    void configure(Processor*, uint32_t, bool) override {}
    bool IsLrAddressArmed() const override { return false; }
    bool IsLrDataArmed() const override { return false; }
    bool IsSrArmed() const override { return false; }
    void MatchLrAddress(uint32_t) override {}
    void MatchLrData(uint32_t) override {}
    void MatchSr(uint32_t, uint32_t) override {}
    bool AuxRegRead(uint32_t, uint32_t*) override { return false; }
    bool AuxRegWrite(uint32_t, uint32_t) override { return false; }
    // No watchpoint is ever pending: neither halt nor exception.
    uint32_t GetPendingWatchpointAction() const override { return kNoAction; }
    uint32_t GetPrimaryHits() const override { return 0; }
    uint32_t GetWatchpointPc() const override { return 0; }
    void CopyMatchingValues() override {}
    bool MatchInstruction(uint32_t, uint32_t, uint32_t*, uint32_t*) override { return false; }
    void TakeBreakpoint(uint32_t, uint32_t, uint32_t) override {}
    uint32_t GetTriggeredCount() const override { return 0; }
    uint32_t GetActionPointStatusRegisterField(bool) const override { return 0; }
    uint32_t GetExceptionParameterValueForHit(uint32_t) const override { return 0; }
    bool AnyTriggeredPrimaryHasHaltAction() const override { return false; }
};

} // namespace

ActionpointsInterface* ActionpointsInterface::Create(Processor*) {
    return new ActionpointsNone();
}

} // namespace kestro::sys::cpu::exc
