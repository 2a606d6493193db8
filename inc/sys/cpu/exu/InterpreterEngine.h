#ifndef KESTRO_SYS_CPU_EXU_INTERPRETERENGINE_H
#define KESTRO_SYS_CPU_EXU_INTERPRETERENGINE_H

#include <cstdint>
#include <memory>

#include "sys/cpu/ConditionCode.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/exu/InstructionContext.h"
#include "sys/cpu/exu/StatelessExecutionEngineInterface.h"

namespace kestro::arch::conf {
class CpuOptions;
class IsaOptions;
class SimOptions;
} // namespace kestro::arch::conf
namespace kestro::isa::zorn {
class Dcode;
class DcodeCache;
} // namespace kestro::isa::zorn
namespace kestro::ipt {
class IPTManager;
}

namespace kestro::sys::cpu {
class ConditionCode;
class PageCache;
class Processor;
class Registers;
struct PTCEntry;
struct State;
class SteppedBlock;
namespace pct {
class PerformanceCounters;
}
namespace xy {
class XyMemoryInterface;
}
} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::exu {

// The two instances of the one engine body: the debug engine also feeds the trace and the
// co-simulation record, the fast engine compiles none of it.
enum InterpreterMode : uint8_t {
    kDebugInterpreterMode = 0,
    kFastInterpreterMode = 1,
};

// Executes one instruction per call against its core: decoded-instruction lookup, pending fetch
// exceptions, the next-PC rules of delay slots, execution slots and zero-overhead loops, the
// opcode semantics and the commit of PC, PCL, LP_COUNT, the slot state and the counters.
template <InterpreterMode kMode> class InterpreterEngine final : public ExecutionEngineInterface {
public:
    explicit InterpreterEngine(Processor* core);
    bool Execute() override;
    bool ExecuteRun() override;
    // Runs on the lean path while IsLean() holds; the debug engine has no such run.
    bool ExecuteBlock(BlockRun* run, bool* result, SteppedBlock* block) override;
    // The lean cycle of one instruction while IsLean() holds, else Execute.
    bool ExecuteOne() override;
    // The body of Execute, for callers that hold the engine by its own type and run many
    // instructions in a row: the whole cycle is expanded into the caller. The lean cycle leaves
    // out every optional feature (profiling, instrumentation points, memory model, Jotter,
    // blocked-peek watch); it runs only while IsLean() holds.
    // `page_shift` is the page cache's page-number shift, which the lean cycle keeps at hand.
    template <bool kLean = false> [[gnu::always_inline]] bool Step(uint32_t page_shift = 0);
    // No optional feature of the commit is on: the lean cycle does all the instruction needs.
    bool IsLean() const;

    // The fetcher of the decoded-instruction cache look-up.
    bool IsFetchPageCached(uint32_t pc);
    bool FetchAndDecode(uint32_t pc, isa::zorn::Dcode* record);

private:
    // The fast engine's run while IsLean() holds: the short path of the plain instructions in
    // a loop of its own, the full lean cycle for the rest. For a block (kBlock) the run ends
    // where the block ends on the short path, or after one instruction of the full cycle, with
    // what it ran in `*run`; at a block end on the short path `block` may link the next one, on
    // which the run goes on.
    template <bool kBlock> bool RunLean(BlockRun* run, SteppedBlock* block);
    [[gnu::noinline]] bool StepLean(uint32_t page_shift);
    // Anything the run loop would do besides counting: the run ends for it.
    bool RunLoopNeeded();
    // No extension takes the writes of the loop registers, which lp then makes on the short path.
    bool PlainLoopWrites() const;
    // The short path enters the page of `pc`: the base address of the page, found mapped in the
    // fetch table, or kNoFetchPage when it is not or when another thread has posted an action or
    // stopped the core (`running`), for which the short path ends. The last page of the address
    // space (by `pc_mask`) is never entered.
    static constexpr uint32_t kNoFetchPage = 1;
    [[gnu::noinline]] uint32_t EnterFetchPage(uint32_t pc, uint32_t pc_mask, const uint32_t& running);
    template <bool kExecutionSlot> [[gnu::always_inline]] bool ComputeNextProgramCounter();
    void SetNextPcOrBtaAuxRegister(const isa::zorn::Dcode& d, uint32_t target);
    void BypassZeroOverheadLoopEndViaControlFlowInst();
    void TakeIllegalSequenceException();
    void HandlePostCommitException();
    // InstructionError with `cause`, EFA = ERET = PC, entered at once.
    void RaiseInstructionError(exc::ExceptionCauseEnum cause);
    // Enters the exception of `ecr` (family numbering) with EFA `efa` and ERET = PC.
    void EnterEcr(uint32_t ecr, uint32_t efa);
    // Every instruction passes the test; only a user-mode instruction can fail it.
    [[gnu::always_inline]] bool CheckExtensionPermissions(const isa::zorn::Dcode& d);
    void RaiseExtensionPermissionViolation(uint32_t missing);
    bool NotifyBeforeExecution(const isa::zorn::Dcode& d);

    // The per-instruction steps are expanded into Step, so that the common instruction runs
    // without calls.
    [[gnu::always_inline]] void Dispatch(const isa::zorn::Dcode& d);
    // The lean cycle's dispatch of the plain instructions: data processing, and in the fast
    // engine a word, half or byte load or store that hits host memory while no access is
    // counted. False, with nothing done, for any other instruction, which Dispatch then runs.
    [[gnu::always_inline]] bool DispatchPlain(const isa::zorn::Dcode& d);
    bool ConditionHolds(const isa::zorn::Dcode& d);
    [[gnu::always_inline]] void ExecuteControlFlow(const isa::zorn::Dcode& d);
    [[gnu::always_inline]] void TakeBranch(const isa::zorn::Dcode& d, uint32_t target, uint32_t kind_counter);
    [[gnu::always_inline]] void Link(const isa::zorn::Dcode& d, uint32_t target);
    void ExecuteExceptionRecord(const isa::zorn::Dcode& d, bool test_condition);
    // Instructions whose semantics another unit provides (system, DSP, extensions).
    void ExecuteByOtherUnit(const isa::zorn::Dcode& d);
    // The first-generation DSP option instructions: the dual 16-bit operations of DSP pack A
    // (minidl to maxabss) in place, the XMAC group (vbfdw to mulhflw) through the core's
    // DspExtension.
    void ExecuteDspPackA(const isa::zorn::Dcode& d);
    void ExecuteXmac(const isa::zorn::Dcode& d);
    // Loads, stores, enter_s and leave_s, through the load/store unit.
    [[gnu::always_inline]] void ExecuteLoadStore(const isa::zorn::Dcode& d);
    // The auxiliary-register, status, sleep, trap, break and return instructions; false for an
    // opcode of another group.
    bool ExecuteSystemInstruction(const isa::zorn::Dcode& d);
    // Raises `vector`/`cause` with parameter 0, EFA = ERET = PC.
    void RaiseException(exc::ExceptionVectorEnum vector, exc::ExceptionCauseEnum cause);
    // Commit-time finishing: the branch-history push and, in the debug engine, the write-back
    // and loop items of the trace line.
    void JotterPushBranchHelper();
    void FinaliseTrace();
    // Debug engine in a co-simulation: the committed instruction's update record (PC, STATUS32,
    // instruction word, conditions and register write-backs).
    void FinaliseDelta();
    // Memory-model timing at the end of an instruction: the fetch and the queued data accesses
    // are charged to the core's memory timing models, then the pipeline model advances.
    void HandleMetronAndMemoryModelUpdates();
    // The profiling counters and histograms of a committed instruction.
    void FinaliseProfile();
    // The instructions that other units execute: the extension groups, the stateless engines,
    // the XY and bit-stream units (op 169 to 178).
    void ExecuteExtensionGroup(const isa::zorn::Dcode& d);
    // An instruction of an extension plug-in: one it registered (eia_zop to eia_dop), one its
    // instruction API decoded (ext_inst).
    void ExecuteEiaInstruction(const isa::zorn::Dcode& d);
    void ExecutePluginInstruction(const isa::zorn::Dcode& d);
    // Debug engine while tracing: the exception entered by this instruction joins its trace line.
    void TraceRaisedException();
    // A plain instruction (kPlain) cannot have raised, been left incomplete, opened a slot or
    // posted an exception: its commit does not test for them.
    template <bool kLean, bool kPlain = false> [[gnu::always_inline]] void Commit(const isa::zorn::Dcode& d);
    // The commit work of the optional features before the PC moves: memory-model timing, the
    // Jotter push, profiling with the instruction history, the end-instruction subscribers.
    void CommitOptionalFeatures(const isa::zorn::Dcode& d);
    // XY memory operands (full cycle only: a core with XY memory never runs the lean one).
    // Before the instruction: its sources are read and its destinations checked; false when
    // that faulted (the exception is entered). After it and before its commit: the
    // destinations of an executed instruction are written and the pointers advanced; a fault
    // there puts STATUS32 back as it was before the instruction and enters the exception, so
    // that the instruction does not commit.
    bool HasXyOperands(const isa::zorn::Dcode& d) const;
    // Extension core registers (full cycle only: a core with them never runs the lean one).
    // Before the instruction its sources that an extension owns are read from it, after it its
    // destinations are written back; false, with the instruction error entered, when the
    // extension refuses.
    bool MoveExtensionRegisters(const isa::zorn::Dcode& d, bool to_extension);
    bool ReadExtensionSources(const isa::zorn::Dcode& d);
    bool WriteExtensionDestinations(const isa::zorn::Dcode& d);
    bool PrepareXyOperands(const isa::zorn::Dcode& d);
    void CommitXyOperands(const isa::zorn::Dcode& d);
    void FailXyCommit();
    // The hostlink's blocked-peek address while the core watches it, else kNoWatchedPc; and the
    // service of a committed instruction that reached it.
    uint32_t WatchedPc() const;
    void ServeBlockedPeek();
    // The DSP instructions of the built-in DSP engine run here, without its virtual call.
    [[gnu::always_inline]] void ExecuteDsp(const isa::zorn::Dcode& d);
    // A word multiply, divide or remainder that ExecuteDsp computes on the operands themselves;
    // and that computation, false with nothing done for a zero divisor or the overflowing pair.
    bool IsDirectDsp(const isa::zorn::Dcode& d) const { return IsDirectDsp(d, direct_dsp_ops_); }
    // Whether `d` is one of the operations of the mask `direct` (see direct_dsp_ops_).
    static bool IsDirectDsp(const isa::zorn::Dcode& d, uint32_t direct);
    [[gnu::always_inline]] static bool ExecuteDirectDsp(const isa::zorn::Dcode& d, State& state);

    // The core keeps no evaluator of its own: the engine's reads the core's live flags.
    ConditionCode condition_;
    Processor* core_;
    State& state_;
    isa::zorn::DcodeCache& dcode_cache_;
    PageCache& page_cache_;
    InstructionContext& context_;
    pct::PerformanceCounters* counters_;
    exc::Exception& exception_;
    ipt::IPTManager* ipt_;
    const arch::conf::SimOptions& sim_options_;
    const arch::conf::CpuOptions& cpu_options_;
    const arch::conf::IsaOptions& isa_options_;
    // The core's XY memory unit while it has XY memory, else null.
    xy::XyMemoryInterface* xy_ = nullptr;
    // The engines of the instruction groups handed on, by StatelessEngineKind; null for a kind
    // nobody provides yet.
    std::unique_ptr<StatelessExecutionEngineInterface> stateless_[4];
    // The counters while any counter beyond the instruction and cycle totals, or any histogram,
    // is enabled, else null: the branches and accesses of a run that counts nothing else skip
    // every per-counter test. Refreshed wherever the run loops test their state again.
    void RefreshCounting();
    pct::PerformanceCounters* counting_ = nullptr;
    // The interpreted-instruction counter, or a word of the engine's own on a core without
    // counters, so that the commit counts without a test.
    uint64_t uncounted_ = 0;
    uint64_t* instruction_count_ = &uncounted_;
    // The DSP engine is the built-in one, whose work ExecuteDsp does in place.
    bool builtin_dsp_ = false;
    // The word multiplies and divides (bit n for DSP operation n) that the multiply unit owns in
    // the core's DSP table, so that ExecuteDsp computes them on the operands themselves; empty
    // unless the DSP engine is the built-in one.
    uint32_t direct_dsp_ops_ = 0;
    // Set by the lean cycle for an instruction that may have changed what the run loop tests
    // (run state, engine, trace switch, optional features): the loop tests them all again.
    bool recheck_ = false;
    // STATUS32 as an instruction with XY operands found it, for a fault of its destinations.
    uint32_t saved_status32_ = 0;
    static constexpr uint32_t kNoWatchedPc = 0xFFFFFFFFu;
    // The lean cycle's copy of WatchedPc(), taken when the loop starts or tests again.
    uint32_t watched_pc_ = kNoWatchedPc;
    // The fetch-table entry of the last page found mapped, with its tag then; valid within one
    // run of the engine between instructions that may rebuild the page cache.
    void ForgetFetchMemo();
    // The instruction's pending exception, its fault address and the core's raised-exception
    // mark, as every instruction starts with them.
    void ClearExceptionFields();
    // The look-up of the lean cycle. Within a lean run the fetch table changes only through an
    // instruction that sets recheck_, after which the memo is forgotten, so an instruction on
    // the memo's page is trusted on the page number alone.
    struct LeanFetcher {
        InterpreterEngine& engine;
        uint32_t page_shift;
        bool fetched = false;
        bool IsFetchPageCached(uint32_t pc) {
            return (pc >> page_shift) == engine.fetch_memo_page_ || engine.IsFetchPageCached(pc);
        }
        bool FetchAndDecode(uint32_t pc, isa::zorn::Dcode* record) {
            fetched = true;
            return engine.FetchAndDecode(pc, record);
        }
    };
    static constexpr uint32_t kNoFetchMemoPage = 0xFFFFFFFFu;
    uint32_t fetch_memo_page_ = kNoFetchMemoPage;
    uint32_t fetch_memo_tag_ = 0;
    const PTCEntry* fetch_memo_entry_ = nullptr;
};

extern template class InterpreterEngine<kDebugInterpreterMode>;
extern template class InterpreterEngine<kFastInterpreterMode>;

} // namespace kestro::sys::cpu::exu

#endif
