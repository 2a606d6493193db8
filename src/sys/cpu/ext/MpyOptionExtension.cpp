/*
 * Carries out the multiply, divide, accumulate and lane add or subtract operations of a simulated
 * core. Init binds the core and its state, notes the core's family and version, and installs a
 * handler per operation, so it has to run before a handler is called. IsDispatcheable works from
 * the options it is given and decides whether an operation is taken here. Handlers shared by
 * several operations find their row in a constant table and let it steer the arithmetic. They meet
 * in the 64-bit accumulator, kept in R58 and R59 and reached through ReadAcc and WriteAcc.
 */
#include "sys/cpu/ext/MpyOptionExtension.h"

#include <array>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "isa/trace/Tracer.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::sys::cpu {

namespace {

using Isa = arch::conf::IsaOptions;

constexpr uint32_t Index(ExtDspOp op) {
    return static_cast<uint32_t>(op);
}

// The claiming groups: a range of operations and the multiplier bit it needs.
struct Claim {
    // Both ends are inclusive and compared by enum value, so the order in which ExtDspOp declares
    // its operations decides what a claim covers.
    ExtDspOp first;
    ExtDspOp last;
    uint32_t multiplier;
    bool heron_only;
};
constexpr Claim kMultiplierClaims[] = {
    {ExtDspOp::mpyw, ExtDspOp::mpyuw, Isa::kMpy16, false},
    {ExtDspOp::mpy, ExtDspOp::mpyhu, Isa::kMpy32, false},
    {ExtDspOp::mac, ExtDspOp::vsubadd2h, Isa::kMac, true},
    {ExtDspOp::macd, ExtDspOp::vmac2hu, Isa::kMacd, true},
    {ExtDspOp::qmpyh, ExtDspOp::vsubadd, Isa::kQmpyh, true},
};

// How an accumulating operation forms its addend from the sources.
enum class Product : uint8_t {
    kWord,     // b * c
    kDualHalf, // b.h0 * c.h0 + b.h1 * c.h1
    kQuadHalf, // the same over both words of the pairs B and C
    kWordHalf, // c.h0 * B.lo + c.h1 * B.hi
};
enum class Delivery : uint8_t {
    kLowWord, // d := the low word of the accumulator
    kPair,    // the register pair := the accumulator
};
// Of the unsigned accumulations, how the exact overflow test reads: a carry out of 64 bits, or
// the accumulator's top bit falling from 1 to 0.
enum class CarryTest : uint8_t {
    kCarry,
    kTopBitFalls,
};

// One row steers Accumulate from end to end: product picks the addend, accumulates says whether
// the old accumulator is added to it, and delivery picks what the destination receives.
struct AccumulateRow {
    ExtDspOp op;
    Product product;
    // This also decides whether N is updated, since unsigned rows leave N as it was.
    bool is_signed;
    // When false, the addend replaces the accumulator and a flag-setting operation clears V.
    bool accumulates;
    Delivery delivery;
    // Consulted for unsigned rows on Heron version 2 and up; in signed rows it only fills the
    // field.
    CarryTest carry;
};

constexpr AccumulateRow kAccumulateRows[] = {
    {ExtDspOp::mac, Product::kWord, true, true, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::macu, Product::kWord, false, true, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::dmpyh, Product::kDualHalf, true, false, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::dmpyhu, Product::kDualHalf, false, false, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::dmach, Product::kDualHalf, true, true, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::dmachu, Product::kDualHalf, false, true, Delivery::kLowWord, CarryTest::kCarry},
    {ExtDspOp::macd, Product::kWord, true, true, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::macdu, Product::kWord, false, true, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::mpyd, Product::kWord, true, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::mpydu, Product::kWord, false, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::qmpyh, Product::kQuadHalf, true, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::qmpyhu, Product::kQuadHalf, false, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::dmpywh, Product::kWordHalf, true, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::dmpywhu, Product::kWordHalf, false, false, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::qmach, Product::kQuadHalf, true, true, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::qmachu, Product::kQuadHalf, false, true, Delivery::kPair, CarryTest::kTopBitFalls},
    {ExtDspOp::dmacwh, Product::kWordHalf, true, true, Delivery::kPair, CarryTest::kCarry},
    {ExtDspOp::dmacwhu, Product::kWordHalf, false, true, Delivery::kPair, CarryTest::kTopBitFalls},
};

// The lane operations: lane width and which lanes subtract (bit i for lane i, lane 0 lowest).
struct LaneRow {
    ExtDspOp op;
    uint32_t lane_bits;
    // For vaddsub2h, 0b10 adds lane 0 and subtracts lane 1.
    uint32_t subtracting;
};
constexpr LaneRow kLaneRows[] = {
    {ExtDspOp::vadd2h, 16, 0b00},      {ExtDspOp::vsub2h, 16, 0b11},      {ExtDspOp::vaddsub2h, 16, 0b10},
    {ExtDspOp::vsubadd2h, 16, 0b01},   {ExtDspOp::vadd4h, 16, 0b0000},    {ExtDspOp::vsub4h, 16, 0b1111},
    {ExtDspOp::vaddsub4h, 16, 0b1010}, {ExtDspOp::vsubadd4h, 16, 0b0101}, {ExtDspOp::vadd2, 32, 0b00},
    {ExtDspOp::vsub2, 32, 0b11},       {ExtDspOp::vaddsub, 32, 0b10},     {ExtDspOp::vsubadd, 32, 0b01},
};

// Row of each operation in `rows`, so that a routine finds its row with one index.
template <typename Row, size_t N> constexpr std::array<uint8_t, kDspOpCount> RowIndex(const Row (&rows)[N]) {
    // Operations without a row keep index 0 and would be taken for the first row, so a handler
    // that uses such a table may be installed only for operations listed in it.
    std::array<uint8_t, kDspOpCount> index{};
    for (size_t i = 0; i < N; ++i) {
        // The cast holds for tables of up to 256 rows, and if an operation were listed twice the
        // later row would win.
        index[Index(rows[i].op)] = static_cast<uint8_t>(i);
    }
    return index;
}
constexpr auto kAccumulateIndex = RowIndex(kAccumulateRows);
constexpr auto kLaneIndex = RowIndex(kLaneRows);

// Halves of a word, signed or unsigned, widened so that every product below is exact.
int64_t Half(uint32_t word, int n, bool is_signed) {
    // n is 0 for the low half and 1 for the high one. For 0x80000001 and n = 1 the half is 0x8000,
    // which becomes -32768 signed and 32768 unsigned.
    const uint32_t half = (word >> (16 * n)) & 0xFFFF;
    return is_signed ? int64_t{static_cast<int16_t>(half)} : int64_t{half};
}
int64_t Word(uint32_t word, bool is_signed) {
    return is_signed ? int64_t{static_cast<int32_t>(word)} : int64_t{word};
}

// The addend in two's complement. Unsigned products are below 2^49 and signed ones within
// +-2^48 (word by word: within 2^62), so no step overflows int64 except the unsigned 32x32
// product, which is formed in uint64.
uint64_t AddendOf(const AccumulateRow& row, const DspContext& c) {
    const bool s = row.is_signed;
    switch (row.product) {
    case Product::kWord:
        return s ? static_cast<uint64_t>(Word(c.src_b, true) * Word(c.src_c, true))
                 : uint64_t{c.src_b} * uint64_t{c.src_c};
    case Product::kDualHalf:
        // With signed halves, b = 0xFFFF0002 and c = 0x00030004 give 2 * 4 + (-1) * 3 = 5.
        return static_cast<uint64_t>(Half(c.src_b, 0, s) * Half(c.src_c, 0, s) +
                                     Half(c.src_b, 1, s) * Half(c.src_c, 1, s));
    case Product::kQuadHalf:
        return static_cast<uint64_t>(Half(c.src_b_lo, 0, s) * Half(c.src_c_lo, 0, s) +
                                     Half(c.src_b_lo, 1, s) * Half(c.src_c_lo, 1, s) +
                                     Half(c.src_b_hi, 0, s) * Half(c.src_c_hi, 0, s) +
                                     Half(c.src_b_hi, 1, s) * Half(c.src_c_hi, 1, s));
    case Product::kWordHalf:
        // With c = 0x00020003, B.lo = 10 and B.hi = 100 the addend is 3 * 10 + 2 * 100 = 230.
        return static_cast<uint64_t>(Half(c.src_c, 0, s) * Word(c.src_b_lo, s) +
                                     Half(c.src_c, 1, s) * Word(c.src_b_hi, s));
    }
    return 0;
}

bool TopBit(uint64_t v) {
    return (v >> 63) != 0;
}

// Lane by lane, each lane wrapping on its own.
uint64_t Lanes(uint64_t b, uint64_t c, uint32_t lane_bits, uint32_t lanes, uint32_t subtracting) {
    // lane_bits must stay below 64, or this shift would be undefined.
    const uint64_t mask = (uint64_t{1} << lane_bits) - 1;
    uint64_t result = 0;
    for (uint32_t i = 0; i < lanes; ++i) {
        const uint32_t shift = i * lane_bits;
        const uint64_t x = (b >> shift) & mask;
        const uint64_t y = (c >> shift) & mask;
        const uint64_t lane = ((subtracting >> i) & 1) != 0 ? x - y : x + y;
        // The mask drops a carry or borrow before it can reach the next lane: with 16-bit lanes, 1
        // - 2 becomes 0xFFFF.
        result |= (lane & mask) << shift;
    }
    return result;
}

uint64_t Pair(uint32_t hi, uint32_t lo) {
    return uint64_t{hi} << 32 | lo;
}

} // namespace

