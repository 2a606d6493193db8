#ifndef KESTRO_COSIM_DELTA_H
#define KESTRO_COSIM_DELTA_H

#include <cstdint>
#include <memory>

#include "cosim/delta/Wrapper.h"

namespace kestro::cosim {

// The per-instruction update record that a co-simulator reads after each step: the committed
// PC and STATUS32, the instruction word and long immediate, a few conditions, and the
// micro-operations (memory accesses and register writes) of the instruction. Only the debug
// interpreter fills it, and only on a core of a co-simulation. The co-simulation interface
// empties it before each step.
class Delta {
public:
    // The record's values.
    enum Value : uint32_t {
        kValuePc = 0,
        kValueStatus32 = 1,
        kValueInstWord = 2,
        kValueLimm = 3,
        kValueCount = 4,
    };
    // The record's conditions, as bit numbers.
    enum Condition : uint32_t {
        kConditionPcAndStatus32Committed = 0,
        kConditionHasLimm = 1,
        kConditionIs16Bit = 2,
        kConditionIsLoopEnd = 3,
        kConditionIsVectorInst = 10,
    };

    // Over a wrapper made by delta::Wrapper::Create; the record owns it only after
    // TakeOwnership.
    explicit Delta(delta::Wrapper* wrapper);
    ~Delta();
    Delta(const Delta&) = delete;
    Delta& operator=(const Delta&) = delete;
    void TakeOwnership() { owned_ = true; }

    Delta& SetPc(uint32_t pc) { return SetValue(kValuePc, pc); }
    Delta& SetStatus32(uint32_t value) { return SetValue(kValueStatus32, value); }
    Delta& SetInstWord(uint32_t word) { return SetValue(kValueInstWord, word); }
    Delta& SetLimm(uint32_t limm) { return SetValue(kValueLimm, limm); }
    Delta& SetHasLimm(bool on) { return SetCondition(kConditionHasLimm, on); }
    Delta& SetIs16Bit(bool on) { return SetCondition(kConditionIs16Bit, on); }
    Delta& SetIsLoopEnd(bool on) { return SetCondition(kConditionIsLoopEnd, on); }
    Delta& SetIsVectorInst(bool on) { return SetCondition(kConditionIsVectorInst, on); }
    void CommitPcAndStatus32() { SetCondition(kConditionPcAndStatus32Committed, true); }
    bool IsPcAndStatus32Committed() const { return condition(kConditionPcAndStatus32Committed); }

    uint32_t value(Value v) const { return v < kValueCount ? values_[v] : 0; }
    bool condition(Condition c) const { return ((conditions_ >> c) & 1) != 0; }

    // Micro-operations. AddMicroOperation opens the next entry; its index is the new count.
    uint32_t AddMicroOperation();
    uint32_t micro_operation_count() const { return micro_operations_; }
    uint8_t* GetMemUopDataPtr(uint32_t entry, uint32_t bytes) {
        return wrapper_->GetMemUopDataPtr(entry, bytes);
    }
    uint8_t* GetRegUopDataPtr(uint32_t slot, uint32_t entry, uint32_t bytes) {
        return wrapper_->GetRegUopDataPtr(slot, entry, bytes);
    }
    // A micro-operation in an entry of its own, with `bytes` of data (at most
    // Wrapper::kMaxDataBytes are kept).
    void AddUop(const delta::MemUop& uop, const void* data, uint32_t bytes);
    void AddUop(const delta::RegUop& uop, const void* data, uint32_t bytes);
    // The instruction's own memory access, in entry 0.
    void AssignUopAtFront(const delta::MemUop& uop, const void* data, uint32_t bytes);
    // The two words of an exchange.
    void SetSwapTransactionData(uint32_t loaded, uint32_t stored) {
        swap_loaded_ = loaded;
        swap_stored_ = stored;
    }
    uint32_t swap_loaded() const { return swap_loaded_; }
    uint32_t swap_stored() const { return swap_stored_; }

    // Whether register write-backs are recorded; the co-simulator decides, on by default.
    bool IsWriteBackEnabled() const { return write_back_enabled_; }
    void SetWriteBackEnabled(bool on) { write_back_enabled_ = on; }

    // While an exception or interrupt prologue or epilogue is recorded, the commit leaves PC
    // and STATUS32 to it.
    void SetIsExceptionPrologue(bool on) { exception_prologue_ = on; }
    void SetIsExceptionEpilogue(bool on) { exception_epilogue_ = on; }
    void SetIsInterruptPrologue(bool on) { interrupt_prologue_ = on; }
    void ResetInterruptPrologue() { interrupt_prologue_ = false; }
    void SetIsInterruptEpilogue(bool on) { interrupt_epilogue_ = on; }
    bool IsExceptionOrInterruptPrologueEpilogueActive() const {
        return exception_prologue_ || exception_epilogue_ || interrupt_prologue_ || interrupt_epilogue_;
    }

    delta::Wrapper& wrapper() { return *wrapper_; }
    const delta::Wrapper& wrapper() const { return *wrapper_; }

    // Empties the record before a step; the write-back switch stays.
    void Clear();

private:
    Delta& SetValue(Value v, uint32_t value) {
        values_[v] = value;
        return *this;
    }
    Delta& SetCondition(Condition c, bool on) {
        conditions_ = on ? conditions_ | (1u << c) : conditions_ & ~(1u << c);
        return *this;
    }
    static void CopyData(uint8_t* to, const void* data, uint32_t bytes);

    delta::Wrapper* wrapper_;
    bool owned_ = false;
    uint32_t values_[kValueCount] = {};
    uint32_t conditions_ = 0;
    uint32_t micro_operations_ = 0;
    uint32_t swap_loaded_ = 0;
    uint32_t swap_stored_ = 0;
    bool write_back_enabled_ = true;
    bool exception_prologue_ = false;
    bool exception_epilogue_ = false;
    bool interrupt_prologue_ = false;
    bool interrupt_epilogue_ = false;
};

} // namespace kestro::cosim

#endif
