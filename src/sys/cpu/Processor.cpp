// Construction, ownership and teardown of a core, its reset sequences and the vector table.
#include "sys/cpu/Processor.h"

#include <cstring>

#include "BuiltinUnits.h"
#include "ProcessorLog.h"
#include "arch/Components.h"
#include "arch/Configuration.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "ioc/Counter.h"
#include "ipt/IPTManager.h"
#include "isa/trace/Tracer.h"
#include "isa/zorn/DcodeCache.h"
#include "isa/zorn/Disasm.h"
#include "log/Logger.h"
#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/TranslationPurgeInterface.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/bitstream/BitStreamProcessor.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/cache/CacheInterface.h"
#include "sys/cpu/dma/DMAController.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/ExceptionHandlerInterface.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/ext/Dsp.h"
#include "sys/cpu/ext/DspExtension.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/ext/FloatingPointInterface.h"
#include "sys/cpu/ext/NvmExtension.h"
#include "sys/cpu/ext/UIXExtension.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/CoreMemoryPort.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/cpu/mmu/MemoryDirectMapUnit.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/pct/PerformanceCountersHW.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/regs/VecCtrl.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "sys/cpu/trace/MemoryTrace.h"
#include "sys/cpu/trace/TraceAccessImpl.h"
#include "sys/cpu/uarch/BranchPredictorInterface.h"
#include "sys/cpu/uarch/MemoryMapModel.h"
#include "sys/cpu/uarch/ProcessorPipelineInterface.h"
#include "sys/cpu/uarch/memory/CacheModelMaintenance.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// Feature-mask bits handed to the engines and the register set-up.
enum : uint32_t {
    // A bit goes into the mask only when its unit is present, so an engine can skip the work for
    // absent units with a single test. ConfigureOptions rebuilds the whole mask from zero, so a
    // bit set elsewhere would be lost at the next reset.
    kFeatureJotter = 0x2,
    kFeatureMode2Extension = 0x8,
    kFeatureActionpoints = 0x40,
    // The engines watch for the target reaching its hostlink blocked-peek routine.
    kFeatureWatchBlockedPeek = 0x20,
    // Bit 0x80 is shared by this value and both XY values, so testing it alone cannot tell
    // extensions from XY memory. Bit 0x04 belongs to extensions only.
    kFeatureExtensions = 0x84,
    // Differs from the Wren value only in bit 0x100: 0x190 is 0x90 | 0x100.
    kFeatureXy = 0x190,
    kFeatureXyWren = 0x90,
    // Some extension owns core registers: the interpreter moves them around each instruction.
    kFeatureExtCoreRegs = 0x200,
};

// Runs in the constructor's initializer list, so missing options are reported before any unit is
// built from them.
const arch::conf::SimOptions& SimOf(const arch::Configuration& configuration) {
    if (configuration.sim_options == nullptr) {
        Assertion{__FILE__, __LINE__}.Fail("UNREACHABLE CODE: %s", "core built without simulation options");
    }
    return *configuration.sim_options;
}

// The core's own ISA options win. The lookup by core number is made only when the architecture
// gives none, so a per-core entry in the configuration has no effect on a core that carries its
// own.
const arch::conf::IsaOptions& IsaOf(const arch::Configuration& configuration, const arch::CoreArch& core,
                                    uint32_t number) {
    const arch::conf::IsaOptions* isa =
        core.isa_options != nullptr ? core.isa_options : configuration.GetIsaOptionsForCoreId(number);
    if (isa == nullptr) {
        Assertion{__FILE__, __LINE__}.Fail("UNREACHABLE CODE: %s", "core built without ISA options");
    }
    return *isa;
}

// Same precedence as IsaOf: options attached to the core first, then those registered for its
// number, and a reported failure when neither exists.
const arch::conf::CpuOptions& CpuOf(const arch::Configuration& configuration, const arch::CoreArch& core,
                                    uint32_t number) {
    const arch::conf::CpuOptions* cpu =
        core.cpu_options != nullptr ? core.cpu_options : configuration.GetCpuOptionsForCoreId(number);
    if (cpu == nullptr) {
        Assertion{__FILE__, __LINE__}.Fail("UNREACHABLE CODE: %s", "core built without CPU options");
    }
    return *cpu;
}

// Item must be the class that belongs to the given type, because the final static_cast is checked
// only through get_type(). A missing or mismatched item is logged and gives null, so callers have
// to test the result before using it.
template <typename Item>
Item* CreateItem(ioc::Context* context, ioc::ContextItemInterface::Type type, const char* name) {
    ioc::ContextItemInterface* item = context->create_item(type, name);
    if (item == nullptr || item->get_type() != type) {
        KLOG_ERROR("Registry item '%s' is missing or of another type.", name);
        return nullptr;
    }
    return static_cast<Item*>(item);
}

// The fetch unit's view of the core's pipeline model.
class FetchPipeline final : public FetchUnit::PipelineModelInterface {
public:
    // Keeps a plain pointer that it does not own. When the pipeline model is replaced, this
    // adapter has to be made anew, and the fetch unit holding it as well, which is what
    // SetPipelineModel does.
    explicit FetchPipeline(uarch::ProcessorPipelineInterface* pipeline) : pipeline_(pipeline) {}
    void PrecomputeModel(isa::zorn::Dcode* dcode, uint32_t pc) override {
        pipeline_->PrecomputeModel(dcode, pc);
    }

private:
    uarch::ProcessorPipelineInterface* pipeline_;
};

// The fetch unit's view of the extension permissions of auxiliary registers.
class FetchAuxPermissions final : public FetchUnit::AuxPermissionsInterface {
public:
    // Depends only on the core's address, so one instance serves every fetch unit built during the
    // core's life.
    explicit FetchAuxPermissions(const Processor* core) : core_(core) {}
    uint32_t AuxRegRequiresXpuPerms(uint32_t aux) const override {
        return core_->AuxRegRequiresXpuPerms(aux);
    }
    bool AuxRegRequiresKernelPerms(uint32_t aux) const override {
        return core_->AuxRegRequiresKernelPerms(aux);
    }

private:
    const Processor* core_;
};

} // namespace

