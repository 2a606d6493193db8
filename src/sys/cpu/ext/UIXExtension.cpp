/*
 * Computes packed-byte and bit-field operations on two 32-bit words, a and b. The constructor
 * copies the handler array into table_, and MapCallback turns a sub-opcode into a zero-based
 * position in that order. The four-lane handlers build on Lane, which reads byte i of a word, and
 * on PerLane, which puts the byte results back together. Handlers keep no state: each takes its
 * operands by value and writes its answer through result.
 */
#include "sys/cpu/ext/UIXExtension.h"

#include <algorithm>
#include <iterator>

#include "util/Assertion.h"

namespace kestro::sys::cpu {

namespace {

// Order matters: position n belongs to sub-opcode kFirstSubOpcode + n, and a list shorter than
// kOperationCount would end in null pointers.
constexpr UIXExtension::Operation kOperations[UIXExtension::kOperationCount] = {
    &UIXExtension::PackFourBytes,
    &UIXExtension::UnPackFourBytes,
    &UIXExtension::PackFourBytesWithByteExtension,
    &UIXExtension::AverageFourBytes,
    &UIXExtension::AddAndSaturate,
    &UIXExtension::MultiplyFourBytes,
    &UIXExtension::ExtractFromWord,
    &UIXExtension::InstructionAddress,
    &UIXExtension::AlphaComponent,
    &UIXExtension::ExtractAnyLengthFromWord,
    &UIXExtension::ClampValue,
};

uint32_t Lane(uint32_t word, uint32_t i) {
    return (word >> (8 * i)) & 0xFF;
}

// Bits p down to p - w of a at the top of a byte, or nothing when p < w.
uint32_t PackedField(uint32_t a, uint32_t control, bool extend) {
    // Control 0x8A gives p = 10 and w = 4: bits 10..6 of a, moved up by 3 to fill bits 7..3 of the
    // byte.
    const uint32_t p = control & 0x1F;
    const uint32_t w = control >> 5;
    if (p < w)
        return 0;
    const uint32_t width = w + 1;
    const uint32_t field = (a >> (p - w)) & ((1u << width) - 1);
    uint32_t lane = (field << (8 - width)) & 0xFF;
    // Repeats the field below itself, so five ones give 0xF8 | 0x07 = 0xFF, full scale.
    if (extend)
        lane |= lane >> width;
    return lane;
}

template <class Op> uint32_t PerLane(Op op) {
    uint32_t result = 0;
    for (uint32_t i = 0; i < 4; ++i)
        result |= (op(i) & 0xFF) << (8 * i);
    return result;
}

} // namespace

UIXExtension::UIXExtension() {
    std::copy(std::begin(kOperations), std::end(kOperations), table_);
}

uint32_t UIXExtension::MapCallback(uint32_t sub_opcode) {
    if (sub_opcode < kFirstSubOpcode || sub_opcode >= kFirstSubOpcode + kOperationCount)
        KESTRO_UNREACHABLE();
    return sub_opcode - kFirstSubOpcode;
}

void UIXExtension::PackFourBytes(uint32_t* result, uint32_t a, uint32_t b) {
    *result = PerLane([&](uint32_t i) { return PackedField(a, Lane(b, i), false); });
}

void UIXExtension::UnPackFourBytes(uint32_t* result, uint32_t a, uint32_t b) {
    uint32_t out = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t control = Lane(b, i);
        const uint32_t p = control & 0x1F;
        const uint32_t w = control >> 5;
        if (p < w)
            continue;
        // The top w + 1 bits of the lane, with lane bit 7 landing at bit p.
        const uint32_t field = Lane(a, i) >> (7 - w);
        // Fields whose target bits overlap are merged by OR.
        out |= field << (p - w);
    }
    *result = out;
}

void UIXExtension::PackFourBytesWithByteExtension(uint32_t* result, uint32_t a, uint32_t b) {
    *result = PerLane([&](uint32_t i) { return PackedField(a, Lane(b, i), true); });
}

void UIXExtension::AverageFourBytes(uint32_t* result, uint32_t a, uint32_t b) {
    *result = PerLane([&](uint32_t i) { return (Lane(a, i) + Lane(b, i)) >> 1; });
}

void UIXExtension::AddAndSaturate(uint32_t* result, uint32_t a, uint32_t b) {
    *result = PerLane([&](uint32_t i) { return std::min(Lane(a, i) + Lane(b, i), 255u); });
}

void UIXExtension::MultiplyFourBytes(uint32_t* result, uint32_t a, uint32_t b) {
    // The factor counts in steps of 1/256: 0x100 leaves a lane as it was.
    const uint32_t factor = b & 0x1FF;
    *result = PerLane([&](uint32_t i) { return (factor * Lane(a, i)) >> 8; });
}

void UIXExtension::ExtractFromWord(uint32_t* result, uint32_t a, uint32_t b) {
    const uint32_t offset = 2 * (b & 0xF);
    const uint32_t width = 2u << ((b >> 4) & 3);
    // The rotate lets a field wrap past bit 31; offset 0 is split off because a shift by 32 is
    // undefined.
    const uint32_t rotated = offset == 0 ? a : (a >> offset | a << (32 - offset));
    *result = rotated & ((1u << width) - 1);
}

void UIXExtension::InstructionAddress(uint32_t* result, uint32_t a, uint32_t b) {
    *result = b + (a & 0xFF) * 64;
}

void UIXExtension::AlphaComponent(uint32_t* result, uint32_t a, uint32_t b) {
    // Adding the top bit stretches 0..255 to 0..256, so 255 becomes 256 and 256 - r can reach 0.
    const uint32_t r = (a >> 24) + (a >> 31);
    *result = (b & 1) != 0 ? 256 - r : r;
}

void UIXExtension::ExtractAnyLengthFromWord(uint32_t* result, uint32_t a, uint32_t b) {
    const uint32_t length = b & 0x1F;
    const int source = int((b >> 5) & 0x1F);
    const int target = int((b >> 10) & 0x1F);
    const uint32_t shifted = target >= source ? a << (target - source) : a >> (source - target);
    // length + 1 ones with the top one at bit `target`; bits below bit 0 fall away.
    const uint64_t ones = (uint64_t(1) << (length + 1)) - 1;
    // Length 7 with target 3 gives low = -4, so the eight ones lose four and the mask is 0xF.
    const int low = target - int(length);
    const uint32_t mask = low >= 0 ? uint32_t(ones << low) : uint32_t(ones >> -low);
    *result = shifted & mask;
}

// The sign test comes first, since an unsigned comparison would take a negative a for a large
// number and yield b.
void UIXExtension::ClampValue(uint32_t* result, uint32_t a, uint32_t b) {
    *result = int32_t(a) < 0 ? 0 : std::min(a, b);
}

} // namespace kestro::sys::cpu
