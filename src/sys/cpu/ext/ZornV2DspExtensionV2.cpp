/*
 * Binds the DSP instructions of one processor to member routines and executes them. Init caches
 * the configuration options and installs one routine per opcode range, while IsDispatcheable says
 * which opcodes a given configuration claims. A routine takes its operands and opcode from the
 * DspContext, writes the destination, and where the instruction calls for it updates the
 * accumulator register pair and the status flags. Fractional and complex arithmetic goes to the
 * zv2dsp helpers, which see the processor through the CoreView that View builds. The two
 * butterflies depend on order: the second works from the accumulator left by the first and then
 * loads X for the next pair.
 */
#include "sys/cpu/ext/ZornV2DspExtensionV2.h"

#include <algorithm>
#include <cmath>

#include "ZornV2DspFraction.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "isa/trace/Tracer.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

using zv2dsp::Int128;
using zv2dsp::Int256;
using Op = ExtDspOp;

constexpr uint32_t kDspCtrl = aux::AUX_59F;
// The X operand of the butterflies, which the second one reloads.
constexpr uint32_t kButterflyX = aux::AUX_598;

constexpr size_t Index(Op op) {
    return static_cast<size_t>(op);
}

// Both ends are included, so membership rests on the enumerator order of ExtDspOp. An opcode
// inserted between first and last is claimed without any change here.
struct Range {
    Op first;
    Op last;
};
// Claimed from dsp_option 2 on; division and remainder also need the divide option.
constexpr Range kClaims[] = {
    {Op::mpyw, Op::mpyhu},      {Op::mpyf, Op::msubdf},    {Op::mpywhfm, Op::mpywhflr},
    {Op::cmpyhnfr, Op::getacc}, {Op::aslacc, Op::aslsacc}, {Op::vperm, Op::divf},
};
constexpr Range kDivision = {Op::div, Op::remu};

bool In(const Range& range, size_t n) {
    return n >= Index(range.first) && n <= Index(range.last);
}

int32_t S32(uint32_t v) {
    return static_cast<int32_t>(v);
}
// Sign-extended 16-bit half of v, lane 0 being the low one. The 64-bit return type lets callers
// multiply and add lanes without overflow, since -32768 * -32768 is already 2^30.
int64_t Lane(uint32_t v, int lane) {
    return static_cast<int16_t>(v >> (16 * lane));
}
uint32_t Byte(uint32_t v, int n) {
    return (v >> (8 * n)) & 0xFF;
}

// floor(sqrt(n)) for n below 2^63: the extended-precision root, made exact.
uint64_t FloorSqrt(uint64_t n) {
    auto root = static_cast<uint64_t>(std::sqrt(static_cast<long double>(n)));
    // The two loops correct the floating-point estimate in either direction. With a 53-bit long
    // double, n = 2^62 - 1 rounds up to 2^62, whose root 2^31 squares past n and is stepped down
    // to 2^31 - 1.
    while (root * root > n) {
        --root;
    }
    while ((root + 1) * (root + 1) <= n) {
        ++root;
    }
    return root;
}

} // namespace

// With a null core the state is still bound and the routines installed, but the cached options
// keep the values they had.
void ZornV2DspExtensionV2::Init(Processor* core, State* state) {
    Bind(core, state);
    if (core != nullptr) {
        const arch::conf::IsaOptions& isa = core->isa_options();
        dsp_option_ = isa.dsp_option;
        accshift_option_ = isa.dsp_accshift_option;
        xy_option_ = isa.xy_option;
    }
    using U = ZornV2DspExtensionV2;
    // Rows include both ends and follow enumerator order. Where several opcodes share a routine,
    // the routine or its helper tells them apart by c.op.
    const struct {
        Op first;
        Op last;
        void (U::*routine)(const DspContext&);
    } rows[] = {
        {Op::mpyw, Op::mpyw, &U::MPYW},
        {Op::mpyuw, Op::mpyuw, &U::MPYUW},
        {Op::mpy, Op::mpy, &U::MPY},
        {Op::mpyu, Op::mpyu, &U::MPYU},
        {Op::mpyh, Op::mpyh, &U::MPYM},
        {Op::mpyhu, Op::mpyhu, &U::MPYMU},
        {Op::div, Op::remu, &U::Divide},
        {Op::mpyf, Op::msubdf, &U::MPYF},
        {Op::mpywhfm, Op::mpywhflr, &U::MPYWHF},
        {Op::macwhfl, Op::msubwhflr, &U::MPYWHF},
        {Op::cmpyhnfr, Op::cmacchfr, &U::CMPY},
        {Op::cbflyhf0r, Op::cbflyhf0r, &U::CBFLYHF0R},
        {Op::cbflyhf1r, Op::cbflyhf1r, &U::CBFLYHF1R},
        {Op::setacc, Op::setacc, &U::SETACC},
        {Op::getacc, Op::getacc, &U::GETACC},
        {Op::aslacc, Op::aslsacc, &U::ASLACC},
        {Op::vperm, Op::vperm, &U::VPERM},
        {Op::vpack2hl, Op::vext2bhmf, &U::VPACK},
        {Op::macwhkl, Op::mpywhkul, &U::MPYWHKL},
        {Op::adcs, Op::sbcs, &U::ADCS},
        {Op::satf, Op::satf, &U::SATF},
        {Op::sqrt, Op::sqrt, &U::SQRT},
        {Op::sqrtf, Op::sqrtf, &U::SQRTF},
        {Op::divf, Op::divf, &U::DIVF},
    };
    // Rows are installed whatever the options say; the option test is made in IsDispatcheable.
    for (const auto& row : rows) {
        for (size_t op = Index(row.first); op <= Index(row.last); ++op) {
            Install(static_cast<Op>(op), row.routine);
        }
    }
}

