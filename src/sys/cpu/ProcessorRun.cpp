// The run loops, block stepping, the per-core thread and its transition queue.
#include <algorithm>
#include <atomic>

#include "ProcessorLog.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Counter.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// Flag bit of a decoded instruction with a delay slot.
constexpr uint16_t kDcodeHasDelaySlot = 0x10;

template <typename T> T AtomicLoad(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}
template <typename T> void AtomicStore(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

void StartTimer(util::CounterTimer* timer) {
    if (timer != nullptr) {
        timer->start();
    }
}
void StopTimer(util::CounterTimer* timer) {
    if (timer != nullptr) {
        timer->stop();
    }
}

} // namespace

// Words shared with other threads.

void Processor::SetRunning(bool running) {
    AtomicStore(*running_, running ? 1u : 0u);
}

bool Processor::IsForceInterpretation() const {
    return AtomicLoad(force_interpretation_) != 0;
}

void Processor::SetForceInterpretation(bool force) {
    AtomicStore(force_interpretation_, static_cast<uint8_t>(force ? 1 : 0));
}

bool Processor::IsNativeCodeRunning() const {
    return AtomicLoad(native_running_) != 0;
}

// Run loops.

void Processor::ClearIterationCounters() {
    state_.iterations = 0;
    dispatch_count_ = 0;
    blocks_since_dispatch_ = 0;
}

bool Processor::UsesInterpreterLoop() const {
    return !sim_options_.fast || sim_options_.force_interpreter;
}

bool Processor::InterpretBudget() {
    bool r;
    do {
        // The instructions that need nothing of this loop but the count run inside the engine.
        r = engine_->ExecuteRun();
        if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
            SetRunning(false);
        }
        // The debug engine's instruction ends its trace line here.
        if (trace_flag_ && engine_ == engines_[1].get()) {
            TraceEmit();
        }
    } while (r && IsRunning() && --state_.iterations > 0);
    return r;
}

bool Processor::RunInInterpreter(uint32_t n) {
    // The budget is a signed word shared with generated code; no budget means no instruction.
    const int32_t budget = static_cast<int32_t>(std::min<uint32_t>(n, kUnlimitedBudget));
    if (budget == 0 || engine_ == nullptr) {
        return state_.H == 0;
    }
    StartTimer(exec_timer_);
    bool r = true;
    if (!instruction_count_timing_) {
        state_.iterations = budget;
        r = InterpretBudget();
    } else {
        uint64_t remaining = static_cast<uint64_t>(budget);
        uint64_t t0 = timer_->GetTimerSyncTime();
        for (;;) {
            const uint64_t step =
                std::max<uint64_t>(1, std::min<uint64_t>(remaining, timer_->GetTimeToExpiry()));
            state_.iterations = static_cast<int32_t>(step);
            r = InterpretBudget();
            const uint64_t executed = step - static_cast<uint64_t>(std::max<int32_t>(state_.iterations, 0));
            timer_->Synchronise();
            const uint64_t now = timer_->GetTimerSyncTime();
            uint64_t elapsed = now - t0;
            // A timer whose time did not move although instructions ran would hold the loop
            // forever: count the instructions instead.
            if (elapsed == 0) {
                elapsed = std::max<uint64_t>(executed, 1);
            }
            remaining = elapsed < remaining ? remaining - elapsed : 0;
            t0 = now;
            if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
                SetRunning(false);
            }
            if (!r || !IsRunning() || remaining == 0) {
                break;
            }
        }
    }
    if (timer_ != nullptr) {
        timer_->Stop();
    }
    StopTimer(exec_timer_);
    return r;
}

bool Processor::CallNative(NativeEntry entry) {
    AtomicStore(native_running_, 1u);
    entry(&state_);
    AtomicStore(native_running_, 0u);
    state_.R[63] = state_.pc & ~3u;
    active_states_ = 0;
    if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
        SetRunning(false);
        return true;
    }
    return false;
}

