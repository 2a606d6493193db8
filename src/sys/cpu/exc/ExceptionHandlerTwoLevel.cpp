/*
 * Enters exceptions, and leaves both exceptions and interrupts, on cores with two interrupt
 * levels. Entry copies status, return address, fault address and cause into auxiliary registers,
 * forces kernel mode with E1 and E2 clear, and points pc at a computed vector. Return picks one
 * set of saved registers from AE, A2 and A1 and passes its status through the STATUS32 register
 * into status32(). Both keep the nesting stack in step. Configure must run first, as it stores the
 * processor and its exception record.
 */
#include "ExceptionHandlerLog.h"
#include "ExceptionHandlers.h"
#include "arch/Components.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu::exc {

namespace {

constexpr uint32_t kPidLowBits = 0xFF;

} // namespace

void ExceptionHandlerTwoLevelBase::Configure(Processor* core) {
    processor_ = core;
    exception_ = &core->exception();
}

void ExceptionHandlerTwoLevel::EnterException() {
    State& s = processor_->state();
    const Exception& record = *exception_;
    // Read before AE, L and the other flags change, since ERSTATUS must hold the status of the
    // interrupted code.
    const uint32_t status = processor_->status32().GetValue();
    // Keeps the fault as raised for the Jotter log, even when ecr becomes a machine check.
    const uint32_t raised = record.vector_number << 16 | record.cause_number << 8 | record.param_number;
    uint32_t ecr = raised;
    if (s.AE != 0) {
        // A fault inside an exception handler is a machine check.
        if (!wren10_) {
            KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
                    "RAISED EXCEPTION .U:%d .AE:%d .IE:%d ECR:0x%08x:%s", s.U, s.AE, s.IE, ecr,
                    record.GetVectorNameForEcr(ecr));
        }
        ecr = record.GetEcrEncoding(ExceptionVectorEnum::MachineCheck, ExceptionCauseEnum::Zero,
                                    ExceptionParamEnum::Zero);
        // The handler may have faulted on a translation: a core described with an MMU stops
        // translating (the enable bit of the value is clear) and keeps its address space.
        const arch::MmuArch* mmu = processor_->core_arch()->mmu;
        mmu::MemoryUnitInterface* unit = processor_->units().memory_unit;
        if (mmu != nullptr && mmu->kind < arch::MmuArch::kExtensionMmu && unit != nullptr) {
            unit->Control(s.auxs[aux::PID] & kPidLowBits);
        }
    }
    KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "ENTER EXCEPTION .U:%d .AE:%d .IE:%d ECR:0x%08x:%s", s.U,
            s.AE, s.IE, ecr, record.GetVectorNameForEcr(ecr));
    s.auxs[aux::ERSTATUS] = status;
    s.auxs[aux::ERET] = record.eret & ~1u;
    s.auxs[aux::EFA] = wren10_ ? record.efa & s.addr_mask : record.efa;
    s.auxs[aux::ERBTA] = s.auxs[aux::BTA];
    s.auxs[aux::ECR] = ecr;
    // Vectors lie 8 bytes apart: shift and mask turn bits 16 to 23 of ecr into the vector number
    // times 8, so vector 0x20 gives 0x200000 >> 13 = 0x100.
    const uint32_t vector = s.auxs[aux::INT_VECTOR_BASE] + ((ecr >> 13) & 0x7F8);
    s.L = 1;
    s.AE = 1;
    s.E1 = 0;
    s.E2 = 0;
    s.D = 0;
    s.DZ = 0;
    s.ES = 0;
    s.SC = 0;
    processor_->SetOperatingMode(s.U, kKernelMode);
    Jotter* jotter = processor_->jotter();
    if (jotter != nullptr && jotter->enabled()) {
        KLOG_TO(LoggerOf(processor_), log::kLevelDebug4, "[JOT] Exception entry: ECR=0x%08x, EFA=0x%08x",
                raised, record.efa);
        const bool trap = record.vector_number == record.GetVectorNumber(ExceptionVectorEnum::Trap);
        // A trap is recorded with efa as its source, any other exception with pc, so this must run
        // before pc moves to the vector.
        jotter->push_exception(trap ? record.efa : s.pc, vector);
    }
    s.pc = vector;
    s.R[kPcl] = vector & ~3u;
    processor_->nesting_stack().push_back(kExceptionContext);
    s.raise_exception = 1;
}

int ExceptionHandlerTwoLevelBase::ExitException() {
    State& s = processor_->state();
    // AE wins over both interrupt flags and A2 over A1. Level 0 stands for the exception, and is
    // also the choice when none of the three is set.
    int level = 0;
    if (s.AE == 0 && s.A2 != 0) {
        level = 2;
    } else if (s.AE == 0 && s.A1 != 0) {
        level = 1;
    }
    uint8_t context = kExceptionContext;
    if (level == 0) {
        s.next_pc = s.auxs[aux::ERET];
        s.auxs[aux::STATUS32] = s.auxs[aux::ERSTATUS];
        s.auxs[aux::BTA] = s.auxs[aux::ERBTA];
    } else {
        s.next_pc = s.R[level == 2 ? kIlink2 : kIlink1];
        s.auxs[aux::STATUS32] = s.auxs[level == 2 ? aux::STATUS32_L2 : aux::STATUS32_L1];
        s.auxs[aux::BTA] = s.auxs[level == 2 ? aux::BTA_L2 : aux::BTA_L1];
        context = static_cast<uint8_t>(level);
    }
    std::vector<uint8_t>& nesting = processor_->nesting_stack();
    // The top entry is popped only if it names the context being left.
    if (!nesting.empty() && nesting.back() == context) {
        nesting.pop_back();
    }
    if (!LogsAfterReturn()) {
        if (level == 0) {
            KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "EXIT EXCEPTION .U:%d .AE:%d .IE:%d", s.U, s.AE,
                    s.IE);
        } else {
            KLOG_TO(LoggerOf(processor_), log::kLevelDebug2,
                    "EXIT INTERRUPT .A1:%d .A2:%d .U:%d .AE:%d .IE:%d", s.A1, s.A2, s.U, s.AE, s.IE);
        }
    }
    // Taken before SetValue overwrites U, because SetOperatingMode needs both the old and the new
    // mode.
    const uint8_t old_mode = s.U;
    processor_->status32().SetValue(s.auxs[aux::STATUS32]);
    processor_->SetOperatingMode(old_mode, s.U != 0 ? kUserMode : kKernelMode);
    PostPendingAction(&s, kPendingInterrupt);
    if (LogsAfterReturn()) {
        KLOG_TO(LoggerOf(processor_), log::kLevelDebug2, "EXIT EXCEPTION .U:%d .AE:%d .IE:%d", s.U, s.AE,
                s.IE);
    }
    // Either interrupt level returns 2; the value is not the level number.
    return level == 0 ? kExceptionContextLeft : 2;
}

} // namespace kestro::sys::cpu::exc
