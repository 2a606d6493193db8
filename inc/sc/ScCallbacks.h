#ifndef KESTRO_SC_SCCALLBACKS_H
#define KESTRO_SC_SCCALLBACKS_H

#include <cstdint>

// The callbacks a SystemC host hands to the extended interface. The host implements them; the
// slot positions are the contract. Slots this program does not call are placeholders.
//
// The memory callbacks serve the SystemC bridge device: each takes the physical address as its
// low and high 32 bits, the bytes in target memory order and their count, and answers non-zero
// when the host served the access.
class KESTRO_SC_callbacks {
public:
    virtual void FUNC0_dummy() {}
    virtual int version() = 0;
    virtual void reserved_slot_2() {}
    // Slots 3 and 4: data read and write.
    virtual int read(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    virtual int write(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    // Slots 5 and 6: a debugger's read and write, which always count as served.
    virtual int debug_read(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    virtual int debug_write(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    // Slots 7 and 8: the read half of an atomic exchange, and the write half of one.
    virtual int exchange_read(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    virtual int exchange_write(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    // Slot 9: the simulator has finished its initialisation.
    virtual void initialized() = 0;
    // Slot 10: non-zero when the host wants the simulator to stop at its next suspension point.
    virtual int query_at_suspension_point() = 0;
    // Slots 11 and 12: instruction fetch, and a debugger's fetch.
    virtual int fetch(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    virtual int debug_fetch(uint32_t, uint32_t, uint8_t*, uint32_t) { return 0; }
    // Slot 13: the core has been reset; slot 14: a core output port changes (port 1 the sleep
    // signal, port 2 the sleep mode).
    virtual void reset() {}
    virtual void set_port(uint32_t, uint32_t) {}

protected:
    ~KESTRO_SC_callbacks() = default;
};

#endif
