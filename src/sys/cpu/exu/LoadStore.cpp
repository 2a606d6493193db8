// Loads, stores, enter_s and leave_s of the interpreter engines.
#include "LoadStore.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::zorn::Dcode;
using isa::zorn::OpCode;
using Counter = pct::PerformanceCounters;

// The immediate of a record stands in for a register when the source points into the record.
bool IsImmediateSource(const Dcode& d) {
    return d.src2 == &d.imm1 || d.src2 == &d.imm2;
}

} // namespace

template <InterpreterMode kMode>
template <bool kStore, InstOperationKind Op, typename T, typename V, MemoryInstanceKind K>
bool LoadStoreUnit<kMode>::Access(Memory<K>& memory, uint32_t address, V* value, bool uncached,
                                  bool check_ad) {
    // Halves must be even; words and double words need only word alignment.
    constexpr uint32_t kLowBits = AlignmentOf<T>();
    const bool misaligned = (address & kLowBits) != 0;
    if (misaligned) {
        // Program accesses honour STATUS32 AD and its override; enter_s and leave_s do not.
        const bool raised = check_ad
                                ? memory.template IsAddressMisalignedExceptionRaised<Op, kAlignWord>(address)
                                : memory.RaiseMisalignedException(kAlignWord, address, memory.state()->pc);
        if (raised) {
            return false;
        }
    }
    auto run = [&]<CacheMode M>() {
        if constexpr (kStore) {
            using Path = impl::W<K, Op, M, T>;
            return misaligned ? Path::template HandleWrite<false>(memory, address, *value)
                              : Path::template HandleWrite<true>(memory, address, *value);
        } else {
            using Path = impl::R<K, Op, M, T, V>;
            return misaligned ? Path::template HandleRead<false>(memory, address, value)
                              : Path::template HandleRead<true>(memory, address, value);
        }
    };
    return uncached ? run.template operator()<kCacheModeUncached>()
                    : run.template operator()<kCacheModeNormal>();
}

template <InterpreterMode kMode>
template <bool kStore, InstOperationKind Op, typename T, typename V>
bool LoadStoreUnit<kMode>::Access(uint32_t address, V* value, bool uncached, bool check_ad) {
    MemoryProxy* proxy = core_->memory_proxy();
    if (proxy == nullptr) {
        return RaiseNoMemory(address);
    }
    const bool done = proxy->Dispatch(
        [&](auto& memory) { return Access<kStore, Op, T, V>(memory, address, value, uncached, check_ad); });
    if (!done) {
        // Co-simulation would take imprecise bus errors over here; this build has none.
        core_->EnterException();
    }
    return done;
}

template <InterpreterMode kMode> bool LoadStoreUnit<kMode>::RaiseNoMemory(uint32_t address) {
    core_->exception()
        .Vector(exc::ExceptionVectorEnum::MemoryError)
        ->Cause(exc::ExceptionCauseEnum::BusErrorFromDataMemory)
        ->Param(exc::ExceptionParamEnum::Zero);
    core_->exception().efa = address;
    core_->exception().eret = state_.pc;
    core_->EnterException();
    return false;
}

template <InterpreterMode kMode>
template <typename T, typename U>
bool LoadStoreUnit<kMode>::LoadHelper(uint32_t address, U* result, bool uncached) {
    Count(Counter::kMemoryRead);
    if (uncached) {
        Count(Counter::kCacheBypassMemory);
    }
    return Access<false, kInstOperation, T, U>(address, result, uncached, true);
}

template <InterpreterMode kMode>
template <typename T>
bool LoadStoreUnit<kMode>::StoreHelper(uint32_t address, T value, bool uncached) {
    static_assert(std::is_unsigned_v<T>, "stores take the value's bits");
    Count(Counter::kMemoryWrite);
    if (uncached) {
        Count(Counter::kCacheBypassMemory);
    }
    return Access<true, kInstOperation, T, T>(address, &value, uncached, true);
}

