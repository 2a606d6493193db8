#ifndef KESTRO_COSIM_DELTA_H
#define KESTRO_COSIM_DELTA_H

#include <cstdint>
#include <cstring>

#include "cosim/delta/Wrapper.h"

namespace kestro::cosim {

// A memory or register micro-operation with its data, as the producers hand them in; T is a
// 32-bit or 64-bit unsigned integer (a 64-bit value fills both data words).
template <typename T> struct MemUop {
    uint32_t kind;
    uint32_t size;
    uint32_t address;
    T data;
};
template <typename T> struct RegUop {
    uint32_t reg;
    T data;
    uint32_t slot;
    uint32_t words;
};

// The per-core facade through which the core writes the update record of a step without
// knowing its layout. A core of a co-simulation owns one; System::StepCosim clears it before
// each step and the co-simulation interface copies the record out after it.
class Delta {
public:
    using Value = delta::Value;
    using Condition = delta::Condition;

    // Over a wrapper; owns it only after TakeOwnership.
    explicit Delta(delta::Wrapper* wrapper);
    ~Delta();
    Delta(const Delta&) = delete;
    Delta& operator=(const Delta&) = delete;

    // The wrapper takes its record and this takes the wrapper.
    void TakeOwnership();
    void DropOwnership() { owns_ = false; }
    void Clear();
    void Clone(void* dst) const { wrapper_->Clone(dst); }

    Delta& Set(Value id, uint32_t value) {
        wrapper_->Set(id, value);
        return *this;
    }
    Delta& Set(Condition id, bool on) {
        wrapper_->Set(id, on);
        return *this;
    }
    uint32_t Get(Value id) const { return wrapper_->Get(id); }
    bool Is(Condition id) const { return wrapper_->Is(id); }

    Delta& SetPc(uint32_t v) { return Set(Value::kPc, v); }
    Delta& SetStatus32(uint32_t v) { return Set(Value::kStatus32, v); }
    Delta& SetInstWord(uint32_t v) { return Set(Value::kInstWord, v); }
    Delta& SetLimm(uint32_t v) { return Set(Value::kLimm, v); }
    Delta& SetPrediction(BranchOutcome v) { return Set(Value::kPrediction, static_cast<uint32_t>(v)); }
    Delta& SetPredType(PredictionKind v) { return Set(Value::kPredType, v); }
    Delta& SetPredBTA(uint32_t v) { return Set(Value::kPredBta, v); }
    Delta& SetFchExcpn(FetchExceptionKind v) { return Set(Value::kFetchException, static_cast<uint32_t>(v)); }
    Delta& SetWatchpointPrimaryHits(uint32_t v) { return Set(Value::kWatchpointPrimaryHits, v); }
    Delta& SetWatchpointMatches(uint32_t v) { return Set(Value::kWatchpointMatches, v); }
    Delta& SetWatchpointPc(uint32_t v) { return Set(Value::kWatchpointPc, v); }
    Delta& SetIsWatchpointActionHalt() { return Set(Value::kWatchpointAction, delta::kWatchpointHalt); }
    Delta& SetIsWatchpointActionException() {
        return Set(Value::kWatchpointAction, delta::kWatchpointException);
    }
    Delta& SetIsExceptionPrologue() { return Set(Value::kExceptionPhase, delta::kPhasePrologue); }
    Delta& SetIsExceptionEpilogue() { return Set(Value::kExceptionPhase, delta::kPhaseEpilogue); }
    Delta& SetIsExceptionImprecise() { return Set(Value::kExceptionPhase, delta::kPhaseImprecise); }
    Delta& SetExceptionCauseRegister(uint32_t v) { return Set(Value::kExceptionCause, v); }
    Delta& SetExceptionReturnBranchTargetAddr(uint32_t v) { return Set(Value::kExceptionReturnBta, v); }
    Delta& SetExceptionFaultAddr(uint32_t v) { return Set(Value::kExceptionFaultAddr, v); }
    Delta& SetExceptionReturnAddr(uint32_t v) { return Set(Value::kExceptionReturnAddr, v); }
    Delta& SetExceptionReturnStatus(uint32_t v) { return Set(Value::kExceptionReturnStatus, v); }
    Delta& SetExceptionCurrentStackPointer(uint32_t v) { return Set(Value::kExceptionSp, v); }
    Delta& SetExceptionSavedUserStackPointer(uint32_t v) { return Set(Value::kExceptionUserSp, v); }
    Delta& SetIsInterruptPrologue() { return Set(Value::kInterruptPhase, delta::kPhasePrologue); }
    Delta& ResetInterruptPrologue() { return Set(Value::kInterruptPhase, delta::kPhaseNone); }
    Delta& SetIsInterruptEpilogue() { return Set(Value::kInterruptPhase, delta::kPhaseEpilogue); }
    Delta& SetInterruptCause(uint32_t v) { return Set(Value::kInterruptCause, v); }
    Delta& SetInterruptLink(uint32_t v) { return Set(Value::kInterruptLink, v); }
    Delta& SetInterruptStatus(uint32_t v) { return Set(Value::kInterruptStatus, v); }
    Delta& SetInterruptCurrentStackPointer(uint32_t v) { return Set(Value::kInterruptSp, v); }
    Delta& SetInterruptSavedUserStackPointer(uint32_t v) { return Set(Value::kInterruptUserSp, v); }

