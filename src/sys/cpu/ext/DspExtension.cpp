/*
 * Carries out multiply, multiply-accumulate, CRC and add-compare-select instructions on
 * accumulators and registers kept in State. The multiply routines share a pattern: form the
 * product, update and clamp the accumulator, write the destination if there is one, then set
 * flags. MacMode supplies the bits that steer fractions, rounding and saturation in the 16-bit and
 * 24-bit forms, and it also receives status. Accumulators carry over from call to call, so the
 * order of instructions matters. VBFDW goes to memory through ReadWord and WriteWord, which share
 * a failure flag.
 */
#include "sys/cpu/ext/DspExtension.h"

#include <iterator>
#include <limits>

#include "arch/conf/IsaOptions.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

using isa::zorn::OpCode;
using s128 = __int128;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// The auxiliary registers of the unit.
enum : uint32_t {
    kAuxVbfdwConfig = 0x26,
    kAuxVbfdwMetric0 = 0x27,
    kAuxVbfdwMetric1 = 0x28,
    kAuxVbfdwDecisions = 0x29,
    kAuxVbfdwOffset = 0x2A,
    kAuxVbfdwCounter = 0x2B,
    kAuxFbfdwHistory = 0x2F,
    kAuxCrcPolynomial = 0x32,
    kAuxCrcMode = 0x33,
    kAuxVbfdwBuffer0 = 0x9D,
    kAuxVbfdwBuffer1 = 0x9E,
};

// AUX_MACMODE: mode bits, then the status bits of channel 2 (bits 4..8) and channel 1 (9..13).
enum : uint32_t {
    kModeFractional16 = 0x4,
    kModeUpperHalves = 0x8,
    // Sticky bits are only ORed in by the code here, so they gather over many instructions;
    // current bits are set or cleared by the flag-setting instructions that cover them.
    kSticky2Overflow = 0x10,
    kCurrent2Overflow = 0x20,
    kCurrent2Negative = 0x40,
    kCurrent2Zero = 0x80,
    kSticky2Saturated = 0x100,
    kSticky1Overflow = 0x200,
    kCurrent1Overflow = 0x400,
    kCurrent1Negative = 0x800,
    kCurrent1Zero = 0x1000,
    kSticky1Saturated = 0x2000,
    kModeSaturate32 = 0x4000,
    kModeConvergent16 = 0x8000,
    kModeFractional24 = 0x10000,
    kModeFormat24 = 0x20000,
    kModeConvergent24 = 0x40000,
};

int32_t S32(uint32_t x) {
    return static_cast<int32_t>(x);
}
int32_t S16(uint32_t x) {
    return static_cast<int16_t>(x & 0xFFFF);
}
uint32_t High(int64_t x) {
    return static_cast<uint32_t>(static_cast<uint64_t>(x) >> 32);
}
uint32_t Low(int64_t x) {
    return static_cast<uint32_t>(x);
}
bool Fits32(int64_t x) {
    return x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
}
int64_t Sat32(int64_t x) {
    return x < std::numeric_limits<int32_t>::min()   ? std::numeric_limits<int32_t>::min()
           : x > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : x;
}
// Sets or clears `bits` of `word`.
void Put(uint32_t& word, uint32_t bits, bool on) {
    word = on ? word | bits : word & ~bits;
}
// Sets the channel-1 bit `bit1` when `one`, the channel-2 bit `bit2` when `two`.
void SetEach(uint32_t& word, uint32_t bit1, bool one, uint32_t bit2, bool two) {
    word |= (one ? bit1 : 0) | (two ? bit2 : 0);
}
// The current zero and negative bits of both channels' accumulators.
void PutAccumulatorStatus(uint32_t& mode, bool zero1, bool zero2, bool negative1, bool negative2) {
    Put(mode, kCurrent1Zero, zero1);
    Put(mode, kCurrent2Zero, zero2);
    Put(mode, kCurrent1Negative, negative1);
    Put(mode, kCurrent2Negative, negative2);
}
bool InHalfRange(int64_t x) {
    return x >= -0x8000 && x <= 0x7FFF;
}
// Clamps to a signed halfword; `clamped` tells whether it had to.
int32_t ClampHalf(int32_t x, bool* clamped) {
    *clamped = !InHalfRange(x);
    return x < -0x8000 ? -0x8000 : x > 0x7FFF ? 0x7FFF : x;
}
uint32_t ReverseBits8(uint32_t byte) {
    uint32_t out = 0;
    for (unsigned i = 0; i < 8; ++i) {
        out |= ((byte >> i) & 1u) << (7 - i);
    }
    return out;
}

// The forms of the signed 32x16 multiplies.
struct MullForm {
    // False for machulw, whose slot only keeps the opcode offsets in step.
    bool valid;
    bool fractional;
    bool accumulate;
    // Takes the upper halfword of src2 and returns the upper accumulator word. When clear, the
    // lower halfword is used and the accumulator is clamped to 32 bits for the result.
    bool high;
};