void MpyOptionExtension::Init(Processor* core, State* state) {
    Bind(core, state);
    const Isa& isa = core->isa_options();
    heron_ = isa.IsHeron();
    // The version counts only within the Heron family, so a core of another family leaves this
    // false whatever its version.
    heron_v2_ = heron_ && isa.version >= 2;
    using M = MpyOptionExtension;
    Install(ExtDspOp::mpyw, &M::MPYW);
    Install(ExtDspOp::mpyuw, &M::MPYUW);
    Install(ExtDspOp::mpy, &M::MPY);
    Install(ExtDspOp::mpyu, &M::MPYU);
    Install(ExtDspOp::mpyh, &M::MPYH);
    Install(ExtDspOp::mpyhu, &M::MPYHU);
    for (ExtDspOp op : {ExtDspOp::div, ExtDspOp::divu, ExtDspOp::rem, ExtDspOp::remu}) {
        Install(op, &M::Divide);
    }
    for (const AccumulateRow& row : kAccumulateRows) {
        Install(row.op, &M::Accumulate);
    }
    for (ExtDspOp op : {ExtDspOp::vmpy2h, ExtDspOp::vmpy2hu, ExtDspOp::vmac2h, ExtDspOp::vmac2hu}) {
        Install(op, &M::DualMultiply);
    }
    for (const LaneRow& row : kLaneRows) {
        // Two 16-bit lanes fit single registers, while four of them, or two 32-bit lanes, need
        // register pairs. The comparison relies on the two-lane operations being declared before
        // the four-lane ones.
        Install(row.op, row.lane_bits == 16 && Index(row.op) <= Index(ExtDspOp::vsubadd2h)
                            ? &M::LaneAddSubtract32
                            : &M::LaneAddSubtract64);
    }
}

