/*
 * Executes saturating, packed, multiply and accumulator operations on a processor's state. Init
 * comes first: it binds the core and state, then walks kRows and installs one routine for each op
 * in a row's range. A routine serving several ops picks its variant from c.op, computes in a wider
 * type where a result could overflow, and delivers through the context's destination. Where an
 * operation has them, it also updates the condition flags and the sticky bit in the control
 * register. Accumulator work goes through a CoreView from View(), with tracing after the store.
 */
#include "sys/cpu/ext/ZornV2DspExtension.h"

#include <algorithm>

#include "ZornV2DspFraction.h"
#include "arch/conf/IsaOptions.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::sys::cpu {

namespace {

using zv2dsp::Int128;
using zv2dsp::Int256;
using Op = ExtDspOp;

constexpr uint32_t kAccLowGuard = aux::AUX_581;
constexpr uint32_t kAccHighGuard = aux::AUX_583;
constexpr uint32_t kDspCtrl = aux::AUX_59F;
constexpr uint32_t kDspCtrlFractionShift = 0x8;
constexpr uint32_t kDspCtrlSticky = 0x10000;
// The butterflies' third operand, one complex number.
constexpr uint32_t kButterflyY = aux::AUX_59D;

// The enumerator's position is its operation number; the ranges in kRows and the groups below both
// rely on that order.
constexpr size_t Index(Op op) {
    return static_cast<size_t>(op);
}

// The operations claimed whenever the option is on, and those claimed by the first version only.
constexpr bool InGroupA(size_t n) {
    return n <= 7 || n == 9 || n == 10 || (n >= 23 && n <= 40) || (n >= 57 && n <= 97) ||
           (n >= 107 && n <= 114) || n == 121 || n == 134 || (n >= 137 && n <= 139);
}
constexpr bool InGroupB(size_t n) {
    return (n >= 13 && n <= 18) || (n >= 98 && n <= 106) || (n >= 115 && n <= 120) ||
           (n >= 122 && n <= 133) || n == 135 || n == 136;
}

int32_t S32(uint32_t v) {
    return static_cast<int32_t>(v);
}
// Lane 0 is bits 0-15 and lane 1 bits 16-31, each sign-extended: for 0x8000FFFF, lane 1 is -32768
// and lane 0 is -1.
int32_t Lane(uint32_t v, int lane) {
    return static_cast<int16_t>(v >> (16 * lane));
}
// lo is masked so that its sign bits do not run into the upper half: Pack(1, -1) is 0x0001FFFF.
// Both arguments are cut to 16 bits without clamping.
uint32_t Pack(int32_t hi, int32_t lo) {
    return static_cast<uint32_t>(hi) << 16 | (static_cast<uint32_t>(lo) & 0xFFFF);
}
// Clamps to the signed 16-bit range; true when it clamped.
bool Sat16(int64_t v, int32_t& out) {
    out = static_cast<int32_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
    return out != v;
}
bool Sat32(int64_t v, int32_t& out) {
    out = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    return out != v;
}
// The shift-amount field of the accumulator operations: eight bits, two's complement, -64..63.
int ShiftField(uint32_t bits) {
    // 0x80 reads as -128 and is held at -64; 0x7F reads as 127 and is held at 63.
    return std::clamp<int>(static_cast<int8_t>(bits & 0xFF), -64, 63);
}
// Splitting on the sign keeps the count non-negative in both branches before the cast to unsigned.
template <typename T> T Shift(const T& v, int amount) {
    return amount >= 0 ? v << static_cast<unsigned>(amount) : v >> static_cast<unsigned>(-amount);
}
bool GuardEnabled(const State& state) {
    return (state.auxs[kDspCtrl] & zv2dsp::kDspCtrlGuardEnable) != 0;
}
// The top bit of a view: 71 or 63 for the wide one, 39 or 31 for a half.
uint16_t TopBit(const State& state, bool wide) {
    const uint16_t width = wide ? 64 : 32;
    return static_cast<uint16_t>((GuardEnabled(state) ? width + 8 : width) - 1);
}

// Rounds the 16-bit lane v at bit n (0..16) and shifts it right by n.
int32_t RoundShift16(int32_t v, unsigned n, const zv2dsp::CoreView& core) {
    // Round leaves the value at its old scale, so the shift that follows brings the lane down.
    // Widening to Int128 leaves room for the carry and for n = 16.
    return static_cast<int32_t>((zv2dsp::Round(Int128(v), static_cast<uint16_t>(n), core) >> n).Low32());
}

} // namespace

// Each row routes an inclusive range of enumerators, so it covers whatever sits between first and
// last in ExtDspOp. Routines with a table of their own, such as Multiply and VMPY2HF, do nothing
// for an op which that table lacks, so a new op there needs an entry in both places.
const ZornV2DspExtension::Row ZornV2DspExtension::kRows[] = {
    {Op::sat16, Op::sat16, &ZornV2DspExtension::SATH},
    {Op::rnd16, Op::rnd16, &ZornV2DspExtension::RNDH},
    {Op::abssw, Op::abss, &ZornV2DspExtension::ABSS},
    {Op::negsw, Op::negs, &ZornV2DspExtension::NEGS},
    {Op::adds, Op::adds, &ZornV2DspExtension::ADDS},
    {Op::subs, Op::subs, &ZornV2DspExtension::SUBS},
    {Op::asls, Op::asls, &ZornV2DspExtension::ASLS},
    {Op::asrs, Op::asrs, &ZornV2DspExtension::ASRS},
    {Op::asrsr, Op::asrsr, &ZornV2DspExtension::ASRSR},
    {Op::vadd2h, Op::vsubadd2h, &ZornV2DspExtension::Lanes},
    {Op::valgn2h, Op::vsext2bhm, &ZornV2DspExtension::Lanes},
    {Op::vadds2h, Op::vsubadds2h, &ZornV2DspExtension::VADDSUBS},
    {Op::vasls2h, Op::vasrsr2h, &ZornV2DspExtension::VASLS2H},
    {Op::vabs2h, Op::vabss2h, &ZornV2DspExtension::VABS2H},
    {Op::vneg2h, Op::vnegs2h, &ZornV2DspExtension::VNEG2H},
    {Op::vnorm2h, Op::vnorm2h, &ZornV2DspExtension::Lanes},
    {Op::mpyw, Op::mpyhu, &ZornV2DspExtension::Multiply},
    {Op::mac, Op::dmachu, &ZornV2DspExtension::Multiply},
    {Op::macd, Op::mpydu, &ZornV2DspExtension::Multiply},
    {Op::vmpy2h, Op::vmac2hu, &ZornV2DspExtension::VMPY2H},
    {Op::dmpyhbl, Op::macwhul, &ZornV2DspExtension::Multiply},
    {Op::vmpy2hwf, Op::vmsub2hnfr, &ZornV2DspExtension::VMPY2HF},
    {Op::dmpyhwf, Op::dmachfr, &ZornV2DspExtension::DMPYHF},
    {Op::mpyf, Op::msubdf, &ZornV2DspExtension::MPYF},
    {Op::mpywhfm, Op::mpywhflr, &ZornV2DspExtension::MPYWHF},
    {Op::cmpyhfmr, Op::cmpyhfmr, &ZornV2DspExtension::VMPY2HF},
    {Op::cmpyhnfr, Op::cmacchfr, &ZornV2DspExtension::CMPY},
    {Op::cbflyhf0r, Op::cbflyhf1r, &ZornV2DspExtension::CBFLYHF},
    {Op::setacc, Op::setacc, &ZornV2DspExtension::SETACC},
    {Op::getacc, Op::getacc, &ZornV2DspExtension::GETACC},
    {Op::normacc, Op::normacc, &ZornV2DspExtension::NORMACC},
    {Op::aslacc, Op::aslsacc, &ZornV2DspExtension::ASLACC},
    {Op::sqrtacc, Op::sqrtacc, &ZornV2DspExtension::SQRTACC},
    {Op::divacc, Op::divacc, &ZornV2DspExtension::DIVACC},
    {Op::flagacc, Op::flagacc, &ZornV2DspExtension::FLAGACC},
};

