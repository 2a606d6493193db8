#ifndef KESTRO_SYS_CPU_RUNLOOP_H
#define KESTRO_SYS_CPU_RUNLOOP_H

#include <cstdint>
#include <memory>
#include <vector>

#include "translate/TranslationCache.h"

namespace kestro::util {
class CounterTimer;
}

namespace kestro::sys::cpu {

class Processor;
struct PTCEntry;
class SteppedBlock;
struct State;
namespace exu {
class ExecutionEngineInterface;
}
namespace timer {
class TimerInterface;
}
namespace jit {
class TranslationPort;
}

// The run loops of one core and what only they keep: the two execution engines and the current
// one, the jump cache of native entry points, the block-end flags of block stepping and the
// flags they share with other threads (force interpretation, native code running), which are
// only ever accessed atomically. Each loop answers the last step's result (false: the core is
// halted).
class RunLoop {
public:
    // Block-end flags set by block stepping.
    enum BlockEnd : uint8_t {
        kBlockEndActionpoint = 0x1,
        // The block ended at a zero-overhead loop's end.
        kBlockEndLoop = 0x2,
        kBlockEndCrossesPage = 0x4,
        kBlockEndAtPageEnd = 0x8,
        kBlockEndFetchException = 0x10,
    };
    // A native entry point of the jump cache.
    using NativeEntry = translate::NativeFunction;

