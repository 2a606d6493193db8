// The interpreter engines: one body instantiated as the debug and the fast engine.
#include "sys/cpu/exu/InterpreterEngine.h"

#include <array>
#include <atomic>
#include <bit>
#include <iterator>
#include <type_traits>

#include "../BuiltinUnits.h"
#include "../SteppedBlock.h"
#include "DataProcessing.h"
#include "DspOperands.h"
#include "LoadStore.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "ioc/Histogram.h"
#include "ipt/IPTManager.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/FetchUnit.h"
#include "sys/cpu/InstructionHistoryInterface.h"
#include "sys/cpu/LoopRegistryInterface.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/Jotter.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/hostlink/HostlinkInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/cpu/regs/Status32.h"
#include "sys/cpu/xy/XyMemoryInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::exu {

namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using isa::zorn::Dcode;
using isa::zorn::OpCode;
using Counter = pct::PerformanceCounters;
using ExtDspOp = isa::zorn::OpCode::ExtDspOp;

enum : uint32_t {
    kRegLpCount = 60,
    kRegPcl = 63,
    kFeatureJotter = 0x02,
    kFeatureXy = 0x10,
    kFeatureWatchBlockedPeek = 0x20,
    kFeatureActionpoints = 0x40,
    // Some extension owns core registers: their values move to and from it around every
    // instruction that names them.
    kFeatureExtCoreRegs = 0x200,
};

// The extension-register bits of a decoded record: sources b and c and the second halves of
// their pairs, destinations a and a2 and theirs.
enum : uint16_t {
    kExtRegSources = 0x33,
    kExtRegDestinations = 0x3300,
};

enum : uint8_t {
    kBlockEndControlTransfer = 0x1,
    kBlockEndLoop = 0x2,
};

// For a block's run: the largest offset into the page at `base` at which an instruction stays on
// the page whatever its size and reach (bytes both). A PC further in, or without a page (an odd
// base), takes the full tests.
constexpr uint32_t InnerSpan(uint32_t base, uint32_t page_mask) {
    const uint32_t last = ~page_mask;
    return (base & 1) != 0 || last < 0xFF ? 0 : last - 0xFF;
}

// Conditions of brcc, by the record's condition code.
enum : uint8_t {
    kBrccEq = 1,
    kBrccNe = 2,
    kBrccLo = 5,
    kBrccHs = 6,
    kBrccGe = 10,
    kBrccLt = 11,
};

// Whether brcc's condition `cc` holds for `a` and `b`, in `*taken`; false for a code brcc has not.
bool BrccHolds(uint8_t cc, uint32_t a, uint32_t b, bool* taken) {
    switch (cc) {
    case kBrccEq:
        *taken = a == b;
        return true;
    case kBrccNe:
        *taken = a != b;
        return true;
    case kBrccLo:
        *taken = a < b;
        return true;
    case kBrccHs:
        *taken = a >= b;
        return true;
    case kBrccGe:
        *taken = dp::Signed(a) >= dp::Signed(b);
        return true;
    case kBrccLt:
        *taken = dp::Signed(a) < dp::Signed(b);
        return true;
    default:
        return false;
    }
}

// How the dispatch treats each opcode: the dispatch column of the opcode table.
using OpClass = OpCode::Class;
constexpr const auto& kOpClasses = OpCode::kClasses;

// How the lean run's short path executes a record (Dcode::lean_form), so that one jump reaches
// the code of its shape. Each form names what it has made sure of once: its operands are there,
// and a form of its own for a condition or operation tests neither again.
enum LeanForm : uint8_t {
    kLeanUnclassified, // not looked at since the decode
    kLeanFull,         // the full cycle's
    kLeanData,         // data processing under a condition on the flags
    kLeanDataAlways,
    kLeanAdd, // an add or mov of present operands that does not write LP_COUNT
    kLeanMov,
    kLeanSub, // the same for these, unconditional and without flags
    kLeanAnd,
    kLeanOr,
    kLeanXor,
    kLeanAsl, // the one-bit shifts
    kLeanAsr,
    kLeanLsr,
    kLeanTst, // tst and cmp without a condition, on present operands
    kLeanCmp,
    kLeanXbfu, // the same for these, without flags and writing no LP_COUNT
    kLeanExtb,
    kLeanExtw,
    kLeanSexb,
    kLeanSexw,
    kLeanMpy, // a direct multiply or divide, unconditional and without flags
    kLeanMpyu,
    kLeanMpyw,
    kLeanMpyuw,
    kLeanDivu,
    kLeanRemu,
    kLeanDsp, // the rest of the DSP group: a direct operation, else the full cycle's
    kLeanNop,
    kLeanAccess, // a load or store that may hit host memory
    // A word, half or byte load or store with all its operands, writing no LP_COUNT.
    kLeanLoadWord,
    kLeanLoadHalfS,
    kLeanLoadHalfU,
    kLeanLoadByteS,
    kLeanLoadByteU,
    kLeanStoreWord,
    kLeanStoreHalf,
    kLeanStoreByte,
    // The same with an unscaled offset and neither post-update nor address write-back.
    kLeanLoadWordOffset,
    kLeanLoadHalfSOffset,
    kLeanLoadHalfUOffset,
    kLeanLoadByteSOffset,
    kLeanLoadByteUOffset,
    kLeanStoreWordOffset,
    kLeanStoreHalfOffset,
    kLeanStoreByteOffset,
    kLeanLoop,     // lp, whose loop the short path goes on with
    kLeanGoto,     // b without a slot or link: always to the record's target
    kLeanBranch,   // bcc and br: to the record's target
    kLeanBranchEq, // the same on Z set or clear
    kLeanBranchNe,
    kLeanJumpSrc1,
    kLeanJumpSrc2,
    // brcc and bbit without a slot; with one, the forms after them in the same order.
    kLeanBrccEq,
    kLeanBrccNe,
    kLeanBrccLo,
    kLeanBrccHs,
    kLeanBrccGe,
    kLeanBrccLt,
    kLeanBbit0,
    kLeanBbit1,
    kLeanBrccEqDelayed,
    kLeanBrccNeDelayed,
    kLeanBrccLoDelayed,
    kLeanBrccHsDelayed,
    kLeanBrccGeDelayed,
    kLeanBrccLtDelayed,
    kLeanBbit0Delayed,
    kLeanBbit1Delayed,
    kLeanForms,
    // Added to a form when an operand is PCL: the path writes PCL only where it ends, so such a
    // record has it written first.
    kLeanReadsPcl = kLeanForms,
};

// The form of `d` for the short path of a core with state `s` whose multiply unit computes the
// operations `direct` in place (see InterpreterEngine::IsDirectDsp); the forms of the plain
// accesses are those of a little-endian core.
[[gnu::cold, gnu::noinline]] uint8_t LeanFormOf(const Dcode& d, const State& s, bool direct,
                                                bool big_endian) {
    const bool plugin_condition = d.cc >= ConditionCode::kFirstExtensionCondition;
    const bool sources = d.src1 != nullptr && d.src2 != nullptr;
    uint8_t form = kLeanFull;
    switch (d.opcode) {
    case OpCode::add:
    case OpCode::mov:
        static_assert(kOpClasses[OpCode::add] == OpClass::kDataAlways &&
                          kOpClasses[OpCode::mov] == OpClass::kDataAlways,
                      "add and mov test no condition");
        form = kLeanDataAlways;
        if (d.dst1 != nullptr && d.dst1 != &s.lpc_next && d.src2 != nullptr) {
            if (d.opcode == OpCode::mov) {
                form = kLeanMov;
            } else if (d.src1 != nullptr) {
                form = kLeanAdd;
            }
        }
        break;
    case OpCode::sub:
    case OpCode::And:
    case OpCode::Or:
    case OpCode::Xor:
    case OpCode::asl:
    case OpCode::asr:
    case OpCode::lsr: {
        const bool data = kOpClasses[d.opcode] == OpClass::kData;
        form = !data ? kLeanDataAlways : plugin_condition ? kLeanFull : kLeanData;
        const bool binary = d.opcode != OpCode::asl && d.opcode != OpCode::asr && d.opcode != OpCode::lsr;
        if ((d.cc | d.set_flags) == 0 && d.dst1 != nullptr && d.dst1 != &s.lpc_next && d.src2 != nullptr &&
            (!binary || d.src1 != nullptr)) {
            form = d.opcode == OpCode::sub   ? kLeanSub
                   : d.opcode == OpCode::And ? kLeanAnd
                   : d.opcode == OpCode::Or  ? kLeanOr
                   : d.opcode == OpCode::Xor ? kLeanXor
                   : d.opcode == OpCode::asl ? kLeanAsl
                   : d.opcode == OpCode::asr ? kLeanAsr
                                             : kLeanLsr;
        }
        break;
    }
    case OpCode::zornext_dsp_inst:
        form = kLeanDsp;
        if (direct && (d.cc | d.set_flags) == 0 && sources) {
            switch (static_cast<ExtDspOp>(d.sub_op & 0xFF)) {
            case ExtDspOp::mpy:
                form = d.dst1 != nullptr ? kLeanMpy : kLeanDsp;
                break;
            case ExtDspOp::mpyu:
                form = d.dst1 != nullptr ? kLeanMpyu : kLeanDsp;
                break;
            case ExtDspOp::mpyw:
                form = d.dst1 != nullptr && d.dst1 != &s.lpc_next ? kLeanMpyw : kLeanDsp;
                break;
            case ExtDspOp::mpyuw:
                form = d.dst1 != nullptr && d.dst1 != &s.lpc_next ? kLeanMpyuw : kLeanDsp;
                break;
            case ExtDspOp::divu:
            case ExtDspOp::remu:
                if ((d.dst_flags & Dcode::kDst2) != 0 && d.dst2 != nullptr) {
                    form = static_cast<ExtDspOp>(d.sub_op & 0xFF) == ExtDspOp::divu ? kLeanDivu : kLeanRemu;
                }
                break;
            default:
                // The signed divides: the unit's routine tells the overflowing pair.
                break;
            }
        }
        break;
    case OpCode::bcc:
    case OpCode::br:
        form = plugin_condition                                                           ? kLeanFull
               : d.cc == 0 && (d.flags & (Dcode::kFlagDelaySlot | Dcode::kFlagLink)) == 0 ? kLeanGoto
               : d.cc == ConditionCode::kEq                                               ? kLeanBranchEq
               : d.cc == ConditionCode::kNe                                               ? kLeanBranchNe
                                                                                          : kLeanBranch;
        break;
    case OpCode::tst:
    case OpCode::cmp:
        form = plugin_condition ? kLeanFull : kLeanData;
        if (d.cc == 0 && sources) {
            form = d.opcode == OpCode::tst ? kLeanTst : kLeanCmp;
        }
        break;
    case OpCode::xbfu:
    case OpCode::extb:
    case OpCode::extw:
    case OpCode::sexb:
    case OpCode::sexw: {
        const bool data = kOpClasses[d.opcode] == OpClass::kData;
        form = !data ? kLeanDataAlways : plugin_condition ? kLeanFull : kLeanData;
        if ((d.cc | d.set_flags) == 0 && d.dst1 != nullptr && d.dst1 != &s.lpc_next && d.src2 != nullptr &&
            (d.opcode != OpCode::xbfu || d.src1 != nullptr)) {
            form = d.opcode == OpCode::xbfu   ? kLeanXbfu
                   : d.opcode == OpCode::extb ? kLeanExtb
                   : d.opcode == OpCode::extw ? kLeanExtw
                   : d.opcode == OpCode::sexb ? kLeanSexb
                                              : kLeanSexw;
        }
        break;
    }
    case OpCode::jcc_src1:
        form = plugin_condition || d.src1 == nullptr ? kLeanFull : kLeanJumpSrc1;
        break;
    case OpCode::lpcc:
        form = plugin_condition ? kLeanFull : kLeanLoop;
        break;
    case OpCode::ld_word:
    case OpCode::ld_half_s:
    case OpCode::ld_half_u:
    case OpCode::ld_byte_s:
    case OpCode::ld_byte_u:
    case OpCode::st_word:
    case OpCode::st_half:
    case OpCode::st_byte: {
        const bool store = d.opcode >= OpCode::st_word;
        form = kLeanAccess;
        if (!big_endian && sources && d.dst1 != &s.lpc_next &&
            (store || (d.dst2 != nullptr && d.dst2 != &s.lpc_next))) {
            form = d.opcode == OpCode::ld_word     ? kLeanLoadWord
                   : d.opcode == OpCode::ld_half_s ? kLeanLoadHalfS
                   : d.opcode == OpCode::ld_half_u ? kLeanLoadHalfU
                   : d.opcode == OpCode::ld_byte_s ? kLeanLoadByteS
                   : d.opcode == OpCode::ld_byte_u ? kLeanLoadByteU
                   : d.opcode == OpCode::st_word   ? kLeanStoreWord
                   : d.opcode == OpCode::st_half   ? kLeanStoreHalf
                                                   : kLeanStoreByte;
            if (d.addr_shift == 0 && (d.flags & Dcode::kFlagPostUpdate) == 0 && d.dst1 == nullptr) {
                form += kLeanLoadWordOffset - kLeanLoadWord;
            }
        }
        break;
    }
    case OpCode::jcc_src2:
        form = plugin_condition || d.src2 == nullptr ? kLeanFull : kLeanJumpSrc2;
        break;
    case OpCode::brcc:
        if (sources) {
            // Any other code is reported by the full cycle.
            switch (d.cc) {
            case kBrccEq:
                form = kLeanBrccEq;
                break;
            case kBrccNe:
                form = kLeanBrccNe;
                break;
            case kBrccLo:
                form = kLeanBrccLo;
                break;
            case kBrccHs:
                form = kLeanBrccHs;
                break;
            case kBrccGe:
                form = kLeanBrccGe;
                break;
            case kBrccLt:
                form = kLeanBrccLt;
                break;
            default:
                break;
            }
            if (form != kLeanFull && (d.flags & Dcode::kFlagDelaySlot) != 0) {
                form += kLeanBrccEqDelayed - kLeanBrccEq;
            }
        }
        break;
    case OpCode::bbit0:
    case OpCode::bbit1:
        if (sources) {
            form = d.opcode == OpCode::bbit1 ? kLeanBbit1 : kLeanBbit0;
            if ((d.flags & Dcode::kFlagDelaySlot) != 0) {
                form += kLeanBbit0Delayed - kLeanBbit0;
            }
        }
        break;
    default:
        switch (kOpClasses[d.opcode]) {
        case OpClass::kData:
            form = plugin_condition ? kLeanFull : kLeanData;
            break;
        case OpClass::kDataAlways:
            form = kLeanDataAlways;
            break;
        case OpClass::kNop:
            form = kLeanNop;
            break;
        case OpClass::kOther:
            form = OpCode::kLoadStore[d.opcode] ? kLeanAccess : kLeanFull;
            break;
        default:
            break;
        }
        break;
    }
    const uint32_t* const pcl = &s.R[kRegPcl];
    if (form != kLeanFull && (d.src1 == pcl || d.src2 == pcl || d.dst1 == pcl || d.dst2 == pcl)) {
        form += kLeanReadsPcl;
    }
    return form;
}

} // namespace