// Judges by the isa argument, not by the options cached in Init. Division is tested first and
// needs the divide option to be exactly 1; an opcode outside all the ranges is refused.
bool ZornV2DspExtensionV2::IsDispatcheable(ExtDspOp op, const arch::conf::IsaOptions& isa) const {
    if (isa.dsp_option < 2) {
        return false;
    }
    const size_t n = Index(op);
    if (In(kDivision, n)) {
        return isa.dsp_divsqrt_option == 1;
    }
    return std::any_of(std::begin(kClaims), std::end(kClaims), [n](const Range& r) { return In(r, n); });
}

// Without a core the byte order counts as little-endian, matching View.
bool ZornV2DspExtensionV2::BigEndian() const {
    return core_ != nullptr && core_->big_endian();
}

// Built afresh on each call, so a change of the trace flag shows in the next view. The tracer is
// passed on only while tracing is on.
zv2dsp::CoreView ZornV2DspExtensionV2::View() const {
    if (core_ == nullptr) {
        return {state_, false, dsp_option_};
    }
    return {state_, core_->big_endian(), dsp_option_, core_->trace_flag() ? core_->tracer() : nullptr};
}

// Honours kWrite, unlike Deliver, which looks only at whether dst is null.
void ZornV2DspExtensionV2::Write(const DspContext& c, uint32_t result) {
    if ((c.flags & DspContext::kWrite) != 0 && c.dst != nullptr) {
        *c.dst = result;
    }
}

// The sign comes from the caller because bit 31 of the result need not be it: an unsigned quotient
// of 0x80000000 is not negative. V is left to the caller.
void ZornV2DspExtensionV2::SetZN(const DspContext& c, uint32_t result, bool negative) {
    if (SetsFlags(c)) {
        state_->Z = result == 0;
        state_->N = negative;
    }
}

// The low control byte is a signed count, positive for left. With the limit of 8, 0xF0 is -16 and
// becomes -8; with the limit of 72, 0x7F is 127 and becomes 72.
int ZornV2DspExtensionV2::ShiftAmount(uint32_t control) const {
    const int limit = accshift_option_ == 2 ? 72 : 8;
    return std::clamp<int>(static_cast<int8_t>(control & 0xFF), -limit, limit);
}

// Multiplies: the accumulator stays as it is, and the destination is always written.

namespace {

// negative is kept apart from result because MPY takes the sign from the full 64-bit product, not
// from the word it delivers.
struct Product {
    uint32_t result;
    bool negative;
    bool overflow;
};

void Deliver(State& state, const DspContext& c, Product p) {
    if (c.dst != nullptr) {
        *c.dst = p.result;
    }
    if ((c.flags & DspContext::kSetFlags) != 0) {
        state.Z = p.result == 0;
        state.N = p.negative;
        state.V = p.overflow;
    }
}

} // namespace

void ZornV2DspExtensionV2::MPYW(const DspContext& c) {
    // A product of two signed 16-bit lanes has a magnitude of at most 2^30, so it fits the word,
    // bit 31 is its true sign and V can be 0.
    const auto p = static_cast<uint32_t>(Lane(c.src_b, 0) * Lane(c.src_c, 0));
    Deliver(*state_, c, {p, (p >> 31) != 0, false});
}

