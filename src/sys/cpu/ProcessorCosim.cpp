// What a core records for a co-simulator besides its instructions: the entries and exits of
// exceptions and interrupts, bus errors handed over as imprecise exceptions, watchpoints whose
// delivery the co-simulator decides, and the single loads and stores it asks the core to make.
#include "ProcessorLog.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exu/LoadStore.h"
#include "sys/cpu/regs/Status32.h"

namespace kestro::sys::cpu {

namespace {

constexpr uint32_t kStackPointer = 28;
constexpr uint32_t kInterruptLink = 29;

// The unit that makes the co-simulator's accesses: an instruction's load and store bodies with
// an instruction record of their own.
using AccessUnit = exu::LoadStoreUnit<exu::kFastInterpreterMode>;

} // namespace

cosim::Delta* Processor::RecordingDelta() const {
    return sim_options_.cosim ? delta_.get() : nullptr;
}

void Processor::ForwardImpreciseExceptionToCosim() {
    const exc::Exception& e = exception_;
    const uint32_t ecr = e.vector_number << 16 | e.cause_number << 8 | e.param_number;
    if (delta_ != nullptr) {
        delta_->SetImpreciseException(ecr, e.efa, e.eret & ~1u);
    }
    exception_.Clear();
}

void Processor::EnterOrForwardAccessException() {
    if (RecordingDelta() != nullptr && exception_.IsImpreciseException<0>()) {
        ForwardImpreciseExceptionToCosim();
        return;
    }
    EnterException();
}

bool Processor::Read(uint32_t address, uint32_t* out) {
    *out = 0;
    // An uncached word load as the core's loads make it: timed, counted, through the page
    // translation cache and the miss paths, its failure entered or forwarded to the
    // co-simulator.
    exu::InstructionContext context;
    AccessUnit unit(this, &context, counters_);
    return unit.LoadHelper<uint32_t, uint32_t>(address, out, true);
}

bool Processor::LoadWord(uint32_t address, uint32_t* value) {
    exu::InstructionContext context;
    AccessUnit unit(this, &context, counters_);
    return unit.LoadHelper<uint32_t, uint32_t>(address & ~3u, value, false);
}

bool Processor::StoreWord(uint32_t address, uint32_t value) {
    exu::InstructionContext context;
    AccessUnit unit(this, &context, counters_);
    return unit.StoreHelper<uint32_t>(address & ~3u, value, false);
}

// Each hook stops once the record holds the final state of that kind for the step: the first
// entry or exit of an instruction is the one the co-simulator compares.

cosim::Delta* Processor::OpenCosimPhase(bool interrupt) const {
    cosim::Delta* d = RecordingDelta();
    if (d == nullptr || (interrupt ? d->IsInterruptStateCommitted() : d->IsExceptionStateCommitted())) {
        return nullptr;
    }
    if (!d->IsPcAndStatus32Committed()) {
        d->SetPc(state_.pc);
    }
    return d;
}

void Processor::UpdateCosimBeforeExceptionEntry() {
    if (cosim::Delta* d = OpenCosimPhase(false)) {
        d->SetIsExceptionPrologue();
    }
}

void Processor::UpdateCosimAfterExceptionEntry() {
    cosim::Delta* d = RecordingDelta();
    if (d == nullptr || d->IsExceptionStateCommitted()) {
        return;
    }
    const uint32_t* aux = state_.auxs;
    d->SetStatus32(status32_->GetValue())
        .SetExceptionCauseRegister(aux[aux::ECR])
        .SetExceptionFaultAddr(aux[aux::EFA])
        .SetExceptionReturnAddr(aux[aux::ERET])
        .SetExceptionReturnBranchTargetAddr(aux[aux::ERBTA])
        .SetExceptionReturnStatus(aux[aux::ERSTATUS])
        .SetExceptionCurrentStackPointer(state_.R[kStackPointer])
        .SetExceptionSavedUserStackPointer(aux[aux::AUX_USER_SP])
        .CommitExceptionState()
        .CommitPcAndStatus32();
}

void Processor::UpdateCosimBeforeExceptionOrInterruptExit() {
    // Only the step's PC: the kind of the exit is known once it is done.
    OpenCosimPhase(false);
}

void Processor::UpdateCosimAfterExceptionOrInterruptExit(bool exception) {
    cosim::Delta* d = RecordingDelta();
    if (d == nullptr || d->IsExceptionStateCommitted()) {
        return;
    }
    if (exception) {
        d->SetIsExceptionEpilogue();
    } else {
        d->SetIsInterruptEpilogue();
    }
    d->SetStatus32(status32_->GetValue())
        .SetExceptionCurrentStackPointer(state_.R[kStackPointer])
        .SetExceptionSavedUserStackPointer(state_.auxs[aux::AUX_USER_SP])
        .CommitPcAndStatus32();
}

void Processor::UpdateCosimBeforeInterruptEntry() {
    if (cosim::Delta* d = OpenCosimPhase(true)) {
        d->SetIsInterruptPrologue();
    }
}

void Processor::UpdateCosimAfterInterruptEntry(bool taken) {
    cosim::Delta* d = RecordingDelta();
    if (d == nullptr || d->IsInterruptStateCommitted()) {
        return;
    }
    if (!taken) {
        d->ResetInterruptPrologue();
        return;
    }
    d->SetInterruptStatus(status32_->GetValue())
        .SetInterruptCause(state_.auxs[aux::ICAUSE1])
        .SetInterruptLink(state_.R[kInterruptLink])
        .SetInterruptCurrentStackPointer(state_.R[kStackPointer])
        .SetInterruptSavedUserStackPointer(state_.auxs[aux::AUX_USER_SP])
        .CommitInterruptState()
        .CommitPcAndStatus32();
}

void Processor::UpdateCosimBeforeInterruptExit() {
    if (cosim::Delta* d = OpenCosimPhase(true)) {
        d->SetIsInterruptEpilogue();
    }
}

void Processor::UpdateCosimAfterInterruptExit() {
    cosim::Delta* d = RecordingDelta();
    if (d == nullptr || d->IsInterruptStateCommitted()) {
        return;
    }
    d->SetInterruptStatus(status32_->GetValue())
        .SetInterruptCurrentStackPointer(state_.R[kStackPointer])
        .SetInterruptSavedUserStackPointer(state_.auxs[aux::AUX_USER_SP])
        .CommitInterruptState()
        .CommitPcAndStatus32();
}

bool Processor::DeferWatchpointToCosim(uint32_t* action, uint32_t* hits) {
    cosim::Delta* d = RecordingDelta();
    exc::ActionpointsInterface* aps = units_.actionpoints;
    if (d == nullptr || !sim_options_.ignore_ap_watchpoints || aps == nullptr) {
        return false;
    }
    if (d->IsDelayedWatchpointActive()) {
        CORE_LOG(log::kLevelDebug0, "%s", "[APS] DELAYED WP: RESTORING WP Context");
        *action = d->GetDelayedWatchpointAction();
        *hits = d->GetDelayedWatchpointPrimaryHits();
        aps->RestorePendingWatchpoint(*action, *hits, d->GetDelayedWatchpointPc());
        cosim::delta::RawMemoryBuffer* values = d->GetMatchValueAuxArray();
        aps->SetMatchValuesFromSnapshot(d->GetDelayedWatchpointMatches(), values);
        cosim::delta::FreeRawMemoryBuffer(values);
        return false;
    }
    using Aps = exc::ActionpointsInterface;
    const bool exception_active = state_.AE != 0;
    const bool several_with_halt =
        *hits != 0 && (*hits & (*hits - 1)) != 0 && aps->AnyTriggeredPrimaryHasHaltAction();
    const bool acts = *action == Aps::kActionHalt ||
                      (*action == Aps::kActionException && !exception_active) ||
                      (*action == Aps::kActionException && exception_active && several_with_halt);
    if (!acts) {
        return false;
    }
    CORE_LOG(log::kLevelDebug0, "%s", "[APS] DELAYED WP: STORING WP Context");
    if (*action != Aps::kActionException || exception_active) {
        d->SetIsWatchpointActionHalt();
    } else {
        d->SetIsWatchpointActionException();
    }
    cosim::delta::RawMemoryBuffer* values = d->GetMatchValueAuxArray();
    const uint32_t matches = aps->GetCurrentMatchValuesSnapshot(values);
    d->SetWatchpointPrimaryHits(*hits)
        .SetWatchpointMatches(matches)
        .SetWatchpointPc(aps->GetWatchpointPc())
        .SetMatchValueAuxArray(values);
    cosim::delta::FreeRawMemoryBuffer(values);
    return true;
}

} // namespace kestro::sys::cpu
