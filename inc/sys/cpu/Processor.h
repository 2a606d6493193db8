#ifndef KESTRO_SYS_CPU_PROCESSOR_H
#define KESTRO_SYS_CPU_PROCESSOR_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "ioc/Context.h"
#include "ipt/TranslationRemovalInterface.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/RealTimeCounter.h"
#include "sys/cpu/RegisterBanks.h"
#include "sys/cpu/Registers.h"
#include "sys/cpu/RunLoop.h"
#include "sys/cpu/State.h"
#include "sys/cpu/SystemInterface.h"
#include "sys/cpu/TraceHooks.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exu/InstructionContext.h"
#include "sys/cpu/memory/InstOperationKind.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/uarch/MemoryModelTransaction.h"
#include "util/Arguments.h"
#include "util/Thread.h"

namespace kestro::arch {
class Configuration;
class CoreArch;
class ModuleArch;
class SystemArch;
} // namespace kestro::arch
namespace kestro::ipt {
class IPTManager;
}
namespace kestro::log {
class Logger;
}
namespace kestro::util {
class CounterTimer;
}
namespace kestro::isa::trace {
class MemoryTrace;
class TraceAccessImpl;
class Tracer;
} // namespace kestro::isa::trace
namespace kestro::uarch::mem {
class CacheModelInterface;
class MemoryMapModel;
} // namespace kestro::uarch::mem
namespace kestro::arch::conf {
class CpuOptions;
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf
namespace kestro::isa::zorn {
class Dcode;
class DcodeCache;
} // namespace kestro::isa::zorn
namespace kestro::sys {
class PageLock;
}
namespace kestro::sys::mem {
class Memory;
}
namespace kestro::mem {
class MemoryDeviceInterface;
}
namespace kestro::cosim {
class Delta;
}

namespace kestro::sys::cpu {

class Cache;
class CacheModelInterface;
class ExtensionManager;
class FetchMemoryInterface;
class FetchUnit;
class LoopRegistryInterface;
class MemoryAccessInterface;
class NvmExtension;
class TranslationPurgeInterface;
class CoreMemoryPort;
class MemoryProxy;
class PhysicalBlockLookup;
namespace aux {
class AuxRegisterInterface;
class AuxRegisterTable;
class Status32;
} // namespace aux
namespace bitstream {
class BitStreamProcessor;
}
namespace cache {
class CacheInterface;
}
namespace dma {
class DMAController;
}
namespace exc {
class ActionpointsInterface;
class ExceptionHandlerInterface;
} // namespace exc
namespace irq {
class InterruptInterface;
}
namespace map {
class MemoryMapInterface;
}
namespace mmu {
class MemoryUnitInterface;
}
namespace pct {
class PerformanceCounters;
class PerformanceCountersHW;
} // namespace pct
namespace timer {
class TimerInterface;
}
namespace uarch {
class BranchPredictorInterface;
class ProcessorPipelineInterface;
} // namespace uarch
namespace hostlink {
class HostlinkInterface;
}
namespace exu {
class ExecutionEngineInterface;
}
namespace xy {
class XyMemoryInterface;
}
namespace jit {
class TranslationPort;
}
class ConditionCode;
class Dsp;
class DspExtension;
class Jotter;
class FpxExtensionInterface;
class FpuExtensionInterface;
class UIXExtension;
class InstructionHistoryInterface;
struct EiaAuxRangeRecord;

// Flags of the access kind passed with every auxiliary-register access.
enum AuxAccessKind : uint8_t {
    // An instruction of the target program: presence and privilege are enforced with
    // exceptions and the LR and SR actionpoints are matched.
    kAuxAccessProgram = 0x1,
    // The caller matches the LR-data and SR actionpoints itself.
    kAuxAccessCallerMatchesActionpoints = 0x2,
    // A core-internal access: no presence or privilege check.
    kAuxAccessInternal = 0x4,
};

// The operating mode, as `State`.`U` holds it.
enum ProcessorOperatingMode : uint8_t {
    kKernelMode = 0,
    kUserMode = 1,
};

// One simulated core. The system builds it from its architecture component and options; the
// core then builds and owns every per-core unit, registers itself in its registry context as
// "system.processor" (the context owns it from then on, and deleting the core directly takes it
// out of the context first) and runs its loops on the caller's thread or on its own.
//
// Words written by other threads (the pending-action word, the running flag, the
// force-interpretation flag, the native-code-running flag) are only ever accessed atomically,
// so no interrupt or stop request is lost and a stop is always seen between instructions.
class Processor : public ioc::ContextItemInterface,
                  public concurrent::Thread,
                  public ipt::TranslationRemovalInterface {
public:
    static constexpr uint32_t kAuxRegisterCount = aux::kAuxRegCount;
    // The budget of a loop run without one.
    static constexpr uint32_t kUnlimitedBudget = 0x7fffffff;
    // The interrupt-nesting context of code outside any interrupt or exception.
    static constexpr uint8_t kNoInterruptContext = 19;

    // The units the core's auxiliary registers reach. A null pointer means that the core has no
    // such unit; the registers it would serve then keep their plain slot. A core built from a
    // configuration fills it with the units it owns.
    struct Units {
        exc::ExceptionHandlerInterface* exception_handler = nullptr;
        irq::InterruptInterface* interrupts = nullptr;
        timer::TimerInterface* timer = nullptr;
        exc::ActionpointsInterface* actionpoints = nullptr;
        mmu::MemoryUnitInterface* memory_unit = nullptr;
        map::MemoryMapInterface* memory_map = nullptr;
        MemoryAccessInterface* memory = nullptr;
        // The break-replacement write.
        InstructionMemoryInterface* instruction_memory = nullptr;
        // The fetch paths of the two memory instances (0 with the functional cache model, 1
        // without) and the selector between them; vector reads go through them.
        FetchMemoryInterface* fetch_memory[2] = {nullptr, nullptr};
        uint32_t memory_selector = 1;
        // Functional caches and the cache timing models of the instruction (0) and data (1) sides.
        cache::CacheInterface* caches[2] = {nullptr, nullptr};
        cache::CacheInterface* cache_models[2] = {nullptr, nullptr};
        uarch::BranchPredictorInterface* branch_predictor = nullptr;
        LoopRegistryInterface* loops = nullptr;
        TranslationPurgeInterface* translations = nullptr;
        isa::zorn::DcodeCache* dcode_cache = nullptr;
        ExtensionManager* extensions = nullptr;
        pct::PerformanceCountersHW* hw_counters = nullptr;
        aux::AuxRegisterInterface* xy_memory = nullptr;
        bitstream::BitStreamProcessor* bitstream = nullptr;
        dma::DMAController* dma = nullptr;
        aux::AuxRegisterInterface* zornlink = nullptr;
        NvmExtension* nvm = nullptr;
        aux::AuxRegisterInterface* fpu = nullptr;
        aux::AuxRegisterInterface* vector_fpu = nullptr;
        aux::AuxRegisterInterface* jotter = nullptr;
        aux::AuxRegisterInterface* real_time_counter = nullptr;
    };

    // The per-core queue of run, pause and stop transitions from the main thread.
    class StateHandler {
    public:
        enum Transition : uint32_t {
            kRun = 0,
            kPause = 1,
            kStop = 2,
        };
        enum StateKind : uint32_t {
            kInitial = 0,
            kRunning = 1,
            kPaused = 2,
            kStopped = 3,
        };

        // Appends `t`; wakes a paused thread.
        void AddStateTransition(uint32_t t);
        bool GetNextTransition(uint32_t* t);
        bool HasNextTransition();
        // Waits until a transition is queued.
        void Pause();
        void Awake();
        void SetStateRunning() { Store(kRunning); }
        void SetStatePaused() { Store(kPaused); }
        void SetStateStopped() { Store(kStopped); }
        uint32_t state() const;

    private:
        void Store(uint32_t value);

        uint32_t state_ = kInitial;
        concurrent::Mutex queue_mutex_;
        std::deque<uint32_t> queue_;
        concurrent::Mutex mutex_;
        concurrent::ConditionVariable condition_;
    };

    // A core built by the system: `system` may be null (the core then keeps its own running
    // flag and reservation), `context` is its processor registry context (null gives the core a
    // private one).
    Processor(SystemInterface* system, const arch::Configuration& configuration,
              const arch::SystemArch& system_arch, const arch::ModuleArch& module_arch,
              const arch::CoreArch& core_arch, ioc::Context* context, uint32_t core_number, const char* name);
    // A bare core over units owned elsewhere, for the register paths alone. The core's options
    // records and architecture component must outlive it; `core_arch` may be null for a core
    // without closely coupled memories or branch predictor.
    Processor(const arch::conf::SimOptions& sim_options, const arch::conf::IsaOptions& isa_options,
              const arch::conf::CpuOptions& cpu_options, const Units& units,
              arch::CoreArch* core_arch = nullptr);
    ~Processor() override;
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    const char* get_name() const override { return name_; }
    Type get_type() const override { return kTypeProcessor; }

    // Re-reads the options after construction and after every internal reset.
    bool ConfigureOptions();
    // Takes the simulation's byte order, which loading a program may change, into every unit
    // that keeps a copy, and drops what was decoded or cached under the old order.
    void ConfigureByteOrder();
    bool big_endian() const { return big_endian_; }

    // Reset: the architectural state and units (ResetInternal), then the software caches and
    // the initial PC (Reset), or the hard reset of a new simulation (ResetToInitialState).
    bool ResetInternal();
    bool Reset();
    bool ResetToInitialState(bool drop_translations);
    // How many resets to the initial state the core has had: code that calls out to a device
    // or plug-in tells by it whether the call reset the core.
    uint64_t initial_state_resets() const { return initial_state_resets_; }
    bool SetInitialPc();
    // Continues at the handler of vector `n`; false when its entry cannot be read (the fetch
    // error is then in the exception record).
    bool JumpToVector(uint32_t n);
    // The reset and exception vectors hold handler addresses (Heron, and Wren from version 2)
    // rather than jump instructions.
    bool HasVectorTableOfAddresses() const;

    // Register file, banks and auxiliary registers back to their reset values.
    void ResetRegisters();
    // Takes the core registers and auxiliary registers that extensions registered into the
    // validity masks and tables, keeping the registers' values.
    void InitExtensionRegisters();
    // The auxiliary-register tables from the options and the registered extensions.
    void InitAuxRegisterTables();
    // Makes `unit` the core's memory unit and hands the previous one to the caller.
    mmu::MemoryUnitInterface* InstallMemoryUnit(mmu::MemoryUnitInterface* unit);
    // The memory instances ask the extension MMU about misaligned accesses, and encrypt code
    // and data, as an extension asked; kept for instances built later.
    void SetMisalignedExceptionOverride(bool enabled);
    void SetCryptEnabled(bool code, bool data);

    bool AuxRegRead(uint32_t aux, uint32_t* out, uint8_t kind);
    bool AuxRegWrite(uint32_t aux, uint32_t value, uint8_t kind);
    // The write of LP_START or LP_END when every check of AuxRegWrite would pass: no extension
    // claims the numbers and the current mode may write the register. Makes the write, with
    // AuxRegWrite's effects in its order, and returns true; false (nothing done) otherwise.
    inline bool WriteLoopRegisterUnchecked(uint32_t aux, uint32_t value, uint8_t kind);
    // Sets the state's `loop_writes_plain` when a program's writes of LP_START and LP_END
    // have no effect beyond the registers and the loop registry: no extension claims an
    // auxiliary register, both modes may write both registers, their masks keep every PC-masked
    // value, no actionpoint watches auxiliary writes and the log does not record them. Called
    // wherever one of those changes.
    void RefreshLoopRegisterWrites();
    template <InstOperationKind kKind> bool AuxRegSwap(uint32_t aux, uint32_t core_reg, bool check);
    bool IsAuxRegAddrValid(uint32_t aux, bool read, bool write) const;
    // The extension permissions an auxiliary register needs: the XPU mask of its permission
    // group (0 for none), and whether an extension range demands kernel mode for it.
    uint32_t AuxRegRequiresXpuPerms(uint32_t aux) const;
    bool AuxRegRequiresKernelPerms(uint32_t aux) const;
    // The extension permission groups that the instruction `word` at `pc` (with its long
    // immediate) needs and XPU does not grant: 0 when it may run, all ones for a kernel-only
    // requirement. The interpreter and generated code both ask it in user mode.
    uint32_t GetMissingExtPermissions(uint32_t pc, uint32_t word, bool has_limm, uint32_t limm);
    // An access to a register of a range an extension serves.
    bool ExtensionAuxRegAccess(const EiaAuxRangeRecord& range, uint32_t aux, uint32_t* value, bool write,
                               uint8_t kind);

    // Makes `bank` the live register bank (the bank field of STATUS32). A bank beyond the
    // configured ones is refused: a program access raises the illegal-instruction exception,
    // any other access is logged; both answer false.
    bool SelectRegisterBank(uint32_t bank, uint8_t kind);

    // The uncached 32-bit load behind the XY window; false when it failed (and entered its
    // exception).
    bool Read(uint32_t address, uint32_t* out);

    // Exceptions and interrupts.
    // Enters the exception that the exception record describes, then clears the record.
    void EnterException();
    int ExitException();
    bool EnterInterrupt();
    int ExitInterrupt(int level);
    // Drops the core's LLOCK reservation.
    void ClearReservation();
    // Hands the recorded exception to the co-simulation record as imprecise (ECR, EFA, ERET
    // with bit 0 cleared) and clears it instead of entering it; the co-simulator decides when
    // the core takes it.
    void ForwardImpreciseExceptionToCosim();
    // Enters the exception of a failed access, or, while recording a co-simulation step, hands
    // a bus error to the co-simulator instead.
    void EnterOrForwardAccessException();
    // One 32-bit load or store of the word holding `address`, as a load or store instruction of
    // the core makes it (counted, timed, through the page translation cache and the miss
    // paths); a failure enters its exception (or forwards a bus error) and answers false.
    bool LoadWord(uint32_t address, uint32_t* value);
    bool StoreWord(uint32_t address, uint32_t value);

    // Pending actions and translation removal.
    // Serves the pending-action word; true means stop running.
    bool HandlePendingActions();
    void PostPendingActions(uint32_t bits) { PostPendingAction(&state_, bits); }
    void RemoveTranslations();
    void RemoveTranslation(uint64_t paddr);
    // A store of [paddr, paddr + size) into a page that may hold translated code: the removal
    // of what covers it, and whether translated code of the page remains (a queued removal
    // counts as remaining until it is served).
    bool RemoveStoredTranslation(uint64_t paddr, uint32_t size);
    // A unit of the page of (vaddr, paddr) was made: every later store into the page must meet
    // the self-modifying-code detection, whatever the core did with the page before.
    void MarkTranslatedPage(uint32_t vaddr, uint64_t paddr);
    // [paddr, paddr + length) of one page was written in the system's memory, past the core's
    // own paths: the core drops what it holds of the code there, as for its own block transfer
    // (from another thread than the one it runs on, it is asked to drop all its code). True when
    // translated code of the page remains.
    bool DropWrittenCode(uint64_t paddr, uint32_t length);
    // What a memory unit drops when its mappings change. Every cached translation: the decoded
    // instructions of both modes, the jump cache in fast mode and the three page-cache tables.
    void DropCachedTranslations();
    // The fetch-table entries, decoded instructions and jump-cache entries of the virtual range
    // [page, page + size), whether or not the fetch table still held the page: decoded
    // instructions are trusted again as soon as the fetch table maps their page anew.
    void DropFetchRange(uint32_t page, uint32_t size);
    // TranslationRemovalInterface: the instrumentation-point manager's requests.
    void RemoveTranslation(uint32_t address) override;
    void RemoveAllTranslations() override { RemoveTranslations(); }
    bool ReplaceBreakInst(uint32_t address, uint32_t instruction, bool is16);
    void TriggerWatchpoint();

    // Break, halt, sleep, flag and operating mode.
    bool BreakInst(bool brk_halt, bool actionpoint_halt);
    void Halt(bool self_halt);
    void RestartFromHalted();
    void FlagInst(uint32_t value, bool kflag);
    bool SleepOrWaitInst(uint32_t operand, uint8_t opcode);
    bool WakeFromSleepOrWait(uint8_t opcode);
    void SetOperatingMode(uint8_t old_mode, ProcessorOperatingMode mode);

    // Trace hooks of the debug engine (TraceHooks): each fills the tracer's record of the
    // instruction in flight and queues its item; TraceEmit writes the line. Called only while
    // tracing.
    void TraceInstruction(uint32_t pc, const isa::zorn::Dcode* dcode) {
        trace_hooks_.TraceInstruction(pc, dcode);
    }
    void TraceCommit(bool executed) { trace_hooks_.TraceCommit(executed); }
    void TraceException() { trace_hooks_.TraceException(); }
    void TraceRTIE() { trace_hooks_.TraceRTIE(); }
    void TraceLR(uint32_t aux, uint32_t value, bool ok) { trace_hooks_.TraceLR(aux, value, ok); }
    void TraceSR(uint32_t aux, uint32_t value, bool ok) { trace_hooks_.TraceSR(aux, value, ok); }
    void TraceWriteBack(uint32_t first, uint32_t second) { trace_hooks_.TraceWriteBack(first, second); }
    // Named as the disassembler names the core's registers, XY registers included.
    void TraceXYWriteBack(uint32_t reg, uint32_t value);
    void TraceLoopBack() { trace_hooks_.TraceLoopBack(); }
    void TraceLoopCount() { trace_hooks_.TraceLoopCount(); }
    void TraceLoopInst(int kind, uint32_t loop_end) { trace_hooks_.TraceLoopInst(kind, loop_end); }
    void TraceMULL() { trace_hooks_.TraceMULL(); }
    void TraceMULD() { trace_hooks_.TraceMULD(); }
    void TraceMUL24() { trace_hooks_.TraceMUL24(); }
    void TraceMUL64(bool two_views) { trace_hooks_.TraceMUL64(two_views); }
    void TraceVBFDW(uint32_t reg) { trace_hooks_.TraceVBFDW(reg); }
    void TraceDMULPF(uint32_t reg_b, uint32_t reg_c) { trace_hooks_.TraceDMULPF(reg_b, reg_c); }
    void TraceEmit() { trace_hooks_.TraceEmit(); }
    // The memory accesses of the traced instruction, and the trace-access interface bound to
    // this core that trace-event subscribers are handed; null on a bare core.
    isa::trace::MemoryTrace* memory_trace() const { return trace_hooks_.memory_trace(); }
    isa::trace::TraceAccessImpl* trace_access() const { return trace_hooks_.trace_access(); }

    // The statistics report of the end of a run (the standard error stream by default).
    void print_stats(FILE* out = stderr);

    // The 64-bit real-time counter behind auxiliary registers 0x104 (low word), 0x105 (high
    // word) and 0x103 (control) (RealTimeCounter).
    uint32_t get_rtc_low() { return real_time_counter_.get_rtc_low(); }
    uint32_t get_rtc_high() { return real_time_counter_.get_rtc_high(); }
    void set_rtc_ctrl(uint32_t value) { real_time_counter_.set_rtc_ctrl(value); }

    // The co-simulation update record the debug engine fills; null unless the core is part of a
    // co-simulation.
    cosim::Delta* delta() const { return delta_.get(); }
    // Where committed PCs are recorded while the instruction-history switch is on; null for none.
    // The core does not own it.
    InstructionHistoryInterface* instruction_history() const { return instruction_history_; }
    void SetInstructionHistory(InstructionHistoryInterface* history) { instruction_history_ = history; }

    // Exclusive and atomic accesses of the instructions: counted, made through the selected
    // memory instance, recorded for the memory timing model; a failure enters its exception
    // and answers kMemoryAccessFailed. A successful store-conditional sets Z, a refused one
    // clears it.
    template <typename T> MemoryAccessOutcome LoadLocked(uint32_t address, T* value, CacheMode mode);
    template <typename T> MemoryAccessOutcome StoreConditional(uint32_t address, T value, CacheMode mode);
    MemoryAccessOutcome AtomicExchange(uint32_t address, uint32_t* reg, CacheMode mode);

    // Memory-model timing: the accesses of the instruction in flight, drained at its end.
    // The record of a 32-bit or 64-bit access of operation kind Op in cache mode M.
    template <InstOperationKind Op, CacheMode M, typename T>
    void RecordMemoryTransaction(uint32_t address, kestro::uarch::mem::Property property) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "timed accesses are recorded as words or pairs");
        RecordMemoryTransaction(address, property, sizeof(T) == 8 ? 3 : 2, Op == kInternalOperation,
                                M == kCacheModeUncached);
    }
    // Any size (log2 bytes): the byte and half-word stores record their own.
    void RecordMemoryTransaction(uint32_t address, kestro::uarch::mem::Property property, uint8_t log2_size,
                                 bool internal, bool uncached) {
        using kestro::uarch::mem::MemoryModelTransaction;
        const uint8_t flags = static_cast<uint8_t>(1u << property) |
                              (uncached ? MemoryModelTransaction::kFlagUncached : 0) |
                              (internal ? MemoryModelTransaction::kFlagInternal : 0);
        memory_transactions_.push_back(
            {address, state_.pc, 0, core_number_, MemoryModelTransaction::kCoreSource, log2_size, flags});
    }
    std::deque<kestro::uarch::mem::MemoryModelTransaction>& memory_transactions() {
        return memory_transactions_;
    }
    // The core's memory timing models; null while memory-model timing is off.
    kestro::uarch::mem::MemoryMapModel* memory_map_model() const { return memory_map_model_.get(); }
    void SetMemoryMapModel(std::unique_ptr<kestro::uarch::mem::MemoryMapModel> model);
    uarch::ProcessorPipelineInterface* pipeline() const { return pipeline_.get(); }
    // Replaces the pipeline model (the core owns it from then on) and configures it.
    void SetPipelineModel(uarch::ProcessorPipelineInterface* pipeline);