const MullForm& MullFormOf(int32_t opcode) {
    // By opcode from mullw on; machulw among them is the unsigned unit's.
    static const MullForm kFlag[] = {
        {true, false, false, false},  // mullw
        {true, true, false, false},   // mulflw
        {true, false, true, false},   // maclw
        {true, true, true, false},    // macflw
        {false, false, false, false}, // machulw
        {true, false, true, true},    // machlw
        {true, true, true, true},     // machflw
        {true, false, false, true},   // mulhlw
        {true, true, false, true},    // mulhflw
    };
    // The table is indexed by the distance from mullw, so the opcodes must stay consecutive. This
    // catches a change in the length of the range, but not in its order.
    static_assert(std::size(kFlag) == OpCode::mulhflw - OpCode::mullw + 1);
    const int32_t index = opcode - OpCode::mullw;
    if (index < 0 || index >= static_cast<int32_t>(std::size(kFlag)) || !kFlag[index].valid) {
        KESTRO_UNREACHABLE();
    }
    return kFlag[index];
}

constexpr s128 kMax80 = (s128{1} << 79) - 1;
constexpr s128 kMin80 = -(s128{1} << 79);

// One 80-bit MULPF accumulator in its State words: bits 0..63 and the sign-extended 64..79.
s128 Load80(int64_t low, int32_t high) {
    // The low word passes through unsigned so that its top bit does not spread over the high part:
    // low -1 with high 0 loads as 2^64 - 1.
    return (s128{high} << 64) | static_cast<s128>(static_cast<unsigned __int128>(static_cast<uint64_t>(low)));
}
// The cast to int16_t sign-extends bit 79 into the high word, which Load80 needs to rebuild a
// negative value.
void Store80(s128 value, int64_t* low, int32_t* high) {
    *low = static_cast<int64_t>(static_cast<uint64_t>(value));
    *high = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned __int128>(value) >> 64));
}
uint32_t Bits80(s128 value, unsigned from) {
    return static_cast<uint32_t>(static_cast<unsigned __int128>(value) >> from);
}

} // namespace

DspExtension::DspExtension(Processor* processor, State* state, const arch::conf::IsaOptions& options)
    : processor_(processor), state_(state) {
    const uint32_t encoding = options.GetDspRamMemoryEncoding() & 0xF;
    // Index width and mask agree: encoding 2 gives 8 bits and 0xFFFFFFFF >> 24 = 0xFF. VBFDW keeps
    // its bank flag in the bit just above the index.
    ram_index_bits_ = encoding + 6;
    ram_index_mask_ = 0xFFFFFFFFu >> (26 - encoding);
    // With bit 0 of family set, RoundDual keeps the low 16 bits after adding the half; otherwise
    // it clears them.
    round_mask_ = (options.family & 1) != 0 ? ~uint64_t{0} : 0xFFFFFFFFFFFF0000ull;
    round24_mask_ = ~uint64_t{0};
}

// Returns the register itself, so a write through the reference changes the stored status at once.
uint32_t& DspExtension::MacMode() {
    return state_->auxs[aux::AUX_MACMODE];
}

void DspExtension::SetZNV(bool z, bool n, bool v) {
    state_->Z = z;
    state_->N = n;
    state_->V = v;
}

// Pairs r32 to r39 with r40 to r47 and r48 to r51 with r52 to r55, both ways: 33 gives 41, 41
// gives 33, 50 gives 54. Register 62 is its own partner; other numbers give 0, so MULPF then reads
// r0 for its second channel.
uint8_t DspExtension::PartnerRegister(uint8_t reg) {
    if (reg >= 32 && reg <= 39) {
        return static_cast<uint8_t>(reg + 8);
    }
    if (reg >= 40 && reg <= 47) {
        return static_cast<uint8_t>(reg - 8);
    }
    if (reg >= 48 && reg <= 51) {
        return static_cast<uint8_t>(reg + 4);
    }
    if (reg >= 52 && reg <= 55) {
        return static_cast<uint8_t>(reg - 4);
    }
    return reg == 62 ? 62 : 0;
}

// Feeds the upper 16 bits of src1 into the running value in src2, highest bit first. The data is
// XORed into the top at once and shifted out in 16 steps, and a 1 leaving bit 31 applies the
// polynomial. With src2 at 0 and mode bit 0 clear, data 0x00010000 reaches bit 31 after 15 steps,
// and the last step yields the polynomial itself.
void DspExtension::CRC(const Context& c) {
    uint32_t d = c.src1 & 0xFFFF0000u;
    if ((state_->auxs[kAuxCrcMode] & 1) != 0) {
        // Bits are mirrored within each byte, but the bytes keep their places: 0x01800000 becomes
        // 0x80010000.
        d = ReverseBits8(d >> 24) << 24 | ReverseBits8((d >> 16) & 0xFF) << 16;
    }
    uint32_t crc = d ^ c.src2;
    const uint32_t polynomial = state_->auxs[kAuxCrcPolynomial];
    for (unsigned i = 0; i < 16; ++i) {
        crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
    }
    if (c.has_dest) {
        *c.dest = crc;
    }
    // Only Z follows the result; N and V stay as they were.
    if (c.set_flags) {
        state_->Z = crc == 0;
    }
}