template <InterpreterMode kMode>
InterpreterEngine<kMode>::InterpreterEngine(Processor* core)
    : condition_(ConditionCodeBinding{core, &core->state(), core->units().extensions,
                                      &ExtensionManager::EvaluateCondition}),
      core_(core), state_(core->state()), dcode_cache_(*core->units().dcode_cache),
      page_cache_(core->page_cache()), context_(core->instruction_context()),
      counters_(core->performance_counters()), exception_(core->exception()), ipt_(core->ipt_manager()),
      sim_options_(core->sim_options()), cpu_options_(core->cpu_options()),
      isa_options_(core->isa_options()) {
    for (StatelessEngineKind kind : {kStatelessDsp, kStatelessExt, kStatelessFpu, kStatelessVec}) {
        StatelessExecutionEngineInterface::Factory* factory = StatelessExecutionEngineInterface::GetFactory();
        if (factory->IsRegistered(kind)) {
            stateless_[kind].reset(factory->CreateObject(kind, core));
        }
    }
    if (counters_ != nullptr) {
        instruction_count_ = &counters_->counters()[Counter::kInterpretedInstructions];
    }
    if (isa_options_.xy_option) {
        xy_ = core->xy_memory();
    }
    builtin_dsp_ = IsBuiltinDspEngine(stateless_[kStatelessDsp].get());
    if (builtin_dsp_ && core->dsp() != nullptr) {
        for (ExtDspOp op : {ExtDspOp::mpyw, ExtDspOp::mpyuw, ExtDspOp::mpy, ExtDspOp::mpyu, ExtDspOp::mpyh,
                            ExtDspOp::mpyhu, ExtDspOp::div, ExtDspOp::divu, ExtDspOp::rem, ExtDspOp::remu}) {
            if (core->dsp()->Owner(op) == Dsp::kMpyOptionExtension) {
                direct_dsp_ops_ |= 1u << static_cast<uint32_t>(op);
            }
        }
    }
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::IsFetchPageCached(uint32_t pc) {
    const uint32_t page = page_cache_.PageNumberOf(pc);
    // The page of the previous look-up is still mapped while its entry keeps the tag it had.
    if (page == fetch_memo_page_ && PageCache::LoadTag(*fetch_memo_entry_) == fetch_memo_tag_) {
        return true;
    }
    const PTCEntry& entry = page_cache_.EntryOf<kPageCacheFetch>(pc);
    const uint32_t tag = PageCache::LoadTag(entry);
    if (tag == PageCache::kInvalidTag || (tag & ~PageCache::kKindMask) != page_cache_.TagOf(pc)) {
        return false;
    }
    fetch_memo_page_ = page;
    fetch_memo_entry_ = &entry;
    fetch_memo_tag_ = tag;
    return true;
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::ClearExceptionFields() {
    context_.exception = 0;
    context_.fault_address = 0;
    state_.raise_exception = 0;
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ForgetFetchMemo() {
    fetch_memo_page_ = kNoFetchMemoPage;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::FetchAndDecode(uint32_t pc, Dcode* record) {
    // The fetch path may refill or purge the page cache and leaves the exception fields set.
    recheck_ = true;
    FetchUnit* fetch = core_->fetch_unit();
    const MemoryAccessOutcome outcome =
        fetch != nullptr ? fetch->FetchAndDecode(pc, record) : kMemoryAccessFailed;
    context_.exception =
        exception_.vector_number << 16 | exception_.cause_number << 8 | exception_.param_number;
    if (fetch == nullptr && context_.exception == 0) {
        // A core without a fetch path cannot execute: as an undecodable instruction.
        exception_.Vector(ExceptionVectorEnum::InstructionError)
            ->Cause(ExceptionCauseEnum::IllegalInstruction)
            ->Param(ExceptionParamEnum::Zero);
        context_.exception =
            exception_.GetEcrEncoding(ExceptionVectorEnum::InstructionError,
                                      ExceptionCauseEnum::IllegalInstruction, ExceptionParamEnum::Zero);
        context_.fault_address = pc;
    }
    return context_.exception == 0 && outcome == kMemoryAccessDoneCacheable;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::Execute() {
    ForgetFetchMemo();
    RefreshCounting();
    return Step();
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::RefreshCounting() {
    const bool optional =
        counters_ != nullptr && ((counters_->counter_mask() & ~Counter::kAlwaysCounting) != 0 ||
                                 counters_->histogram_mask() != 0 || counters_->multi_histogram_mask() != 0);
    counting_ = optional ? counters_ : nullptr;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::IsLean() const {
    return !sim_options_.memory_model && (counters_ == nullptr || !counters_->profiling()) &&
           (ipt_ == nullptr || ipt_->active_kinds() == 0) &&
           (core_->feature_mask() &
            (kFeatureJotter | kFeatureActionpoints | kFeatureXy | kFeatureExtCoreRegs)) == 0;
}

template <InterpreterMode kMode> uint32_t InterpreterEngine<kMode>::WatchedPc() const {
    // Instruction addresses are even: an odd address is never reached.
    return (core_->feature_mask() & kFeatureWatchBlockedPeek) != 0
               ? static_cast<uint32_t>(cpu_options_.hlink_blocked_peek)
               : kNoWatchedPc;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::ExecuteRun() {
    // The page cache may have been rebuilt and the counters reconfigured since the last call.
    ForgetFetchMemo();
    RefreshCounting();
    if constexpr (kMode == kDebugInterpreterMode) {
        // The run loop ends every traced instruction's line.
        return Step();
    } else {
        State& s = state_;
        if (!IsLean()) {
            for (;;) {
                const bool r = Step();
                if (!r || RunLoopNeeded()) {
                    return r;
                }
                if (recheck_) {
                    recheck_ = false;
                    ForgetFetchMemo();
                    RefreshCounting();
                }
                --s.iterations;
            }
        }
        return RunLean<false>(nullptr, nullptr);
    }
}

template <InterpreterMode kMode>
bool InterpreterEngine<kMode>::ExecuteBlock(BlockRun* run, bool* result, SteppedBlock* block) {
    if constexpr (kMode == kDebugInterpreterMode) {
        return false;
    } else {
        if (!IsLean()) {
            return false;
        }
        // The run loop has just found the block's page in the fetch table, or will see the
        // fetch fail: the look-up costs one probe and lets the block start on the lean path.
        ForgetFetchMemo();
        IsFetchPageCached(state_.pc);
        RefreshCounting();
        *result = RunLean<true>(run, block);
        return true;
    }
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::ExecuteOne() {
    if constexpr (kMode == kDebugInterpreterMode) {
        return Execute();
    } else {
        if (!IsLean()) {
            return Execute();
        }
        // What a lean run sets up before its first instruction. The fetch memo is not trusted:
        // native code may have refilled the fetch table since the engine last ran.
        ForgetFetchMemo();
        RefreshCounting();
        ClearExceptionFields();
        watched_pc_ = WatchedPc();
        return StepLean(page_cache_.GetPageShift());
    }
}

template <InterpreterMode kMode>
uint32_t InterpreterEngine<kMode>::EnterFetchPage(uint32_t pc, uint32_t pc_mask, const uint32_t& running) {
    // The short path adds an instruction's size to its address unmasked, which only on the
    // last page of the address space could wrap: that page is the full cycle's.
    const uint32_t page_shift = page_cache_.GetPageShift();
    const uint32_t page_mask = ~((1u << page_shift) - 1);
    if ((pc & page_mask) == (pc_mask & page_mask) || !IsFetchPageCached(pc) ||
        LoadPendingActions(&state_) != 0 ||
        std::atomic_ref<uint32_t>(const_cast<uint32_t&>(running)).load(std::memory_order_acquire) == 0) {
        return kNoFetchPage;
    }
    return fetch_memo_page_ << page_shift;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::PlainLoopWrites() const {
    const ExtensionManager* extensions = core_->units().extensions;
    return extensions == nullptr || !extensions->HasAuxRanges();
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::RunLoopNeeded() {
    // Anything the run loop would do besides counting ends the run here.
    return LoadPendingActions(&state_) != 0 || state_.iterations <= 1 || !core_->IsRunning() ||
           core_->current_engine() != this || core_->trace_flag();
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::StepLean(uint32_t page_shift) {
    return Step<true>(page_shift);
}

template <InterpreterMode kMode>
template <bool kBlock>
bool InterpreterEngine<kMode>::RunLean(BlockRun* run, [[maybe_unused]] SteppedBlock* block) {
    State* const s = &state_;
    InstructionContext* const ctx = &context_;
    // The engine, the trace switch and the optional features change only through pending
    // actions or instructions of the system, exception and extension groups; only after
    // those does the loop test them all again. Another thread may also stop the core
    // through its running word, so that word is tested after every instruction.
    recheck_ = false;
    watched_pc_ = WatchedPc();
    uint32_t* running = core_->running_flag();
    ClearExceptionFields();
    // Of one block: the bytes committed on the short path, and the block-end bits
    // (kBlockEndControlTransfer, kBlockEndLoop) of the instruction that ended it there.
    [[maybe_unused]] uint32_t bytes = 0;
    [[maybe_unused]] uint8_t block_end = 0;
    for (;;) {
        bool r = true;
        // The short path runs the instructions that need none of the cycle's tests: a cached
        // record on the page of the last fetch check, outside slots, that processes data (also
        // at a loop end), branches without a slot or link away from a loop end, or hits host
        // memory.
        // Everything it reads stays in locals: the byte-wide flag stores of data processing
        // may alias any field behind a pointer, so nothing is read through `this` again.
        // What it tests once changes only through an instruction of the full cycle below.
        const bool permitted = s->U == 0 || core_->units().extensions == nullptr ||
                               !core_->units().extensions->IsPermissionCheckingEnabled();
        if (s->ES == 0 && permitted) {
            isa::zorn::DcodeCache::Set* const sets = dcode_cache_.current;
            const uint32_t set_mask = dcode_cache_.mask;
            // The page of the last fetch check; an odd base matches no instruction address.
            // The page shift is read again where it is needed: held in a register through the
            // loop it would cost one that the head needs more.
            const uint32_t page_shift = page_cache_.GetPageShift();
            const uint32_t page_mask = ~((1u << page_shift) - 1);
            const uint32_t pc_mask = s->pc_mask;
            uint32_t memo_base = fetch_memo_page_ == kNoFetchMemoPage ? 1 : fetch_memo_page_ << page_shift;
            if (!kBlock && memo_base == (pc_mask & page_mask)) {
                // On the last page an address after an instruction may wrap.
                memo_base = 1;
            }
            // For a block: up to this offset into the memo's page no instruction reaches the
            // page's end.
            [[maybe_unused]] uint32_t inner_span = InnerSpan(memo_base, page_mask);
            const uint32_t lpc_mask = s->lpc_mask;
            // No instruction ends a loop while L is set; its start is read where one ends.
            uint32_t loop_end = s->L == 0 ? s->lp_end : kNoWatchedPc;
            const uint32_t watched = watched_pc_;
            const bool finch = isa_options_.IsFinch();
            const bool big_endian = sim_options_.big_endian;
            const PageCache* const ptc = &page_cache_;
            uint64_t* const instruction_count = instruction_count_;
            const uint32_t bta_mask = core_->aux_registers().mask(aux::BTA);
            const uint32_t direct_dsp = direct_dsp_ops_;
            int32_t iterations = s->iterations;
            uint32_t pc = s->pc;
            // The delay slot of a taken branch (kSlotOpen, kSlotClosing while its instruction
            // runs), and the block end that moves to the instruction after a delayed transfer,
            // taken or not (kSlotBlockEnd), which only the full cycle's subscribers read. While
            // an instruction runs, also whether it ends a loop (kSlotLoopEnd) or its condition
            // failed (kSlotFailed): every such instruction commits through the one test of `slot`.
            enum : uint8_t {
                kSlotOpen = 1,
                kSlotBlockEnd = 2,
                kSlotClosing = 4,
                kSlotLoopEnd = 8,
                kSlotFailed = 16
            };
            // A block's run reads `slot` back from memory at its exit, which a word of its own
            // width keeps from waiting on a narrower store.
            std::conditional_t<kBlock, uint32_t, uint8_t> slot =
                (s->D != 0 ? kSlotOpen : 0) | (ctx->pending_block_end != 0 ? kSlotBlockEnd : 0);
            uint32_t gate = (slot & kSlotOpen) != 0 ? (pc | 1) : memo_base;
            // The instructions this path runs are counted at its exits: `start - iterations`
            // of them have been committed when it leaves before an instruction.
            int32_t start = iterations;
            // A write of LP_COUNT as a register lands in lpc_next, which therefore holds LP_COUNT
            // at the start of every instruction here, as the full cycle sets it; only a loop end
            // changes it before the instruction.
            s->lpc_next = s->R[kRegLpCount];
            // One jump per instruction, through the labels in the order of LeanForm; with
            // optional counters on, transfers of control and accesses count in the full cycle.
            // The labels of the forms in the order of LeanForm, `counted` those of the forms that
            // count in the full cycle while optional counters are on, `plain_access` those of the
            // plain accesses among them, which the full cycle also runs while the stack check is
            // on; then the forms that read PCL.
#define KESTRO_LEAN_LABELS(plain, counted, plain_access)                                                     \
    plain(classify), plain(full), plain(data), plain(data_always), plain(add), plain(mov), plain(sub),       \
        plain(and), plain(or), plain(xor), plain(asl), plain(asr), plain(lsr), plain(tst), plain(cmp),       \
        plain(xbfu), plain(extb), plain(extw), plain(sexb), plain(sexw), plain(mpy), plain(mpyu),            \
        plain(mpyw), plain(mpyuw), plain(divu), plain(remu), plain(dsp), plain(nop), counted(access),        \
        plain_access(load_word), plain_access(load_half_s), plain_access(load_half_u),                       \
        plain_access(load_byte_s), plain_access(load_byte_u), plain_access(store_word),                      \
        plain_access(store_half), plain_access(store_byte), plain_access(load_word_offset),                  \
        plain_access(load_half_s_offset), plain_access(load_half_u_offset),                                  \
        plain_access(load_byte_s_offset), plain_access(load_byte_u_offset), plain_access(store_word_offset), \
        plain_access(store_half_offset), plain_access(store_byte_offset), counted(loop), counted(goto),      \
        counted(branch), counted(branch_eq), counted(branch_ne), counted(jump_src1), counted(jump_src2),     \
        counted(brcc_eq), counted(brcc_ne), counted(brcc_lo), counted(brcc_hs), counted(brcc_ge),            \
        counted(brcc_lt), counted(bbit0), counted(bbit1), counted(brcc_eq_delayed),                          \
        counted(brcc_ne_delayed), counted(brcc_lo_delayed), counted(brcc_hs_delayed),                        \
        counted(brcc_ge_delayed), counted(brcc_lt_delayed), counted(bbit0_delayed), counted(bbit1_delayed)
#define KESTRO_LEAN_LABEL(name) &&lean_##name
#define KESTRO_LEAN_FULL(name) &&lean_full
#define KESTRO_LEAN_PCL(name) &&lean_pcl
            static const void* const kTargets[] = {
                KESTRO_LEAN_LABELS(KESTRO_LEAN_LABEL, KESTRO_LEAN_LABEL, KESTRO_LEAN_LABEL),
                KESTRO_LEAN_LABELS(KESTRO_LEAN_PCL, KESTRO_LEAN_PCL, KESTRO_LEAN_PCL),
            };
            static const void* const kTargetsCounting[] = {
                KESTRO_LEAN_LABELS(KESTRO_LEAN_LABEL, KESTRO_LEAN_FULL, KESTRO_LEAN_FULL),
                KESTRO_LEAN_LABELS(KESTRO_LEAN_PCL, KESTRO_LEAN_PCL, KESTRO_LEAN_PCL),
            };
            static const void* const kTargetsStackChecked[] = {
                KESTRO_LEAN_LABELS(KESTRO_LEAN_LABEL, KESTRO_LEAN_LABEL, KESTRO_LEAN_FULL),
                KESTRO_LEAN_LABELS(KESTRO_LEAN_PCL, KESTRO_LEAN_PCL, KESTRO_LEAN_PCL),
            };
#undef KESTRO_LEAN_LABELS
#undef KESTRO_LEAN_LABEL
#undef KESTRO_LEAN_FULL
#undef KESTRO_LEAN_PCL
            static_assert(std::size(kTargets) == 2 * kLeanForms &&
                          std::size(kTargetsCounting) == 2 * kLeanForms &&
                          std::size(kTargetsStackChecked) == 2 * kLeanForms);
            // The page of the last plain load, which the next load tries first.
            typename LoadStoreUnit<kMode>::LoadMemo load_memo{1, ~page_cache_.GetPageOffsetMask(), 0};
            // The stack check changes only through the full cycle, after which this path starts
            // again: the plain accesses do not test it.
            const void* const* const targets = counting_ != nullptr ? kTargetsCounting
                                               : s->SC != 0         ? kTargetsStackChecked
                                                                    : kTargets;
            // The last record run here, whose link the next instruction takes while its address
            // and the cache's generation are the link's: the generation's part of the key is
            // kept here and read again wherever the loop calls what could change it. Before the
            // first record, after a slot opened and after a block that entered another page, it
            // is the cache's entry, whose link holds nothing: a link made across pages or into a
            // slot would skip the tests of the head.
            isa::zorn::DcodeCache& cache = dcode_cache_;
            Dcode* record = cache.EntryRecord();
            // A block's run makes links only to records well inside the memo's page and follows
            // only those, which therefore need no page-end test: its keys carry a bit of their
            // own, which the links made without a block lack.
            const auto block_run_key = [](uint64_t generation_part) {
                return kBlock ? generation_part | isa::zorn::DcodeCache::kBlockRunLink : generation_part;
            };
            // A link is made only to a record whose next address is neither the loop end nor
            // the watched address: without a block, one followed is dispatched without the tests
            // of the head.
            const auto link_context = [&] { return uint64_t{watched} << 32 | loop_end; };
            cache.LinksFor(link_context());
            uint64_t generation_key = block_run_key(cache.KeyOf(0));
            for (;;) {
                isa::zorn::DcodeCache::Link* const link = isa::zorn::DcodeCache::LinkAfter(record);
                // The link to make to this record once the head's tests have passed on their
                // short path, if any, and the way it leads to.
                isa::zorn::DcodeCache::Link* made = nullptr;
                uint64_t made_key = 0;
                uint8_t* made_mark = nullptr;
                const uint64_t key = generation_key | pc;
                const uint64_t mark_bits = link->key ^ key;
                bool linked = mark_bits == 0;
                if (linked) {
                    // No tag changed since the look-up: it would find the same way again, in a
                    // set whose mark already names it.
                    record = link->record;
                } else if ((mark_bits &
                            ~(isa::zorn::DcodeCache::kMarkWay0 | isa::zorn::DcodeCache::kMarkWay1)) == 0) {
                    // The same, in a set whose other way holds a record: marked as a hit.
                    *link->mark = isa::zorn::DcodeCache::MarkedWay(mark_bits);
                    record = link->record;
                    linked = true;
                } else {
                    // Way 1 first: the first record of a set fills it, and most sets hold only one.
                    isa::zorn::DcodeCache::Set* const set = sets + ((pc >> 1) & set_mask);
                    uint32_t way;
                    if (set->tag1 == pc) {
                        way = 1;
                    } else if (set->tag0 == pc) {
                        way = 0;
                    } else {
                        break;
                    }
                    // A hit marks its way as the full cycle's look-up does, so leaving here for the
                    // full cycle changes nothing of the replacement.
                    record = isa::zorn::DcodeCache::Mark(set, way);
                    made = link;
                    made_key = key | isa::zorn::DcodeCache::MarkBits(*set, way);
                    made_mark = set->lru.GetState();
                }
                Dcode& d = *record;
                // Within the memo's page, which is never the last page of the address space
                // (see MemoBase), the next instruction's address needs no masking.
                uint32_t next_pc = pc + d.size;
                // What the instruction's commit leaves in the context: executed, unless it is a
                // transfer or `slot` says otherwise.
                uint16_t flags = kInstExecuted;
                // Conditions on the flags only: a plug-in's condition is asked in the full cycle.
                const auto holds = [&](uint8_t cc) { return cc == 0 || condition_.HoldsOnFlags(cc); };
                // A transfer of control: where it goes, whether it links, and whether it is
                // taken.
                uint32_t target = 0;
                bool linking = false;
                bool taken = false;
                // What the full cycle's commit leaves, for whatever runs after this path.
                const auto leave_committed = [&] {
                    s->pc = next_pc;
                    s->next_pc = next_pc;
                    s->R[kRegPcl] = next_pc & ~3u;
                    *instruction_count += static_cast<uint32_t>(start - iterations) + 1;
                    s->iterations = iterations;
                    ctx->flags = flags;
                    ctx->dcode = &d;
                    ctx->pending_block_end = (slot & kSlotBlockEnd) != 0 ? kBlockEndControlTransfer : 0;
                };
                // A link followed leads to a record on the page of the record before it, in no
                // slot (a taken delayed transfer starts again from the cache's entry), whose next
                // address is neither the loop end nor the watched address.
                if constexpr (!kBlock) {
                    if (linked) {
                        goto* targets[d.lean_form];
                    }
                }
                // The gate is the memo's base while no slot is open; an open slot sets it to a
                // value no address passes, so that the page test below takes the rare path.
                if constexpr (kBlock) {
                    // A link followed is one a block's run made (see kBlockRunLink): it leads to
                    // a record well inside the memo's page, in no slot, which needs none of the
                    // tests.
                    if (linked) {
                        goto lean_dispatch;
                    }
                    // Well inside the memo's page both tests pass. An instruction that reaches
                    // the page's end is the full cycle's: the run loop tells from it how the
                    // block ends.
                    if (pc - gate > inner_span) [[unlikely]] {
                        made = nullptr;
                        if (pc - memo_base > inner_span) {
                            const uint32_t reach = d.fetch_size > d.size ? d.fetch_size : d.size;
                            if ((pc & page_mask) != memo_base || (((pc + reach) ^ pc) & page_mask) != 0) {
                                break;
                            }
                        }
                        if ((slot & kSlotOpen) != 0) {
                            goto lean_slot;
                        }
                    }
                } else if ((pc & page_mask) != gate) [[unlikely]] {
                    made = nullptr;
                    if ((pc & page_mask) != memo_base) {
                        // Another page: its fetch entry is probed as the full cycle's look-up
                        // would. The word of other threads is read here too, which bounds a run
                        // of straight code and transfers forward.
                        const uint32_t base = EnterFetchPage(pc, pc_mask, *running);
                        if (base == kNoFetchPage) {
                            break;
                        }
                        memo_base = base;
                        gate = base;
                        generation_key = cache.KeyOf(0);
                    }
                    if ((slot & kSlotOpen) != 0) {
                        goto lean_slot;
                    }
                }
                if (next_pc == loop_end) [[unlikely]] {
                    // Only a transfer of control or a slot at the loop end has a rule of its own.
                    if (kOpClasses[d.opcode] == OpClass::kControl || (d.flags & Dcode::kFlagDelaySlot) != 0) {
                        break;
                    }
                    // LP_COUNT 1 leaves the loop; so does 0 on Finch, elsewhere 0 wraps.
                    const uint32_t lpc = s->R[kRegLpCount];
                    if (lpc != 1 && (lpc != 0 || !finch)) {
                        next_pc = s->auxs[aux::LP_START] & pc_mask;
                    }
                    slot |= kSlotLoopEnd;
                    s->lpc_next = lpc - 1;
                    made = nullptr;
                } else if (next_pc == watched) [[unlikely]] {
                    // The full cycle serves the watched address after the instruction before it.
                    break;
                }
                if (made != nullptr) {
                    *made = {made_key, record, made_mark};
                }
            lean_dispatch:
                goto* targets[d.lean_form];
            lean_classify:
                d.lean_form = LeanFormOf(d, *s, IsDirectDsp(d, direct_dsp), big_endian);
                goto* targets[d.lean_form];
            lean_pcl:
                s->R[kRegPcl] = pc & ~3u;
                goto* targets[d.lean_form - kLeanReadsPcl];
            lean_add:
                *d.dst1 = *d.src1 + *d.src2;
                goto commit_lp_count_kept;
            lean_mov:
                *d.dst1 = *d.src2;
                goto commit_lp_count_kept;
            lean_sub:
                *d.dst1 = *d.src1 - *d.src2;
                goto commit_lp_count_kept;
            lean_and:
                *d.dst1 = *d.src1 & *d.src2;
                goto commit_lp_count_kept;
            lean_or:
                *d.dst1 = *d.src1 | *d.src2;
                goto commit_lp_count_kept;
            lean_xor:
                *d.dst1 = *d.src1 ^ *d.src2;
                goto commit_lp_count_kept;
            lean_asl:
                *d.dst1 = *d.src2 << 1;
                goto commit_lp_count_kept;
            lean_asr:
                *d.dst1 = dp::Asr(*d.src2, 1);
                goto commit_lp_count_kept;
            lean_lsr:
                *d.dst1 = *d.src2 >> 1;
                goto commit_lp_count_kept;
            lean_tst : {
                const uint32_t r = *d.src1 & *d.src2;
                s->Z = r == 0;
                s->N = static_cast<char>(r >> 31);
                goto commit_lp_count_kept;
            }
            lean_cmp:
                dp::SetCompareFlags(*s, *d.src1, *d.src2);
                goto commit_lp_count_kept;
            lean_xbfu:
                *d.dst1 = dp::ExtractBits(*d.src1, *d.src2);
                goto commit_lp_count_kept;
            lean_extb:
                *d.dst1 = *d.src2 & 0xFFu;
                goto commit_lp_count_kept;
            lean_extw:
                *d.dst1 = *d.src2 & 0xFFFFu;
                goto commit_lp_count_kept;
            lean_sexb:
                *d.dst1 = static_cast<uint32_t>(int32_t{static_cast<int8_t>(*d.src2)});
                goto commit_lp_count_kept;
            lean_sexw:
                *d.dst1 = static_cast<uint32_t>(int32_t{static_cast<int16_t>(*d.src2)});
                goto commit_lp_count_kept;
            lean_data:
                if (!holds(d.cc)) {
                    slot |= kSlotFailed;
                    goto commit;
                }
            lean_data_always:
                dp::Execute(d, *s, finch);
                goto commit;
                // The direct multiplies and divides: the decoder refuses LP_COUNT as their result,
                // so none is staged.
            lean_mpy:
                *d.dst1 = static_cast<uint32_t>(dp::Signed(*d.src1) * int64_t{dp::Signed(*d.src2)});
                goto commit_lp_count_kept;
            lean_mpyu:
                *d.dst1 = *d.src1 * *d.src2;
                goto commit_lp_count_kept;
            lean_mpyw:
                *d.dst1 = static_cast<uint32_t>(int32_t{static_cast<int16_t>(*d.src1)} *
                                                int32_t{static_cast<int16_t>(*d.src2)});
                goto commit_lp_count_kept;
            lean_mpyuw:
                *d.dst1 = (*d.src1 & 0xFFFFu) * (*d.src2 & 0xFFFFu);
                goto commit_lp_count_kept;
            lean_nop:
                goto commit_lp_count_kept;
            lean_divu : {
                // A zero divisor is the unit routine's.
                const uint32_t c = *d.src2;
                if (c == 0) {
                    goto full_cycle;
                }
                *d.dst2 = *d.src1 / c;
                goto commit_lp_count_kept;
            }
            lean_remu : {
                const uint32_t c = *d.src2;
                if (c == 0) {
                    goto full_cycle;
                }
                *d.dst2 = *d.src1 % c;
                goto commit_lp_count_kept;
            }
            lean_dsp:
                if (d.cc >= ConditionCode::kFirstExtensionCondition || !IsDirectDsp(d, direct_dsp)) {
                    goto full_cycle;
                }
                if (!holds(d.cc)) {
                    slot |= kSlotFailed;
                } else if (!ExecuteDirectDsp(d, *s)) {
                    goto full_cycle;
                }
                goto commit;
            lean_access:
                if (!LoadStoreUnit<kMode>::ExecuteHit(d, *ptc, *s, big_endian)) {
                    goto full_cycle;
                }
                goto commit;
            lean_load_word:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint32_t>(d, *ptc, load_memo, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_half_s:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<int16_t>(d, *ptc, load_memo, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_half_u:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint16_t>(d, *ptc, load_memo, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_byte_s:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<int8_t>(d, *ptc, load_memo, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_byte_u:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint8_t>(d, *ptc, load_memo, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_word:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint32_t, true>(d, *ptc, *s, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_half:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint16_t, true>(d, *ptc, *s, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_byte:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint8_t, true>(d, *ptc, *s, false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_word_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint32_t, true>(d, *ptc, load_memo,
                                                                                     false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_half_s_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<int16_t, true>(d, *ptc, load_memo,
                                                                                    false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_half_u_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint16_t, true>(d, *ptc, load_memo,
                                                                                     false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_byte_s_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<int8_t, true>(d, *ptc, load_memo,
                                                                                   false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_load_byte_u_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainLoad<uint8_t, true>(d, *ptc, load_memo,
                                                                                    false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_word_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint32_t, true, true>(d, *ptc, *s,
                                                                                          false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_half_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint16_t, true, true>(d, *ptc, *s,
                                                                                          false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_store_byte_offset:
                if (!LoadStoreUnit<kMode>::template ExecutePlainHit<uint8_t, true, true>(d, *ptc, *s,
                                                                                         false)) {
                    goto full_cycle;
                }
                goto commit_lp_count_kept;
            lean_loop : {
                // Outside a slot and a loop end (both the full cycle's for a transfer of control),
                // on a core whose translator learns no loops. The loop registers are written as
                // the full cycle writes them; the short path then watches the new loop end.
                if (kBlock || core_->units().loops != nullptr || !PlainLoopWrites()) {
                    goto full_cycle;
                }
                const uint32_t end = d.target & pc_mask;
                if (holds(d.cc)) {
                    core_->AuxRegWrite(aux::LP_START, next_pc, 0);
                    core_->AuxRegWrite(aux::LP_END, end, 0);
                    s->L = 0;
                    loop_end = s->lp_end;
                    cache.LinksFor(link_context());
                    generation_key = block_run_key(cache.KeyOf(0));
                } else {
                    next_pc = end;
                    flags = kInstTaken;
                }
                pc = next_pc;
                slot = 0;
                goto commit_polled;
            }
            lean_branch:
                target = d.target;
                goto lean_conditional_transfer;
            lean_branch_eq:
                target = d.target;
                taken = s->Z != 0;
                goto lean_linking_transfer;
            lean_branch_ne:
                target = d.target;
                taken = s->Z == 0;
                goto lean_linking_transfer;
            lean_jump_src1:
                target = *d.src1;
                goto lean_conditional_transfer;
            lean_jump_src2:
                target = *d.src2;
            lean_conditional_transfer:
                taken = holds(d.cc);
            lean_linking_transfer:
                linking = (d.flags & Dcode::kFlagLink) != 0;
                goto lean_transfer;
            lean_goto:
                next_pc = d.target & pc_mask;
                flags = kInstExecuted | kInstTaken;
                goto commit_transfer;
            lean_brcc_eq:
                flags = *d.src1 == *d.src2 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_eq_delayed:
                taken = *d.src1 == *d.src2;
                goto lean_compare_delayed;
            lean_brcc_ne:
                flags = *d.src1 != *d.src2 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_ne_delayed:
                taken = *d.src1 != *d.src2;
                goto lean_compare_delayed;
            lean_brcc_lo:
                flags = *d.src1 < *d.src2 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_lo_delayed:
                taken = *d.src1 < *d.src2;
                goto lean_compare_delayed;
            lean_brcc_hs:
                flags = *d.src1 >= *d.src2 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_hs_delayed:
                taken = *d.src1 >= *d.src2;
                goto lean_compare_delayed;
            lean_brcc_ge:
                flags = dp::Signed(*d.src1) >= dp::Signed(*d.src2) ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_ge_delayed:
                taken = dp::Signed(*d.src1) >= dp::Signed(*d.src2);
                goto lean_compare_delayed;
            lean_brcc_lt:
                flags = dp::Signed(*d.src1) < dp::Signed(*d.src2) ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_brcc_lt_delayed:
                taken = dp::Signed(*d.src1) < dp::Signed(*d.src2);
                goto lean_compare_delayed;
            lean_bbit0:
                flags = ((*d.src1 >> (*d.src2 & 31)) & 1) == 0 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_bbit0_delayed:
                taken = ((*d.src1 >> (*d.src2 & 31)) & 1) == 0;
                goto lean_compare_delayed;
            lean_bbit1:
                flags = ((*d.src1 >> (*d.src2 & 31)) & 1) != 0 ? kInstExecuted | kInstTaken : 0;
                goto lean_branch_without_slot;
            lean_bbit1_delayed:
                taken = ((*d.src1 >> (*d.src2 & 31)) & 1) != 0;
                goto lean_compare_delayed;
            lean_branch_without_slot:
                if (flags != 0) {
                    next_pc = d.target & pc_mask;
                }
                goto commit_transfer;
            lean_compare_delayed:
                target = d.target;
                goto lean_transfer;
            lean_full:
                goto full_cycle;
            lean_slot:
                // The slot instruction continues at BTA; a long immediate, a transfer of control or
                // a loop end in the slot is the full cycle's.
                if ((d.imm_flags & Dcode::kImmLimm) != 0 || kOpClasses[d.opcode] == OpClass::kControl ||
                    next_pc == loop_end) {
                    break;
                }
                next_pc = s->auxs[aux::BTA] & pc_mask;
                slot ^= kSlotOpen | kSlotClosing;
                gate = memo_base;
                goto lean_dispatch;
            lean_transfer:
                if constexpr (kBlock) {
                    // A delayed transfer ends the block with its slot instruction, unless the
                    // block already ends here, after the slot of a delayed transfer not taken.
                    bytes += d.size;
                    if ((d.flags & Dcode::kFlagDelaySlot) == 0 || (slot & kSlotBlockEnd) != 0) {
                        block_end = kBlockEndControlTransfer;
                    }
                }
                // Transfers of control, in no slot: a transfer in a slot is the full cycle's.
                if ((d.flags & Dcode::kFlagDelaySlot) != 0) {
                    // The block ends with the slot instruction, taken or not.
                    if (taken) {
                        s->auxs[aux::BTA] = target & bta_mask;
                        flags = kInstExecuted | kInstTaken | kInstDelaySlotFollows;
                        s->D = 1;
                        slot = kSlotOpen | kSlotBlockEnd;
                        gate = next_pc | 1;
                        // The slot instruction is found by the look-up, whose page test opens
                        // the slot: no link leads to it.
                        record = cache.EntryRecord();
                    } else {
                        flags = 0;
                        slot = kSlotBlockEnd;
                    }
                } else {
                    if (taken) {
                        next_pc = target & pc_mask;
                        flags = kInstExecuted | kInstTaken;
                    } else {
                        flags = 0;
                    }
                    slot = 0;
                }
                if (taken && linking) {
                    // The return address skips the delay slot when there is one.
                    *d.dst1 = pc + d.fetch_size;
                }
                // A transfer on this path stands at no loop end and writes no LP_COUNT.
                pc = next_pc;
                goto commit_polled;
            commit : {
                // LP_COUNT as a write left it in lpc_next.
                const uint32_t lpc_next = s->lpc_next & lpc_mask;
                s->lpc_next = lpc_next;
                s->R[kRegLpCount] = lpc_next;
            }
            commit_lp_count_kept:
                if constexpr (kBlock) {
                    bytes += d.size;
                }
                // The light commit: nothing was raised and only a delayed branch opens a slot.
                // Other threads stop the core or post actions at any time; nothing on this path
                // does. Their word is read (`poll`) after an instruction with flags of its own (a
                // transfer of control back, a loop end, a failed condition) or a slot or block end,
                // and where a page is entered.
                pc = next_pc;
                if (slot != 0) [[unlikely]] {
                    if constexpr (kBlock) {
                        block_end = ((slot & kSlotBlockEnd) != 0 ? kBlockEndControlTransfer : 0) |
                                    ((slot & kSlotLoopEnd) != 0 ? kBlockEndLoop : 0);
                    }
                    flags = (slot & kSlotFailed) != 0 ? 0 : kInstExecuted;
                    if ((slot & kSlotLoopEnd) != 0) {
                        flags |= kInstLoopEnd | kInstLoopDecrement;
                        // LP_COUNT as the loop end left it, unless the instruction wrote it.
                        const uint32_t lpc_next = s->lpc_next & lpc_mask;
                        s->lpc_next = lpc_next;
                        s->R[kRegLpCount] = lpc_next;
                    }
                    // The slot or the block end is passed: a transfer does not come here.
                    if ((slot & kSlotClosing) != 0) {
                        s->D = 0;
                    }
                    // Of these only a loop end may run back: the slot instruction and the one
                    // after a delayed transfer follow a transfer that read the word of other
                    // threads, and a failed condition goes on in sequence. A block's run also
                    // takes every block end to the link, which polls.
                    if ((slot & kSlotLoopEnd) == 0 && (!kBlock || (slot & kSlotBlockEnd) == 0)) {
                        slot = 0;
                        if (next_pc == watched) {
                            goto watched_exit;
                        }
                        if (iterations <= 1) {
                            goto budget_exit;
                        }
                        --iterations;
                        continue;
                    }
                    slot = 0;
                    goto commit_polled;
                }
                // The next address is the one after the instruction, which the head has found
                // not watched. Data processing writes only 32-bit registers: H stays clear.
                if (iterations <= 1) [[unlikely]] {
                    goto budget_exit;
                }
                --iterations;
                continue;
            commit_transfer:
                // A branch without a slot, taken or not (in `flags`), at no loop end and in no
                // slot; it ends the block end that a delayed branch before it left.
                if constexpr (kBlock) {
                    bytes += d.size;
                    block_end = kBlockEndControlTransfer;
                }
                slot = 0;
                // Nothing runs for ever without a transfer back, a loop end or a page change, so a
                // transfer forward leaves the poll to them.
                if (!kBlock && next_pc > pc) {
                    pc = next_pc;
                    if (next_pc == watched) {
                        goto watched_exit;
                    }
                    if (iterations <= 1) [[unlikely]] {
                        goto budget_exit;
                    }
                    --iterations;
                    continue;
                }
                pc = next_pc;
            commit_polled:
                if (next_pc == watched) {
                    goto watched_exit;
                }
                if constexpr (kBlock) {
                    // Most blocks end here and are linked (the hints weigh where the compiler
                    // spills; see SteppedBlock::LinkNext).
                    if (block_end != 0) [[likely]] {
                        // ExecuteBlock is always given the block it steps. The block that ends
                        // lies in the memo's page, as every instruction this path runs does.
                        const bool same_page = (pc & page_mask) == memo_base;
                        const SteppedBlock::Link next_block = block->LinkNext(
                            bytes, block_end, pc, same_page, iterations, leave_committed, *s, *running);
                        if (next_block == SteppedBlock::kLinked) [[likely]] {
                            // The next block starts as a call would start it: nothing this path
                            // holds has changed but the budget and, on another page, the fetch
                            // check, which the link found mapped. The state is written back
                            // where this path leaves, with every instruction it ran since
                            // `start` counted.
                            if (!same_page) [[unlikely]] {
                                // A link from the last record would lead across pages.
                                record = cache.EntryRecord();
                                ForgetFetchMemo();
                                IsFetchPageCached(pc);
                                memo_base = fetch_memo_page_ == kNoFetchMemoPage
                                                ? 1
                                                : fetch_memo_page_ << page_cache_.GetPageShift();
                                inner_span = InnerSpan(memo_base, page_mask);
                                gate = memo_base;
                                generation_key = block_run_key(cache.KeyOf(0));
                            }
                            // A link leaves no slot open: the next block starts with D clear and
                            // the gate at the memo's base, where the block's last instruction
                            // left it. Nothing the link runs decodes, so the generation of the
                            // decoded-instruction cache is the one this path holds.
                            --iterations;
                            bytes = 0;
                            block_end = 0;
                            continue;
                        }
                        if (next_block == SteppedBlock::kEnded) {
                            return true;
                        }
                        *run = BlockRun{bytes, block_end, false};
                        return true;
                    }
                }
                if (iterations <= 1 || LoadPendingActions(s) != 0 ||
                    std::atomic_ref<uint32_t>(*running).load(std::memory_order_acquire) == 0) {
                    goto budget_exit;
                }
                --iterations;
                continue;
            watched_exit:
                leave_committed();
                ServeBlockedPeek();
                recheck_ = true;
                r = s->H == 0;
                if constexpr (kBlock) {
                    *run = BlockRun{bytes, block_end, false};
                    return r;
                }
                goto run_loop_tests;
            budget_exit:
                // The budget is not yet charged for the instruction just committed.
                leave_committed();
                if constexpr (kBlock) {
                    *run = BlockRun{bytes, block_end, false};
                }
                return true;
            }
        full_cycle:
            // The program counter, the next one and PCL are written only where this path ends.
            s->pc = pc;
            s->next_pc = pc;
            s->R[kRegPcl] = pc & ~3u;
            *instruction_count += static_cast<uint32_t>(start - iterations);
            s->iterations = iterations;
            ctx->pending_block_end = (slot & kSlotBlockEnd) != 0 ? kBlockEndControlTransfer : 0;
        }
        r = StepLean(page_cache_.GetPageShift());
        if constexpr (kBlock) {
            // The run loop looks at the instruction of the full cycle as at any it steps.
            *run = BlockRun{bytes, 0, true};
            return r;
        }
    run_loop_tests:
        if (!r || LoadPendingActions(s) != 0 || s->iterations <= 1 ||
            std::atomic_ref<uint32_t>(*running).load(std::memory_order_acquire) == 0) {
            return r;
        }
        if (recheck_) {
            recheck_ = false;
            ForgetFetchMemo();
            if (RunLoopNeeded() || !IsLean()) {
                return r;
            }
            ClearExceptionFields();
            RefreshCounting();
            watched_pc_ = WatchedPc();
            running = core_->running_flag();
        }
        --s->iterations;
    }
}
template <InterpreterMode kMode>
template <bool kLean>
inline bool InterpreterEngine<kMode>::Step(uint32_t page_shift) {
    State& s = state_;
    // 1. Per-instruction state. The lean loop clears the exception fields itself, only after an
    // instruction that may have set them (one that set recheck_).
    context_.flags = kInstExecuted;
    if constexpr (!kLean) {
        ClearExceptionFields();
    }

    // 2-3. The decoded record: a cache hit is trusted while the fetch table maps its page.
    const uint32_t pc = s.pc;
    Dcode* record = nullptr;
    // Only a fetch sets the pending exception at this point.
    bool fetched = true;
    if constexpr (kLean) {
        LeanFetcher fetcher{*this, page_shift};
        record = dcode_cache_.LookupAndFill(pc, fetcher);
        fetched = fetcher.fetched;
    } else {
        record = dcode_cache_.LookupAndFill(pc, *this);
    }
    context_.dcode = record;
    const Dcode& d = *record;
    // A core with actionpoints runs this body only: its accesses complete groups on top of the
    // fetch's matches.
    if (!kLean && (core_->feature_mask() & kFeatureActionpoints) != 0 &&
        core_->units().actionpoints != nullptr) {
        core_->units().actionpoints->BeginInstruction(d.ap_matches);
    }
    if constexpr (kMode == kDebugInterpreterMode) {
        if (core_->trace_flag()) {
            core_->TraceInstruction(pc, record);
        }
    }

    // 5. A fetch fault is entered instead of the instruction.
    if (fetched && context_.exception != 0) {
        EnterEcr(context_.exception, context_.fault_address);
        TraceRaisedException();
        recheck_ = true;
        return s.H == 0;
    }

    // 7. The branch-history stack records taken transfers of this instruction while enabled.
    if (!kLean && (core_->feature_mask() & kFeatureJotter) != 0) {
        const Jotter* jotter = core_->jotter();
        if (jotter != nullptr && jotter->enabled()) {
            context_.flags |= kInstJotter;
        } else {
            context_.flags &= ~kInstJotter;
        }
    }

    // 8. A delay-slot branch's block end moves to its slot instruction (the pending end is only
    // ever 0 or kBlockEndControlTransfer).
    context_.block_end = context_.pending_block_end;
    context_.pending_block_end = 0;

    // 9. Next PC.
    const bool next_ok =
        (s.D != 0 || s.ES != 0) ? ComputeNextProgramCounter<true>() : ComputeNextProgramCounter<false>();
    if (!next_ok) {
        TraceRaisedException();
        recheck_ = true;
        return s.H == 0;
    }

    // 10. Extension permissions.
    if (!CheckExtensionPermissions(d)) {
        TraceRaisedException();
        recheck_ = true;
        return s.H == 0;
    }

    // 12. Instrumentation points; a stop request returns before the instruction.
    if (!kLean && ipt_ != nullptr && ipt_->active_kinds() != 0 && !NotifyBeforeExecution(d)) {
        return s.H == 0;
    }

    // 13-14. The opcode and the commit. In the lean cycle an instruction that can neither raise,
    // retry, open a slot nor post an exception commits without testing for them.
    if constexpr (kLean) {
        if (DispatchPlain(d)) {
            Commit<true, true>(d);
            return s.H == 0;
        }
    }
    // 11. Extension-owned sources come from their extension (a core with such registers never
    // runs the lean cycle).
    if (!kLean && (d.ext_regs & kExtRegSources) != 0 && !ReadExtensionSources(d)) {
        TraceRaisedException();
        recheck_ = true;
        return s.H == 0;
    }
    const bool xy = !kLean && xy_ != nullptr && HasXyOperands(d);
    if (xy && !PrepareXyOperands(d)) {
        TraceRaisedException();
        recheck_ = true;
        return s.H == 0;
    }
    Dispatch(d);
    // A refused destination or a faulting XY destination enters its exception: the commit
    // below then leaves the instruction uncommitted.
    if (!kLean && (d.ext_regs & kExtRegDestinations) != 0) {
        WriteExtensionDestinations(d);
    }
    // The address generation unit writes the destinations before the commit, so that a fault
    // there leaves the instruction uncommitted. A first-generation unit writes them after it:
    // its faults return to the next instruction, as those of generated code do.
    const bool xy_after_commit = xy && xy_->GetKind() == xy::XyMemoryInterface::kXyMemory;
    if (xy && !xy_after_commit) {
        CommitXyOperands(d);
    }
    Commit<kLean>(d);
    if (xy_after_commit) {
        CommitXyOperands(d);
    }
    return s.H == 0;
}

template <InterpreterMode kMode>
bool InterpreterEngine<kMode>::MoveExtensionRegisters(const Dcode& d, bool to_extension) {
    const ExtensionManager* extensions = core_->units().extensions;
    const uint32_t shift = to_extension ? 8 : 0;
    const uint32_t first = to_extension ? d.dst1_reg : d.src1_reg;
    const uint32_t second = to_extension ? d.dst2_reg : d.src2_reg;
    const struct {
        uint32_t bit;
        uint32_t reg;
    } slots[] = {{0x1, first}, {0x10, first + 1}, {0x2, second}, {0x20, second + 1}};
    for (const auto& slot : slots) {
        if ((d.ext_regs & (slot.bit << shift)) == 0) {
            continue;
        }
        const uint32_t reg = slot.reg & 63;
        EiaExtension* owner = extensions != nullptr ? extensions->GetCoreRegisterOwner(reg) : nullptr;
        const int done = owner == nullptr || owner->plugin == nullptr ? 0
                         : to_extension ? owner->plugin->write_core_reg(reg, state_.R[reg], 1)
                                        : owner->plugin->read_core_reg(reg, &state_.R[reg], 1);
        if (done == 0) {
            RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
            return false;
        }
    }
    return true;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::ReadExtensionSources(const Dcode& d) {
    return MoveExtensionRegisters(d, false);
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::WriteExtensionDestinations(const Dcode& d) {
    // Nothing is written back for an instruction that did not run or will not commit.
    if ((context_.flags & (kInstExecuted | kInstNotCompleted)) != kInstExecuted ||
        state_.raise_exception != 0) {
        return true;
    }
    return MoveExtensionRegisters(d, true);
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::HasXyOperands(const Dcode& d) const {
    return (d.flags & Dcode::kFlagExtCoreReg) != 0 &&
           (d.xy_ops[0].reg | d.xy_ops[1].reg | d.xy_ops[2].reg | d.xy_ops[3].reg) != 0;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::PrepareXyOperands(const Dcode& d) {
    using xy::XyMemoryInterface;
    state_.xy_msw = 0;
    xy_->DoCustomAction({XyMemoryInterface::kActionEnableCommit, 1});
    if (!xy_->SyncSrc(xy::XyOperandPair<xy::kXySource>::From(d))) {
        return false;
    }
    uint32_t registers = 0;
    for (unsigned slot = 0; slot < 4; ++slot) {
        registers |= uint32_t{d.xy_ops[slot].reg} << (8 * slot);
    }
    if (!xy_->DoCustomAction({XyMemoryInterface::kActionProbeDestinations, registers})) {
        return false;
    }
    saved_status32_ = core_->status32().GetValue();
    return true;
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::CommitXyOperands(const Dcode& d) {
    // A faulted or unfinished instruction moves nothing; one whose condition failed writes
    // nothing, but advances its pointers except on Wren.
    if ((context_.flags & kInstNotCompleted) != 0 || state_.raise_exception != 0) {
        return;
    }
    const bool executed = (context_.flags & kInstExecuted) != 0;
    if (executed && (d.xy_ops[2].reg | d.xy_ops[3].reg) != 0 &&
        !xy_->CommitDst(xy::XyOperandPair<xy::kXyDestination>::From(d))) {
        FailXyCommit();
        return;
    }
    if (d.xy_mask != 0 && (executed || !isa_options_.IsWren()) &&
        !xy_->UpdatePtrReg(xy::XyPtrRegOperand::From(d))) {
        FailXyCommit();
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::FailXyCommit() {
    // The exception sees the flags the instruction started from, not those it produced.
    core_->status32().SetValue(saved_status32_);
    core_->EnterException();
}

template <InterpreterMode kMode>
template <bool kExecutionSlot>
inline bool InterpreterEngine<kMode>::ComputeNextProgramCounter() {
    State& s = state_;
    const Dcode& d = *context_.dcode;
    const uint32_t lp_count = s.R[kRegLpCount];
    const bool exception_record = d.opcode == OpCode::exception;
    const bool unconditional_fault = exception_record && (d.flags & Dcode::kFlagConditionalException) == 0;
    if constexpr (kExecutionSlot) {
        // 1. A long immediate cannot stand in a delay slot.
        if (s.D != 0 && (d.imm_flags & Dcode::kImmLimm) != 0 && !unconditional_fault) {
            if (isa_options_.IsWren() || isa_options_.IsHeron()) {
                dcode_cache_.InvalidateAll();
            }
            RaiseInstructionError(ExceptionCauseEnum::IllegalSequence);
            return false;
        }
        // 2. The slot instruction continues at BTA.
        const uint32_t bta = s.auxs[aux::BTA];
        const bool wren11_execution_slot = s.ES != 0 && isa_options_.IsWren() && isa_options_.version >= 2;
        if (s.L == 0 && !wren11_execution_slot && ((s.pc + d.size) & s.pc_mask) == s.lp_end) {
            if (isa_options_.IsHeron()) {
                const uint32_t illegal = exception_.GetEcrEncoding(ExceptionVectorEnum::InstructionError,
                                                                   ExceptionCauseEnum::IllegalInstruction,
                                                                   ExceptionParamEnum::Zero);
                RaiseInstructionError(unconditional_fault && d.imm2 == illegal
                                          ? ExceptionCauseEnum::IllegalInstruction
                                          : ExceptionCauseEnum::IllegalSequence);
                return false;
            }
            // The loop end is consumed without a loop-back.
            context_.block_end |= kBlockEndLoop;
            context_.flags |= kInstLoopEnd | kInstLoopDecrement;
            s.lpc_next = lp_count - 1;
        } else {
            s.lpc_next = lp_count;
        }
        s.next_pc = bta;
        return true;
    } else {
        // 3. Ordinary instruction.
        const uint32_t next_pc = (s.pc + d.size) & s.pc_mask;
        s.next_pc = next_pc;
        s.lpc_next = lp_count;
        if (next_pc != s.lp_end || s.L != 0) {
            return true;
        }
        if (isa_options_.IsHeron()) {
            const bool transfer = (d.kind & (Dcode::kKindBranch | Dcode::kKindJump)) != 0 &&
                                  (d.kind & (Dcode::kKindFlag | Dcode::kKindTrap)) == 0;
            if (transfer || d.opcode == OpCode::enter || d.opcode == OpCode::leave ||
                d.opcode == OpCode::lpcc ||
                (exception_record && (d.flags & Dcode::kFlagWasControlTransfer) != 0)) {
                RaiseInstructionError(ExceptionCauseEnum::IllegalSequence);
                return false;
            }
        }
        // LP_COUNT 1 leaves the loop; so does 0 on Finch, elsewhere 0 wraps and loops again.
        const bool exits = lp_count == 1 || (lp_count == 0 && isa_options_.IsFinch());
        if (!exits) {
            const bool delay = (d.flags & Dcode::kFlagDelaySlot) != 0;
            if ((exception_record && delay && (d.flags & Dcode::kFlagConditionalException) != 0) ||
                (!exception_record && delay) || d.opcode == OpCode::ei_s) {
                RaiseInstructionError(ExceptionCauseEnum::IllegalSequence);
                return false;
            }
            s.next_pc = s.auxs[aux::LP_START];
        }
        context_.block_end |= kBlockEndLoop;
        context_.flags |= kInstLoopEnd | kInstLoopDecrement;
        s.lpc_next = lp_count - 1;
        return true;
    }
}

template <InterpreterMode kMode>
void InterpreterEngine<kMode>::SetNextPcOrBtaAuxRegister(const Dcode& d, uint32_t target) {
    // A delayed transfer goes on through its slot instruction, which then continues at BTA.
    if ((d.flags & Dcode::kFlagDelaySlot) == 0) {
        state_.next_pc = target & state_.pc_mask;
    } else {
        state_.auxs[aux::BTA] = target & core_->aux_registers().mask(aux::BTA);
        if constexpr (kMode == kDebugInterpreterMode) {
            if (sim_options_.cosim && core_->delta() != nullptr) {
                core_->delta()->AddUop(
                    cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, aux::BTA, target});
            }
        }
    }
}

template <InterpreterMode kMode>
void InterpreterEngine<kMode>::BypassZeroOverheadLoopEndViaControlFlowInst() {
    if (isa_options_.IsPlover()) {
        state_.lpc_next += 1;
        context_.flags &= ~kInstLoopDecrement;
    } else if constexpr (kMode == kDebugInterpreterMode) {
        // The pass still counts: the decrement is a register write of its own.
        if (sim_options_.cosim && core_->delta() != nullptr) {
            core_->delta()->AddUop(cosim::RegUop<uint32_t>{kRegLpCount, state_.lpc_next, 0, 1});
        }
    }
    context_.flags &= ~kInstLoopEnd;
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::TakeIllegalSequenceException() {
    exception_.Vector(ExceptionVectorEnum::InstructionError)
        ->Cause(ExceptionCauseEnum::IllegalSequence)
        ->Param(ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    core_->EnterException();
    context_.flags &= ~kInstExecuted;
}

template <InterpreterMode kMode>
void InterpreterEngine<kMode>::RaiseInstructionError(ExceptionCauseEnum cause) {
    exception_.Vector(ExceptionVectorEnum::InstructionError)->Cause(cause)->Param(ExceptionParamEnum::Zero);
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    core_->EnterException();
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::EnterEcr(uint32_t ecr, uint32_t efa) {
    exception_.vector_number = (ecr >> 16) & 0xFF;
    exception_.cause_number = (ecr >> 8) & 0xFF;
    exception_.param_number = ecr & 0xFF;
    exception_.efa = efa;
    exception_.eret = state_.pc;
    core_->EnterException();
}

template <InterpreterMode kMode>
inline bool InterpreterEngine<kMode>::CheckExtensionPermissions(const Dcode& d) {
    // User mode first: it is the one test of the kernel-mode instruction.
    if (state_.U == 0) {
        return true;
    }
    const ExtensionManager* extensions = core_->units().extensions;
    if (extensions == nullptr || !extensions->IsPermissionCheckingEnabled()) {
        return true;
    }
    // Only a kernel-only instruction or one that needs a group XPU does not grant is looked at
    // closely: its condition, its operands and its register may still let it run.
    if (d.kernel_only == 0 && (d.xpu_perms & ~state_.auxs[aux::XPU]) == 0) {
        return true;
    }
    const bool has_limm = (d.imm_flags & Dcode::kImmLimm) != 0;
    const uint32_t missing =
        core_->GetMissingExtPermissions(state_.pc, d.inst, has_limm, has_limm ? d.imm1 : 0);
    if (missing == 0) {
        return true;
    }
    RaiseExtensionPermissionViolation(missing);
    return false;
}

template <InterpreterMode kMode>
void InterpreterEngine<kMode>::RaiseExtensionPermissionViolation(uint32_t missing) {
    exception_.Vector(ExceptionVectorEnum::PrivilegeViolation);
    if (missing == 0xFFFFFFFFu) {
        exception_.Cause(ExceptionCauseEnum::KernelOnlyExtension)->ParamValue(0);
    } else {
        exception_.Cause(ExceptionCauseEnum::DisabledExtension)
            ->ParamValue(31 - static_cast<uint32_t>(std::countl_zero(missing)));
    }
    exception_.efa = state_.pc;
    exception_.eret = state_.pc;
    core_->EnterException();
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::NotifyBeforeExecution(const Dcode& d) {
    const uint32_t active = ipt_->active_kinds();
    if ((active & ipt::IPTManager::kBeginInstructionActive) != 0) {
        ipt_->notify_begin_instruction_execution_ipt_handlers(state_.pc, d.size);
    }
    if ((active & ipt::IPTManager::kAboutToExecuteActive) != 0 && counters_ != nullptr) {
        const uint64_t count = counters_->counters()[Counter::kInterpretedInstructions] +
                               counters_->counters()[Counter::kNativeInstructions];
        // Resuming at the instruction that stopped does not notify a second time.
        if (count != context_.about_to_execute_stop &&
            ipt_->exec_about_to_execute_instruction_ipt_handlers(state_.pc)) {
            PostPendingAction(&state_, kPendingIptStop);
            context_.about_to_execute_stop = count;
            return false;
        }
    }
    if ((active & ipt::IPTManager::kEndInstructionActive) != 0 && sim_options_.cycle &&
        counters_ != nullptr) {
        context_.cycle_stamp = counters_->counters()[Counter::kCycles];
    }
    return true;
}

template <InterpreterMode kMode> bool InterpreterEngine<kMode>::ConditionHolds(const Dcode& d) {
    if (d.cc == 0 || condition_.Eval(d.cc)) {
        return true;
    }
    context_.flags &= ~kInstExecuted;
    return false;
}

template <InterpreterMode kMode> inline bool InterpreterEngine<kMode>::DispatchPlain(const Dcode& d) {
    const OpClass op_class = kOpClasses[d.opcode];
    if (op_class <= OpClass::kDataAlways) {
        if (op_class == OpClass::kData && !ConditionHolds(d)) {
            return true;
        }
        dp::Execute(d, state_, isa_options_.IsFinch());
        return true;
    }
    if constexpr (kMode == kFastInterpreterMode) {
        // The lean cycle runs without the memory model.
        return op_class == OpClass::kOther && counting_ == nullptr &&
               LoadStoreUnit<kMode>::ExecuteHit(d, page_cache_, state_, sim_options_.big_endian);
    }
    return false;
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::Dispatch(const Dcode& d) {
    // The common classes first, without the jump table of the switch.
    const OpClass op_class = kOpClasses[d.opcode];
    if (op_class <= OpClass::kDataAlways) {
        if (op_class == OpClass::kData && !ConditionHolds(d)) {
            return;
        }
        dp::Execute(d, state_, isa_options_.IsFinch());
        if constexpr (kMode == kDebugInterpreterMode) {
            if (d.opcode >= OpCode::mul64 && d.opcode <= OpCode::mulu64_dsp && core_->trace_flag()) {
                core_->TraceMUL64(d.opcode >= OpCode::mul64_dsp);
            }
        }
        return;
    }
    if (op_class == OpClass::kControl) {
        ExecuteControlFlow(d);
        return;
    }
    switch (op_class) {
    case OpClass::kData:
    case OpClass::kDataAlways:
    case OpClass::kControl:
        return;
    case OpClass::kNop:
        return;
    // Data processing, control flow and the built-in DSP operations leave the run state alone;
    // after anything else the run loop tests it again.
    case OpClass::kException:
        recheck_ = true;
        ExecuteExceptionRecord(d, d.opcode == OpCode::exception);
        return;
    case OpClass::kExtension:
        if (d.opcode == OpCode::zornext_dsp_inst && builtin_dsp_) {
            ExecuteDsp(d);
            return;
        }
        recheck_ = true;
        ExecuteExtensionGroup(d);
        return;
    case OpClass::kOther:
        if (IsLoadStoreOpcode(d.opcode)) {
            ExecuteLoadStore(d);
            return;
        }
        recheck_ = true;
        ExecuteByOtherUnit(d);
        return;
    }
}

template <InterpreterMode kMode>
inline void InterpreterEngine<kMode>::TakeBranch(const Dcode& d, uint32_t target, uint32_t kind_counter) {
    SetNextPcOrBtaAuxRegister(d, target);
    const bool delay = (d.flags & Dcode::kFlagDelaySlot) != 0;
    context_.flags |= kInstTaken;
    if (delay) {
        context_.flags |= kInstDelaySlotFollows;
    }
    if ((context_.flags & kInstLoopEnd) != 0) {
        BypassZeroOverheadLoopEndViaControlFlowInst();
    }
    if (counting_ != nullptr) {
        counting_->IncIfEnabled(Counter::kJumpTaken);
        counting_->IncIfEnabled(kind_counter);
        if (delay) {
            counting_->IncIfEnabled(Counter::kJumpDelaySlot);
        } else if (counting_->IsHistogramEnabled(Counter::kDkilledFrequency)) {
            counting_->histogram(Counter::kDkilledFrequency)->inc(state_.pc + d.size);
        }
    }
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::Link(const Dcode& d, uint32_t target) {
    // The return address skips the delay slot when there is one: fetch_size spans both.
    *d.dst1 = state_.pc + d.fetch_size;
    if (counting_ != nullptr) {
        counting_->IncIfEnabled(Counter::kCall);
        if (counting_->IsHistogramEnabled(Counter::kCallFrequency)) {
            counting_->histogram(Counter::kCallFrequency)->inc(target);
        }
        if (counting_->IsMultiHistogramEnabled(Counter::kCallGraph)) {
            counting_->multi_histogram(Counter::kCallGraph)->inc(state_.pc, target);
        }
    }
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::ExecuteControlFlow(const Dcode& d) {
    State& s = state_;
    if (s.D != 0 || s.ES != 0) {
        TakeIllegalSequenceException();
        return;
    }
    const uint32_t a = d.src1 != nullptr ? *d.src1 : 0;
    const uint32_t b = d.src2 != nullptr ? *d.src2 : 0;
    const bool linking = (d.flags & Dcode::kFlagLink) != 0;
    auto mark_block_end = [&] {
        if ((d.flags & Dcode::kFlagDelaySlot) != 0) {
            context_.pending_block_end = kBlockEndControlTransfer;
        } else {
            context_.block_end |= kBlockEndControlTransfer;
        }
    };
    auto count = [&](uint32_t id) {
        if (counting_ != nullptr) {
            counting_->IncIfEnabled(id);
        }
    };
    auto histogram_call = [&](uint32_t target) {
        if (counting_ != nullptr && counting_->IsHistogramEnabled(Counter::kCallFrequency)) {
            counting_->histogram(Counter::kCallFrequency)->inc(target);
        }
    };
    switch (d.opcode) {
    case OpCode::bcc:
    case OpCode::br:
    case OpCode::jcc_src1:
    case OpCode::jcc_src2: {
        mark_block_end();
        count(Counter::kJump);
        if (d.opcode == OpCode::bcc || d.opcode == OpCode::jcc_src1 || d.opcode == OpCode::jcc_src2) {
            if (!ConditionHolds(d)) {
                return;
            }
        }
        const uint32_t target = d.opcode == OpCode::jcc_src1   ? a
                                : d.opcode == OpCode::jcc_src2 ? b
                                                               : d.target;
        TakeBranch(d, target,
                   d.opcode == OpCode::br ? Counter::kJumpUnconditional : Counter::kJumpConditional);
        if (linking) {
            Link(d, target);
        }
        return;
    }
    case OpCode::brcc:
    case OpCode::bbit0:
    case OpCode::bbit1: {
        mark_block_end();
        count(Counter::kJump);
        bool taken = false;
        if (d.opcode == OpCode::brcc) {
            if (!BrccHolds(d.cc, a, b, &taken)) {
                Assertion{__FILE__, __LINE__}.Fail("UNREACHABLE CODE: %s",
                                                   "ERROR: Unexpected Bcc condition)");
            }
        } else {
            const bool bit = ((a >> (b & 31)) & 1) != 0;
            taken = d.opcode == OpCode::bbit1 ? bit : !bit;
        }
        if (!taken) {
            context_.flags &= ~(kInstExecuted | kInstTaken);
            return;
        }
        context_.flags |= kInstExecuted;
        TakeBranch(d, d.target, Counter::kJumpConditional);
        return;
    }
    case OpCode::lpcc: {
        context_.block_end |= kBlockEndControlTransfer;
        count(Counter::kLoop);
        const uint32_t loop_end = d.target & s.pc_mask;
        const uint32_t loop_start = (s.pc + d.size) & s.pc_mask;
        // The translator learns the loop whether or not it is entered.
        if (LoopRegistryInterface* loops = core_->units().loops) {
            loops->Add(loop_end, loop_start);
        }
        if (ConditionHolds(d)) {
            // Auxiliary-register writes reach code outside the lean cycle.
            recheck_ = true;
            core_->AuxRegWrite(aux::LP_START, loop_start, 0);
            core_->AuxRegWrite(aux::LP_END, loop_end, 0);
            s.L = 0;
            if constexpr (kMode == kDebugInterpreterMode) {
                if (core_->trace_flag()) {
                    core_->TraceLoopInst(0, loop_end);
                }
                if (sim_options_.cosim && core_->delta() != nullptr) {
                    core_->delta()->AddUop(
                        cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, aux::LP_START, loop_start});
                    core_->delta()->AddUop(
                        cosim::MemUop<uint32_t>{cosim::delta::kUopAuxWrite, 4, aux::LP_END, loop_end});
                }
            }
            return;
        }
        context_.flags |= kInstTaken;
        s.next_pc = loop_end;
        if ((context_.flags & kInstLoopEnd) != 0) {
            BypassZeroOverheadLoopEndViaControlFlowInst();
        }
        if constexpr (kMode == kDebugInterpreterMode) {
            if (core_->trace_flag()) {
                core_->TraceLoopInst(1, loop_end);
            }
        }
        return;
    }
    case OpCode::bi:
    case OpCode::bih:
        context_.block_end |= kBlockEndControlTransfer;
        context_.flags |= kInstTaken;
        s.next_pc = (s.pc + d.size + (b << (d.opcode == OpCode::bi ? 2 : 1))) & s.pc_mask;
        count(Counter::kBranchIndexed);
        return;
    case OpCode::jli_s: {
        context_.block_end |= kBlockEndControlTransfer;
        context_.flags |= kInstTaken;
        const uint32_t target = a + b;
        s.next_pc = target & s.pc_mask;
        count(Counter::kJumpLinkIndexed);
        *d.dst1 = s.pc + d.fetch_size;
        histogram_call(target);
        return;
    }
    case OpCode::ei_s: {
        context_.block_end |= kBlockEndControlTransfer;
        context_.flags |= kInstTaken | kInstExecutionSlotFollows;
        const uint32_t target = a + b;
        s.next_pc = target & s.pc_mask;
        // The table entry returns behind this 16-bit instruction.
        s.auxs[aux::BTA] = (s.pc + 2) & s.pc_mask;
        histogram_call(target);
        return;
    }
    case OpCode::j_f_ilink1:
    case OpCode::j_f_ilink2:
        context_.block_end |= kBlockEndControlTransfer;
        if (!ConditionHolds(d)) {
            return;
        }
        context_.flags |= kInstTaken;
        if ((context_.flags & kInstLoopEnd) != 0) {
            BypassZeroOverheadLoopEndViaControlFlowInst();
        }
        // Leaving the interrupt may change the mode and with it the page cache.
        recheck_ = true;
        core_->ExitInterrupt(d.opcode == OpCode::j_f_ilink1 ? 1 : 2);
        if (s.D != 0) {
            context_.flags |= kInstDelaySlotFollows;
        }
        return;
    default:
        return;
    }
}

template <InterpreterMode kMode>
void InterpreterEngine<kMode>::ExecuteExceptionRecord(const Dcode& d, bool test_condition) {
    State& s = state_;
    const bool slot_forbidden = (d.errors & Dcode::kErrorControlTransfer) != 0;
    const bool in_slot = s.D != 0 || s.ES != 0;
    if (test_condition && (d.flags & Dcode::kFlagConditionalException) != 0) {
        if (slot_forbidden && in_slot) {
            RaiseInstructionError(ExceptionCauseEnum::IllegalSequence);
            context_.flags &= ~kInstExecuted;
            return;
        }
        if (!ConditionHolds(d)) {
            return;
        }
    }
    const uint32_t ecr = d.imm2;
    const uint32_t illegal =
        exception_.GetEcrEncoding(ExceptionVectorEnum::InstructionError,
                                  ExceptionCauseEnum::IllegalInstruction, ExceptionParamEnum::Zero);
    if (slot_forbidden && in_slot && ecr != illegal) {
        RaiseInstructionError(ExceptionCauseEnum::IllegalSequence);
        return;
    }
    EnterEcr(ecr, s.pc);
    if (ecr == 0) {
        // A record without a code ends the run.
        core_->SetRunning(false);
    }
}

// The DSP operations (second-generation multiplies, divides and remainders among them) go to
// the DSP engine. The system and special instructions and the other extension groups are not
// part of this engine yet: their records fault as an undecodable instruction would.
template <InterpreterMode kMode> void InterpreterEngine<kMode>::ExecuteByOtherUnit(const Dcode& d) {
    if (ExecuteSystemInstruction(d)) {
        return;
    }
    if (d.opcode >= OpCode::minidl && d.opcode <= OpCode::maxabss) {
        ExecuteDspPackA(d);
        return;
    }
    if (d.opcode >= OpCode::vbfdw && d.opcode <= OpCode::mulhflw) {
        ExecuteXmac(d);
        return;
    }
    if (d.opcode >= OpCode::eia_zop && d.opcode <= OpCode::zornext_bitstream_inst) {
        ExecuteExtensionGroup(d);
        return;
    }
    RaiseInstructionError(ExceptionCauseEnum::IllegalInstruction);
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::ExecuteLoadStore(const Dcode& d) {
    if (d.opcode == OpCode::ldi && !ConditionHolds(d)) {
        return;
    }
    // enter_s and leave_s transfer control and so cannot stand in a slot.
    if ((d.opcode == OpCode::enter || d.opcode == OpCode::leave) && (state_.D != 0 || state_.ES != 0)) {
        recheck_ = true;
        TakeIllegalSequenceException();
        return;
    }
    if constexpr (kMode == kFastInterpreterMode) {
        if (counting_ == nullptr && !sim_options_.memory_model &&
            LoadStoreUnit<kMode>::ExecuteHit(d, page_cache_, state_, sim_options_.big_endian)) {
            return;
        }
    }
    LoadStoreUnit<kMode> unit(core_, &context_, counting_);
    unit.Execute(d);
    // Only an access that left the host-memory hit path may have reached code that changes what
    // the run loop tests.
    if (unit.LeftHitPath()) {
        recheck_ = true;
    }
}

template <InterpreterMode kMode>
inline bool InterpreterEngine<kMode>::IsDirectDsp(const Dcode& d, uint32_t direct) {
    const uint32_t op = d.sub_op & 0xFF;
    static_assert(static_cast<uint32_t>(ExtDspOp::remu) < 32, "the direct operations fit the mask");
    // The mask is empty unless the DSP engine is the built-in one.
    return op < 32 && ((direct >> op) & 1) != 0;
}

template <InterpreterMode kMode>
inline bool InterpreterEngine<kMode>::ExecuteDirectDsp(const Dcode& d, State& state) {
    const uint32_t b = dsp::ValueOf(d.src1);
    const uint32_t c = dsp::ValueOf(d.src2);
    const bool set_flags = d.set_flags != 0;
    uint32_t discarded = 0;
    uint32_t* const product = d.dst1 != nullptr ? d.dst1 : &discarded;
    uint32_t* const quotient = d.dst2 != nullptr ? d.dst2 : &discarded;
    const bool write = (d.dst_flags & Dcode::kDst2) != 0;
    // The products of halves and the high words, as the multiply unit forms them: Z and N of
    // the result (N clear for the unsigned ones), V cleared.
    const auto deliver = [&](uint32_t result, bool negative) {
        *product = result;
        if (set_flags) {
            state.Z = result == 0;
            state.N = negative;
            state.V = 0;
        }
    };
    // One case per operation, so that each runs without testing which one it is; the mask of
    // direct operations admits only these ten.
    switch (static_cast<ExtDspOp>(d.sub_op & 0xFF)) {
    case ExtDspOp::mpyw: {
        const auto result =
            static_cast<uint32_t>(int32_t{static_cast<int16_t>(b)} * int32_t{static_cast<int16_t>(c)});
        deliver(result, (result >> 31) != 0);
        return true;
    }
    case ExtDspOp::mpyuw:
        deliver((b & 0xFFFFu) * (c & 0xFFFFu), false);
        return true;
    case ExtDspOp::mpyh: {
        const auto result = static_cast<uint32_t>(
            static_cast<uint64_t>(int64_t{static_cast<int32_t>(b)} * int64_t{static_cast<int32_t>(c)}) >> 32);
        deliver(result, (result >> 31) != 0);
        return true;
    }
    case ExtDspOp::mpyhu:
        deliver(static_cast<uint32_t>((uint64_t{b} * c) >> 32), false);
        return true;
    case ExtDspOp::mpy:
        MpyOptionExtension::Multiply(state, true, b, c, product, set_flags);
        return true;
    case ExtDspOp::mpyu:
        MpyOptionExtension::Multiply(state, false, b, c, product, set_flags);
        return true;
    case ExtDspOp::div:
        return MpyOptionExtension::DivideDefined(state, ExtDspOp::div, b, c, quotient, write, set_flags);
    case ExtDspOp::divu:
        return MpyOptionExtension::DivideDefined(state, ExtDspOp::divu, b, c, quotient, write, set_flags);
    case ExtDspOp::rem:
        return MpyOptionExtension::DivideDefined(state, ExtDspOp::rem, b, c, quotient, write, set_flags);
    default:
        return MpyOptionExtension::DivideDefined(state, ExtDspOp::remu, b, c, quotient, write, set_flags);
    }
}

template <InterpreterMode kMode> inline void InterpreterEngine<kMode>::ExecuteDsp(const Dcode& d) {
    if (IsDirectDsp(d)) {
        // Both shapes, two operands and division, test the condition.
        if (d.cc != 0) {
            if (!condition_.Eval(d.cc)) {
                context_.flags &= ~kInstExecuted;
                return;
            }
            context_.flags |= kInstExecuted;
        }
        if (ExecuteDirectDsp(d, state_)) {
            return;
        }
        // A zero divisor or the overflowing pair: the unit's routine raises or sets the flags.
    }
    dsp::ExecuteDspRecord(state_, *core_->dsp(), condition_, sim_options_.big_endian, &context_);
}

template <InterpreterMode kMode>
template <bool kLean, bool kPlain>
inline void InterpreterEngine<kMode>::Commit(const Dcode& d) {
    static_assert(kLean || !kPlain, "only the lean cycle knows an instruction to be plain");
    State& s = state_;
    if (!kPlain && (context_.flags & kInstNotCompleted) != 0) {
        return;
    }
    if (!kPlain && s.raise_exception != 0) {
        // The accesses made before the fault are charged all the same.
        if (!kLean && sim_options_.memory_model) {
            HandleMetronAndMemoryModelUpdates();
        }
        TraceRaisedException();
        if constexpr (kLean) {
            recheck_ = true;
        }
        return;
    }
    if constexpr (!kLean) {
        CommitOptionalFeatures(d);
    }
    // Everything is read before the byte-wide slot flags are written, which the compiler must
    // assume may alias any field.
    // A write of LP_COUNT as a register lands in lpc_next.
    const uint32_t next_pc = s.next_pc & s.pc_mask;
    const uint32_t lpc_next = s.lpc_next & s.lpc_mask;
    // A plain instruction opens no slot.
    const uint16_t flags = kPlain ? 0 : context_.flags;
    s.next_pc = next_pc;
    s.lpc_next = lpc_next;
    if ((flags & (kInstDelaySlotFollows | kInstExecutionSlotFollows)) == 0) {
        s.D = 0;
        s.ES = 0;
    } else {
        s.D = (flags & kInstDelaySlotFollows) != 0;
        s.ES = (flags & kInstExecutionSlotFollows) != 0;
    }
    if constexpr (kMode == kDebugInterpreterMode) {
        if (sim_options_.cosim && core_->delta() != nullptr) {
            FinaliseDelta();
        }
    }
    s.pc = next_pc;
    s.R[kRegPcl] = next_pc & ~3u;
    s.R[kRegLpCount] = lpc_next;
    *instruction_count_ += 1;

    if constexpr (kMode == kDebugInterpreterMode) {
        FinaliseTrace();
    }
    if (!kPlain && context_.exception != 0) {
        HandlePostCommitException();
    }
    if constexpr (kMode == kDebugInterpreterMode) {
        if (core_->trace_flag() && d.opcode != OpCode::ext_inst) {
            core_->TraceCommit((context_.flags & kInstExecuted) != 0);
        }
    }
    const bool watched = kLean ? s.pc == watched_pc_
                               : (core_->feature_mask() & kFeatureWatchBlockedPeek) != 0 &&
                                     s.pc == static_cast<uint32_t>(cpu_options_.hlink_blocked_peek);
    if (watched) {
        ServeBlockedPeek();
        if constexpr (kLean) {
            recheck_ = true;
        }
    }
    if constexpr (!kLean) {
        if (ipt_ != nullptr && (ipt_->active_kinds() & ipt::IPTManager::kBeginBasicBlockActive) != 0 &&
            context_.block_end != 0) {
            ipt_->notify_begin_basic_block_instruction_execution_ipt_handlers(s.pc);
        }
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::ServeBlockedPeek() {
    // The target waits in its blocked-peek routine for the reply to the request it left.
    // Without the hostlink switch the run ends here instead.
    if (cpu_options_.hlink) {
        if (hostlink::HostlinkInterface* corvid = core_->hostlink(hostlink::HostlinkInterface::kCorvid)) {
            corvid->ProcessRequest();
        }
    } else {
        core_->SetRunning(false);
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::CommitOptionalFeatures(const Dcode& d) {
    const State& s = state_;
    if (sim_options_.memory_model) {
        HandleMetronAndMemoryModelUpdates();
    }
    if ((core_->feature_mask() & kFeatureJotter) != 0 && (context_.flags & kInstJotter) != 0 &&
        context_.exception == 0 && d.opcode != OpCode::rtie) {
        JotterPushBranchHelper();
    }
    // The history switch counts as profiling, so that this one test covers both.
    if (counters_ != nullptr && counters_->profiling()) {
        FinaliseProfile();
        if (sim_options_.instr_history) {
            if (InstructionHistoryInterface* history = core_->instruction_history()) {
                history->Push(s.pc);
            }
        }
    }
    if (ipt_ != nullptr && (ipt_->active_kinds() & ipt::IPTManager::kEndInstructionActive) != 0) {
        const uint64_t cycles = sim_options_.cycle && counters_ != nullptr
                                    ? counters_->counters()[Counter::kCycles] - context_.cycle_stamp
                                    : 1;
        ipt_->notify_end_instruction_execution_ipt_handlers(s.pc, static_cast<uint32_t>(cycles));
    }
}

template <InterpreterMode kMode> void InterpreterEngine<kMode>::HandlePostCommitException() {
    const uint32_t ecr = context_.exception;
    if (cpu_options_.emt && ((ecr >> 16) & 0xFF) == exception_.GetVectorNumber(ExceptionVectorEnum::Trap)) {
        // System-call emulation swallows the trap: the program goes on at the next instruction.
        if (hostlink::HostlinkInterface* gnu = core_->hostlink(hostlink::HostlinkInterface::kGnu)) {
            gnu->ProcessRequest();
        }
        return;
    }
    exception_.vector_number = (ecr >> 16) & 0xFF;
    exception_.cause_number = (ecr >> 8) & 0xFF;
    exception_.param_number = ecr & 0xFF;
    exception_.efa = context_.fault_address;
    exception_.eret = state_.next_pc & state_.pc_mask;
    core_->EnterException();
}

template class InterpreterEngine<kDebugInterpreterMode>;
template class InterpreterEngine<kFastInterpreterMode>;

namespace {

ExecutionEngineInterface* CreateDebugInterpreter(Processor* core) {
    return new InterpreterEngine<kDebugInterpreterMode>(core);
}

ExecutionEngineInterface* CreateFastInterpreter(Processor* core) {
    return new InterpreterEngine<kFastInterpreterMode>(core);
}

} // namespace

void RegisterInterpreterEngines() {
    ExecutionEngineInterface::GetFactory()->Register(ExecutionEngineInterface::kDebugInterpreter,
                                                     CreateDebugInterpreter);
    ExecutionEngineInterface::GetFactory()->Register(ExecutionEngineInterface::kFastInterpreter,
                                                     CreateFastInterpreter);
}

} // namespace kestro::sys::cpu::exu
