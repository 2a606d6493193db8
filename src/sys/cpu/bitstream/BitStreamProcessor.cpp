/*
 * Reads and writes bit fields of 0 to 32 bits in a circular buffer in memory, driven by four
 * auxiliary registers: control, base, bit position and push word. Peeks and pops fetch the two
 * words around the position and cut the field out of them; a pop then advances the position.
 * Pushes collect bits in the push word and store it to memory once it is full. Locate turns the
 * registers into word addresses for both directions, and the control register selects the bit
 * order. Registers live in the core's State, so this class holds no copy of them.
 */
#include "sys/cpu/bitstream/BitStreamProcessor.h"

#include "isa/trace/Tracer.h"
#include "log/Logger.h"
#include "sys/cpu/MemoryAccessInterface.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "util/Assertion.h"

namespace kestro::sys::cpu::bitstream {

namespace {

constexpr uint32_t kBuild = 0xCB;
constexpr uint32_t kControl = 0x5FC;
constexpr uint32_t kBase = 0x5FD;
constexpr uint32_t kPosition = 0x5FE;
constexpr uint32_t kPushWord = 0x5FF;

constexpr uint32_t kResetPosition = 0x80000000;
constexpr uint32_t kReversed = 0x10;

// All ones from a count of 32 up (bit 5 set), else 2^n - 1.
uint32_t FieldMask(uint32_t n) {
    return (n & 0x20) != 0 ? 0xFFFFFFFFu : (1u << (n & 0x1F)) - 1;
}

// The width a field really has: at most 32 bits.
uint32_t FieldWidth(uint32_t n) {
    return (n & 0x20) != 0 ? 32 : (n & 0x1F);
}

// Shifting a 64-bit value by 64 or more is undefined in C++, so those counts give 0 here.
uint64_t ShiftRight(uint64_t value, int64_t by) {
    return by >= 64 ? 0 : by <= 0 ? value : value >> by;
}

} // namespace

uint32_t& BitStreamProcessor::Reg(uint32_t aux) {
    return core_->state().auxs[aux];
}

bool BitStreamProcessor::AuxRegRead(uint32_t aux, uint32_t* value) {
    // The build register can be read but AuxRegWrite refuses it; the other four sit at consecutive
    // numbers and are covered by the range.
    if (aux == kBuild || (aux >= kControl && aux <= kPushWord)) {
        *value = Reg(aux);
        return true;
    }
    KLOG_ERROR("Bitstream auxiliary register 0x%03x cannot be read", aux);
    return false;
}

bool BitStreamProcessor::AuxRegWrite(uint32_t aux, uint32_t value) {
    switch (aux) {
    case kControl:
        // Bit 31 is a command, not state: it zeroes the position and is stripped before the value
        // is stored, so it reads back as 0.
        if ((value & kResetPosition) != 0) {
            Reg(kPosition) = 0;
        }
        Reg(aux) = value & ~kResetPosition;
        return true;
    case kBase:
    case kPosition:
    case kPushWord:
        Reg(aux) = value;
        return true;
    default:
        KLOG_ERROR("Bitstream auxiliary register 0x%03x cannot be written", aux);
        return false;
    }
}

bool BitStreamProcessor::IsTargetCcm(uint32_t address) const {
    const map::MemoryMapInterface* memory_map = core_->units().memory_map;
    return memory_map != nullptr &&
           memory_map->IsTarget(kInitiatorData, map::kTargetDccm | map::kTargetXmem | map::kTargetYmem,
                                address);
}

// The low four control bits give the buffer size, from 1 KiB for 0 to 32 MiB for 15, and the base
// is rounded down to a multiple of it. The second word wraps to the start of the buffer: with 1
// KiB at 0x1000 and w0 at 0x13FC, w0 + 4 masks to 0 and w1 is 0x1000.
BitStreamProcessor::Window BitStreamProcessor::Locate() {
    const uint32_t size = 1024u << (Reg(kControl) & 0xF);
    const uint32_t base = Reg(kBase) & ~(size - 1);
    // Computed in 64 bits because eight times a 32-bit base can exceed 32 bits.
    const uint64_t bit = uint64_t{8} * base + Reg(kPosition);
    const uint32_t w0 = static_cast<uint32_t>(bit / 8) & ~3u;
    return Window{w0, base | ((w0 + 4) & (size - 1)), 8 * size};
}

// A refused read raises the access exception here, so callers must not raise it again. Without a
// memory interface the load fails silently with a value of 0.
bool BitStreamProcessor::LoadWord(uint32_t address, uint32_t* value) {
    *value = 0;
    MemoryAccessInterface* memory = core_->units().memory;
    if (memory != nullptr && memory->Read32(address, value)) {
        return true;
    }
    if (memory != nullptr) {
        core_->EnterOrForwardAccessException();
    }
    return false;
}

void BitStreamProcessor::StoreWord(uint32_t address, uint32_t value) {
    MemoryAccessInterface* memory = core_->units().memory;
    if (memory != nullptr && !memory->Write32(address, value)) {
        core_->EnterOrForwardAccessException();
    }
}

bool BitStreamProcessor::Peek(uint32_t n, uint32_t* result) {
    *result = 0;
    const Window at = Locate();
    // Both words must lie in closely coupled memory, even if the field fits in the first.
    // Otherwise the result is 0, and BSPOP leaves the position alone.
    if (!IsTargetCcm(at.w0) || !IsTargetCcm(at.w1)) {
        return false;
    }
    uint32_t w0 = 0;
    uint32_t w1 = 0;
    // The second word is read only if the first succeeded, so one peek raises at most one access
    // exception.
    if (LoadWord(at.w0, &w0)) {
        LoadWord(at.w1, &w1);
    }
    const uint32_t e = Reg(kPosition) & 31;
    uint64_t value = 0;
    if ((Reg(kControl) & kReversed) == 0) {
        // Fields grow from the least significant bit: at e = 28 with n = 8, the low four result
        // bits are the top of w0 and the high four are the bottom of w1.
        value = ((uint64_t{w1} << 32) | w0) >> e;
    } else {
        // In reversed order the stream runs from bit 31 down, so the byte-swapped words are joined
        // with w0 on top. At e = 28 with n = 8 the shift is 64 - 28 - 8 = 28, which brings the
        // field down to bit 0.
        value = (uint64_t{__builtin_bswap32(w0)} << 32) | __builtin_bswap32(w1);
        value = ShiftRight(value, int64_t{64} - e - FieldWidth(n));
    }
    *result = static_cast<uint32_t>(value) & FieldMask(n);
    return true;
}

uint32_t BitStreamProcessor::BSPEEK(uint32_t n) {
    uint32_t result = 0;
    Peek(n, &result);
    return result;
}

uint32_t BitStreamProcessor::BSPOP(uint32_t n) {
    uint32_t result = 0;
    if (Peek(n, &result)) {
        const uint32_t bits = Locate().bits;
        // The position wraps at the buffer size in bits: in a 1 KiB buffer of 8192 bits, popping 5
        // at 8190 leads to 3. The sum is taken in 64 bits so that it cannot overflow first.
        Reg(kPosition) = static_cast<uint32_t>((uint64_t{Reg(kPosition)} + n) % bits);
        TraceRegisters(false);
    }
    return result;
}

// Merges the field into the push word and returns the new position. Memory is touched only when
// the field reaches the end of the current word, so bits pushed since then exist only in the push
// word register.
uint32_t BitStreamProcessor::BSPUSH(uint32_t value, uint32_t n) {
    const Window at = Locate();
    const uint32_t e = Reg(kPosition) & 31;
    const uint32_t width = FieldWidth(n);
    const uint64_t v = value & FieldMask(n);
    const uint64_t field = (uint64_t{1} << width) - 1;
    // A field ending exactly at bit 32 also completes the word; the leftover is then 0.
    const bool complete = e + width >= 32;
    uint32_t word = 0;
    uint32_t leftover = 0;
    if ((Reg(kControl) & kReversed) == 0) {
        // Bits e up to e + n - 1, counted from the least significant end.
        const uint64_t wide = (Reg(kPushWord) & ~(field << e)) | (v << e);
        // At e = 28, pushing 0xAB with n = 8 puts 0xB in the top four bits of this word and leaves
        // 0xA for the next.
        word = static_cast<uint32_t>(wide);
        leftover = static_cast<uint32_t>(wide >> 32);
    } else {
        // Bits e up to e + n - 1 counted from bit 31 down; what does not fit goes to the top of
        // the next push word.
        const uint32_t shift = 64 - e - width;
        const uint64_t wide = ((uint64_t{Reg(kPushWord)} << 32) & ~(field << shift)) | (v << shift);
        // The same push in reversed order shifts by 28: 0xA ends this word and the leftover is
        // 0xB0000000.
        word = static_cast<uint32_t>(wide >> 32);
        leftover = static_cast<uint32_t>(wide);
    }
    if (!complete) {
        Reg(kPushWord) = word;
    } else {
        // Outside closely coupled memory the full word is not stored, but push word and position
        // still move on.
        if (IsTargetCcm(at.w0)) {
            StoreWord(at.w0, (Reg(kControl) & kReversed) != 0 ? __builtin_bswap32(word) : word);
        }
        Reg(kPushWord) = leftover;
    }
    Reg(kPosition) = static_cast<uint32_t>((uint64_t{Reg(kPosition)} + n) % at.bits);
    TraceRegisters(true);
    return Reg(kPosition);
}

void BitStreamProcessor::TraceRegisters(bool push_word) {
    isa::trace::Tracer* tracer = core_->tracer();
    if (!core_->trace_flag() || tracer == nullptr) {
        return;
    }
    tracer->AddCustomSideEffectString(" : aux[0x%03x] <= 0x%08x", kPosition, Reg(kPosition));
    if (push_word) {
        tracer->AddCustomSideEffectString(" : aux[0x%03x] <= 0x%08x", kPushWord, Reg(kPushWord));
    }
    tracer->TraceFormatCustomSideEffect();
}

// The first operand is the field width for each operation; a push takes its data from the second.
void BitStreamProcessor::Exec(const Context& context) {
    switch (context.operation) {
    case kPeek:
        *context.destination = BSPEEK(context.first);
        return;
    case kPop:
        *context.destination = BSPOP(context.first);
        return;
    case kPush:
        *context.destination = BSPUSH(context.second, context.first);
        return;
    default:
        KESTRO_UNREACHABLE();
    }
}

} // namespace kestro::sys::cpu::bitstream
