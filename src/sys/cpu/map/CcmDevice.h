#ifndef KESTRO_SRC_SYS_CPU_MAP_CCMDEVICE_H
#define KESTRO_SRC_SYS_CPU_MAP_CCMDEVICE_H

#include <cstdint>
#include <memory>
#include <string>

#include "mem/MemoryDeviceInterface.h"

namespace kestro::sys::cpu::map {

// The contents of one closely coupled memory at a movable base, as the core's memory map sees
// it. Addresses reach the memory through the size mask, so an access that runs past the end
// continues at the start and an address outside [base, base + size) aliases into it. The map
// hands out either device pages (every access through Read, Write and Fetch) or, for a direct
// device, the host bytes themselves.
//
// Three kinds, each in its own file: CCMemoryDevice (transactions), NVCCMemoryDevice (the
// non-volatile instruction memory, whose program operation ORs a word in) and
// DMACloselyCoupledMemoryDevice (host bytes addressed directly).
class CcmDevice : public kestro::mem::MemoryDeviceInterface,
                  public kestro::mem::DirectMemoryAccessDeviceInterface {
public:
    // The flag of a program operation on the non-volatile memory.
    static constexpr uint32_t kProgram = 0x8;
    // Names longer than this are cut.
    static constexpr size_t kMaxNameLength = 255;

    // The device kind the map asks for: a direct device, else a non-volatile or a plain one.
    static std::unique_ptr<CcmDevice> Create(const char* name, uint32_t base, uint32_t size, bool direct,
                                             bool non_volatile);

    ~CcmDevice() override;
    CcmDevice(const CcmDevice&) = delete;
    CcmDevice& operator=(const CcmDevice&) = delete;

    uint64_t GetRangeBegin() const override { return base_; }
    uint64_t GetRangeEnd() const override { return uint64_t{base_} + size_ - 1; }
    uint32_t GetSize() const override { return size_; }

    // Moves the memory to a new base; the contents stay.
    void Move(uint32_t new_base);

    virtual bool direct() const { return false; }
    virtual bool non_volatile() const { return false; }
    uint32_t start() const { return base_; }
    uint32_t size() const { return size_; }
    uint32_t mask() const { return mask_; }
    const std::string& name() const { return name_; }
    // The whole of [address, address + size) lies in [base, base + size).
    bool Holds(uint64_t address, uint64_t size) const;
    // Only a device of whole pages may have its pages in the page translation cache.
    bool IsCacheable(uint32_t page_size) const { return page_size != 0 && size_ % page_size == 0; }
    // The offset of `address` in the memory: (address - base) and mask, in 32 bits. A memory
    // whose size is not a power of two has no clean alias pattern: it answers only its own
    // addresses, and an offset at or past the size reaches nothing.
    uint32_t OffsetOf(uint64_t address) const {
        const uint32_t distance = static_cast<uint32_t>(address) - base_;
        return power_of_two_ ? distance & mask_ : distance;
    }

protected:
    // `padding` bytes past the end belong to no address; see DMACloselyCoupledMemoryDevice.
    CcmDevice(const char* name, uint32_t base, uint32_t size, uint32_t padding);

    uint8_t* bytes() const { return bytes_.get(); }
    // Whether `length` bytes at `offset` lie in the memory.
    bool Fits(uint32_t offset, uint64_t length) const { return offset < size_ && offset + length <= size_; }

    // Runs `piece` over the parts of an access of `t.size` bytes that the end of the memory
    // splits: the first up to the end, then from offset 0 on. Each piece carries the access's
    // flags and agent, its own address and length, and `data` advanced past the earlier
    // pieces. The first piece that fails (non-zero) ends the access with its result.
    template <typename Piece>
    uint32_t Wrapping(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t, Piece&& piece) const;
    // Reads or writes bytes that lie in the memory; logs the access at level 7.
    uint32_t ReadPiece(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) const;
    uint32_t WritePiece(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t, bool wide_log);

    std::string name_;
    uint32_t base_;
    uint32_t size_;
    uint32_t mask_;
    bool power_of_two_;

private:
    std::unique_ptr<uint8_t[]> bytes_;
};

template <typename Piece>
uint32_t CcmDevice::Wrapping(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t,
                             Piece&& piece) const {
    if (t.data == nullptr) {
        return 1;
    }
    uint32_t offset = OffsetOf(t.address);
    // An address outside a memory whose size is not a power of two reaches nothing.
    if (offset >= size_) {
        return 1;
    }
    uint32_t remaining = t.size;
    uint8_t* data = t.data;
    do {
        kestro::mem::Transaction<kestro::mem::DefaultTransaction> p = t;
        p.address = uint64_t{base_} + offset;
        p.size = remaining < size_ - offset ? remaining : size_ - offset;
        p.data = data;
        if (const uint32_t failed = piece(p); failed != 0) {
            return failed;
        }
        data += p.size;
        remaining -= p.size;
        offset = 0;
    } while (remaining != 0);
    return 0;
}

} // namespace kestro::sys::cpu::map

#endif
