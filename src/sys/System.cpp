// Building, resetting and tearing down the system, and what its cores ask of it.
#include "sys/System.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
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

// Every system of the process, for the handle checks of the C functions.
struct LiveSystems {
    concurrent::Mutex mutex{false};
    std::set<System*> systems;
};
LiveSystems& TheLiveSystems() {
    static LiveSystems* const live = new LiveSystems();
    return *live;
}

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

// Whether the configuration describes a shared coherency unit: the functional cache model is
// on and some core's options give the unit's snoop-buffer entries or its coherent I/O channel.
bool WantsCoherencyUnit(const arch::Configuration& configuration) {
    if (configuration.sim_options == nullptr || !configuration.sim_options->cache_model ||
        configuration.system == nullptr) {
        return false;
    }
    uint32_t number = 0;
    for (const auto& [module_index, module] : configuration.system->modules) {
        (void)module_index;
        for (const auto& [core_id, core] : module->cores) {
            (void)core_id;
            const arch::conf::IsaOptions* isa = core->isa_options != nullptr
                                                    ? core->isa_options
                                                    : configuration.GetIsaOptionsForCoreId(number);
            if (isa != nullptr && (isa->scu_stb_entries != 0 || isa->scu_has_coherent_io)) {
                return true;
            }
            ++number;
        }
    }
    return false;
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
    LiveSystems& live = TheLiveSystems();
    concurrent::ScopedLock lock(live.mutex);
    live.systems.insert(this);
}

System::~System() {
    {
        LiveSystems& live = TheLiveSystems();
        concurrent::ScopedLock lock(live.mutex);
        live.systems.erase(this);
    }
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

System* System::FindLive(const simContext__* handle) {
    LiveSystems& live = TheLiveSystems();
    concurrent::ScopedLock lock(live.mutex);
    for (System* system : live.systems) {
        if (static_cast<const void*>(system) == static_cast<const void*>(handle)) {
            return system;
        }
    }
    return nullptr;
}

cpu::Processor* System::FindLiveCore(const cpuContext__* handle) {
    LiveSystems& live = TheLiveSystems();
    concurrent::ScopedLock lock(live.mutex);
    for (System* system : live.systems) {
        for (uint32_t i = 0; i < system->core_count_; ++i) {
            cpu::Processor* core = system->cores_[i];
            if (core != nullptr && static_cast<const void*>(core) == static_cast<const void*>(handle)) {
                return core;
            }
        }
    }
    return nullptr;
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
    memory_->SetCodeHolder(this);
    if (sim_options_->memory_model) {
        CreateMemoryModels();
    }
    // The caches bind to the unit when they are built, so it comes before the cores.
    if (WantsCoherencyUnit(*configuration_)) {
        coherency_unit_ = std::make_unique<scu::SharedCoherencyUnit>(core_count_, this);
    }
    BuildModules();
    RegisterSiblingCaches();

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
        // The cores of this module find its shared caches.
        building_module_ = module;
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
            if (coherency_unit_ != nullptr) {
                coherency_unit_->RegisterCore(i, core);
            }
            ++i;
        }
        ++m;
    }
    building_module_ = nullptr;
}

