// The latency tables of the fixed-latency parts of the memory timing models.
#include "sys/cpu/uarch/memory/LatencyUtil.h"

#include <algorithm>

namespace kestro::uarch::mem {

namespace {

// Widths below 8 bits, zero and negative ones included, count as one byte, so the callers never
// divide by zero.
int BusBytes(int width_bits) {
    return width_bits >= 8 ? width_bits >> 3 : 1;
}

} // namespace

void LatencyUtil::ComputeReadLatencyTable(uint16_t* table, int width_bits, int latency_a, int latency_b,
                                          int mode) {
    const int bytes = BusBytes(width_bits);
    for (int i = 0; i < kTableSize; ++i) {
        const int size = 1 << i;
        // Entry i stands for an access of 2^i bytes, and its beats round up: 8 bytes on a 32-bit
        // bus take 2 beats, and 1 byte still takes one.
        const int beats = std::max(1, (size + bytes - 1) / bytes);
        const int cycles =
            mode == 1 ? beats * latency_b : (beats + 1) * latency_a + std::max(latency_a, latency_b);
        table[i] = static_cast<uint16_t>(cycles);
    }
}

void LatencyUtil::ComputeWriteLatencyTable(uint16_t* table, int width_bits, int latency_a, int latency_b,
                                           int mode) {
    const int bytes = BusBytes(width_bits);
    for (int i = 0; i < kTableSize; ++i) {
        const int size = 1 << i;
        const int beats = std::max(1, size % bytes == 0 ? size / bytes : size / bytes - 1);
        // Outside mode 1 a write costs one beat more than it transfers, without the extra maximum
        // of both latencies that a read adds.
        const int cycles = mode == 1 ? beats * latency_b : (beats + 1) * latency_a;
        table[i] = static_cast<uint16_t>(cycles);
    }
}

} // namespace kestro::uarch::mem
