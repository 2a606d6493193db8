#ifndef KESTRO_SRC_SYS_CPU_STEPPEDBLOCK_H
#define KESTRO_SRC_SYS_CPU_STEPPEDBLOCK_H

#include <cstdint>
#include <vector>

#include "AtomicWord.h"
#include "ioc/Counter.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/RunLoop.h"
#include "sys/cpu/State.h"
#include "sys/cpu/jit/TranslationPort.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu {

// The untranslated block that the mixed-mode loop's block stepping runs: where it starts, its
// profile slot, and what its instructions have added up to so far. The fast engine that runs it
// links it to the next block where the block ends on the engine's short path and the run loop
// would do nothing before interpreting the next one but profile this one: it ends the block here
// as the loop would, starts the next one and runs on, so that a run of untranslated blocks costs
// one engine call. Everything else (native code for the next block, a slot, pending actions, a
// fault, the budget, a page the fetch table does not hold) is left to the loop as before.
class SteppedBlock {
public:
    enum Link : uint8_t {
        // Nothing is done: the engine returns and the run loop ends the block.
        kUnlinked,
        // The block is profiled: the run loop goes on from the next one.
        kEnded,
        // The block is profiled and the next one started: the engine runs it.
        kLinked,
    };

    SteppedBlock(RunLoop& loop, uint32_t pc, uint64_t paddr, profile::BlockEntryCache::Slot* slot,
                 bool mapped)
        : from(pc), f0(loop.block_end_flags_), profilable(mapped), loop_(loop), pc_(pc), paddr_(paddr),
          slot_(slot) {}

    // The engine's short path has run the block's last instruction, `bytes` of the block since
    // `from` and the block-end bits `ends`; the next instruction is at `pc`, on this block's page
    // if `same_page` (the engine's fetch memo tells it at no cost), and `iterations` is
    // the budget with that last instruction left off it. The core's state is not yet written
    // back: `commit()` writes it as the short path's exits do, which is done before anything
    // but this block's profile reads it (the loop, a dispatch). Linked, the state stays the
    // engine's, which charges the instruction and runs on. `state` and `running` (the word
    // IsRunning reads) are the core's, as the engine holds them.
    template <class Commit>
    [[gnu::always_inline]] Link LinkNext(uint32_t bytes, uint8_t ends, uint32_t pc, bool same_page,
                                         int32_t iterations, Commit commit, State& state, uint32_t& running);
    // Profiles the block that ended with the Execute result `r` as block stepping does; true
    // when hot pages were dispatched.
    [[gnu::always_inline]] bool End(bool r);

    // The tests before a block, which the mixed-mode pass and the linking of blocks share. The
    // fetch-table entry of `pc`, and whether it holds the PC's page:
    [[gnu::always_inline]] static const PTCEntry& ProbeFetch(PageCache& page_cache, uint32_t pc,
                                                             bool* page_hit) {
        const PTCEntry& entry = page_cache.EntryOf<kPageCacheFetch>(pc);
        const uint32_t tag = PageCache::LoadTag(entry);
        *page_hit = tag != PageCache::kInvalidTag && (tag & ~PageCache::kKindMask) == page_cache.TagOf(pc);
        return entry;
    }
    // How the pass takes the PC: native code from the jump cache (in `*native`), one instruction
    // in the interpreter, or a block stepped; with the PC's probe.
    enum class Pass : uint8_t { kNative, kInstruction, kBlock };
    [[gnu::always_inline]] static Pass PassOf(RunLoop& loop, uint32_t pc, const PTCEntry** fetch,
                                              bool* page_hit, RunLoop::NativeEntry* native);
    // For a block at `pc`: its physical address (`*mapped` false when the memory unit refuses the
    // fetch), its profile slot, and the native code installed for it, or null.
    [[gnu::always_inline]] static RunLoop::NativeEntry FindBlock(RunLoop& loop, uint32_t pc,
                                                                 const PTCEntry& fetch, bool page_hit,
                                                                 uint64_t* paddr, bool* mapped,
                                                                 profile::BlockEntryCache::Slot** slot);

    // Set when the engine ended the block and left the next one to the run loop (kEnded).
    bool ended = false;
    // The PC at which the engine was last called for the block, or at which it started it.
    uint32_t from;
    uint32_t bytes = 0;
    // The block-end flags as the block's instructions found them, until the first one counts.
    uint8_t f0;
    uint8_t loop_end = 0;
    // A block during which pending actions were served, or that faulted, is not profiled.
    bool profilable;