bool MpyOptionExtension::IsDispatcheable(ExtDspOp op, const Isa& isa) const {
    const uint32_t n = Index(op);
    // Division is settled before dsp_option is looked at, so a core with a DSP option can still
    // divide here.
    if (n >= Index(ExtDspOp::div) && n <= Index(ExtDspOp::remu)) {
        // The divider serves with or without a DSP option, unless the DSP's own divider does.
        return isa.dsp_divsqrt_option != 1 && isa.div_rem_option != 0;
    }
    if (isa.dsp_option != 0) {
        return false;
    }
    for (const Claim& claim : kMultiplierClaims) {
        if (n >= Index(claim.first) && n <= Index(claim.last)) {
            return (isa.mpy_options & claim.multiplier) != 0 &&
                   (!claim.heron_only || (isa.family & Isa::kFamilyHeron) != 0);
        }
    }
    return false;
}

bool MpyOptionExtension::BigEndian() const {
    return core_ != nullptr && core_->big_endian();
}

uint64_t MpyOptionExtension::ReadAcc() const {
    // The low word is in R58 on a little-endian core and in R59 on a big-endian one, and WriteAcc
    // must keep the same order. In little endian, R58 = 1 and R59 = 2 read as 0x0000000200000001.
    const uint32_t lo = state_->R[BigEndian() ? 59 : 58];
    const uint32_t hi = state_->R[BigEndian() ? 58 : 59];
    return Pair(hi, lo);
}

void MpyOptionExtension::WriteAcc(uint64_t value) {
    state_->R[BigEndian() ? 59 : 58] = static_cast<uint32_t>(value);
    state_->R[BigEndian() ? 58 : 59] = static_cast<uint32_t>(value >> 32);
}