    Delta& SetHasLimm(bool on) { return Set(Condition::kHasLimm, on); }
    Delta& SetIs16Bit(bool on) { return Set(Condition::kIs16Bit, on); }
    Delta& SetIsLoopEnd(bool on) { return Set(Condition::kIsLoopEnd, on); }
    Delta& SetIsVectorInst(bool on) { return Set(Condition::kIsVectorInst, on); }
    Delta& SetPredHasDelaySlot(bool on) { return Set(Condition::kPredHasDelaySlot, on); }
    Delta& SetPredIsStale(bool on) { return Set(Condition::kPredIsStale, on); }
    Delta& SetWriteBackEnabled(bool on) { return Set(Condition::kWriteBackEnabled, on); }
    Delta& CommitPcAndStatus32() { return Set(Condition::kPcAndStatus32Committed, true); }
    Delta& CommitExceptionState() { return Set(Condition::kExceptionStateCommitted, true); }
    Delta& CommitInterruptState() { return Set(Condition::kInterruptStateCommitted, true); }
    Delta& ActivateDelayedWatchpoint() { return Set(Condition::kDelayedWatchpoint, true); }
    Delta& DeactivateDelayedWatchpoint() { return Set(Condition::kDelayedWatchpoint, false); }

    bool IsPcAndStatus32Committed() const { return Is(Condition::kPcAndStatus32Committed); }
    bool IsWriteBackEnabled() const { return Is(Condition::kWriteBackEnabled); }
    bool IsDelayedWatchpointActive() const { return Is(Condition::kDelayedWatchpoint); }
    bool IsExceptionStateCommitted() const { return Is(Condition::kExceptionStateCommitted); }
    bool IsInterruptStateCommitted() const { return Is(Condition::kInterruptStateCommitted); }
    bool IsVectorInst() const { return Is(Condition::kIsVectorInst); }

    uint32_t GetDelayedWatchpointAction() const { return Get(Value::kWatchpointAction); }
    uint32_t GetDelayedWatchpointPc() const { return Get(Value::kWatchpointPc); }
    uint32_t GetDelayedWatchpointPrimaryHits() const { return Get(Value::kWatchpointPrimaryHits); }
    uint32_t GetDelayedWatchpointMatches() const { return Get(Value::kWatchpointMatches); }