void ZornV2DspExtensionV2::MPYUW(const DspContext& c) {
    // The largest product, 0xFFFF * 0xFFFF = 0xFFFE0001, still fits 32 bits, so V is 0. N is 0
    // even when bit 31 is set, as the value is unsigned.
    Deliver(*state_, c, {(c.src_b & 0xFFFF) * (c.src_c & 0xFFFF), false, false});
}

void ZornV2DspExtensionV2::MPY(const DspContext& c) {
    const int64_t p = int64_t{S32(c.src_b)} * S32(c.src_c);
    // Overflow means that the low word, sign-extended, differs from the product. 0x10000 * 0x8000
    // is 2^31: the word is 0x80000000, yet N is 0 and V is 1.
    Deliver(*state_, c, {static_cast<uint32_t>(p), p < 0, p != int64_t{static_cast<int32_t>(p)}});
}

void ZornV2DspExtensionV2::MPYU(const DspContext& c) {
    const uint64_t p = uint64_t{c.src_b} * c.src_c;
    // Z looks at the low word alone: 0x10000 * 0x10000 delivers 0 with both Z and V set.
    Deliver(*state_, c, {static_cast<uint32_t>(p), false, (p >> 32) != 0});
}

void ZornV2DspExtensionV2::MPYM(const DspContext& c) {
    // Z also describes just the high word, so 3 * 5 sets it, while -1 * 1 gives 0xFFFFFFFF and
    // sets N.
    const auto high =
        static_cast<uint32_t>(static_cast<uint64_t>(int64_t{S32(c.src_b)} * S32(c.src_c)) >> 32);
    Deliver(*state_, c, {high, (high >> 31) != 0, false});
}

void ZornV2DspExtensionV2::MPYMU(const DspContext& c) {
    Deliver(*state_, c, {static_cast<uint32_t>((uint64_t{c.src_b} * c.src_c) >> 32), false, false});
}

// Division: the quotient and remainder also go to the accumulator. A zero divisor raises the
// division exception when STATUS32.DZ asks for it; otherwise it, like the signed pair that
// overflows, gives no result at all and sets V.

bool ZornV2DspExtensionV2::DivisorFault(const DspContext& c) {
    if (c.src_c != 0) {
        return false;
    }
    // Both zero-divisor paths return true, and the caller must then leave at once, since dividing
    // by zero is undefined in C++.
    if (state_->DZ == 0) {
        NoResult(c);
        return true;
    }
    RaiseDivideByZero(core_);
    return true;
}

// Calls off the write-back in the XY memory, the trace and the cosimulation delta, and leaves the
// destination and accumulator registers alone. It uses core_ without a null test, so a core must
// be bound.
void ZornV2DspExtensionV2::NoResult(const DspContext& c) {
    if (xy_option_ && core_->xy_memory() != nullptr) {
        core_->xy_memory()->DoCustomAction({xy::XyMemoryInterface::kActionEnableCommit, 0});
    }
    if (core_->trace_flag() && core_->tracer() != nullptr) {
        core_->tracer()->write_back.enabled = 0;
    }
    if (core_->sim_options().cosim && core_->delta() != nullptr) {
        core_->delta()->SetWriteBackEnabled(false);
    }
    if (SetsFlags(c)) {
        state_->V = 1;
        state_->N = 0;
        state_->Z = 0;
    }
}

// The low register takes the remainder and the high one the quotient; the square roots store their
// residue and root the same way. Callers write the destination first, so if it is one of these two
// registers, the value stored here wins.
void ZornV2DspExtensionV2::SetQuotientAndRemainder(uint32_t quotient, uint32_t remainder) {
    state_->R[LowRegister()] = remainder;
    state_->R[HighRegister()] = quotient;
    zv2dsp::TraceAccDual(View());
}