bool ZornV2DspExtension::HasRoutine(size_t op) {
    return std::any_of(std::begin(kRows), std::end(kRows),
                       [op](const Row& row) { return op >= Index(row.first) && op <= Index(row.last); });
}

void ZornV2DspExtension::Init(Processor* core, State* state) {
    Bind(core, state);
    // A null core is accepted and counts as option 0. Routines are installed whatever the option
    // is; IsDispatcheable is where the option decides.
    dsp_option_ = core != nullptr ? core->isa_options().dsp_option : 0;
    for (const Row& row : kRows) {
        for (size_t op = Index(row.first); op <= Index(row.last); ++op) {
            Install(static_cast<Op>(op), row.routine);
        }
    }
}

bool ZornV2DspExtension::IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const {
    const size_t n = Index(op);
    // The option comes from the isa argument, not from dsp_option_. HasRoutine is the last gate,
    // so an op in a claimed range without a routine is still refused.
    const bool claimed = (isa.dsp_option != 0 && InGroupA(n)) || (isa.dsp_option == 1 && InGroupB(n));
    return claimed && HasRoutine(n);
}

zv2dsp::CoreView ZornV2DspExtension::View() const {
    // The view is built anew on each call, so it carries the current trace flag. Without a core
    // the registers count as little-endian.
    if (core_ == nullptr) {
        return {state_, false, dsp_option_};
    }
    return {state_, core_->big_endian(), dsp_option_, core_->trace_flag() ? core_->tracer() : nullptr};
}
// Makes the same choice as the zv2dsp helpers. The two must agree, or routines that mix direct
// register access with those helpers would touch the wrong half.
uint32_t ZornV2DspExtension::LowRegister() const {
    return core_ != nullptr && core_->big_endian() ? 59 : 58;
}
uint32_t ZornV2DspExtension::HighRegister() const {
    return core_ != nullptr && core_->big_endian() ? 58 : 59;
}

void ZornV2DspExtension::SetSticky() {
    // OR-ing lets the bit collect over many operations; no routine in this file clears it.
    state_->auxs[kDspCtrl] |= kDspCtrlSticky;
}

// negative is passed apart from result because ABSS and NEGS derive N from the source operand. C
// is not touched here; ADDS and SUBS clear it themselves.
void ZornV2DspExtension::SetZNV(const DspContext& c, uint32_t result, bool negative, bool overflow) {
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->Z = result == 0;
        state_->N = negative;
        state_->V = overflow;
    }
}

void ZornV2DspExtension::Write(const DspContext& c, uint32_t result) {
    // Without kWrite or a destination just this copy is skipped; flags, sticky bit and accumulator
    // still change.
    if ((c.flags & DspContext::kWrite) != 0 && c.dst != nullptr) {
        *c.dst = result;
    }
}

// Scalar saturating operations.

void ZornV2DspExtension::SATH(const DspContext& c) {
    int32_t result = 0;
    // The clamped value is stored sign-extended: 0x00012345 gives 0x00007FFF and 0xFFFF0000 gives
    // 0xFFFF8000.
    const bool clamped = Sat16(S32(c.src_c), result);
    if (clamped) {
        SetSticky();
    }
    SetZNV(c, static_cast<uint32_t>(result), result < 0, clamped);
    Write(c, static_cast<uint32_t>(result));
}

void ZornV2DspExtension::RNDH(const DspContext& c) {
    // Rounding up can leave the 32-bit range: under half-up, 0x7FFF8000 becomes 0x80000000. Int128
    // holds that as a positive number, Sat brings it back to 0x7FFFFFFF, and the shift leaves
    // 0x7FFF.
    Int128 rounded = zv2dsp::Round(Int128(S32(c.src_c)), 16, View());
    const bool clamped = zv2dsp::Sat(rounded, 31, rounded);
    if (clamped) {
        SetSticky();
    }
    const uint32_t result = static_cast<uint32_t>(S32(rounded.Low32()) >> 16);
    SetZNV(c, result, S32(result) < 0, clamped);
    Write(c, result);
}

void ZornV2DspExtension::ABSS(const DspContext& c) {
    const bool word = c.op == static_cast<uint32_t>(Op::abssw);
    // The half-word form works on the value moved to the upper half, so one INT32_MIN test covers
    // 0x8000 and 0x80000000 alike, and shifting back turns 0x7FFFFFFF into 0x7FFF. The test comes
    // before the negation because -x overflows for INT32_MIN.
    const int32_t x = S32(word ? c.src_c << 16 : c.src_c);
    const bool clamped = x == INT32_MIN;
    const uint32_t magnitude = clamped ? 0x7FFFFFFFu : static_cast<uint32_t>(x < 0 ? -x : x);
    const uint32_t result = word ? magnitude >> 16 : magnitude;
    if (clamped) {
        SetSticky();
    }
    // Z and N describe the source, not the absolute value: -5 gives 5 with N set.
    SetZNV(c, static_cast<uint32_t>(x), x < 0, clamped);
    Write(c, result);
}

void ZornV2DspExtension::NEGS(const DspContext& c) {
    const bool word = c.op == static_cast<uint32_t>(Op::negsw);
    const int32_t x = S32(word ? c.src_c << 16 : c.src_c);
    const bool clamped = x == INT32_MIN;
    const uint32_t negated = clamped ? 0x7FFFFFFFu : static_cast<uint32_t>(-x);
    // The shift is unsigned, so a half-word result has a zero upper half: 1 negates to 0x0000FFFF.
    // Bit 31 therefore cannot supply N, and the test x > 0 below does.
    const uint32_t result = word ? negated >> 16 : negated;
    if (clamped) {
        SetSticky();
    }
    SetZNV(c, static_cast<uint32_t>(x), x > 0, clamped);
    Write(c, result);
}

void ZornV2DspExtension::ADDS(const DspContext& c) {
    int32_t result = 0;
    // Added in 64 bits, where two 32-bit values cannot overflow: 0x7FFFFFFF + 1 reaches Sat32 as
    // 2^31 and comes back as 0x7FFFFFFF with V and the sticky bit due.
    const bool clamped = Sat32(int64_t{S32(c.src_b)} + S32(c.src_c), result);
    if (clamped) {
        SetSticky();
    }
    SetZNV(c, static_cast<uint32_t>(result), result < 0, clamped);
    // C is cleared, not computed, and like Z, N and V it changes just when kSetFlags is given.
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->C = 0;
    }
    Write(c, static_cast<uint32_t>(result));
}

