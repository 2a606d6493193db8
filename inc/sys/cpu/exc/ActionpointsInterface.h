#ifndef KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H
#define KESTRO_SYS_CPU_EXC_ACTIONPOINTSINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu::exc {

// What the auxiliary-register paths need of the actionpoints: matching of LR and SR accesses,
// and the actionpoint registers 0x220-0x237 themselves.
class ActionpointsInterface {
public:
    virtual ~ActionpointsInterface() = default;
    virtual bool IsLrAddressArmed() const = 0;
    virtual bool IsLrDataArmed() const = 0;
    virtual bool IsSrArmed() const = 0;
    virtual void MatchLrAddress(uint32_t aux) = 0;
    virtual void MatchLrData(uint32_t value) = 0;
    virtual void MatchSr(uint32_t aux, uint32_t value) = 0;
    virtual bool AuxRegRead(uint32_t aux, uint32_t* out) = 0;
    virtual bool AuxRegWrite(uint32_t aux, uint32_t value) = 0;
};

} // namespace kestro::sys::cpu::exc

#endif