void ZornV2DspExtensionV2::Divide(const DspContext& c) {
    const Op op = static_cast<Op>(c.op);
    const bool is_signed = op == Op::div || op == Op::rem;
    if (DivisorFault(c)) {
        return;
    }
    // The true quotient, 2^31, does not fit a signed word, and the C++ division would be
    // undefined, so this pair must be caught before the operators below.
    if (is_signed && c.src_b == 0x80000000u && c.src_c == 0xFFFFFFFFu) {
        NoResult(c);
        return;
    }
    uint32_t quotient;
    uint32_t remainder;
    if (is_signed) {
        // C++ truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 gives
        // -3 and -1.
        quotient = static_cast<uint32_t>(S32(c.src_b) / S32(c.src_c));
        remainder = static_cast<uint32_t>(S32(c.src_b) % S32(c.src_c));
    } else {
        quotient = c.src_b / c.src_c;
        remainder = c.src_b % c.src_c;
    }
    // Z and N describe the value the instruction delivers, while the accumulator gets both values
    // for all four opcodes.
    const uint32_t written = op == Op::rem || op == Op::remu ? remainder : quotient;
    Write(c, written);
    SetQuotientAndRemainder(quotient, remainder);
    SetZN(c, written, is_signed && S32(written) < 0);
    if (SetsFlags(c)) {
        state_->V = 0;
    }
}

void ZornV2DspExtensionV2::DIVF(const DspContext& c) {
    if (DivisorFault(c)) {
        return;
    }
    // Widened to 64 bits so that std::abs can represent the magnitude of 0x80000000, which is
    // 2^31.
    const int64_t d = S32(c.src_b);
    const int64_t v = S32(c.src_c);
    uint32_t quotient;
    uint32_t remainder;
    if (std::abs(d) >= std::abs(v)) {
        // A quotient of magnitude 1 or more saturates; -v / v is exactly -1.0.
        quotient = (d < 0) == (v < 0) ? 0x7FFFFFFFu : 0x80000000u;
        // The low 32 bits of b * 2^31 - c * quotient, with unsigned wraparound intended. For b = c
        // = 1 the quotient is 0x7FFFFFFF and the remainder 0x80000000 - 0x7FFFFFFF = 1.
        remainder = (c.src_b << 31) - c.src_c * quotient;
    } else {
        // Scaling by 2^31 makes the quotient a 1.31 fraction: 1 / 2 gives 0x40000000, or 0.5.
        // Since |d| < |v| <= 2^31, the dividend stays below 2^62 in magnitude and the quotient
        // fits a signed word.
        const int64_t dividend = d * (int64_t{1} << 31);
        quotient = static_cast<uint32_t>(dividend / v);
        remainder = static_cast<uint32_t>(dividend % v);
    }
    Write(c, quotient);
    SetQuotientAndRemainder(quotient, remainder);
    SetZN(c, quotient, (quotient >> 31) != 0);
    if (SetsFlags(c)) {
        state_->V = 0;
    }
}

void ZornV2DspExtensionV2::SQRT(const DspContext& c) {
    const auto root = static_cast<uint32_t>(FloorSqrt(c.src_c));
    Write(c, root);
    // The root of a 32-bit operand is at most 65535, so root * root cannot overflow. An operand of
    // 10 leaves root 3 and residue 1. N and V keep their values.
    SetQuotientAndRemainder(root, c.src_c - root * root);
    if (SetsFlags(c)) {
        state_->Z = root == 0;
    }
}

void ZornV2DspExtensionV2::SQRTF(const DspContext& c) {
    // The extra 2^31 makes the root a 1.31 fraction like the operand: 0x20000000 (0.25) becomes
    // 2^60, whose root is 0x40000000 (0.5). Even the largest operand stays below the 2^63 that
    // FloorSqrt requires.
    const uint64_t radicand = uint64_t{c.src_c} << 31;
    const uint64_t root = FloorSqrt(radicand);
    Write(c, static_cast<uint32_t>(root));
    SetQuotientAndRemainder(static_cast<uint32_t>(root), static_cast<uint32_t>(radicand - root * root));
    if (SetsFlags(c)) {
        state_->Z = root == 0;
    }
}

void ZornV2DspExtensionV2::SATF(const DspContext& c) {
    // Judges an earlier operation by the V and N it left, so nothing may change these flags in
    // between. Without overflow the operand passes through; with it the result is all ones when N
    // is clear and 0 when N is set.
    const uint32_t result = state_->V == 0 ? c.src_c : state_->N == 0 ? 0xFFFFFFFFu : 0u;
    Write(c, result);
}

void ZornV2DspExtensionV2::ADCS(const DspContext& c) {
    const Int128 carry(static_cast<uint32_t>(state_->C != 0 ? 1 : 0));
    Int128 sum = c.op == static_cast<uint32_t>(Op::adcs)
                     ? Int128(S32(c.src_b)) + Int128(S32(c.src_c)) + carry
                     : Int128(S32(c.src_b)) - Int128(S32(c.src_c)) - carry;
    // The carry goes into the wide sum before the one clamp. 0x7FFFFFFF + 0 with carry 1 makes
    // 2^31, which is clamped to 0x7FFFFFFF and reported as clamped.
    const bool clamped = zv2dsp::Sat(sum, 31, sum);
    if (clamped) {
        zv2dsp::SetSticky(View());
    }
    const uint32_t result = sum.Low32();
    Write(c, result);
    SetZN(c, result, sum.IsNegative());
    if (SetsFlags(c)) {
        state_->V = clamped;
        // C is an input of this operation too, so it may be cleared only after the sum has been
        // formed.
        state_->C = 0;
    }
}