void DspExtension::MULLS(const Context& c) {
    const MullForm& form = MullFormOf(c.opcode);
    // In the high form the halfword stays in bits 16 to 31, which scales the product by 2^16. The
    // low form takes the halfword as unsigned, so 0xFFFF means 65535.
    const int64_t b = form.high ? int64_t{S32(c.src2 & 0xFFFF0000u)} : static_cast<int64_t>(c.src2 & 0xFFFF);
    int64_t p = int64_t{S32(c.src1)} * b;
    bool s = false;
    if (form.fractional) {
        // Only -2^31 times -2^31 doubles to 2^63, one more than 64 signed bits hold; other
        // products double without loss.
        if (c.src1 == 0x80000000u && b == int64_t{std::numeric_limits<int32_t>::min()}) {
            p = kMax64;
            s = true;
        } else {
            p = static_cast<int64_t>(static_cast<uint64_t>(p) << 1);
        }
    }
    int64_t& aa = state_->xmac_aa;
    if (form.accumulate) {
        // The saturation of the product enters as a carry; the overflow test uses the signs
        // of the product and of the old accumulator.
        const auto sum = static_cast<int64_t>(static_cast<uint64_t>(aa) + static_cast<uint64_t>(p) + s);
        if (p < 0 && aa < 0 && sum >= 0) {
            aa = kMin64;
            s = true;
        } else if (p >= 0 && aa >= 0 && sum < 0) {
            aa = kMax64;
            s = true;
        } else {
            aa = sum;
            // When the sum fits after all, the product's saturation is forgotten: 2^63 - 1 plus
            // the carry plus an accumulator of -1 is exactly 2^63 - 1.
            s = false;
        }
    } else {
        aa = p;
    }
    state_->R[56] = High(aa);
    state_->R[57] = Low(aa);
    // The low forms clamp: an accumulator of 0x180000000 returns 0x7FFFFFFF, while r56 and r57
    // still show it whole.
    const uint32_t result = form.high ? state_->R[56] : static_cast<uint32_t>(Sat32(aa));
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    SetFlags32x16(c.has_dest, result, s || (!form.high && aa != int64_t{S32(result)}), s, aa < 0, aa == 0);
}

// Multiplies unsigned on the same accumulator as MULLS. Only machulw accumulates, with the upper
// halfword left in place; any other opcode is handled as a plain multiply by the lower halfword.
void DspExtension::MULLU(const Context& c) {
    const bool accumulate = c.opcode == OpCode::machulw;
    auto& aa = reinterpret_cast<uint64_t&>(state_->xmac_aa);
    bool s = false;
    uint32_t result;
    if (accumulate) {
        const uint64_t p = uint64_t{c.src1} * (c.src2 & 0xFFFF0000u);
        const uint64_t sum = aa + p;
        // An unsigned sum smaller than one of its terms has wrapped past 2^64, so the accumulator
        // is pinned to all ones.
        if (sum < aa) {
            aa = ~uint64_t{0};
            s = true;
        } else {
            aa = sum;
        }
        result = static_cast<uint32_t>(aa >> 32);
    } else {
        aa = uint64_t{c.src1} * (c.src2 & 0xFFFF);
        result = (aa >> 32) != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(aa);
    }
    state_->R[56] = static_cast<uint32_t>(aa >> 32);
    state_->R[57] = static_cast<uint32_t>(aa);
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    SetFlags32x16(c.has_dest, result, s || (!accumulate && (aa >> 32) != 0), s, (aa >> 63) != 0, aa == 0);
}

// Multiplies the upper 24 bits of both sources as signed numbers and keeps the accumulator within
// 56 bits. Rounding for mulrt and macrt changes the returned value, not the accumulator the next
// instruction builds on.
void DspExtension::MUL24S(const Context& c) {
    const uint32_t m = MacMode();
    int64_t p = int64_t{S32(c.src1) >> 8} * int64_t{S32(c.src2) >> 8};
    if ((m & kModeFractional24) != 0) {
        p *= 2;
    }
    int64_t& acc = state_->xmac24_a;
    const bool rounding = c.opcode == OpCode::mulrt || c.opcode == OpCode::macrt;
    int64_t v;
    switch (c.opcode) {
    case OpCode::mult:
    case OpCode::mulrt:
        v = p;
        break;
    case OpCode::mact:
    case OpCode::macrt:
        v = static_cast<int64_t>(static_cast<uint64_t>(acc) + static_cast<uint64_t>(p));
        break;
    case OpCode::msubt:
        v = static_cast<int64_t>(static_cast<uint64_t>(acc) - static_cast<uint64_t>(p));
        break;
    default:
        KESTRO_UNREACHABLE();
    }
    // Saturation to 56 bits.
    const auto high = static_cast<int32_t>(High(v));
    const int64_t saturated = high > 0x7FFFFF    ? 0x007FFFFFFFFFFFFFll
                              : high < -0x800000 ? static_cast<int64_t>(0xFF80000000000000ull)
                                                 : v;
    const bool o = saturated != v;
    acc = saturated;
    bool q = false;
    int64_t r = acc;
    if (rounding && !o) {
        uint64_t rounded = static_cast<uint64_t>(acc) + 0x800000;
        const auto bits = static_cast<uint64_t>(acc);
        // A tie, with the low 24 bits exactly 0x800000, goes to the even neighbour by clearing bit
        // 24: 0x800000 rounds to 0 and 0x1800000 to 0x2000000.
        if ((m & kModeConvergent24) != 0 && (bits & 0xFFFFFF) == 0x800000) {
            rounded &= ~(uint64_t{1} << 24);
        } else if ((bits & 0x800000) != 0 && ((bits >> 24) & 0xFFFFFF) == 0x7FFFFF) {
            // Rounding would carry into bit 47, the sign of the 24-bit result, so the value is
            // held at the largest positive one and q reports it as overflow.
            rounded = 0x7FFFFFFFFFFFull;
            q = true;
        } else {
            rounded &= round24_mask_;
        }
        r = static_cast<int64_t>(rounded);
    }
    const bool format24 = (m & kModeFormat24) != 0;
    uint32_t result;
    if (format24) {
        auto rh = static_cast<int32_t>(High(r));
        uint32_t rl = Low(r);
        // This format keeps 48 bits, so the upper word must fit a signed halfword. Bits 24 to 47
        // then become the top of the result: 0x123456789ABC gives 0x12345600.
        if (rh > 0x7FFF) {
            rh = 0x7FFF;
            rl = 0xFFFFFFFFu;
        } else if (rh < -0x8000) {
            rh = -0x8000;
            rl = 0;
        }
        const uint64_t clamped = static_cast<uint64_t>(static_cast<uint32_t>(rh)) << 32 | rl;
        result = static_cast<uint32_t>((clamped >> 24) & 0xFFFFFF) << 8;
    } else {
        result = !Fits32(acc) ? (acc < 0 ? 0x80000000u : 0x7FFFFFFFu) : Low(r);
    }
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    const bool w = format24 ? !InHalfRange(static_cast<int32_t>(High(acc))) : !Fits32(acc);
    SetFlags24(c.has_dest, result, (result >> 31) != 0, o, q || w, acc == 0, acc < 0);
}

