// The vector engine: lane-wise operations over the vector register file under a governing
// predicate, the predicate operations, element insertion and the vector loads and stores. The
// lane arithmetic is a set of small operations applied by a few lane loops; the engine body is
// one template instantiated for 8-, 16- and 32-bit elements.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "isa/trace/Tracer.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/regs/Vector.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;
using Op = isa::zorn::OpCode::VectorOp;

constexpr uint32_t kPredicateRegisters = 8;
constexpr uint32_t kMaxLanes = 0xFFFF;

template <typename L> L LaneOf(const uint8_t* reg, uint32_t i) {
    L value;
    memcpy(&value, reg + size_t{i} * sizeof(L), sizeof(L));
    return value;
}
template <typename L> void SetLane(uint8_t* reg, uint32_t i, L value) {
    memcpy(reg + size_t{i} * sizeof(L), &value, sizeof(L));
}

// What the lane loops read and write, resolved once from the record.
struct Operands {
    uint8_t* a;       // the destination
    const uint8_t* b; // the first source
    const uint8_t* c; // the second source, when it is a register
    const uint8_t* g; // the governing predicate
    uint8_t* predicates;
    uint32_t vlen;
    uint32_t scalar; // the second source, when it is a core register or an immediate
    bool scalar_c;
    bool vector_sources; // the sources of a predicate operation are vector registers
    bool vector_destination;
    bool predicate_destination;
    uint8_t destination;

    template <typename L> uint32_t Lanes() const { return std::min<uint32_t>(vlen / sizeof(L), kMaxLanes); }
    template <typename L> bool Governs(uint32_t i) const { return g[size_t{i} * sizeof(L)] != 0; }
    template <typename L> L Second(uint32_t i) const {
        return scalar_c ? static_cast<L>(scalar) : LaneOf<L>(c, i);
    }
    // The predicate register of the destination's number, when the file has one.
    uint8_t* DestinationPredicate() const {
        if (predicate_destination) {
            return a;
        }
        return destination < kPredicateRegisters ? predicates + size_t{destination} * vlen : nullptr;
    }
};

// Lane i of a := op(lane i of b, second source i) where the governing predicate is set.
template <typename L, typename F> void Apply(F op, const Operands& r) {
    for (uint32_t i = 0; i < r.Lanes<L>(); ++i) {
        if (r.Governs<L>(i)) {
            SetLane<L>(r.a, i, static_cast<L>(op(LaneOf<L>(r.b, i), r.Second<L>(i))));
        }
    }
}
// The one-operand form: its operand is the second source.
template <typename L, typename F> void ApplyUnary(F op, const Operands& r) {
    for (uint32_t i = 0; i < r.Lanes<L>(); ++i) {
        if (r.Governs<L>(i)) {
            SetLane<L>(r.a, i, static_cast<L>(op(r.Second<L>(i))));
        }
    }
}
// The floating-point form: the lane becomes the unit's result slot, whatever the unit answers.
template <typename F> void ApplyFpu(F op, FpuExtensionInterface& unit, const Operands& r) {
    for (uint32_t i = 0; i < r.Lanes<uint32_t>(); ++i) {
        if (r.Governs<uint32_t>(i)) {
            uint32_t slot = 0;
            (unit.*op)(&slot, LaneOf<uint32_t>(r.b, i), r.Second<uint32_t>(i));
            SetLane<uint32_t>(r.a, i, slot);
        }
    }
}

// A predicate operand: a vector lane as it is, a predicate byte as 0 or 1.
template <typename T> uint32_t PredicateOperand(const uint8_t* reg, uint32_t i, bool vector) {
    return vector ? LaneOf<T>(reg, i) : reg[size_t{i} * sizeof(T)] != 0;
}

// The predicate operations of no, two and three operands; the governing predicate is an operand.
template <typename T, typename F> void ApplyPred(F op, const Operands& r) {
    uint8_t* predicate = r.DestinationPredicate();
    for (uint32_t i = 0; i < r.Lanes<T>(); ++i) {
        const uint32_t g = r.g[size_t{i} * sizeof(T)] != 0;
        uint32_t value;
        if constexpr (std::is_invocable_v<F>) {
            value = op();
        } else if constexpr (std::is_invocable_v<F, uint32_t, uint32_t>) {
            const uint32_t s =
                r.scalar_c ? static_cast<T>(r.scalar) : PredicateOperand<T>(r.c, i, r.vector_sources);
            value = op(g, s);
        } else {
            const bool scalar = r.scalar_c;
            const uint32_t x = scalar ? static_cast<T>(*reinterpret_cast<const uint32_t*>(r.b))
                                      : PredicateOperand<T>(r.b, i, r.vector_sources);
            const uint32_t y =
                scalar ? static_cast<T>(r.scalar) : PredicateOperand<T>(r.c, i, r.vector_sources);
            value = op(g, x, y);
        }
        if (r.vector_destination) {
            SetLane<T>(r.a, i, static_cast<T>(value));
        }
        if (predicate != nullptr) {
            predicate[size_t{i} * sizeof(T)] = static_cast<uint8_t>(value);
        }
    }
}