    RunLoop(Processor* core, State* state);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The core's timer (null for none) and the registry's execution and profiling timers (null
    // for none), which the loops start and stop.
    void BindTimers(timer::TimerInterface* timer, util::CounterTimer* execution, util::CounterTimer* profile);
    util::CounterTimer* execution_timer() const { return exec_timer_; }
    util::CounterTimer* profile_timer() const { return prof_timer_; }

    bool RunInInterpreter(uint32_t n);
    bool RunInMixedMode(uint32_t n);
    bool StepBlock();
    void ClearIterationCounters();
    // Gives native code the part of the budget it was not lent (a runtime call that reads the
    // whole budget, as a sleep does, calls it first).
    void ReturnHeldBudget();

    // Engine `kind` (0 fast, 1 debug): its replacement (the loop owns it from then on), its
    // selection as the current one, and the release of both, the current one first.
    void ReplaceEngine(uint32_t kind, exu::ExecutionEngineInterface* engine);
    void UseEngine(uint32_t kind) { engine_ = engines_[kind].get(); }
    void ReleaseEngines();
    exu::ExecutionEngineInterface* engine(uint32_t kind) const { return engines_[kind].get(); }
    exu::ExecutionEngineInterface* current_engine() const { return engine_; }
    uint32_t current_engine_kind() const {
        return engine_ != nullptr && engine_ == engines_[1].get() ? 1 : 0;
    }

    // `entries` must be a power of two; another count is logged and replaced by 4096.
    void BuildJumpCache(uint32_t entries);
    // Installs native code into the jump cache, which ends the profile's successor records:
    // every install goes through here.
    void InstallNativeEntry(uint32_t pc, NativeEntry entry);
    void InvalidateJumpCache();
    // Empties the entries of the PCs in [first, first + size).
    void InvalidateJumpCache(uint32_t first, uint32_t size);
    translate::TranslationCache& jump_cache() { return jump_cache_; }
    // The core's fast-mode side: block stepping profiles through it and runs the native code it
    // finds. Null outside fast mode.
    void BindTranslation(jit::TranslationPort* translation) { translation_ = translation; }

    // Set by the engines: the mixed-mode loop then interprets single instructions.
    bool IsForceInterpretation() const;
    void SetForceInterpretation(bool force);
    bool IsNativeCodeRunning() const;
    uint8_t block_end_flags() const { return block_end_flags_; }
    void set_block_end_flags(uint8_t flags) { block_end_flags_ = flags; }

    // Native code's share of the budget at a time while the workers want samples. Only native
    // code is lent a slice, so no interpreted block is cut at its end. With the workers' ring of
    // samples, the slice sets how far back their heat reaches: at 2^18 (a sample every ~0.2 ms
    // of first-tier code) the ring's 512 cover the last ~0.1 s, which ordered the full compiles
    // better than twice that.
    static constexpr int32_t kHeatSlice = 1 << 18;

private:
    // Block stepping's block, which ends a block and starts the next one as the loop does, and
    // holds the tests of the mixed-mode pass that both make.
    friend class SteppedBlock;

    // Runs `pass` on budgets of at most n instructions that end at the timers' expiries, and
    // serves the timers and pending actions between them; the last pass's result.
    template <class Pass> bool RunBudget(uint32_t n, Pass pass);
    // One iteration of the interpreter loop on the current budget; the last Execute result.
    bool InterpretBudget();
    // The mixed-mode passes on the current budget: native code, single steps or blocks.
    bool MixedBudget();
    // Until the core profiles, the interpreter loop on the budget, in slices of kUnprofiledSlice
    // instructions after each of which the loop looks again; the last Execute result.
    bool InterpretUnprofiled();
    static constexpr int32_t kUnprofiledSlice = 1 << 16;
    // StepBlock on the fetch-table entry of the PC, which the caller has just probed: `page_hit`
    // when it holds the PC's page. Part of the mixed-mode pass, which calls it for nearly every
    // block.
    [[gnu::always_inline]] bool StepBlock(const PTCEntry& fetch, bool page_hit);
    // Runs native code from `entry` on, and the native code of the blocks it leaves to while
    // nothing stands in the way; the result of the last instruction it interpreted on the way
    // (true when none).
    bool CallNative(NativeEntry entry);
    // Lends native code its slice of the budget when samples are wanted; after it, returns the
    // rest and takes the sample where the slice ran out.
    void LendSlice();
    void SampleWhereNativeCodeLeft();
    // Whether a timer's next expiry that moved while a slice of the budget ran ends the budget
    // there, as the interpreter's loop ends its budget after a timer written.
    bool ExpiryEndsBudget() const;
    // Where native code has returned to the pass at `crossing_pc_`: that instruction, run as
    // block stepping runs a block of it (which it never profiles), then the native code of the
    // PC after it (`next`) where the mixed-mode pass would enter it. kNotHere: nothing done, the
    // core as native code left it. kInterpreted: the pass goes on after the instruction, whose
    // Execute result is `r`.
    struct Crossing {
        enum Kind : uint8_t { kNotHere, kInterpreted, kNative };
        NativeEntry next;
        Kind kind;
        bool r;
    };
    Crossing CrossToNative();
    // Where native code has left an instruction to the interpreter (an access that missed the
    // page cache), which it marks with bit 0 of the PC: entered again at a block start, native
    // code would make the same miss, without end. The PC is made the instruction's again; the
    // instruction runs here, as the pass runs one instruction, and then the native code of the
    // next PC where the pass would enter it. The kinds as CrossToNative's; kNotHere where the
    // pass must see the core first (an action pending, a slot open, the budget spent).
    Crossing StepWhereNativeCodeLeft();
    // The one instruction at `pc` (the state's), run between two native runs as the pass runs
    // one. kNative: nothing stops the pass from entering the next PC's native code.
    Crossing StepBetweenNativeRuns(uint32_t pc);
    // Serves the pending-action word, and ends the trace line of the debug engine's
    // instruction, after an instruction that the loop interpreted itself.
    [[gnu::always_inline]] void FinishInstruction();

    Processor& core_;
    State& state_;
    std::unique_ptr<exu::ExecutionEngineInterface> engines_[2];
    exu::ExecutionEngineInterface* engine_ = nullptr;
    timer::TimerInterface* timer_ = nullptr;
    util::CounterTimer* exec_timer_ = nullptr;
    util::CounterTimer* prof_timer_ = nullptr;
    translate::TranslationCache jump_cache_;
    jit::TranslationPort* translation_ = nullptr;
    uint32_t native_running_ = 0;
    // While the workers want samples of where the core runs, native code runs on at most
    // kHeatSlice instructions of the budget at a time: the rest is held (held_budget_), and where
    // that slice runs out, the block native code goes on to is a sample
    // (SampleWhereNativeCodeLeft).
    int32_t held_budget_ = 0;
    int32_t heat_left_ = kHeatSlice;
    // The timers' next expiry when the slice was lent.
    uint64_t lent_expiry_ = 0;
    uint8_t block_end_flags_ = 0;
    uint8_t force_interpretation_ = 0;
    uint32_t active_states_ = 0;
    // The last block that block stepping ran as one instruction that crosses the end of its
    // page, at this virtual PC and physical address: such a block is never profiled, so it
    // never has native code, and the code on either side of it returns to the loop there.
    // Dropped with the jump cache, which goes whenever decoded code may be stale. An odd PC
    // is none.
    uint32_t crossing_pc_ = 1;
    uint64_t crossing_paddr_ = 0;
    // The fetch-table entries CrossToNative last found to map the crossing PC's page and the
    // page of the PC after it, with the words they held then: while an entry holds the same
    // words, probing it again gives the same answer. A purge or refill changes them. An odd
    // PC or page is none; its entry holds no page.
    static PTCEntry no_fetch_entry_;
    struct KnownFetch {
        uint32_t key = 1;
        uint32_t tag = 0;
        const PTCEntry* entry = &no_fetch_entry_;
    };
    KnownFetch crossing_fetch_;
    KnownFetch next_fetch_;
};

} // namespace kestro::sys::cpu

#endif
