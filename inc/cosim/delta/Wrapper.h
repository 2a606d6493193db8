#ifndef KESTRO_COSIM_DELTA_WRAPPER_H
#define KESTRO_COSIM_DELTA_WRAPPER_H

#include <cstdint>

#include "cosim/delta/RawMemoryBuffer.h"
#include "util/Factory.h"

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::cosim {

// What cpuFetchDecode found when it translated a fetch address.
enum class FetchExceptionKind : uint32_t {
    kNone = 0,
    kMemoryError = 1,
    kMachineCheckCacheOrFetch = 2,
    kMachineCheckTlb = 3,
    kInstructionTlbMiss = 4,
    kPrivilegeViolationMmu = 5,
    kPrivilegeViolationOther = 6,
    kOther = 7,
};

enum class BranchOutcome : uint32_t { kNotTaken = 0, kTaken = 1 };

// The branch predictor's BranchKind of its hit entry, bits 2..0; 0 when nothing was predicted.
using PredictionKind = uint32_t;

// A vector or predicate register operand; only the vector-DSP record has room for them. A
// predicate operand always goes into operand slot 0.
struct VecRegUop {
    uint32_t reg;
    uint32_t slot;
    uint32_t words;
};
struct PredRegUop {
    uint32_t reg;
    uint32_t words;
};

namespace delta {

enum class WrapperKind : uint32_t { kZv2 = 0, kVdsp = 1 };

// The scalar words of the record; where each lies is the layout's business.
enum class Value : uint32_t {
    kPc = 0,
    kStatus32 = 1,
    kInstWord = 2,
    kLimm = 3,
    kPrediction = 4,
    kPredType = 5,
    kPredBta = 6,
    kFetchException = 7,
    kWatchpointPrimaryHits = 8,
    kWatchpointMatches = 9,
    kWatchpointPc = 10,
    kWatchpointAction = 11,
    kExceptionPhase = 12,
    kExceptionCause = 13,
    kExceptionReturnBta = 14,
    kExceptionFaultAddr = 15,
    kExceptionReturnAddr = 16,
    kExceptionReturnStatus = 17,
    kExceptionSp = 18,
    kExceptionUserSp = 19,
    kInterruptPhase = 20,
    kInterruptCause = 21,
    kInterruptLink = 22,
    kInterruptStatus = 23,
    kInterruptSp = 24,
    kInterruptUserSp = 25,
};
inline constexpr uint32_t kValueCount = 26;

// Boolean facts of the step, kept as a set in the wrapper; some are mirrored into flag words.
enum class Condition : uint32_t {
    kPcAndStatus32Committed = 0,
    kHasLimm = 1,
    kIs16Bit = 2,
    kIsLoopEnd = 3,
    kWriteBackEnabled = 4,
    kPredIsStale = 5,
    kPredHasDelaySlot = 6,
    kDelayedWatchpoint = 7,
    kExceptionStateCommitted = 8,
    kInterruptStateCommitted = 9,
    kIsVectorInst = 10,
};

// The watchpoint information block: action, primary hits, matches, PC and the match values.
enum class Structure : uint32_t { kWatchpointInfo = 0 };
inline constexpr uint32_t kWatchpointInfoWords = 12;

// The 32-byte block of auxiliary-register values that actionpoints matched.
enum class RawMemory : uint32_t { kMatchValues = 0 };
inline constexpr uint32_t kMatchValueBytes = 32;

enum UopKind : uint32_t {
    kUopLoad = 1,
    kUopStore = 2,
    kUopExchange = 3,
    kUopAuxWrite = 4,
    kUopAuxRead = 5,
    kUopAuxExchange = 6,
};

enum ExceptionPhase : uint32_t {
    kPhaseNone = 0,
    kPhasePrologue = 1,
    kPhaseEpilogue = 2,
    kPhaseImprecise = 4
};
enum WatchpointAction : uint32_t { kWatchpointHalt = 0, kWatchpointException = 1, kWatchpointNone = 2 };

// The memory part of an entry; for the auxiliary-register kinds the address is the register's
// number.
struct MemUop {
    uint32_t kind; // UopKind
    uint32_t size; // bytes: 1, 2, 4 or 8
    uint32_t address;
};

// A core register written through operand slot 0 or 1, with one data word or two for a pair.
struct RegUop {
    uint32_t reg;
    uint32_t slot;
    uint32_t words;
};

// An accessor of one record layout. Entry 0 is the front (the instruction's own effect); the
// record has GetUopEntryCount() entries in all. Setters of an entry beyond the record, and the
// data pointers of one, do nothing and answer null.
class Wrapper {
public:
    using Creator = Wrapper* (*)(void* buffer);
    using Factory = util::ParametricFactory<Wrapper, WrapperKind, void, Creator>;

    // The process-wide factory; each layout registers itself during static initialisation.
    static Factory* GetFactory();
    // A wrapper over a fresh record of the core's layout, not owning it yet.
    static Wrapper* Create(const arch::conf::IsaOptions& isa);
    // The same over `buffer`, which it zeroes and never frees.
    static Wrapper* Create(const arch::conf::IsaOptions& isa, void* buffer);

    virtual ~Wrapper() = default;
    virtual void Clone(void* dst) const = 0;
    virtual void Clear() = 0;
    virtual bool IsKind(WrapperKind kind) const = 0;
    virtual WrapperKind GetKind() const = 0;
    virtual void Set(Value id, uint32_t value) = 0;
    virtual uint32_t Get(Value id) const = 0;
    virtual void Set(Structure id, const void* block) = 0;
    virtual const void* Get(Structure id) const = 0;
    virtual void Set(RawMemory id, const RawMemoryBuffer* buffer) = 0;
    // A new buffer with a copy of the block, which the caller frees (data, then the buffer).
    virtual RawMemoryBuffer* Get(RawMemory id) const = 0;
    virtual void Set(Condition id, bool on) = 0;
    virtual bool Is(Condition id) const = 0;
    virtual uint32_t GetUopEntryCount() const = 0;
    virtual uint32_t GetUopEntrySize() const = 0;
    virtual uint32_t GetRegDataCount() const = 0;
    virtual uint32_t GetMemDataCount() const = 0;
    virtual uint32_t GetRegDataSize() const = 0;
    virtual uint32_t GetMemDataSize() const = 0;
    virtual void IncUopCount() = 0;
    virtual void SetMemUop(uint32_t entry, const MemUop& uop) = 0;
    virtual void SetRegUop(uint32_t entry, const RegUop& uop) = 0;
    virtual void SetVecRegUop(uint32_t entry, const VecRegUop& uop) = 0;
    virtual void SetPredRegUop(uint32_t entry, const PredRegUop& uop) = 0;
    virtual uint8_t* GetRawMemDataPtr(uint32_t entry, uint32_t size) = 0;
    virtual uint8_t* GetRawRegDataPtr(uint32_t slot, uint32_t entry, uint32_t size) = 0;
    // Whether the wrapper frees its record when destroyed.
    virtual void TakeOwnership() = 0;
    virtual void DropOwnership() = 0;
};

// Frees a buffer returned by Wrapper::Get(RawMemory).
void FreeRawMemoryBuffer(RawMemoryBuffer* buffer);

} // namespace delta
} // namespace kestro::cosim

#endif