// ---- The lane operations. Arithmetic wraps at the lane width; the callers narrow the result.
template <unsigned N> constexpr auto Add = [](auto a, auto b) { return uint32_t{a} + (uint32_t{b} << N); };
template <unsigned N> constexpr auto Sub = [](auto a, auto b) { return uint32_t{a} - (uint32_t{b} << N); };
constexpr auto Max = [](auto a, auto b) {
    using S = std::make_signed_t<decltype(a)>;
    return static_cast<S>(a) >= static_cast<S>(b) ? a : b;
};
constexpr auto Min = [](auto a, auto b) {
    using S = std::make_signed_t<decltype(a)>;
    return static_cast<S>(a) <= static_cast<S>(b) ? a : b;
};
// The low half of the product: the signed and unsigned forms agree.
constexpr auto Mpy = [](auto a, auto b) { return uint32_t{a} * uint32_t{b}; };
constexpr auto Bxor = [](auto a, auto b) {
    constexpr uint32_t kWidth = sizeof(a) * 8;
    return uint32_t{a} ^ (1u << (uint32_t{b} % kWidth));
};
constexpr auto Ffs = [](auto a) {
    constexpr uint32_t kWidth = sizeof(a) * 8;
    return a == 0 ? kWidth - 1 : static_cast<uint32_t>(std::countr_zero(a));
};
constexpr auto Fls = [](auto a) {
    constexpr int kWidth = sizeof(a) * 8;
    return a == 0 ? 0u : static_cast<uint32_t>(kWidth - 1 - std::countl_zero(a));
};
uint32_t Mask(uint32_t bits) {
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
}
uint32_t Norm(uint32_t a) {
    const uint32_t x = a ^ static_cast<uint32_t>(static_cast<int32_t>(a) >> 31);
    return x == 0 ? 31u : 30u - (31u - static_cast<uint32_t>(std::countl_zero(x)));
}
uint32_t Asr(uint32_t a, uint32_t n) {
    return static_cast<uint32_t>(static_cast<int32_t>(a) >> n);
}
uint32_t Xbfu(uint32_t a, uint32_t b) {
    return (a >> (b & 31)) & Mask(((b >> 5) & 31) + 1);
}

bool IsTracing(const Processor* core) {
    return core->trace_flag() && core->tracer() != nullptr;
}

