// The system's run loops, single steps and the threaded multi-core mode.
#include <algorithm>
#include <deque>

#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "util/Arguments.h"
#include "util/Assertion.h"

namespace kestro::sys {

// Single-threaded runs.

bool System::Simulate(uint32_t core) {
    if (!CheckCore(core)) {
        return false;
    }
    cpu::Processor* processor = cores_[core];
    // RunLoop tests this flag before its first pass, so it must be up before either run mode is
    // entered.
    set_running(true);
    processor->SimulationContinued();
    // The force_interpreter option wins over fast: with both set, the core is interpreted.
    const bool mixed = sim_options_->fast && !sim_options_->force_interpreter;
    const bool r = mixed ? RunInMixedMode(core) : RunInInterpreter(core);
    processor->SimulationStopped();
    return r;
}

bool System::RunInInterpreter(uint32_t core) {
    return RunLoop(core, false);
}

bool System::RunInMixedMode(uint32_t core) {
    return RunLoop(core, true);
}

// Relies on the caller for the core check and for raising running(); if that flag is down on
// entry, no pass is made and the result is true unless H is nonzero. A sim_period of 0 gives each
// pass an unlimited budget and repeats until running() drops or a pass returns false. With a
// sim_period of 1000, one pass with a budget of 1000 is made, then the flag is lowered and the
// loop ends.
bool System::RunLoop(uint32_t core, bool mixed) {
    cpu::Processor* processor = cores_[core];
    if (log::Logger::GetLogLevel() >= log::kLevelDebug3) {
        KLOG_TO(logger_, log::kLevelDebug3,
                mixed ? "[SYSTEM] FAST simulation mode enabled."
                      : "[SYSTEM] INTERPRETIVE simulation mode enabled.");
    }
    processor->SimulationStart();
    bool r = true;
    while (running()) {
        const uint32_t budget = sim_options_->sim_period;
        const uint32_t n = budget != 0 ? budget : cpu::Processor::kUnlimitedBudget;
        r = mixed ? processor->RunInMixedMode(n) : processor->RunInInterpreter(n);
        if (budget != 0) {
            // One pass of the budget per call.
            set_running(false);
        }
        if (!r) {
            break;
        }
    }
    // A nonzero H overrides the result of the last pass: the caller gets false even if that pass
    // returned true.
    if (processor->state().H != 0) {
        processor->SimulationEnd();
        set_running(false);
        return false;
    }
    return r;
}

bool System::Step(uint32_t core) {
    if (!CheckCore(core)) {
        return false;
    }
    if (log::Logger::GetLogLevel() >= log::kLevelDebug3) {
        KLOG_TO(logger_, log::kLevelDebug3, "[SYSTEM] INTERPRETIVE single step simulation mode enabled.");
    }
    cpu::Processor* processor = cores_[core];
    // The engine choice is changed for this step alone, so the previous kind is kept and put back
    // before returning.
    const uint32_t saved = processor->current_engine_kind();
    processor->SelectExecutionEngine(1);
    processor->RestartFromHalted();
    // The budget of 1 limits the call to a single step; running() is neither read nor changed
    // here.
    const bool r = processor->RunInInterpreter(1);
    processor->Halt(false);
    processor->SelectExecutionEngine(saved);
    return r;
}

bool System::StepCosim(uint32_t core) {
    if (!CheckCore(core)) {
        return false;
    }
    cpu::Processor* processor = cores_[core];
    if (cosim::Delta* delta = processor->delta()) {
        // Cleared before the step, so that nothing recorded for an earlier one is left in the
        // delta.
        delta->Clear();
    }
    const uint32_t saved = processor->current_engine_kind();
    processor->SelectExecutionEngine(1);
    // Restart and checkpoint bracket the single step. Unlike Step, this path does not call Halt
    // afterwards.
    processor->TimingRestart();
    processor->RestartFromHalted();
    const bool r = processor->RunInInterpreter(1);
    processor->TimingCheckpoint();
    processor->SelectExecutionEngine(saved);
    return r;
}

// Only posts the request and returns without waiting for the cores to stop. Empty slots are
// skipped.
void System::InterruptSimulation() {
    for (uint32_t i = 0; i < core_count_; ++i) {
        if (cores_[i] != nullptr) {
            cores_[i]->PostPendingActions(cpu::kPendingStop);
        }
    }
}

// False means the run never began: core 0 is missing, the program kind is unknown or the loader
// returned nonzero. Once a single-core run has started, the result is true even if Simulate
// returned false.
bool System::StartSimulation(int argc, char** argv) {
    if (core_count_ == 0 || cores_[0] == nullptr) {
        KLOG_TO(logger_, log::kLevelError, "[SYSTEM] CORE with ID-%u not configured.", 0u);
        return false;
    }
    const char* path = sim_options_->program.c_str();
    int loaded;
    switch (sim_options_->program_kind) {
    case arch::conf::SimOptions::kProgramElf:
        loaded = LoadElfBinary(path);
        break;
    case arch::conf::SimOptions::kProgramHex:
        loaded = LoadHexBinary(path);
        break;
    case arch::conf::SimOptions::kProgramBinary:
        loaded = LoadImgBinary(path);
        break;
    default:
        return false;
    }
    if (loaded != 0) {
        return false;
    }
    // The target's arguments: the program, then the command line from its first target word.
    const int first = std::clamp(static_cast<int>(sim_options_->first_argument_index), 0, std::max(argc, 0));
    // With argc 5 and an index of 3, two words are passed, starting at argv[3]; an index of 9 is
    // clamped to 5 and passes none. The object is still read for the stack setup after
    // SetArguments receives it, so it must outlive that call.
    auto* arguments = new util::Arguments(path, argc - first, argv != nullptr ? argv + first : nullptr);
    cores_[0]->SetArguments(arguments);
    SetupSimulatedStack(*arguments);
    set_running(true);
    if (core_count_ > 1) {
        return SimulateMultiCore();
    }
    while (Simulate(0) && running()) {
    }
    return true;
}

// Threaded multi-core mode.

bool System::SimulateMultiCore() {
    // A count left from an earlier run would let the event loop finish before all cores have
    // stopped.
    event_handler_.stopped_count = 0;
    for (uint32_t i = 0; i < core_count_; ++i) {
        cores_[i]->Start();
        cores_[i]->state_handler().AddStateTransition(cpu::Processor::StateHandler::kRun);
    }
    event_handler_.start_barrier.Wait();
    bool done = false;
    while (!done) {
        // The queue's mutex is held from here to EndEventHandling, except while WaitForEvents
        // sleeps, so no event can be added while the round is drained.
        event_handler_.StartEventHandling();
        event_handler_.WaitForEvents();
        // Every event of the round is served, also after the last stop was counted.
        while (EventHandler::Event* event = event_handler_.GetNextEvent()) {
            ServeEvent(*event, &done);
            event_handler_.MarkEventAsHandled(event);
        }
        event_handler_.EndEventHandling();
    }
    event_handler_.end_barrier.Wait();
    for (uint32_t i = 0; i < core_count_; ++i) {
        cores_[i]->Join();
        // A stop request that reached a core after its last instruction must not end its
        // next run at once.
        cpu::ClearPendingAction(&cores_[i]->state(), cpu::kPendingStop);
    }
    return true;
}

// Runs on the handling thread with the queue's mutex held. Nothing called from here may use
// AddEvent, which would wait for this same thread to handle its event.
void System::ServeEvent(const EventHandler::Event& event, bool* done) {
    using Transition = cpu::Processor::StateHandler::Transition;
    // A core takes its transitions between run passes, and a pass without a budget may never
    // end by itself: a stop or pause also asks the core to stop at its next instruction
    // boundary, after the transition is queued so that the core finds it there.
    auto send = [this](uint32_t core, Transition t) {
        // A request for an unknown or empty core is dropped, yet its event is still marked as
        // handled, so the poster does not hang.
        if (core < core_count_ && cores_[core] != nullptr) {
            cores_[core]->state_handler().AddStateTransition(t);
            cores_[core]->PostPendingActions(cpu::kPendingStop);
        }
    };
    switch (event.kind) {
    case EventHandler::kStopped:
        // A request is passed on to the core, while an acknowledgement only counts. A stop request
        // therefore does not bring the end of the run closer until the core confirms it.
        if (event.origin == EventHandler::kAcknowledgement) {
            event_handler_.stopped_count += 1;
        } else {
            send(event.core, Transition::kStop);
        }
        break;
    case EventHandler::kPaused:
        if (event.origin != EventHandler::kAcknowledgement) {
            send(event.core, Transition::kPause);
        }
        break;
    case EventHandler::kStopAll:
        for (uint32_t i = 0; i < core_count_; ++i) {
            send(i, Transition::kStop);
        }
        break;
    default:
        Assertion{"../../dev/src/sys/System.cpp", __LINE__}.Fail("%s", "UNREACHABLE CODE");
    }
    // With two cores, the first stop acknowledgement makes the count 1 and the loop goes on; the
    // second makes it 2 and sets done. The flag is not lowered again by later events of the round.
    if (event_handler_.stopped_count == core_count_) {
        *done = true;
    }
}

// The event queue.

struct System::EventHandler::Queue {
    std::deque<Event*> events;
    concurrent::Mutex mutex;
    // Shared by both directions: the handler waits on it for new events, posters for their handled
    // flag. Hence the broadcasts, and the loops that test their own condition again after each
    // wakeup.
    concurrent::ConditionVariable condition;
};

System::EventHandler::EventHandler() : queue_(std::make_unique<Queue>()) {}

// Events belong to their posters, which block until they are handled; any still queued here
// were left by threads that are gone, and are only forgotten.
System::EventHandler::~EventHandler() = default;

// Blocks the poster until its event is handled, so the event may live on the poster's stack. It
// must not be called by the handling thread.
void System::EventHandler::AddEvent(Event* event) {
    concurrent::ScopedLock lock(queue_->mutex);
    event->handled = false;
    queue_->events.push_back(event);
    queue_->condition.broadcast();
    while (!event->handled) {
        // Waiting releases the mutex, which lets the handler take the event and other posters add
        // theirs.
        queue_->condition.wait(&queue_->mutex);
    }
}

void System::EventHandler::StartEventHandling() {
    queue_->mutex.acquire();
}

void System::EventHandler::EndEventHandling() {
    queue_->mutex.release();
}

// The caller must hold the mutex; it is held again on return, with at least one event queued.
void System::EventHandler::WaitForEvents() {
    while (queue_->events.empty()) {
        queue_->condition.wait(&queue_->mutex);
    }
}

// Hands out events in posting order, under the caller's lock. The null result ends the drain loop.
System::EventHandler::Event* System::EventHandler::GetNextEvent() {
    if (queue_->events.empty()) {
        return nullptr;
    }
    Event* event = queue_->events.front();
    queue_->events.pop_front();
    return event;
}

// The woken poster cannot return before EndEventHandling releases the mutex. After that the event
// may be gone, so the handler must not keep the pointer beyond the round.
void System::EventHandler::MarkEventAsHandled(Event* event) {
    event->handled = true;
    queue_->condition.broadcast();
}

} // namespace kestro::sys