template <InterpreterMode kMode> uint64_t LoadStoreUnit<kMode>::ReadPair(uint32_t even) const {
    const uint64_t first = state_.R[even & 63];
    const uint64_t second = state_.R[(even + 1) & 63];
    return high_word_first_ ? first << 32 | second : second << 32 | first;
}

template <InterpreterMode kMode> void LoadStoreUnit<kMode>::WritePair(uint32_t even, uint64_t value) {
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    state_.R[even & 63] = high_word_first_ ? high : low;
    state_.R[(even + 1) & 63] = high_word_first_ ? low : high;
}

template <InterpreterMode kMode> void LoadStoreUnit<kMode>::Execute(const Dcode& d) {
    const bool uncached = (d.flags & Dcode::kFlagDirectAccess) != 0;
    const bool post_update = (d.flags & Dcode::kFlagPostUpdate) != 0;
    const uint32_t base = d.src1 != nullptr ? *d.src1 : 0;
    const bool store = d.opcode >= OpCode::st_dword && d.opcode <= OpCode::st_byte;
    // Loads take their offset from the second source, stores from the record's offset word.
    const uint32_t offset = store ? d.target : (d.src2 != nullptr ? *d.src2 : 0);
    const uint32_t effective = base + (offset << d.addr_shift);
    const uint32_t address = post_update ? base : effective;
    const uint32_t value = d.src2 != nullptr ? *d.src2 : 0;

    auto load = [&]<typename T>() {
        uint32_t result = 0;
        if (!LoadHelper<T, uint32_t>(address, &result, uncached)) {
            return false;
        }
        *d.dst2 = result;
        return true;
    };
    bool done = false;
    switch (d.opcode) {
    case OpCode::ld_dword: {
        uint64_t result = 0;
        done = LoadHelper<uint64_t, uint64_t>(address, &result, uncached);
        if (done && d.dst2_reg != Dcode::kRegLimm) {
            WritePair(d.dst2_reg, result);
        }
        break;
    }
    case OpCode::ld_word:
        done = load.template operator()<uint32_t>();
        break;
    case OpCode::ld_half_s:
        done = load.template operator()<int16_t>();
        break;
    case OpCode::ld_half_u:
        done = load.template operator()<uint16_t>();
        break;
    case OpCode::ld_byte_s:
        done = load.template operator()<int8_t>();
        break;
    case OpCode::ld_byte_u:
        done = load.template operator()<uint8_t>();
        break;
    case OpCode::st_dword: {
        // An immediate source is one signed value, not a pair.
        const uint64_t pair = IsImmediateSource(d)
                                  ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)))
                                  : ReadPair(d.src2_reg);
        done = StoreHelper<uint64_t>(address, pair, uncached);
        break;
    }
    case OpCode::st_word:
        done = StoreHelper<uint32_t>(address, value, uncached);
        break;
    case OpCode::st_half:
        done = StoreHelper<uint16_t>(address, static_cast<uint16_t>(value), uncached);
        break;
    case OpCode::st_byte:
        done = StoreHelper<uint8_t>(address, static_cast<uint8_t>(value), uncached);
        break;
    case OpCode::enter:
        EnterHelper(d);
        return;
    case OpCode::leave:
        LeaveHelper(d);
        return;
    default:
        return;
    }
    // The address is written back last: with the base as load destination too, the address
    // wins.
    if (done && d.dst1 != nullptr) {
        *d.dst1 = effective;
    }
}

