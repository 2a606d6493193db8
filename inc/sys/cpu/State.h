#ifndef KESTRO_SYS_CPU_STATE_H
#define KESTRO_SYS_CPU_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::sys::cpu {

class Processor;

// The C names of the record's field types. Generated C declares the same names in its prelude
// (GetStateDeclarationText), so a field row of StateFields.inc reads the same on both sides.
using sint8 = int8_t;
using uint8 = uint8_t;
using sint16 = int16_t;
using uint16 = uint16_t;
using sint32 = int32_t;
using uint32 = uint32_t;
using sint64 = int64_t;
using uint64 = uint64_t;
using paddr_t = uint64;
using vaddr_t = uint32;
// Generated C sees only an opaque handle that it passes back to the runtime API.
using cpuContext = Processor*;

// An int-sized enumeration, as the C declaration gives it.
enum OperandDescription : int {
    kOperandDescription_NONE,
    kOperandDescription_CORE_REG,
    kOperandDescription_IMM,
};

// One entry of a page-translation-cache table.
struct PTCEntry {
    uint32 tag_;
    paddr_t frame_;
    uint8* blk_;
};

using LatencyCacheTag = uint32[4096];
using LatencyCacheVal = uint16;

// The operands of the extension instruction being executed.
struct EiaOperand_ {
    uint64 operand;
    OperandDescription description;
};

struct EiaOperands_ {
    EiaOperand_ dests[2];
    EiaOperand_ sources[3];
    uint32 num_dests;
    uint32 num_sources;
    uint32 set_flags;
    uint32 instruction_word;
};

namespace detail {
// A row's extent 0 declares a scalar, any other extent an array.
template <typename T, size_t N> struct StateFieldType { using type = T[N]; };
template <typename T> struct StateFieldType<T, 0> { using type = T; };
} // namespace detail

// What Init reads from the owning core.
struct StateBinding {
    Processor* processor = nullptr;
    // The core's array of 64-bit performance counters.
    uint64* performance_counters = nullptr;
    // The core's entry (its core number) in the system's table of LLOCK reservations.
    paddr_t* reservation = nullptr;
    // The optional last number of the core's CORE statement; 0 when absent.
    uint64 pipeline_parameter = 0;
};

// The architectural state of one core, shared byte for byte with generated code. It stays a
// trivial, standard-layout record (no initialisers, no virtuals) so that zero-filling and
// offsetof are well defined and the layout is exactly the C declaration's.
//
// `pending_actions` is written by other threads and devices without a lock; it is a plain word
// because the layout is a contract, and host code touches it only through the helpers below.
struct State {
#define KESTRO_STATE_FIELD(c_type, name, extent) detail::StateFieldType<c_type, extent>::type name;
#include "sys/cpu/StateFields.inc"
#undef KESTRO_STATE_FIELD

    // Binds a zero-filled record to its core. Run once per record at construction.
    void Init(const StateBinding& binding);
    // Sets the address masks and the reset values of the flags from the core's options. Leaves
    // `pc`, `R`, `auxs`, `iterations` and `pending_actions` to the core's reset sequence.
    void Reset(const arch::conf::IsaOptions& options);
};

// Bits of the pending-action word.
enum PendingAction : uint32_t {
    kPendingInterrupt = 0x01,
    kPendingStop = 0x02,
    kPendingPurgeListedTranslations = 0x04,
    kPendingPurgeAll = 0x08,
    kPendingDelayedWatchpoint = 0x10,
    kPendingIptStop = 0x20,
    kPendingMmuReturn = 0x40,
    kPendingDebugReturn = 0x80,
    // A timer thread found an expiry whose register effects the core takes itself.
    kPendingTimerExpiry = 0x100,
    // A translation worker replaced a module's code: the jump cache may hold the old entry.
    kPendingNativeEntriesReplaced = 0x200,
};

// Atomic access to the pending-action word. A poster's earlier writes are visible to the core
// once it sees the bit.
inline void PostPendingAction(State* state, uint32_t bits) {
    std::atomic_ref<uint32_t>(state->pending_actions).fetch_or(bits, std::memory_order_acq_rel);
}
inline void ClearPendingAction(State* state, uint32_t bits) {
    std::atomic_ref<uint32_t>(state->pending_actions).fetch_and(~bits, std::memory_order_acq_rel);
}
inline uint32_t LoadPendingActions(const State* state) {
    // atomic_ref needs a non-const referent; the load does not write.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(state->pending_actions))
        .load(std::memory_order_acquire);
}
inline void StorePendingActions(State* state, uint32_t value) {
    std::atomic_ref<uint32_t>(state->pending_actions).store(value, std::memory_order_release);
}

// One row of the field table as the host compiled it.
struct StateFieldInfo {
    const char* c_type;
    const char* name;
    const char* extent; // the extent as written in the C declaration; "0" for a scalar
    size_t offset;
    size_t size;
};

inline constexpr StateFieldInfo kStateFields[] = {
#define KESTRO_STATE_FIELD(c_type, name, extent)                                                             \
    {#c_type, #name, #extent, offsetof(State, name), sizeof(State::name)},
#include "sys/cpu/StateFields.inc"
#undef KESTRO_STATE_FIELD
};
inline constexpr size_t kStateFieldCount = sizeof(kStateFields) / sizeof(kStateFields[0]);

// The C prelude that generated code places at the head of every compilation unit: nine
// declarations, one per line, the last declaring State on one line from the field table.
const char* GetStateDeclarationText();

} // namespace kestro::sys::cpu

#endif
