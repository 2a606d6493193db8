// The per-core thread, its transition queue and the running flag it shares with the system.
#include "AtomicWord.h"
#include "ProcessorLog.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Counter.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/timer/TimerInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu {

// Words shared with other threads.

void Processor::SetRunning(bool running) {
    AtomicStore(*running_, running ? 1u : 0u);
}

bool Processor::UsesInterpreterLoop() const {
    return !sim_options_.fast || sim_options_.force_interpreter;
}

// The per-core thread.

void Processor::SimulationStart() {
    if (started_) {
        return;
    }
    started_ = true;
    for (util::CounterTimer* timer : {run_loop_.execution_timer(), run_loop_.profile_timer(), hlink_timer_}) {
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
    // On its own thread the core tests a running word of its own: the system's word stops
    // every core of a single-threaded run at once, so a halt here would leave the other core
    // threads making passes of one instruction each until they stop.
    uint32_t* const shared_running = running_;
    running_ = &own_running_;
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
            running_ = shared_running;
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
