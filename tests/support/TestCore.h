#ifndef KESTRO_TESTS_SUPPORT_TESTCORE_H
#define KESTRO_TESTS_SUPPORT_TESTCORE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "support/Families.h"
#include "support/ProgramMemory.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/mem/Memory.h"

namespace kestro::test {

// A core of one family built from the default architecture text in a processor context it owns
// (the context deletes the core). Started, the core runs out of halt with its code either in a
// program memory behind the fetch path or in shared memory behind the whole memory path.
class TestCore {
public:
    using Tweak = std::function<void(arch::conf::SimOptions&, arch::conf::IsaOptions&)>;
    // Changes the parsed core component (its MMU or MPU, say) before the core is built from it.
    using ArchTweak = std::function<void(arch::Configuration&, arch::CoreArch&)>;
    enum Backing { kProgramMemory, kSharedMemory };

    static constexpr uint32_t kCode = 0x4000;

    explicit TestCore(Backing backing = kSharedMemory) : backing_(backing) {}
    ~TestCore() { Destroy(); }
    TestCore(const TestCore&) = delete;
    TestCore& operator=(const TestCore&) = delete;

    // A fresh core, not reset and without memory; the program memory starts empty.
    void Build(const Family& family, const Tweak& tweak = nullptr);
    void Destroy();
    // A fresh core on its backing, reset and running, its PC at kCode. Wren10 unless a family
    // is given.
    void Start(const Tweak& tweak = nullptr) { Start(FamilyNamed("Wren10"), tweak); }
    void Start(const Family& family, const Tweak& tweak = nullptr);
    void AttachProgramMemory() { core_->AttachFetchMemory(&memory_, &memory_, 1); }
    // The engine of the slot the core runs without tracing.
    void UseEngine(sys::cpu::exu::ExecutionEngineInterface::EngineKind kind);

    // Instruction words one after another from `at` on (a 16-bit instruction in bits 31..16),
    // in the core's byte order.
    void Program(std::initializer_list<uint32_t> words, uint32_t at = kCode);
    void Parcels(uint32_t address, const std::vector<uint16_t>& parcels);
    void SetPc(uint32_t pc);
    void Step(int n = 1);
    // Runs the interpreter without a budget while another thread waits with `wait` and then
    // stops the core, through the running flag or the pending stop bit; the run's result.
    bool RunStoppedFromOutside(bool use_flag, const std::function<void()>& wait);
    // Runs the one instruction word at kCode.
    void Exec(uint32_t word);

    // Shared memory, through the core's block access.
    void Fill(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Bytes(uint32_t address, uint32_t n);
    // Words and halfwords in the core's byte order.
    uint32_t Word(uint32_t address);
    uint16_t Half(uint32_t address);
    uint32_t PageSize() const { return 1u << core_->core_arch()->page.page_size_log2; }

    bool BigEndian() const { return core_->sim_options().big_endian; }
    sys::cpu::State& S() { return core_->state(); }
    // The ECR of an exception with parameter zero; the vector is the instruction error unless
    // given.
    uint32_t Ecr(sys::cpu::exc::ExceptionCauseEnum cause) {
        return Ecr(sys::cpu::exc::ExceptionVectorEnum::InstructionError, cause);
    }
    uint32_t Ecr(sys::cpu::exc::ExceptionVectorEnum vector, sys::cpu::exc::ExceptionCauseEnum cause) {
        return core_->exception().GetEcrEncoding(vector, cause, sys::cpu::exc::ExceptionParamEnum::Zero);
    }

    // Applied by every Build from then on.
    ArchTweak arch_tweak_;
    sys::cpu::Processor* core_ = nullptr;
    std::unique_ptr<arch::Configuration> config_;
    std::unique_ptr<ioc::Context> context_;
    std::unique_ptr<sys::mem::Memory> shared_;
    ProgramMemory memory_;

private:
    Backing backing_;
};

} // namespace kestro::test

#endif
