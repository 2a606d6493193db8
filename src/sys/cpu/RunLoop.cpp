// The run loops and block stepping.
#include "sys/cpu/RunLoop.h"

#include <algorithm>

#include "AtomicWord.h"
#include "SteppedBlock.h"
#include "ioc/Counter.h"
#include "isa/zorn/Dcode.h"
#include "isa/zorn/DcodeCache.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/ExecutionEngineInterface.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/timer/TimerInterface.h"

namespace kestro::sys::cpu {

namespace {

// Flag bit of a decoded instruction with a delay slot.
constexpr uint16_t kDcodeHasDelaySlot = 0x10;

void StartTimer(util::CounterTimer* timer) {
    if (timer != nullptr) {
        timer->start();
    }
}
void StopTimer(util::CounterTimer* timer) {
    if (timer != nullptr) {
        timer->stop();
    }
}

} // namespace

PTCEntry RunLoop::no_fetch_entry_{PageCache::kInvalidTag, 0, nullptr};

RunLoop::RunLoop(Processor* core, State* state) : core_(*core), state_(*state) {}

RunLoop::~RunLoop() {
    ReleaseEngines();
}

void RunLoop::BindTimers(timer::TimerInterface* timer, util::CounterTimer* execution,
                         util::CounterTimer* profile) {
    timer_ = timer;
    exec_timer_ = execution;
    prof_timer_ = profile;
}

void RunLoop::ReplaceEngine(uint32_t kind, exu::ExecutionEngineInterface* engine) {
    engines_[kind].reset(engine);
}

void RunLoop::ReleaseEngines() {
    engine_ = nullptr;
    engines_[0].reset();
    engines_[1].reset();
}

void RunLoop::BuildJumpCache(uint32_t entries) {
    jump_cache_.Construct(entries);
    // The fetch table is the core's for its whole life; its tags carry the page kind on top.
    translate::TranslationCache::Onward& onward = jump_cache_.onward();
    onward.fetch_table = core_.page_cache().GetTable(kPageCacheFetch);
    onward.fetch_tag_mask = ~PageCache::kKindMask;
}

void RunLoop::InstallNativeEntry(uint32_t pc, NativeEntry entry) {
    jump_cache_.Install(pc, entry);
    // A block linked without a look-up may now have native code.
    if (translation_ != nullptr) {
        translation_->profile().blocks().ForgetSuccessors();
    }
}

void RunLoop::InvalidateJumpCache() {
    jump_cache_.Clear();
    crossing_pc_ = 1;
}

void RunLoop::InvalidateJumpCache(uint32_t first, uint32_t size) {
    jump_cache_.Clear(first, size);
    crossing_pc_ = 1;
}

// Words shared with other threads.

bool RunLoop::IsForceInterpretation() const {
    return AtomicLoad(force_interpretation_) != 0;
}

void RunLoop::SetForceInterpretation(bool force) {
    AtomicStore(force_interpretation_, static_cast<uint8_t>(force ? 1 : 0));
}

bool RunLoop::IsNativeCodeRunning() const {
    return AtomicLoad(native_running_) != 0;
}

// Run loops.

void RunLoop::ClearIterationCounters() {
    state_.iterations = 0;
    // A reset from native code ends the budget, which includes what native code was not lent.
    held_budget_ = 0;
    if (translation_ != nullptr) {
        translation_->ClearCounters();
    }
}

inline void RunLoop::FinishInstruction() {
    if (LoadPendingActions(&state_) != 0 && core_.HandlePendingActions()) {
        core_.SetRunning(false);
    }
    // The debug engine's instruction ends its trace line here.
    if (core_.trace_flag() && engine_ == engines_[1].get()) {
        core_.TraceEmit();
    }
}

bool RunLoop::InterpretBudget() {
    bool r;
    do {
        // The instructions that need nothing of this loop but the count run inside the engine.
        r = engine_->ExecuteRun();
        FinishInstruction();
    } while (r && core_.IsRunning() && --state_.iterations > 0);
    return r;
}

bool RunLoop::RunInInterpreter(uint32_t n) {
    return RunBudget(n, [this] { return InterpretBudget(); });
}

template <class Pass> bool RunLoop::RunBudget(uint32_t n, Pass pass) {
    // The budget is a signed word shared with generated code; no budget means no instruction.
    const int32_t budget = static_cast<int32_t>(std::min<uint32_t>(n, Processor::kUnlimitedBudget));
    if (budget == 0 || engine_ == nullptr) {
        return state_.H == 0;
    }
    StartTimer(exec_timer_);
    bool r = true;
    if (!core_.instruction_count_timing()) {
        state_.iterations = budget;
        r = pass();
    } else {
        // Chunks that end at the timers' next expiry, so that an expiry is taken after the very
        // instruction that reaches it whichever loop runs the chunk.
        uint64_t remaining = static_cast<uint64_t>(budget);
        uint64_t t0 = timer_->GetTimerSyncTime();
        for (;;) {
            const uint64_t step =
                std::max<uint64_t>(1, std::min<uint64_t>(remaining, timer_->GetTimeToExpiry()));
            state_.iterations = static_cast<int32_t>(step);
            r = pass();
            const uint64_t executed = step - static_cast<uint64_t>(std::max<int32_t>(state_.iterations, 0));
            timer_->Synchronise();
            const uint64_t now = timer_->GetTimerSyncTime();
            uint64_t elapsed = now - t0;
            // A timer whose time did not move although instructions ran would hold the loop
            // forever: count the instructions instead.
            if (elapsed == 0) {
                elapsed = std::max<uint64_t>(executed, 1);
            }
            remaining = elapsed < remaining ? remaining - elapsed : 0;
            t0 = now;
            if (LoadPendingActions(&state_) != 0 && core_.HandlePendingActions()) {
                core_.SetRunning(false);
            }
            if (!r || !core_.IsRunning() || remaining == 0) {
                break;
            }
        }
    }
    if (timer_ != nullptr) {
        timer_->Stop();
    }
    StopTimer(exec_timer_);
    return r;
}

bool RunLoop::CallNative(NativeEntry entry) {
    AtomicStore(native_running_, 1u);
    // A translated function returns whenever its successor lies outside its unit, which in
    // real programs is every few dozen instructions. Where the mixed-mode pass would take the
    // next function straight from the jump cache (nothing pending, budget left, core running,
    // no open slot, the PC's page in the fetch table), it is entered from here, without the
    // way back through the pass; so is the one after an instruction that crosses a page end
    // between the code of two pages, which is run here as block stepping would run it.
    // The first tier's code makes the same test at its exits and goes on by itself; it returns
    // here where the test fails, and the rest of the code returns here at every exit.
    // The references in locals: the translated function may write any memory, so the members
    // that hold them would be read again after every call.
    State& s = state_;
    Processor& core = core_;
    PageCache& pages = core.page_cache();
    const uint32_t* running = core.running_flag();
    // Translated code that goes on to the next PC's code itself tests the same word: the core
    // changes it between runs.
    jump_cache_.onward().running = running;
    const uint32_t page_base = ~pages.GetPageOffsetMask();
    for (;;) {
        // The jump cache's table and mask change only when it is built or first filled, which
        // happens outside native code; the fetch table is the core's for its whole life. The
        // slot's byte offset is (PC >> 1 & mask) * sizeof(Slot), taken in one shift and mask.
        static_assert(sizeof(translate::TranslationCache::Slot) == 16);
        const char* const table = reinterpret_cast<const char*>(jump_cache_.table());
        const uint64_t offsets = static_cast<uint64_t>(jump_cache_.mask()) << 4;
        // The fetch-table entry last found to hold a chained PC's page, with the tag word it
        // had: while that word is unchanged the entry still maps the page, and a PC of the same
        // page needs no other probe. A purge or refill of the entry changes its word. No PC's
        // page is odd, so the first PC is probed.
        uint32_t known_page = 1;
        const PTCEntry* known_entry = nullptr;
        uint32_t known_tag = 0;
        LendSlice();
        for (;;) {
            translate::EnterNative(entry, &s);
            if (LoadPendingActions(&s) != 0 || s.iterations <= 0 || s.D != 0 || s.ES != 0) {
                break;
            }
            // An odd PC (native code left an instruction to the interpreter) has no entry.
            const uint32_t pc = s.pc;
            const auto& jump = *reinterpret_cast<const translate::TranslationCache::Slot*>(
                table + ((static_cast<uint64_t>(pc) << 3) & offsets));
            if ((jump.pc != pc || jump.function == nullptr) && jump_cache_.TakeBack(pc) == nullptr) {
                break;
            }
            if ((pc & page_base) != known_page || PageCache::LoadTag(*known_entry) != known_tag)
                [[unlikely]] {
                bool page_hit;
                const PTCEntry& fetch = SteppedBlock::ProbeFetch(pages, pc, &page_hit);
                if (!page_hit) {
                    break;
                }
                known_page = pc & page_base;
                known_entry = &fetch;
                known_tag = PageCache::LoadTag(fetch);
            }
            if (std::atomic_ref<const uint32_t>(*running).load(std::memory_order_acquire) == 0) {
                break;
            }
            s.R[63] = pc & ~3u;
            entry = jump.function;
        }
        // The crossing and the pass see the whole budget.
        if (held_budget_ != 0) {
            SampleWhereNativeCodeLeft();
        }
        const Crossing crossing = (s.pc & 1) != 0 ? StepWhereNativeCodeLeft() : CrossToNative();
        if (crossing.kind == Crossing::kNotHere) {
            break;
        }
        if (crossing.kind == Crossing::kInterpreted) {
            return crossing.r;
        }
        entry = crossing.next;
    }
    AtomicStore(native_running_, 0u);
    state_.R[63] = state_.pc & ~3u;
    active_states_ = 0;
    if (LoadPendingActions(&state_) != 0 && core_.HandlePendingActions()) {
        core_.SetRunning(false);
    }
    return true;
}

inline bool RunLoop::ExpiryEndsBudget() const {
    // Timers that count cycles publish a new expiry when one is written or expires, but the
    // interpreter's loop runs its budget on past both.
    return timer_ == nullptr || !timer_->IsTimerKind(timer::kCycleModel);
}

void RunLoop::ReturnHeldBudget() {
    state_.iterations += held_budget_;
    held_budget_ = 0;
}

inline void RunLoop::LendSlice() {
    State& s = state_;
    if (translation_ != nullptr && s.iterations > heat_left_ && translation_->WantsHeat()) {
        held_budget_ = s.iterations - heat_left_;
        s.iterations = heat_left_;
        lent_expiry_ = s.timer_expiry;
    }
}

[[gnu::noinline]] void RunLoop::SampleWhereNativeCodeLeft() {
    State& s = state_;
    if (s.timer_expiry != lent_expiry_ && ExpiryEndsBudget()) {
        // A timer written in the slice ended it after that instruction, and its next expiry has
        // moved: the budget, sized to the old expiry, ends with the slice, as it does in the
        // interpreter's loop.
        held_budget_ = 0;
        heat_left_ = kHeatSlice;
        return;
    }
    if (s.iterations > 0) {
        heat_left_ = s.iterations;
    } else {
        // Native code left at the exit that met the slice's end: the block it goes on to is a
        // sample of where the core spends its time.
        heat_left_ = kHeatSlice;
        bool page_hit;
        const uint32_t pc = s.pc & ~1u;
        const PTCEntry& fetch = SteppedBlock::ProbeFetch(core_.page_cache(), pc, &page_hit);
        if (page_hit) {
            translation_->NoteHeat(fetch.frame_ + (pc & core_.page_cache().GetPageOffsetMask()));
        }
    }
    ReturnHeldBudget();
}

// The one instruction at the PC, run between two native runs as the pass runs one: what the pass
// finds when native code returns with nothing pending, the follow bits cleared as after native
// code, the instruction's pending actions served. kNative: nothing stops the pass from entering
// the next PC's native code (`next` is left for the caller to find). `pc` is the state's.
[[gnu::always_inline]] inline RunLoop::Crossing RunLoop::StepBetweenNativeRuns(uint32_t pc) {
    State& s = state_;
    Processor& core = core_;
    AtomicStore(native_running_, 0u);
    s.R[63] = pc & ~3u;
    active_states_ = 0;
    if (translation_ != nullptr) {
        translation_->profile().ClearFollowBits();
    }
    exu::InstructionContext& context = core.instruction_context();
    context.dcode = nullptr;
    context.exception = 0;
    const bool r = engine_->ExecuteOne();
    FinishInstruction();
    s.iterations -= 1;
    block_end_flags_ = 0;
    if (!r || !core.IsRunning() || s.iterations <= 0 || LoadPendingActions(&s) != 0 || s.D != 0 ||
        s.ES != 0) {
        return {nullptr, Crossing::kInterpreted, r};
    }
    return {nullptr, Crossing::kNative, true};
}

[[gnu::noinline]] RunLoop::Crossing RunLoop::CrossToNative() {
    State& s = state_;
    Processor& core = core_;
    uint32_t pc = s.pc;
    if (pc != crossing_pc_ || LoadPendingActions(&s) != 0 || s.iterations <= 0 || s.D != 0 || s.ES != 0)
        [[likely]] {
        return {nullptr, Crossing::kNotHere, true};
    }
    PageCache& pages = core.page_cache();
    // The entries' words are those of hits, so an unchanged word at the same index is a hit
    // again; the owning core alone writes its fetch table, whose entries live as long as it.
    const PTCEntry* fetch = crossing_fetch_.entry;
    if (pc != crossing_fetch_.key || PageCache::LoadTag(*fetch) != crossing_fetch_.tag) [[unlikely]] {
        bool page_hit;
        fetch = &SteppedBlock::ProbeFetch(pages, pc, &page_hit);
        if (!page_hit) {
            return {nullptr, Crossing::kNotHere, true};
        }
        crossing_fetch_ = {pc, PageCache::LoadTag(*fetch), fetch};
    }
    if (!core.IsRunning() || fetch->frame_ + (pc & pages.GetPageOffsetMask()) != crossing_paddr_ ||
        AtomicLoad(force_interpretation_) != 0) {
        return {nullptr, Crossing::kNotHere, true};
    }
    // Block stepping runs the one instruction of the block and, as the block crosses its page,
    // does not profile it.
    if (const Crossing stepped = StepBetweenNativeRuns(pc); stepped.kind != Crossing::kNative) {
        return stepped;
    }
    // The pass goes on with the next PC's native code where it would enter it.
    pc = s.pc;
    const translate::TranslationCache::Slot& jump = jump_cache_.SlotOf(pc);
    if (jump.pc != pc || jump.function == nullptr) {
        return {nullptr, Crossing::kInterpreted, true};
    }
    const uint32_t page = pc & ~pages.GetPageOffsetMask();
    fetch = next_fetch_.entry;
    if (page != next_fetch_.key || PageCache::LoadTag(*fetch) != next_fetch_.tag) [[unlikely]] {
        bool page_hit;
        fetch = &SteppedBlock::ProbeFetch(pages, pc, &page_hit);
        if (!page_hit) {
            return {nullptr, Crossing::kInterpreted, true};
        }
        next_fetch_ = {page, PageCache::LoadTag(*fetch), fetch};
    }
    AtomicStore(native_running_, 1u);
    return {jump.function, Crossing::kNative, true};
}

[[gnu::noinline]] RunLoop::Crossing RunLoop::StepWhereNativeCodeLeft() {
    State& s = state_;
    Processor& core = core_;
    // The instruction's own address, whatever is done next.
    s.pc &= ~1u;
    if (LoadPendingActions(&s) != 0 || s.iterations <= 0 || s.D != 0 || s.ES != 0 || !core.IsRunning()) {
        return {nullptr, Crossing::kNotHere, true};
    }
    // The instruction as the pass would run it on its own, with all of the core's rules: its
    // access fills the page cache, or raises what the interpreter raises. It is not profiled.
    if (const Crossing stepped = StepBetweenNativeRuns(s.pc); stepped.kind != Crossing::kNative) {
        return stepped;
    }
    // The native code of the next PC where the pass would enter it.
    const uint32_t pc = s.pc;
    const translate::TranslationCache::Slot& jump = jump_cache_.SlotOf(pc);
    bool page_hit;
    SteppedBlock::ProbeFetch(core.page_cache(), pc, &page_hit);
    if (jump.pc != pc || jump.function == nullptr || !page_hit) {
        return {nullptr, Crossing::kInterpreted, true};
    }
    AtomicStore(native_running_, 1u);
    return {jump.function, Crossing::kNative, true};
}

SteppedBlock::NextBlock SteppedBlock::LookUpNext(uint32_t pc, uint64_t paddr) {
    RunLoop& loop = loop_;
    const translate::TranslationCache::Slot& jump = loop.jump_cache_.SlotOf(pc);
    if (jump.pc == pc && jump.function != nullptr) {
        return {nullptr, false};
    }
    profile::BlockEntryCache::Slot* slot = nullptr;
    jit::TranslationPort* const translation = loop.translation_;
    if (translation != nullptr) {
        if (RunLoop::NativeEntry found = translation->FindNativeCode(pc, paddr, &slot)) {
            // The loop enters it from the jump cache as block stepping would have entered it.
            loop.InstallNativeEntry(pc, found);
            return {nullptr, false};
        }
        // No native code: the slot is that of a block being profiled or waiting for its code.
        if (slot != nullptr && slot_ != nullptr) {
            translation->profile().blocks().RecordSuccessor(*slot_, pc, slot);
        }
    }
    return {slot, true};
}

bool RunLoop::StepBlock() {
    bool page_hit;
    const PTCEntry& fetch = SteppedBlock::ProbeFetch(core_.page_cache(), state_.pc, &page_hit);
    return StepBlock(fetch, page_hit);
}

inline bool RunLoop::StepBlock(const PTCEntry& fetch, bool page_hit) {
    const uint32_t pc = state_.pc;
    uint64_t paddr;
    bool mapped;
    profile::BlockEntryCache::Slot* slot;
    if (NativeEntry native = SteppedBlock::FindBlock(*this, pc, fetch, page_hit, &paddr, &mapped, &slot)) {
        InstallNativeEntry(pc, native);
        const bool r = CallNative(native);
        translation_->profile().ClearFollowBits();
        return r;
    }

    // Interpret one block: up to a control transfer, a loop end, the end of the page or an
    // exception. The engine runs what it can of the block on its lean path; the instruction it
    // leaves to its full cycle, and every instruction of an engine without that path, is looked
    // at here. The engine may end the block and go on with the next ones itself: `block` is
    // then the last of them.
    SteppedBlock block(*this, pc, paddr, slot, mapped);
    SetForceInterpretation(false);
    const uint32_t page_mask = core_.page_cache().GetPageOffsetMask();
    exu::InstructionContext& context = core_.instruction_context();
    bool r;
    for (;;) {
        block.from = state_.pc;
        block.ForgetContext();
        exu::BlockRun run;
        if (!engine_->ExecuteBlock(&run, &r, &block)) {
            context.dcode = nullptr;
            context.exception = 0;
            r = engine_->Execute();
        } else if (block.ended) {
            return r;
        }
        block.bytes += run.bytes;
        if (run.bytes != 0) {
            block.f0 = 0;
        }
        bool transfer = run.ends != 0;
        if ((run.ends & kBlockEndLoop) != 0) {
            block.loop_end = kBlockEndLoop;
        }
        if (r && run.stepped) {
            // The engine's instructions before this one followed each other in the page.
            const uint32_t pc0 = block.from + run.bytes;
            const isa::zorn::Dcode* dcode = context.dcode;
            if (context.exception != 0) {
                block_end_flags_ |= kBlockEndFetchException;
                block.profilable = false;
            } else if (dcode == nullptr) {
                // An engine that does not report its instruction ends the block without a size.
                block_end_flags_ = block.f0 | kBlockEndCrossesPage;
            } else {
                const uint32_t page = pc0 & ~page_mask;
                const uint32_t size = dcode->size;
                const bool delay = (dcode->flags & kDcodeHasDelaySlot) != 0;
                const bool stays = ((pc0 + size) & ~page_mask) == page &&
                                   (!delay || ((pc0 + dcode->fetch_size - 1) & ~page_mask) == page);
                block.bytes += size;
                if (stays) {
                    // counted in the block
                } else if (((pc0 + size - 1) & page_mask) == page_mask && !delay) {
                    block_end_flags_ |= kBlockEndAtPageEnd;
                } else {
                    block_end_flags_ = block.f0 | kBlockEndCrossesPage;
                    if (pc0 == pc && mapped) {
                        // A block of this one instruction: the native code of the pages on
                        // either side returns here, and CallNative runs it in their stead.
                        crossing_pc_ = pc;
                        crossing_paddr_ = paddr;
                    }
                }
                transfer = context.block_end != 0;
                if ((context.block_end & kBlockEndLoop) != 0) {
                    block.loop_end = kBlockEndLoop;
                }
            }
        }
        if (LoadPendingActions(&state_) != 0 || state_.raise_exception != 0) {
            block.profilable = false;
        }
        FinishInstruction();
        state_.iterations -= 1;
        if (transfer || block_end_flags_ != 0 || !r || state_.raise_exception != 0 || !core_.IsRunning() ||
            state_.iterations <= 0 || !block.profilable) {
            break;
        }
        block.f0 = 0;
    }
    block.End(r);
    return r;
}

bool RunLoop::RunInMixedMode(uint32_t n) {
    return RunBudget(n, [this] { return MixedBudget(); });
}

bool RunLoop::InterpretUnprofiled() {
    bool r = true;
    do {
        const int32_t left = state_.iterations;
        const int32_t slice = std::min(left, kUnprofiledSlice);
        const uint64_t expiry = state_.timer_expiry;
        state_.iterations = slice;
        r = InterpretBudget();
        const int32_t run = slice - std::max<int32_t>(state_.iterations, 0);
        if (r && core_.IsRunning()) {
            translation_->CountUnprofiled(static_cast<uint32_t>(run));
        }
        // A timer written in the slice ends it after that instruction, and its next expiry has
        // moved: the budget, sized to the old expiry, ends with the slice, as it does in the
        // interpreter's loop.
        if (state_.timer_expiry != expiry && ExpiryEndsBudget()) {
            return r;
        }
        // What the slice left of itself is left of the budget.
        state_.iterations = left - run;
    } while (r && core_.IsRunning() && state_.iterations > 0 && !translation_->IsProfiling());
    return r;
}

bool RunLoop::MixedBudget() {
    bool r = true;
    // Profiling buys nothing while no compiler can take a unit: a program that ends before one
    // is ready runs as in the interpreter.
    if (translation_ != nullptr && !translation_->IsProfiling()) [[unlikely]] {
        r = InterpretUnprofiled();
        if (!r || !core_.IsRunning() || state_.iterations <= 0) {
            return r;
        }
    }
    do {
        const PTCEntry* fetch;
        bool page_hit;
        NativeEntry native;
        switch (SteppedBlock::PassOf(*this, state_.pc, &fetch, &page_hit, &native)) {
        case SteppedBlock::Pass::kNative:
            r = CallNative(native);
            if (translation_ != nullptr) {
                translation_->profile().ClearFollowBits();
            }
            break;
        case SteppedBlock::Pass::kInstruction: {
            r = engine_->Execute();
            state_.iterations -= 1;
            FinishInstruction();
            const std::vector<uint8_t>& nesting = core_.nesting_stack();
            const uint32_t context = nesting.empty() ? Processor::kNoInterruptContext : nesting.back();
            active_states_ &= ~(1u << context);
            if (translation_ != nullptr && context < profile::kProfileContexts) {
                translation_->profile().ClearFollowBit(context);
            }
            break;
        }
        case SteppedBlock::Pass::kBlock:
            r = StepBlock(*fetch, page_hit);
            break;
        }
    } while (r && core_.IsRunning() && state_.iterations > 0);
    return r;
}

} // namespace kestro::sys::cpu