// The unsigned counterpart of MUL24S, without rounding. The stored accumulator is read back as 56
// unsigned bits, and a sum of 2^56 or more is clamped to 2^56 - 1.
void DspExtension::MUL24U(const Context& c) {
    const uint32_t m = MacMode();
    uint64_t sum = uint64_t{c.src2 >> 8} * (c.src1 >> 8);
    if ((m & kModeFractional24) != 0) {
        sum <<= 1;
    }
    int64_t& acc = state_->xmac24_a;
    if (c.opcode == OpCode::macut) {
        sum += static_cast<uint64_t>(acc) & 0x00FFFFFFFFFFFFFFull;
    } else if (c.opcode != OpCode::mulut) {
        KESTRO_UNREACHABLE();
    }
    const uint64_t value = (sum >> 32) >= 0x1000000 ? 0x00FFFFFFFFFFFFFFull : sum;
    // Bit 55 is the accumulator's sign: a value that reaches it is stored as negative.
    acc = static_cast<int64_t>(value << 8) >> 8;
    const auto high = static_cast<uint32_t>(value >> 32);
    const auto low = static_cast<uint32_t>(value);
    const bool format24 = (m & kModeFormat24) != 0;
    const uint32_t result = format24    ? ((high < 0x10000) ? (high << 8 | low >> 24) : 0xFFFFFFu) << 8
                            : high != 0 ? 0xFFFFFFFFu
                                        : low;
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    const bool w = format24 ? high > 0xFFFF : high != 0;
    const bool o = static_cast<uint64_t>(acc) != sum;
    SetFlags24(c.has_dest, result, false, o, w, acc == 0, false);
}

// These forms have one accumulator, so both channels get the same status. Z, N and V change only
// with a destination, and the current overflow bits are not touched.
void DspExtension::SetFlags32x16(bool has_dest, uint32_t result, bool v, bool s, bool negative, bool zero) {
    uint32_t& mode = MacMode();
    if (has_dest) {
        SetZNV(result == 0, (result >> 31) != 0, v);
    }
    // Both channels alike.
    SetEach(mode, kSticky1Overflow, v, kSticky2Overflow, v);
    Put(mode, kCurrent1Negative | kCurrent2Negative, negative);
    Put(mode, kCurrent1Zero | kCurrent2Zero, zero);
    SetEach(mode, kSticky1Saturated, s, kSticky2Saturated, s);
}

// The 24-bit forms report in channel 2 alone. Saturation also sets the current overflow bit. The
// sticky overflow bit needs a destination, the sticky saturation bit does not.
void DspExtension::SetFlags24(bool has_dest, uint32_t result, bool n, bool saturated, bool overflow,
                              bool zero, bool negative) {
    uint32_t& mode = MacMode();
    if (has_dest) {
        const bool v = saturated || overflow;
        SetZNV(result == 0, n, v);
        SetEach(mode, 0, false, kSticky2Overflow, v);
    }
    if (saturated) {
        mode |= kSticky2Saturated | kCurrent2Overflow;
    } else {
        Put(mode, kCurrent2Overflow, overflow);
    }
    Put(mode, kCurrent2Zero, zero);
    Put(mode, kCurrent2Negative, negative);
}

// Rounds at bit 16 by adding half. Under kModeConvergent16 a tie goes to the even side by clearing
// bit 16: 0x8000 gives 0 and 0x18000 gives 0x20000.
int64_t DspExtension::RoundDual(int64_t a, uint32_t mode) const {
    uint64_t r = static_cast<uint64_t>(a) + 0x8000;
    if ((mode & kModeConvergent16) != 0 && (static_cast<uint64_t>(a) & 0xFFFF) == 0x8000) {
        r &= ~(uint64_t{1} << 16);
    } else {
        r &= round_mask_;
    }
    return static_cast<int64_t>(r);
}