// Builds in phases: context and counters, then the state and register views, then the units, then
// the configuration that needs the units to exist, then a first reset. Caches, floating-point
// set-up, memory model and branch predictor follow the reset. Registration comes last, so the
// context does not list a core that is still half built.
Processor::Processor(SystemInterface* system, const arch::Configuration& configuration,
                     const arch::SystemArch& system_arch, const arch::ModuleArch& module_arch,
                     const arch::CoreArch& core_arch, ioc::Context* context, uint32_t core_number,
                     const char* name)
    : system_(system), configuration_(&configuration), system_arch_(&system_arch), module_arch_(&module_arch),
      core_number_(core_number), sim_options_(SimOf(configuration)),
      isa_options_(IsaOf(configuration, core_arch, core_number)),
      cpu_options_(CpuOf(configuration, core_arch, core_number)),
      core_arch_(const_cast<arch::CoreArch*>(&core_arch)), context_(context), exception_(isa_options_) {
    RegisterBuiltinUnits();
    // A core built without a context makes a private one and owns it, so the rest of the
    // construction can use context_ without testing it.
    if (context_ == nullptr) {
        private_context_ = std::make_unique<ioc::Context>(nullptr, ioc::Context::kProcessor, core_number,
                                                          ioc::Context::kNProcessor);
        context_ = private_context_.get();
    }
    logger_ = log::Logger::GetInstance(context_, "CPU", static_cast<int>(core_number));
    if (system_ != nullptr) {
        running_ = system_->GetRunningFlag();
    }
    // Fetched before BuildCommon, which copies the address of the counters into the state binding.
    // The result may be null, and BuildCommon then binds null.
    counters_ = CreateItem<pct::PerformanceCounters>(context_, kTypePerformanceCounters,
                                                     ioc::ContextItemId::kPerformanceCounters);
    ioc::CopyItemName(name_, name != nullptr ? name : ioc::ContextItemId::kProcessor);
    BuildCommon();
    BuildUnits();

    // Construction steps that need every unit in place.
    interrupts_->Configure(this);
    exception_handler_->Configure(this);
    memory_map_->Configure();
    timer_->Configure(this);
    timer_->Init();
    xy_memory_->Configure(this);
    page_cache_.Init(&state_, &core_arch_->page, cpu_options_.disable_ptc);
    // Decided by the fast option alone, not by IsFastMode(), so a core forced to interpret still
    // gets its translation port and jump cache.
    if (sim_options_.fast) {
        // The interpreter never probes it: its table stays a single empty slot.
        run_loop_.BuildJumpCache(sim_options_.jump_cache_entries);
        translation_ = std::make_unique<jit::TranslationPort>(*this);
        // One port serves both as the translation remover and as the loop registry. It has to be
        // published before ResetInternal below, which records the loop entry for address 0 only
        // when units_.loops is set.
        units_.translations = translation_.get();
        units_.loops = translation_.get();
        run_loop_.BindTranslation(translation_.get());
    }

    // The full Reset() is not used here because it would read the initial PC, and fetch memory is
    // attached only later through AttachFetchMemory. The PC is therefore set by the first Reset()
    // after construction.
    ResetInternal();
    ClearIterationCounters();
    StorePendingActions(&state_, 0);
    // Caches are built after the first reset, so that SyncCacheSwitches starts from control
    // registers that already hold their reset values.
    BuildCaches();
    SyncCacheSwitches();

    fpx_->Init(this, &state_);
    fpu_->Init(this, &state_);
    vector_fpu_->Init(this, &state_);
    // The reset above ran while this model did not exist, so ConfigureOptions skipped it. It
    // therefore needs its own Configure call here, and later resets repeat that through
    // ConfigureOptions.
    if (sim_options_.memory_model) {
        memory_map_model_ = std::make_unique<kestro::uarch::mem::MemoryMapModel>(
            *system_arch_, *module_arch_, *core_arch_,
            system_ != nullptr ? system_->GetSharedMemoryModels() : nullptr);
        memory_map_model_->Configure(this);
        BindCacheModelMaintenance();
    }
    if (core_arch_->bpu != nullptr && core_arch_->bpu->IsConfigured()) {
        branch_predictor_.reset(
            uarch::BranchPredictorInterface::GetFactory()->CreateObject(core_arch_->bpu->kind, this));
        // A predictor whose tables cannot be built is left out, as if none were configured.
        if (!branch_predictor_->Configure(*this)) {
            branch_predictor_.reset();
        }
        // Published only after Configure has succeeded or the object was dropped, so the units
        // table holds either a working predictor or null.
        units_.branch_predictor = branch_predictor_.get();
    }
    pipeline_->Configure(this);
    hostlinks_[0]->Configure(this);
    hostlinks_[1]->Configure(this);
    // Success means that the context hands back this very object. The flag is kept because the
    // destructor may unregister the core only if it was registered under this context.
    registered_ = context_->register_item(this) == this;
    if (!registered_) {
        KLOG_ERROR("Processor '%s' could not be registered in its context.", name_);
    }
}

// Builds a core around units that the caller supplies: only their pointers are copied, BuildUnits
// is not run, and the core is neither registered nor given a context. core_arch may be null here,
// unlike in the other constructor, which is why shared methods test core_arch_ before using it.
// Only the registers are reset, and no PC is loaded.
Processor::Processor(const arch::conf::SimOptions& sim_options, const arch::conf::IsaOptions& isa_options,
                     const arch::conf::CpuOptions& cpu_options, const Units& units, arch::CoreArch* core_arch)
    : sim_options_(sim_options), isa_options_(isa_options), cpu_options_(cpu_options), core_arch_(core_arch),
      units_(units), exception_(isa_options) {
    ioc::CopyItemName(name_, ioc::ContextItemId::kProcessor);
    BuildCommon();
    ResetRegisters();
}