// Packing and permutation: the destination is always written, no flags.

void ZornV2DspExtensionV2::VPERM(const DspContext& c) {
    uint32_t result = 0;
    // Carries the top bit of the last selected byte up to later sign bytes. With b = 0x80 and
    // control 0xE248, byte 0 is copied and the other three repeat its sign, giving 0xFFFFFF80.
    uint32_t sign = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t field = (c.src_c >> (3 * i)) & 7;
        uint32_t byte = 0;
        if (((c.src_c >> (12 + i)) & 1) == 0) {
            // A byte of b, or zero.
            byte = (field & 4) != 0 ? 0 : Byte(c.src_b, static_cast<int>(field & 3));
            sign = byte >> 7;
        } else {
            // A sign byte repeating the nearest lower selected byte, or zero.
            byte = (field & 1) != 0 && sign != 0 ? 0xFF : 0;
            // Choosing zero here also clears the sign, so higher sign bytes stay zero until
            // another byte is selected.
            sign &= field & 1;
        }
        result |= byte << (8 * i);
    }
    if (c.dst != nullptr) {
        *c.dst = result;
    }
}

// Only the two halfword packs use b; the byte forms take everything from c. With c = 0x11223344,
// vpack2hbl gives 0x2244 and vpack2hblf 0x1133, while vext2bhlf puts the low bytes at the top of
// each half, 0x33004400.
void ZornV2DspExtensionV2::VPACK(const DspContext& c) {
    const uint32_t b = c.src_b;
    const uint32_t x = c.src_c;
    uint32_t result = 0;
    switch (static_cast<Op>(c.op)) {
    case Op::vpack2hl:
        result = b << 16 | (x & 0xFFFF);
        break;
    case Op::vpack2hm:
        result = (b & 0xFFFF0000u) | x >> 16;
        break;
    case Op::vpack2hbl:
        result = Byte(x, 2) << 8 | Byte(x, 0);
        break;
    case Op::vpack2hbm:
        result = Byte(x, 2) << 24 | Byte(x, 0) << 16;
        break;
    case Op::vpack2hblf:
        result = Byte(x, 3) << 8 | Byte(x, 1);
        break;
    case Op::vpack2hbmf:
        result = Byte(x, 3) << 24 | Byte(x, 1) << 16;
        break;
    case Op::vext2bhlf:
        result = Byte(x, 1) << 24 | Byte(x, 0) << 8;
        break;
    case Op::vext2bhmf:
        result = Byte(x, 3) << 24 | Byte(x, 2) << 8;
        break;
    default:
        KESTRO_UNREACHABLE();
    }
    if (c.dst != nullptr) {
        *c.dst = result;
    }
}

// Fractional, complex and butterfly multiply-accumulates. Real and imaginary lanes follow the
// byte order: a big-endian core keeps the real part in the hi lane and the high half.

void ZornV2DspExtensionV2::MPYF(const DspContext& c) {
    // A false return counts as impossible, so each opcode that Init routes here, directly or
    // through MPYWHF, must be one that RunWideFraction accepts.
    if (!zv2dsp::RunWideFraction(core_, View(), c, zv2dsp::WideStatus::kFromValue)) {
        KESTRO_UNREACHABLE();
    }
}

void ZornV2DspExtensionV2::MPYWHF(const DspContext& c) {
    MPYF(c);
}

