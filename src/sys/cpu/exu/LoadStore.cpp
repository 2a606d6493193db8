// Loads, stores, enter_s and leave_s of the interpreter engines.
#include "LoadStore.h"

#include "cosim/Delta.h"
#include "isa/trace/Tracer.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/trace/MemoryTrace.h"

namespace kestro::sys::cpu::exu {

namespace {

using isa::trace::MemoryTrace;
using isa::trace::Tracer;
using isa::zorn::Dcode;
using isa::zorn::OpCode;
using kestro::uarch::mem::kPropertyRead;
using kestro::uarch::mem::kPropertyWrite;
using Counter = pct::PerformanceCounters;

// Gives the log2 size that the timing calls take: 1, 2, 4 and 8 bytes become 0, 1, 2 and 3. Any
// other size also yields 0, so callers pass only those four.
constexpr uint8_t Log2Size(uint32_t bytes) {
    return bytes == 8 ? 3 : bytes == 4 ? 2 : bytes == 2 ? 1 : 0;
}

// The trace item of a load or store of `bytes`.
template <bool kStore> void RegisterAccessItem(Tracer* tracer, uint32_t bytes) {
    // The size comes from sizeof of the access type, so the default branch stands for 8 bytes.
    switch (bytes) {
    case 1:
        kStore ? tracer->TraceFormatStoreByte() : tracer->TraceFormatLoadByte();
        break;
    case 2:
        kStore ? tracer->TraceFormatStoreHalf() : tracer->TraceFormatLoadHalf();
        break;
    case 4:
        kStore ? tracer->TraceFormatStoreWord() : tracer->TraceFormatLoadWord();
        break;
    default:
        kStore ? tracer->TraceFormatStoreDoubleWord() : tracer->TraceFormatLoadDoubleWord();
        break;
    }
}

} // namespace

// The slow path, run on the memory instance that the proxy selects once the page-cache lookup has
// not served the access. It settles alignment first, then turns the run-time choices of alignment
// and cache mode into template arguments of the read or write handler. A false return means that
// the access did not complete.
template <InterpreterMode kMode>
template <bool kStore, InstOperationKind Op, typename T, typename V, MemoryInstanceKind K>
bool LoadStoreUnit<kMode>::Access(Memory<K>& memory, uint32_t address, V* value, bool uncached,
                                  bool check_ad) {
    // Halves must be even; words and double words need only word alignment.
    constexpr uint32_t kLowBits = AlignmentOf<T>();
    // The access's own size, which an extension MMU that accepts misaligned accesses is told.
    constexpr AlignmentKind kSize = sizeof(T) == 8 ? kAlignDoubleWord : AlignmentOf<T>();
    // The alignment value serves directly as a mask of low bits. A word at 0x1006 gives 0x1006 & 3
    // = 2 and is misaligned, while a half there gives 0x1006 & 1 = 0 and a double word at 0x1004
    // gives 0.
    const bool misaligned = (address & kLowBits) != 0;
    if (misaligned) {
        // Program accesses honour STATUS32 AD and its override; enter_s and leave_s do not.
        const bool raised = check_ad ? memory.template IsAddressMisalignedExceptionRaised<Op, kSize>(address)
                                     : memory.RaiseMisalignedException(kSize, address, memory.state()->pc);
        // When nothing was raised, the misaligned access is permitted and carries on below through
        // the handlers instantiated with false.
        if (raised) {
            return false;
        }
    }
    // The cache mode is a template parameter of the handler classes, so the lambda is a template
    // too and the run-time flag picks one of its two instances at the end.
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

// The common entry for program accesses and for the frame transfers of enter_s and leave_s. An
// aligned address is first tried against the page cache. A miss, or a misaligned address, goes
// through the memory proxy to the overload above. On false, the exception has already been entered
// or forwarded if enter_faults_ is set; otherwise that is left to the caller.
template <InterpreterMode kMode>
template <bool kStore, InstOperationKind Op, typename T, typename V>
bool LoadStoreUnit<kMode>::Access(uint32_t address, V* value, bool uncached, bool check_ad) {
    // A host-memory hit is the same on both memory instances (its cache mode only matters to a
    // cache-model page), so only what leaves the hit path needs the selected instance.
    if ((address & AlignmentOf<T>()) == 0) {
        // Both hit handlers are instantiated for aligned addresses, which is why the alignment
        // test has to come before them.
        bool hit = false;
        if constexpr (kStore) {
            hit = impl::W<kMemoryWithoutCacheModel, Op, kCacheModeNormal, T>::template WriteHit<true>(
                page_cache_, state_, high_word_first_, address, *value);
        } else {
            hit = impl::R<kMemoryWithoutCacheModel, Op, kCacheModeNormal, T, V>::template ReadHit<true>(
                page_cache_, state_, high_word_first_, address, value);
        }
        // A hit returns before the proxy is looked up and leaves left_hit_path_ as it was.
        if (hit) {
            return true;
        }
    }
    // Set before the outcome is known, so an access that faults counts as having left the hit path
    // as well. Nothing in these functions resets the flag.
    left_hit_path_ = true;
    MemoryProxy* proxy = core_->memory_proxy();
    if (proxy == nullptr) {
        // RaiseNoMemory enters the exception itself, so this returns at once instead of reaching
        // the fault handling below, which would enter it a second time.
        return RaiseNoMemory(address);
    }
    const bool done = proxy->Dispatch(
        [&](auto& memory) { return Access<kStore, Op, T, V>(memory, address, value, uncached, check_ad); });
    if (!done && enter_faults_) {
        core_->EnterOrForwardAccessException();
    }
    return done;
}

// prefetch: timed like a read, then the data cache loads the line; a failure is dropped, so
// that the hint never faults.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::PrefetchHelper(uint32_t address) {
    // The 2 is the log2 of a word's four bytes. The transaction is recorded before the prefetch is
    // tried, so a prefetch that fails is timed as well.
    if (timing_) {
        core_->RecordMemoryTransaction(address, kPropertyRead, 2, false, false);
    }
    MemoryProxy* proxy = core_->memory_proxy();
    // A missing proxy counts as a failure, and the short-circuit keeps Dispatch from being called
    // on a null pointer. Both cases end in clearing the exception state.
    if (proxy == nullptr ||
        proxy->Dispatch([&](auto& memory) { return memory.Prefetch(address); }) == kMemoryAccessFailed) {
        core_->exception().Clear();
    }
}

// Raises a data bus error for a core without a memory proxy. It fills in the faulting address and
// the return address before entering the exception, and it returns false so that Access can pass
// the result straight on.
template <InterpreterMode kMode> bool LoadStoreUnit<kMode>::RaiseNoMemory(uint32_t address) {
    core_->exception()
        .Vector(exc::ExceptionVectorEnum::MemoryError)
        ->Cause(exc::ExceptionCauseEnum::BusErrorFromDataMemory)
        ->Param(exc::ExceptionParamEnum::Zero);
    core_->exception().efa = address;
    core_->exception().eret = state_.pc;
    // With enter_faults_ off the exception is only filled in, and whoever made the access must act
    // on it.
    if (enter_faults_) {
        core_->EnterException();
    }
    return false;
}

// T is the type in memory and U the type of the result; a signed T with an unsigned U is how the
// sign-extending loads are expressed. Timing and counters are updated before the access, so a load
// that faults is timed and counted too. On false the caller must not use the result.
template <InterpreterMode kMode>
template <typename T, typename U>
bool LoadStoreUnit<kMode>::LoadHelper(uint32_t address, U* result, bool uncached) {
    if (timing_) {
        // Loads narrower than a word are timed as words.
        core_->RecordMemoryTransaction(address, kPropertyRead, sizeof(T) == 8 ? 3 : 2, false, uncached);
    }
    Count(Counter::kMemoryRead);
    if (uncached) {
        Count(Counter::kCacheBypassMemory);
    }
    const bool done = Access<false, kInstOperation, T, U>(address, result, uncached, true);
    if constexpr (kMode == kDebugInterpreterMode) {
        if (Tracing()) {
            // The loaded bits of the access, before extension.
            using Raw = std::make_unsigned_t<T>;
            // The cast drops the extension: a result of 0xFFFFFF80 from an int8_t load is traced
            // as 0x80. A failed load is traced with zero data, because its result may not have
            // been written.
            TraceAccess<false, T>(address, done ? static_cast<uint64_t>(static_cast<Raw>(*result)) : 0, done);
        }
        if (done) {
            // Unlike the trace, the co-simulation record takes the whole extended result: the size
            // is that of the memory access, but sizeof(U) bytes of data are copied.
            RecordAccess(cosim::delta::kUopLoad, sizeof(T), address, result, sizeof(U));
        }
    }
    return done;
}

// The counterpart of LoadHelper, with timing and counting before the access in the same way.
// Narrow stores are timed with their own size, so a byte passes 0 and a half 1, where loads of
// those sizes pass 2.
template <InterpreterMode kMode>
template <typename T>
bool LoadStoreUnit<kMode>::StoreHelper(uint32_t address, T value, bool uncached) {
    // The value is widened to 64 bits for the trace. An unsigned T fills the upper bits with
    // zeros, where a signed byte 0x80 would show up as 0xFFFFFFFFFFFFFF80.
    static_assert(std::is_unsigned_v<T>, "stores take the value's bits");
    if (timing_) {
        core_->RecordMemoryTransaction(address, kPropertyWrite, Log2Size(sizeof(T)), false, uncached);
    }
    Count(Counter::kMemoryWrite);
    if (uncached) {
        Count(Counter::kCacheBypassMemory);
    }
    // Access takes a non-const pointer to the value, so the trace and the co-simulation record use
    // a copy made beforehand.
    const T shown = value;
    const bool done = Access<true, kInstOperation, T, T>(address, &value, uncached, true);
    if constexpr (kMode == kDebugInterpreterMode) {
        if (Tracing()) {
            TraceAccess<true, T>(address, shown, done);
        }
        if (done) {
            RecordAccess(cosim::delta::kUopStore, sizeof(T), address, &shown, sizeof(T));
        }
    }
    return done;
}

// Hands a completed access to the co-simulator and does nothing in the fast engine. The argument
// size is the width in memory, while bytes is the width of the data behind the pointer; the two
// differ for a byte load, which has size 1 and a 4-byte result.
template <InterpreterMode kMode>
void LoadStoreUnit<kMode>::RecordAccess(uint32_t kind, uint32_t size, uint32_t address, const void* data,
                                        uint32_t bytes) {
    if constexpr (kMode == kDebugInterpreterMode) {
        if (core_->sim_options().cosim && core_->delta() != nullptr) {
            // The host is little-endian: the low bytes of the value are its first bytes.
            uint64_t value = 0;
            // The value starts at zero and at most 8 bytes are copied, so shorter data is
            // zero-extended: one byte 0xAB gives 0xAB. The length must not exceed the object
            // behind the pointer.
            memcpy(&value, data, bytes < sizeof(value) ? bytes : sizeof(value));
            // The record's type follows the data width and not the access size, so byte and half
            // accesses use the 32-bit form.
            if (bytes > 4) {
                core_->delta()->AssignUopAtFront(cosim::MemUop<uint64_t>{kind, size, address, value});
            } else {
                core_->delta()->AssignUopAtFront(
                    cosim::MemUop<uint32_t>{kind, size, address, static_cast<uint32_t>(value)});
            }
        }
    }
}

// This must hold before TraceAccess or TraceTransfer is called, as both use the tracer without a
// null check.
template <InterpreterMode kMode> bool LoadStoreUnit<kMode>::Tracing() const {
    return core_->trace_flag() && core_->tracer() != nullptr;
}

// Both trace flags have to be set; the comparison with the full mask rejects a setting that has
// just one of them.
template <InterpreterMode kMode> bool LoadStoreUnit<kMode>::TracingMemory() const {
    constexpr uint8_t kBoth =
        arch::conf::SimOptions::kTraceInstructions | arch::conf::SimOptions::kTraceMemory;
    return (core_->sim_options().trace_flags & kBoth) == kBoth && core_->memory_trace() != nullptr;
}

// Fills the tracer's memory fields and then registers the item for the access size. The value is
// split by significance: 0x1122334455667788 puts 0x55667788 in data[0] and 0x11223344 in data[1].
template <InterpreterMode kMode>
template <bool kStore, typename T>
void LoadStoreUnit<kMode>::TraceAccess(uint32_t address, uint64_t value, bool done) {
    Tracer* tracer = core_->tracer();
    tracer->memory.exception = done ? 0 : 1;
    tracer->memory.addr = address;
    tracer->memory.data[0] = static_cast<uint32_t>(value);
    tracer->memory.data[1] = static_cast<uint32_t>(value >> 32);
    RegisterAccessItem<kStore>(tracer, sizeof(T));
    // A faulting access still gets its trace item, marked as an exception, but no entry in the
    // memory trace.
    if (done && TracingMemory()) {
        core_->memory_trace()->AddTransaction(kStore ? MemoryTrace::kWrite : MemoryTrace::kRead, sizeof(T),
                                              address, static_cast<uint32_t>(value),
                                              static_cast<uint32_t>(value >> 32));
    }
}

// Adds one side effect for each register or pair that enter_s or leave_s moves. The instruction's
// own item is formatted once, at the end of EnterHelper or LeaveHelper. It is called just for
// completed transfers, so there is no exception mark here.
template <InterpreterMode kMode>
template <bool kStore, typename T>
void LoadStoreUnit<kMode>::TraceTransfer(uint32_t address, uint32_t reg, uint64_t value) {
    Tracer* tracer = core_->tracer();
    tracer->custom.addr = address;
    tracer->custom.value[0] = static_cast<uint32_t>(value);
    tracer->custom.value[1] = static_cast<uint32_t>(value >> 32);
    tracer->custom.reg = reg;
    if constexpr (sizeof(T) == 8) {
        kStore ? tracer->AddCustomStoreDoubleWordSideEffect() : tracer->AddCustomLoadDoubleWordSideEffect();
    } else {
        kStore ? tracer->AddCustomStoreWordSideEffect() : tracer->AddCustomLoadWordSideEffect();
    }
    if (TracingMemory()) {
        core_->memory_trace()->AddTransaction(kStore ? MemoryTrace::kWrite : MemoryTrace::kRead, sizeof(T),
                                              address, static_cast<uint32_t>(value),
                                              static_cast<uint32_t>(value >> 32));
    }
}

// Reports a change of sp or fp made by enter_s or leave_s. It reads the value from the register
// file, so it has to be called after the register has been written.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::TraceRegisterMove(uint32_t reg) {
    if constexpr (kMode == kDebugInterpreterMode) {
        if (Tracing()) {
            Tracer* tracer = core_->tracer();
            tracer->custom.reg = reg;
            tracer->custom.value[0] = state_.R[reg];
            tracer->AddCustomWriteBackSideEffect();
        }
        // Co-simulation does not depend on tracing, so the register write is reported even when no
        // trace is being made.
        if (cosim::Delta* delta = CosimDelta()) {
            delta->AddUop(cosim::RegUop<uint32_t>{reg, state_.R[reg], 0, 1});
        }
    }
}