void ZornV2DspExtension::SUBS(const DspContext& c) {
    int32_t result = 0;
    // In 64 bits INT32_MIN - 1 is an ordinary value, which Sat32 brings back to INT32_MIN.
    const bool clamped = Sat32(int64_t{S32(c.src_b)} - S32(c.src_c), result);
    if (clamped) {
        SetSticky();
    }
    SetZNV(c, static_cast<uint32_t>(result), result < 0, clamped);
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->C = 0;
    }
    Write(c, static_cast<uint32_t>(result));
}

namespace {

// b shifted by a signed amount on a wide value: positive amounts left (by at most 32, saturating),
// negative ones right arithmetically (by at most 31). `round` rounds before a right shift.
struct ShiftResult {
    uint32_t value;
    bool clamped;
};
ShiftResult ShiftLeftSaturating(uint32_t b, int64_t amount) {
    // 32 places suffice: they push any nonzero b outside the signed 32-bit range, while zero stays
    // zero at any distance. Sat then gives the limit on b's side: 1 shifted by 31 becomes
    // 0x7FFFFFFF, while -1 shifted by 31 still fits as 0x80000000.
    Int128 shifted = Int128(S32(b)) << static_cast<unsigned>(std::min<int64_t>(amount, 32));
    const bool clamped = zv2dsp::Sat(shifted, 31, shifted);
    return {shifted.Low32(), clamped};
}
ShiftResult ShiftRight(uint32_t b, int64_t amount) {
    // A shift of 31 already leaves just the sign, 0 or -1, and a count of 32 or more on an int is
    // undefined.
    return {static_cast<uint32_t>(S32(b) >> std::min<int64_t>(amount, 31)), false};
}

} // namespace

void ZornV2DspExtension::ASLS(const DspContext& c) {
    // Held in 64 bits so that negation works even for INT32_MIN. The whole word counts, with no
    // masking to five bits: 40 is a shift by 40, not by 8.
    const int64_t amount = S32(c.src_c);
    const ShiftResult r = amount >= 0 ? ShiftLeftSaturating(c.src_b, amount) : ShiftRight(c.src_b, -amount);
    if (r.clamped) {
        SetSticky();
    }
    SetZNV(c, r.value, S32(r.value) < 0, r.clamped);
    Write(c, r.value);
}

void ZornV2DspExtension::ASRS(const DspContext& c) {
    // The mirror image of ASLS: a positive amount goes right, while a negative one goes left and
    // can saturate.
    const int64_t amount = S32(c.src_c);
    const ShiftResult r = amount >= 0 ? ShiftRight(c.src_b, amount) : ShiftLeftSaturating(c.src_b, -amount);
    if (r.clamped) {
        SetSticky();
    }
    SetZNV(c, r.value, S32(r.value) < 0, r.clamped);
    Write(c, r.value);
}

void ZornV2DspExtension::ASRSR(const DspContext& c) {
    const int64_t amount = S32(c.src_c);
    ShiftResult r{};
    if (amount >= 0) {
        // The cap is 32 here but 31 in ShiftRight, because rounding by 32 still depends on bit 31:
        // under half-up, 0x80000000 by 32 gives 0 where the plain shift gives -1. With b = 3 and
        // amount 1, half-up rounds to 4 and ends at 2, where ASRS gives 1.
        const unsigned n = static_cast<unsigned>(std::min<int64_t>(amount, 32));
        const Int128 rounded = zv2dsp::Round(Int128(S32(c.src_b)), static_cast<uint16_t>(n), View());
        r = {(rounded >> n).Low32(), false};
    } else {
        r = ShiftLeftSaturating(c.src_b, -amount);
    }
    if (r.clamped) {
        SetSticky();
    }
    SetZNV(c, r.value, S32(r.value) < 0, r.clamped);
    Write(c, r.value);
}

// Packed operations without saturation: the destination is always written, no flags.

void ZornV2DspExtension::Lanes(const DspContext& c) {
    const uint32_t b = c.src_b;
    const uint32_t x = c.src_c;
    const auto byte = [](uint32_t v, int n) { return (v >> (8 * n)) & 0xFF; };
    const auto sbyte = [](uint32_t v, int n) {
        return static_cast<int32_t>(static_cast<int8_t>(v >> (8 * n)));
    };
    // The redundant sign bits of a 16-bit lane: 15 for 0 and -1.
    const auto norm = [](int32_t lane) {
        // Inverting a negative lane turns its leading ones into zeros, so one loop serves both
        // signs, and each significant bit takes one from 15. 1 gives 14; 0x4000 and 0x8000 both
        // give 0.
        const uint32_t bits = static_cast<uint32_t>(lane < 0 ? ~lane : lane) & 0xFFFF;
        int count = 15;
        for (uint32_t v = bits; v != 0; v >>= 1) {
            --count;
        }
        return count;
    };
    uint32_t result = 0;
    switch (static_cast<Op>(c.op)) {
    case Op::vadd2h:
        result = Pack(Lane(b, 1) + Lane(x, 1), Lane(b, 0) + Lane(x, 0));
        break;
    case Op::vsub2h:
        result = Pack(Lane(b, 1) - Lane(x, 1), Lane(b, 0) - Lane(x, 0));
        break;
    case Op::vaddsub2h:
        result = Pack(Lane(b, 1) - Lane(x, 1), Lane(b, 0) + Lane(x, 0));
        break;
    case Op::vsubadd2h:
        result = Pack(Lane(b, 1) + Lane(x, 1), Lane(b, 0) - Lane(x, 0));
        break;
    case Op::valgn2h:
        // Takes the middle 32 bits of b followed by c: 0x11112222 and 0x33334444 give 0x22223333.
        result = Pack(Lane(b, 0), Lane(x, 1));
        break;
    case Op::vasl2h:
        // Each lane has its own amount, taken modulo 16. Bits pushed out at the top are dropped by
        // Pack.
        result = Pack(Lane(b, 1) << (Lane(x, 1) & 15), Lane(b, 0) << (Lane(x, 0) & 15));
        break;
    case Op::vasr2h:
        result = Pack(Lane(b, 1) >> (Lane(x, 1) & 15), Lane(b, 0) >> (Lane(x, 0) & 15));
        break;
    case Op::vlsr2h:
        // The lanes are cut out unsigned, because Lane would bring sign bits in from the left.
        result = Pack(static_cast<int32_t>((b >> 16) >> (Lane(x, 1) & 15)),
                      static_cast<int32_t>((b & 0xFFFF) >> (Lane(x, 0) & 15)));
        break;
    case Op::vadd4b:
    case Op::vsub4b:
        for (int n = 0; n < 4; ++n) {
            const uint32_t lane =
                c.op == static_cast<uint32_t>(Op::vadd4b) ? byte(b, n) + byte(x, n) : byte(b, n) - byte(x, n);
            // The mask drops a carry or borrow, so each byte wraps on its own: 0xFF + 1 is 0x00
            // and 0 - 1 is 0xFF.
            result |= (lane & 0xFF) << (8 * n);
        }
        break;
    case Op::vmax2h:
        result = Pack(std::max(Lane(b, 1), Lane(x, 1)), std::max(Lane(b, 0), Lane(x, 0)));
        break;
    case Op::vmin2h:
        result = Pack(std::min(Lane(b, 1), Lane(x, 1)), std::min(Lane(b, 0), Lane(x, 0)));
        break;
    case Op::vrep2hl:
        result = Pack(Lane(x, 0), Lane(x, 0));
        break;
    case Op::vrep2hm:
        result = Pack(Lane(x, 1), Lane(x, 1));
        break;
    case Op::vext2bhl:
        result = Pack(static_cast<int32_t>(byte(x, 1)), static_cast<int32_t>(byte(x, 0)));
        break;
    case Op::vext2bhm:
        result = Pack(static_cast<int32_t>(byte(x, 3)), static_cast<int32_t>(byte(x, 2)));
        break;
    case Op::vsext2bhl:
        result = Pack(sbyte(x, 1), sbyte(x, 0));
        break;
    case Op::vsext2bhm:
        result = Pack(sbyte(x, 3), sbyte(x, 2));
        break;
    case Op::vnorm2h:
        result = Pack(norm(Lane(x, 1)), norm(Lane(x, 0)));
        break;
    default:
        // An op with no case leaves the destination as it was.
        return;
    }
    if (c.dst != nullptr) {
        *c.dst = result;
    }
}

