#ifndef KESTRO_TRANSLATE_TRANSLATIONWORKER_H
#define KESTRO_TRANSLATE_TRANSLATIONWORKER_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ioc/Counter.h"
#include "translate/TranslationModule.h"
#include "util/Thread.h"

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::util {
class CodeBuffer;
}

namespace kestro::translate {

class CompilerBackend;
class TranslationManager;
class TranslationWorkUnit;

// A thread that takes work units from the manager's heap, has the code generator write each
// unit's C module, compiles it with its back end and installs the entry point in the unit's
// module. It also frees, on its own thread, the in-process code of modules the profile dropped.
class TranslationWorker : public concurrent::Thread, public ModuleCollectorInterface {
public:
    enum State : uint32_t { kNew = 0, kRunning = 1, kStopRequested = 2, kStopped = 3 };
    enum TimeProfile : uint32_t { kTotal = 0, kCodeGeneration = 1, kCompilation = 2, kLink = 3 };
    // How long after the start of the workers of the asynchronous mode their threads wait
    // before they load the in-process compiler.
    static constexpr uint32_t kBackendLoadDelayMs = 2;
    // Where the first tier makes its own machine code from the start, the compiler is loaded
    // aside only once the cores have used this much processor time since the start of the
    // workers (the process's, less the workers' own). A run over by then never pays for a
    // compiler whose full code it would not live to use: the load touches tens of megabytes
    // that the end of the process unmaps again, its full compiles take processor time from the
    // cores, and a full compile still in flight at the end (a process's first one is the
    // slowest) is waited for. The delay counts work, not the wall clock, while the first tier
    // serves every unit: on a loaded host a short run takes longer without doing more. Code that
    // only the compiler makes waits for no work: a unit the first tier cannot take, or blocks
    // its quick code leaves to the interpreter, get the compiler this long after the start of
    // the workers by the wall clock, or at once when they come later.
    static constexpr uint32_t kCompilerAsideDelayMs = 200;
    // A process that mostly waits (its cores sleep, or its host thread does) gets the compiler
    // aside for the full compiles of the first tier's code this long after the start of the
    // workers at the latest.
    static constexpr uint32_t kCompilerAsideLatestMs = 1000;
    // Quick compiles after which a full compile is no longer preempted.
    static constexpr uint32_t kQuickCompilesPerFull = 8;

    TranslationWorker(uint32_t id, TranslationManager& manager, const arch::conf::SimOptions& options);
    ~TranslationWorker() override;

    void Run() override;

    // Generates and compiles the unit's module; false when either fails or the module was
    // dropped meanwhile. A quick module that the first tier makes is compiled without its C
    // text, which UpgradeModule writes when the full compile comes.
    bool CompileModule(const TranslationWorkUnit& unit);
    // Installs the compiled module's entry point; false when the module was dropped or has no
    // entry.
    bool LoadModule(TranslationWorkUnit* unit);

    enum class Upgrade { kDone, kFailed, kPreempted };
    // The full compile of a unit whose module runs its quick translation, from the unit's
    // kept text: the module's entry point then leads to the full code. kFailed when the module
    // was dropped, the compile failed or the worker stops, kPreempted when PreemptFullCompile
    // cut the compile short; the quick code then stays.
    Upgrade UpgradeModule(TranslationWorkUnit& unit);
    // From any thread, when units without code are queued: a full compile in progress gives up
    // at its next declaration or pass, so that they need not wait for it.
    void PreemptFullCompile();

    void MarkCompilationUnitForGC(TranslationWorkUnit* unit);
    // Deletes the finished units once more than a few collected; `all` deletes them whatever
    // their number.
    void SweepCompilationUnitReleasePool(bool all = false);
    void MarkModuleForGC(void* handle, const std::string& name) override;
    void SweepModuleReleasePool();

    // Seconds of the kind; another kind is a fatal assertion.
    double GetTimeProfile(uint32_t kind) const;