    // Run loops (RunLoop). Each answers the last step's result (false: the core is halted).
    bool RunInInterpreter(uint32_t n) { return run_loop_.RunInInterpreter(n); }
    bool RunInMixedMode(uint32_t n) { return run_loop_.RunInMixedMode(n); }
    // The loops' own state: the engines, the jump cache, block stepping and the flags the
    // engines set for the loops (force interpretation, block ends).
    RunLoop& run_loop() { return run_loop_; }
    // Whether the system runs this core in the interpreter loop.
    bool UsesInterpreterLoop() const;
    // The thread body of threaded multi-core runs.
    void Run() override;
    void SimulationStart();
    void SimulationEnd() {}
    void SimulationStopped();
    void SimulationContinued();
    void TimingCheckpoint();
    void TimingRestart();
    void ClearIterationCounters() { run_loop_.ClearIterationCounters(); }

    // The system's running flag, read and written atomically. The read is inline: the
    // interpreter tests it after every instruction.
    bool IsRunning() const {
        return std::atomic_ref<uint32_t>(*running_).load(std::memory_order_acquire) != 0;
    }
    void SetRunning(bool running);
    // The word IsRunning reads, for a loop that keeps it at hand.
    uint32_t* running_flag() const { return running_; }
    bool IsNativeCodeRunning() const { return run_loop_.IsNativeCodeRunning(); }