// Null in the fast engine and with co-simulation off. The delta itself can be null too, so callers
// test the result in any case.
template <InterpreterMode kMode> cosim::Delta* LoadStoreUnit<kMode>::CosimDelta() const {
    return kMode == kDebugInterpreterMode && core_->sim_options().cosim ? core_->delta() : nullptr;
}

// Gives the delta the pc, instruction word and STATUS32 of the enter_s or leave_s. It runs before
// the first transfer, so these values describe the state before the instruction changes anything.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::RecordFrameStart(const Dcode& d) {
    if (cosim::Delta* delta = CosimDelta()) {
        delta->SetPc(state_.pc).SetInstWord(d.inst).SetStatus32(core_->status32().GetValue());
    }
}

// Adds one micro-operation for a completed transfer. The data is read back from the register file,
// so for a load this must run after the registers have been written. If the delta accepts no
// further micro-operation, the transfer goes unrecorded.
template <InterpreterMode kMode>
template <bool kStore, typename T>
void LoadStoreUnit<kMode>::RecordTransfer(uint32_t address, uint32_t reg) {
    cosim::Delta* delta = CosimDelta();
    if (delta == nullptr || !delta->AddMicroOperation()) {
        return;
    }
    // Read after the micro-operation has been added; the new count serves as the entry number for
    // the calls below.
    const uint32_t entry = delta->micro_operation_count();
    constexpr uint32_t kWords = sizeof(T) / 4;
    // The value as the register file holds it: a pair's two words in register order.
    const uint32_t data[2] = {state_.R[reg & 63], kWords == 2 ? state_.R[(reg + 1) & 63] : 0};
    delta->wrapper().SetMemUop(entry, {kStore ? cosim::delta::kUopStore : cosim::delta::kUopLoad,
                                       static_cast<uint32_t>(sizeof(T)), address});
    if (uint8_t* out = delta->GetMemUopDataPtr(entry, sizeof(T))) {
        memcpy(out, data, sizeof(T));
    }
    // A load also changes registers, so it gets a register record with the same data: one word for
    // a single register, two for a pair.
    if (!kStore) {
        delta->wrapper().SetRegUop(entry, {reg, 1, kWords});
        if (uint8_t* out = delta->GetRegUopDataPtr(1, entry, sizeof(T))) {
            memcpy(out, data, sizeof(T));
        }
    }
}