// Packed operations with saturation: each lane clamps to 16 bits and sets the sticky bit.

void ZornV2DspExtension::VADDSUBS(const DspContext& c) {
    const uint32_t b = c.src_b;
    const uint32_t x = c.src_c;
    const Op op = static_cast<Op>(c.op);
    // The mixed ops differ by lane: vsubadds2h adds the high lanes and subtracts the low ones,
    // vaddsubs2h does the reverse. The remaining op subtracts in both.
    const int hi_sign = op == Op::vadds2h || op == Op::vsubadds2h ? 1 : -1;
    const int lo_sign = op == Op::vadds2h || op == Op::vaddsubs2h ? 1 : -1;
    int32_t hi = 0;
    int32_t lo = 0;
    const bool clamped_hi = Sat16(int64_t{Lane(b, 1)} + hi_sign * Lane(x, 1), hi);
    const bool clamped_lo = Sat16(int64_t{Lane(b, 0)} + lo_sign * Lane(x, 0), lo);
    if (clamped_hi || clamped_lo) {
        SetSticky();
    }
    Write(c, Pack(hi, lo));
}

void ZornV2DspExtension::VASLS2H(const DspContext& c) {
    const Op op = static_cast<Op>(c.op);
    // The amount as a left shift: VASLS2H reads it so, the right-shift forms negate it.
    const int low_limit = op == Op::vasls2h ? -15 : -16;
    const int high_limit = op == Op::vasrs2h ? 15 : 16;
    bool clamped = false;
    int32_t lanes[2] = {};
    for (int n = 0; n < 2; ++n) {
        // After this clamp a left shift is at most 16, enough to saturate any nonzero lane. A
        // plain right shift stops at 15, where just the sign remains, while the rounding form goes
        // to 16 because bit 15 still decides its result.
        const int amount = std::clamp<int>(Lane(c.src_c, n), low_limit, high_limit);
        const int left = op == Op::vasls2h ? amount : -amount;
        const int32_t v = Lane(c.src_b, n);
        if (left >= 0) {
            clamped |= Sat16(int64_t{v} << left, lanes[n]);
        } else if (op == Op::vasrsr2h) {
            clamped |= Sat16(RoundShift16(v, static_cast<unsigned>(-left), View()), lanes[n]);
        } else {
            lanes[n] = v >> std::min(-left, 16);
        }
    }
    if (clamped) {
        SetSticky();
    }
    Write(c, Pack(lanes[1], lanes[0]));
}

namespace {

// Both lanes of x, negated or made absolute; wrapping (0x8000 stays 0x8000) or saturating.
uint32_t NegateOrAbsolute(uint32_t x, bool negates, bool saturates, bool& clamped) {
    int32_t lanes[2] = {};
    for (int n = 0; n < 2; ++n) {
        // Lanes are widened so that -(-32768) exists as 32768, which the saturating form then
        // makes 0x7FFF. clamped is added to and not reset, so the caller starts it at false.
        const int64_t v = Lane(x, n);
        const int64_t result = negates || v < 0 ? -v : v;
        if (saturates) {
            clamped |= Sat16(result, lanes[n]);
        } else {
            lanes[n] = static_cast<int16_t>(result);
        }
    }
    return Pack(lanes[1], lanes[0]);
}

} // namespace

void ZornV2DspExtension::VABS2H(const DspContext& c) {
    bool clamped = false;
    const uint32_t result =
        NegateOrAbsolute(c.src_c, false, c.op == static_cast<uint32_t>(Op::vabss2h), clamped);
    if (clamped) {
        SetSticky();
    }
    Write(c, result);
}

void ZornV2DspExtension::VNEG2H(const DspContext& c) {
    bool clamped = false;
    const uint32_t result =
        NegateOrAbsolute(c.src_c, true, c.op == static_cast<uint32_t>(Op::vnegs2h), clamped);
    if (clamped) {
        SetSticky();
    }
    // This write depends on dst alone; VABS2H goes through Write and also needs kWrite.
    if (c.dst != nullptr) {
        *c.dst = result;
    }
}

// Integer multiplies and multiply-accumulates: exact products, no saturation or rounding;
// accumulations wrap at the accumulator's width and report overflow in V.