// Shared by both constructors. The order matters: the state is zeroed, then bound, then wrapped by
// the register file, the banks and the auxiliary views, which all work on &state_. Later resets
// therefore rewrite state_ in place and leave its address unchanged.
void Processor::BuildCommon() {
    // State is a trivial record shared with generated code: both records start zero-filled.
    memset(static_cast<void*>(&state_), 0, sizeof(state_));
    scratch_state_ = std::make_unique<State>();
    memset(static_cast<void*>(scratch_state_.get()), 0, sizeof(State));
    // The same binding goes into both records, so the scratch state refers to the same processor,
    // counters and reservation as the real one.
    StateBinding binding;
    binding.processor = this;
    binding.performance_counters = counters_ != nullptr ? counters_->counters() : nullptr;
    // Cores of one system take their reservation from the system, by core number. A core without a
    // system falls back on a member of its own, so the pointer is valid in both cases.
    binding.reservation = system_ != nullptr ? system_->GetReservation(core_number_) : &own_reservation_;
    binding.pipeline_parameter = core_arch_ != nullptr ? core_arch_->core_param : 0;
    state_.Init(binding);
    scratch_state_->Init(binding);
    big_endian_ = sim_options_.big_endian;
    registers_ = std::make_unique<Registers>(&sim_options_, &isa_options_, &state_);
    register_banks_ = std::make_unique<RegisterBanks>(registers_.get(), isa_options_.rgf_num_banks,
                                                      isa_options_.rgf_banked_regs);
    // In the constructor that builds its own units, vector_fpu is still null at this point, and
    // BuildUnits replaces the vector-control view once the unit exists. With units supplied by the
    // caller, this first binding is the final one.
    const aux::CoreBinding core{&state_, isa_options_, units_.vector_fpu};
    status32_.reset(aux::Status32::GetInstance(core));
    vec_ctrl_ = std::make_unique<aux::VecCtrl>(core);
    aux_registers_ = std::make_unique<aux::AuxRegisterTable>();
    real_time_counter_.Bind(counters_, logger_);
}

// Creates the units, which the core owns through smart pointers, then publishes plain pointers to
// them in units_, the table through which the other code reaches them. Many factories receive a
// core that is only partly built, so a unit created here can rely only on the members set above
// it. The execution engines come last because they depend on the most units.
void Processor::BuildUnits() {
    const arch::conf::IsaOptions& o = isa_options_;
    dcode_cache_ = std::make_unique<isa::zorn::DcodeCache>(sim_options_.dcode_cache_entries);
    memory_map_.reset(map::MemoryMapInterface::GetFactory()->CreateObject(
        o.traits().region_memory_map ? map::MemoryMapInterface::kRegionBased
                                     : map::MemoryMapInterface::kRangeBased,
        this));
    exception_handler_.reset(exc::ExceptionHandlerInterface::GetFactory()->CreateObject(
        exc::ExceptionHandlerInterface::GetKind(o), this));
    interrupts_.reset(
        irq::InterruptInterface::GetFactory()->CreateObject(irq::InterruptInterface::GetKind(o), this));
    // A core without an MMU description still gets a memory unit, the direct-map kind, so
    // memory_unit_ can be used after this without a test for absence.
    const uint32_t mmu_kind =
        core_arch_->mmu != nullptr ? core_arch_->mmu->kind : mmu::MemoryUnitInterface::kDirectMap;
    memory_unit_.reset(mmu::MemoryUnitInterface::GetFactory()->CreateObject(mmu_kind, this));

    // Cycle simulation takes precedence: with both cycle and host_timer set, the cycle model is
    // chosen. Counting instructions is the default when neither is set.
    const timer::TimerKind timer_kind = sim_options_.cycle ? timer::kCycleModel
                                        : o.host_timer     ? timer::kHostClock
                                                           : timer::kInstructionCount;
    timer_.reset(timer::TimerInterface::GetFactory()->CreateObject(timer_kind, this));
    timers_present_ = o.enable_timer_0 || o.enable_timer_1 || o.watchdog;
    // True only if the core has a timer or watchdog and that timer advances by instruction count.
    // With timer 0 enabled in a cycle simulation, timers_present_ is true but this stays false.
    instruction_count_timing_ = timers_present_ && timer_->IsTimerKind(timer::kInstructionCount);

    pipeline_.reset(
        uarch::ProcessorPipelineInterface::GetFactory()->CreateObject(core_arch_->pipeline_model, this));
    // The tracer and the disassembler read the extension manager, so it comes first.
    extensions_ = std::make_unique<ExtensionManager>(this, o);
    auto tracer = std::make_unique<isa::trace::Tracer>(core_number_, *configuration_, *system_arch_,
                                                       *module_arch_, *core_arch_, *extensions_);
    auto memory_trace = std::make_unique<isa::trace::MemoryTrace>(this);
    auto trace_access = std::make_unique<isa::trace::TraceAccessImpl>(this);
    hostlinks_[1].reset(
        hostlink::HostlinkInterface::GetFactory()->CreateObject(hostlink::HostlinkInterface::kCorvid, this));
    hostlinks_[0].reset(
        hostlink::HostlinkInterface::GetFactory()->CreateObject(hostlink::HostlinkInterface::kGnu, this));
    hot_threshold_ = sim_options_.fast_thresh;
    // Left empty here. ResetInternal puts in the base entry that stands for no interrupt context.
    nesting_stack_.clear();

    // Each of these three timers may come back null when the registry refuses the item, which is
    // why ResetToInitialState tests them before resetting.
    util::CounterTimer* exec_timer =
        CreateItem<util::CounterTimer>(context_, kTypeCounterTimer, ioc::ContextItemId::kExecutionTime);
    util::CounterTimer* prof_timer =
        CreateItem<util::CounterTimer>(context_, kTypeCounterTimer, ioc::ContextItemId::kProfileTime);
    hlink_timer_ =
        CreateItem<util::CounterTimer>(context_, kTypeCounterTimer, ioc::ContextItemId::kHostlinkTime);
    run_loop_.BindTimers(timer_.get(), exec_timer, prof_timer);

    jotter_ = std::make_unique<Jotter>();
    actionpoints_.reset(exc::ActionpointsInterface::Create(this));
    hw_counters_ = std::make_unique<pct::PerformanceCountersHW>(o, counters_);
    // The option's number is used directly as the factory's kind, so the values of the option and
    // of the enumeration have to stay in step.
    fpx_.reset(FpxExtensionInterface::GetFactory()->CreateObject(
        static_cast<FpxExtensionInterface::FpxExtensionKind>(o.fpx_implementation), this));
    fpu_.reset(FpuExtensionInterface::GetFactory()->CreateObject(
        static_cast<FpuExtensionInterface::FpuExtensionKind>(o.fpu_implementation), this));
    vector_fpu_.reset(
        FpuExtensionInterface::GetFactory()->CreateObject(FpuExtensionInterface::kVectorFpu, this));
    // The vector-control view was made before the unit existed: it hands every write of the
    // register on to the unit, so that the lanes' rounding follows it.
    vec_ctrl_ = std::make_unique<aux::VecCtrl>(aux::CoreBinding{&state_, isa_options_, vector_fpu_.get()});
    uix_ = std::make_unique<UIXExtension>();
    uix_->Init(&state_);
    // Created even on a core without the XY option, so that construction and reset can call it
    // directly. The option decides only whether it is published in units_ and given to the fetch
    // unit.
    xy_memory_.reset(xy::XyMemoryInterface::GetFactory()->CreateObject(
        xy::XyMemoryInterface::DetermineImplementation(o), this));

    ipt_ = CreateItem<ipt::IPTManager>(context_, kTypeIPTManager, ioc::ContextItemId::kIPTManager);
    if (ipt_ != nullptr) {
        // The manager comes from the context and may outlive this core, so the destructor
        // withdraws this pointer again.
        ipt_->set_translation_removal(this);
    }
    // The last argument is the address of the table slot, not the unit itself. The slot is still
    // empty at this point, and InstallMemoryUnit may change it later; through the address the
    // hooks reach whichever unit is current.
    trace_hooks_.Attach(std::move(tracer), std::move(memory_trace), std::move(trace_access), status32_.get(),
                        ipt_, &units_.memory_unit);
    trace_hooks_.ShowCycles(sim_options_.cycle);
    trace_hooks_.WatchTraceFlags(&sim_options_.trace_flags);

    // From here on, units_ mirrors the owning pointers. Code that replaces an owned unit has to
    // update its entry as well, as InstallMemoryUnit does, or the table would point at a destroyed
    // object.
    units_.exception_handler = exception_handler_.get();
    units_.interrupts = interrupts_.get();
    units_.timer = timer_.get();
    units_.actionpoints = actionpoints_.get();
    units_.memory_unit = memory_unit_.get();
    units_.memory_map = memory_map_.get();
    units_.dcode_cache = dcode_cache_.get();
    units_.extensions = extensions_.get();
    units_.hw_counters = hw_counters_.get();
    units_.real_time_counter = &real_time_counter_;
    units_.fpu = fpu_.get();
    units_.vector_fpu = vector_fpu_.get();
    // The unit exists either way, so a null entry here means that the option is off, not that
    // creation failed.
    if (o.xy_option) {
        units_.xy_memory = xy_memory_.get();
    }
    if (o.bitstream_option) {
        bitstream_ = std::make_unique<bitstream::BitStreamProcessor>(this);
        units_.bitstream = bitstream_.get();
    }
    if (o.dmac_option) {
        dma_ = std::make_unique<dma::DMAController>();
        dma_->Configure(this);
        units_.dma = dma_.get();
    }
    // Any one of three things calls for this extension: a key store, a calibration store or a
    // non-volatile instruction memory among the core's closely coupled memories.
    if (o.key_store_size != 0 || o.cal_store_size != 0 ||
        core_arch_->ccms.count(arch::SpadArch::kNvIccm) != 0) {
        nvm_ = std::make_unique<NvmExtension>();
        nvm_->Init(this);
        units_.nvm = nvm_.get();
        // The kind is checked first because the static_cast below is valid only for a direct-map
        // unit. With another kind of unit, no write protection is attached.
        if (memory_unit_->GetKind() == mmu::MemoryUnitInterface::kDirectMap) {
            static_cast<mmu::MemoryDirectMapUnit*>(memory_unit_.get())->SetWriteProtection(nvm_.get());
        }
    }
    if (sim_options_.cosim) {
        delta_ = std::make_unique<cosim::Delta>(cosim::delta::Wrapper::Create(o));
        delta_->TakeOwnership();
    }
    // Has to exist before BuildFetchUnit, which copies its address into the ports. The fetch
    // memories are still unset at this stage, so AttachFetchMemory builds the fetch unit again
    // when they arrive.
    fetch_pipeline_ = std::make_unique<FetchPipeline>(pipeline_.get());
    BuildFetchUnit();
    // The engines' units, before the engines: the DSP table is filled once, here.
    condition_code_ = std::make_unique<ConditionCode>(
        ConditionCodeBinding{this, &state_, extensions_.get(), &ExtensionManager::EvaluateCondition});
    dsp_ = std::make_unique<Dsp>(o);
    dsp_->Init(this, &state_);
    dsp_extension_ = std::make_unique<DspExtension>(this, &state_, o);

    // Slot 0 holds the fast interpreter and slot 1 the debug interpreter. All selections by trace
    // flag rely on this numbering.
    run_loop_.ReplaceEngine(0, exu::ExecutionEngineInterface::GetFactory()->CreateObject(
                                   exu::ExecutionEngineInterface::kFastInterpreter, this));
    run_loop_.ReplaceEngine(1, exu::ExecutionEngineInterface::GetFactory()->CreateObject(
                                   exu::ExecutionEngineInterface::kDebugInterpreter, this));
    // Bit 0 of the trace flags selects the engine: flags 0x5 give the debug interpreter, flags 0x4
    // the fast one.
    trace_flag_ = (sim_options_.trace_flags & 1) != 0;
    run_loop_.UseEngine(trace_flag_ ? 1 : 0);
}