// Carries out one decoded instruction. Word, half and byte accesses are handled through
// ForPlainAccess, the rest in the switch. Cases that break reach the address write-back at the
// end, while cases that return skip it. The write-back needs done, so a faulting access leaves the
// base register unchanged.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::Execute(const Dcode& d) {
    const bool uncached = (d.flags & Dcode::kFlagDirectAccess) != 0;
    const auto [address, effective, value] = OperandsOf(d);

    // The destination is written only after the load has succeeded, so a fault keeps its old
    // value.
    auto load = [&]<typename T>() {
        uint32_t result = 0;
        if (!LoadHelper<T, uint32_t>(address, &result, uncached)) {
            return false;
        }
        *d.dst2 = result;
        return true;
    };
    bool done = false;
    // The result tells whether the opcode was a plain access, and done tells whether that access
    // succeeded. A faulting plain load therefore gives plain true and done false.
    const bool plain = ForPlainAccess(d.opcode, [&]<typename T, bool kStore>() {
        if constexpr (kStore) {
            // The cast keeps the low bits of the source: a byte store of 0x12345678 writes 0x78.
            done = StoreHelper<T>(address, static_cast<T>(value), uncached);
        } else {
            done = load.template operator()<T>();
        }
    });
    // A plain access is mapped to the empty nop case so that it is not executed twice and still
    // reaches the address write-back.
    switch (plain ? uint8_t{OpCode::nop} : d.opcode) {
    case OpCode::nop:
        // A word, half or byte access, done above.
        break;
    case OpCode::ld_dword: {
        uint64_t result = 0;
        done = LoadHelper<uint64_t, uint64_t>(address, &result, uncached);
        // With kRegLimm as destination the loaded value is discarded, but the access has been made
        // and can still fault.
        if (done && d.dst2_reg != Dcode::kRegLimm) {
            WritePair(d.dst2_reg, result);
        }
        break;
    }
    // An immediate is sign-extended to 64 bits, so 0xFFFFFFFF is stored as 0xFFFFFFFFFFFFFFFF. A
    // register source is read as a pair instead.
    case OpCode::st_dword: {
        // An immediate source is one signed value, not a pair.
        const uint64_t pair = IsImmediateSource(d)
                                  ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)))
                                  : ReadPair(d.src2_reg);
        done = StoreHelper<uint64_t>(address, pair, uncached);
        break;
    }
    case OpCode::ldi:
    case OpCode::ldi_s: {
        uint32_t result = 0;
        done = LoadHelper<uint32_t, uint32_t>(address, &result, uncached);
        if (done && (d.dst_flags & Dcode::kDst2) != 0 && d.dst2 != nullptr) {
            *d.dst2 = result;
        }
        // The short form ends here and writes no address back, unlike ldi, which goes on to the
        // common end.
        if (d.opcode == OpCode::ldi_s) {
            return;
        }
        break;
    }
    case OpCode::prefetch: {
        PrefetchHelper(address);
        // The co-simulator sees the prefetch as a word read without data.
        const uint32_t nothing = 0;
        RecordAccess(cosim::delta::kUopLoad, 4, address, &nothing, 4);
        done = true;
        break;
    }
    case OpCode::prealloc:
        // A hint: it never faults, and the address is written back.
        core_->Prealloc(address);
        done = true;
        break;
    // The exclusive accesses write their own destinations and return, so they never reach the
    // address write-back.
    case OpCode::ex:
    case OpCode::llock:
    case OpCode::scond:
    case OpCode::llockd:
    case OpCode::scondd:
        ExclusiveHelper(d);
        return;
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