namespace {

// How the term is formed from b and c.
enum class Term : uint8_t {
    kHalf,         // b.lo * c.lo
    kWord,         // b * c
    kWordHalf,     // b * c.lo
    kDualHalf,     // b.hi * c.hi + b.lo * c.lo
    kDualByteLow,  // b.hi * byte 1 of c + b.lo * byte 0
    kDualByteHigh, // b.hi * byte 3 of c + b.lo * byte 2
};
// Which part of the new accumulator is the result.
enum class Part : uint8_t { kLow, kHigh, kPair };
// The condition flags written.
enum class FlagRule : uint8_t {
    kZN,         // Z, N of the result word; V = 0
    kZ,          // Z of the result word; N = V = 0
    kSignedLow,  // Z of the low word, N of the product, V = outside the signed 32-bit range
    kUnsigned,   // Z of the low word, N = 0, V = the high word is not 0
    kSign,       // N of the stored accumulator, V = 0
    kClearV,     // V = 0
    kMac,        // N of the stored accumulator, V |= the sum leaves the signed accumulator
    kMacUnsigned // V |= the sum leaves the unsigned accumulator
};
struct MultiplyRow {
    Op op;
    Term term;
    bool is_signed;
    bool accumulates;
    Part part;
    FlagRule flags;
};
// One row fixes the operands, signedness, accumulation, result part and flag rule of an op, so
// Multiply itself never tests for a particular op. The byte terms are signed in TermOf whatever
// is_signed says; that field still chooses the accumulator view.
constexpr MultiplyRow kMultiplyRows[] = {
    {Op::mpyw, Term::kHalf, true, false, Part::kLow, FlagRule::kZN},
    {Op::mpyuw, Term::kHalf, false, false, Part::kLow, FlagRule::kZ},
    {Op::mpy, Term::kWord, true, false, Part::kLow, FlagRule::kSignedLow},
    {Op::mpyu, Term::kWord, false, false, Part::kLow, FlagRule::kUnsigned},
    {Op::mpyh, Term::kWord, true, false, Part::kHigh, FlagRule::kZN},
    {Op::mpyhu, Term::kWord, false, false, Part::kHigh, FlagRule::kZ},
    {Op::mpyd, Term::kWord, true, false, Part::kPair, FlagRule::kSign},
    {Op::mpydu, Term::kWord, false, false, Part::kPair, FlagRule::kClearV},
    {Op::mpywhl, Term::kWordHalf, true, false, Part::kLow, FlagRule::kSignedLow},
    {Op::mpywhul, Term::kWordHalf, false, false, Part::kLow, FlagRule::kUnsigned},
    {Op::dmpyh, Term::kDualHalf, true, false, Part::kLow, FlagRule::kSign},
    {Op::dmpyhu, Term::kDualHalf, false, false, Part::kLow, FlagRule::kClearV},
    {Op::dmpyhbl, Term::kDualByteLow, true, false, Part::kLow, FlagRule::kSign},
    {Op::dmpyhbm, Term::kDualByteHigh, true, false, Part::kLow, FlagRule::kSign},
    {Op::mac, Term::kWord, true, true, Part::kLow, FlagRule::kMac},
    {Op::macu, Term::kWord, false, true, Part::kLow, FlagRule::kMacUnsigned},
    {Op::macd, Term::kWord, true, true, Part::kPair, FlagRule::kMac},
    {Op::macdu, Term::kWord, false, true, Part::kPair, FlagRule::kMacUnsigned},
    {Op::dmach, Term::kDualHalf, true, true, Part::kLow, FlagRule::kMac},
    {Op::dmachu, Term::kDualHalf, false, true, Part::kLow, FlagRule::kMacUnsigned},
    {Op::dmachbl, Term::kDualByteLow, true, true, Part::kLow, FlagRule::kMac},
    {Op::dmachbm, Term::kDualByteHigh, true, true, Part::kLow, FlagRule::kMac},
    {Op::macwhl, Term::kWordHalf, true, true, Part::kLow, FlagRule::kMac},
    {Op::macwhul, Term::kWordHalf, false, true, Part::kLow, FlagRule::kMacUnsigned},
};

// Gives null for an op without a row; Multiply then returns with accumulator, flags and
// destination untouched.
const MultiplyRow* FindMultiply(uint32_t op) {
    for (const MultiplyRow& row : kMultiplyRows) {
        if (static_cast<uint32_t>(row.op) == op) {
            return &row;
        }
    }
    return nullptr;
}

// The 64-bit return type matters to the callers: unsigned products reach 0xFFFF * 0xFFFF =
// 0xFFFE0001, more than an int holds.
int64_t Half(uint32_t v, int lane, bool is_signed) {
    return is_signed ? int64_t{Lane(v, lane)} : int64_t{(v >> (16 * lane)) & 0xFFFF};
}
int64_t SignedByte(uint32_t v, int n) {
    return static_cast<int8_t>(v >> (8 * n));
}

Int128 TermOf(const MultiplyRow& row, uint32_t b, uint32_t c) {
    const bool s = row.is_signed;
    // Sign or zero extension has to happen before the multiply: 0xFFFFFFFF times itself is 1 when
    // signed and 0xFFFFFFFE00000001 when unsigned.
    const Int128 wide_b = s ? Int128(S32(b)) : Int128(b);
    switch (row.term) {
    case Term::kHalf:
        return Int128(Half(b, 0, s) * Half(c, 0, s));
    case Term::kWord:
        return wide_b * (s ? Int128(S32(c)) : Int128(c));
    case Term::kWordHalf:
        return wide_b * Int128(Half(c, 0, s));
    case Term::kDualHalf:
        return Int128(Half(b, 1, s) * Half(c, 1, s)) + Int128(Half(b, 0, s) * Half(c, 0, s));
    case Term::kDualByteLow:
        return Int128(Half(b, 1, true) * SignedByte(c, 1) + Half(b, 0, true) * SignedByte(c, 0));
    case Term::kDualByteHigh:
        return Int128(Half(b, 1, true) * SignedByte(c, 3) + Half(b, 0, true) * SignedByte(c, 2));
    }
    return Int128(0);
}

} // namespace

void ZornV2DspExtension::Multiply(const DspContext& c) {
    const MultiplyRow* row = FindMultiply(c.op);
    if (row == nullptr) {
        return;
    }
    const zv2dsp::CoreView core = View();
    const Int128 term = TermOf(*row, c.src_b, c.src_c);
    // The unsigned view keeps a set top bit from reading as negative, which the overflow test for
    // unsigned sums depends on.
    const Int128 old = row->is_signed ? zv2dsp::GetAccWide(core) : zv2dsp::GetAccWideU(core);
    const Int128 sum = row->accumulates ? old + term : term;
    // Ops that do not accumulate overwrite the accumulator too, with the bare product. The store
    // drops bits beyond 64, or beyond 72 with guard bits, while sum stays exact for the flag tests
    // below.
    zv2dsp::SetAccWide(core, sum);
    zv2dsp::TraceAccWide(core);

    const uint32_t word = row->part == Part::kHigh ? sum.Word(1) : sum.Low32();
    if (row->part == Part::kPair) {
        WritePairResult(core_, c, sum.Low64());
    } else {
        Write(c, word);
    }
    if ((c.flags & DspContext::kSetFlags) == 0) {
        return;
    }
    const uint16_t width = GuardEnabled(*state_) ? 72 : 64;
    switch (row->flags) {
    case FlagRule::kZN:
        state_->Z = word == 0;
        state_->N = S32(word) < 0;
        state_->V = 0;
        break;
    case FlagRule::kZ:
        state_->Z = word == 0;
        state_->N = 0;
        state_->V = 0;
        break;
    case FlagRule::kSignedLow: {
        Int128 clamped;
        state_->Z = word == 0;
        state_->N = sum.IsNegative();
        // Sat is called just for its answer; the clamped copy is dropped and the result stays the
        // low word. 0x10000 * 0x8000 = 2^31 sets V while the word is 0x80000000.
        state_->V = zv2dsp::Sat(sum, 31, clamped);
        break;
    }
    case FlagRule::kUnsigned:
        state_->Z = word == 0;
        state_->N = 0;
        state_->V = !(sum >> 32).IsZero();
        break;
    case FlagRule::kSign:
        state_->N = zv2dsp::GetAccWide(core).IsNegative();
        state_->V = 0;
        break;
    case FlagRule::kClearV:
        state_->V = 0;
        break;
    case FlagRule::kMac: {
        Int128 clamped;
        // N comes from what was stored, which may have wrapped: without guard bits, 2^63 - 1 plus
        // 1 leaves a negative accumulator although sum is positive. V keeps an earlier 1, so one
        // check can cover a run of accumulations. Z is left alone.
        state_->N = zv2dsp::GetAccWide(core).IsNegative();
        state_->V = state_->V != 0 || zv2dsp::Sat(sum, static_cast<uint16_t>(width - 1), clamped);
        break;
    }
    case FlagRule::kMacUnsigned:
        // Both operands of an unsigned sum are non-negative, so anything left above the width is
        // overflow. Z and N are left alone.
        state_->V = state_->V != 0 || !(sum >> width).IsZero();
        break;
    }
}