    uint32_t id() const { return id_; }
    uint32_t state() const { return state_.load(std::memory_order_acquire); }
    bool idle() const { return idle_.load(std::memory_order_acquire) != 0; }
    void set_idle(bool idle) { idle_.store(idle ? 1 : 0, std::memory_order_release); }
    // Asks the thread to stop unless it already has.
    void RequestStop();
    // The stop of a worker whose thread never started.
    void StopUnstarted();
    // Modules waiting to be freed.
    size_t pooled_modules();
    // Whether the compiler was loaded; read once the thread is joined.
    bool has_backend() const;
    // The processor time the worker's thread has used (0 before it starts, and once it ends).
    uint64_t thread_cpu_micros() const;
    // Whether code that only the compiler makes waits for the compiler loaded aside.
    bool compiler_wanted() const { return compiler_wanted_.load(std::memory_order_acquire); }
    // Whether the workers take units before their compiler is loaded, which the first tier's
    // own machine code does not need: in process and asynchronously, with that tier on.
    static bool FirstTierFirst(const arch::conf::SimOptions& options, bool synchronous);

private:
    // Makes the back end and checks its State layout on first use, or leaves the check to the
    // first module (the in-process compiler, unless ProbeLayoutFirst); false when there is none
    // (units are then released uncompiled) or the worker is asked to stop meanwhile.
    bool PrepareBackend();
    // After the compile of a module that carries the State layout array: false when the module
    // is not to be loaded, which a wrong layout makes true of every module (the back end is then
    // dropped and translation switched off).
    bool FinishStateLayoutCheck(TranslationModule& module, bool compiled);
    // Whether a module is first compiled quickly, then fully: in process and asynchronously.
    bool QuickFirst() const;
    // Whether the State layout is checked by a probe of its own before the first unit is taken,
    // rather than by an array that the first module carries.
    bool ProbeLayoutFirst() const;
    void SwitchOff(const std::string& reason);
    // On a thread of its own while the worker takes units for the first tier: loads the
    // compiler into a back end of its own and probes the State layout with it, whose outcome
    // the process keeps. PrepareBackend joins it and takes the compiler over.
    void LoadCompilerAside();
    // Keeps a unit that needs the compiler (for its full compile, or for code the first tier
    // cannot make) until LoadCompilerAside is over; false (the unit stays the caller's) when
    // the compiler is not being loaded aside or is loaded already.
    bool WaitForCompiler(TranslationWorkUnit* unit);
    // Code that only the compiler makes waits for its aside load: the load need not wait for
    // the cores' work (see kCompilerAsideDelayMs).
    void WantCompiler();
    bool LoaderDone();
    class CompilerLoader;

    std::atomic<uint32_t> state_{kNew};
    std::atomic<uint32_t> idle_{1};
    // The clock of the thread's processor time, once has_cpu_clock_ is set (by the thread).
    int cpu_clock_ = 0;
    std::atomic<bool> has_cpu_clock_{false};
    // Set with the stop request, or to preempt a full compile; the in-process compiler reads it
    // to give up a module.
    std::atomic<bool> stop_{false};
    // Whether a full compile that may be preempted is in progress; under the mutex, which also orders the
    // setting and clearing of the preemption's stop flag against a stop request.
    concurrent::Mutex preempt_mutex_;
    bool preemptible_ = false;
    // Quick compiles installed since the last full one (worker thread only).
    uint32_t quick_since_full_ = 0;
    // The blocks that the module just compiled by the first tier leaves to the interpreter
    // (physical addresses), marked in the module when it is installed.
    std::vector<uint64_t> quick_left_out_;
    uint32_t id_;
    TranslationManager& manager_;
    const arch::conf::SimOptions& options_;
    util::CounterTimer total_time_{"jit.worker.total-time"};
    util::CounterTimer codegen_time_{"jit.worker.codegen-time"};
    util::CounterTimer compilation_time_{"jit.worker.compilation-time"};
    util::CounterTimer link_time_{"jit.worker.link-time"};
    // Made on the worker's thread (the in-process one shortly after the thread starts, an
    // external one before its first compile), so that loading the compiler and checking the State layout
    // never delay the simulating thread.
    std::unique_ptr<CompilerBackend> backend_;
    // The thread of LoadCompilerAside until PrepareBackend joins it, and what it loaded (null
    // when the compiler cannot be loaded or the worker stopped meanwhile).
    std::unique_ptr<CompilerLoader> loader_;
    std::unique_ptr<CompilerBackend> loaded_aside_;
    // Whether LoadCompilerAside is over, and the units that came for the compiler before: it
    // queues them again when it is. Under the mutex.
    concurrent::Mutex aside_mutex_;
    bool aside_done_ = false;
    std::vector<TranslationWorkUnit*> waiting_units_;
    // Set (once) by WantCompiler: a unit that the first tier cannot take waits, or quick code
    // that leaves blocks to the interpreter runs; read by the loader's wait under the manager's
    // mutex, and announced under it.
    std::atomic<bool> compiler_wanted_{false};
    // Whether the profile dropped the module meanwhile, which the log then tells.
    bool Dropped(const TranslationModule& module) const;
    // The unit's C text into the code buffer; false when the generator refuses the unit or the
    // module was dropped meanwhile.
    bool WriteText(const TranslationWorkUnit& unit);
    // The text of a unit whose quick code runs, kept in the unit for its full compile unless it
    // is kept already; false when there is to be no full compile of it.
    bool WriteUpgradeText(TranslationWorkUnit& unit);
    // Set by CompileModule when it gave a unit up only because the compiler is being loaded.
    bool needs_compiler_ = false;
    // Whether the code buffer holds the C text of the unit CompileModule compiled last.
    bool text_written_ = false;
    bool layout_checked_ = false;
    // The State layout is read from the next module the back end compiles.
    bool layout_in_module_ = false;
    std::unique_ptr<util::CodeBuffer> code_buffer_;
    std::deque<TranslationWorkUnit*> unit_pool_;
    concurrent::Mutex module_pool_mutex_;
    // The compiled modules by address, with their modules' names.
    std::map<void*, std::string> module_pool_;
    // The name of the module last installed, for the log line after its lock is released.
    std::string loaded_name_;
};

} // namespace kestro::translate

#endif
