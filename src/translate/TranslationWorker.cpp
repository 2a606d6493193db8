#include "translate/TranslationWorker.h"

#include <cstdio>
#include <string>

#include "CompilerBackend.h"
#include "DirectCoverage.h"
#include "DirectUnitDescription.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/State.h"
#include "translate/StateLayoutProbe.h"
#include "translate/TranslationCoreInterface.h"
#include "translate/TranslationManager.h"
#include "translate/TranslationWorkUnit.h"
#include "translate/profile/PhysicalProfile.h"
#include "util/Assertion.h"
#include "util/CodeBuffer.h"
#include "util/Os.h"

namespace kestro::translate {

namespace {

constexpr uint32_t kMiB = 1024 * 1024;
// Finished units are deleted in batches.
constexpr size_t kUnitPoolBatch = 8;

uint32_t CodeBufferSize(const arch::conf::SimOptions& options) {
    uint32_t size = kMiB;
    if (options.trace_flags != 0) {
        size += kMiB / 2;
    }
    if (options.profile) {
        size += kMiB / 2;
    }
    if (options.cycle || options.memory_model) {
        size += kMiB / 2;
    }
    return size;
}

bool IsDirty(const TranslationModule& module) {
    return (module.flags() & TranslationModule::kDirty) != 0;
}

// Times the scope on one of the worker's stopwatches, but for the stretches between Pause and
// Resume.
class Timed {
public:
    explicit Timed(util::CounterTimer& timer) : timer_(timer) { timer_.start(); }
    ~Timed() {
        if (running_) {
            timer_.stop();
        }
    }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