void ZornV2DspExtensionV2::MPYWHKL(const DspContext& c) {
    const Op op = static_cast<Op>(c.op);
    const bool is_signed = op == Op::mpywhkl || op == Op::macwhkl;
    const bool accumulates = op == Op::macwhkl || op == Op::macwhkul;
    const zv2dsp::CoreView core = View();
    // Floor division by 2^16.
    const Int128 p = is_signed ? Int128(int64_t{S32(c.src_b)} * Lane(c.src_c, 0)) >> 16
                               : Int128(uint64_t{c.src_b} * (c.src_c & 0xFFFF)) >> 16;
    Int128 start(0);
    if (accumulates) {
        // The accumulator is read with the signedness of the opcode, so the bits above the view
        // extend correctly into the wide sum.
        start = is_signed ? zv2dsp::GetAccHi(core) : zv2dsp::GetAccHiU(core);
    }
    const Int128 s = start + p;
    Write(c, s.Low32());
    zv2dsp::SetAccHi(core, s);
    zv2dsp::TraceAccHi(core);
    if (!SetsFlags(c)) {
        return;
    }
    // The range check covers the guard byte when there is one, so a sum may pass 32 bits without
    // counting as overflow.
    const unsigned width = zv2dsp::Guarded(core) ? 40 : 32;
    Int128 unused;
    // Sat serves only as a range test here: the clamped value is thrown away, and the result and
    // accumulator have already taken the unclamped sum.
    const bool overflow = is_signed ? zv2dsp::Sat(s, static_cast<uint16_t>(width - 1), unused)
                                    : s.IsNegative() || !(s >> width).IsZero();
    if (is_signed) {
        // N is the top bit of the accumulator view, not of the result. With guard bits a sum of
        // 2^31 leaves N clear although bit 31 of the result is set.
        state_->N = s.Bit(width - 1);
    } else if (!accumulates) {
        state_->N = 0;
    }
    if (accumulates) {
        // Accumulating forms only ever add to V, so an overflow early in a chain is still visible
        // at its end. They leave Z alone, and the unsigned one leaves N alone too.
        state_->V = state_->V != 0 || overflow;
    } else {
        state_->V = overflow;
        state_->Z = s.Low32() == 0;
    }
}

void ZornV2DspExtensionV2::CMPY(const DspContext& c) {
    if (!zv2dsp::RunComplexFraction(View(), c, BigEndian())) {
        KESTRO_UNREACHABLE();
    }
}

void ZornV2DspExtensionV2::CBFLYHF0R(const DspContext& c) {
    const int re = BigEndian() ? 1 : 0;
    const int im = 1 - re;
    const uint32_t x = state_->auxs[kButterflyX];
    const uint32_t b = c.src_b;
    const uint32_t w = c.src_c;
    // Multiplying X by 2^15 brings its 1.15 lanes to the 2^30 scale of the products: 0x4000 (0.5)
    // becomes 0x20000000. The three terms can reach about 3 * 2^30 in magnitude, beyond int32_t,
    // hence the 64-bit sums.
    const int64_t real = Lane(x, re) * 0x8000 + Lane(b, re) * Lane(w, re) - Lane(b, im) * Lane(w, im);
    const int64_t imaginary = Lane(x, im) * 0x8000 + Lane(b, re) * Lane(w, im) + Lane(b, im) * Lane(w, re);
    // Each sum goes to the half that holds its lane.
    Butterfly(c, re == 0 ? real : imaginary, re == 0 ? imaginary : real);
}

void ZornV2DspExtensionV2::CBFLYHF1R(const DspContext& c) {
    const uint32_t x = state_->auxs[kButterflyX];
    // X - W.Y from the X + W.Y the first butterfly left: 2X - (X + W.Y), lane by lane.
    const int64_t low = Lane(x, 0) * 0x10000 - S32(state_->R[LowRegister()]);
    const int64_t high = Lane(x, 1) * 0x10000 - S32(state_->R[HighRegister()]);
    Butterfly(c, low, high);
    // Loads X for the next pair of butterflies. It must follow the read of the old X above.
    state_->auxs[kButterflyX] = c.src_c;
}

void ZornV2DspExtensionV2::Butterfly(const DspContext& c, int64_t low, int64_t high) {
    Write(c, zv2dsp::ButterflyResult(View(), Int128(low), Int128(high)));
}

// Accumulator set, get and shift. Their control words differ bit for bit from the first
// version's, so nothing here is shared with it.

namespace {

// The value of control bits 9:8. These names fit the accumulator views; in the raw form of SETACC
// the same four codes pick other places.
enum Target : uint32_t { kWide = 0, kLowHalf = 1, kHighHalf = 2, kBothHalves = 3 };

uint32_t TargetOf(uint32_t control) {
    return (control >> 8) & 3;
}

} // namespace