// Moves one register, or a pair when T is 8 bytes, between the register file and the frame at sp +
// offset_. It then advances offset_ by the size moved, so consecutive calls fill or read
// consecutive words. It leaves sp alone unless sp is the register being loaded, so the caller sets
// offset_ first and adjusts sp once at the end.
template <InterpreterMode kMode>
template <bool kStore, typename T>
bool LoadStoreUnit<kMode>::Transfer(uint32_t reg) {
    // A negative offset works through unsigned wrap-around: sp 0x1000 with offset -16 gives 0x1000
    // + 0xFFFFFFF0 = 0xFF0.
    const uint32_t address = state_.R[kRegSp] + static_cast<uint32_t>(offset_);
    Count(kStore ? Counter::kMemoryWrite : Counter::kMemoryRead);
    if (timing_) {
        core_->RecordMemoryTransaction(address, kStore ? kPropertyWrite : kPropertyRead, Log2Size(sizeof(T)),
                                       true, false);
    }
    bool done = false;
    uint64_t moved = 0;
    if constexpr (sizeof(T) == 8) {
        uint64_t value = kStore ? ReadPair(reg) : 0;
        moved = value;
        // The last argument is false, so a misaligned sp is not excused by the STATUS32 AD
        // setting.
        done = Access<kStore, kInternalOperation, uint64_t, uint64_t>(address, &value, false, false);
        if (done && !kStore) {
            WritePair(reg, value);
            moved = value;
        }
    } else {
        uint32_t value = kStore ? state_.R[reg] : 0;
        moved = value;
        done = Access<kStore, kInternalOperation, uint32_t, uint32_t>(address, &value, false, false);
        if (done && !kStore) {
            state_.R[reg] = value;
            moved = value;
        }
    }
    // A failed transfer leaves offset_ and the registers untouched and is neither recorded nor
    // traced here.
    if (done) {
        offset_ += static_cast<int32_t>(sizeof(T));
        if constexpr (kMode == kDebugInterpreterMode) {
            RecordTransfer<kStore, T>(address, reg);
            if (Tracing()) {
                // Pairs are traced low word first, whichever register holds it.
                const uint64_t shown = sizeof(T) == 8 && high_word_first_ ? moved >> 32 | moved << 32 : moved;
                TraceTransfer<kStore, T>(address, reg, sizeof(T) == 8 ? shown : moved);
            }
        }
    }
    return done;
}