    // Forgets the profiling context of the blocks to come: the engine is about to run an
    // instruction that may enter or leave an interrupt or exception level. Between two blocks
    // that the engine links on its short path no such instruction runs, so the context read
    // for the first holds for the next ones.
    void ForgetContext() { context_ = kNoContextYet; }

private:
    static constexpr uint32_t kNoContextYet = ~0u;
    // The profiling context of the block that ends now: the interrupt level on top of the
    // core's nesting stack.
    [[gnu::always_inline]] uint32_t Context();
    // End for a block of `bytes` whose instructions ended a loop if `loop_end` says so.
    [[gnu::always_inline]] bool Profile(bool r, uint32_t bytes, uint8_t loop_end);
    // Profile for a block known to be profilable, of some bytes, whose last Execute succeeded:
    // one the engine ended on its short path.
    [[gnu::always_inline]] bool ProfileEnded(uint32_t bytes, uint8_t loop_end);
    // The look-ups of the next block at (pc, paddr) that its successor record, if any, did not
    // answer: `linked` false when the loop takes over (native code), else its profile slot (or
    // null) in `slot`, which the record of this block then names. Out of line: the engine's block
    // run holds more values than registers, and the rare path would take them from the common
    // one. Returned by value, in registers: a slot passed by address would live in the engine's
    // frame on the common path too.
    struct NextBlock {
        profile::BlockEntryCache::Slot* slot;
        bool linked;
    };
    [[gnu::noinline]] NextBlock LookUpNext(uint32_t pc, uint64_t paddr);
    // Hands the hot pages over, as block stepping does after a block that made them due.
    void Dispatch();

    RunLoop& loop_;
    uint32_t pc_;
    // Without a memory unit virtual and physical addresses are the same.
    uint64_t paddr_;
    // The block's profile slot as found before it ran, which profiling it takes back unless the
    // block changed the profile.
    profile::BlockEntryCache::Slot* slot_;
    uint32_t context_ = kNoContextYet;
};

inline uint32_t SteppedBlock::Context() {
    if (context_ == kNoContextYet) [[unlikely]] {
        const std::vector<uint8_t>& nesting = loop_.core_.nesting_stack();
        const uint32_t nest = nesting.empty() ? Processor::kNoInterruptContext : nesting.back();
        context_ = nest < profile::kProfileContexts ? nest : Processor::kNoInterruptContext;
    }
    return context_;
}

inline SteppedBlock::Pass SteppedBlock::PassOf(RunLoop& loop, uint32_t pc, const PTCEntry** fetch,
                                               bool* page_hit, RunLoop::NativeEntry* native) {
    const State& state = loop.state_;
    const translate::TranslationCache::Slot& jump = loop.jump_cache_.SlotOf(pc);
    *fetch = &ProbeFetch(loop.core_.page_cache(), pc, page_hit);
    // An open delay or execution slot is the interpreter's: native code entered there would
    // run the slot's block as if no branch were pending. Translated functions rely on it and
    // start with D clear; block stepping, the other way into them, runs only outside a slot.
    const bool in_slot = state.D != 0 || state.ES != 0;
    if (jump.pc == pc && jump.function != nullptr && *page_hit && !in_slot) {
        *native = jump.function;
        return Pass::kNative;
    }
    if (jump.pc != pc && *page_hit && !in_slot) {
        if (RunLoop::NativeEntry back = loop.jump_cache_.TakeBack(pc)) {
            *native = back;
            return Pass::kNative;
        }
    }
    return in_slot || AtomicLoad(loop.force_interpretation_) != 0 ? Pass::kInstruction : Pass::kBlock;
}

inline RunLoop::NativeEntry SteppedBlock::FindBlock(RunLoop& loop, uint32_t pc, const PTCEntry& fetch,
                                                    bool page_hit, uint64_t* paddr, bool* mapped,
                                                    profile::BlockEntryCache::Slot** slot) {
    // Without a memory unit virtual and physical addresses are the same. A fetch the memory
    // unit refuses is the engine's to raise, with the exception the interpreter raises; such a
    // block has no physical address and is not profiled.
    PageCache& page_cache = loop.core_.page_cache();
    Processor::Units& units = loop.core_.units();
    *paddr = pc;
    *mapped = true;
    *slot = nullptr;
    if (page_hit) {
        *paddr = fetch.frame_ + (pc & page_cache.GetPageOffsetMask());
    } else if (units.memory_unit != nullptr) {
        *mapped = units.memory_unit->Translate(pc, true, paddr);
    }
    if (loop.translation_ == nullptr || !*mapped) {
        return nullptr;
    }
    return loop.translation_->FindNativeCode(pc, *paddr, slot);
}

inline bool SteppedBlock::End(bool r) {
    return Profile(r, bytes, loop_end);
}

inline bool SteppedBlock::Profile(bool r, uint32_t block_bytes, uint8_t block_loop_end) {
    return profilable && r && block_bytes > 0 ? ProfileEnded(block_bytes, block_loop_end)
                                              : (loop_.block_end_flags_ = 0, false);
}