// Vector load and store: contiguous at a scalar address, else one address per lane of register c.
template <typename T> void ExecuteMemory(Processor* core, InstructionContext* context, const Operands& r) {
    const Dcode& d = *context->dcode;
    const bool load = d.sub_op == static_cast<uint32_t>(Op::vvld);
    using View = reg::Vector<T, reg::vec::Reg>;
    const auto lanes = static_cast<uint16_t>(r.Lanes<T>());
    uint8_t* bytes = load ? r.a : const_cast<uint8_t*>(r.b);
    const View data{reinterpret_cast<T*>(bytes), lanes};
    const View addresses{reinterpret_cast<T*>(const_cast<uint8_t*>(r.c)), lanes};
    MemoryProxy* proxy = core->memory_proxy();
    // A core without memory has no vector memory either: the access fails with nothing recorded.
    const MemoryAccessOutcome outcome =
        proxy == nullptr ? kMemoryAccessFailed : proxy->Dispatch([&](auto& memory) {
            if (r.scalar_c) {
                return load ? memory.template VectorLoad<T>(r.scalar, data)
                            : memory.template VectorStore<T>(r.scalar, data);
            }
            return load ? memory.template VectorLoad<T>(addresses, data)
                        : memory.template VectorStore<T>(addresses, data);
        });
    const bool tracing = IsTracing(core);
    const exc::Exception& recorded = core->exception();
    const bool nothing_recorded = recorded.vector_number == 0 && recorded.cause_number == 0 &&
                                  recorded.param_number == 0 && recorded.efa == 0 && recorded.eret == 0;
    if (outcome == kMemoryAccessFailed && !nothing_recorded) {
        // A vector-unit fault is reported after the access: a co-simulator takes it when its
        // own model does.
        const exc::Exception& e = core->exception();
        if (core->sim_options().cosim && core->delta() != nullptr &&
            e.vector_number == e.GetVectorNumber(exc::ExceptionVectorEnum::VectorUnit)) {
            core->ForwardImpreciseExceptionToCosim();
        } else {
            core->EnterException();
        }
        if (tracing) {
            core->tracer()->vector_memory.exception = 1;
        }
    }
    if (!tracing) {
        return;
    }
    isa::trace::Tracer& tracer = *core->tracer();
    const uint32_t reg = load ? d.dst1_reg : d.src1_reg;
    if (r.scalar_c) {
        tracer.SetVecMemWriteBack(r.scalar, reg, sizeof(T), bytes);
    } else {
        // The tracer takes one full address per element.
        uint32_t each[isa::trace::Tracer::kMaxVectorBytes] = {};
        for (uint32_t i = 0; i < std::min<uint32_t>(lanes, isa::trace::Tracer::kMaxVectorBytes); ++i) {
            each[i] = addresses.elements[i];
        }
        tracer.SetVecMemWriteBack(each, reg, sizeof(T), bytes);
    }
    load ? tracer.TraceFormatLoadVector() : tracer.TraceFormatStoreVector();
}

// Predicate register a from the bits of the second source, one byte per bit.
void PredicateFromBits(const Dcode& d, const Operands& r) {
    const uint32_t bits = r.scalar;
    if ((d.src_flags & Dcode::kSrc2) != 0 && r.vlen > 32) {
        // A core register fills the 32-byte chunk that the first source names.
        const uint32_t chunk = (d.src1 != nullptr ? *d.src1 : 0) % (r.vlen / 32);
        for (uint32_t j = 0; j < 32; ++j) {
            r.a[32 * chunk + j] = (bits >> j) & 1;
        }
        return;
    }
    for (uint32_t j = 0; j < r.vlen; ++j) {
        r.a[j] = j < 32 ? (bits >> j) & 1 : 0;
    }
}

// What every instruction leaves for the co-simulator and the trace.
template <typename T> void Record(Processor* core, const InstructionContext* context, const Operands& r) {
    const Dcode& d = *context->dcode;
    if (core->sim_options().cosim && core->delta() != nullptr) {
        cosim::Delta& delta = *core->delta();
        delta.SetIsVectorInst(true);
        if (r.vector_destination) {
            delta.wrapper().SetVecRegUop(0, {d.dst1_reg, 0, 1});
        } else if (r.predicate_destination) {
            delta.wrapper().SetPredRegUop(0, {d.dst1_reg, 1});
        }
    }
    if (!IsTracing(core) || (context->flags & kInstExecuted) == 0) {
        return;
    }
    isa::trace::Tracer& tracer = *core->tracer();
    if (r.vector_destination && (d.kind & Dcode::kKindMemoryMask) == 0) {
        tracer.SetVecRegWriteBack(d.dst1_reg, sizeof(T), r.a);
        tracer.TraceFormatWritebackVector();
    } else if (r.predicate_destination) {
        tracer.SetVecRegWriteBack(d.dst1_reg, 1, r.a);
        tracer.TraceFormatWritebackPredicate();
    }
}

