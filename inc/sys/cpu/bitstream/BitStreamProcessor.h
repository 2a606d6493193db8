#ifndef KESTRO_SYS_CPU_BITSTREAM_BITSTREAMPROCESSOR_H
#define KESTRO_SYS_CPU_BITSTREAM_BITSTREAMPROCESSOR_H

#include <cstdint>

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::bitstream {

// The bit-stream instructions: BSPEEK and BSPOP read a field of up to 32 bits from a circular
// bit buffer in closely coupled memory, BSPUSH appends one. Four auxiliary registers (values in
// the core's State) describe the buffer: control (size code, bit order), base, bit position and
// the push word that gathers bits not yet filling a word.
class BitStreamProcessor {
public:
    enum Operation : uint32_t {
        kPeek = 0,
        kPop = 1,
        kPush = 2,
    };
    struct Context {
        uint32_t operation;
        uint32_t first;
        uint32_t second;
        uint32_t* destination;
    };

    explicit BitStreamProcessor(Processor* core) : core_(core) {}

    void Exec(const Context& context);
    uint32_t BSPEEK(uint32_t n);
    uint32_t BSPOP(uint32_t n);
    // Appends the low n bits of value; the new bit position.
    uint32_t BSPUSH(uint32_t value, uint32_t n);

    // False, with a logged error, for a write of the build register 0xCB or a number outside
    // the unit's registers.
    bool AuxRegRead(uint32_t aux, uint32_t* value);
    bool AuxRegWrite(uint32_t aux, uint32_t value);

    // A buffer word is usable only in a data closely coupled or XY memory.
    bool IsTargetCcm(uint32_t address) const;

private:
    struct Window {
        uint32_t w0;
        uint32_t w1;
        uint32_t bits;
    };
    Window Locate();
    bool Peek(uint32_t n, uint32_t* result);
    bool LoadWord(uint32_t address, uint32_t* value);
    void StoreWord(uint32_t address, uint32_t value);
    uint32_t& Reg(uint32_t aux);
    // The trace line of the instruction names the registers a pop or push moved.
    void TraceRegisters(bool push_word);

    Processor* core_;
};

} // namespace kestro::sys::cpu::bitstream

#endif