void ZornV2DspExtensionV2::SETACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const uint32_t b = c.src_b;
    const uint32_t target = TargetOf(c.src_c);
    // With bit 0 clear, b goes unconverted to a single place: code 0 is the low register, 1 the
    // high register, 2 the low guard byte and 3 the high guard byte.
    if ((c.src_c & 1) == 0) {
        switch (target) {
        case kWide:
            state_->R[LowRegister()] = b;
            zv2dsp::TraceRegister(core, LowRegister());
            break;
        case kLowHalf:
            state_->R[HighRegister()] = b;
            zv2dsp::TraceRegister(core, HighRegister());
            break;
        case kHighHalf:
            zv2dsp::SetAccLoGuard(core, static_cast<uint8_t>(b));
            zv2dsp::TraceAccLoGuard(core);
            break;
        default:
            zv2dsp::SetAccHiGuard(core, static_cast<uint8_t>(b));
            zv2dsp::TraceAccHiGuard(core);
            break;
        }
        return;
    }
    Int128 value;
    switch ((c.src_c >> 10) & 3) {
    case 0: // signed integer
        value = Int128(S32(b));
        break;
    case 1: { // signed fraction
        // A fraction sits one bit higher when the accumulator is aligned. For b = 0x40000000 the
        // wide view gets 2^62 aligned and 2^61 otherwise; a half gets 2^30 or 2^29.
        const bool aligned = zv2dsp::Aligned(core);
        if (target == kWide) {
            value = Int128(S32(b)) << (aligned ? 32u : 31u);
        } else {
            value = Int128(aligned ? S32(b) : S32(b) >> 1);
        }
        break;
    }
    case 2: // unsigned integer
        value = Int128(b);
        break;
    default:
        // The fourth format code changes nothing, not even the trace.
        return;
    }
    switch (target) {
    case kWide:
        zv2dsp::SetAccWide(core, value);
        zv2dsp::TraceAccWide(core);
        break;
    case kLowHalf:
        zv2dsp::SetAccLo(core, value);
        zv2dsp::TraceAccLo(core);
        break;
    case kHighHalf:
        zv2dsp::SetAccHi(core, value);
        zv2dsp::TraceAccHi(core);
        break;
    default:
        zv2dsp::SetAccLo(core, value);
        zv2dsp::SetAccHi(core, value);
        zv2dsp::TraceAccDual(core);
        break;
    }
}

void ZornV2DspExtensionV2::ASLACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const uint32_t target = TargetOf(c.src_c);
    const bool wide = target == kWide;
    const bool high = target == kHighHalf;
    const unsigned width = (wide ? 64 : 32) + (zv2dsp::Guarded(core) ? 8 : 0);
    // A 72-bit view shifted left by up to 72 needs 144 bits, more than Int128 holds, so the shift
    // and clamp are done in 256 bits.
    Int256 v(wide ? zv2dsp::GetAccWide(core) : high ? zv2dsp::GetAccHi(core) : zv2dsp::GetAccLo(core));
    const int n = ShiftAmount(c.src_c);
    if (n > 0) {
        v <<= static_cast<unsigned>(n);
        // aslacc wraps: the store keeps the view's low bits.
        if (c.op == static_cast<uint32_t>(Op::aslsacc) &&
            zv2dsp::Sat(v, static_cast<uint16_t>(width - 1), v)) {
            zv2dsp::SetSticky(core);
        }
    } else if (n < 0) {
        // The views are read as signed, so this rounds toward minus infinity. It only shrinks the
        // value, which is why no clamp follows.
        v >>= static_cast<unsigned>(-n);
    }
    const Int128 result(v);
    if (wide) {
        zv2dsp::SetAccWide(core, result);
        zv2dsp::TraceAccWide(core);
    } else if (high) {
        zv2dsp::SetAccHi(core, result);
        zv2dsp::TraceAccHi(core);
    } else {
        zv2dsp::SetAccLo(core, result);
        zv2dsp::TraceAccLo(core);
    }
}

namespace {

// The scaled views of GETACC carry this many bits below bit 0, so that a right shift by up to
// 73 loses nothing the rounding needs.
constexpr unsigned kFractionBits = 80;

// Clamps v to `bits` bits, signed or unsigned; true when it clamped.
bool SaturateTo(Int256& v, unsigned bits, bool is_signed) {
    if (is_signed) {
        return zv2dsp::Sat(v, static_cast<uint16_t>(bits - 1), v);
    }
    if (v.IsNegative()) {
        v = Int256(0);
        return true;
    }
    // Any bit at or above the field width means the value is too large: with 16 bits, 0x12345
    // becomes 0xFFFF.
    if (!(v >> bits).IsZero()) {
        v = (Int256(1) << bits) - Int256(1);
        return true;
    }
    return false;
}

} // namespace