// Runs two signed 16x16 channels side by side, channel 1 on the upper halfwords and channel 2 on
// the lower. The limited accumulators are stored before rounding, so rounding reaches r56, r57 and
// the result but not the next accumulation.
void DspExtension::MULDS(const Context& c) {
    uint32_t& mode = MacMode();
    const uint32_t m = mode;
    int64_t p1 = int64_t{S16(c.src1 >> 16)} * S16(c.src2 >> 16);
    int64_t p2 = int64_t{S16(c.src1)} * S16(c.src2);
    bool s1 = false;
    bool s2 = false;
    const bool sat32 = (m & kModeSaturate32) != 0;
    if ((m & kModeFractional16) != 0) {
        auto fraction = [sat32](int64_t& p, bool& s) {
            // 0x40000000 comes only from -32768 times -32768; doubled it no longer fits a signed
            // 32-bit word. Without 32-bit saturation the wider accumulator has room for it.
            if (sat32 && p == 0x40000000) {
                p = 0x7FFFFFFF;
                s = true;
            } else {
                p *= 2;
            }
        };
        fraction(p1, s1);
        fraction(p2, s2);
    }
    const int64_t a1 = state_->xmac_a1;
    const int64_t a2 = state_->xmac_a2;
    int64_t n1;
    int64_t n2;
    bool rounding = false;
    switch (c.opcode) {
    case OpCode::mulrdw:
        rounding = true;
        [[fallthrough]];
    case OpCode::muldw:
        n1 = p1;
        n2 = p2;
        break;
    case OpCode::macrdw:
        rounding = true;
        [[fallthrough]];
    case OpCode::macdw:
        n1 = a1 + p1;
        n2 = a2 + p2;
        break;
    case OpCode::msubdw:
        n1 = a1 - p1;
        n2 = a2 - p2;
        break;
    case OpCode::cmacrdw:
        rounding = true;
        // The channels cross: the product of the lower halves is added to channel 1, and that of
        // the upper halves is subtracted from channel 2.
        n1 = a1 + p2;
        n2 = a2 - p1;
        break;
    default:
        KESTRO_UNREACHABLE();
    }
    // 32-bit saturation, else the 40 bits of 32 + 8 guard bits.
    auto limit = [sat32](int64_t n) {
        if (sat32) {
            return Sat32(n);
        }
        constexpr int64_t kMax40 = (int64_t{1} << 39) - 1;
        return n > kMax40 ? kMax40 : n < -kMax40 - 1 ? -kMax40 - 1 : n;
    };
    const int64_t A1 = limit(n1);
    const int64_t A2 = limit(n2);
    state_->xmac_a1 = A1;
    state_->xmac_a2 = A2;
    int64_t r1 = A1;
    int64_t r2 = A2;
    if (rounding) {
        r1 = RoundDual(A1, m);
        r2 = RoundDual(A2, m);
        // Positive overflow gives 0x7FFF0000, not 0x7FFFFFFF, because a rounded word has its low
        // half cleared.
        auto upper = [](int64_t r) {
            return r < std::numeric_limits<int32_t>::min()   ? 0x80000000u
                   : r > std::numeric_limits<int32_t>::max() ? 0x7FFF0000u
                                                             : Low(r) & 0xFFFF0000u;
        };
        state_->R[56] = upper(r1);
        state_->R[57] = upper(r2);
    } else {
        state_->R[56] = static_cast<uint32_t>(Sat32(A1));
        state_->R[57] = static_cast<uint32_t>(Sat32(A2));
    }
    const bool upper_halves = (m & kModeUpperHalves) != 0;
    auto half = [](int64_t a, int64_t r) {
        return a < -0x8000 ? 0x8000u : a > 0x7FFF ? 0x7FFFu : Low(r) & 0xFFFF;
    };
    // With r56 at 0x12345678 and r57 at 0x9ABCDEF0, kModeUpperHalves gives 0x12349ABC; otherwise
    // each half is the low halfword of its channel, clamped when the accumulator does not fit.
    const uint32_t result = upper_halves ? (state_->R[56] & 0xFFFF0000u) | (state_->R[57] >> 16)
                                         : half(A1, r1) << 16 | half(A2, r2);
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    const bool o1 = A1 != n1;
    const bool o2 = A2 != n2;
    // A limited accumulator, a rounded value beyond 32 bits, a saturated product or a clamped low
    // half counts as overflow; the sticky saturation bits count the first of these alone.
    const bool c1 = o1 || !Fits32(r1) || s1 || (!upper_halves && !InHalfRange(A1));
    const bool c2 = o2 || !Fits32(r2) || s2 || (!upper_halves && !InHalfRange(A2));
    if (c.has_dest) {
        SetZNV(result == 0, (result & 0x80008000u) != 0, c1 || c2);
        SetEach(mode, kSticky1Overflow, c1, kSticky2Overflow, c2);
    }
    SetEach(mode, kSticky1Saturated, o1, kSticky2Saturated, o2);
    Put(mode, kCurrent1Overflow, c1);
    Put(mode, kCurrent2Overflow, c2);
    PutAccumulatorStatus(mode, A1 == 0, A2 == 0, A1 < 0, A2 < 0);
}