// Executes one vector instruction with element type T.
template <typename T> void ExecuteWith(Processor* core, InstructionContext* context) {
    const Dcode& d = *context->dcode;
    const uint32_t sub = d.sub_op;
    if (sub == 0 || sub > isa::zorn::OpCode::kNumVectorOps) {
        KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN VECTOR EXTENSION INSTRUCTION!");
    }
    State& s = core->state();
    Operands r{};
    r.vlen = core->isa_options().vec_rf_width;
    r.predicates = s.PR;
    r.a = reinterpret_cast<uint8_t*>(d.dst1);
    r.b = reinterpret_cast<const uint8_t*>(d.src1);
    r.c = reinterpret_cast<const uint8_t*>(d.src2);
    r.g = s.PR + size_t{d.cc % kPredicateRegisters} * r.vlen;
    r.scalar_c = (d.src_flags & Dcode::kSrc2) != 0 || d.src2 == &d.imm1 || d.src2 == &d.imm2;
    r.scalar = r.scalar_c && d.src2 != nullptr ? *d.src2 : 0;
    r.vector_sources = (d.src_flags & Dcode::kSrc2Vector) != 0;
    r.vector_destination = (d.dst_flags & Dcode::kDst1Vector) != 0;
    r.predicate_destination = (d.dst_flags & Dcode::kDst1Predicate) != 0;
    r.destination = d.dst1_reg;
    FpuExtensionInterface& fpu = *core->vector_fpu();
    using W = uint32_t;

    // One row per operation; "W" rows run on 32-bit lanes whatever the element size.
    // clang-format off
    switch (static_cast<Op>(sub)) {
    case Op::vvadd: Apply<T>(Add<0>, r); break;
    case Op::vvadd1: Apply<T>(Add<1>, r); break;
    case Op::vvadd2: Apply<T>(Add<2>, r); break;
    case Op::vvadd3: Apply<T>(Add<3>, r); break;
    case Op::vvand: Apply<T>([](auto a, auto b) { return a & b; }, r); break;
    case Op::vvsl: ApplyUnary<W>([](W a) { return a << 1; }, r); break;
    case Op::vvslm: Apply<W>([](W a, W b) { return a << (b & 31); }, r); break;
    case Op::vvasr: ApplyUnary<W>([](W a) { return Asr(a, 1); }, r); break;
    case Op::vvasrm: Apply<W>([](W a, W b) { return Asr(a, b & 31); }, r); break;
    case Op::vvasr16: ApplyUnary<W>([](W a) { return Asr(a, 16); }, r); break;
    case Op::vvasr8: ApplyUnary<W>([](W a) { return Asr(a, 8); }, r); break;
    case Op::vvbxor: Apply<T>(Bxor, r); break;
    case Op::vvbclr: Apply<W>([](W a, W b) { return a & ~(1u << (b & 31)); }, r); break;
    case Op::vvbmsk: Apply<W>([](W a, W b) { return a & Mask((b & 31) + 1); }, r); break;
    case Op::vvbset: Apply<W>([](W a, W b) { return a | (1u << (b & 31)); }, r); break;
    case Op::vvbmskn: Apply<W>([](W a, W b) { return a & ~Mask((b & 31) + 1); }, r); break;
    case Op::vvbic: Apply<T>([](auto a, auto b) { return a & ~b; }, r); break;
    case Op::vvextb: ApplyUnary<W>([](W a) { return a & 0xFFu; }, r); break;
    case Op::vvexth: ApplyUnary<W>([](W a) { return a & 0xFFFFu; }, r); break;
    case Op::vvffs: ApplyUnary<T>(Ffs, r); break;
    case Op::vvfls: ApplyUnary<T>(Fls, r); break;
    case Op::vvsl16: ApplyUnary<W>([](W a) { return a << 16; }, r); break;
    case Op::vvsl8: ApplyUnary<W>([](W a) { return a << 8; }, r); break;
    case Op::vvlsr: ApplyUnary<W>([](W a) { return a >> 1; }, r); break;
    case Op::vvlsrm: Apply<W>([](W a, W b) { return a >> (b & 31); }, r); break;
    case Op::vvlsr16: ApplyUnary<W>([](W a) { return a >> 16; }, r); break;
    case Op::vvlsr8: ApplyUnary<W>([](W a) { return a >> 8; }, r); break;
    case Op::vvmax: Apply<T>(Max, r); break;
    case Op::vvmin: Apply<T>(Min, r); break;
    case Op::vvmpy: Apply<T>(Mpy, r); break;
    case Op::vvmov: ApplyUnary<T>([](auto a) { return a; }, r); break;
    case Op::vvmov1: {
        // Element insert: no predicate, the lane index taken modulo the lane count.
        const uint32_t index = (d.src1 != nullptr ? *d.src1 : 0) % r.Lanes<T>();
        SetLane<T>(r.a, index, static_cast<T>(r.scalar));
        break;
    }
    case Op::vvmpy_uu: Apply<T>(Mpy, r); break;
    case Op::vvnop: break;
    case Op::vvnorm: ApplyUnary<W>(Norm, r); break;
    case Op::vvnot: ApplyUnary<T>([](auto a) { return ~uint32_t{a}; }, r); break;
    case Op::vvor: Apply<T>([](auto a, auto b) { return a | b; }, r); break;
    case Op::vvrol: ApplyUnary<W>([](W a) { return std::rotl(a, 1); }, r); break;
    case Op::vvrol8: ApplyUnary<W>([](W a) { return std::rotl(a, 8); }, r); break;
    case Op::vvror: ApplyUnary<W>([](W a) { return std::rotr(a, 1); }, r); break;
    case Op::vvrsub: Apply<T>([](auto a, auto b) { return uint32_t{b} - uint32_t{a}; }, r); break;
    case Op::vvrorm: Apply<W>([](W a, W b) { return std::rotr(a, static_cast<int>(b & 31)); }, r); break;
    case Op::vvror8: ApplyUnary<W>([](W a) { return std::rotr(a, 8); }, r); break;
    case Op::vvsexb: ApplyUnary<W>([](W a) { return static_cast<W>(static_cast<int8_t>(a)); }, r); break;
    case Op::vvsexh: ApplyUnary<W>([](W a) { return static_cast<W>(static_cast<int16_t>(a)); }, r); break;
    case Op::vvsub: Apply<T>(Sub<0>, r); break;
    case Op::vvsub1: Apply<T>(Sub<1>, r); break;
    case Op::vvsub2: Apply<T>(Sub<2>, r); break;
    case Op::vvsub3: Apply<T>(Sub<3>, r); break;
    case Op::vvxbfu: Apply<W>(Xbfu, r); break;
    case Op::vvxor: Apply<T>([](auto a, auto b) { return a ^ b; }, r); break;
    case Op::vvld:
    case Op::vvst: ExecuteMemory<T>(core, context, r); break;
    case Op::vvfcvt32: ApplyFpu(&FpuExtensionInterface::FCvt32, fpu, r); break;
    case Op::vvfsadd: ApplyFpu(&FpuExtensionInterface::FSAdd, fpu, r); break;
    case Op::vvfsmadd: ApplyFpu(&FpuExtensionInterface::FSMadd, fpu, r); break;
    case Op::vvfsmsub: ApplyFpu(&FpuExtensionInterface::FSMsub, fpu, r); break;
    case Op::vvfsmul: ApplyFpu(&FpuExtensionInterface::FSMul, fpu, r); break;
    case Op::vvfssub: ApplyFpu(&FpuExtensionInterface::FSSub, fpu, r); break;
    case Op::vvpnumset: {
        uint32_t count = 0;
        for (uint32_t i = 0; i < r.Lanes<T>(); ++i) {
            count += r.Governs<T>(i) && r.c[size_t{i} * sizeof(T)] != 0;
        }
        *d.dst1 = count;
        break;
    }
    case Op::vvpsetall: ApplyPred<T>([] { return 1u; }, r); break;
    case Op::vvpclrall: ApplyPred<T>([] { return 0u; }, r); break;
    case Op::vvpnot: ApplyPred<T>([](uint32_t g, uint32_t v) { return g & ~v; }, r); break;
    case Op::vvpmov: ApplyPred<T>([](uint32_t, uint32_t v) { return v; }, r); break;
    case Op::vvpmovsp: PredicateFromBits(d, r); break;
    case Op::vvpand: ApplyPred<T>([](uint32_t g, uint32_t x, uint32_t y) { return g & x & y; }, r); break;
    case Op::vvpor: ApplyPred<T>([](uint32_t g, uint32_t x, uint32_t y) { return g & (x | y); }, r); break;
    case Op::vvpxor: ApplyPred<T>([](uint32_t g, uint32_t x, uint32_t y) { return g & (x ^ y); }, r); break;
    case Op::none: break;
    }
    // clang-format on
    Record<T>(core, context, r);
}

class StatelessVecEngine final : public StatelessExecutionEngineInterface {
public:
    bool Execute(Processor* core, InstructionContext* context) const override {
        switch ((context->dcode->elem_sizes >> 6) & 3) {
        case 0:
            ExecuteWith<uint8_t>(core, context);
            break;
        case 1:
            ExecuteWith<uint16_t>(core, context);
            break;
        case 2:
            ExecuteWith<uint32_t>(core, context);
            break;
        default:
            KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN VECTOR INSTRUCTION SIZE!");
        }
        return true;
    }
};

StatelessExecutionEngineInterface* CreateVecEngine(Processor*) {
    return new StatelessVecEngine();
}

} // namespace

bool RegisterStatelessVecEngine() {
    return StatelessExecutionEngineInterface::GetFactory()->Register(kStatelessVec, CreateVecEngine);
}

} // namespace kestro::sys::cpu::exu