// Moves n registers starting at r13 in ascending order and stops at the first fault. Without the
// ll64 option each takes its own word access. With it, n = 4 moves r13, the pair r14/r15 and then
// r16, while n = 5 moves r13, r14/r15 and r16/r17.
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
    // The guard is needed for n = 0, where n - 1 would wrap and the loop would run for 0x7FFFFFFF
    // pairs.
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

// Stores blink, the registers from r13 and fp, in that order, below the current sp, and moves sp
// down only when all stores have succeeded. With n = 3, blink and fp, total is 5: blink goes to sp
// - 20, r13 to sp - 16, r14 and r15 to sp - 12 and sp - 8, fp to sp - 4, and sp ends 20 lower.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::EnterHelper(const Dcode& d) {
    const uint32_t n = d.imm2;
    const bool blink = (d.flags & Dcode::kFlagLink) != 0;
    const bool fp = (d.inst & kEnterLeaveFpBit) != 0;
    const uint32_t total = n + blink + fp;
    if (total == 0) {
        return;
    }
    RecordFrameStart(d);
    // The frame lies below the old sp, so the offset starts at minus the frame size and reaches 0
    // after the last store.
    offset_ = -4 * static_cast<int32_t>(total);
    bool ok = !blink || Transfer<true, uint32_t>(kRegBlink);
    ok = ok && TransferGroup<true>(n);
    if (fp && ok) {
        ok = Transfer<true, uint32_t>(kRegFp);
    }
    // A fault part-way keeps the words already stored; sp and fp stay as they were.
    if (ok) {
        // The mask leaves frame sizes up to 124 bytes, that is 31 words, unchanged.
        state_.R[kRegSp] -= (4 * total) & 0x7F;
        TraceRegisterMove(kRegSp);
        // fp changes only after its old value has been stored and sp has moved, so it then points
        // at the lowest word of the new frame.
        if (fp) {
            state_.R[kRegFp] = state_.R[kRegSp];
            TraceRegisterMove(kRegFp);
        }
    }
    // The trace item is completed after a fault as well, so the transfers made before it still
    // appear.
    if constexpr (kMode == kDebugInterpreterMode) {
        if (Tracing()) {
            core_->tracer()->TraceFormatCustomSideEffect();
        }
    }
}