// The unsigned counterpart of MULDS, without rounding or subtraction. When flags are set, the
// negative status bits are cleared, as no result is taken as signed.
void DspExtension::MULDU(const Context& c) {
    uint32_t& mode = MacMode();
    const uint32_t m = mode;
    uint64_t n1 = uint64_t{c.src1 >> 16} * (c.src2 >> 16);
    uint64_t n2 = uint64_t{c.src1 & 0xFFFF} * (c.src2 & 0xFFFF);
    if ((m & kModeFractional16) != 0) {
        n1 <<= 1;
        n2 <<= 1;
    }
    if (c.opcode == OpCode::macudw) {
        // The guard byte counts as unsigned here.
        n1 += static_cast<uint64_t>(state_->xmac_a1) & 0xFFFFFFFFFFull;
        n2 += static_cast<uint64_t>(state_->xmac_a2) & 0xFFFFFFFFFFull;
    } else if (c.opcode != OpCode::muludw) {
        KESTRO_UNREACHABLE();
    }
    const bool sat32 = (m & kModeSaturate32) != 0;
    auto limit = [sat32](uint64_t n) -> uint64_t {
        if (sat32) {
            return n > 0xFFFFFFFFull ? 0xFFFFFFFFull : n;
        }
        // A value above 255 here means n needs more than 40 bits, the 32 bits and 8 guard bits of
        // a channel.
        return (n >> 32) > 255 ? 0xFFFFFFFFFFull : n;
    };
    const uint64_t A1 = limit(n1);
    const uint64_t A2 = limit(n2);
    state_->xmac_a1 = static_cast<int64_t>(A1);
    state_->xmac_a2 = static_cast<int64_t>(A2);
    auto word = [](uint64_t a) { return (a >> 32) != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(a); };
    state_->R[56] = word(A1);
    state_->R[57] = word(A2);
    const uint32_t r56 = state_->R[56];
    const uint32_t r57 = state_->R[57];
    bool f1 = false;
    bool f2 = false;
    uint32_t result;
    if ((m & kModeUpperHalves) != 0) {
        result = (r56 & 0xFFFF0000u) | (r57 >> 16);
    } else {
        f1 = r56 > 0xFFFF;
        f2 = r57 > 0xFFFF;
        result = (f1 ? 0xFFFFu : r56) << 16 | (f2 ? 0xFFFFu : r57);
    }
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    const bool k1 = A1 == n1;
    const bool k2 = A2 == n2;
    const bool i = k1 && Fits32(static_cast<int64_t>(A1));
    const bool h = k2 && Fits32(static_cast<int64_t>(A2));
    const bool c1 = f1 || !i;
    const bool c2 = f2 || !h;
    if (c.has_dest) {
        SetZNV(result == 0, false, !(h && i) || f1 || f2);
        SetEach(mode, kSticky1Overflow, c1, kSticky2Overflow, c2);
    }
    SetEach(mode, kSticky1Saturated, !k1, kSticky2Saturated, !k2);
    Put(mode, kCurrent1Overflow, c1);
    Put(mode, kCurrent2Overflow, c2);
    PutAccumulatorStatus(mode, A1 == 0, A2 == 0, false, false);
}

// Computes each output half as twice the history half minus the rounded accumulator of its
// channel, then loads history and accumulators from src1 for the next call. The old state must
// therefore be read before it is replaced. If the accumulators are left alone in between, a half
// of 5 comes back as 2 * 5 - 5 = 5.
void DspExtension::FBFDW(const Context& c) {
    uint32_t& mode = MacMode();
    const int64_t a1 = state_->xmac_a1;
    const int64_t a2 = state_->xmac_a2;
    const bool fit1 = Fits32(a1);
    const bool fit2 = Fits32(a2);
    const int64_t r1 = fit1 ? RoundDual(a1, mode) : a1;
    const int64_t r2 = fit2 ? RoundDual(a2, mode) : a2;
    const uint32_t x = state_->auxs[kAuxFbfdwHistory];
    // 32-bit arithmetic on bits 16..47 of the rounded accumulators.
    const auto g = static_cast<int32_t>(2u * static_cast<uint32_t>(S16(x)) -
                                        static_cast<uint32_t>(static_cast<uint64_t>(r2) >> 16));
    const auto f = static_cast<int32_t>(2u * static_cast<uint32_t>(S16(x >> 16)) -
                                        static_cast<uint32_t>(static_cast<uint64_t>(r1) >> 16));
    bool clamped_g = false;
    bool clamped_f = false;
    const int32_t lower = ClampHalf(g, &clamped_g);
    const int32_t upper = ClampHalf(f, &clamped_f);
    const uint32_t result = static_cast<uint32_t>(upper) << 16 | (static_cast<uint32_t>(lower) & 0xFFFF);
    state_->xmac_a1 = int64_t{S16(c.src1 >> 16)} * 0x10000;
    state_->xmac_a2 = int64_t{S16(c.src1)} * 0x10000;
    state_->auxs[kAuxFbfdwHistory] = c.src1;
    if (c.has_dest) {
        *c.dest = result;
    }
    if (!c.set_flags) {
        return;
    }
    const bool c1 = clamped_f || !fit1;
    const bool c2 = clamped_g || !fit2;
    SetZNV(result == 0, (result & 0x80008000u) != 0, c1 || c2);
    SetEach(mode, kSticky1Overflow, c1, kSticky2Overflow, c2);
    // The current overflow bits are cleared even when a half was clamped, which shows in V and the
    // sticky bits. The status written next describes the newly loaded accumulators.
    mode &= ~(kCurrent1Overflow | kCurrent2Overflow);
    PutAccumulatorStatus(mode, state_->xmac_a1 == 0, state_->xmac_a2 == 0, state_->xmac_a1 < 0,
                         state_->xmac_a2 < 0);
}

