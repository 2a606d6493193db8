/*
 * Builds a simulated core from the default architecture and drives it for the tests. Build makes
 * the configuration, context and core; Start adds the memory, resets the core and sets its PC.
 * Code then goes to the program memory or, through the core's block access, to shared memory,
 * depending on the backing chosen at construction. The helpers that run the core or touch its
 * state need a successful Build first.
 */
#include "support/TestCore.h"

#include <thread>

namespace kestro::test {

using sys::cpu::exu::ExecutionEngineInterface;

void TestCore::Build(const Family& family, const Tweak& tweak) {
    Destroy();
    config_ = std::make_unique<arch::Configuration>(
        new arch::conf::SimOptions(), new arch::conf::CpuOptions(), new arch::conf::IsaOptions(), true);
    config_->isa_options->family = family.family;
    config_->isa_options->version = family.version;
    config_->isa_options->intvbase_preset = 0x1000;
    // The tweak can override the family and preset set above, but not the architecture text, which
    // is assigned after it.
    if (tweak) {
        tweak(*config_->sim_options, *config_->isa_options);
    }
    config_->sim_options->default_architecture = arch::Configuration::GetDefaultConfiguration(0);
    // A failed assertion only returns from Build. core_ is then still null from Destroy, which
    // Start checks for.
    ASSERT_TRUE(config_->ParseArchitecture());
    arch::ModuleArch* module = config_->system->modules.begin()->second;
    arch::CoreArch* core = module->cores.begin()->second;
    if (arch_tweak_) {
        arch_tweak_(*config_, *core);
    }
    context_ =
        std::make_unique<ioc::Context>(nullptr, ioc::Context::kProcessor, 0, ioc::Context::kNProcessor);
    core_ = new sys::cpu::Processor(nullptr, *config_, *config_->system, *module, *core, context_.get(), 0,
                                    ioc::ContextItemId::kProcessor);
    // Clear also forgets the exception record, so the new core's record has to be set after it.
    memory_.Clear();
    memory_.RecordFaultsIn(&core_->exception());
}

// The context goes first because it deletes the core, which was built from config_ and may be
// attached to shared_; both must outlive it.
void TestCore::Destroy() {
    context_.reset();
    core_ = nullptr;
    shared_.reset();
    config_.reset();
}

void TestCore::Start(const Family& family, const Tweak& tweak) {
    Build(family, tweak);
    ASSERT_NE(core_, nullptr);
    if (backing_ == kSharedMemory) {
        // The page size comes from the core's parsed architecture, so the core has to exist before
        // its memory.
        shared_ = std::make_unique<sys::mem::Memory>(core_->core_arch()->page.page_size_log2);
        ASSERT_TRUE(core_->AttachSharedMemory(shared_.get()));
    } else {
        AttachProgramMemory();
    }
    ASSERT_TRUE(core_->Reset());
    core_->RestartFromHalted();
    SetPc(kCode);
    S().L = 1;
}

// The choice belongs to the current core, so it must be repeated after another Build or Start.
void TestCore::UseEngine(ExecutionEngineInterface::EngineKind kind) {
    core_->SetExecutionEngine(0, ExecutionEngineInterface::GetFactory()->CreateObject(kind, core_));
}

// The upper half goes to the lower address in either byte order: 0x12345678 becomes the parcels
// 0x1234 and 0x5678.
void TestCore::Program(std::initializer_list<uint32_t> words, uint32_t at) {
    std::vector<uint16_t> parcels;
    for (uint32_t word : words) {
        parcels.push_back(static_cast<uint16_t>(word >> 16));
        parcels.push_back(static_cast<uint16_t>(word));
    }
    Parcels(at, parcels);
}

void TestCore::Parcels(uint32_t address, const std::vector<uint16_t>& parcels) {
    if (backing_ == kProgramMemory) {
        for (uint16_t parcel : parcels) {
            memory_.Put16(address, parcel);
            address += 2;
        }
        return;
    }
    std::vector<uint8_t> bytes;
    for (uint16_t parcel : parcels) {
        // The cast keeps the low byte, so 0x1234 is stored as 12 34 in big endian and 34 12 in
        // little endian.
        bytes.push_back(static_cast<uint8_t>(BigEndian() ? parcel >> 8 : parcel));
        bytes.push_back(static_cast<uint8_t>(BigEndian() ? parcel : parcel >> 8));
    }
    Fill(address, bytes);
}

void TestCore::SetPc(uint32_t pc) {
    S().pc = pc;
    // Register 63 follows the PC rounded down to a word: for 0x4002 it holds 0x4000.
    S().R[63] = pc & ~3u;
}

void TestCore::Step(int n) {
    for (int i = 0; i < n; ++i) {
        core_->current_engine()->Execute();
    }
}

bool TestCore::RunStoppedFromOutside(bool use_flag, const std::function<void()>& wait) {
    // The thread has to start before the run, which occupies the caller until the core stops. It
    // is joined before returning because it uses this function's arguments by reference.
    std::thread stopper([&] {
        wait();
        if (use_flag) {
            core_->SetRunning(false);
        } else {
            core_->PostPendingActions(sys::cpu::kPendingStop);
        }
    });
    const bool result = core_->RunInInterpreter(sys::cpu::Processor::kUnlimitedBudget);
    stopper.join();
    return result;
}

// Overwrites the previous word at kCode; state that the instruction leaves behind carries over to
// the next call.
void TestCore::Exec(uint32_t word) {
    Program({word});
    SetPc(kCode);
    Step();
}

void TestCore::Fill(uint32_t address, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(core_->WriteBlock(address, static_cast<uint32_t>(bytes.size()), bytes.data()));
}

std::vector<uint8_t> TestCore::Bytes(uint32_t address, uint32_t n) {
    std::vector<uint8_t> out(n);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed read marks the
    // test as failed and execution continues.
    EXPECT_TRUE(core_->ReadBlock(address, n, out.data()));
    return out;
}

uint32_t TestCore::Word(uint32_t address) {
    const std::vector<uint8_t> b = Bytes(address, 4);
    // The top byte is widened before the shift, as 0x80 or more shifted by 24 would not fit an
    // int.
    return BigEndian() ? static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]
                       : static_cast<uint32_t>(b[3]) << 24 | b[2] << 16 | b[1] << 8 | b[0];
}

uint16_t TestCore::Half(uint32_t address) {
    const std::vector<uint8_t> b = Bytes(address, 2);
    return static_cast<uint16_t>(BigEndian() ? b[0] << 8 | b[1] : b[1] << 8 | b[0]);
}

} // namespace kestro::test