// Takes ownership of a pipeline that must not be null and destroys the previous one. Until the
// last step, the old adapter and fetch unit still refer to the destroyed model, so nothing may be
// fetched in between.
void Processor::SetPipelineModel(uarch::ProcessorPipelineInterface* pipeline) {
    pipeline_.reset(pipeline);
    pipeline_->Configure(this);
    fetch_pipeline_ = std::make_unique<FetchPipeline>(pipeline_.get());
    BuildFetchUnit();
}

// Takes ownership; null removes the model. Recorded transactions are dropped because they were
// made for the previous model, and the cache adapters are rebuilt because they point into it.
void Processor::SetMemoryMapModel(std::unique_ptr<kestro::uarch::mem::MemoryMapModel> model) {
    memory_map_model_ = std::move(model);
    memory_transactions_.clear();
    BindCacheModelMaintenance();
}

// Has to run after every change of memory_map_model_, including its removal. Side 0 is the
// instruction cache and side 1 the data cache. Without a memory model, or without a cache model on
// one side, both the adapter and its entry in units_ become null, so users of the table need only
// a null test.
void Processor::BindCacheModelMaintenance() {
    using kestro::uarch::mem::MemoryMapModel;
    for (uint32_t side = 0; side < 2; ++side) {
        kestro::uarch::mem::CacheModelInterface* model =
            memory_map_model_ != nullptr
                ? memory_map_model_->GetCacheModel(side == 0 ? MemoryMapModel::kInstructionSide
                                                             : MemoryMapModel::kDataSide)
                : nullptr;
        if (model != nullptr) {
            cache_model_maintenance_[side] =
                std::make_unique<kestro::uarch::mem::CacheModelMaintenance>(model, side == 1);
        } else {
            cache_model_maintenance_[side].reset();
        }
        units_.cache_models[side] = cache_model_maintenance_[side].get();
    }
}