void ZornV2DspExtension::VMPY2H(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const Op op = static_cast<Op>(c.op);
    const bool is_signed = op == Op::vmpy2h || op == Op::vmac2h;
    const bool accumulates = op == Op::vmac2h || op == Op::vmac2hu;
    // The halves are separate accumulators: a carry out of the low one does not reach the high
    // one, as it would in Multiply. Nothing is clamped and no flags are set. The pair result holds
    // the low 32 bits of each sum, without guard bits.
    Int128 lo(Half(c.src_b, 0, is_signed) * Half(c.src_c, 0, is_signed));
    Int128 hi(Half(c.src_b, 1, is_signed) * Half(c.src_c, 1, is_signed));
    if (accumulates) {
        lo += is_signed ? zv2dsp::GetAccLo(core) : zv2dsp::GetAccLoU(core);
        hi += is_signed ? zv2dsp::GetAccHi(core) : zv2dsp::GetAccHiU(core);
    }
    zv2dsp::SetAccLo(core, lo);
    zv2dsp::SetAccHi(core, hi);
    zv2dsp::TraceAccDual(core);
    WritePairResult(core_, c, uint64_t{hi.Low32()} << 32 | lo.Low32());
}

// Fractional and complex multiplies: the shared pipeline of ZornV2DspFraction, with the first
// version's lanes (the lo lane is always the real part) and butterflies.

