/*
 * Carries out the fractional multiply and multiply-accumulate instructions of the DSP option, from
 * raw operands to accumulator, status bits and destination. The two Run functions find the op in a
 * table, form the products and hand them to WideFraction or HalfFraction, which store the new sum
 * and extract a saturated result from it. ButterflyResult is a separate last stage for sums that
 * its caller has finished. The routines share the DSP control word: its alignment bit decides
 * whether a fractional product is doubled before the addition or only at extraction, its guard bit
 * sets the accumulator width, and clamps leave its sticky bit set.
 */
#include "ZornV2DspFraction.h"

#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/ext/Dsp.h"

namespace kestro::sys::cpu::zv2dsp {

namespace {

constexpr uint32_t kAccLowGuard = aux::AUX_581;
constexpr uint32_t kAccHighGuard = aux::AUX_583;
constexpr uint32_t kDspCtrl = aux::AUX_59F;
constexpr uint32_t kButterflyScale = aux::AUX_59E;

constexpr uint32_t kStatusZero = 1u << 16;
constexpr uint32_t kStatusNegative = 1u << 17;
constexpr uint32_t kStatusSaturated = 1u << 19;
constexpr uint32_t kStatusWide = 1u << 20;

uint32_t Control(const CoreView& core) {
    return core.state->auxs[kDspCtrl];
}

// Sat takes the index of the sign bit and reports whether it had to clamp, so a width of 32 is
// passed as 31: 2^31 - 1 fits and 2^31 does not. The clamped value itself is dropped.
bool Fits(const Int128& v, uint16_t bits) {
    Int128 unused;
    return !Sat(v, static_cast<uint16_t>(bits - 1), unused);
}

} // namespace

bool Aligned(const CoreView& core) {
    return (Control(core) & kDspCtrlAlign) != 0;
}
bool Guarded(const CoreView& core) {
    return (Control(core) & kDspCtrlGuardEnable) != 0;
}
// Or-ing keeps the alignment and guard bits, which later steps of the same instruction still read
// from this word.
void SetSticky(const CoreView& core) {
    core.state->auxs[kDspCtrl] |= kDspCtrlSticky;
}

Int128 PreShift(const CoreView& core, Int128 product, uint16_t bits) {
    if (!Aligned(core)) {
        return product;
    }
    // With 16-bit lanes -1.0 x -1.0 is 2^30 and doubles to 2^31, one more than 32 signed bits
    // hold. Without guard bits it becomes 2^31 - 1 and sets the sticky bit; with them 2^31 goes on
    // unchanged to the wider accumulator.
    product <<= 1;
    if (!Guarded(core) && Sat(product, static_cast<uint16_t>(bits - 1), product)) {
        SetSticky(core);
    }
    return product;
}

void SetAccStatus(const CoreView& core, bool high, const Int128& value, bool saturated, WideStatus wide,
                  uint16_t unguarded_width) {
    uint32_t& word = core.state->auxs[high ? kAccHighGuard : kAccLowGuard];
    uint32_t bits = (value.IsZero() ? kStatusZero : 0) | (value.IsNegative() ? kStatusNegative : 0) |
                    (saturated ? kStatusSaturated : 0);
    uint32_t replaced = kStatusZero | kStatusNegative | kStatusSaturated;
    // Bit 20 is rewritten for kFromValue, and for kKeepUnguarded only with guard bits on;
    // otherwise it stays out of the mask and keeps its old state. kFromValue without guard bits
    // clears it.
    if (wide == WideStatus::kFromValue || (wide == WideStatus::kKeepUnguarded && Guarded(core))) {
        replaced |= kStatusWide;
        bits |= Guarded(core) && !Fits(value, unguarded_width) ? kStatusWide : 0;
    }
    word = (word & ~replaced) | bits;
}

FractionResult WideFraction(const CoreView& core, const Int128& product, WideForm form, WideStatus wide) {
    const bool aligned = Aligned(core);
    const Int128 p = PreShift(core, product, 64);
    bool zero = false;
    bool negative = false;
    bool saturated = false;
    // The plain multiplies start from zero but take the same path, so they too replace the
    // accumulator and its status.
    const Int128 start = form.accumulate ? GetAccWide(core) : Int128(0);
    const Int128 s =
        AccAdd(core, start, form.subtract ? -p : p, Guarded(core) ? 72 : 64, zero, negative, saturated);

    FractionResult result{};
    if (form.pair) {
        Int128 r = aligned ? s : s << 1;
        result.clamped = Sat(r, 63, r);
        result.value = r.Low64();
        result.negative = r.IsNegative();
    } else {
        // Both points give a Q31 result. For 0.5 x 0.5 the product is 2^60: unaligned, 2^60 >> 31
        // is 2^29, which is 0.25; aligned, the sum is already 2^61 and 2^61 >> 32 is 2^29 again.
        const uint16_t point = aligned ? 32 : 31;
        Int128 r = (form.round ? Round(s, point, core) : s) >> point;
        result.clamped = Sat(r, 31, r);
        result.value = r.Low32();
        result.negative = r.IsNegative();
    }
    result.zero = result.value == 0;
    // Saturation of the accumulator and of the extracted result both reach the sticky bit, but
    // only the second is returned in clamped and so reaches the V flag.
    if (saturated || result.clamped) {
        SetSticky(core);
    }
    // The status describes the whole sum, not the result. An unaligned sum of 1 without rounding
    // gives a 32-bit result of 0, yet the zero bit in accghi stays clear.
    SetAccStatus(core, true, s, saturated, wide, 64);
    SetAccWide(core, s);
    TraceAccWide(core);
    return result;
}

HalfResult HalfFraction(const CoreView& core, bool high, const Int128& term, HalfForm form) {
    bool zero = false;
    bool negative = false;
    bool saturated = false;
    const Int128 start = form.accumulate ? (high ? GetAccHi(core) : GetAccLo(core)) : Int128(0);
    const Int128 acc =
        AccAdd(core, start, form.subtract ? -term : term, Guarded(core) ? 40 : 32, zero, negative, saturated);
    // Only the extracted copy is doubled. The stored half must keep the undoubled sum, or the next
    // accumulation would add to a value of the wrong scale. An unaligned sum of 2^30 is stored as
    // such, while x becomes 2^31 and clamps to 0x7FFFFFFF.
    Int128 x = form.fractional && !Aligned(core) ? acc << 1 : acc;
    if (form.round) {
        x = Round(x, 16, core);
    }
    const bool clamped = Sat(x, 31, x);
    if (saturated || clamped) {
        SetSticky(core);
    }
    SetAccStatus(core, high, acc, saturated, WideStatus::kFromValue, 32);
    if (high) {
        SetAccHi(core, acc);
    } else {
        SetAccLo(core, acc);
    }
    return {x.Low32(), clamped};
}

namespace {

using Op = ExtDspOp;

// Rows that subtract also set accumulate; without it the start value would be zero and the result
// just the negated product.
struct WideRow {
    Op op;
    WideForm form;
    int c_lane; // the lane of c of a 32 x 16 product; -1 for 32 x 32
};
// clang-format off
constexpr WideRow kWideRows[] = {
    {Op::mpyf,      {false, false, false, false}, -1},
    {Op::mpyfr,     {false, false, true,  false}, -1},
    {Op::macf,      {true,  false, false, false}, -1},
    {Op::macfr,     {true,  false, true,  false}, -1},
    {Op::msubf,     {true,  true,  false, false}, -1},
    {Op::msubfr,    {true,  true,  true,  false}, -1},
    {Op::mpydf,     {false, false, false, true},  -1},
    {Op::macdf,     {true,  false, false, true},  -1},
    {Op::msubdf,    {true,  true,  false, true},  -1},
    {Op::mpywhfm,   {false, false, false, false},  1},
    {Op::mpywhfmr,  {false, false, true,  false},  1},
    {Op::macwhfm,   {true,  false, false, false},  1},
    {Op::macwhfmr,  {true,  false, true,  false},  1},
    {Op::mpywhfl,   {false, false, false, false},  0},
    {Op::mpywhflr,  {false, false, true,  false},  0},
    {Op::macwhfl,   {true,  false, false, false},  0},
    {Op::macwhflr,  {true,  false, true,  false},  0},
    {Op::msubwhfm,  {true,  true,  false, false},  1},
    {Op::msubwhfmr, {true,  true,  true,  false},  1},
    {Op::msubwhfl,  {true,  true,  false, false},  0},
    {Op::msubwhflr, {true,  true,  true,  false},  0},
};

struct ComplexRow {
    Op op;
    bool accumulate;
    bool fractional;
    bool conjugate;
};
constexpr ComplexRow kComplexRows[] = {
    {Op::cmpyhnfr,  false, false, false},
    {Op::cmpyhfr,   false, true,  false},
    {Op::cmpychnfr, false, false, true},
    {Op::cmpychfr,  false, true,  true},
    {Op::cmachnfr,  true,  false, false},
    {Op::cmachfr,   true,  true,  false},
    {Op::cmacchnfr, true,  false, true},
    {Op::cmacchfr,  true,  true,  true},
};
// clang-format on

template <typename Row, size_t N> const Row* Find(const Row (&rows)[N], uint32_t op) {
    // A null result lets the Run functions return false before they touch any state.
    for (const Row& row : rows) {
        if (static_cast<uint32_t>(row.op) == op) {
            return &row;
        }
    }
    return nullptr;
}

int64_t Lane(uint32_t v, int lane) {
    // The cast restores the sign: for 0x80007FFF lane 1 is -32768 and lane 0 is 32767.
    return static_cast<int16_t>(v >> (16 * lane));
}

} // namespace

uint32_t ButterflyResult(const CoreView& core, Int128 low, Int128 high) {
    const bool low_clamped = Sat(low, 31, low);
    const bool high_clamped = Sat(high, 31, high);
    const uint16_t scale = static_cast<uint16_t>(15 + (core.state->auxs[kButterflyScale] & 1));
    bool clamped = low_clamped || high_clamped;
    const auto output = [&](const Int128& v) {
        // A sum of 2^30 gives 0x8000 at scale 15, which clamps to 0x7FFF, and 0x4000 at scale 16.
        // The clamp is added to the shared flag, so the flag may be tested only after both halves
        // have been packed.
        Int128 x = Round(v, scale, core) >> scale;
        clamped |= Sat(x, 15, x);
        return x.Low32() & 0xFFFF;
    };
    const uint32_t result = output(high) << 16 | output(low);
    if (clamped) {
        SetSticky(core);
    }
    // The status reports just the clamp to 32 bits of its own half; a clamp of the packed 16-bit
    // output shows only in the sticky bit.
    SetAccStatus(core, false, low, low_clamped, WideStatus::kKeep, 32);
    SetAccStatus(core, true, high, high_clamped, WideStatus::kKeep, 32);
    const uint32_t low_register = core.big_endian ? 59 : 58;
    const uint32_t high_register = core.big_endian ? 58 : 59;
    core.state->R[low_register] = low.Low32();
    core.state->R[high_register] = high.Low32();
    TraceRegister(core, low_register);
    TraceRegister(core, high_register);
    return result;
}

bool RunWideFraction(Processor* core, const CoreView& view, const DspContext& c, WideStatus wide) {
    const WideRow* row = Find(kWideRows, c.op);
    if (row == nullptr) {
        return false;
    }
    // Widening b first makes the product 64 bits; the largest, -2^31 x -2^31 = 2^62, still fits.
    // The lane forms reach the same Q62 scale through the shift by 16.
    const int64_t b = static_cast<int32_t>(c.src_b);
    // A 16-bit lane is the upper half of a 32-bit fraction.
    const Int128 product = row->c_lane < 0 ? Int128(b * static_cast<int32_t>(c.src_c))
                                           : Int128(b * Lane(c.src_c, row->c_lane)) << 16;
    const FractionResult r = WideFraction(view, product, row->form, wide);
    if (row->form.pair) {
        WritePairResult(core, c, r.value);
    } else if ((c.flags & DspContext::kWrite) != 0 && c.dst != nullptr) {
        *c.dst = static_cast<uint32_t>(r.value);
    }
    // The accumulator has been updated by now, whether or not the instruction writes a destination
    // or flags.
    if ((c.flags & DspContext::kSetFlags) != 0) {
        view.state->Z = r.zero;
        view.state->N = r.negative;
        view.state->V = r.clamped;
    }
    return true;
}

bool RunComplexFraction(const CoreView& view, const DspContext& c, bool real_high) {
    const ComplexRow* row = Find(kComplexRows, c.op);
    if (row == nullptr) {
        return false;
    }
    const int re = real_high ? 1 : 0;
    const int im = 1 - re;
    // Each partial product is pre-shifted by itself, then the two are summed.
    const auto product = [&](int b_lane, int c_lane) {
        const Int128 p(Lane(c.src_b, b_lane) * Lane(c.src_c, c_lane));
        return row->fractional ? PreShift(view, p, 32) : p;
    };
    const Int128 re_re = product(re, re);
    const Int128 im_im = product(im, im);
    const Int128 re_im = product(re, im);
    const Int128 im_re = product(im, re);
    // The conjugate forms compute b times the conjugate of c. With b and c both 3 + 4i the real
    // part is 9 + 16 = 25 and the imaginary part 4 x 3 - 3 x 4 = 0.
    const Int128 real = row->conjugate ? re_re + im_im : re_re - im_im;
    const Int128 imaginary = row->conjugate ? im_re - re_im : im_re + re_im;
    // Subtract stays false because the signs are already inside the two sums.
    const HalfForm form{row->accumulate, false, row->fractional, true};
    const HalfResult low = HalfFraction(view, false, real_high ? imaginary : real, form);
    const HalfResult high = HalfFraction(view, true, real_high ? real : imaginary, form);
    TraceAccDual(view);
    // Each half's result is the upper 16 bits of its rounded word: 0x12348000 and 0x5678FFFF pack
    // to 0x12345678.
    if ((c.flags & DspContext::kWrite) != 0 && c.dst != nullptr) {
        *c.dst = (high.word & 0xFFFF0000u) | low.word >> 16;
    }
    return true;
}

} // namespace kestro::sys::cpu::zv2dsp
