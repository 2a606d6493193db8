#ifndef KESTRO_SYS_CPU_UARCH_MEMORY_LATENCYUTIL_H
#define KESTRO_SYS_CPU_UARCH_MEMORY_LATENCYUTIL_H

#include <cstdint>

namespace kestro::uarch::mem {

// The cycles of an access of 2^i bytes, entry i for 1 byte to 4096 bytes.
struct LatencyUtil {
    static constexpr int kTableSize = 13;

    // Mode 1 charges latency B per bus beat; any other mode (latency A per beat, one more beat,
    // and the larger latency once for a read).
    static void ComputeReadLatencyTable(uint16_t* table, int width_bits, int latency_a, int latency_b,
                                        int mode);
    // As the read table, but the beat count rounds down and nothing is added once.
    static void ComputeWriteLatencyTable(uint16_t* table, int width_bits, int latency_a, int latency_b,
                                         int mode);
    // The entry for an access of 2^log2_size bytes; larger accesses cost the largest entry.
    static uint16_t Entry(const uint16_t* table, uint32_t log2_size) {
        return table[log2_size < kTableSize ? log2_size : kTableSize - 1];
    }
};

} // namespace kestro::uarch::mem

#endif