bool Processor::RunInMixedMode(uint32_t n) {
    const int32_t budget = static_cast<int32_t>(std::min<uint32_t>(n, kUnlimitedBudget));
    if (budget == 0 || engine_ == nullptr) {
        return state_.H == 0;
    }
    StartTimer(exec_timer_);
    state_.iterations = budget;
    bool r = true;
    do {
        const uint32_t pc = state_.pc;
        const JumpCacheEntry& slot = jump_cache_[(pc >> 1) & jump_cache_mask_];
        const PTCEntry& fetch = page_cache_.EntryOf<kPageCacheFetch>(pc);
        const uint32_t fetch_tag = PageCache::LoadTag(fetch);
        const bool page_hit = fetch_tag != PageCache::kInvalidTag &&
                              (fetch_tag & ~PageCache::kKindMask) == page_cache_.TagOf(pc);
        if (slot.pc == pc && slot.entry != nullptr && page_hit) {
            CallNative(slot.entry);
            r = true;
        } else if (state_.D != 0 || state_.ES != 0 || IsForceInterpretation()) {
            r = engine_->Execute();
            state_.iterations -= 1;
            if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
                SetRunning(false);
            }
            if (trace_flag_ && engine_ == engines_[1].get()) {
                TraceEmit();
            }
            active_states_ &= ~(1u << (nesting_stack_.empty() ? kNoInterruptContext : nesting_stack_.back()));
        } else {
            r = StepBlock();
        }
        if (instruction_count_timing_ && state_.pct != nullptr &&
            state_.pct[pct::PerformanceCounters::kInterpretedInstructions] +
                    state_.pct[pct::PerformanceCounters::kNativeInstructions] >=
                state_.timer_expiry) {
            timer_->Synchronise();
            if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
                SetRunning(false);
            }
        }
    } while (r && IsRunning() && state_.iterations > 0);
    if (timer_ != nullptr) {
        timer_->Stop();
    }
    StopTimer(exec_timer_);
    return r;
}

bool Processor::StepBlock() {
    const uint32_t pc = state_.pc;
    uint64_t paddr = 0;
    const PTCEntry& fetch = page_cache_.EntryOf<kPageCacheFetch>(pc);
    const uint32_t fetch_tag = PageCache::LoadTag(fetch);
    if (fetch_tag != PageCache::kInvalidTag && (fetch_tag & ~PageCache::kKindMask) == page_cache_.TagOf(pc)) {
        paddr = fetch.frame_ + (pc & page_cache_.GetPageOffsetMask());
    } else if (units_.memory_unit != nullptr && !units_.memory_unit->Translate(pc, true, &paddr)) {
        if (units_.dcode_cache != nullptr) {
            units_.dcode_cache->Invalidate(pc);
        }
        exception_.efa = pc;
        exception_.eret = pc;
        EnterException();
        state_.raise_exception = 0;
        return true;
    }
    (void)paddr; // the block profile of the physical page is kept by the translator's profiler

    // Interpret one block.
    StartTimer(prof_timer_);
    uint8_t f0 = block_end_flags_;
    SetForceInterpretation(false);
    const uint32_t page_mask = page_cache_.GetPageOffsetMask();
    const uint32_t first_pc = pc;
    bool r;
    for (;;) {
        const uint32_t pc0 = state_.pc;
        instruction_context_.dcode = nullptr;
        instruction_context_.exception = 0;
        r = engine_->Execute();
        if (r) {
            const isa::zorn::Dcode* dcode = instruction_context_.dcode;
            if (instruction_context_.exception != 0) {
                block_end_flags_ |= kBlockEndFetchException;
            } else if (dcode == nullptr) {
                // An engine that does not report its instruction ends the block without a size.
                block_end_flags_ = f0 | kBlockEndCrossesPage;
            } else {
                const uint32_t page = pc0 & ~page_mask;
                const uint32_t size = dcode->size;
                const bool delay = (dcode->flags & kDcodeHasDelaySlot) != 0;
                const bool stays = ((pc0 + size) & ~page_mask) == page &&
                                   (!delay || ((pc0 + dcode->fetch_size - 1) & ~page_mask) == page);
                if (stays) {
                    // counted in the block
                } else if (((pc0 + size - 1) & page_mask) == page_mask && !delay) {
                    block_end_flags_ |= kBlockEndAtPageEnd;
                } else {
                    block_end_flags_ = f0 | kBlockEndCrossesPage;
                    (void)first_pc;
                }
            }
        }
        if (LoadPendingActions(&state_) != 0 && HandlePendingActions()) {
            SetRunning(false);
        }
        if (trace_flag_ && engine_ == engines_[1].get()) {
            TraceEmit();
        }
        state_.iterations -= 1;
        if (block_end_flags_ != 0 || !r || state_.raise_exception != 0 || !IsRunning() ||
            state_.iterations <= 0) {
            break;
        }
        f0 = 0;
    }
    block_end_flags_ = 0;
    blocks_since_dispatch_ += 1;
    StopTimer(prof_timer_);
    return r;
}

// The per-core thread.

