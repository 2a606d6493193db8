#include "sys/cpu/Processor.h"

#include <cstring>

#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/regs/VecCtrl.h"

namespace kestro::sys::cpu {

namespace {

// DEBUG bit 30: the core halted itself.
constexpr uint32_t kDebugSelfHalt = 0x40000000;
constexpr uint32_t kDebug = 0x005;

} // namespace

Processor::Processor(const arch::conf::SimOptions& sim_options, const arch::conf::IsaOptions& isa_options,
                     const arch::conf::CpuOptions& cpu_options, const Units& units, arch::CoreArch* core_arch)
    : sim_options_(sim_options), isa_options_(isa_options), cpu_options_(cpu_options), core_arch_(core_arch),
      units_(units), exception_(isa_options) {
    // State is a trivial record shared with generated code: it starts zero-filled.
    memset(static_cast<void*>(&state_), 0, sizeof(state_));
    StateBinding binding;
    binding.processor = this;
    state_.Init(binding);
    registers_ = std::make_unique<Registers>(&sim_options_, &isa_options_, &state_);
    register_banks_ = std::make_unique<RegisterBanks>(registers_.get(), isa_options_.rgf_num_banks,
                                                      isa_options_.rgf_banked_regs);
    const aux::CoreBinding core{&state_, isa_options_, units_.vector_fpu};
    status32_.reset(aux::Status32::GetInstance(core));
    vec_ctrl_ = std::make_unique<aux::VecCtrl>(core);
    aux_registers_ = std::make_unique<aux::AuxRegisterTable>();
    ResetRegisters();
}

Processor::~Processor() = default;

void Processor::ResetRegisters() {
    state_.Reset(isa_options_);
    registers_->Init(0);
    registers_->Configure(units_.extensions);
    register_banks_->Init();
    aux::AuxRegisterSetupInputs inputs;
    inputs.isa = &isa_options_;
    inputs.sim = &sim_options_;
    inputs.core = core_arch_;
    inputs.memory_map = units_.memory_map;
    if (units_.extensions != nullptr) {
        inputs.permission_checking = units_.extensions->IsPermissionCheckingEnabled();
        inputs.secure_build = units_.extensions->GetBCRSecBuild();
    }
    aux_registers_->Init(inputs, &state_);
}

bool Processor::IsFinchOrSiskin() const {
    return isa_options_.IsFinch();
}

bool Processor::IsZornv2() const {
    return isa_options_.IsWren() || isa_options_.IsHeron();
}

void Processor::EnterException() {
    if (units_.exception_handler != nullptr) {
        units_.exception_handler->EnterException();
    }
    exception_.Clear();
}

void Processor::Halt(bool self_halt) {
    state_.H = 1;
    if (self_halt) {
        state_.auxs[kDebug] |= kDebugSelfHalt;
    }
}

void Processor::RaiseIllegalInstruction() {
    exception_.Vector(exc::ExceptionVectorEnum::InstructionError)
        ->Cause(exc::ExceptionCauseEnum::IllegalInstruction)
        ->Param(exc::ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    EnterException();
}

void Processor::RaisePrivilegeViolation() {
    exception_.Vector(exc::ExceptionVectorEnum::PrivilegeViolation)
        ->Cause(exc::ExceptionCauseEnum::PrivilegeViolation)
        ->Param(exc::ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    EnterException();
}

bool Processor::SelectRegisterBank(uint32_t bank, uint8_t kind) {
    if (register_banks_->Select(bank)) {
        return true;
    }
    if ((kind & kAuxAccessProgram) != 0) {
        RaiseIllegalInstruction();
    } else {
        KLOG_ERROR("Register bank %u selected, but the core has %u banks; the selection is refused.", bank,
                   register_banks_->extra_banks() + 1);
    }
    return false;
}

bool Processor::Read(uint32_t address, uint32_t* out) {
    *out = 0;
    if (units_.memory == nullptr) {
        return false;
    }
    return units_.memory->Read32(address, out);
}

} // namespace kestro::sys::cpu
