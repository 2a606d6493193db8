#ifndef KESTRO_SC_SCCONTEXT_H
#define KESTRO_SC_SCCONTEXT_H

#include <cstdint>

#include "sc/ScCallbacks.h"

namespace kestro::sc {

// A core's bridge to the SystemC host that embeds the simulator: the host's callbacks, which
// the core's reset and sleep handling and the SystemC bridge device reach it through. Without
// a host (the callbacks null) every call does nothing.
class SCContext {
public:
    enum Port : uint32_t {
        kPortSleep = 1,
        kPortSleepMode = 2,
    };

    void SetCallbacks(KESTRO_SC_callbacks* callbacks) { callbacks_ = callbacks; }
    KESTRO_SC_callbacks* GetCallbacks() const { return callbacks_; }

    void Reset() {
        if (callbacks_ != nullptr)
            callbacks_->reset();
    }
    void SetPort(uint32_t port, uint32_t value) {
        if (callbacks_ != nullptr)
            callbacks_->set_port(port, value);
    }

private:
    KESTRO_SC_callbacks* callbacks_ = nullptr;
};

} // namespace kestro::sc

#endif