void System::CreateMemoryModels() {
    using kestro::uarch::mem::CacheModelInterface;
    using kestro::uarch::mem::MemoryModelConfigurationContext;
    using kestro::uarch::mem::MemoryModelInterface;
    arch::SystemArch* system = configuration_->system;
    if (system == nullptr) {
        return;
    }
    MemoryModelInterface::Factory* factory = MemoryModelInterface::GetFactory();
    MemoryModelConfigurationContext context;
    context.system = system;
    // Cores of a system with more than one run on their own threads.
    context.threaded = core_count_ > 1;
    auto siblings = [](CacheModels& group) {
        for (auto& [kind_a, a] : group) {
            for (auto& [kind_b, b] : group) {
                if (kind_a != kind_b) {
                    a->RegisterSiblingMemoryModel(b.get());
                }
            }
        }
    };

    main_memory_model_.reset(factory->CreateObject(MemoryModelInterface::kMainMemory));
    context.level = kestro::uarch::mem::kSystemLevel;
    context.path = MemoryModelInterface::kUnifiedPath;
    main_memory_model_->Configure(context);

    // A cache model of each kind a component's cache map holds, ending at main memory.
    auto caches_of = [&](const std::map<arch::CacheArch::CacheKind, arch::CacheArch*>& caches,
                         MemoryModelInterface::Kind model_kind, CacheModels* group) {
        for (const auto& [kind, cache] : caches) {
            (void)cache;
            auto* model = static_cast<CacheModelInterface*>(factory->CreateObject(model_kind));
            context.path = static_cast<MemoryModelInterface::MemoryPath>(kind);
            model->Configure(context);
            model->RegisterParentMemoryModel(main_memory_model_.get());
            (*group)[kind].reset(model);
        }
    };
    caches_of(system->caches, MemoryModelInterface::kCacheL3, &system_cache_models_);
    siblings(system_cache_models_);

    context.level = kestro::uarch::mem::kModuleLevel;
    for (const auto& [index, module] : system->modules) {
        (void)index;
        if (module_cache_models_.count(module) != 0) {
            // A module named twice shares its caches.
            continue;
        }
        CacheModels& group = module_cache_models_[module];
        context.module = module;
        caches_of(module->caches, MemoryModelInterface::kCacheL2, &group);
        // A module cache misses into the system cache of its kind.
        for (auto& [kind, model] : group) {
            const auto next = system_cache_models_.find(kind);
            if (next != system_cache_models_.end()) {
                model->RegisterParentMemoryModel(next->second.get());
                next->second->RegisterChildMemoryModel(model.get());
            }
        }
        siblings(group);
    }
}

void System::RegisterSiblingCaches() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        for (uint32_t j = 0; j < core_count_; ++j) {
            if (i != j && cores_[i] != nullptr && cores_[j] != nullptr &&
                cores_[i]->memory_map_model() != nullptr) {
                cores_[i]->memory_map_model()->RegisterSiblingCaches(cores_[j]->memory_map_model());
            }
        }
    }
}

void System::DestroyMemoryModels() {
    module_cache_models_.clear();
    system_cache_models_.clear();
    main_memory_model_.reset();
}

const kestro::uarch::mem::SharedMemoryModelsInterface* System::GetSharedMemoryModels() const {
    return main_memory_model_ != nullptr ? this : nullptr;
}

kestro::uarch::mem::CacheModelInterface* System::GetCache(uint32_t kind) const {
    auto in = [](const CacheModels& group, uint32_t k) -> kestro::uarch::mem::CacheModelInterface* {
        const auto found = group.find(k);
        return found != group.end() ? found->second.get() : nullptr;
    };
    const auto module = module_cache_models_.find(building_module_);
    for (const CacheModels* group :
         {module != module_cache_models_.end() ? &module->second : nullptr, &system_cache_models_}) {
        if (group == nullptr) {
            continue;
        }
        if (auto* unified = in(*group, arch::CacheArch::kUnifiedCache)) {
            return unified;
        }
        if (auto* own = in(*group, kind)) {
            return own;
        }
    }
    return nullptr;
}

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
    // The cores' caches sent their misses here: they go first.
    DestroyMemoryModels();
    // The cores' caches point at the unit: it goes after them.
    coherency_unit_.reset();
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
    // The module caches are reported one model per kind, the last module's in module order, as
    // a later module's model of a kind stands for the earlier ones.
    std::map<uint32_t, const kestro::uarch::mem::CacheModelInterface*> module_models;
    if (configuration_->system != nullptr) {
        for (const auto& [index, module] : configuration_->system->modules) {
            (void)index;
            const auto group = module_cache_models_.find(module);
            if (group == module_cache_models_.end()) {
                continue;
            }
            for (const auto& [kind, model] : group->second) {
                module_models[kind] = model.get();
            }
        }
    }
    for (const auto& [kind, model] : module_models) {
        (void)kind;
        model->PrintStatistics(stderr);
    }
    for (const auto& [kind, model] : system_cache_models_) {
        (void)kind;
        model->PrintStatistics(stderr);
    }
    if (main_memory_model_ != nullptr) {
        main_memory_model_->PrintStatistics(stdout);
    }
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

scu::CoherencyUnitInterface* System::GetCoherencyUnit() {
    return coherency_unit_.get();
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

bool System::DropWrittenCode(uint64_t paddr, uint32_t length) {
    bool holds_code = false;
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            holds_code = cores_[i]->DropWrittenCode(paddr, length) || holds_code;
        }
    }
    return holds_code;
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