    // Builds the core's memory paths over the system's shared memory and its page locks (null
    // for a core that runs alone) and gives the fetch unit their fetch paths; the system calls
    // it once its memory exists. False, with nothing changed, when the core has no page
    // geometry or the memory's blocks are not the core's pages.
    bool AttachSharedMemory(mem::Memory* shared, sys::PageLock* page_lock = nullptr);
    // Another core's load-locked may drop entries of this core's write table: the page lock it
    // was attached with serves more than this core.
    bool SharesWriteTables() const;
    // Null until shared memory is attached.
    MemoryProxy* memory_proxy() const { return memory_proxy_.get(); }
    // The system's memory itself, behind the core's view; null until it is attached.
    mem::Memory* shared_memory() const { return shared_memory_; }
    // A memory-mapped device that only this core sees, looked up before shared memory. It
    // covers [GetRangeBegin, GetRangeEnd), as in shared memory. The same object twice is
    // refused, a device with an empty range is skipped (true); a registered device gets Init
    // with the memory initialisation value and stays registered across a new attachment of
    // shared memory. False when refused.
    bool RegisterLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device);
    // The line transfers of the functional caches: a local memory device that holds the
    // physical address (null for none) and one transaction to or from it, or the system memory.
    // False when the transfer failed; nothing is raised.
    kestro::mem::MemoryDeviceInterface* FindLocalMemoryDevice(uint64_t pa) const;
    bool RefillFromLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t pa, uint32_t length,
                                     uint8_t* buffer);
    bool FlushToLocalMemoryDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t pa, uint32_t length,
                                  const uint8_t* buffer);
    bool ReadSystemMemory(uint64_t pa, uint32_t length, uint8_t* buffer);
    bool WriteSystemMemory(uint64_t pa, uint32_t length, const uint8_t* buffer);
    // The functional caches of the instruction (0) and data (1) sides; null where the core has
    // none (always without the functional cache model).
    Cache* cache(uint32_t side) const { return side < 2 ? caches_[side].get() : nullptr; }
    // Switches the functional cache of a side on or off: a switched-off cache keeps its lines
    // but serves no access until it is switched on again.
    void Enable(uint32_t side);
    void Disable(uint32_t side);
    // Invalidates the functional cache of a side; for the instruction side also every decoded
    // instruction and every translation. False when the core has no such cache.
    bool Invalidate(uint32_t side);
    // prealloc: timed like a read, then the data cache allocates the line of `address` without
    // reading memory; a failure is dropped, so that the hint never faults. False when nothing
    // was allocated.
    bool Prealloc(uint32_t address);
    // The cache timing model of the memory-map model's instruction (0) or data (1) side; null
    // without a memory-map model or without a cache of that side.
    kestro::uarch::mem::CacheModelInterface* GetCacheModel(uint32_t side) const;
    // Block transfers through the selected memory instance; false also without memory.
    bool ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer);
    bool WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer);
    // The same as a debug access of agent `agent`: a failure raises no exception.
    bool ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t agent);
    bool WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t agent);
    // Whether every page of [address, address + length), as a debug access of `agent` reads
    // (kRead) or writes (kWrite) it, lies in shared memory that was never made: it holds the
    // fill of new pages. A core's own memories and devices are never fresh. Makes no page.
    bool HoldsOnlyFreshMemory(uint32_t address, uint32_t length, uint32_t agent, Translation::Kind kind);
    // ReadBlock as a debug access of `agent`, leaving pages that shared memory never made
    // unmade: they are read as what they will hold (their fill, else the init setting's).
    bool ReadBlockLeavingUnmade(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t agent);

    // Gives the core its memory instances' fetch paths (the system does this once its memory
    // exists) and rebuilds the fetch unit over them.
    void AttachFetchMemory(FetchMemoryInterface* with_cache_model, FetchMemoryInterface* without_cache_model,
                           uint32_t selector);
    FetchUnit* fetch_unit() const { return fetch_unit_.get(); }
    // The interpreter's record of the instruction being executed.
    exu::InstructionContext& instruction_context() { return instruction_context_; }

    // Replaces an engine (kind 0 fast, 1 debug) and re-selects the current one; the core owns
    // it from then on. Tools and tests drive the run loops with an engine of their own.
    void SetExecutionEngine(uint32_t kind, exu::ExecutionEngineInterface* engine);
    // The kind of the current engine (0 fast, 1 debug), and a switch of the current engine to
    // the given kind; single steps run in the debug engine and switch back afterwards.
    uint32_t current_engine_kind() const { return run_loop_.current_engine_kind(); }
    void SelectExecutionEngine(uint32_t kind);
    exu::ExecutionEngineInterface* current_engine() const { return run_loop_.current_engine(); }
    StateHandler& state_handler() { return state_handler_; }
    bool trace_flag() const { return trace_flag_; }

    // A native entry point of the jump cache.
    using NativeEntry = RunLoop::NativeEntry;
    // Installs `entry` for `pc` in the jump cache (the JIT's module installation does this).
    void InstallNativeEntry(uint32_t pc, NativeEntry entry) { run_loop_.InstallNativeEntry(pc, entry); }

    // The core's fast-mode side (block profile, hot-page dispatch, removal of native code); null
    // outside fast mode.
    jit::TranslationPort* translation() const { return translation_.get(); }
    // The bytes of the core's own memory-device ranges.
    uint64_t local_device_bytes() const { return local_device_bytes_; }

    uint32_t core_number() const { return core_number_; }
    uint32_t feature_mask() const { return feature_mask_; }
    bool companion_flag() const { return companion_flag_; }
    bool timers_present() const { return timers_present_; }
    bool instruction_count_timing() const { return instruction_count_timing_; }
    const std::vector<uint8_t>& nesting_stack() const { return nesting_stack_; }
    // The exception handlers and interrupt units push and pop their contexts here.
    std::vector<uint8_t>& nesting_stack() { return nesting_stack_; }
    // The branch-history stack; null until the core is built.
    Jotter* jotter() const { return jotter_.get(); }
    // The DSP dispatch table and the condition evaluator of the stateless engines; null on a
    // bare core.
    Dsp* dsp() const { return dsp_.get(); }
    // The first-generation XMAC DSP unit; null on a bare core.
    DspExtension* dsp_extension() const { return dsp_extension_.get(); }
    // The floating-point and user-interface extension units of the stateless engines.
    FpxExtensionInterface* fpx() const { return fpx_.get(); }
    FpuExtensionInterface* fpu() const { return fpu_.get(); }
    FpuExtensionInterface* vector_fpu() const { return vector_fpu_.get(); }
    UIXExtension* uix() const { return uix_.get(); }
    // The XY memory unit; null on a bare core.
    xy::XyMemoryInterface* xy_memory() const { return xy_memory_.get(); }
    ConditionCode* condition_code() const { return condition_code_.get(); }

    State& state() { return state_; }
    const State& state() const { return state_; }
    State& scratch_state() { return *scratch_state_; }
    exc::Exception& exception() { return exception_; }
    Registers& registers() { return *registers_; }
    RegisterBanks& register_banks() { return *register_banks_; }
    aux::Status32& status32() { return *status32_; }
    aux::AuxRegisterTable& aux_registers() { return *aux_registers_; }
    PageCache& page_cache() { return page_cache_; }
    const arch::conf::SimOptions& sim_options() const { return sim_options_; }
    const arch::conf::IsaOptions& isa_options() const { return isa_options_; }
    const arch::conf::CpuOptions& cpu_options() const { return cpu_options_; }
    Units& units() { return units_; }
    const Units& units() const { return units_; }
    log::Logger* logger() const { return logger_; }
    ioc::Context* context() const { return context_; }
    pct::PerformanceCounters* performance_counters() const { return counters_; }
    ipt::IPTManager* ipt_manager() const { return ipt_; }
    isa::trace::Tracer* tracer() const { return trace_hooks_.tracer(); }
    SystemInterface* system() const { return system_; }
    // The core's architecture component (its closely coupled memories, caches and page size).
    arch::CoreArch* core_arch() const { return core_arch_; }

    // The core's hostlink of `kind` (hostlink::HostlinkInterface::Kind); null for another kind
    // or on a bare core.
    hostlink::HostlinkInterface* hostlink(uint32_t kind) const {
        return kind < 2 ? hostlinks_[kind].get() : nullptr;
    }
    // The time spent serving hostlink requests; null on a bare core.
    util::CounterTimer* hostlink_timer() const { return hlink_timer_; }
    // The target program's arguments, served by the hostlinks; null until the program is given
    // some. The core takes `arguments` over and releases the record it held before.
    const util::Arguments* arguments() const { return arguments_.get(); }
    void SetArguments(util::Arguments* arguments) { arguments_.reset(arguments); }