void MpyOptionExtension::TraceAcc() {
    if (core_ == nullptr || !core_->trace_flag() || core_->tracer() == nullptr) {
        return;
    }
    isa::trace::Tracer& tracer = *core_->tracer();
    tracer.custom.reg = 58;
    // The registers are reported by number, not as low and high word. They are read afresh here,
    // so the call has to follow WriteAcc.
    tracer.custom.value[0] = state_->R[58];
    tracer.custom.value[1] = state_->R[59];
    tracer.AddCustomWriteBackPairSideEffect();
    tracer.TraceFormatCustomSideEffect();
}

// Marks the instruction as writing no destination, both for the tracer and for the co-simulation
// delta. Divide needs this where it leaves the destination untouched, as a write that never
// happened could otherwise be reported.
void MpyOptionExtension::SuppressWriteBack() {
    if (core_ == nullptr) {
        return;
    }
    if (core_->trace_flag() && core_->tracer() != nullptr) {
        core_->tracer()->write_back.enabled = 0;
    }
    if (core_->sim_options().cosim && core_->delta() != nullptr) {
        core_->delta()->SetWriteBackEnabled(false);
    }
}

// The sign is passed in because unsigned multiplies clear N even when bit 31 of the value is set.
// V is left to the callers.
void MpyOptionExtension::SetZN(uint32_t value, bool negative, const DspContext& c) {
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->Z = value == 0;
        state_->N = negative;
    }
}

void MpyOptionExtension::MPYW(const DspContext& c) {
    // Two signed halves multiply to at most 2^30 in magnitude, so 32 bits hold the product and V
    // can be cleared.
    const uint32_t d = static_cast<uint32_t>(Half(c.src_b, 0, true) * Half(c.src_c, 0, true));
    *c.dst = d;
    SetZN(d, (d >> 31) != 0, c);
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->V = 0;
    }
}

void MpyOptionExtension::MPYUW(const DspContext& c) {
    const uint32_t d = static_cast<uint32_t>(Half(c.src_b, 0, false) * Half(c.src_c, 0, false));
    *c.dst = d;
    // 0xFFFF * 0xFFFF is 0xFFFE0001, where bit 31 is part of the magnitude and not a sign.
    SetZN(d, false, c);
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->V = 0;
    }
}

void MpyOptionExtension::MPY(const DspContext& c) {
    Multiply(*state_, true, c.src_b, c.src_c, c.dst, (c.flags & DspContext::kSetFlags) != 0);
}

void MpyOptionExtension::MPYU(const DspContext& c) {
    Multiply(*state_, false, c.src_b, c.src_c, c.dst, (c.flags & DspContext::kSetFlags) != 0);
}

void MpyOptionExtension::MPYH(const DspContext& c) {
    // Even -2^31 times itself is 2^62 and fits int64; its high word is 0x40000000.
    const uint64_t p = static_cast<uint64_t>(Word(c.src_b, true) * Word(c.src_c, true));
    const uint32_t d = static_cast<uint32_t>(p >> 32);
    *c.dst = d;
    SetZN(d, (d >> 31) != 0, c);
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->V = 0;
    }
}

void MpyOptionExtension::MPYHU(const DspContext& c) {
    // src_b is widened first, since a 32-bit multiplication would lose the very word wanted here.
    const uint32_t d = static_cast<uint32_t>((uint64_t{c.src_b} * c.src_c) >> 32);
    *c.dst = d;
    SetZN(d, false, c);
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state_->V = 0;
    }
}

void MpyOptionExtension::Divide(const DspContext& c) {
    const bool set_flags = (c.flags & DspContext::kSetFlags) != 0;
    const bool write = (c.flags & DspContext::kWrite) != 0;
    // A true return means the helper has dealt with the division; the rest handles operands it
    // turns down.
    if (DivideDefined(*state_, static_cast<ExtDspOp>(c.op), c.src_b, c.src_c, c.dst, write, set_flags)) {
        return;
    }
    // With DZ clear, a zero divisor takes the same path as other operands that were turned down.
    if (c.src_c == 0 && state_->DZ != 0) {
        RaiseDivideByZero(core_);
        return;
    }
    if (heron_ && write) {
        *c.dst = 0;
    } else {
        SuppressWriteBack();
    }
    if (set_flags) {
        state_->V = 1;
        state_->N = 0;
        state_->Z = 0;
    }
}