// The ports are fixed when the fetch unit is made, so a change of pipeline or fetch memory means
// building a new one, and anything the old unit held is lost. The memory selector and the fault
// address are passed by address instead, so they can change during a run without a rebuild.
void Processor::BuildFetchUnit() {
    FetchUnit::Ports ports;
    ports.page_cache = &page_cache_;
    ports.memory[0] = units_.fetch_memory[0];
    ports.memory[1] = units_.fetch_memory[1];
    ports.memory_selector = &units_.memory_selector;
    ports.fault_address = &instruction_context_.fault_address;
    ports.pipeline = fetch_pipeline_.get();
    // Instruction actionpoints are matched at fetch only on a core configured with some.
    ports.actionpoints = isa_options_.num_actionpoints != 0 ? units_.actionpoints : nullptr;
    // The XY memory unit annotates the XY operands of what is decoded.
    ports.xy = isa_options_.xy_option ? xy_memory_.get() : nullptr;
    if (fetch_aux_permissions_ == nullptr) {
        fetch_aux_permissions_ = std::make_unique<FetchAuxPermissions>(this);
    }
    ports.aux_permissions = fetch_aux_permissions_.get();
    fetch_unit_ = std::make_unique<FetchUnit>(this, ports);
}

// Slot 0 goes through the cache model and slot 1 bypasses it; a selector of 1 picks the second.
// The existing fetch unit is rebuilt because it holds copies of the old pointers. If none exists
// yet, storing the values is enough, as BuildFetchUnit reads them later.
void Processor::AttachFetchMemory(FetchMemoryInterface* with_cache_model,
                                  FetchMemoryInterface* without_cache_model, uint32_t selector) {
    units_.fetch_memory[0] = with_cache_model;
    units_.fetch_memory[1] = without_cache_model;
    units_.memory_selector = selector;
    if (fetch_unit_ != nullptr) {
        BuildFetchUnit();
    }
}

// Tears the units down in an explicit order instead of leaving it to member destruction, because
// they refer to one another and to the core through plain pointers.
Processor::~Processor() {
    // The timer first: a host-clock timer's thread raises lines through the units until it is
    // joined, so nothing it reaches may go before it.
    timer_.reset();
    // Out of the registry, so that the context never deletes a core twice, whichever of
    // the two goes first.
    if (registered_) {
        context_->unregister_item(this);
        registered_ = false;
    }
    // The manager can live on in the context, so it must not keep a pointer to this core for later
    // translation removals.
    if (ipt_ != nullptr) {
        ipt_->set_translation_removal(nullptr);
    }
    run_loop_.ReleaseEngines();
    // The table is emptied before the units go, so a unit that looks up another one through it
    // during its own destruction finds null and not a dangling pointer.
    units_ = Units{};
    branch_predictor_.reset();
    pipeline_.reset();
    page_cache_.Destroy();
    extensions_.reset();
    xy_memory_.reset();
    // The direct-map unit outlives the extension by several steps, so its pointer to the write
    // protection is cleared before nvm_ is destroyed.
    if (nvm_ != nullptr && memory_unit_ != nullptr &&
        memory_unit_->GetKind() == mmu::MemoryUnitInterface::kDirectMap) {
        static_cast<mmu::MemoryDirectMapUnit*>(memory_unit_.get())->SetWriteProtection(nullptr);
    }
    nvm_.reset();
    dma_.reset();
    bitstream_.reset();
    vector_fpu_.reset();
    fpu_.reset();
    fpx_.reset();
    hw_counters_.reset();
    hostlinks_[0].reset();
    hostlinks_[1].reset();
    trace_hooks_.Release();
    memory_map_model_.reset();
    // With the model gone, this call takes its null path and drops both cache adapters.
    BindCacheModelMaintenance();
    fetch_unit_.reset();
    memory_unit_.reset();
    interrupts_.reset();
    exception_handler_.reset();
    memory_map_.reset();
    dcode_cache_.reset();
}

bool Processor::IsFinchOrSiskin() const {
    return isa_options_.IsFinch();
}

bool Processor::IsZornv2() const {
    return isa_options_.traits().second_generation;
}

bool Processor::HasVectorTableOfAddresses() const {
    return isa_options_.traits().vector_table_of_addresses;
}

// The fast option alone does not make a core fast: with force_interpreter set the answer is false,
// even though the translation port was built.
bool Processor::IsFastMode() const {
    return sim_options_.fast && !sim_options_.force_interpreter;
}

// The state is cleared first, since the register file, the banks and the auxiliary registers then
// write their own initial values into it. In the opposite order those values would be wiped.
void Processor::ResetRegisters() {
    state_.Reset(isa_options_);
    registers_->Init(0);
    registers_->Configure(units_.extensions);
    register_banks_->Init();
    InitAuxRegisterTables();
}

// Repeats only the steps that depend on the set of extensions, for use after that set has changed.
// It does not call state_.Reset, unlike ResetRegisters, and it recomputes the feature mask because
// extensions contribute bits to it.
void Processor::InitExtensionRegisters() {
    registers_->Configure(units_.extensions);
    InitAuxRegisterTables();
    ConfigureOptions();
}

