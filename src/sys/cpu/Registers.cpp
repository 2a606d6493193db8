/*
 * Sets up the core register file and gives auxiliary-register access to the vector and predicate
 * files. Scalar registers live in State and are reached through pointers taken at construction,
 * while the two vector-side files are allocated here and published through State. The constructor
 * derives the read and write masks from the ISA options, and Configure can later add extension
 * registers to them. Vector words are reached in two steps: a write to the index register picks
 * the word, then the data register reads or writes it.
 */
#include "sys/cpu/Registers.h"

#include <cstring>

#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/State.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "util/Allocation.h"

namespace kestro::sys::cpu {

namespace {

using arch::conf::IsaOptions;

constexpr uint32_t kAllCoreRegs = 0xFFFFFFFF;
// r60 (LP_COUNT), r62 (long immediate) and r63 (PCL).
constexpr uint32_t kFixedHighRegs = 0xD0000000;
// r0-r3, r10-r15, r26-r31: the registers of the reduced register file.
constexpr uint32_t kReducedRegs = 0xFC00FC0F;
// r32-r59.
constexpr uint32_t kExtensionRegs = 0x0FFFFFFF;
// r32-r55, the XY-memory operand registers.
constexpr uint32_t kXyOperandRegs = 0x00FFFFFF;

// Bit of a register in the upper mask word; reg must be 32 to 63. For r58 it is 1 << 26.
constexpr uint32_t HighBit(uint32_t reg) {
    return 1u << (reg - 32);
}

} // namespace

// State must outlive this object, since the register pointers alias its arrays and the destructor
// writes to it. The options only ever add upper registers to the fixed ones, so their order does
// not matter.
Registers::Registers(const arch::conf::SimOptions* sim_options, const IsaOptions* isa_options, State* state)
    : state_(state), r_(state->R), rpair_(reinterpret_cast<uint64_t*>(state->R)), r_avail_(state->R_avail),
      xy_msw_(&state->xy_msw), agu_(isa_options->IsWren() && isa_options->xy_option),
      accumulator_order_(sim_options->big_endian) {
    const IsaOptions& o = *isa_options;
    uint32_t low = o.rgf_reduced ? kReducedRegs : kAllCoreRegs;
    uint32_t high_read = kFixedHighRegs;
    uint32_t high_write = kFixedHighRegs;
    auto both = [&](uint32_t bits) {
        high_read |= bits;
        high_write |= bits;
    };

    if (o.enable_ext_regs) {
        both(kExtensionRegs);
    }
    if (agu_) {
        const uint32_t n = o.GetAguConfiguration().modifiers;
        // One register from r32 up per modifier: 12 modifiers give 0xFFF, r32-r43. The test for 32
        // avoids a shift by the full word width, which is undefined.
        both(n >= 32 ? kAllCoreRegs : (1u << n) - 1);
    }
    if (o.IsFinch()) {
        if ((o.mpy_options & (IsaOptions::kMult32 | IsaOptions::kMult32Dsp)) != 0) {
            // Multiplier results are added to the read mask alone; they become writable only if
            // another option below grants it.
            high_read |= HighBit(58) | HighBit(59);
            if ((o.mpy_options & IsaOptions::kMult32Dsp) == 0) {
                high_read |= HighBit(57);
            }
        }
        if (o.xmac_group) {
            both(HighBit(56) | HighBit(57));
        }
        if (o.dmulpf) {
            both(HighBit(58) | HighBit(59));
        }
        if (o.xy_option) {
            both(kXyOperandRegs);
        }
    } else if (o.IsPlover()) {
        if (o.rtsc) {
            both(HighBit(58));
        }
        if (o.xmac_group) {
            both(HighBit(56) | HighBit(57));
        }
        if (o.xy_option) {
            both(kXyOperandRegs);
        }
    }
    const bool fp = o.fpus_option || o.fpus_div_option || o.fpud_option || o.fpud_div_option;
    const uint32_t mac_bits = IsaOptions::kMac | IsaOptions::kMacd | IsaOptions::kQmpyh;
    // Applies to every core family: any of these multiply-accumulate or DSP options makes r58 and
    // r59 readable and writable.
    if ((fp && o.fpu_mac_option) || (o.mpy_options & mac_bits) != 0 || o.dsp_option != 0) {
        both(HighBit(58) | HighBit(59));
    }
    read_mask_[0] = low;
    read_mask_[1] = high_read;
    write_mask_[0] = low;
    write_mask_[1] = high_write;

    if (o.vec_rf_regs != 0 && o.vec_rf_width != 0) {
        if (o.vec_rf_width < 4) {
            // The access index addresses 32-bit words, so a narrower register cannot be served.
            KLOG_ERROR(
                "[OPTIONS] Illegal vector register width %u bytes (must be at least 4), no vector file.",
                o.vec_rf_width);
        } else {
            vector_file_ = true;
        }
    }
    if (vector_file_) {
        vector_width_ = o.vec_rf_width;
        vector_count_ = o.vec_rf_regs;
        vector_words_per_register_ = vector_width_ / 4;
        // The mask is also the highest word index, so a masked index cannot pass the end of the
        // file. With 32 registers of 16 bytes there are 4 words each and the mask is 127.
        vector_word_index_mask_ = vector_count_ * vector_words_per_register_ - 1;
        predicate_word_index_mask_ = vector_words_per_register_ * kPredicateCount - 1;
        const size_t vector_size = size_t{vector_width_} * vector_count_;
        const size_t predicate_size = size_t{vector_width_} * kPredicateCount;
        vector_start_ = static_cast<uint8_t*>(util::Malloced::New(vector_size));
        vector_end_ = vector_start_ + vector_size;
        predicate_start_ = static_cast<uint8_t*>(util::Malloced::New(predicate_size));
        predicate_end_ = predicate_start_ + predicate_size;
        memset(vector_start_, 0, vector_size);
        memset(predicate_start_, 0, predicate_size);
        state_->VR = vector_start_;
        state_->PR = predicate_start_;
        vector_read_mask_ = vector_count_ >= 32 ? 0xFFFFFFFF : (1u << vector_count_) - 1;
        vector_write_mask_ = vector_read_mask_;
    }
}

// State's pointers are cleared with the buffers, so that it does not keep addresses of freed
// memory.
Registers::~Registers() {
    util::Malloced::Delete(vector_start_);
    util::Malloced::Delete(predicate_start_);
    state_->VR = nullptr;
    state_->PR = nullptr;
}

// An odd register number is rounded down to its pair: a write to r5 fills r4 and r5, with the low
// word in r4 unless high_word_first is set.
void Registers::WritePair(uint32_t reg, uint64_t value, bool high_word_first) {
    const auto low = static_cast<uint32_t>(value);
    const auto high = static_cast<uint32_t>(value >> 32);
    reg &= 63;
    // With the AGU these registers are not paired: the low word goes to the named register and the
    // high word to the separate xy_msw, leaving the neighbour untouched.
    if (agu_ && reg >= 32 && reg <= 55) {
        r_[reg] = low;
        *xy_msw_ = high;
        return;
    }
    const uint32_t even = reg & 62u;
    r_[even] = high_word_first ? high : low;
    r_[even + 1] = high_word_first ? low : high;
}

void Registers::Init(uint32_t value) {
    for (uint32_t n = 0; n < 64; ++n) {
        r_[n] = value;
        r_avail_[n] = 0;
    }
    // Without a vector file the start pointer is null and the loop does not run. Only whole words
    // are filled.
    for (uint8_t* p = vector_start_; p != nullptr && p + 4 <= vector_end_; p += 4) {
        memcpy(p, &value, 4);
    }
    if (predicate_start_ != nullptr) {
        // Each predicate byte becomes 1, whatever value the other registers are given.
        memset(predicate_start_, 1, predicate_end_ - predicate_start_);
    }
}

// Bit n of the 64-bit masks stands for core register n, so r40 lands in bit 8 of the upper word.
// Bits are only added; registers enabled by the constructor stay accessible.
void Registers::Configure(const ExtensionManager* extensions) {
    if (extensions == nullptr || extensions->GetExtensionCoreRegisters() == 0) {
        return;
    }
    const uint64_t readable = extensions->GetReadableExtensionCoreRegisters();
    const uint64_t writable = extensions->GetWritableExtensionCoreRegisters();
    read_mask_[0] |= static_cast<uint32_t>(readable);
    read_mask_[1] |= static_cast<uint32_t>(readable >> 32);
    write_mask_[0] |= static_cast<uint32_t>(writable);
    write_mask_[1] |= static_cast<uint32_t>(writable >> 32);
}

// The top bits of the index choose the file and the rest a 32-bit word in it. With 16-byte
// registers, word index 6 is register 1, word 2, at byte offset 24. Returns null if there is no
// vector file or the kind is unknown, so callers must check.
uint32_t* Registers::AccessWord(uint32_t index) const {
    if (!vector_file_) {
        return nullptr;
    }
    const uint32_t kind = index >> kIndexKindShift;
    uint8_t* base;
    uint32_t i;
    if (kind == kIndexVectorFile) {
        base = vector_start_;
        i = index & vector_word_index_mask_;
    } else if (kind == kIndexPredicateFile) {
        base = predicate_start_;
        i = index & predicate_word_index_mask_;
    } else {
        return nullptr;
    }
    const uint32_t reg = i / vector_words_per_register_;
    const uint32_t word = i % vector_words_per_register_;
    // Both files have room for every index their mask lets through.
    return reinterpret_cast<uint32_t*>(base + word * 4 + size_t{reg} * vector_width_);
}

bool Registers::AuxRead(aux::Register* reg) {
    const uint32_t n = reg->number;
    if (n == kVectorBuild || (n >= kVectorFirstInfo && n <= kVectorLastInfo) || n == kVectorAccessIndex) {
        reg->value = state_->auxs[n];
        return true;
    }
    if (n == kVectorAccessData) {
        const uint32_t* word = AccessWord(state_->auxs[kVectorAccessIndex]);
        reg->value = word != nullptr ? *word : 0;
        // The value read is mirrored into the data register's own slot, which thus shows the last
        // word transferred. The index does not advance.
        state_->auxs[kVectorAccessData] = reg->value;
        return true;
    }
    return false;
}

bool Registers::AuxWrite(const aux::Register& reg) {
    if (reg.number == kVectorAccessIndex) {
        // Bits outside the word index and the file kind are dropped, so a later read of the index
        // returns the reduced value.
        state_->auxs[kVectorAccessIndex] = reg.value & (vector_word_index_mask_ | kIndexKindMask);
        return true;
    }
    if (reg.number == kVectorAccessData) {
        // The data register keeps the value even when the index selects no word; the write is
        // still accepted.
        state_->auxs[kVectorAccessData] = reg.value;
        if (uint32_t* word = AccessWord(state_->auxs[kVectorAccessIndex])) {
            *word = reg.value;
        }
        return true;
    }
    return false;
}

} // namespace kestro::sys::cpu
