#ifndef KESTRO_SYS_CPU_EXT_DSPEXTENSION_H
#define KESTRO_SYS_CPU_EXT_DSPEXTENSION_H

#include <cstdint>

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {

class Processor;
struct State;

// The first-generation XMAC DSP instructions of the Finch and Plover cores: the 32x16, 24x24
// and dual 16x16 multiplies, the packed fractional multiply, the FFT and Viterbi butterflies and
// CRC. Every register, flag and accumulator lives in the core's State, so that the interpreter
// and translated code, which both build a Context and call the same routine, agree exactly.
// Arithmetic never faults: overflow saturates and shows in V and AUX_MACMODE.
class DspExtension {
public:
    // The operands of one call, built by the caller.
    struct Context {
        // OpCode::Op of the instruction; CRC, FBFDW and VBFDW ignore it.
        int32_t opcode;
        uint32_t src1;
        uint32_t src2;
        uint32_t* dest;
        bool has_dest;
        bool set_flags;
    };
    // The opcode callers put in a Context for CRC, FBFDW and VBFDW (OpCode::exception), so that
    // interpreted and translated calls build the same record.
    static constexpr int32_t kNoOpcode = 179;

    // `processor` may be null for a unit that only computes (VBFDW then reads zeros and
    // writes nothing).
    DspExtension(Processor* processor, State* state, const arch::conf::IsaOptions& options);
    DspExtension(const DspExtension&) = delete;
    DspExtension& operator=(const DspExtension&) = delete;

    void CRC(const Context& c);
    void MULLS(const Context& c);
    void MULLU(const Context& c);
    void MUL24S(const Context& c);
    void MUL24U(const Context& c);
    void MULDS(const Context& c);
    void MULDU(const Context& c);
    void FBFDW(const Context& c);
    void VBFDW(const Context& c);
    // dmulpf and dmacpf on the registers `reg_b` and `reg_c` and the XY partner of `reg_b`;
    // the high words of the two 80-bit accumulators go through `dest_hi1` and `dest_hi2`
    // (either may be null).
    void MULPF(int32_t opcode, uint32_t* dest_hi1, uint32_t* dest_hi2, uint8_t reg_b, uint8_t reg_c,
               bool has_dest, bool set_flags);
    // MULPF on operand values: x from reg_b, y from reg_c, z from reg_b's partner. The
    // interpreter calls it when an operand is an immediate, which has no register to read.
    void MULPFValues(int32_t opcode, uint32_t* dest_hi1, uint32_t* dest_hi2, uint32_t x, uint32_t y,
                     uint32_t z, bool has_dest, bool set_flags);

    // The register the XY memory's implied-register map pairs with `reg` (r0 for none).
    static uint8_t PartnerRegister(uint8_t reg);

    uint32_t ram_index_bits() const { return ram_index_bits_; }
    uint32_t ram_index_mask() const { return ram_index_mask_; }

private:
    // One 32-bit data access of VBFDW through the core's data path; a failure has entered the
    // core's exception and reads 0. After a failure the instruction makes no further access, so
    // that it enters one exception, its first.
    uint32_t ReadWord(uint32_t address);
    void WriteWord(uint32_t address, uint32_t value);
    // The dual 16-bit rounding of an accumulator value (MULDS step 5, FBFDW step 1).
    int64_t RoundDual(int64_t a, uint32_t mode) const;
    // The flags of the 32x16 forms (both channels alike) and of the 24-bit forms (channel 2):
    // V, the saturation `s` or `saturated`, the overflow of the result and the state of the
    // accumulator.
    void SetFlags32x16(bool has_dest, uint32_t result, bool v, bool s, bool negative, bool zero);
    void SetFlags24(bool has_dest, uint32_t result, bool n, bool saturated, bool overflow, bool zero,
                    bool negative);
    // The Z, N and V flags of a flag-setting instruction with a destination.
    void SetZNV(bool z, bool n, bool v);
    uint32_t& MacMode();

    Processor* processor_;
    State* state_;
    uint32_t ram_index_bits_;
    uint32_t ram_index_mask_;
    uint64_t round_mask_;
    uint64_t round24_mask_;
    bool access_failed_ = false;
};

} // namespace kestro::sys::cpu

#endif
