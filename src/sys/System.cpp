// Building, resetting and tearing down the system, and what its cores ask of it.
#include "sys/System.h"

#include <atomic>
#include <cstring>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Context.h"
#include "log/Logger.h"
#include "sys/connect/Connect.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/mem/Memory.h"
#include "sys/mem/PageLock.h"
#include "util/Allocation.h"
#include "util/Flags.h"
#include "util/Os.h"
#include "util/SharedLibrary.h"

namespace kestro::sys {

namespace {

// Every system of the process takes the next number; numbers are never given back.
uint32_t systems_in_use_ = 0;
concurrent::Mutex systems_in_use_mutex_;

uint32_t TakeSystemId() {
    concurrent::ScopedLock lock(systems_in_use_mutex_);
    return systems_in_use_++;
}

// The cores that creation makes: every core of every module entry, in module order. A module
// named twice in the description contributes its cores twice.
uint32_t CountCores(const arch::SystemArch* system) {
    uint32_t count = 0;
    if (system != nullptr) {
        for (const auto& [index, module] : system->modules) {
            (void)index;
            count += static_cast<uint32_t>(module->cores.size());
        }
    }
    return count;
}

// The global command flag "verbose" asks for statistics when the system goes away. It is
// looked up by name because it belongs to the debugger interface's layer.
bool VerboseFlag() {
    const util::Flags* flag = util::Flags::lookup("verbose");
    return flag != nullptr && flag->kind == util::Flags::kBool && flag->pointer != nullptr &&
           *static_cast<const bool*>(flag->pointer);
}

} // namespace

System::System(arch::Configuration& configuration)
    : id_(TakeSystemId()), configuration_(&configuration), sim_options_(configuration.sim_options),
      module_count_(
          configuration.system != nullptr ? static_cast<uint32_t>(configuration.system->modules.size()) : 0),
      core_count_(CountCores(configuration.system)), logger_(log::Logger::GetInstance()) {
    cores_ = util::NewArray<cpu::Processor*>(core_count_);
    for (uint32_t i = 0; i < core_count_; ++i) {
        cores_[i] = nullptr;
    }
    // Reservations are active when some core has the exclusive-access option, and translation
    // caches are purged by 64-bit physical page when some core has an MMU (both as the
    // configuration recorded them in the options).
    page_lock_ = new PageLock(core_count_, sim_options_->mem_block_log2, sim_options_->llock_scond,
                              sim_options_->mmu_present);
    device_manager_.SetInterrupts(this);
    device_manager_.SetSystemCHosts(this);
}

System::~System() {
    StopAsynchronousTasks();
    if (VerboseFlag() && context_ != nullptr) {
        print_stats();
    }
    Destroy();
    delete[] cores_;
    cores_ = nullptr;
    delete page_lock_;
    page_lock_ = nullptr;
    library_handles_.clear();
}

cpu::Processor* System::core(uint32_t index) const {
    return index < core_count_ ? cores_[index] : nullptr;
}

bool System::running() const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(running_)).load(std::memory_order_acquire) != 0;
}

void System::set_running(bool running) {
    std::atomic_ref<uint32_t>(running_).store(running ? 1u : 0u, std::memory_order_release);
}

bool System::CheckCore(uint32_t core) {
    if (core >= core_count_ || cores_[core] == nullptr) {
        KLOG_TO(logger_, log::kLevelError, "[SYSTEM] CORE with ID-%u not configured.", core);
        return false;
    }
    return true;
}

// Creation.

void System::Create() {
    Destroy();
    context_ = ioc::Context::Global()->create_context(id_, ioc::Context::kNSystem);
    memory_ =
        new mem::Memory(sim_options_->mem_block_log2, sim_options_->mem_init, sim_options_->mem_init_value);
    if (sim_options_->memory_model) {
        CreateMemoryModels();
    }
    BuildModules();

    device_manager_.CreateDevices(handle(), sim_options_->mem_devs);
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            device_manager_.CreateDevices(reinterpret_cast<cpuContext__*>(cores_[i]),
                                          cores_[i]->cpu_options().mem_devs);
        }
    }
    LoadMemoryDeviceLibraries();

    event_handler_.start_barrier.Init(static_cast<int32_t>(core_count_ + 1));
    event_handler_.end_barrier.Init(static_cast<int32_t>(core_count_ + 1));
    LoadExtensions();
    translation_manager_.Configure(*sim_options_, sim_options_->fast_num_threads);
    ResetToInitialState(false);
    StartAsynchronousTasks();
}

