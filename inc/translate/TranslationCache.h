#ifndef KESTRO_TRANSLATE_TRANSLATIONCACHE_H
#define KESTRO_TRANSLATE_TRANSLATIONCACHE_H

#include <cstdint>
#include <memory>
#include <utility>

namespace kestro::sys::cpu {
struct State;
}

namespace kestro::translate {

// The native entry point of a translated block, called with the core's state. C++ calls one
// only through EnterNative.
using NativeFunction = void (*)(sys::cpu::State* state);

// Runs `function` on `state` and returns when its chain of units returns. The in-process
// compiler's units save no registers and hand the State to the next unit in r12 as well as rdi,
// and the first tier's code sets r12 where it goes on into one of them: what they clobber is
// saved here, once per chain, not in every unit. Any other function, written in C++ or not,
// may be entered this way too.
extern "C" void kestro_enter_native(NativeFunction function, sys::cpu::State* state);
inline void EnterNative(NativeFunction function, sys::cpu::State* state) {
    kestro_enter_native(function, state);
}

// The jump cache: a direct-mapped table from virtual PCs to native entry points, probed by the
// mixed-mode run loop before it interprets. Slot of a PC: (PC >> 1) & (n - 1).
// Behind each slot a second one keeps the pair that the slot's last install pushed out: two hot
// blocks whose PCs share a slot would otherwise push each other out on every pass between them,
// and each time the run loop would find the code again through the profile. The run loop takes
// a PC from there back into its slot where the slot misses; whatever empties a slot empties the
// one behind it too, so no way leads into removed code.
class TranslationCache {
public:
    struct Slot {
        uint32_t pc;
        NativeFunction function;
    };
    // An odd PC, but a PC can still hold it (a jump to an odd target is probed before it
    // faults): an empty slot also has no function, so that probing it never finds one.
    static constexpr uint32_t kEmptyPc = 1;
    static constexpr Slot kEmpty{kEmptyPc, nullptr};
    static constexpr uint32_t kDefaultSlots = 4096;

    // What translated code reads to go on to the next PC's code itself, where the run loop
    // would enter it straight from the slot, instead of returning to the loop: the table, the
    // slot offsets' mask ((PC << 3) & offsets is the slot's byte offset), the core's fetch table
    // with the mask of its tags' page bits, and the word that says the core still runs. The
    // record stays where it is for the cache's life; the run loop keeps the fetch table and the
    // running word current, and an empty record (running word never set) lets nothing go on.
    struct Onward {
        const Slot* table;
        const void* fetch_table;
        const uint32_t* running;
        uint64_t offsets;
        uint32_t fetch_tag_mask;
    };

    TranslationCache();
    ~TranslationCache();
    TranslationCache(const TranslationCache&) = delete;
    TranslationCache& operator=(const TranslationCache&) = delete;

    // `n` must be a power of two; another count is logged and replaced by the default, so the
    // mask never indexes outside the table. The table of `n` slots is made at the first
    // install: a core that never runs native code never touches it.
    void Construct(uint32_t n);

    const Slot& SlotOf(uint32_t pc) const { return table_[(pc >> 1) & mask_]; }
    // The table and its index mask, for a loop that keeps them at hand: both change only in
    // Construct and at the first install.
    const Slot* table() const { return table_.get(); }
    uint32_t mask() const { return mask_; }
    // The function installed for `pc`, or null.
    NativeFunction Lookup(uint32_t pc) const {
        const Slot& slot = table_[(pc >> 1) & mask_];
        return slot.pc == pc ? slot.function : nullptr;
    }
    void Install(uint32_t pc, NativeFunction function) {
        if (mask_ + 1 != slots_) [[unlikely]] {
            MakeTable();
        }
        const uint32_t index = (pc >> 1) & mask_;
        Slot& slot = table_[index];
        if (slot.function != nullptr && slot.pc != pc) {
            pushed_out_[index] = slot;
        }
        slot = Slot{pc, function};
        installed_ = true;
    }
    // Where the slot of `pc` holds another PC: the function of `pc` if the slot's last install
    // pushed it out, swapped back into the slot; else null.
    NativeFunction TakeBack(uint32_t pc) {
        const uint32_t index = (pc >> 1) & mask_;
        Slot& behind = pushed_out_[index];
        if (behind.pc != pc || behind.function == nullptr) {
            return nullptr;
        }
        std::swap(table_[index], behind);
        return table_[index].function;
    }
    // Empties the slot that `pc` maps to, whatever PC it holds, and the one behind it.
    void EmptySlotOf(uint32_t pc) {
        const uint32_t index = (pc >> 1) & mask_;
        table_[index] = kEmpty;
        pushed_out_[index] = kEmpty;
    }
    // Empties every slot; a table that nothing was installed into since is left as it is.
    void Clear();
    // Empties the slots whose PC lies in [first, first + size).
    void Clear(uint32_t first, uint32_t size);

    uint32_t slot_count() const { return slots_; }
    Onward& onward() { return onward_; }
    const Onward& onward() const { return onward_; }

private:
    // The table of slot_count() empty slots, in place of the one empty slot before it.
    void MakeTable();

    uint32_t slots_ = 1;
    uint32_t mask_ = 0;
    std::unique_ptr<Slot[]> table_;
    // The pair each slot's last install pushed out, slot by slot.
    std::unique_ptr<Slot[]> pushed_out_;
    // Whether a slot may hold a function: one was installed since the table was last emptied.
    bool installed_ = false;
    // A word that never says running, for a record the run loop has not bound yet.
    static const uint32_t kNotRunning;
    Onward onward_{nullptr, nullptr, &kNotRunning, 0, 0};
};

} // namespace kestro::translate

#endif