// Gathers what decides which auxiliary registers exist, lets the table initialise them in the
// state, and passes the outcome back to the extension manager. Every optional source is tested for
// null, so a core built from supplied units can use this too.
void Processor::InitAuxRegisterTables() {
    aux::AuxRegisterSetupInputs inputs;
    inputs.isa = &isa_options_;
    inputs.sim = &sim_options_;
    inputs.core = core_arch_;
    inputs.module = module_arch_;
    // A count of zero is not passed on; the default in inputs stays in force instead.
    if (system_arch_ != nullptr && system_arch_->next_core_id != 0) {
        inputs.system_core_count = system_arch_->next_core_id;
    }
    inputs.memory_map = units_.memory_map;
    // The presence of the jotter's registers follows this flag, so the jotter has to be configured
    // before the tables are built, as ResetInternal does.
    inputs.jotter_configured = jotter_ != nullptr && jotter_->is_configured();
    if (units_.extensions != nullptr) {
        inputs.permission_checking = units_.extensions->IsPermissionCheckingEnabled();
        inputs.secure_build = units_.extensions->GetBCRSecBuild();
    }
    aux::AuxRegisterSetupResult result;
    aux_registers_->Init(inputs, &state_, &result);
    // The set-up decides whether the extension permission registers exist and whether the
    // floating-point extensions' groups turn permission checking on.
    if (units_.extensions != nullptr) {
        units_.extensions->SetPermissionState(result.permission_registers, result.permission_checking);
    }
    RefreshLoopRegisterWrites();
}

// Derives the feature mask, the companion flag and the engine choice from the options and from the
// units now present. Example: a core other than Wren with XY memory and extensions that own core
// registers gets 0x190 | 0x84 | 0x200 = 0x394, before the remaining bits are added. It returns
// true on every path.
bool Processor::ConfigureOptions() {
    const arch::conf::IsaOptions& o = isa_options_;
    const bool extensions = units_.extensions != nullptr && units_.extensions->HasExtensions();
    companion_flag_ = o.xy_option || extensions;
    if (counters_ != nullptr) {
        counters_->Configure(sim_options_);
    }
    uint32_t mask = 0;
    if (o.xy_option) {
        mask = o.IsWren() ? kFeatureXyWren : kFeatureXy;
    }
    if (extensions) {
        mask |= kFeatureExtensions;
        if (units_.extensions->GetExtensionCoreRegisters() != 0) {
            mask |= kFeatureExtCoreRegs;
        }
    }
    if (units_.extensions != nullptr && units_.extensions->HasMode2Extension()) {
        mask |= kFeatureMode2Extension;
    }
    // Tests the published pointer, not jotter_, because the object exists even when it has no
    // entries configured. ResetInternal has to set the pointer before this runs.
    if (units_.jotter != nullptr) {
        mask |= kFeatureJotter;
    }
    if (o.num_actionpoints != 0) {
        mask |= kFeatureActionpoints;
    }
    if (cpu_options_.do_early_hostlink || cpu_options_.hlink) {
        mask |= kFeatureWatchBlockedPeek;
    }
    feature_mask_ = mask;
    trace_flag_ = (sim_options_.trace_flags & 1) != 0;
    // A core built from supplied units has no engine to select. Otherwise the trace flag decides
    // again, so a reset replaces a choice made through SelectExecutionEngine.
    if (run_loop_.engine(0) != nullptr) {
        run_loop_.UseEngine(trace_flag_ ? 1 : 0);
    }
    if (sim_options_.memory_model && memory_map_model_ != nullptr) {
        memory_map_model_->Configure(this);
    }
    return true;
}

// Applies a changed byte order to every place that keeps a copy of it, then discards what was
// derived under the old order: decoded instructions, jump cache entries, cached pages and
// translations. Dropping them last matters, as anything rebuilt afterwards already sees the new
// setting.
void Processor::ConfigureByteOrder() {
    big_endian_ = sim_options_.big_endian;
    if (memory_proxy_ != nullptr) {
        memory_proxy_->memory_0().SetBigEndian(big_endian_);
        memory_proxy_->memory_1().SetBigEndian(big_endian_);
    }
    registers_->SetAccumulatorOrder(big_endian_);
    // The flag is mirrored in the ISA configuration register only on second-generation cores that
    // have it. The other bits of the register are kept.
    if (IsZornv2() && aux_registers_->is_present(aux::ISA_CONFIG)) {
        uint32_t& isa_config = state_.auxs[aux::ISA_CONFIG];
        isa_config =
            big_endian_ ? isa_config | aux::kIsaConfigBigEndian : isa_config & ~aux::kIsaConfigBigEndian;
    }
    InvalidateDecodedInstructions();
    if (IsFastMode()) {
        run_loop_.InvalidateJumpCache();
    }
    page_cache_.Purge(kPageCacheAll);
    RemoveTranslations();
}

// The part of a reset that needs no memory access, which lets the constructor use it as well. It
// does not load the PC. Units are tested for null because some cores lack them, and
// ConfigureOptions runs last because it reads the jotter pointer that is set on the way.
bool Processor::ResetInternal() {
    scratch_state_->Reset(isa_options_);
    if (dcode_cache_ != nullptr) {
        dcode_cache_->SelectMode(isa::zorn::DcodeCache::kKernelMode);
    }
    exception_.Clear();
    // Leaves exactly one entry, so the stack has a bottom element outside any interrupt.
    nesting_stack_.assign(1, kNoInterruptContext);
    if (units_.loops != nullptr) {
        units_.loops->Add(0, LoopRegistryInterface::kUnknownLoopStart);
    }
    run_loop_.SetForceInterpretation(false);
    if (jotter_ != nullptr) {
        // Configured before the registers, whose presence follows it.
        jotter_->configure(this, isa_options_.jotter_stack_entries);
        // Published only when it has entries, so other code can take a non-null pointer to mean
        // that the jotter is in use.
        units_.jotter = jotter_->is_configured() ? jotter_.get() : nullptr;
    }
    ResetRegisters();
    real_time_counter_.Reset();
    // These units follow ResetRegisters because whatever they write into the state during set-up
    // would otherwise be cleared again.
    if (memory_unit_ != nullptr) {
        memory_unit_->Configure(this);
    }
    if (actionpoints_ != nullptr) {
        actionpoints_->configure(this, isa_options_.num_actionpoints, isa_options_.aps_feature);
    }
    if (interrupts_ != nullptr) {
        interrupts_->Reset();
    }
    if (xy_memory_ != nullptr) {
        xy_memory_->Reset();
    }
    if (core_arch_ != nullptr) {
        core_arch_->sc_context.Reset();
    }
    return ConfigureOptions();
}

// The core takes over the new unit, and the caller becomes the owner of the one returned. The
// table entry and the memory port are switched before the cached translations are dropped, so any
// refill already goes to the new unit.
mmu::MemoryUnitInterface* Processor::InstallMemoryUnit(mmu::MemoryUnitInterface* unit) {
    mmu::MemoryUnitInterface* previous = memory_unit_.release();
    memory_unit_.reset(unit);
    units_.memory_unit = unit;
    if (memory_port_ != nullptr) {
        memory_port_->SetUnit(unit);
    }
    // Translations made by the previous unit must not outlive it.
    DropCachedTranslations();
    return previous;
}

