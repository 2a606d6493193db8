#ifndef KESTRO_API_ZORN_SCCALLBACKS_H
#define KESTRO_API_ZORN_SCCALLBACKS_H

#include <cstdint>

// The callbacks a SystemC host hands to the extended interface. The host implements them; the
// slot positions are the contract. Slots this program does not call are placeholders.
class KESTRO_SC_callbacks {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual void reserved_slot_2() {}
    virtual void reserved_slot_3() {}
    virtual void reserved_slot_4() {}
    virtual void reserved_slot_5() {}
    virtual void reserved_slot_6() {}
    virtual void reserved_slot_7() {}
    virtual void reserved_slot_8() {}
    // Slot 9: the simulator has finished its initialisation.
    virtual void initialized() = 0;
    // Slot 10: non-zero when the host wants the simulator to stop at its next suspension point.
    virtual int query_at_suspension_point() = 0;
    virtual void reserved_slot_11() {}
    virtual void reserved_slot_12() {}
    // Slot 13: the core has been reset; slot 14: a core output port changes.
    virtual void reset() {}
    virtual void set_port(uint32_t, uint32_t) {}

protected:
    ~KESTRO_SC_callbacks() = default;
};

#endif