// Undoes enter_s: it reloads blink, the registers from r13 and fp from sp upwards in the order in
// which EnterHelper stored them, then releases the frame and optionally jumps through blink. With
// nothing to reload it can still make the jump.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::LeaveHelper(const Dcode& d) {
    const uint32_t n = d.imm2;
    const bool blink = (d.flags & Dcode::kFlagLink) != 0;
    const bool fp = (d.inst & kEnterLeaveFpBit) != 0;
    const bool jump = (d.flags & Dcode::kFlagJumpThroughBlink) != 0;
    const uint32_t total = n + blink + fp;
    RecordFrameStart(d);
    // The frame starts at sp itself here, as sp is raised only after the last load.
    offset_ = 0;
    bool ok = true;
    if (total != 0) {
        // The frame is found through fp; a fault below keeps sp = fp.
        if (fp) {
            state_.R[kRegSp] = state_.R[kRegFp];
            TraceRegisterMove(kRegSp);
        }
        ok = !blink || Transfer<false, uint32_t>(kRegBlink);
        ok = ok && TransferGroup<false>(n);
        if (fp && ok) {
            // fp is reloaded last. The addresses come from sp, so overwriting fp no longer affects
            // where the frame is read.
            ok = Transfer<false, uint32_t>(kRegFp);
        }
        if (ok) {
            state_.R[kRegSp] += (4 * total) & 0x7F;
            TraceRegisterMove(kRegSp);
        }
        if constexpr (kMode == kDebugInterpreterMode) {
            if (Tracing()) {
                core_->tracer()->TraceFormatCustomSideEffect();
            }
        }
        // After a fault the jump is not taken, and next_pc and BTA keep their values.
        if (!ok) {
            return;
        }
    }
    if (ok && jump) {
        // Read after the reload above, so a leave_s that restores blink jumps to the restored
        // value; otherwise the current blink is the target.
        const uint32_t target = state_.R[kRegBlink];
        state_.next_pc = target;
        state_.auxs[kAuxBta] = target;
        context_.flags |= kInstTaken;
        context_.block_end |= 0x1;
    }
}