// The setting is remembered even when no memory proxy exists. Dispatch passes the memory object
// with its concrete type, which is why the lambda takes auto.
void Processor::SetMisalignedExceptionOverride(bool enabled) {
    misaligned_override_ = enabled;
    if (memory_proxy_ != nullptr) {
        memory_proxy_->Dispatch(
            [&](auto& memory) { memory.SetIsMisalignedExceptionOverrideEnabled(enabled); });
    }
}

// Code and data are switched independently, and both values are stored even while there is no
// proxy to receive them.
void Processor::SetCryptEnabled(bool code, bool data) {
    code_crypt_ = code;
    data_crypt_ = data;
    if (memory_proxy_ != nullptr) {
        memory_proxy_->Dispatch([&](auto& memory) { memory.SetIsCryptEnabled(code, data); });
    }
}

// The result is that of SetInitialPc: false means that the initial vector could not be read.
// Cached translations go first, so that this read is not answered from mappings made before the
// reset.
bool Processor::Reset() {
    ResetInternal();
    DropCachedTranslations();
    if (extensions_ != nullptr) {
        extensions_->PrepareForNewSimulation();
    }
    RefreshLoopRegisterWrites();
    return SetInitialPc();
}

// Goes further than Reset: it also clears loops, caches, counters, timers, local memories and the
// timing models, and on request the translations. It returns true even when the inner Reset could
// not read the initial vector.
bool Processor::ResetToInitialState(bool drop_translations) {
    StateBinding binding;
    binding.processor = this;
    binding.performance_counters = counters_ != nullptr ? counters_->counters() : nullptr;
    // The reservation is taken from the live state, since Init is about to overwrite that field.
    // The core thus keeps the reservation it shares with its system.
    binding.reservation = state_.LPA;
    binding.pipeline_parameter = core_arch_ != nullptr ? core_arch_->core_param : 0;
    state_.Init(binding);
    scratch_state_->Init(binding);
    // The loops of the program that ran before are forgotten; the reset records the (0, 1) entry.
    if (units_.loops != nullptr) {
        units_.loops->Clear();
    }
    Reset();
    for (int side = 0; side < 2; ++side) {
        if (units_.caches[side] != nullptr) {
            units_.caches[side]->InvalidateAll(false);
        }
    }
    // The control registers are back at their reset values; so are the cache switches.
    SyncCacheSwitches();
    ClearIterationCounters();
    // Has to come before the purge request further down, which is posted into the same set of
    // pending actions and would be erased by a later clear.
    StorePendingActions(&state_, 0);
    if (counters_ != nullptr) {
        counters_->Clear();
    }
    if (tracer() != nullptr) {
        tracer()->Reset();
    }
    if (timer_ != nullptr) {
        // As in the constructor, the timer is initialised after the registers have returned to
        // their reset values.
        timer_->Init();
    }
    for (util::CounterTimer* timer : {run_loop_.execution_timer(), run_loop_.profile_timer(), hlink_timer_}) {
        if (timer != nullptr) {
            timer->reset();
        }
    }
    if (actionpoints_ != nullptr) {
        actionpoints_->configure(this, isa_options_.num_actionpoints, isa_options_.aps_feature);
    }
    if (jotter_ != nullptr) {
        jotter_->configure(this, isa_options_.jotter_stack_entries);
        units_.jotter = jotter_->is_configured() ? jotter_.get() : nullptr;
    }
    if (drop_translations) {
        CORE_LOG_REMOVAL("RESET TO INITIAL STATE");
        // A device or plug-in can reset the core from inside native code: its module stays until
        // native code has returned, as with every other removal.
        if (IsNativeCodeRunning()) {
            // Posted instead of executed, so the removal happens at a later point, once the
            // running native code has returned.
            PostPendingAction(&state_, kPendingPurgeAll);
        } else if (units_.translations != nullptr) {
            units_.translations->RemoveAllTranslations();
        }
    }
    // The local memories hold the fill value again, as when they were registered.
    for (kestro::mem::MemoryDeviceInterface* device : local_devices_) {
        device->Clear(sim_options_.mem_init_value);
    }
    if (memory_map_ != nullptr) {
        memory_map_->Configure();
    }
    if (pipeline_ != nullptr) {
        pipeline_->Clear();
    }
    if (memory_map_model_ != nullptr) {
        memory_map_model_->Clear();
    }
    if (branch_predictor_ != nullptr) {
        branch_predictor_->Clear();
    }
    // A device or plug-in may reset the core in the middle of an instruction: the instruction's
    // commit then goes to the initial PC rather than to where the cleared state points.
    state_.next_pc = state_.pc;
    ++initial_state_resets_;
    return true;
}

// Reads one vector entry, first through the page cache and then through the attached fetch memory.
// It returns false only when the memory reports a failure, and failed_part is then 1 or 2 for the
// first or second half of the word, from which callers work out the fault address. With no memory
// attached it succeeds with a word of 0.
bool Processor::ReadVectorWord(uint32_t address, uint32_t* word, uint32_t* failed_part) {
    *word = 0;
    *failed_part = 0;
    // Holds the entry in memory order. Bytes 12 34 56 78 become 0x12345678 on a big-endian target
    // and 0x78563412 on a little-endian one, whatever the byte order of the host.
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (const uint8* host = page_cache_.LookupUnaligned<kPageCacheFetch, uint32_t>(address)) {
        memcpy(bytes, host, sizeof(bytes));
    } else {
        // Any selector other than 1 falls back to slot 0, which keeps the index inside the
        // two-entry array.
        FetchMemoryInterface* memory = units_.fetch_memory[units_.memory_selector == 1 ? 1 : 0];
        if (memory == nullptr) {
            // No memory is attached yet: the table reads as zeros.
            return true;
        }
        FetchWord fetch;
        fetch.address = address;
        fetch.dest = bytes;
        // Anything other than an explicit 2 counts as a failure in the first half, so a failed
        // read gives callers either 1 or 2.
        if (memory->HandleFetchPTCMiss(kFetchFirst, &fetch) == kMemoryAccessFailed) {
            *failed_part = fetch.failing_part == 2 ? 2 : 1;
            return false;
        }
    }
    // The entry is a data word in the target's byte order.
    *word = big_endian_
                ? uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]
                : uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
    return true;
}