bool MpyOptionExtension::Overflows(ExtDspOp op, uint64_t old, uint64_t addend, uint64_t result) const {
    const AccumulateRow& row = kAccumulateRows[kAccumulateIndex[Index(op)]];
    if (!heron_v2_) {
        // Other cores judge by bit 63 alone: 0x7FFFFFFFFFFFFFFF + 1 turns it on and sets V, signed
        // or unsigned.
        return row.is_signed ? TopBit(result) != TopBit(old) : TopBit(result) && !TopBit(old);
    }
    if (row.is_signed) {
        int64_t sum;
        // The builtin tells whether the exact sum fits int64; sum is dropped because the caller
        // already holds the wrapped result.
        return __builtin_add_overflow(static_cast<int64_t>(old), static_cast<int64_t>(addend), &sum);
    }
    if (row.carry == CarryTest::kTopBitFalls) {
        // The addends of these rows stay below 2^49, so the top bit can fall only when the sum
        // carries out of bit 63.
        return TopBit(old) && !TopBit(result);
    }
    // A wrapped sum is smaller than its start: 0xFFFFFFFFFFFFFFFF + 2 gives 1.
    return result < old;
}

void MpyOptionExtension::Accumulate(const DspContext& c) {
    const AccumulateRow& row = kAccumulateRows[kAccumulateIndex[c.op % kDspOpCount]];
    const uint64_t old = ReadAcc();
    const uint64_t addend = AddendOf(row, c);
    // Unsigned addition wraps without undefined behaviour and still serves negative addends: 5 +
    // (-7) gives 0xFFFFFFFFFFFFFFFE.
    const uint64_t result = row.accumulates ? old + addend : addend;
    WriteAcc(result);
    if (row.delivery == Delivery::kLowWord) {
        *c.dst = static_cast<uint32_t>(result);
    } else {
        WritePairResult(core_, c, result);
    }
    if ((c.flags & DspContext::kSetFlags) != 0) {
        if (row.is_signed) {
            state_->N = TopBit(result);
        }
        // An accumulating operation keeps a V that is already set, so one test after a series of
        // them finds an overflow in any step.
        state_->V = row.accumulates ? (state_->V != 0 || Overflows(row.op, old, addend, result)) : false;
    }
    TraceAcc();
}

void MpyOptionExtension::DualMultiply(const DspContext& c) {
    const bool is_signed = c.op == Index(ExtDspOp::vmpy2h) || c.op == Index(ExtDspOp::vmac2h);
    const bool accumulates = c.op == Index(ExtDspOp::vmac2h) || c.op == Index(ExtDspOp::vmac2hu);
    uint32_t lo = static_cast<uint32_t>(Half(c.src_b, 0, is_signed) * Half(c.src_c, 0, is_signed));
    uint32_t hi = static_cast<uint32_t>(Half(c.src_b, 1, is_signed) * Half(c.src_c, 1, is_signed));
    if (accumulates) {
        const uint64_t acc = ReadAcc();
        // Each product is added to its own accumulator word in 32 bits, so a carry out of lo is
        // dropped and does not reach hi.
        lo += static_cast<uint32_t>(acc);
        hi += static_cast<uint32_t>(acc >> 32);
    }
    const uint64_t result = Pair(hi, lo);
    // Only later Heron cores keep the result in the accumulator as well.
    if (heron_v2_) {
        WriteAcc(result);
    }
    WritePairResult(core_, c, result);
    if (heron_v2_) {
        TraceAcc();
    }
}

void MpyOptionExtension::LaneAddSubtract32(const DspContext& c) {
    const LaneRow& row = kLaneRows[kLaneIndex[c.op % kDspOpCount]];
    *c.dst = static_cast<uint32_t>(Lanes(c.src_b, c.src_c, 16, 2, row.subtracting));
}

void MpyOptionExtension::LaneAddSubtract64(const DspContext& c) {
    const LaneRow& row = kLaneRows[kLaneIndex[c.op % kDspOpCount]];
    const uint64_t b = Pair(c.src_b_hi, c.src_b_lo);
    const uint64_t v = Pair(c.src_c_hi, c.src_c_lo);
    // The division gives four lanes of 16 bits or two of 32.
    WritePairResult(core_, c, Lanes(b, v, row.lane_bits, 64 / row.lane_bits, row.subtracting));
}

} // namespace kestro::sys::cpu
