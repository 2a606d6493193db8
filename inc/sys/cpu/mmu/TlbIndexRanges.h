#ifndef KESTRO_SYS_CPU_MMU_TLBINDEXRANGES_H
#define KESTRO_SYS_CPU_MMU_TLBINDEXRANGES_H

#include <cstdint>
#include <vector>

namespace kestro::sys::cpu::mmu {

// The TLB indices a TLB_Index register may name, as closed ranges [first, last], one per TLB.
// A range that overlaps one inserted before is left out: a large joint TLB takes over the index
// numbers of the TLBs whose ranges lie inside it.
class TlbIndexRanges {
public:
    struct Range {
        uint32_t first;
        uint32_t last;
    };

    void Clear() { ranges_.clear(); }
    // False when the range was left out.
    bool Insert(uint32_t first, uint32_t last) {
        for (const Range& present : ranges_) {
            if (first <= present.last && present.first <= last) {
                return false;
            }
        }
        ranges_.push_back(Range{first, last});
        return true;
    }
    bool Contains(uint32_t index) const {
        for (const Range& range : ranges_) {
            if (index >= range.first && index <= range.last) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<Range> ranges_;
};

} // namespace kestro::sys::cpu::mmu

#endif