private:
    void BuildCommon();
    void BuildFetchUnit();
    void BuildUnits();
    bool IsFinchOrSiskin() const;
    bool IsZornv2() const;
    bool InUserMode() const { return state_.U != 0; }
    bool IsFastMode() const;
    // The co-simulation record, while the step being run is recorded; null otherwise.
    cosim::Delta* RecordingDelta() const;
    // The delta a hook before an entry or exit records in, with the step's PC in it unless a
    // hook set it already; null once the state of that kind is final for the step.
    cosim::Delta* OpenCosimPhase(bool interrupt) const;
    // The record's view of exception and interrupt entries and exits (ProcessorCosim).
    void UpdateCosimBeforeExceptionEntry();
    void UpdateCosimAfterExceptionEntry();
    void UpdateCosimBeforeExceptionOrInterruptExit();
    void UpdateCosimAfterExceptionOrInterruptExit(bool exception);
    void UpdateCosimBeforeInterruptEntry();
    void UpdateCosimAfterInterruptEntry(bool taken);
    void UpdateCosimBeforeInterruptExit();
    void UpdateCosimAfterInterruptExit();
    // A watchpoint left to the co-simulator: stores its context in the record, or takes it
    // back from there when the co-simulator delivers it. True when the core must not act now.
    bool DeferWatchpointToCosim(uint32_t* action, uint32_t* hits);
    void RaiseIllegalInstruction();
    void RaisePrivilegeViolation();
    void InvalidateDecodedCode();
    // Empties both halves of the decoded-instruction cache; translations stay.
    void InvalidateDecodedInstructions();
    void CountEvent(uint32_t counter);
    // Enters the exception of a failed exclusive or atomic access (a bus error on a core
    // without memory paths).
    void EnterFailedAccess(uint32_t address);
    bool ReadVectorWord(uint32_t address, uint32_t* word, uint32_t* failed_part);
    void NotifyHalted();
    void PostEvent(uint32_t kind, uint32_t value);
    void ServeTransition(uint32_t t);
    bool RunLoopOnce();
    uint32_t ReadSource(uint32_t aux, bool program);
    bool ReadFromUnit(uint32_t aux, uint32_t* value, bool* failed);
    // Carries out the write of a present register; false when the whole write fails.
    // `finished` is set when the write returns at once (no actionpoints, no trace line).
    bool WriteRegister(uint32_t aux, uint32_t value, uint32_t unmasked, uint8_t kind, bool* finished);
    void CacheProbe(int side, uint32_t address, bool by_address, bool program);
    void CacheTagOrDataWrite(int side, bool data, uint32_t value);
    void CacheStatusBit(int side, bool success);
    // Builds the functional caches of the core's cache components.
    void BuildCaches();
    // Switches each functional cache as its control register's disable bit says.
    void SyncCacheSwitches();
    // Points the cache-control commands at the memory map model's side caches, or at none.
    void BindCacheModelMaintenance();
    inline void WriteLoopEnd(uint32_t value);
    // The translations that may run past a loop end translation has just learnt.
    [[gnu::noinline]] void RemoveLoopEndTranslations(uint32_t value);
    inline void StoreLoopRegister(uint32_t aux, uint32_t value);
    void MoveCcm(uint32_t aux, uint32_t value);

    // Identity and the records the core was built from (not owned).
    SystemInterface* system_ = nullptr;
    const arch::Configuration* configuration_ = nullptr;
    const arch::SystemArch* system_arch_ = nullptr;
    const arch::ModuleArch* module_arch_ = nullptr;
    log::Logger* logger_ = nullptr;
    uint32_t core_number_ = 0;
    const arch::conf::SimOptions& sim_options_;
    const arch::conf::IsaOptions& isa_options_;
    const arch::conf::CpuOptions& cpu_options_;
    arch::CoreArch* core_arch_;
    ioc::Context* context_ = nullptr;
    std::unique_ptr<ioc::Context> private_context_;
    bool registered_ = false;
    // Without a system: the core's own running flag and reservation.
    uint32_t own_running_ = 1;
    uint64_t own_reservation_ = 0;
    uint32_t* running_ = &own_running_;

    Units units_;
    exc::Exception exception_;
    State state_;
    std::unique_ptr<State> scratch_state_;
    std::unique_ptr<Registers> registers_;
    std::unique_ptr<RegisterBanks> register_banks_;
    std::unique_ptr<aux::Status32> status32_;
    std::unique_ptr<aux::AuxRegisterInterface> vec_ctrl_;
    RealTimeCounter real_time_counter_{&state_, sim_options_};
    std::unique_ptr<cosim::Delta> delta_;
    InstructionHistoryInterface* instruction_history_ = nullptr;
    std::unique_ptr<ConditionCode> condition_code_;
    std::unique_ptr<aux::AuxRegisterTable> aux_registers_;
    pct::PerformanceCounters* counters_ = nullptr;
    char name_[256] = {};

    std::unique_ptr<isa::zorn::DcodeCache> dcode_cache_;
    PageCache page_cache_;
    std::unique_ptr<map::MemoryMapInterface> memory_map_;
    std::deque<uint64_t> purge_queue_;
    uint32_t feature_mask_ = 0;
    bool companion_flag_ = false;
    StateHandler state_handler_;
    exu::InstructionContext instruction_context_;
    std::unique_ptr<FetchUnit::PipelineModelInterface> fetch_pipeline_;
    std::unique_ptr<FetchUnit::AuxPermissionsInterface> fetch_aux_permissions_;
    std::unique_ptr<FetchUnit> fetch_unit_;
    std::unique_ptr<exc::ExceptionHandlerInterface> exception_handler_;
    std::unique_ptr<irq::InterruptInterface> interrupts_;
    std::unique_ptr<mmu::MemoryUnitInterface> memory_unit_;
    std::unique_ptr<timer::TimerInterface> timer_;
    bool timers_present_ = false;
    bool instruction_count_timing_ = false;
    bool big_endian_ = false;
    bool misaligned_override_ = false;
    bool code_crypt_ = false;
    bool data_crypt_ = false;
    bool started_ = false;
    std::unique_ptr<uarch::ProcessorPipelineInterface> pipeline_;
    std::unique_ptr<uarch::BranchPredictorInterface> branch_predictor_;
    TraceHooks trace_hooks_{state_};
    std::deque<kestro::uarch::mem::MemoryModelTransaction> memory_transactions_;
    std::unique_ptr<kestro::uarch::mem::MemoryMapModel> memory_map_model_;
    // The cache-control commands' way to the map's side cache models (units_.cache_models).
    std::unique_ptr<cache::CacheInterface> cache_model_maintenance_[2];
    std::unique_ptr<hostlink::HostlinkInterface> hostlinks_[2];
    std::unique_ptr<util::Arguments> arguments_;
    uint32_t hot_threshold_ = 4;
    std::vector<uint8_t> nesting_stack_;
    std::unique_ptr<Jotter> jotter_;
    util::CounterTimer* hlink_timer_ = nullptr;
    std::unique_ptr<exc::ActionpointsInterface> actionpoints_;
    std::unique_ptr<pct::PerformanceCountersHW> hw_counters_;
    std::unique_ptr<FpxExtensionInterface> fpx_;
    std::unique_ptr<FpuExtensionInterface> fpu_;
    std::unique_ptr<FpuExtensionInterface> vector_fpu_;
    std::unique_ptr<UIXExtension> uix_;
    std::unique_ptr<xy::XyMemoryInterface> xy_memory_;
    std::unique_ptr<NvmExtension> nvm_;
    std::unique_ptr<dma::DMAController> dma_;
    std::unique_ptr<bitstream::BitStreamProcessor> bitstream_;
    std::unique_ptr<ExtensionManager> extensions_;
    std::unique_ptr<Dsp> dsp_;
    std::unique_ptr<DspExtension> dsp_extension_;
    ipt::IPTManager* ipt_ = nullptr;
    bool trace_flag_ = false;
    // The engines and the loops that drive them.
    RunLoop run_loop_{this, &state_};
    // The functional caches and where the memory paths read their current pointers; they
    // outlive the memory paths.
    std::unique_ptr<Cache> caches_[2];
    CacheModelInterface* cache_models_[2] = {nullptr, nullptr};
    mem::Memory* shared_memory_ = nullptr;
    // The memory paths, built by AttachSharedMemory; the proxy goes first on destruction.
    std::unique_ptr<PhysicalBlockLookup> physical_blocks_;
    std::unique_ptr<CoreMemoryPort> memory_port_;
    std::unique_ptr<MemoryProxy> memory_proxy_;
    // The core's own memory-mapped devices in registration order (not owned), and their bytes.
    std::vector<kestro::mem::MemoryDeviceInterface*> local_devices_;
    uint64_t local_device_bytes_ = 0;
    uint64_t initial_state_resets_ = 0;
    // Last member: it goes first, while every unit its removals reach still exists.
    std::unique_ptr<jit::TranslationPort> translation_;
};

} // namespace kestro::sys::cpu

#endif