// Looks the operands up by register number, with the partner of reg_b as the second channel's
// factor, and passes values on, so a destination that is also a source is read before it is
// written.
void DspExtension::MULPF(int32_t opcode, uint32_t* dest_hi1, uint32_t* dest_hi2, uint8_t reg_b, uint8_t reg_c,
                         bool has_dest, bool set_flags) {
    const uint32_t* r = state_->R;
    MULPFValues(opcode, dest_hi1, dest_hi2, r[reg_b & 63], r[reg_c & 63], r[PartnerRegister(reg_b & 63)],
                has_dest, set_flags);
}

// Multiplies x and z by the upper halfword of y into two 80-bit accumulators, after a right shift
// by the low 5 bits of y. Scaling puts the fraction in bits 48 to 79: 0x40000000 times 0x4000 is
// 2^44, times 2^33 is 2^77, and the top word is 0x20000000.
void DspExtension::MULPFValues(int32_t opcode, uint32_t* dest_hi1, uint32_t* dest_hi2, uint32_t x, uint32_t y,
                               uint32_t z, bool has_dest, bool set_flags) {
    const int32_t h = S16(y >> 16);
    const uint32_t w = y & 31;
    // The one product that does not fit 80 bits saturates, which counts only unshifted.
    auto product = [h, w](uint32_t value, bool* saturated) {
        s128 q;
        *saturated = value == 0x80000000u && h == -32768;
        // -2^31 times -2^15 times 2^33 would be 2^79, one above kMax80.
        q = *saturated ? kMax80 : s128{int64_t{S32(value)} * h} * (s128{1} << 33);
        *saturated = *saturated && w == 0;
        return q >> w;
    };
    bool s1 = false;
    bool s2 = false;
    const s128 q1 = product(x, &s1);
    const s128 q2 = product(z, &s2);
    bool o1 = false;
    bool o2 = false;
    s128 acc1 = q1;
    s128 acc2 = q2;
    if (opcode == OpCode::dmacpf) {
        auto add = [](s128 acc, s128 q, bool* clamped) {
            // Two 80-bit values cannot overflow the 128-bit sum, so clamping can wait until after
            // the addition.
            const s128 sum = acc + q;
            *clamped = sum > kMax80 || sum < kMin80;
            return sum > kMax80 ? kMax80 : sum < kMin80 ? kMin80 : sum;
        };
        acc1 = add(Load80(state_->xmac_a1, state_->xmac_a1h), q1, &o1);
        acc2 = add(Load80(state_->xmac_a2, state_->xmac_a2h), q2, &o2);
    } else if (opcode != OpCode::dmulpf) {
        KESTRO_UNREACHABLE();
    }
    // The low words are the same State fields that MULDS, MULDU and FBFDW use, so these
    // instructions overwrite one another's accumulators.
    Store80(acc1, &state_->xmac_a1, &state_->xmac_a1h);
    Store80(acc2, &state_->xmac_a2, &state_->xmac_a2h);
    // r56 and r57 get bits 16 to 47, r58 and r59 bits 48 to 79. The lowest 16 bits stay in State
    // alone, where dmacpf still builds on them.
    state_->R[56] = Bits80(acc1, 16);
    state_->R[58] = Bits80(acc1, 48);
    state_->R[57] = Bits80(acc2, 16);
    state_->R[59] = Bits80(acc2, 48);
    const uint32_t hi1 = state_->R[58];
    const uint32_t hi2 = state_->R[59];
    if (has_dest) {
        if (dest_hi1 != nullptr) {
            *dest_hi1 = hi1;
        }
        if (dest_hi2 != nullptr) {
            *dest_hi2 = hi2;
        }
    }
    if (!set_flags) {
        return;
    }
    uint32_t& mode = MacMode();
    const bool c1 = o1 || s1;
    const bool c2 = o2 || s2;
    if (has_dest) {
        // Z looks at the two top words only, while the zero status bits need the whole accumulator
        // to be 0.
        SetZNV(hi1 == 0 && hi2 == 0, ((hi1 | hi2) >> 31) != 0, c1 || c2);
        SetEach(mode, kSticky1Overflow, c1, kSticky2Overflow, c2);
    }
    SetEach(mode, kSticky1Saturated, c1, kSticky2Saturated, c2);
    PutAccumulatorStatus(mode, acc1 == 0, acc2 == 0, acc1 < 0, acc2 < 0);
}

// Gives 0 without touching memory if there is no proxy or if an earlier access of the same
// instruction has failed.
uint32_t DspExtension::ReadWord(uint32_t address) {
    uint32_t value = 0;
    MemoryProxy* proxy = processor_ != nullptr ? processor_->memory_proxy() : nullptr;
    if (proxy == nullptr || access_failed_) {
        return 0;
    }
    const bool done = proxy->Dispatch([&]<MemoryInstanceKind K>(Memory<K>& memory) {
        using Path = impl::R<K, kInstOperation, kCacheModeNormal, uint32_t, uint32_t>;
        if ((address & 3) == 0) {
            return Path::template HandleRead<true>(memory, address, &value);
        }
        // If the misaligned address raises an exception, the read is skipped and done is false.
        return !memory.template IsAddressMisalignedExceptionRaised<kInstOperation, kAlignWord>(address) &&
               Path::template HandleRead<false>(memory, address, &value);
    });
    if (!done) {
        // Keeps the remaining accesses of the same VBFDW from running and from entering a second
        // exception.
        access_failed_ = true;
        processor_->EnterOrForwardAccessException();
        return 0;
    }
    return value;
}