    void Pause() {
        timer_.stop();
        running_ = false;
    }
    void Resume() {
        timer_.start();
        running_ = true;
    }

private:
    util::CounterTimer& timer_;
    bool running_ = true;
};

} // namespace

class TranslationWorker::CompilerLoader final : public concurrent::Thread {
public:
    explicit CompilerLoader(TranslationWorker& worker) : worker_(worker) {}
    void Run() override { worker_.LoadCompilerAside(); }

private:
    TranslationWorker& worker_;
};

TranslationWorker::TranslationWorker(uint32_t id, TranslationManager& manager,
                                     const arch::conf::SimOptions& options)
    : id_(id), manager_(manager), options_(options),
      code_buffer_(std::make_unique<util::CodeBuffer>(CodeBufferSize(options))) {}

TranslationWorker::~TranslationWorker() {
    if (loader_ != nullptr) {
        loader_->Join();
    }
    SweepCompilationUnitReleasePool(true);
    SweepModuleReleasePool();
}

void TranslationWorker::RequestStop() {
    // Under the lock that a preempted full compile takes to clear the flag again.
    concurrent::ScopedLock lock(preempt_mutex_);
    stop_.store(true, std::memory_order_relaxed);
    uint32_t state = state_.load(std::memory_order_acquire);
    while (state != kStopped &&
           !state_.compare_exchange_weak(state, kStopRequested, std::memory_order_acq_rel)) {
    }
}

void TranslationWorker::StopUnstarted() {
    uint32_t expected = kNew;
    state_.compare_exchange_strong(expected, kStopped, std::memory_order_acq_rel);
    set_idle(true);
}

void TranslationWorker::Run() {
    KLOG_DEBUG(1, "[TW%d] STARTED TRANSLATION WORKER THREAD", static_cast<int>(id_));
    if (util::Os::GetThreadCpuClock(&cpu_clock_)) {
        has_cpu_clock_.store(true, std::memory_order_release);
    }
    uint32_t expected = kNew;
    if (!state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) {
        KLOG_DEBUG(1, "[TW%d] TRANSLATION WORKER THREAD NOT IN RUN STATE", static_cast<int>(id_));
        state_.store(kStopRequested, std::memory_order_release);
    }
    // The in-process compiler is loaded and checked while the core still interprets, so that
    // the first hot page finds it ready. An external compiler's probe is a compiler run that
    // a short program would wait for at its end, and is left to the first unit. Where the
    // first tier makes its own machine code, which needs neither the compiler nor the probe,
    // units are taken at once, and the compiler is loaded and probed on a thread of its own
    // meanwhile (LoadCompilerAside): units that need it wait for it aside.
    if (FirstTierFirst(options_, manager_.synchronous())) {
        backend_ = CreateFirstTierBackend(id_, options_);
        loader_ = std::make_unique<CompilerLoader>(*this);
        loader_->StartAwayFromCaller();
    } else if (BackendKindOf(options_) == BackendKind::InProcess && PrepareBackend()) {
        manager_.SetAcceptingUnits();
    }
    while (state() != kStopRequested) {
        TranslationWorkUnit* unit = manager_.TakeWork(*this);
        if (unit == nullptr) {
            break;
        }
        Timed total(total_time_);
        if (unit->upgrade()) {
            // Units without code go on meanwhile.
            if (WaitForCompiler(unit)) {
                continue;
            }
            const Upgrade upgrade = UpgradeModule(*unit);
            if (upgrade == Upgrade::kDone) {
                KLOG_DEBUG(0, "[TW%d] JIT: OPTIMISED MC '%s'", static_cast<int>(id_), loaded_name_.c_str());
            }
            // A unit without code came meanwhile: it goes first, and the full compile is
            // started again once no such unit waits.
            if (upgrade == Upgrade::kPreempted && state() != kStopRequested && manager_.Requeue(unit)) {
                continue;
            }
            MarkCompilationUnitForGC(unit);
            SweepCompilationUnitReleasePool();
            SweepModuleReleasePool();
            continue;
        }
        unit->module()->set_quick(QuickFirst());
        const bool ok = CompileModule(*unit);
        // Its code needs the compiler, which is being loaded: it comes back then (at once when
        // the load has just ended).
        const bool needs_compiler = needs_compiler_;
        needs_compiler_ = false;
        if (!ok && needs_compiler && state() != kStopRequested &&
            (WaitForCompiler(unit) || manager_.Requeue(unit))) {
            continue;
        }
        if (state() == kStopRequested) {
            if (ok) {
                concurrent::ScopedLock lock(unit->module()->mutex());
                backend_->Discard(*unit->module());
            }
            MarkCompilationUnitForGC(unit);
            break;
        }
        if (ok && LoadModule(unit)) {
            KLOG_DEBUG(0, "[TW%d] JIT: REG MC '%s' - EXE#:%d DISP-INT:%d CUR-INT:%d Q-LEN:%d",
                       static_cast<int>(id_), loaded_name_.c_str(), static_cast<int>(unit->hotness()),
                       static_cast<int>(static_cast<uint32_t>(unit->interval())),
                       static_cast<int>(static_cast<uint32_t>(manager_.interval())),
                       static_cast<int>(manager_.GetQueueLength()));
            // The quick code runs; the full compile of the same text follows once no unit
            // without code waits.
            if (unit->module()->quick()) {
                quick_since_full_ += 1;
                // The blocks it leaves to the interpreter, which may be the hot ones, wait for
                // the full code, which only the compiler makes.
                if (!quick_left_out_.empty()) {
                    WantCompiler();
                }
                unit->SetUpgrade(text_written_ ? std::string(code_buffer_->text(), code_buffer_->length())
                                               : std::string());
                if (state() != kStopRequested && manager_.Requeue(unit)) {
                    SweepCompilationUnitReleasePool();
                    SweepModuleReleasePool();
                    continue;
                }
            }
        }
        MarkCompilationUnitForGC(unit);
        SweepCompilationUnitReleasePool();
        SweepModuleReleasePool();
    }
    if (loader_ != nullptr) {
        loader_->Join();
        loader_.reset();
    }
    KLOG_DEBUG(1, "[TW%d] STOPPED TRANSLATION WORKER THREAD", static_cast<int>(id_));
    SweepCompilationUnitReleasePool(true);
    SweepModuleReleasePool();
    set_idle(true);
    state_.store(kStopped, std::memory_order_release);
}

bool TranslationWorker::PrepareBackend() {
    if (layout_checked_) {
        return has_backend();
    }
    // The run may end while the compiler is loaded, and its end waits for this thread: each
    // step is taken only while the worker is still wanted.
    //
    // Loading the in-process compiler takes a while, and a process cannot exit while one of its
    // threads is inside the loader: a program that is over within a few milliseconds would wait
    // at its end for a compiler it never used. So the load waits that long first, unless the
    // cores wait for the workers (synchronous mode).
    const BackendKind kind = BackendKindOf(options_);
    if (loader_ != nullptr) {
        loader_->Join();
        loader_.reset();
        if (state() == kStopRequested) {
            return false;
        }
        if (loaded_aside_ == nullptr || !backend_->AdoptCompiler(*loaded_aside_)) {
            // What the first tier made without it keeps running.
            layout_checked_ = true;
            return false;
        }
        loaded_aside_.reset();
        // The quick compiles so far came before any full one could: a full compile is
        // preempted again as after a run's first quick ones.
        quick_since_full_ = 0;
    }
    if (!has_backend()) {
        if (kind == BackendKind::InProcess && !manager_.synchronous()) {
            manager_.WaitUnlessStopped(*this, manager_.load_deadline());
        }
        if (state() == kStopRequested || (LoadCompilerBackend(kind) && state() == kStopRequested)) {
            return false;
        }
        backend_ = CreateCompilerBackend(kind, id_, options_, &stop_);
        if (backend_ == nullptr) {
            layout_checked_ = true;
            return false;
        }
    }
    if (state() == kStopRequested) {
        return false;
    }
    // Generated code reads and writes State directly: a compiler that lays it out otherwise
    // never runs a module.
    std::string error;
    bool ok;
    if (ProbeLayoutFirst()) {
        layout_in_module_ = false;
        ok = backend_->CheckStateLayout(&error);
    } else {
        ok = backend_->StartStateLayoutCheck(&layout_in_module_, &error);
    }
    // A probe given up at a stop says nothing of the layout.
    if (!ok && error.empty()) {
        return false;
    }
    layout_checked_ = true;
    if (!ok) {
        SwitchOff(error);
        return false;
    }
    KLOG_DEBUG(0, "[TW%d] JIT: COMPILER READY", static_cast<int>(id_));
    return state() != kStopRequested;
}

void TranslationWorker::LoadCompilerAside() {
    manager_.WaitForAsideLoad(*this);
    if (state() != kStopRequested && LoadCompilerBackend(BackendKind::InProcess) &&
        state() != kStopRequested) {
        loaded_aside_ = CreateCompilerBackend(BackendKind::InProcess, id_, options_, &stop_);
        if (loaded_aside_ != nullptr && state() != kStopRequested) {
            // The worker reads the outcome back when it takes the compiler over.
            std::string error;
            loaded_aside_->CheckStateLayout(&error);
        }
    }
    std::vector<TranslationWorkUnit*> waiting;
    {
        concurrent::ScopedLock lock(aside_mutex_);
        aside_done_ = true;
        waiting.swap(waiting_units_);
    }
    for (TranslationWorkUnit* unit : waiting) {
        if (state() == kStopRequested || !manager_.Requeue(unit)) {
            delete unit;
        }
    }
}

bool TranslationWorker::LoaderDone() {
    concurrent::ScopedLock lock(aside_mutex_);
    return aside_done_;
}

bool TranslationWorker::WaitForCompiler(TranslationWorkUnit* unit) {
    if (loader_ == nullptr) {
        return false;
    }
    // A unit the first tier refused: only the compiler makes its code.
    const bool refused = !unit->upgrade();
    {
        concurrent::ScopedLock lock(aside_mutex_);
        if (aside_done_) {
            return false;
        }
        waiting_units_.push_back(unit);
    }
    if (refused) {
        WantCompiler();
    }
    return true;
}

void TranslationWorker::WantCompiler() {
    if (loader_ != nullptr && !compiler_wanted_.exchange(true, std::memory_order_acq_rel)) {
        // The loader looks again: this may end its wait.
        manager_.WakeWorkers();
    }
}

bool TranslationWorker::ProbeLayoutFirst() const {
    // A module that carries the layout array is compiled from its text, and the process's first
    // compile pays the front end's one-time set-up besides. Where the first tier builds quick
    // modules without the front end, the probe of its own, a small module built while no unit
    // is accepted yet, takes that set-up and the quick code generator's out of the first unit's
    // way, and the first unit goes to the tier like any other. Where every module is compiled
    // from its text anyway, the first one carries the array, which costs less than a compile of
    // its own.
    return QuickFirst() && options_.fast_direct_quick;
}

void TranslationWorker::SwitchOff(const std::string& reason) {
    layout_in_module_ = false;
    // The first tier's own code does not depend on the layout the compiler sees: what of it
    // is installed keeps running, and is freed with its modules.
    if (!backend_->DropCompiler()) {
        backend_.reset();
    }
    manager_.SwitchOffTranslation(reason);
}

bool TranslationWorker::FinishStateLayoutCheck(TranslationModule& module, bool compiled) {
    std::string error;
    if (compiled) {
        layout_in_module_ = false;
        if (backend_->FinishStateLayoutCheck(module, &error)) {
            return true;
        }
        backend_->Discard(module);
    } else if (state() == kStopRequested) {
        // Given up: the next module carries the array again.
        return false;
    } else {
        // The module may have failed for its layout array: the probe of its own tells.
        layout_in_module_ = false;
        if (backend_->CheckStateLayout(&error)) {
            return false;
        }
        if (error.empty()) {
            // The probe was given up at a stop: the next module carries the array again.
            layout_in_module_ = true;
            return false;
        }
    }
    SwitchOff(error);
    return false;
}

bool TranslationWorker::Dropped(const TranslationModule& module) const {
    if (!IsDirty(module)) {
        return false;
    }
    KLOG_DEBUG(0, "[TW%d] Reset Module '%s'", static_cast<int>(id_), module.name().c_str());
    return true;
}

bool TranslationWorker::WriteText(const TranslationWorkUnit& unit) {
    const TranslationManager::ModuleGenerator generate = manager_.module_generator();
    TranslationModule& module = *unit.module();
    code_buffer_->Reset();
    {
        Timed timed(codegen_time_);
        if (generate == nullptr || !generate(unit, options_, code_buffer_.get())) {
            return false;
        }
    }
    if (Dropped(module)) {
        return false;
    }
    if (layout_in_module_) {
        code_buffer_->Add("%s",
                          StateLayoutArraySource(sys::cpu::kStateFields, sys::cpu::kStateFieldCount).c_str());
    }
    if (options_.keep && options_.default_jit) {
        // Kept for reading; a file that cannot be written does not stop the translation.
        const std::string path = module.name() + ".c";
        if (FILE* file = fopen(path.c_str(), "w")) {
            fwrite(code_buffer_->text(), 1, code_buffer_->length(), file);
            fclose(file);
        }
    }
    text_written_ = true;
    return true;
}

bool TranslationWorker::WriteUpgradeText(TranslationWorkUnit& unit) {
    if (!unit.text().empty()) {
        return true;
    }
    // The quick code is installed and runs: the text is written for a module of its own, so that
    // the blocks the text leaves to the interpreter are not marked in the running one. Where it
    // leaves out a block, the quick code stays: the blocks it holds stay native.
    TranslationModule* const running = unit.module();
    TranslationModule scratch(running->number(), options_, running->page_key());
    unit.set_module(&scratch);
    code_buffer_->Reset();
    bool written;
    {
        Timed timed(codegen_time_);
        const TranslationManager::ModuleGenerator generate = manager_.module_generator();
        written = generate != nullptr && generate(unit, options_, code_buffer_.get());
    }
    unit.set_module(running);
    if (!written || scratch.LeavesOutAny()) {
        return false;
    }
    unit.SetUpgrade(std::string(code_buffer_->text(), code_buffer_->length()));
    return true;
}

bool TranslationWorker::CompileModule(const TranslationWorkUnit& unit) {
    TranslationModule& module = *unit.module();
    // Until the compiler is ready, units go to the first tier alone; once it is known to be
    // unusable, to nothing.
    const bool first_tier_alone = backend_ != nullptr && !layout_checked_ && !backend_->HasCompiler();
    if (!first_tier_alone && !PrepareBackend()) {
        return false;
    }
    code_buffer_->Reset();
    if (log::Logger::IsEnabled(log::kLevelDebug0) && unit.core() != nullptr) {
        // What the module is made of, for reading the log beside its text.
        for (const BasicBlock* block : unit.blocks()) {
            block->Dump(*unit.core());
        }
    }
    // The first tier builds a quick module from the unit's operations without the C front end
    // where it runs nearly all of the unit natively. Its code does not wait for the unit's C
    // text, which takes several times as long to write: the text is written when the unit comes
    // back for its full compile (UpgradeModule), which a short run never reaches. The module
    // that carries the layout check is compiled from its text.
    const bool quick_direct = options_.fast_direct_quick && module.quick() && !layout_in_module_;
    text_written_ = false;
    if (quick_direct ? Dropped(module) : !WriteText(unit)) {
        return false;
    }
    // A unit taken just before the stop (the end of a run dispatches what its last blocks made
    // hot) is given up before the compiler starts on it.
    if (state() == kStopRequested) {
        return false;
    }
    Timed timed(compilation_time_);
    DirectUnit direct;
    std::vector<const BasicBlock*> left_out;
    quick_left_out_.clear();
    const bool describable = quick_direct && DescribeDirectUnit(unit, options_, &direct, &left_out) &&
                             CoversEnough(MeasureDirectCoverage(unit, direct, left_out));
    bool compiled = describable && backend_->CompileDirect(module, direct);
    if (!compiled && !backend_->HasCompiler()) {
        // The first tier has no form for some of it: the compiler is needed, at once unless it
        // is being loaded aside.
        if (loader_ != nullptr && !LoaderDone()) {
            needs_compiler_ = true;
            return false;
        }
        if (!PrepareBackend()) {
            return false;
        }
        compiled = describable && backend_->CompileDirect(module, direct);
    }
    if (compiled) {
        for (const BasicBlock* block : left_out) {
            quick_left_out_.push_back(block->physical_address());
        }
    } else {
        if (!text_written_) {
            timed.Pause();
            if (!WriteText(unit) || state() == kStopRequested) {
                return false;
            }
            timed.Resume();
        }
        // Only full code goes on to the next unit itself.
        TextOnward onward;
        const bool onward_known = !module.quick() && DescribeTextOnward(unit, options_, &onward);
        compiled = backend_->Compile(module, *code_buffer_, onward_known ? &onward : nullptr);
    }
    if (layout_in_module_) {
        return FinishStateLayoutCheck(module, compiled);
    }
    return compiled;
}

bool TranslationWorker::LoadModule(TranslationWorkUnit* unit) {
    Timed timed(link_time_);
    TranslationModule& module = *unit->module();
    concurrent::ScopedLock lock(module.mutex());
    if (IsDirty(module)) {
        KLOG_DEBUG(0, "[TW%d] Reset Module '%s'", static_cast<int>(id_), module.name().c_str());
        backend_->Discard(module);
        return false;
    }
    const BasicBlock* first = *unit->blocks().begin();
    char symbol[32];
    snprintf(symbol, sizeof(symbol), "L_0x%08x", first->virtual_address());
    void* entry = backend_->Load(module, symbol);
    if (entry == nullptr) {
        // A full module's code is given up at a stop: nothing failed.
        if (state() != kStopRequested) {
            KLOG_ERROR("[TW%d] ERROR - POINTER TO FUNCTION '%s'", static_cast<int>(id_), symbol);
        }
        return false;
    }
    if (options_.default_jit) {
        module.set_owner(this);
    }
    for (uint64_t block : quick_left_out_) {
        module.LeaveOutOfQuickCode(block);
    }
    module.set_entry_point(reinterpret_cast<NativeFunction>(entry));
    // A quick module's unit keeps it for the full compile: the profile must not delete it.
    module.SetFlags(module.quick() ? TranslationModule::kTranslated | TranslationModule::kUpgrading
                                   : TranslationModule::kTranslated);
    unit->set_loaded(1);
    // Once the lock is released the profile may delete the module at any time.
    loaded_name_ = module.name();
    return true;
}

uint64_t TranslationWorker::thread_cpu_micros() const {
    return has_cpu_clock_.load(std::memory_order_acquire) ? util::Os::GetClockMicros(cpu_clock_) : 0;
}

bool TranslationWorker::has_backend() const {
    return backend_ != nullptr && backend_->HasCompiler();
}

bool TranslationWorker::FirstTierFirst(const arch::conf::SimOptions& options, bool synchronous) {
    return BackendKindOf(options) == BackendKind::InProcess && !synchronous && !options.keep &&
           options.fast_direct_quick && options.fast_direct_native;
}

bool TranslationWorker::QuickFirst() const {
    // The synchronous mode waits for every compile, and kept files are written for every
    // queued unit: both compile once, fully. So do external compilers.
    return BackendKindOf(options_) == BackendKind::InProcess && !manager_.synchronous() && !options_.keep;
}

void TranslationWorker::PreemptFullCompile() {
    concurrent::ScopedLock lock(preempt_mutex_);
    if (preemptible_) {
        stop_.store(true, std::memory_order_relaxed);
    }
}

TranslationWorker::Upgrade TranslationWorker::UpgradeModule(TranslationWorkUnit& unit) {
    TranslationModule& module = *unit.module();
    // The first full compile takes the compiler over from its loader (WaitForCompiler kept
    // the unit back until the load was over).
    if (IsDirty(module) || !PrepareBackend() || !WriteUpgradeText(unit)) {
        return Upgrade::kFailed;
    }
    {
        // After a run of quick compiles a full one goes to its end, so that code that runs all
        // the time does not run its quick translation while ever more units come. Units without
        // code that came before this point (while the compiler loaded, say) found no full
        // compile to preempt: they go first now.
        concurrent::ScopedLock lock(preempt_mutex_);
        preemptible_ = quick_since_full_ < kQuickCompilesPerFull;
        if (preemptible_ && manager_.GetQueueLength() > 0) {
            preemptible_ = false;
            return Upgrade::kPreempted;
        }
    }
    // The quick code's handle stays the module's until the full code replaces it.
    void* const quick = module.handle();
    module.set_quick(false);
    code_buffer_->Reset();
    code_buffer_->Add("%s", unit.text().c_str());
    bool compiled;
    {
        Timed timed(compilation_time_);
        TextOnward onward;
        compiled = backend_->Compile(module, *code_buffer_,
                                     DescribeTextOnward(unit, options_, &onward) ? &onward : nullptr);
    }
    bool preempted;
    {
        // A stop keeps the flag; a preemption's is cleared, for the units that follow.
        concurrent::ScopedLock lock(preempt_mutex_);
        preemptible_ = false;
        preempted = stop_.load(std::memory_order_relaxed) && state() != kStopRequested;
        if (preempted) {
            stop_.store(false, std::memory_order_relaxed);
        }
    }
    if (!compiled || state() == kStopRequested) {
        if (compiled) {
            backend_->Discard(module);
        }
        module.set_handle(quick);
        return preempted && !compiled ? Upgrade::kPreempted : Upgrade::kFailed;
    }
    Timed timed(link_time_);
    const BasicBlock* first = *unit.blocks().begin();
    char symbol[32];
    snprintf(symbol, sizeof(symbol), "L_0x%08x", first->virtual_address());
    // The module's unit keeps it alive: the profile only marks it DIRTY meanwhile.
    void* entry = backend_->Load(module, symbol);
    if (entry == nullptr) {
        // Load freed what it could not install.
        module.set_handle(quick);
        return Upgrade::kFailed;
    }
    {
        concurrent::ScopedLock lock(module.mutex());
        if (IsDirty(module)) {
            backend_->Discard(module);
            module.set_handle(quick);
            return Upgrade::kFailed;
        }
        // Jump-cache slots and the running core may hold the quick entry point: its code goes
        // with the module, when no core can enter or be inside it any more.
        module.Retire(quick);
        // The full code is this worker's to free, whichever worker made the quick code.
        if (options_.default_jit) {
            module.set_owner(this);
        }
        module.EndQuickLeftOut();
        module.set_entry_point(reinterpret_cast<NativeFunction>(entry));
        // The core drops its jump cache, whose slots hold the quick entry point, at its next
        // look at its pending actions. Posted before the mutex goes: whoever sees the full entry
        // point under it (the core's thread between runs, say) also finds the drop posted, so
        // the core's next run leaves the quick code, however long this thread waits for a CPU
        // after the release.
        if (unit.core() != nullptr) {
            unit.core()->ReplaceNativeEntries();
        }
    }
    loaded_name_ = module.name();
    quick_since_full_ = 0;
    return Upgrade::kDone;
}

void TranslationWorker::MarkCompilationUnitForGC(TranslationWorkUnit* unit) {
    unit_pool_.push_back(unit);
}

void TranslationWorker::SweepCompilationUnitReleasePool(bool all) {
    if (!all && unit_pool_.size() <= kUnitPoolBatch) {
        return;
    }
    for (TranslationWorkUnit* unit : unit_pool_) {
        delete unit;
    }
    unit_pool_.clear();
}

void TranslationWorker::MarkModuleForGC(void* handle, const std::string& name) {
    concurrent::ScopedLock lock(module_pool_mutex_);
    module_pool_.emplace(handle, name);
}

void TranslationWorker::SweepModuleReleasePool() {
    concurrent::ScopedLock lock(module_pool_mutex_);
    for (const auto& [handle, name] : module_pool_) {
        KLOG_DEBUG(0, "[TW%d] GC Module '%s'", static_cast<int>(id_), name.c_str());
        if (backend_ != nullptr) {
            backend_->Release(handle);
        }
    }
    module_pool_.clear();
}

size_t TranslationWorker::pooled_modules() {
    concurrent::ScopedLock lock(module_pool_mutex_);
    return module_pool_.size();
}

double TranslationWorker::GetTimeProfile(uint32_t kind) const {
    switch (kind) {
    case kTotal:
        return total_time_.get_elapsed_seconds();
    case kCodeGeneration:
        return codegen_time_.get_elapsed_seconds();
    case kCompilation:
        return compilation_time_.get_elapsed_seconds();
    case kLink:
        return link_time_.get_elapsed_seconds();
    default:
        KESTRO_UNREACHABLE();
        return 0;
    }
}

} // namespace kestro::translate