void System::BuildModules() {
    arch::SystemArch* system = configuration_->system;
    if (system == nullptr) {
        KLOG_TO(logger_, log::kLevelError, "[SYSTEM] No system component to build from.");
        return;
    }
    uint32_t m = 0;
    uint32_t i = 0;
    for (const auto& [module_index, module] : system->modules) {
        (void)module_index;
        ioc::Context* module_context = context_->create_context(m, ioc::Context::kNModule);
        connect::Connect* link = nullptr;
        if (!module->connects.empty()) {
            connects_.push_back(std::make_unique<connect::Connect>(*module, this));
            link = connects_.back().get();
        }
        for (const auto& [core_id, core_arch] : module->cores) {
            (void)core_id;
            ioc::Context* core_context = module_context->create_context(i, ioc::Context::kNProcessor);
            auto* core = new cpu::Processor(this, *configuration_, *system, *module, *core_arch, core_context,
                                            i, ioc::ContextItemId::kProcessor);
            cores_[i] = core;
            // Break replacement writes its parcels into shared memory through the system.
            core->units().instruction_memory = this;
            // The core's loads, stores and fetches reach shared memory, and its exclusive
            // accesses meet the other cores' reservations, through these.
            core->AttachSharedMemory(memory_, page_lock_);
            if (link != nullptr) {
                link->RegisterCore(i, core);
            }
            ++i;
        }
        ++m;
    }
}

void System::CreateMemoryModels() {}

void System::LoadExtensions() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr && cores_[i]->units().extensions != nullptr) {
            cores_[i]->units().extensions->LoadExtensions();
        }
    }
}

void System::LoadMemoryDeviceLibraries() {
    // The set keeps the names in ascending order, the order in which they load.
    for (const std::string& name : sim_options_->mem_dev_libs) {
        void* library = nullptr;
        if (!util::system::SharedLibrary::Open(&library, name.c_str(), false) || library == nullptr) {
            continue;
        }
        library_handles_.insert(library);
        void* symbol = nullptr;
        if (util::system::SharedLibrary::Lookup(&symbol, library, kestro::mem::kLoadMemoryDeviceSymbol)) {
            reinterpret_cast<kestro::mem::LoadMemoryDeviceFunction>(symbol)(handle());
        } else {
            KLOG_TO(logger_, log::kLevelError,
                    "[MEM] Memory-device library '%s' does not export %s: no devices loaded from it",
                    name.c_str(), kestro::mem::kLoadMemoryDeviceSymbol);
        }
    }
}

void System::Destroy() {
    StopAsynchronousTasks();
    delete memory_;
    memory_ = nullptr;
    connects_.clear();
    // Deleting the system context deletes the module and core contexts and, with them, the
    // cores, newest first.
    delete context_;
    context_ = nullptr;
    for (uint32_t i = 0; i < core_count_; ++i) {
        cores_[i] = nullptr;
    }
    // The page locks outlive the cores: they must not keep their translation caches or their
    // reservations.
    for (uint32_t i = 0; i < page_lock_->core_count(); ++i) {
        page_lock_->page_caches[i] = nullptr;
        page_lock_->reservations[i] = 0;
        page_lock_->reservation_sizes[i] = 0;
    }
    // The built-in devices were registered with the memory and the cores just deleted; the
    // next Create makes them again from the specifications.
    device_manager_.DestroyDevices();
}

void System::HardReset() {
    Destroy();
    Create();
}

void System::SoftReset() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            cores_[i]->Reset();
        }
    }
}

void System::ResetToInitialState(bool drop_translations) {
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            cores_[i]->ResetToInitialState(drop_translations);
        }
    }
    if (memory_ != nullptr) {
        memory_->Clear();
    }
}