// Runs the locked, conditional and exchange operations directly on the core instead of through
// Access, and therefore marks the hit path as left for each of them. A null source operand reads
// as 0. Destinations are written only when the core call has not failed.
template <InterpreterMode kMode> void LoadStoreUnit<kMode>::ExclusiveHelper(const Dcode& d) {
    left_hit_path_ = true;
    const CacheMode mode = (d.flags & Dcode::kFlagDirectAccess) != 0 ? kCacheModeUncached : kCacheModeNormal;
    const uint32_t base = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t second = d.src2 != nullptr ? *d.src2 : 0;
    [[maybe_unused]] const bool tracing = kMode == kDebugInterpreterMode && Tracing();
    switch (d.opcode) {
    case OpCode::llock: {
        uint32_t value = 0;
        const bool done = core_->LoadLocked<uint32_t>(base, &value, mode) != kMemoryAccessFailed;
        // A failed llock writes no register and leaves neither a trace item nor a co-simulation
        // record.
        if (done && d.dst2 != nullptr) {
            *d.dst2 = value;
        }
        if (tracing && done) {
            TraceAccess<false, uint32_t>(base, value, true);
        }
        if (done) {
            RecordAccess(cosim::delta::kUopLoad, 4, base, &value, 4);
        }
        return;
    }
    case OpCode::llockd: {
        uint64_t value = 0;
        const bool done = core_->LoadLocked<uint64_t>(base, &value, mode) != kMemoryAccessFailed;
        if (done && d.dst2_reg != Dcode::kRegLimm) {
            WritePair(d.dst2_reg, value);
        }
        if (tracing && done) {
            TraceAccess<false, uint64_t>(base, value, true);
        }
        if (done) {
            RecordAccess(cosim::delta::kUopLoad, 8, base, &value, 8);
        }
        return;
    }
    case OpCode::scond: {
        // Two results matter here: done says that the memory operation did not fail, and Z, tested
        // after the call, says whether the store took place. A conditional store that was refused
        // can have done true with Z zero.
        const bool done = core_->StoreConditional<uint32_t>(base, second, mode) != kMemoryAccessFailed;
        // Only a store that took place is recorded.
        if (tracing && done && state_.Z != 0) {
            TraceAccess<true, uint32_t>(base, second, true);
        }
        if (done && state_.Z != 0) {
            RecordAccess(cosim::delta::kUopStore, 4, base, &second, 4);
        }
        return;
    }
    case OpCode::scondd: {
        // The doubleword source is a register pair, joined according to high_word_first_, so the
        // single word in second is not used.
        const uint64_t pair = d.GetPair(state_.R, high_word_first_);
        const bool done = core_->StoreConditional<uint64_t>(base, pair, mode) != kMemoryAccessFailed;
        if (tracing && done && state_.Z != 0) {
            TraceAccess<true, uint64_t>(base, pair, true);
        }
        if (done && state_.Z != 0) {
            RecordAccess(cosim::delta::kUopStore, 8, base, &pair, 8);
        }
        return;
    }
    // The operand roles differ from the other cases: src1 holds the value to store and src2 the
    // address.
    case OpCode::ex: {
        // The register's value goes to memory, the word there comes back into the register.
        const uint32_t stored = base;
        uint32_t reg = stored;
        // The exchange works in place on reg, which goes in with the new value and comes back with
        // the old word. That is why stored keeps a separate copy for the records.
        const bool done = core_->AtomicExchange(second, &reg, mode) != kMemoryAccessFailed;
        if (done && d.dst2 != nullptr) {
            *d.dst2 = reg;
        }
        if constexpr (kMode == kDebugInterpreterMode) {
            if (tracing) {
                Tracer* tracer = core_->tracer();
                // Unlike the other exclusive operations, a failed exchange is traced too, marked
                // as an exception and with zero as the loaded word.
                tracer->memory.exception = done ? 0 : 1;
                tracer->memory.addr = second;
                tracer->memory.data[0] = stored;
                tracer->memory.data[1] = done ? reg : 0;
                tracer->TraceFormatExchangeWord();
                if (done && TracingMemory()) {
                    // One exchange appears in the memory trace as a read of the old word followed
                    // by a write of the new one.
                    core_->memory_trace()->AddTransaction(MemoryTrace::kRead, 4, second, reg, 0);
                    core_->memory_trace()->AddTransaction(MemoryTrace::kWrite, 4, second, stored, 0);
                }
            }
            if (done) {
                // The record itself carries the word that was read; the swap data then adds the
                // stored word next to it.
                RecordAccess(cosim::delta::kUopExchange, 4, second, &reg, 4);
                if (core_->sim_options().cosim && core_->delta() != nullptr) {
                    core_->delta()->SetSwapTransactionData(reg, stored);
                }
            }
        }
        return;
    }
    default:
        return;
    }
}