// Reads the accumulator without changing it, scales the chosen view, then rounds, saturates and
// aligns it as the control word asks. The status flags stay as they are; clamping is recorded
// through SetSticky.
void ZornV2DspExtensionV2::GETACC(const DspContext& c) {
    const zv2dsp::CoreView core = View();
    const uint32_t control = c.src_c;
    const uint32_t target = TargetOf(control);
    const bool saturate = (control & 0x400) != 0;
    const bool is_signed = (control & 0x800) != 0;
    const bool round = (control & 0x1000) != 0;
    const bool right_aligned = (control & 0x2000) != 0;
    const unsigned p = (control >> 14) & 3;
    int n = ShiftAmount(control);
    // Makes up for the lower place of a fraction in an unaligned accumulator: the 2^61 that SETACC
    // stores for 0.5 is doubled to 2^62. It comes after the clamp, so n can reach 73.
    if ((control & 0x10000) != 0 && !zv2dsp::Aligned(core)) {
        ++n;
    }
    const auto mode = static_cast<zv2dsp::RoundMode>(state_->auxs[kDspCtrl] & zv2dsp::kDspCtrlRoundMode);
    // The view times 2^n, exactly.
    const auto scaled = [&](const Int128& view) {
        // n is at least -72, so the combined count is at least 8 and this is a left shift even
        // when the control word asks for a right one. At most 72 + 153 bits are used, within the
        // 256.
        return Int256(view) << static_cast<unsigned>(n + static_cast<int>(kFractionBits));
    };
    const auto half = [&](bool high) {
        if (high) {
            return is_signed ? zv2dsp::GetAccHi(core) : zv2dsp::GetAccHiU(core);
        }
        return is_signed ? zv2dsp::GetAccLo(core) : zv2dsp::GetAccLoU(core);
    };
    bool clamped = false;
    uint32_t result = 0;
    if (target != kBothHalves) {
        const unsigned bits = 32 - 8 * p;
        const Int128 view = target == kWide
                                ? (is_signed ? zv2dsp::GetAccWide(core) : zv2dsp::GetAccWideU(core))
                                : half(target == kHighHalf);
        // The field is the top `bits` bits of the view without its guard, and lsb is where it
        // starts. For the wide view with p = 1 that is 24 bits from 64 - 24 + 80 = 120.
        const unsigned lsb = (target == kWide ? 64 : 32) - bits + kFractionBits;
        Int256 y = scaled(view);
        // Rounding has to come before the clamp, because it can carry out of the field: 0x7FFFFFFF
        // and a half rounded up is 0x80000000, which a signed clamp brings back to 0x7FFFFFFF.
        if (round) {
            y = zv2dsp::Round(y, static_cast<uint16_t>(lsb), mode);
        }
        Int256 field = y >> lsb;
        if (saturate) {
            clamped = SaturateTo(field, bits, is_signed);
        }
        const auto low_bits = static_cast<uint32_t>(field.ExtractBits(0, bits));
        // A narrow field goes to the top of the word unless right alignment is asked for: the
        // 24-bit 0x123456 becomes 0x12345600.
        if (!right_aligned) {
            result = bits == 32 ? low_bits : low_bits << (32 - bits);
        } else if (is_signed && bits < 32 && ((low_bits >> (bits - 1)) & 1) != 0) {
            // Fills the bits above a negative field with its sign, so an 8-bit 0x80 is delivered
            // as 0xFFFFFF80.
            result = low_bits | ~((1u << bits) - 1);
        } else {
            result = low_bits;
        }
    } else {
        const auto lane = [&](bool high) {
            Int256 y = scaled(half(high));
            if (round) {
                y = zv2dsp::Round(y, static_cast<uint16_t>(8 * p + kFractionBits), mode);
            }
            Int256 value = y >> (kFractionBits + 16);
            if (saturate) {
                // Uses |= so that a clamp in either lane is remembered. This also makes the result
                // independent of the order in which the two calls below are evaluated.
                clamped |= SaturateTo(value, 16, is_signed);
            }
            return static_cast<uint32_t>(value.ExtractBits(0, 16));
        };
        result = lane(true) << 16 | lane(false);
        if (right_aligned) {
            result = is_signed ? static_cast<uint32_t>(S32(result) >> (8 * p)) : result >> (8 * p);
        } else if (p == 3) {
            result &= 0xFF00FF00u;
        }
    }
    if (clamped) {
        zv2dsp::SetSticky(core);
    }
    Write(c, result);
}

} // namespace kestro::sys::cpu