    // The 12-word watchpoint block; a fresh copy of the match values that the caller frees with
    // delta::FreeRawMemoryBuffer; and back.
    Delta& SetWatchpointInfo(const void* block) {
        wrapper_->Set(delta::Structure::kWatchpointInfo, block);
        return *this;
    }
    delta::RawMemoryBuffer* GetMatchValueAuxArray() const {
        return wrapper_->Get(delta::RawMemory::kMatchValues);
    }
    Delta& SetMatchValueAuxArray(const delta::RawMemoryBuffer* buffer) {
        wrapper_->Set(delta::RawMemory::kMatchValues, buffer);
        return *this;
    }

    Delta& SetImpreciseException(uint32_t ecr, uint32_t efa, uint32_t eret) {
        return SetIsExceptionImprecise()
            .SetExceptionCauseRegister(ecr)
            .SetExceptionFaultAddr(efa)
            .SetExceptionReturnAddr(eret);
    }

    // An entry or exit being recorded (an imprecise exception is neither).
    bool IsExceptionPrologueEpilogueActive() const { return IsPrologueOrEpilogue(Value::kExceptionPhase); }
    bool IsInterruptPrologueEpilogueActive() const { return IsPrologueOrEpilogue(Value::kInterruptPhase); }
    bool IsExceptionOrInterruptPrologueEpilogueActive() const {
        return IsExceptionPrologueEpilogueActive() || IsInterruptPrologueEpilogueActive();
    }

    // Opens the next appended entry, whose index is then micro_operation_count(). False, with
    // nothing changed, once the record is full; the first refusal is logged.
    bool AddMicroOperation();
    uint32_t micro_operation_count() const { return count_; }
    // The layout's entries (the front one included) and data words per operand slot.
    uint32_t entry_count() const { return entry_count_; }
    uint32_t reg_data_count() const { return reg_data_count_; }
    uint8_t* GetMemUopDataPtr(uint32_t entry, uint32_t size) {
        return wrapper_->GetRawMemDataPtr(entry, size);
    }
    uint8_t* GetRegUopDataPtr(uint32_t slot, uint32_t entry, uint32_t size) {
        return wrapper_->GetRawRegDataPtr(slot, entry, size);
    }
    // The two words of an exchange in the front entry: what was read, then what was written.
    Delta& SetSwapTransactionData(uint32_t word0, uint32_t word1);

    // An appended entry, or the front entry 0 (which leaves the count alone).
    template <typename T> void AddUop(const MemUop<T>& uop) {
        if (AddMicroOperation()) {
            Put(count_, uop);
        }
    }
    template <typename T> void AddUop(const RegUop<T>& uop) {
        if (AddMicroOperation()) {
            Put(count_, uop);
        }
    }
    template <typename T> void AssignUopAtFront(const MemUop<T>& uop) { Put(0, uop); }
    template <typename T> void AssignUopAtFront(const RegUop<T>& uop) { Put(0, uop); }

    delta::Wrapper& wrapper() { return *wrapper_; }
    const delta::Wrapper& wrapper() const { return *wrapper_; }

private:
    bool IsPrologueOrEpilogue(Value id) const {
        const uint32_t phase = Get(id);
        return phase == delta::kPhasePrologue || phase == delta::kPhaseEpilogue;
    }
    template <typename T> void Put(uint32_t entry, const MemUop<T>& uop) {
        wrapper_->SetMemUop(entry, {uop.kind, uop.size, uop.address});
        Store(wrapper_->GetRawMemDataPtr(entry, sizeof(T)), uop.data);
    }
    template <typename T> void Put(uint32_t entry, const RegUop<T>& uop) {
        wrapper_->SetRegUop(entry, {uop.reg, uop.slot, uop.words});
        Store(wrapper_->GetRawRegDataPtr(uop.slot, entry, sizeof(T)), uop.data);
    }
    template <typename T> static void Store(uint8_t* to, T data) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        if (to != nullptr) {
            memcpy(to, &data, sizeof(T));
        }
    }

    delta::Wrapper* wrapper_;
    uint32_t count_ = 0;
    uint32_t entry_count_;
    uint32_t reg_data_count_;
    bool owns_ = false;
    bool overflow_logged_ = false;
};

} // namespace kestro::cosim

#endif
