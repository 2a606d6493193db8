#ifndef KESTRO_SRC_SYS_CPU_MAP_CCMDEVICE_H
#define KESTRO_SRC_SYS_CPU_MAP_CCMDEVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "mem/MemoryDeviceInterface.h"

namespace kestro::sys::cpu::map {

// The contents of one closely coupled memory at a movable base. The memory map hands out
// either device pages (every access through Read, Write and Fetch) or, for a direct device,
// the host bytes themselves. An NV-ICCM device ORs the data of a programming write (flag
// kProgram) into the stored word, as flash programming only clears erased bits.
class CcmDevice final : public kestro::mem::MemoryDeviceInterface,
                        public kestro::mem::DirectMemoryAccessDeviceInterface {
public:
    static constexpr uint32_t kProgram = 0x8;

    CcmDevice(const char* name, uint32_t start, uint32_t size, bool direct, bool non_volatile);

    uint32_t Fetch(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Read(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::DefaultTransaction>& t) override;
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>& t) override;
    // Null outside the device.
    uint8_t* GetHostAddress(uint64_t address) override;

    void Init(uint8_t fill);
    // Moves the contents to a new base.
    void Move(uint32_t start) { start_ = start; }

    uint32_t start() const { return start_; }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool direct() const { return direct_; }
    bool non_volatile() const { return non_volatile_; }
    const std::string& name() const { return name_; }
    // The whole of [address, address + size) lies in the device.
    bool Holds(uint64_t address, uint64_t size) const;
    // Only a device of whole pages may have its pages in the page translation cache.
    bool IsCacheable(uint32_t page_size) const { return page_size != 0 && size() % page_size == 0; }

private:
    std::string name_;
    uint32_t start_;
    std::vector<uint8_t> bytes_;
    bool direct_;
    bool non_volatile_;
};

} // namespace kestro::sys::cpu::map

#endif