namespace {

using zv2dsp::HalfForm;
using zv2dsp::WideForm;
using zv2dsp::WideStatus;

Int128 LaneProduct(uint32_t b, int b_lane, uint32_t c, int c_lane) {
    return Int128(int64_t{Lane(b, b_lane)} * Lane(c, c_lane));
}
// The 16-bit results of two lanes, the high lane's on top.
uint32_t PackHighHalves(uint32_t high, uint32_t low) {
    // high = 0x12345678 and low = 0x9ABCDEF0 give 0x12349ABC.
    return (high & 0xFFFF0000u) | low >> 16;
}

// The packed lane forms: the lo lane on the low half, the hi lane on the high half.
struct PackedRow {
    Op op;
    HalfForm form;
    bool pair;        // both 32-bit values to the register pair
    bool real_factor; // both lanes of b times c.hi
};
constexpr PackedRow kPackedRows[] = {
    {Op::vmpy2hwf, {false, false, true, false}, true, false},
    {Op::vmpy2hf, {false, false, true, false}, false, false},
    {Op::vmpy2hfr, {false, false, true, true}, false, false},
    {Op::vmac2hf, {true, false, true, false}, false, false},
    {Op::vmac2hfr, {true, false, true, true}, false, false},
    {Op::vmsub2hfr, {true, true, true, true}, false, false},
    {Op::vmsub2hf, {true, true, true, false}, false, false},
    {Op::vmac2hnfr, {true, false, false, true}, false, false},
    {Op::vmsub2hnfr, {true, true, false, true}, false, false},
    {Op::cmpyhfmr, {false, false, true, true}, false, true},
};

// Taking the array by reference lets its length be deduced, and Row needs just an op member. Null
// means the op has no row, and the callers then do nothing.
template <typename Row, size_t N> const Row* FindRow(const Row (&rows)[N], uint32_t op) {
    for (const Row& row : rows) {
        if (static_cast<uint32_t>(row.op) == op) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

void ZornV2DspExtension::VMPY2HF(const DspContext& c) {
    const PackedRow* row = FindRow(kPackedRows, c.op);
    if (row == nullptr) {
        return;
    }
    const zv2dsp::CoreView core = View();
    // With real_factor, lane 1 of c multiplies both lanes of b; otherwise each lane of b meets its
    // counterpart in c.
    const int c_lo = row->real_factor ? 1 : 0;
    Int128 lo = LaneProduct(c.src_b, 0, c.src_c, c_lo);
    Int128 hi = LaneProduct(c.src_b, 1, c.src_c, 1);
    // Just the forms marked fractional are pre-shifted; the others hand HalfFraction the raw
    // integer products.
    if (row->form.fractional) {
        lo = zv2dsp::PreShift(core, lo, 32);
        hi = zv2dsp::PreShift(core, hi, 32);
    }
    const zv2dsp::HalfResult low = zv2dsp::HalfFraction(core, false, lo, row->form);
    const zv2dsp::HalfResult high = zv2dsp::HalfFraction(core, true, hi, row->form);
    // The trace reads the registers and not low and high, so it has to follow both HalfFraction
    // calls.
    zv2dsp::TraceAccDual(core);
    if (row->pair) {
        WritePairResult(core_, c, uint64_t{high.word} << 32 | low.word);
    } else {
        Write(c, PackHighHalves(high.word, low.word));
    }
}

namespace {

struct DualRow {
    Op op;
    HalfForm form;
    bool whole; // the whole 32-bit value, else the hi lane alone
};
constexpr DualRow kDualRows[] = {
    {Op::dmpyhwf, {false, false, true, false}, true}, {Op::dmpyhf, {false, false, true, false}, false},
    {Op::dmpyhfr, {false, false, true, true}, false}, {Op::dmachf, {true, false, true, false}, false},
    {Op::dmachfr, {true, false, true, true}, false},
};

} // namespace

void ZornV2DspExtension::DMPYHF(const DspContext& c) {
    const DualRow* row = FindRow(kDualRows, c.op);
    if (row == nullptr) {
        return;
    }
    const zv2dsp::CoreView core = View();
    // The products are pre-shifted one by one and added as Int128. Even before a pre-shift, four
    // operands of -32768 sum to 2^31, one more than an int holds.
    const Int128 sum = zv2dsp::PreShift(core, LaneProduct(c.src_b, 1, c.src_c, 1), 32) +
                       zv2dsp::PreShift(core, LaneProduct(c.src_b, 0, c.src_c, 0), 32);
    const zv2dsp::HalfResult high = zv2dsp::HalfFraction(core, true, sum, row->form);
    zv2dsp::TraceAccHi(core);
    // The flags follow the masked value: a word of 0x00001234 gives result 0 and sets Z.
    const uint32_t result = row->whole ? high.word : high.word & 0xFFFF0000u;
    SetZNV(c, result, S32(result) < 0, high.clamped);
    Write(c, result);
}

void ZornV2DspExtension::MPYF(const DspContext& c) {
    // The op travels inside c, so no variant is chosen here. MPYWHF makes the same call, and a
    // change to the arguments has to consider both.
    zv2dsp::RunWideFraction(core_, View(), c, WideStatus::kKeepUnguarded);
}

void ZornV2DspExtension::MPYWHF(const DspContext& c) {
    zv2dsp::RunWideFraction(core_, View(), c, WideStatus::kKeepUnguarded);
}

void ZornV2DspExtension::CMPY(const DspContext& c) {
    zv2dsp::RunComplexFraction(View(), c, false);
}

void ZornV2DspExtension::CBFLYHF(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    // The two ops form one butterfly and run in order: the second reads back the sums the first
    // left in the register pair, so neither those registers nor kButterflyY may change in between.
    // With y's real part 3 and a product of 5, the first sum is 3 * 0x8000 + 5 = 98309, and the
    // second is 3 * 0x10000 - 98309 = 98299, which is 3 * 0x8000 - 5.
    const uint32_t y = state_->auxs[kButterflyY];
    Int128 real;
    Int128 imaginary;
    if (c.op == static_cast<uint32_t>(Op::cbflyhf0r)) {
        // y + x.w, with y at the products' scale.
        real = Int128(int64_t{Lane(y, 0)} * 0x8000) + LaneProduct(c.src_b, 0, c.src_c, 0) -
               LaneProduct(c.src_b, 1, c.src_c, 1);
        // Lane 0 is the real part and lane 1 the imaginary part, so the cross products add up
        // here, while above the product of the two imaginary parts is subtracted.
        imaginary = Int128(int64_t{Lane(y, 1)} * 0x8000) + LaneProduct(c.src_b, 0, c.src_c, 1) +
                    LaneProduct(c.src_b, 1, c.src_c, 0);
    } else {
        // y - x.w from the sums the first half left: 2y - (y + x.w).
        real = Int128(int64_t{Lane(y, 0)} * 0x10000) - Int128(S32(state_->R[LowRegister()]));
        imaginary = Int128(int64_t{Lane(y, 1)} * 0x10000) - Int128(S32(state_->R[HighRegister()]));
    }
    const uint32_t result = zv2dsp::ButterflyResult(core, real, imaginary);
    Write(c, result);
}

// Accumulator operations. Bits 9..8 of c select the view: 0 wide, 1 low half, 2 high half, 3 both.

namespace {

enum Selector : uint32_t { kWide = 0, kLow = 1, kHigh = 2, kBoth = 3 };

Selector SelectorOf(uint32_t control) {
    // Two bits give 0..3 and each value has an enumerator, so the switches on a selector need no
    // default case.
    return static_cast<Selector>((control >> 8) & 3);
}
} // namespace

void ZornV2DspExtension::SETACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const Int128 value(S32(c.src_b));
    // Bit 0 of c changes what the selector means. When set, b is sign-extended through the chosen
    // view. When clear, b goes raw to a single place: the low register, high register, low guard
    // byte or high guard byte for selectors 0 to 3.
    const bool extend = (c.src_c & 1) != 0;
    switch (SelectorOf(c.src_c)) {
    case kWide:
        if (extend) {
            zv2dsp::SetAccWide(core, value);
            zv2dsp::TraceAccWide(core);
        } else {
            state_->R[LowRegister()] = c.src_b;
            zv2dsp::TraceRegister(core, LowRegister());
        }
        break;
    case kLow:
        if (extend) {
            zv2dsp::SetAccLo(core, value);
            zv2dsp::TraceAccLo(core);
        } else {
            state_->R[HighRegister()] = c.src_b;
            zv2dsp::TraceRegister(core, HighRegister());
        }
        break;
    case kHigh:
        if (extend) {
            zv2dsp::SetAccHi(core, value);
            zv2dsp::TraceAccHi(core);
        } else {
            // A guard byte is written here even with guard bits off, which the extending stores
            // would not do.
            zv2dsp::SetAccLoGuard(core, static_cast<uint8_t>(c.src_b));
            zv2dsp::TraceAccLoGuard(core);
        }
        break;
    case kBoth:
        if (extend) {
            // b lands in the high word and the low word becomes 0. With guard bits on, the sign
            // fills the high guard: b = 0x80000000 gives guard 0xFF.
            zv2dsp::SetAccWide(core, value << 32);
            zv2dsp::TraceAccWide(core);
        } else {
            zv2dsp::SetAccHiGuard(core, static_cast<uint8_t>(c.src_b));
            zv2dsp::TraceAccHiGuard(core);
        }
        break;
    }
}

namespace {

// One GETACC window: the view shifted, rounded at `round_at` when asked, saturated when asked,
// then bits window_lsb + 31..window_lsb.
struct Window {
    uint32_t bits;
    bool clamped;
};
Window GetAccWindow(const Int256& view, uint32_t control, bool wide, const zv2dsp::CoreView& core) {
    const bool saturate = (control & 0x400) != 0;
    const bool is_signed = (control & 0x800) != 0;
    const bool round = (control & 0x1000) != 0;
    // Rounding happens 0, 8, 16 or 24 bits above the lowest bit of the window.
    const unsigned position = 8 * ((control >> 14) & 3);
    const unsigned window_lsb = wide ? 32 : 0;
    // Int128 would be too narrow: a 72-bit view moved left by 63 places spans 135 bits.
    Int256 value = Shift(view, ShiftField(control));
    const auto mode = static_cast<zv2dsp::RoundMode>(core.state->auxs[kDspCtrl] & zv2dsp::kDspCtrlRoundMode);
    if (round && mode != zv2dsp::kRoundNone) {
        // Rounding precedes saturation because its carry can push the value over the limit that
        // saturation enforces.
        value = zv2dsp::Round(value, static_cast<uint16_t>(window_lsb + position), mode);
    }
    bool clamped = false;
    if (saturate) {
        // The limits apply to the width of the view without guard bits, although a wide window
        // returns just bits 63..32. Unsigned values stop at 0 and at all ones.
        const unsigned width = wide ? 64 : 32;
        if (is_signed) {
            clamped = zv2dsp::Sat(value, static_cast<uint16_t>(width - 1), value);
        } else if (value.IsNegative()) {
            value = Int256(0);
            clamped = true;
        } else if (!(value >> width).IsZero()) {
            value = (Int256(1) << width) - Int256(1);
            clamped = true;
        }
    }
    return {static_cast<uint32_t>(value.ExtractBits(window_lsb, 32)), clamped};
}

} // namespace

void ZornV2DspExtension::GETACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const bool is_signed = (c.src_c & 0x800) != 0;
    // The same control bit selects the signed view here and the signed limits in GetAccWindow, so
    // both places must decode it alike.
    const auto half = [&](bool high) {
        const Int128 v = high ? (is_signed ? zv2dsp::GetAccHi(core) : zv2dsp::GetAccHiU(core))
                              : (is_signed ? zv2dsp::GetAccLo(core) : zv2dsp::GetAccLoU(core));
        return GetAccWindow(Int256(v), c.src_c, false, core);
    };
    uint32_t result = 0;
    bool clamped = false;
    switch (SelectorOf(c.src_c)) {
    case kWide: {
        const Int128 v = is_signed ? zv2dsp::GetAccWide(core) : zv2dsp::GetAccWideU(core);
        const Window w = GetAccWindow(Int256(v), c.src_c, true, core);
        result = w.bits;
        clamped = w.clamped;
        break;
    }
    case kLow:
    case kHigh: {
        const Window w = half(SelectorOf(c.src_c) == kHigh);
        result = w.bits;
        clamped = w.clamped;
        break;
    }
    case kBoth: {
        const Window lo = half(false);
        const Window hi = half(true);
        // Each half gives the top 16 bits of its own window. Position code 2 rounds at bit 16,
        // just where these are cut off.
        result = (hi.bits & 0xFFFF0000u) | lo.bits >> 16;
        clamped = lo.clamped || hi.clamped;
        break;
    }
    }
    // Reading leaves the accumulator unchanged; clamping shows in the result and the sticky bit,
    // and no condition flags are set.
    if (clamped) {
        SetSticky();
    }
    Write(c, result);
}

void ZornV2DspExtension::NORMACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const bool pre_shift = (state_->auxs[kDspCtrl] & kDspCtrlFractionShift) != 0;
    // R minus the position of the highest bit that differs from the sign; -1 when none does.
    const auto count = [&](const Int128& v, bool wide) {
        // Shifting left by the count brings the highest significant bit to bit r. With the
        // fraction shift off, a half holding 1 gives 29. Guard bits let the position pass r:
        // position 35 gives -6, returned as 0xFA, which ShiftField reads as a right shift by 6.
        const int r = (wide ? 61 : 29) + (pre_shift ? 1 : 0);
        const Int128 bits = v.IsNegative() ? ~v : v;
        // Stays -1 for the values 0 and -1, which makes the count r + 1: 62 for a wide view with
        // the fraction shift off.
        int position = -1;
        // The scan starts at the top bit of the current width, so guard bits count while they are
        // on.
        for (int n = TopBit(*state_, wide); n >= 0; --n) {
            if (bits.Bit(static_cast<unsigned>(n))) {
                position = n;
                break;
            }
        }
        return static_cast<uint32_t>(r - position) & 0xFF;
    };
    uint32_t result = 0;
    switch (SelectorOf(c.src_c)) {
    case kWide:
        result = count(zv2dsp::GetAccWide(core), true);
        break;
    case kLow:
        result = count(zv2dsp::GetAccLo(core), false);
        break;
    case kHigh:
        result = count(zv2dsp::GetAccHi(core), false);
        break;
    case kBoth:
        // This is the layout of amounts ASLACC reads for both halves: the high half's in bits
        // 16-23, the low half's in bits 0-7. Bits 8 and 9, its selector, are zero here and have to
        // be added.
        result = count(zv2dsp::GetAccHi(core), false) << 16 | count(zv2dsp::GetAccLo(core), false);
        break;
    }
    Write(c, result);
}

