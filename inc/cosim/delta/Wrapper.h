#ifndef KESTRO_COSIM_DELTA_WRAPPER_H
#define KESTRO_COSIM_DELTA_WRAPPER_H

#include <cstdint>
#include <vector>

namespace kestro::arch::conf {
class IsaOptions;
}

namespace kestro::cosim::delta {

// A memory micro-operation of the update record.
struct MemUop {
    enum Kind : uint32_t {
        kLoad = 1,
        kStore = 2,
        kExchange = 3,
        kAuxWrite = 4,
        kAuxRead = 5,
    };
    uint32_t kind;
    // Bytes accessed.
    uint32_t size;
    // The address, or the auxiliary-register number.
    uint32_t address;
};

// A register written by the instruction: its number, the operand slot it was written through
// (0 the first destination, 1 the second) and its size in 32-bit words.
struct RegUop {
    uint32_t reg;
    uint32_t slot;
    uint32_t words;
};

// The micro-operation entries of one instruction's update record. Entry 0 describes the
// instruction itself (its memory access and its register write-backs); the record adds further
// entries for extra effects. Each entry holds at most one memory micro-operation and one
// register micro-operation per operand slot, each with up to kMaxDataBytes of data.
class Wrapper {
public:
    static constexpr uint32_t kMaxDataBytes = 8;
    static constexpr uint32_t kSlots = 2;

    struct Entry {
        bool has_mem = false;
        MemUop mem{};
        uint8_t mem_data[kMaxDataBytes] = {};
        bool has_reg[kSlots] = {false, false};
        RegUop reg[kSlots] = {};
        uint8_t reg_data[kSlots][kMaxDataBytes] = {};
    };

    // The wrapper for a core of the given options.
    static Wrapper* Create(const arch::conf::IsaOptions& isa);

    Wrapper() : entries_(1) {}

    // The record now has `count` added micro-operations, so entries 0 .. count exist.
    void SetMicroOperationCount(uint32_t count) { entries_.resize(count + 1u); }
    uint32_t entry_count() const { return static_cast<uint32_t>(entries_.size()); }

    // Both refuse (false, nothing stored) an entry that does not exist or a slot beyond 1.
    bool SetMemUop(uint32_t entry, const MemUop& uop);
    bool SetRegUop(uint32_t entry, const RegUop& uop);
    // The data of an entry's micro-operation; null for an entry or slot that does not exist or
    // more than kMaxDataBytes.
    uint8_t* GetMemUopDataPtr(uint32_t entry, uint32_t bytes);
    uint8_t* GetRegUopDataPtr(uint32_t slot, uint32_t entry, uint32_t bytes);

    // Null for an entry that does not exist.
    const Entry* entry(uint32_t index) const { return index < entries_.size() ? &entries_[index] : nullptr; }

    // Back to a single empty entry 0.
    void Clear();

private:
    std::vector<Entry> entries_;
};

} // namespace kestro::cosim::delta

#endif
