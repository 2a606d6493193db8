#ifndef KESTRO_MEM_MEMORYDEVICEINTERFACE_H
#define KESTRO_MEM_MEMORYDEVICEINTERFACE_H

#include <cstddef>
#include <cstdint>

namespace kestro::mem {

// The two shapes of a device access: a plain one, and a masked write whose mask selects the
// bits that take the new data.
struct DefaultTransaction {};
struct TransformTransaction {};

template <typename Policy> struct Transaction;

template <> struct Transaction<DefaultTransaction> {
    // Marks an access whose `agent_id` is valid.
    static constexpr uint32_t kAgentValid = 0x2;
    // Marks the read half of an atomic exchange.
    static constexpr uint32_t kAtomicRead = 0x1;

    uint32_t flags = 0;
    uint64_t address = 0; // physical address of the first byte
    uint32_t size = 0;    // bytes
    uint8_t* data = nullptr;
    uint32_t agent_id = 0;
};

template <> struct Transaction<TransformTransaction> {
    uint32_t flags = 0;
    uint64_t address = 0;
    uint32_t size = 0;
    uint8_t* data = nullptr;
    uint32_t agent_id = 0;
    // Bit 0 belongs to the lowest bit of the first byte.
    uint64_t mask = 0;
    // 8 x `size`.
    uint8_t bits = 0;
};

// Device libraries are compiled against these records: their layout is fixed.
static_assert(offsetof(Transaction<DefaultTransaction>, address) == 8);
static_assert(offsetof(Transaction<DefaultTransaction>, size) == 16);
static_assert(offsetof(Transaction<DefaultTransaction>, data) == 24);
static_assert(offsetof(Transaction<DefaultTransaction>, agent_id) == 32);
static_assert(offsetof(Transaction<TransformTransaction>, agent_id) == 32);
static_assert(offsetof(Transaction<TransformTransaction>, mask) == 40);

// The physical range a device answers. The end is the device's last address, but shared
// memory treats it as exclusive when it searches (an end not above the begin is an empty
// range that is never registered). A device that lives only in a core's own memory map keeps
// the empty default range.
class MemoryRangeDeviceInterface {
public:
    virtual ~MemoryRangeDeviceInterface() = default;
    virtual uint64_t GetRangeBegin() const { return 0; }
    virtual uint64_t GetRangeEnd() const { return 0; }
    virtual uint32_t GetSize() const { return 0; }
};

// A memory-mapped device. Every operation answers 0 on success and anything else on failure;
// a successful Fetch or Read has stored `size` bytes at `data`. The core turns a failure into
// its own bus-error exception. The order of the virtual operations is part of the contract
// with device libraries: new operations go after the last one.
class MemoryDeviceInterface : public MemoryRangeDeviceInterface {
public:
    ~MemoryDeviceInterface() override = default;
    // Once, at registration, with the memory initialisation value; a device may ignore it.
    virtual int Init(uint32_t fill) {
        (void)fill;
        return 0;
    }
    // On every reset of the memory contents.
    virtual int Clear(uint32_t fill) {
        (void)fill;
        return 0;
    }
    virtual uint32_t Fetch(Transaction<DefaultTransaction>& transaction) = 0;
    virtual uint32_t Read(Transaction<DefaultTransaction>& transaction) = 0;
    virtual uint32_t Write(Transaction<DefaultTransaction>& transaction) = 0;
    virtual uint32_t Write(Transaction<TransformTransaction>& transaction) = 0;
};

// A device whose storage the core may address directly.
class DirectMemoryAccessDeviceInterface {
public:
    virtual ~DirectMemoryAccessDeviceInterface() = default;
    // The host address of the byte at `address`, or null when the device has none for it.
    virtual uint8_t* GetHostAddress(uint64_t address) = 0;
};

} // namespace kestro::mem

#endif
