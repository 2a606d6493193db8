/*
 * Holds the storage of a jump cache: a table of slots and a second one, of equal size, for
 * pushed-out entries. Construct only records the size and goes back to one-slot tables; MakeTable
 * allocates the full ones, and the Clear methods empty them.
 */
#include "translate/TranslationCache.h"

#include "log/Logger.h"

namespace kestro::translate {

const uint32_t TranslationCache::kNotRunning = 0;

// A table of one empty slot until the first install: probing before then finds nothing.
TranslationCache::TranslationCache() : table_(new Slot[1]{kEmpty}), pushed_out_(new Slot[1]{kEmpty}) {
    onward_.table = table_.get();
}

TranslationCache::~TranslationCache() = default;

void TranslationCache::Construct(uint32_t n) {
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4 and falls back
    // to the default.
    if (n == 0 || (n & (n - 1)) != 0) {
        KLOG_ERROR("Jump cache size %u is not a power of two; using %u entries.", n, kDefaultSlots);
        n = kDefaultSlots;
    }
    slots_ = n;
    table_.reset(new Slot[1]{kEmpty});
    pushed_out_.reset(new Slot[1]{kEmpty});
    mask_ = 0;
    installed_ = false;
    onward_.table = table_.get();
    onward_.offsets = 0;
}

void TranslationCache::MakeTable() {
    table_.reset(new Slot[slots_]);
    pushed_out_.reset(new Slot[slots_]);
    mask_ = slots_ - 1;
    onward_.table = table_.get();
    // For 1024 slots the mask is 0x3ff and this is 0x3ff0.
    onward_.offsets = static_cast<uint64_t>(mask_) << 4;
    for (uint32_t i = 0; i < slots_; ++i) {
        table_[i] = kEmpty;
        pushed_out_[i] = kEmpty;
    }
}

void TranslationCache::Clear() {
    if (!installed_) {
        return;
    }
    for (uint32_t i = 0; i <= mask_; ++i) {
        table_[i] = kEmpty;
        pushed_out_[i] = kEmpty;
    }
    installed_ = false;
}

void TranslationCache::Clear(uint32_t first, uint32_t size) {
    if (!installed_) {
        return;
    }
    for (uint32_t i = 0; i <= mask_; ++i) {
        for (Slot* slot : {&table_[i], &pushed_out_[i]}) {
            // The unsigned subtraction tests both bounds at once: a pc below first wraps to a
            // large number and fails the comparison.
            if (slot->function != nullptr && slot->pc - first < size) {
                *slot = kEmpty;
            }
        }
    }
}

} // namespace kestro::translate