void ZornV2DspExtension::ASLACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const bool saturates = c.op == static_cast<uint32_t>(Op::aslsacc);
    bool clamped = false;
    // Shifts a view; the store routines keep the view's own width.
    const auto shifted = [&](const Int128& v, int amount, bool wide) {
        // Widened first, since a left shift of a wide view can pass 128 bits and Sat must still
        // see the lost bits. Without saturation the setter simply drops what lies above the view.
        Int256 value = Shift(Int256(v), amount);
        if (saturates) {
            clamped |= zv2dsp::Sat(value, TopBit(*state_, wide), value);
        }
        return Int128(value);
    };
    const int amount = ShiftField(c.src_c);
    switch (SelectorOf(c.src_c)) {
    case kWide:
        zv2dsp::SetAccWide(core, shifted(zv2dsp::GetAccWide(core), amount, true));
        zv2dsp::TraceAccWide(core);
        break;
    case kLow:
        zv2dsp::SetAccLo(core, shifted(zv2dsp::GetAccLo(core), amount, false));
        zv2dsp::TraceAccLo(core);
        break;
    case kHigh:
        zv2dsp::SetAccHi(core, shifted(zv2dsp::GetAccHi(core), amount, false));
        zv2dsp::TraceAccHi(core);
        break;
    case kBoth: {
        const Int128 lo = shifted(zv2dsp::GetAccLo(core), amount, false);
        // The high half takes its own amount from bits 16-23, so one op can move the halves by
        // different distances.
        const Int128 hi = shifted(zv2dsp::GetAccHi(core), ShiftField(c.src_c >> 16), false);
        zv2dsp::SetAccLo(core, lo);
        zv2dsp::SetAccHi(core, hi);
        zv2dsp::TraceAccDual(core);
        break;
    }
    }
    if (clamped) {
        SetSticky();
    }
}

void ZornV2DspExtension::SQRTACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    // One step of a bit-by-bit square root. Between steps the remaining radicand is in the low
    // register, the growing root in the high one and the next step number in the high guard byte.
    // A nonzero c starts with an empty root and 2^30; c = 0 continues. The first step and then k =
    // 14 down to 0, sixteen in total, complete a 32-bit radicand.
    uint64_t root = 0;
    uint64_t trial = uint64_t{1} << 30;
    uint32_t next = 14;
    if (c.src_c == 0) {
        const uint32_t k = static_cast<uint32_t>(zv2dsp::GetAccHiGuard(core)) & 0xF;
        root = state_->R[HighRegister()];
        trial = uint64_t{1} << (2 * k);
        // After k = 0 the number wraps to 15.
        next = (k - 1) & 0xF;
    }
    uint64_t radicand = state_->R[LowRegister()];
    // For a radicand of 2^30 the first step subtracts it whole and stores 2^30 as the root. The
    // fifteen later steps subtract nothing and halve the root each time, ending at 2^15. The old
    // root must be halved before trial is added, or the new bit would move too.
    uint64_t new_root = root >> 1;
    if (radicand >= root + trial) {
        radicand -= root + trial;
        new_root |= trial;
    }
    state_->R[LowRegister()] = static_cast<uint32_t>(radicand);
    state_->R[HighRegister()] = static_cast<uint32_t>(new_root);
    zv2dsp::SetAccHiGuard(core, static_cast<uint8_t>(next));
    zv2dsp::TraceRegister(core, 58);
    zv2dsp::TraceRegister(core, 59);
}

void ZornV2DspExtension::DIVACC(const DspContext& c) {
    // One step of unsigned restoring division. The high register supplies dividend bits from its
    // top and takes quotient bits at its bottom, so 32 steps from a zero remainder replace the
    // dividend with the quotient and leave the remainder in the low register.
    uint32_t remainder = state_->R[LowRegister()];
    uint32_t quotient = state_->R[HighRegister()];
    // A bit shifted out makes the remainder a 33-bit number, larger than any 32-bit divisor, so
    // the subtraction is due even if the low 32 bits look smaller; modulo 2^32 its result is still
    // right. A divisor of 0 subtracts nothing and sets the quotient bit in each step.
    const bool carry = (remainder >> 31) != 0;
    remainder = remainder << 1 | quotient >> 31;
    quotient <<= 1;
    if (carry || remainder >= c.src_c) {
        remainder -= c.src_c;
        // Remainder 0, quotient register 0x80000000 and divisor 1: the shift makes the remainder
        // 1, the subtraction returns it to 0, and this bit makes the quotient 1.
        quotient |= 1;
    }
    state_->R[LowRegister()] = remainder;
    state_->R[HighRegister()] = quotient;
    // Both registers are stored before tracing, so the trace shows the outcome of the step, in the
    // order 58, 59 for either byte order.
    const zv2dsp::CoreView core = View();
    zv2dsp::TraceRegister(core, 58);
    zv2dsp::TraceRegister(core, 59);
}

void ZornV2DspExtension::FLAGACC(const DspContext& c) {
    // The flags sit in bits 16-19, above the guard byte in the same auxiliary word, and SetGuard
    // keeps them when it changes that byte. Selector 1 reads the low guard's word; 0, 2 and 3 read
    // the high one. Z, N, C and V are loaded whether or not kSetFlags is given.
    const uint32_t status = state_->auxs[SelectorOf(c.src_c) == kLow ? kAccLowGuard : kAccHighGuard];
    state_->Z = (status >> 16) & 1;
    state_->N = (status >> 17) & 1;
    state_->C = (status >> 18) & 1;
    state_->V = (status >> 19) & 1;
}

} // namespace kestro::sys::cpu