inline bool SteppedBlock::ProfileEnded(uint32_t block_bytes, uint8_t block_loop_end) {
    RunLoop& loop = loop_;
    jit::TranslationPort* const translation = loop.translation_;
    const uint8_t reasons = static_cast<uint8_t>(loop.block_end_flags_ | block_loop_end);
    bool dispatched = false;
    if (translation != nullptr && (reasons & RunLoop::kBlockEndCrossesPage) == 0 &&
        translation->ProfileBlockIn(
            pc_, paddr_, block_bytes, reasons, [this] { return Context(); }, slot_)) {
        Dispatch();
        dispatched = true;
    }
    loop.block_end_flags_ = 0;
    return dispatched;
}

inline void SteppedBlock::Dispatch() {
    // The profiling time is that of building and handing over the units: reading the host
    // clock around every block would cost more than most blocks.
    util::CounterTimer* const timer = loop_.prof_timer_;
    if (timer != nullptr) {
        timer->start();
    }
    loop_.translation_->DispatchCompilationUnits();
    if (timer != nullptr) {
        timer->stop();
    }
}

template <class Commit>
inline SteppedBlock::Link SteppedBlock::LinkNext(uint32_t run_bytes, uint8_t ends, uint32_t pc,
                                                 bool same_page, int32_t iterations, Commit commit,
                                                 State& state, uint32_t& running) {
    RunLoop& loop = loop_;
    // The ways out before the link are marked unlikely, as they are: the compiler weighs the
    // engine's spills by these hints, and without them it counts each way out as often taken
    // as the link and keeps the link's values in registers that the blocks' instructions need.
    // What the loop does after such an instruction besides counting and profiling: serve
    // actions. A block that raised is not profiled either, but none reaches here: the engine
    // clears the raise at the start of every call and its short path raises nothing (a fault
    // takes the full cycle, after which the engine returns), so the test is not made again.
    if (!profilable || LoadPendingActions(&state) != 0) [[unlikely]] {
        commit();
        return kUnlinked;
    }
    // The block's bytes and loop end are left as they were: the block ends here either way.
    const int32_t left = iterations - 1;
    jit::TranslationPort* const translation = loop.translation_;
    const uint8_t reasons =
        static_cast<uint8_t>(loop.block_end_flags_ | loop_end | (ends & RunLoop::kBlockEndLoop));
    loop.block_end_flags_ = 0;
    bool due = false;
    if (translation != nullptr && (reasons & RunLoop::kBlockEndCrossesPage) == 0) [[likely]] {
        due = translation->ProfileBlockIn(
            pc_, paddr_, bytes + run_bytes, reasons, [this] { return Context(); }, slot_);
    }
    // Where the loop takes over, it finds the state as after a block the engine ended: the
    // instruction committed and charged.
    const auto end = [&] {
        commit();
        state.iterations = left;
        ended = true;
        return kEnded;
    };
    // A dispatch may change what the engine holds (it reads code): the loop starts the next
    // block afresh after it.
    if (due) [[unlikely]] {
        end();
        Dispatch();
        return kEnded;
    }
    if (left <= 0 || std::atomic_ref<uint32_t>(running).load(std::memory_order_acquire) == 0) [[unlikely]] {
        return end();
    }

    // The next block, as the mixed-mode pass and block stepping take it: PassOf's and
    // FindBlock's tests, in the order that leaves soonest. The loop enters native code, runs the
    // block of an open slot or of forced interpretation, and translates an address the fetch
    // table does not hold.
    uint64_t paddr;
    if (same_page) [[likely]] {
        // The page of the block that ends, whose fetch check the engine runs on from: the
        // probe would find the same frame, so the next block lies as far from this one's start
        // in it as it does in the page.
        paddr = paddr_ + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(pc - pc_)));
    } else {
        PageCache& page_cache = loop.core_.page_cache();
        bool page_hit;
        const PTCEntry& fetch = ProbeFetch(page_cache, pc, &page_hit);
        if (!page_hit) [[unlikely]] {
            return end();
        }
        paddr = fetch.frame_ + (pc & page_cache.GetPageOffsetMask());
    }
    // ES is not tested again: the short path runs only while it is clear and writes no ES.
    if (state.D != 0 || AtomicLoad(loop.force_interpretation_) != 0) [[unlikely]] {
        return end();
    }
    // A block linked to this one's end before, when nothing has changed that the jump cache
    // and the block cache would answer for it: no native code, the same slot.
    profile::BlockEntryCache::Slot* slot = nullptr;
    if (translation != nullptr && slot_ != nullptr) [[likely]] {
        slot = translation->FindKnownSuccessor(*slot_, pc, paddr);
    }
    if (slot == nullptr) [[unlikely]] {
        const NextBlock next = LookUpNext(pc, paddr);
        if (!next.linked) {
            return end();
        }
        slot = next.slot;
    }
    pc_ = pc;
    paddr_ = paddr;
    slot_ = slot;
    from = pc;
    bytes = 0;
    f0 = 0;
    loop_end = 0;
    // Forced interpretation, which a block's start clears, was found clear above.
    return kLinked;
}

} // namespace kestro::sys::cpu

#endif