// Two schemes exist. Without a table of addresses, the vector base is itself the address of the
// first instruction and nothing is read. With one, the first word of the table holds that address.
// Both results are cut down by pc_mask.
bool Processor::SetInitialPc() {
    const uint32_t base = state_.auxs[aux::INT_VECTOR_BASE];
    if (!HasVectorTableOfAddresses()) {
        state_.pc = base & state_.pc_mask;
        CORE_LOG(log::kLevelInfo, "PC <= 0x%08x LOADED from AUX_INT_VECTOR_BASE", state_.pc);
        return true;
    }
    uint32_t word = 0;
    uint32_t failed_part = 0;
    if (!ReadVectorWord(base, &word, &failed_part)) {
        exception_.eret = 0;
        // The fault address names the half that failed: with the base at 0x1000 and the second
        // half failing it is 0x1002.
        exception_.efa = failed_part == 2 ? base + 2 : base;
        EnterException();
        CORE_LOG(log::kLevelError, "Fetching Initial PC from ADDR:0x%08x", base);
        // Written after EnterException, so the PC is 0 in this case whatever the exception entry
        // has set.
        state_.pc = 0;
        return false;
    }
    state_.pc = word & state_.pc_mask;
    CORE_LOG(log::kLevelInfo, "PC <= 0x%08x LOADED from ADDR:0x%08x", state_.pc, base);
    return true;
}

// Entries are four bytes long, so with the base at 0x100 vector 3 is read from 0x10C. False means
// that the entry could not be read; only the fault address has changed by then, and the caller has
// to deal with the failure. Halting at the entry counts as success.
bool Processor::JumpToVector(uint32_t n) {
    const uint32_t address = state_.auxs[aux::INT_VECTOR_BASE] + 4 * n;
    uint32_t word = 0;
    uint32_t failed_part = 0;
    if (!ReadVectorWord(address, &word, &failed_part)) {
        exception_.efa = failed_part == 2 ? address + 2 : address;
        return false;
    }
    // Bit 0 of the halt-control register halts at a vector entry whose bit 0 is set.
    const uint32_t control = state_.auxs[isa_options_.IsHeron() ? aux::AUX_00F : aux::AUX_01F];
    // Checked on the raw word, before pc_mask is applied, because the mask may remove bit 0.
    if ((word & 1) != 0 && (control & 1) != 0) {
        // The core stops with its PC on the table entry itself, not on the handler that the entry
        // names.
        state_.pc = address;
        state_.next_pc = address;
        // R[63] shows the PC rounded down to a word: 0x1002 reads as 0x1000. It has to be updated
        // together with pc and next_pc.
        state_.R[63] = address & ~3u;
        Halt(true);
        return true;
    }
    word &= state_.pc_mask;
    CORE_LOG(log::kLevelDebug3, "PC <= 0x%08x read from ADDR:0x%08x for VECTOR:0x%08x", word, address, n);
    if (jotter_ != nullptr && jotter_->enabled()) {
        // For a trap the recorded origin is the instruction context's fault address, for other
        // vectors the current PC. The push must come before the PC is overwritten below, or the
        // origin would be lost.
        const bool trap = n == exception_.GetVectorNumber(exc::ExceptionVectorEnum::Trap);
        jotter_->push_exception(trap ? instruction_context_.fault_address : state_.pc, word);
    }
    state_.pc = word;
    state_.next_pc = word;
    state_.R[63] = word & ~3u;
    return true;
}

// Takes ownership in every case: an engine that is refused is deleted, so the caller must not use
// it afterwards. Selection then follows the trace flag, so an engine placed in slot 0 while
// tracing is on is stored but does not run yet.
void Processor::SetExecutionEngine(uint32_t kind, exu::ExecutionEngineInterface* engine) {
    if (kind > 1 || engine == nullptr) {
        KLOG_ERROR("Execution engine %u refused.", kind);
        delete engine;
        return;
    }
    run_loop_.ReplaceEngine(kind, engine);
    run_loop_.UseEngine(trace_flag_ ? 1 : 0);
}

// This choice is temporary: ConfigureOptions, and so every reset, as well as SetExecutionEngine
// select by trace flag again.
void Processor::SelectExecutionEngine(uint32_t kind) {
    if (kind > 1 || run_loop_.engine(kind) == nullptr) {
        KLOG_ERROR("Execution engine %u refused.", kind);
        return;
    }
    run_loop_.UseEngine(kind);
}

// Both the fault address and the return address are the current PC, so returning from the
// exception leads back to the same instruction. They have to be stored before EnterException
// consumes the record.
void Processor::RaiseIllegalInstruction() {
    exception_.Vector(exc::ExceptionVectorEnum::InstructionError)
        ->Cause(exc::ExceptionCauseEnum::IllegalInstruction)
        ->Param(exc::ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    EnterException();
}

// Fills the record in the same way as RaiseIllegalInstruction and differs only in vector and
// cause.
void Processor::RaisePrivilegeViolation() {
    exception_.Vector(exc::ExceptionVectorEnum::PrivilegeViolation)
        ->Cause(exc::ExceptionCauseEnum::PrivilegeViolation)
        ->Param(exc::ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    EnterException();
}

// The kind of access decides what a refusal means. An access made by the program raises an
// illegal-instruction exception in the target; any other access only logs an error and leaves the
// target undisturbed. Both return false.
bool Processor::SelectRegisterBank(uint32_t bank, uint8_t kind) {
    if (register_banks_->Select(bank)) {
        return true;
    }
    if ((kind & kAuxAccessProgram) != 0) {
        RaiseIllegalInstruction();
    } else {
        // The banks object counts only the additional banks, hence the one added: with 3 extra
        // banks the message says 4.
        KLOG_ERROR("Register bank %u selected, but the core has %u banks; the selection is refused.", bank,
                   register_banks_->extra_banks() + 1);
    }
    return false;
}

void Processor::TraceXYWriteBack(uint32_t reg, uint32_t value) {
    // The mask keeps the index within the 64 register names, so 70 would be shown as register 6.
    trace_hooks_.TraceXYWriteBack(isa::zorn::GetRegNames(isa_options_)[reg & 63], value);
}

} // namespace kestro::sys::cpu
