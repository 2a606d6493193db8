// The exception entry every family shares until the family handlers exist: it saves the return
// state in the exception registers, enters kernel mode with the exception active and continues at
// the exception's vector.
#include "../BuiltinUnits.h"
#include "arch/conf/IsaOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::exc {

namespace {

enum : uint32_t {
    kEret = 0x400,
    kErbta = 0x401,
    kErstatus = 0x402,
    kEcr = 0x403,
    kEfa = 0x404,
    kVectorBase = 0x025,
    kBta = 0x412,
};
// First-generation vector slots hold a jump to the handler: eight bytes each.
constexpr uint32_t kFirstGenerationVectorSize = 8;
constexpr uint32_t kHandlerKinds = 5;

class BasicExceptionHandler final : public ExceptionHandlerInterface {
public:
    explicit BasicExceptionHandler(Processor* core) : core_(core) {}

    void Configure(Processor* core) override { core_ = core; }

    void EnterException() override {
        State& s = core_->state();
        Exception& record = core_->exception();
        s.auxs[kEret] = record.eret;
        s.auxs[kErbta] = s.auxs[kBta];
        s.auxs[kErstatus] = core_->status32().GetValue();
        s.auxs[kEcr] = record.vector_number << 16 | record.cause_number << 8 | record.param_number;
        s.auxs[kEfa] = record.efa;
        s.AE = 1;
        s.raise_exception = 1;
        core_->SetOperatingMode(s.U, kKernelMode);
        if (core_->HasVectorTableOfAddresses()) {
            // A vector entry that cannot be read would fault again at once: the core stops
            // instead of re-entering without end.
            if (!core_->JumpToVector(record.vector_number)) {
                KLOG_ERROR("Exception vector 0x%02x cannot be read; the core halts.", record.vector_number);
                core_->Halt(false);
            }
            return;
        }
        const uint32_t target =
            (s.auxs[kVectorBase] + kFirstGenerationVectorSize * record.vector_number) & s.pc_mask;
        s.pc = target;
        s.next_pc = target;
        s.R[63] = target & ~3u;
    }

    int ExitException() override {
        State& s = core_->state();
        const uint8_t old_mode = s.U;
        core_->status32().SetValue(s.auxs[kErstatus]);
        const uint8_t new_mode = s.U;
        s.U = old_mode;
        core_->SetOperatingMode(old_mode, static_cast<ProcessorOperatingMode>(new_mode != 0));
        s.pc = s.auxs[kEret] & s.pc_mask;
        s.next_pc = s.pc;
        s.AE = 0;
        PostPendingAction(&s, kPendingInterrupt);
        return kExceptionContextLeft;
    }

private:
    Processor* core_;
};

ExceptionHandlerInterface* Create(Processor* core) {
    return new BasicExceptionHandler(core);
}

} // namespace

void RegisterBasicExceptionHandler() {
    for (uint32_t kind = 0; kind < kHandlerKinds; ++kind) {
        ExceptionHandlerInterface::GetFactory()->Register(kind, Create);
    }
}

} // namespace kestro::sys::cpu::exc