// The member definitions are in a source file, so both engines have to be instantiated here for
// other translation units to link against them.
template class LoadStoreUnit<kDebugInterpreterMode>;
template class LoadStoreUnit<kFastInterpreterMode>;

// The accesses that plug-ins and the XY memory units make as the core's loads and stores
// (ProgramAccess.cpp), and those of generated code's slow paths (TranslationRuntimeApi.cpp).
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<uint8_t, uint32_t>(uint32_t, uint32_t*, bool);
// Instantiating the class does not instantiate its member templates, so each combination called
// from elsewhere is listed by itself. A new access type used outside needs its own line.
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<int8_t, uint32_t>(uint32_t, uint32_t*, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<uint16_t, uint32_t>(uint32_t, uint32_t*, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<int16_t, uint32_t>(uint32_t, uint32_t*, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<uint32_t, uint32_t>(uint32_t, uint32_t*, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::LoadHelper<uint64_t, uint64_t>(uint32_t, uint64_t*, bool);
// Stores are listed for unsigned types alone, as StoreHelper rejects signed ones at compile time.
template bool LoadStoreUnit<kFastInterpreterMode>::StoreHelper<uint8_t>(uint32_t, uint8_t, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::StoreHelper<uint16_t>(uint32_t, uint16_t, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::StoreHelper<uint32_t>(uint32_t, uint32_t, bool);
template bool LoadStoreUnit<kFastInterpreterMode>::StoreHelper<uint64_t>(uint32_t, uint64_t, bool);

} // namespace kestro::sys::cpu::exu