void DspExtension::WriteWord(uint32_t address, uint32_t value) {
    MemoryProxy* proxy = processor_ != nullptr ? processor_->memory_proxy() : nullptr;
    if (proxy == nullptr || access_failed_) {
        return;
    }
    const bool done = proxy->Dispatch([&]<MemoryInstanceKind K>(Memory<K>& memory) {
        using Path = impl::W<K, kInstOperation, kCacheModeNormal, uint32_t>;
        if ((address & 3) == 0) {
            return Path::template HandleWrite<true>(memory, address, value);
        }
        return !memory.template IsAddressMisalignedExceptionRaised<kInstOperation, kAlignWord>(address) &&
               Path::template HandleWrite<false>(memory, address, value);
    });
    if (!done) {
        access_failed_ = true;
        processor_->EnterOrForwardAccessException();
    }
}

// Performs two add-compare-select butterflies per call and steps a counter kept in an auxiliary
// register, so repeated calls walk through a pass. quarter is the number of calls in a pass and
// the words in one bank, and half is half of that: a config of 256 gives 4 and 2. A pass reads one
// bank of both buffers and writes the other.
void DspExtension::VBFDW(const Context& c) {
    access_failed_ = false;
    uint32_t* aux = state_->auxs;
    const uint32_t n = aux[kAuxVbfdwConfig] & 0xFFFF;
    const uint32_t half = n >> 7;
    const uint32_t quarter = n >> 6;
    const uint32_t counter = aux[kAuxVbfdwCounter];
    const uint32_t i = counter & ram_index_mask_;
    bool bank = ((counter >> ram_index_bits_) & 1) != 0;
    const uint32_t base = aux[kAuxVbfdwOffset];
    const uint32_t buffer0 = aux[kAuxVbfdwBuffer0];
    const uint32_t buffer1 = aux[kAuxVbfdwBuffer1];
    const uint32_t read_offset = 4 * (i + base + (bank ? quarter : 0));

    // One add-compare-select: the decision enters aux 0x29 from the top.
    auto select = [aux](uint16_t lo, uint16_t hi, uint16_t to_lo, uint16_t to_hi) {
        const auto cand_c = static_cast<uint16_t>(lo + to_lo);
        const auto cand_u = static_cast<uint16_t>(hi + to_hi);
        aux[kAuxVbfdwDecisions] >>= 1;
        // The difference is taken modulo 2^16, so metrics may wrap: 0x0005 beats 0xFFFE because
        // the difference is 7. A tie goes to cand_u with a decision bit of 1.
        if (static_cast<uint16_t>(cand_u - cand_c) < 0x8000) {
            aux[kAuxVbfdwDecisions] |= 0x80000000u;
            return cand_u;
        }
        return cand_c;
    };
    struct Pair {
        uint16_t a;
        uint16_t b;
    };
    auto butterfly = [&](uint32_t s, uint32_t address) {
        const uint32_t word = ReadWord(address);
        const uint32_t m0_word = aux[kAuxVbfdwMetric0];
        const uint32_t m1_word = aux[kAuxVbfdwMetric1];
        const auto m0 = static_cast<uint16_t>((s & 0x20) != 0 ? m0_word >> 16 : m0_word);
        const auto m1 = static_cast<uint16_t>((s & 0x10) != 0 ? m1_word >> 16 : m1_word);
        // Entry 3 - j is the negative of entry j, and k ^ 3 equals 3 - k, so the second output
        // uses the opposite metrics of the first.
        const uint16_t bm[4] = {m0, m1, static_cast<uint16_t>(-m1), static_cast<uint16_t>(-m0)};
        const auto lo = static_cast<uint16_t>(word);
        const auto hi = static_cast<uint16_t>(word >> 16);
        const uint32_t j = s & 3;
        const uint32_t k = (s >> 2) & 3;
        Pair out;
        // The order of the select calls fixes the decision bits: the four of one instruction end
        // in bits 28 to 31, the earliest in bit 28, and eight instructions fill the word.
        out.a = select(lo, hi, bm[j], bm[k]);
        out.b = select(lo, hi, bm[3 - j], bm[k ^ 3]);
        return out;
    };
    // The two butterflies read the same offset in different buffers, and the buffers change roles
    // halfway through the pass.
    const bool low_half = i < half;
    const Pair first = butterfly(c.src1, (low_half ? buffer0 : buffer1) + read_offset);
    const Pair second = butterfly(c.src1 >> 8, (low_half ? buffer1 : buffer0) + read_offset);

    const uint32_t write_offset = 4 * ((i >> 1) + base + (bank ? 0 : quarter));
    const bool even = (i & 1) == 0;
    // The writes fill a bank once per pass: with half at 2, calls 0 and 1 write words 0 and 2,
    // calls 2 and 3 words 1 and 3, and odd calls swap the buffers.
    WriteWord((even ? buffer0 : buffer1) + write_offset, uint32_t{second.a} << 16 | first.a);
    WriteWord((even ? buffer1 : buffer0) + write_offset + 4 * half, uint32_t{second.b} << 16 | first.b);

    uint32_t index = i + 1;
    // The end of a pass flips the bank, so the next pass reads what this one wrote.
    if (index >= quarter) {
        index = 0;
        bank = !bank;
    }
    aux[kAuxVbfdwCounter] = (index & ram_index_mask_) | uint32_t{bank} << ram_index_bits_;
    if (c.has_dest) {
        *c.dest = aux[kAuxVbfdwDecisions];
    }
}

} // namespace kestro::sys::cpu