template <InterpreterMode kMode>
template <bool kStore, typename T>
bool LoadStoreUnit<kMode>::Transfer(uint32_t reg) {
    const uint32_t address = state_.R[kRegSp] + static_cast<uint32_t>(offset_);
    Count(kStore ? Counter::kMemoryWrite : Counter::kMemoryRead);
    bool done = false;
    if constexpr (sizeof(T) == 8) {
        uint64_t value = kStore ? ReadPair(reg) : 0;
        done = Access<kStore, kInternalOperation, uint64_t, uint64_t>(address, &value, false, false);
        if (done && !kStore) {
            WritePair(reg, value);
        }
    } else {
        uint32_t value = kStore ? state_.R[reg] : 0;
        done = Access<kStore, kInternalOperation, uint32_t, uint32_t>(address, &value, false, false);
        if (done && !kStore) {
            state_.R[reg] = value;
        }
    }
    if (done) {
        offset_ += static_cast<int32_t>(sizeof(T));
    }
    return done;
}

template <InterpreterMode kMode> template <bool kStore> bool LoadStoreUnit<kMode>::TransferGroup(uint32_t n) {
    if (!core_->isa_options().ll64_option) {
        for (uint32_t i = 13; i <= 12 + n; ++i) {
            if (!Transfer<kStore, uint32_t>(i)) {
                return false;
            }
        }
        return true;
    }
    // r13 alone, then even/odd pairs from r14, then the last register alone when n is even.
    if (n > 0 && !Transfer<kStore, uint32_t>(13)) {
        return false;
    }
    if (n >= 3) {
        for (uint32_t k = 0; k < ((n - 1) >> 1); ++k) {
            if (!Transfer<kStore, uint64_t>(14 + 2 * k)) {
                return false;
            }
        }
    }
    if (n >= 2 && (n & 1) == 0 && !Transfer<kStore, uint32_t>(12 + n)) {
        return false;
    }
    return true;
}

template <InterpreterMode kMode> void LoadStoreUnit<kMode>::EnterHelper(const Dcode& d) {
    const uint32_t n = d.imm2;
    const bool blink = (d.flags & Dcode::kFlagLink) != 0;
    const bool fp = (d.inst & kEnterLeaveFpBit) != 0;
    const uint32_t total = n + blink + fp;
    if (total == 0) {
        return;
    }
    offset_ = -4 * static_cast<int32_t>(total);
    bool ok = !blink || Transfer<true, uint32_t>(kRegBlink);
    ok = ok && TransferGroup<true>(n);
    if (fp) {
        if (!ok) {
            return;
        }
        ok = Transfer<true, uint32_t>(kRegFp);
    }
    // A fault part-way keeps the words already stored; sp and fp stay as they were.
    if (ok) {
        state_.R[kRegSp] -= (4 * total) & 0x7F;
        if (fp) {
            state_.R[kRegFp] = state_.R[kRegSp];
        }
    }
}

template <InterpreterMode kMode> void LoadStoreUnit<kMode>::LeaveHelper(const Dcode& d) {
    const uint32_t n = d.imm2;
    const bool blink = (d.flags & Dcode::kFlagLink) != 0;
    const bool fp = (d.inst & kEnterLeaveFpBit) != 0;
    const bool jump = (d.flags & Dcode::kFlagJumpThroughBlink) != 0;
    const uint32_t total = n + blink + fp;
    offset_ = 0;
    bool ok = true;
    if (total != 0) {
        // The frame is found through fp; a fault below keeps sp = fp.
        if (fp) {
            state_.R[kRegSp] = state_.R[kRegFp];
        }
        ok = !blink || Transfer<false, uint32_t>(kRegBlink);
        ok = ok && TransferGroup<false>(n);
        if (fp) {
            if (!ok) {
                return;
            }
            ok = Transfer<false, uint32_t>(kRegFp);
        }
        if (ok) {
            state_.R[kRegSp] += (4 * total) & 0x7F;
        }
    }
    if (ok && jump) {
        const uint32_t target = state_.R[kRegBlink];
        state_.next_pc = target;
        state_.auxs[kAuxBta] = target;
        context_.flags |= kInstTaken;
        context_.block_end |= 0x1;
    }
}

template class LoadStoreUnit<kDebugInterpreterMode>;
template class LoadStoreUnit<kFastInterpreterMode>;

} // namespace kestro::sys::cpu::exu