void Processor::SimulationStart() {
    if (started_) {
        return;
    }
    started_ = true;
    for (util::CounterTimer* timer : {exec_timer_, prof_timer_, hlink_timer_}) {
        if (timer != nullptr) {
            timer->reset();
        }
    }
}

void Processor::SimulationStopped() {
    if (timer_ != nullptr) {
        timer_->Stop();
    }
}

void Processor::TimingCheckpoint() {
    if (timer_ != nullptr) {
        timer_->Stop();
    }
}

void Processor::TimingRestart() {
    if (timer_ != nullptr) {
        timer_->Start();
    }
}

void Processor::SimulationContinued() {
    RestartFromHalted();
    TimingRestart();
}

void Processor::PostEvent(uint32_t kind, uint32_t value) {
    if (system_ == nullptr) {
        return;
    }
    SystemInterface::Event event{kind, value, core_number_, 0};
    system_->AddEvent(&event);
}

void Processor::ServeTransition(uint32_t t) {
    const uint32_t old = state_handler_.state();
    switch (t) {
    case StateHandler::kRun:
        if (old == StateHandler::kInitial) {
            SimulationStart();
            SimulationContinued();
        } else if (old == StateHandler::kPaused || old == StateHandler::kStopped) {
            SimulationContinued();
        }
        state_handler_.SetStateRunning();
        break;
    case StateHandler::kPause:
        state_handler_.SetStatePaused();
        PostEvent(SystemInterface::Event::kTransitionDone, SystemInterface::Event::kPaused);
        if (old != StateHandler::kPaused) {
            state_handler_.Pause();
        }
        break;
    case StateHandler::kStop:
        if (old != StateHandler::kStopped) {
            SimulationStopped();
        }
        state_handler_.SetStateStopped();
        PostEvent(SystemInterface::Event::kTransitionDone, SystemInterface::Event::kStopped);
        break;
    default:
        Assertion{__FILE__, __LINE__}.Fail("%s", "UNREACHABLE CODE");
    }
}

void Processor::Run() {
    CORE_LOG(log::kLevelDebug0, "Spawned Thread::Run()");
    if (system_ != nullptr) {
        system_->WaitAtStartBarrier();
    }
    SimulationContinued();
    bool run_allowed = true;
    for (;;) {
        uint32_t t;
        if (state_handler_.GetNextTransition(&t)) {
            ServeTransition(t);
        }
        if (state_handler_.state() == StateHandler::kStopped) {
            CORE_LOG(log::kLevelDebug0, "Stopped Thread");
            if (system_ != nullptr) {
                system_->WaitAtEndBarrier();
            }
            return;
        }
        if (run_allowed && state_handler_.state() == StateHandler::kRunning) {
            const uint32_t budget = sim_options_.sim_period != 0 ? sim_options_.sim_period : kUnlimitedBudget;
            const bool r = UsesInterpreterLoop() ? RunInInterpreter(budget) : RunInMixedMode(budget);
            if (state_.H != 0 || !r) {
                if (state_.H != 0) {
                    SimulationEnd();
                }
                PostEvent(SystemInterface::Event::kRunEnded,
                          sim_options_.exit_system_on_cpu_halt ? SystemInterface::Event::kStopSystem : 0);
                run_allowed = false;
            }
        } else if (!state_handler_.HasNextTransition()) {
            // Nothing to run: wait for the next transition instead of spinning on the queue.
            state_handler_.Pause();
        }
    }
}

// The transition queue.

void Processor::StateHandler::AddStateTransition(uint32_t t) {
    {
        concurrent::ScopedLock lock(queue_mutex_);
        queue_.push_back(t);
    }
    // The thread waits whenever it has nothing to run, paused or not, so every transition
    // wakes it.
    Awake();
}

bool Processor::StateHandler::GetNextTransition(uint32_t* t) {
    concurrent::ScopedLock lock(queue_mutex_);
    if (queue_.empty()) {
        return false;
    }
    *t = queue_.front();
    queue_.pop_front();
    return true;
}

bool Processor::StateHandler::HasNextTransition() {
    concurrent::ScopedLock lock(queue_mutex_);
    return !queue_.empty();
}

void Processor::StateHandler::Pause() {
    concurrent::ScopedLock lock(mutex_);
    while (!HasNextTransition()) {
        condition_.wait(&mutex_);
    }
}

void Processor::StateHandler::Awake() {
    concurrent::ScopedLock lock(mutex_);
    condition_.signal();
}

uint32_t Processor::StateHandler::state() const {
    return AtomicLoad(state_);
}

void Processor::StateHandler::Store(uint32_t value) {
    AtomicStore(state_, value);
}

} // namespace kestro::sys::cpu
