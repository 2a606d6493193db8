#ifndef KESTRO_SRC_SYS_CPU_EXU_LOADSTORE_H
#define KESTRO_SRC_SYS_CPU_EXU_LOADSTORE_H

// The interpreter's loads, stores, enter_s and leave_s. Every access goes through the inline
// page-translation-cache probes of the memory instance the core selected (impl::R / impl::W),
// which fall back to the instance's miss paths; this unit adds the address arithmetic, the
// misaligned-access rule, the register transfers and the write-back.

#include <cstdint>
#include <type_traits>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/OpCode.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/exu/InterpreterEngine.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::exu {

// The opcodes this unit executes: loads and stores, the table loads, prefetch and prealloc,
// the exclusive accesses and the exchange, enter_s and leave_s.
constexpr bool IsLoadStoreOpcode(uint8_t opcode) {
    return isa::zorn::OpCode::kLoadStore[opcode];
}

// Built on the stack for one instruction: it only caches pointers of the core.
template <InterpreterMode kMode> class LoadStoreUnit {
public:
    // `counters` are the core's counters, or null while no counter of an access is enabled.
    LoadStoreUnit(Processor* core, InstructionContext* context, pct::PerformanceCounters* counters)
        : core_(core), state_(core->state()), context_(*context), page_cache_(core->page_cache()),
          counters_(counters), high_word_first_(core->sim_options().big_endian),
          timing_(core->sim_options().memory_model) {}

    // One load, store, enter_s or leave_s. A failed access has entered its exception and
    // written nothing back.
    void Execute(const isa::zorn::Dcode& d);

    // The address, the base write-back and the stored value of a load or store.
    struct Operands {
        uint32_t address;
        uint32_t effective;
        uint32_t value;
    };
    [[gnu::always_inline]] static Operands OperandsOf(const isa::zorn::Dcode& d) {
        using isa::zorn::Dcode;
        using isa::zorn::OpCode;
        const uint32_t base = d.src1 != nullptr ? *d.src1 : 0;
        const bool store = d.opcode >= OpCode::st_dword && d.opcode <= OpCode::st_byte;
        const uint32_t value = d.src2 != nullptr ? *d.src2 : 0;
        // Loads take their offset from the second source, stores from the record's offset word.
        const uint32_t offset = store ? d.target : value;
        const uint32_t effective = base + (offset << d.addr_shift);
        return {(d.flags & Dcode::kFlagPostUpdate) != 0 ? base : effective, effective, value};
    }

    // Runs access.template operator()<T, kStore>() for a word, half or byte load or store, T its
    // memory type (unsigned for stores); false for any other opcode.
    template <typename F> [[gnu::always_inline]] static bool ForPlainAccess(uint8_t opcode, F&& access) {
        using isa::zorn::OpCode;
        switch (opcode) {
        case OpCode::ld_word:
            access.template operator()<uint32_t, false>();
            return true;
        case OpCode::ld_half_s:
            access.template operator()<int16_t, false>();
            return true;
        case OpCode::ld_half_u:
            access.template operator()<uint16_t, false>();
            return true;
        case OpCode::ld_byte_s:
            access.template operator()<int8_t, false>();
            return true;
        case OpCode::ld_byte_u:
            access.template operator()<uint8_t, false>();
            return true;
        case OpCode::st_word:
            access.template operator()<uint32_t, true>();
            return true;
        case OpCode::st_half:
            access.template operator()<uint16_t, true>();
            return true;
        case OpCode::st_byte:
            access.template operator()<uint8_t, true>();
            return true;
        default:
            return false;
        }
    }

    // The whole of a double-word, word, half or byte load or store that is aligned and hits host
    // memory, for an engine that neither counts, times nor traces accesses: the probe, the copy
    // and the register writes, with no unit built. False, with nothing done, for anything else,
    // which then goes through Execute.
    [[gnu::always_inline]] static bool ExecuteHit(const isa::zorn::Dcode& d, const PageCache& ptc,
                                                  State& state, bool big_endian) {
        using isa::zorn::OpCode;
        const Operands op = OperandsOf(d);
        if (d.opcode == OpCode::ld_dword || d.opcode == OpCode::st_dword) [[unlikely]] {
            return ExecutePairHit(d, op, ptc, state, big_endian);
        }
        auto load = [&]<typename T>() {
            uint32_t result = 0;
            if ((op.address & AlignmentOf<T>()) != 0 ||
                !impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T,
                         uint32_t>::template ReadHit<true>(ptc, state, big_endian, op.address, &result)) {
                return false;
            }
            *d.dst2 = result;
            return true;
        };
        auto store = [&]<typename T>() {
            return (op.address & AlignmentOf<T>()) == 0 &&
                   impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                           T>::template WriteHit<true>(ptc, state, big_endian, op.address,
                                                       static_cast<T>(op.value));
        };
        bool done = false;
        const bool plain = ForPlainAccess(d.opcode, [&]<typename T, bool kStore>() {
            done = kStore ? store.template operator()<T>() : load.template operator()<T>();
        });
        if (!plain) {
            return false;
        }
        // The address is written back last, as Execute does.
        if (done && d.dst1 != nullptr) {
            *d.dst1 = op.effective;
        }
        return done;
    }

    // ExecuteHit for a word, half or byte access of memory type T (unsigned for stores) whose
    // record has its base, its offset or stored value and, for a load, its destination: the
    // shape the lean cycle picks these forms for, which then test no operand. `kOffset`: the
    // record also has an unscaled offset, no post-update and no address write-back, so that the
    // address is the base plus the offset (the caller has made sure of that). The caller has also
    // made sure that the stack check is off.
    template <typename T, bool kStore, bool kOffset = false>
    [[gnu::always_inline]] static bool ExecutePlainHit(const isa::zorn::Dcode& d, const PageCache& ptc,
                                                       const State& state, bool big_endian) {
        using isa::zorn::Dcode;
        const uint32_t base = *d.src1;
        const uint32_t value = *d.src2;
        const uint32_t offset = kStore ? d.target : value;
        const uint32_t effective = base + (kOffset ? offset : offset << d.addr_shift);
        const uint32_t address = !kOffset && (d.flags & Dcode::kFlagPostUpdate) != 0 ? base : effective;
        if ((address & AlignmentOf<T>()) != 0) {
            return false;
        }
        if constexpr (kStore) {
            if (!impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                         T>::template WriteHit<true, false>(ptc, state, big_endian, address,
                                                            static_cast<T>(value))) {
                return false;
            }
        } else {
            uint32_t result = 0;
            if (!impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T,
                         uint32_t>::template ReadHit<true, false>(ptc, state, big_endian, address, &result)) {
                return false;
            }
            *d.dst2 = result;
        }
        if (!kOffset && d.dst1 != nullptr) {
            *d.dst1 = effective;
        }
        return true;
    }

    // The page of the last plain load of a lean run: its base (1, which no page has, before the
    // first), the mask of a page's base, and the host address of its bytes less the base. Only the
    // owning core refills or purges its read table, and only the full cycle's miss paths and
    // purges do, after which the lean run starts again with a new memo.
    struct LoadMemo {
        uint32_t base;
        uint32_t base_mask;
        uintptr_t host;
    };

    // ExecutePlainHit for a load, which first tries the page of the last load.
    template <typename T, bool kOffset = false>
    [[gnu::always_inline]] static bool ExecutePlainLoad(const isa::zorn::Dcode& d, const PageCache& ptc,
                                                        LoadMemo& memo, bool big_endian) {
        using isa::zorn::Dcode;
        const uint32_t base = *d.src1;
        const uint32_t offset = *d.src2;
        const uint32_t effective = base + (kOffset ? offset : offset << d.addr_shift);
        const uint32_t address = !kOffset && (d.flags & Dcode::kFlagPostUpdate) != 0 ? base : effective;
        if ((address & AlignmentOf<T>()) != 0) {
            return false;
        }
        using Read = impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T, uint32_t>;
        const uint8_t* host;
        if ((address & memo.base_mask) == memo.base) {
            host = reinterpret_cast<const uint8_t*>(memo.host + address);
        } else {
            uint8_t* hit = nullptr;
            if (!ptc.HitAligned<kPageCacheRead, T>(address, &hit)) {
                return false;
            }
            memo.base = address & memo.base_mask;
            memo.host = reinterpret_cast<uintptr_t>(hit) - address;
            host = hit;
        }
        uint32_t result = 0;
        Read::CopyFrom(host, big_endian, &result);
        *d.dst2 = result;
        if (!kOffset && d.dst1 != nullptr) {
            *d.dst1 = effective;
        }
        return true;
    }

    // ExecuteHit's double word: the 8 bytes within one page, the register pair in the register
    // file's pair order, an immediate stored as one signed value.
    [[gnu::noinline]] static bool ExecutePairHit(const isa::zorn::Dcode& d, const Operands& op,
                                                 const PageCache& ptc, State& state, bool big_endian) {
        using isa::zorn::Dcode;
        using isa::zorn::OpCode;
        if ((op.address & AlignmentOf<uint64_t>()) != 0) {
            return false;
        }
        if (d.opcode == OpCode::ld_dword) {
            uint64_t result = 0;
            if (!impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, uint64_t,
                         uint64_t>::template ReadHit<true>(ptc, state, big_endian, op.address, &result)) {
                return false;
            }
            if (d.dst2_reg != Dcode::kRegLimm) {
                WritePair(state.R, d.dst2_reg, result, big_endian);
            }
        } else {
            const uint64_t pair = IsImmediateSource(d)
                                      ? static_cast<uint64_t>(int64_t{static_cast<int32_t>(op.value)})
                                      : ReadPair(state.R, d.src2_reg, big_endian);
            if (!impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                         uint64_t>::template WriteHit<true>(ptc, state, big_endian, op.address, pair)) {
                return false;
            }
        }
        if (d.dst1 != nullptr) {
            *d.dst1 = op.effective;
        }
        return true;
    }
    // The immediate of a record stands in for a register when the source points into the record.
    static bool IsImmediateSource(const isa::zorn::Dcode& d) {
        return d.src2 == &d.imm1 || d.src2 == &d.imm2;
    }
    // A register pair from `even` on, the high word first on a big-endian core.
    static uint64_t ReadPair(const uint32_t* registers, uint32_t even, bool high_word_first) {
        const uint64_t first = registers[even & 63];
        const uint64_t second = registers[(even + 1) & 63];
        return high_word_first ? first << 32 | second : second << 32 | first;
    }
    static void WritePair(uint32_t* registers, uint32_t even, uint64_t value, bool high_word_first) {
        const auto low = static_cast<uint32_t>(value);
        const auto high = static_cast<uint32_t>(value >> 32);
        registers[even & 63] = high_word_first ? high : low;
        registers[(even + 1) & 63] = high_word_first ? low : high;
    }

    // T is the memory type, U the result type (32-bit for every narrower load). False after
    // the exception was entered; `*result` is then undefined.
    template <typename T, typename U> bool LoadHelper(uint32_t address, U* result, bool uncached);
    // T unsigned, the value in the core's byte order. False after the exception was entered.
    template <typename T> bool StoreHelper(uint32_t address, T value, bool uncached);

    void EnterHelper(const isa::zorn::Dcode& d);
    void LeaveHelper(const isa::zorn::Dcode& d);
    // llock, scond, their pair forms and ex, through the core's exclusive and atomic paths.
    void ExclusiveHelper(const isa::zorn::Dcode& d);

    // Some access of the instruction went past the host-memory hit path (a miss, a device or
    // cache-model page, a fault, the stack check or an exclusive access).
    bool LeftHitPath() const { return left_hit_path_; }
    // From now on a failed access leaves its exception recorded for the caller to enter.
    void LeaveFaultsRecorded() { enter_faults_ = false; }

    // enter_s/leave_s record their fp bit only in the instruction word (bit 8 of the 16-bit
    // instruction, which sits in bits 31..16).
    static constexpr uint32_t kEnterLeaveFpBit = 1u << 24;

private:
    static constexpr uint32_t kRegFp = 27;
    static constexpr uint32_t kRegSp = 28;
    static constexpr uint32_t kRegBlink = 31;
    static constexpr uint32_t kAuxBta = aux::BTA;

    // The one body of every load and store: the alignment rule, then the probe and miss path
    // of the requested cache mode on the selected instance. V is U for loads, T for stores.
    template <bool kStore, InstOperationKind Op, typename T, typename V, MemoryInstanceKind K>
    static bool Access(Memory<K>& memory, uint32_t address, V* value, bool uncached, bool check_ad);
    template <bool kStore, InstOperationKind Op, typename T, typename V>
    bool Access(uint32_t address, V* value, bool uncached, bool check_ad);

    // enter_s/leave_s: one register (T 32-bit) or register pair (T 64-bit) at sp + offset_.
    template <bool kStore, typename T> bool Transfer(uint32_t reg);
    // The enter/leave group r13 .. r12 + n, paired where the 64-bit option allows.
    template <bool kStore> bool TransferGroup(uint32_t n);

    // Debug engine while tracing: the access joins the trace line (with its failed mark) and,
    // with the memory-transaction trace on, the memory trace.
    template <bool kStore, typename T> void TraceAccess(uint32_t address, uint64_t value, bool done);
    // Debug engine while tracing: an enter_s/leave_s transfer, and a register it moved.
    template <bool kStore, typename T> void TraceTransfer(uint32_t address, uint32_t reg, uint64_t value);
    void TraceRegisterMove(uint32_t reg);
    // The co-simulation record of enter and leave: the instruction up front, each transfer and
    // each moved stack or frame pointer appended.
    cosim::Delta* CosimDelta() const;
    void RecordFrameStart(const isa::zorn::Dcode& d);
    template <bool kStore, typename T> void RecordTransfer(uint32_t address, uint32_t reg);
    // Debug engine in a co-simulation: the instruction's own access, in entry 0 of the update
    // record, with `bytes` of data.
    void RecordAccess(uint32_t kind, uint32_t size, uint32_t address, const void* data, uint32_t bytes);
    bool Tracing() const;
    bool TracingMemory() const;

    uint64_t ReadPair(uint32_t even) const { return ReadPair(state_.R, even, high_word_first_); }
    void WritePair(uint32_t even, uint64_t value) { WritePair(state_.R, even, value, high_word_first_); }
    void Count(uint32_t id) {
        if (counters_ != nullptr) {
            counters_->IncIfEnabled(id);
        }
    }
    // A core without memory paths reads and writes nothing: a data bus error.
    bool RaiseNoMemory(uint32_t address);
    void PrefetchHelper(uint32_t address);

    Processor* core_;
    State& state_;
    InstructionContext& context_;
    const PageCache& page_cache_;
    pct::PerformanceCounters* counters_;
    bool high_word_first_;
    // Memory-model timing: every access is queued for the end of the instruction.
    bool timing_;
    int32_t offset_ = 0;
    bool left_hit_path_ = false;
    bool enter_faults_ = true;
};

} // namespace kestro::sys::cpu::exu

#endif