void System::Halt() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            cores_[i]->Halt(true);
        }
    }
}

bool System::RegisterMemoryDevice(kestro::mem::MemoryDeviceInterface* device) {
    if (memory_ == nullptr) {
        KLOG_TO(logger_, log::kLevelError, "[MEM] MemoryDevice refused: the system has no memory yet");
        return false;
    }
    return memory_->RegisterMemoryDevice(device);
}

bool System::Read32(uint64_t address, uint32_t* value) {
    if (memory_ == nullptr || value == nullptr) {
        return false;
    }
    uint8_t* page = memory_->GetBlockDataRawPtr(address);
    if (page == nullptr) {
        return false;
    }
    const uint32_t offset = static_cast<uint32_t>(address & (memory_->block_size() - 1)) & ~3u;
    memcpy(value, page + offset, 4);
    return true;
}

void System::StartAsynchronousTasks() {
    device_manager_.start_devices();
    translation_manager_.StartWorkers();
}

void System::StopAsynchronousTasks() {
    translation_manager_.StopWorkers();
    device_manager_.stop_devices();
}

void System::print_stats() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        util::Os::PrintErr("\nCPU%d Statistics\n", static_cast<int>(i));
        util::Os::PrintErr("-----------------------------------------------------\n\n");
        if (cores_[i] != nullptr) {
            cores_[i]->print_stats();
        }
    }
    translation_manager_.PrintStatistics();
}

// What the cores need of the system.

uint32_t* System::GetRunningFlag() {
    return &running_;
}

uint64_t* System::GetReservation(uint32_t core) {
    return page_lock_->reservation(core);
}

uint64_t System::GetReservationInvalidationMask() const {
    return PageLock::kGranuleMask;
}

void System::WaitAtStartBarrier() {
    event_handler_.start_barrier.Wait();
}

void System::WaitAtEndBarrier() {
    event_handler_.end_barrier.Wait();
}

void System::AddEvent(Event* event) {
    EventHandler::Event posted;
    posted.origin = event->kind;
    posted.kind = event->value;
    posted.core = event->core;
    event_handler_.AddEvent(&posted);
    event->handled = 1;
}

void System::InstBreakPointWrite16U(uint32_t address, uint16_t value) {
    if (memory_ == nullptr) {
        return;
    }
    // Parcels lie in memory in the target's byte order.
    const uint8_t bytes[2] = {
        static_cast<uint8_t>(sim_options_->big_endian ? value >> 8 : value),
        static_cast<uint8_t>(sim_options_->big_endian ? value : value >> 8),
    };
    memory_->WriteBlock(address, 2, bytes);
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            cores_[i]->RemoveTranslation(static_cast<uint64_t>(address));
        }
    }
}

// The devices' interrupt lines.

bool System::AssertExternalInterrupt(uint32_t line) {
    connect::Connect* link = interconnect();
    return link != nullptr && link->AssertExternalInterrupt(line);
}

bool System::RescindExternalInterrupt(uint32_t line) {
    connect::Connect* link = interconnect();
    return link != nullptr && link->RescindExternalInterrupt(line);
}

bool System::AssertInterrupt(uint32_t line) {
    cpu::Processor* first = core(0);
    return first != nullptr && first->units().interrupts != nullptr &&
           first->units().interrupts->AssertInterrupt(line);
}

bool System::RescindInterrupt(uint32_t line) {
    cpu::Processor* first = core(0);
    return first != nullptr && first->units().interrupts != nullptr &&
           first->units().interrupts->RescindInterrupt(line);
}

// What the SystemC bridges learn of the cores.

uint32_t System::GetCoreNumber(cpuContext__* core) const {
    return core != nullptr ? reinterpret_cast<cpu::Processor*>(core)->core_number() : 0;
}

KESTRO_SC_callbacks* System::GetSCCallbacks(cpuContext__* core) const {
    const cpu::Processor* processor =
        core != nullptr ? reinterpret_cast<cpu::Processor*>(core) : this->core(0);
    if (processor == nullptr || processor->core_arch() == nullptr)
        return nullptr;
    return processor->core_arch()->sc_context.GetCallbacks();
}

} // namespace kestro::sys
