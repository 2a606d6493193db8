// The FPU engine: gathers the 32-bit or register-pair operands of an FPU instruction, calls the
// core's FPU and writes the result back only when the FPU completed the operation.
#include "DspOperands.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "cosim/delta/Wrapper.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;

// Highest valid operation number, inclusive; the switch in Execute has a case for each number from
// 0 to 21.
constexpr uint32_t kLastFpuOp = 21;
constexpr uint32_t kFpuStatus = 0x301;

class StatelessFpuEngine final : public StatelessExecutionEngineInterface {
public:
    bool Execute(Processor* core, InstructionContext* context) const override {
        const Dcode& d = *context->dcode;
        // A zero d.cc means unconditional and leaves kInstExecuted untouched. A failed condition
        // returns before the operation number is checked and before the status is reported to the
        // co-simulator.
        if (d.cc != 0) {
            if (!core->condition_code()->Eval(d.cc)) {
                context->flags &= ~kInstExecuted;
                return true;
            }
            context->flags |= kInstExecuted;
        }
        const uint32_t op = d.sub_op & 0xFF;
        if (op > kLastFpuOp) {
            KESTRO_UNREACHABLE_MSG("ILLEGAL ZORN FPU EXTENSION INSTRUCTION!");
        }
        State& s = core->state();
        const bool high_first = core->sim_options().big_endian;
        FpuExtensionInterface& fpu = *core->fpu();
        const uint32_t b = dsp::ValueOf(d.src1);
        const uint32_t c = dsp::ValueOf(d.src2);
        // The pair reads are lambdas so that only the operations with 64-bit operands perform
        // them.
        auto b64 = [&] { return dsp::FirstSourcePair(d, s.R, high_first); };
        auto c64 = [&] { return d.GetPair(s.R, high_first); };

        uint32_t r32 = 0;
        uint64_t r64 = 0;
        // Stays false for the four compares, which have no result to write, and so blocks the
        // write-back below.
        bool ok = false;
        bool wide = false;
        switch (op) {
        case 0:
            ok = fpu.FSMul(&r32, b, c);
            break;
        case 1:
            ok = fpu.FSAdd(&r32, b, c);
            break;
        case 2:
            ok = fpu.FSSub(&r32, b, c);
            break;
        case 3:
            fpu.FSCmp(b, c);
            break;
        case 4:
            fpu.FSCmpf(b, c);
            break;
        case 5:
            ok = fpu.FSMadd(&r32, b, c);
            break;
        case 6:
            ok = fpu.FSMsub(&r32, b, c);
            break;
        case 7:
            ok = fpu.FSDiv(&r32, b, c);
            break;
        case 8:
            ok = fpu.FCvt32(&r32, b, c);
            break;
        case 9:
            // The comma binds looser than the assignment, so ok takes the call's answer and wide
            // is then set to select the pair write-back.
            ok = fpu.FCvt32_64(&r64, b, c), wide = true;
            break;
        case 10:
            ok = fpu.FDMul(&r64, b64(), c64()), wide = true;
            break;
        case 11:
            ok = fpu.FDAdd(&r64, b64(), c64()), wide = true;
            break;
        case 12:
            ok = fpu.FDSub(&r64, b64(), c64()), wide = true;
            break;
        case 13:
            fpu.FDCmp(b64(), c64());
            break;
        case 14:
            fpu.FDCmpf(b64(), c64());
            break;
        case 15:
            ok = fpu.FDMadd(&r64, b64(), c64()), wide = true;
            break;
        case 16:
            ok = fpu.FDMsub(&r64, b64(), c64()), wide = true;
            break;
        case 17:
            ok = fpu.FDDiv(&r64, b64(), c64()), wide = true;
            break;
        case 18:
            // Here the first operand is a register pair while the second stays a single 32-bit
            // value; the next case does the same but yields a 32-bit result.
            ok = fpu.FCvt64(&r64, b64(), c), wide = true;
            break;
        case 19:
            ok = fpu.FCvt64_32(&r32, b64(), c);
            break;
        case 20:
            // The square roots take their operand from the second source; the first is unused.
            ok = fpu.FSSqrt(&r32, c);
            break;
        case 21:
            ok = fpu.FDSqrt(&r64, c64()), wide = true;
            break;
        }
        // A failed operation leaves the destination registers as they were, as does a record
        // without the kDst1 flag.
        if (ok && (d.dst_flags & Dcode::kDst1) != 0) {
            if (wide) {
                // Clearing bit 0 gives the even register of the pair: 5 becomes 4, so the result
                // goes to R[4] and R[5].
                const uint32_t pair = d.dst1_reg & 62u;
                const uint32_t low = uint32_t(r64), high = uint32_t(r64 >> 32);
                // For the result 0x1111111122222222 the even register gets 0x22222222, or
                // 0x11111111 on a big-endian core.
                s.R[pair] = high_first ? high : low;
                s.R[pair + 1] = high_first ? low : high;
            } else if (d.dst1 != nullptr) {
                *d.dst1 = r32;
            }
        }
        // Not tied to ok: compares and failed operations also report the status register, read
        // here after the FPU call so that it includes what that call changed.
        if (core->sim_options().cosim && core->delta() != nullptr) {
            const uint32_t status = s.auxs[kFpuStatus];
            core->delta()->AddUop(cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, kFpuStatus, status});
        }
        return true;
    }
};

StatelessExecutionEngineInterface* CreateFpuEngine(Processor*) {
    return new StatelessFpuEngine();
}

} // namespace

bool RegisterStatelessFpuEngine() {
    return StatelessExecutionEngineInterface::GetFactory()->Register(kStatelessFpu, CreateFpuEngine);
}

} // namespace kestro::sys::cpu::exu
